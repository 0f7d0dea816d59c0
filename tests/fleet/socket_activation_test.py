"""`encwire serve` on a socket that systemd-socket-activate holds: the
service is restarted under load, and no connection attempt is refused,
since the listening socket outlives every process that serves it.

    socket_activation_test.py ENCWIRE LOAD_CLIENT SYSTEMD_SOCKET_ACTIVATE
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from fleetlib import Load, fail, free_port, wait_for, workdir

# A shell that runs the service again each time it exits, until the stop
# file exists. Each run is a subshell exec'd into the service, and takes
# LISTEN_PID as its own pid: sd_listen_fds only hands the sockets to the
# process they are meant for. The shell keeps the socket (fd 3) open between
# runs.
RESTARTER = """
while [ ! -e "$1/stop" ]; do
    ( export LISTEN_PID=$BASHPID; exec "$2" serve --threads 1 >"$1/serve.out" 2>>"$1/serve.log" )
done
"""


def service_pid(work):
    """The pid of the running service, from the restarter's children."""
    try:
        out = subprocess.run(["pgrep", "-P", str(service_pid.shell), "-x", "encwire"],
                             capture_output=True, text=True).stdout.split()
    except FileNotFoundError:
        fail("pgrep is missing")
    return int(out[0]) if out else None


def beyond_loopback(encwire, activate):
    """A socket systemd opened on every interface is refused without
    --insecure-listen, as a --listen address would be."""
    port = free_port()
    process = subprocess.Popen([activate, "-l", "0.0.0.0:%d" % port, encwire, "serve"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    if b"Listening on" not in process.stderr.readline():
        fail("systemd-socket-activate did not listen")
    # The first connection starts the service. It may refuse and exit, its
    # listening socket closed, before the connect is even seen through: the
    # reset then comes with the handshake.
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=5)
    except ConnectionResetError:
        connection = None
    try:
        code = process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("the service served a socket beyond loopback without --insecure-listen")
    finally:
        if connection is not None:
            connection.close()
    said = process.stderr.read().decode()
    if code != 2 or "--insecure-listen" not in said:
        fail("a socket beyond loopback: exit %d, %r" % (code, said))
    print("a socket beyond loopback without --insecure-listen: refused (exit 2)")


def main():
    encwire, load_client, activate = sys.argv[1:4]
    work = workdir()
    port = free_port()
    shell = subprocess.Popen(
        [activate, "-l", "127.0.0.1:%d" % port, "/bin/bash", "-c", RESTARTER, "restarter",
         work, encwire],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    service_pid.shell = shell.pid
    load = None
    try:
        # It says so once it listens; connecting earlier would be refused.
        if b"Listening on" not in shell.stderr.readline():
            fail("systemd-socket-activate did not listen")
        # systemd-socket-activate starts the service at the first connection,
        # which waits in the backlog meanwhile: the load's.
        load = Load(load_client, "127.0.0.1:%d" % port, 4, 5, "fresh")
        wait_for(lambda: service_pid(work) is not None, 10, "the service under the restarter")
        restarts = 0
        for _ in range(5):
            time.sleep(0.5)
            pid = service_pid(work)
            if pid is None:
                continue
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda pid=pid: service_pid(work) not in (None, pid), 10,
                     "the service started again")
            restarts += 1
        time.sleep(0.5)
        counts = load.stop()
        load = None
        print("restarts %d, requests %d, retries %d, refused %d, failed %d, wrong %d" %
              (restarts, counts["requests"], counts["retries"], counts["refused"],
               counts["failed"], counts["wrong"]))
        if counts["errors"]:
            print("errors: %s" % counts["errors"])
        if restarts < 3 or counts["requests"] == 0:
            fail("the service was not restarted under load")
        if counts["refused"]:
            fail("connection attempts were refused across restarts")
        if counts["failed"] or counts["wrong"]:
            fail("requests failed or got wrong replies")
    finally:
        open(os.path.join(work, "stop"), "w").close()
        if load:
            load.stop()
        pid = service_pid(work)
        if pid:
            os.kill(pid, signal.SIGKILL)
        try:
            shell.wait(10)
        except subprocess.TimeoutExpired:
            shell.kill()
    shutil.rmtree(work, ignore_errors=True)
    beyond_loopback(encwire, activate)
    print("PASS")


if __name__ == "__main__":
    main()
