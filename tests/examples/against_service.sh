#!/bin/sh
# Runs a client example against a fresh `encwire serve --port 0`:
#   against_service.sh ENCWIRE CLIENT [ARGS...]   (the client gets 127.0.0.1:PORT first)
set -u
tool=$1
client=$2
shift 2
# shellcheck source=../support/start_service.sh
. "$(dirname "$0")/../support/start_service.sh"
listening=$(mktemp)
service_pid=
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; rm -f "$listening"' EXIT
start_service "$tool" "$listening" || { echo "encwire serve did not start"; exit 1; }
"$client" "127.0.0.1:$service_port" "$@"
