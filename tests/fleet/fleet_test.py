"""Three `encwire serve` behind HAProxy with the shipped configuration, under
load through HAProxy with retries, while one instance is killed, another
stopped and started again, then every one restarted in turn (a rolling
upgrade, as docs/fleet.md runs it: --reuse-port and the same --metrics address
for both generations). Every request must get its right reply, and none may
fail; after each upgrade the new process serves the metrics address.
HAProxy sends each instance a PROXY header (send-proxy-v2, as shipped) from
its own source address, 127.0.0.3 here: the instances log the load
client's address, 127.0.0.1, and never refuse a connection for it.

    fleet_test.py ENCWIRE LOAD_CLIENT HAPROXY SHIPPED_CFG [--tls MAKE_CERTS]

With --tls, the same over TLS passed through HAProxy (SHIPPED_CFG is then
encwire-tls.cfg): certificates made by MAKE_CERTS (tests/tls/make_certs.sh)
in the test's folder, instances that ask clients for a certificate, the
load client on tls_client_t, HAProxy's checks over TLS.
"""

import glob
import os
import subprocess
import urllib.request

import shutil
import signal
import sys
import time

from fleetlib import Haproxy, Instance, Load, fail, free_port, kill_all, wait_for, workdir

# The shipped check: inter 1s, fastinter 500ms, fall 2. A killed instance
# fails its next check at most 1 s on, the second 0.5 s later, each within
# `timeout check` (1 s).
MARK_DOWN_WITHIN = 3.5
# An instance stopped with SIGTERM says "draining" this long before it stops
# accepting: HAProxy must take it out on that answer, within the grace.
DRAIN_GRACE = 4.0
# HAProxy's address towards the instances (its `source`), apart from the
# load client's 127.0.0.1, so that the logs tell them apart.
BALANCER = "127.0.0.3"


def scrape(address):
    """The metrics text at `address`, or None while nothing serves it."""
    try:
        with urllib.request.urlopen("http://%s/metrics" % address, timeout=2) as response:
            return response.read().decode()
    except OSError:
        return None


def tls_setup(make_certs, work):
    """The instances' TLS flags, the load client's TLS arguments, and what
    changes in HAProxy's configuration: its files, the instances' names."""
    certs = os.path.join(work, "certs")
    os.mkdir(certs)
    subprocess.run(["sh", make_certs, certs], check=True)
    cert = lambda name: os.path.join(certs, name)
    # HAProxy's check certificate: the certificate and its key in one file.
    with open(cert("check.pem"), "w") as out:
        for name in ("client.pem", "client.key"):
            with open(cert(name)) as f:
                out.write(f.read())
    serve = ["--tls-cert", cert("server.pem"), "--tls-key", cert("server.key"),
             "--tls-client-ca", cert("ca.pem")]
    load = [cert("ca.pem"), cert("client.pem"), cert("client.key")]
    # The instances' certificate names localhost and 127.0.0.1.
    cfg = {"/etc/haproxy/encwire-ca.pem": cert("ca.pem"),
           "/etc/haproxy/encwire-check.pem": cert("check.pem"),
           r"encwire\d\.example": "localhost"}
    return serve, load, cfg


