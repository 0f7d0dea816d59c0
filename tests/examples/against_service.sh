#!/bin/sh
# Runs a client example against a fresh `encwire serve --port 0`:
#   against_service.sh ENCWIRE CLIENT [ARGS...]   (the client gets 127.0.0.1:PORT first)
set -u
tool=$1
client=$2
shift 2
listening=$(mktemp)
"$tool" serve --port 0 --threads 1 >"$listening" 2>/dev/null &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -f "$listening"' EXIT
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$listening")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "encwire serve did not start"; exit 1; }
"$client" "127.0.0.1:$port" "$@"
