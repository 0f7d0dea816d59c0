"""Processes for the fleet tests: encwire instances, HAProxy, the load client.

Standard library only, so that the tests run with any python3.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    """Polls predicate every 20 ms; returns the seconds it took."""
    start = time.monotonic()
    while True:
        if predicate():
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            fail("%s: not within %.1f s" % (what, timeout))
        time.sleep(0.02)


class Instance:
    """One `encwire serve`, restarted on the same port."""

    def __init__(self, encwire, port, workdir, name, extra=()):
        self.encwire = encwire
        self.port = port
        self.name = name
        self.workdir = workdir
        self.extra = list(extra)
        self.process = None
        self.starts = 0

    def start(self):
        self.starts += 1
        log = open(os.path.join(self.workdir, "%s.%d.log" % (self.name, self.starts)), "wb")
        self.process = subprocess.Popen(
            [self.encwire, "serve", "--port", str(self.port), "--threads", "1",
             "--reuse-port"] + self.extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        log.close()
        # The service prints where it listens once it does.
        wanted = ("listening on 127.0.0.1:%d" % self.port).encode()
        while True:
            line = self.process.stdout.readline()
            if not line:
                fail("%s did not start (see %s)" % (self.name, log.name))
            if line.strip() == wanted:
                return self.process

    def signal(self, signum):
        self.process.send_signal(signum)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            fail("%s did not stop within %.1f s" % (self.name, timeout))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Haproxy:
    """HAProxy with the shipped configuration, only its addresses changed, and
    what `changes` replaces (patterns: file paths, the instances' names)."""

    def __init__(self, haproxy, shipped_cfg, workdir, frontend_port, servers, changes=None):
        self.socket_path = os.path.join(workdir, "admin.sock")
        with open(shipped_cfg) as f:
            cfg = f.read()
        # Addresses: the frontend and the instances on loopback, each server
        # line's options kept as shipped (the first line's for any beyond).
        cfg = re.sub(r"(?m)^(\s*)bind :11265$", r"\1bind 127.0.0.1:%d" % frontend_port, cfg)
        shipped = re.findall(r"(?m)^\s*server \S+ \S+(.*)$", cfg)
        cfg = re.sub(r"(?m)^\s*server .*\n", "", cfg)
        cfg += "".join("    server %s 127.0.0.1:%d%s\n"
                       % (name, port, shipped[min(i, len(shipped) - 1)])
                       for i, (name, port) in enumerate(servers))
        for pattern, replacement in (changes or {}).items():
            cfg = re.sub(pattern, replacement, cfg)
        # No syslog here: the log to standard error, and a socket to ask for
        # the servers' states.
        cfg = cfg.replace("log /dev/log local0",
                          "log stderr format raw local0\n    stats socket %s level admin"
                          % self.socket_path)
        self.cfg = os.path.join(workdir, "haproxy.cfg")
        with open(self.cfg, "w") as f:
            f.write(cfg)
        check = subprocess.run([haproxy, "-c", "-f", self.cfg], capture_output=True, text=True)
        if check.returncode != 0:
            fail("haproxy -c rejects the configuration:\n" + check.stdout + check.stderr)
        self.log = open(os.path.join(workdir, "haproxy.log"), "wb")
        self.process = subprocess.Popen([haproxy, "-db", "-f", self.cfg],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(self.socket_path), 10, "HAProxy's stats socket")

    def status(self, server):
        """The server's status as HAProxy's `show stat` gives it: UP, DOWN, ..."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket_path)
            s.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("svname") == server:
                return row["status"]
        fail("HAProxy does not know %s" % server)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log.close()


class Load:
    """The load client: runs until stop(), then gives its counts."""

    def __init__(self, load, to, threads, retries, mode, tls=()):
        self.process = subprocess.Popen([load, to, str(threads), str(retries), mode]
                                        + list(tls),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
        self.process.stdin.close()
        out = self.process.stdout.read()
        if self.process.wait(60) != 0:
            fail("the load client failed")
        return json.loads(out)


def workdir():
    return tempfile.mkdtemp(prefix="encwire-fleet-")


def kill_all(*things):
    for thing in things:
        try:
            thing.stop()
        except Exception:  # cleaning up after a failure: keep going
            pass


__all__ = ["Instance", "Haproxy", "Load", "fail", "free_port", "wait_for", "workdir",
           "kill_all", "signal"]
