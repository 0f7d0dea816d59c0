#!/bin/sh
# Runs the own-service example and talks to it with `encwire send`: the
# headers its handler makes, its own rejection, and a clean exit on SIGTERM.
#   own_service.sh ENCWIRE EXAMPLE
set -u
tool=$1
example=$2
listening=$(mktemp)
service_pid=
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; rm -f "$listening"' EXIT
"$example" 0 >"$listening" 2>/dev/null &
service_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$listening")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the example did not say where it listens"; exit 1; }
echo '{"profile": "MAIN10"}' | "$tool" send --to "127.0.0.1:$port" || exit 1
echo '{"common": {"width": 0}}' | "$tool" send --to "127.0.0.1:$port"
[ $? -eq 1 ] || { echo "a session without a picture was not rejected"; exit 1; }
kill -TERM "$service_pid"
wait "$service_pid"
status=$?
service_pid=
echo "exit $status"