def main():
    encwire, load_client, haproxy, shipped_cfg = sys.argv[1:5]
    tls = len(sys.argv) == 7 and sys.argv[5] == "--tls"
    if len(sys.argv) != 5 and not tls:
        fail("usage: fleet_test.py ENCWIRE LOAD_CLIENT HAPROXY SHIPPED_CFG [--tls MAKE_CERTS]")
    work = workdir()
    instances = []
    proxy = None
    load = None
    try:
        serve_tls, load_tls, cfg_changes = tls_setup(sys.argv[6], work) if tls else ([], [], {})
        for i in range(3):
            metrics = "127.0.0.1:%d" % free_port()
            instance = Instance(encwire, free_port(), work, "encwire%d" % (i + 1),
                                ["--drain-grace", str(DRAIN_GRACE), "--metrics", metrics,
                                 "--accept-proxy-from", BALANCER] + serve_tls)
            instance.metrics = metrics
            instance.start()
            instances.append(instance)
        frontend = free_port()
        cfg_changes[r"(?m)^(\s*default-server .*)$"] = r"\1 source %s" % BALANCER
        proxy = Haproxy(haproxy, shipped_cfg, work, frontend,
                        [(x.name, x.port) for x in instances], cfg_changes)
        for x in instances:
            wait_for(lambda x=x: proxy.status(x.name) == "UP", 10, "%s UP" % x.name)

        load = Load(load_client, "127.0.0.1:%d" % frontend, 8, 20, "long", load_tls)
        time.sleep(1)
        figures = {}

        # One instance killed: no drain, its connections cut.
        killed = instances[0]
        killed.signal(signal.SIGKILL)
        killed.wait(5)
        figures["down"] = wait_for(lambda: proxy.status(killed.name).startswith("DOWN"), 10,
                                   "the killed instance marked DOWN")
        if figures["down"] > MARK_DOWN_WITHIN:
            fail("the killed instance was marked down after %.2f s" % figures["down"])
        time.sleep(1)
        killed.start()
        figures["up"] = wait_for(lambda: proxy.status(killed.name) == "UP", 10,
                                 "the restarted instance UP again")

        # One stopped with SIGTERM: it says "draining" for its grace, HAProxy
        # takes it out, then it drains and exits; started again.
        stopped = instances[1]
        stopped.signal(signal.SIGTERM)
        figures["drain_down"] = wait_for(
            lambda: proxy.status(stopped.name).startswith("DOWN"), 10,
            "the draining instance marked DOWN")
        if figures["drain_down"] >= DRAIN_GRACE:
            fail("the draining instance was marked down only when it stopped accepting")
        if stopped.wait(10) != 0:
            fail("%s exited with an error after SIGTERM" % stopped.name)
        stopped.start()
        wait_for(lambda: proxy.status(stopped.name) == "UP", 10, "the stopped instance UP again")

        # A rolling upgrade: the new process binds beside the old one
        # (--reuse-port), with the same metrics address, which the old one
        # holds until its drain; then the old one drains.
        for instance in instances:
            old = instance.process
            instance.start()
            if scrape(instance.metrics) is None:
                fail("%s's old process stopped serving metrics when the new one started"
                     % instance.name)
            old.send_signal(signal.SIGTERM)
            try:
                if old.wait(10) != 0:
                    fail("%s's old process exited with an error" % instance.name)
            except subprocess.TimeoutExpired:
                fail("%s's old process did not stop" % instance.name)
            if instance.process.poll() is not None:
                fail("%s's new process exited (%d) beside the old one"
                     % (instance.name, instance.process.returncode))
            # Only the new process is left to answer on the address.
            wait_for(lambda x=instance: scrape(x.metrics) is not None, 10,
                     "%s's new process serving its metrics address" % instance.name)
            wait_for(lambda x=instance: proxy.status(x.name) == "UP", 10,
                     "%s UP after its upgrade" % instance.name)
        time.sleep(1)

        counts = load.stop()
        load = None
        print("%s: requests %d, retries %d, failed %d, wrong %d" %
              ("TLS" if tls else "plaintext", counts["requests"], counts["retries"],
               counts["failed"], counts["wrong"]))
        print("marked down %.2f s after SIGKILL, up %.2f s after its restart, "
              "down %.2f s after SIGTERM" % (figures["down"], figures["up"],
                                              figures["drain_down"]))
        if counts["errors"]:
            print("errors: %s" % counts["errors"])
        if counts["requests"] == 0:
            fail("no request was served")
        if counts["failed"] or counts["wrong"]:
            fail("requests failed or got wrong replies")

        # The instances saw the load client through HAProxy, and HAProxy's
        # checks as its own.
        lines = []
        for log in glob.glob(os.path.join(work, "encwire*.log")):
            with open(log, errors="replace") as f:
                lines += f.read().splitlines()
        through = [x for x in lines if "opened 127.0.0.1:" in x and " through %s:" % BALANCER in x]
        checks = [x for x in lines if "opened %s:" % BALANCER in x and "the balancer's own" in x]
        refused = [x for x in lines if "PROXY header" in x]
        print("logged: %d connections of the load client through HAProxy, %d of its checks"
              % (len(through), len(checks)))
        if not through or not checks:
            fail("the instances did not log the load client's address through HAProxy")
        if refused:
            fail("an instance refused a PROXY header:\n" + "\n".join(refused[:5]))
    finally:
        kill_all(*([load] if load else []), *([proxy] if proxy else []), *instances)
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
