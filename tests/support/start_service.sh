# shellcheck shell=sh
# Sourced by the shell tests (sh or bash).
#   start_service ENCWIRE FILE
# starts `encwire serve --port 0 --threads 1` in the background, its
# standard output in FILE, and sets service_pid and service_port (the port
# it took on 127.0.0.1). Returns 1 if the service did not say it listens
# within 5 s.
# shellcheck disable=SC2034  # service_pid is for the script that sources this
start_service() {
    "$1" serve --port 0 --threads 1 >"$2" 2>/dev/null &
    service_pid=$!
    service_port=
    for _ in $(seq 100); do
        service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$2")
        [ -n "$service_port" ] && return 0
        sleep 0.05
    done
    return 1
}
