"""Fixtures of the Python module's tests: the build tree's tool and a real
`encwire serve` started from it. CTest puts the build tree's module on
PYTHONPATH and names the tool in ENCWIRE_TOOL."""

import os
import re
import selectors
import subprocess
import time

import pytest
from hypothesis import HealthCheck, settings

# The machine is shared: no per-example deadline, and slow generation is
# no failure. The examples themselves are as many as hypothesis's default.
settings.register_profile("shared_machine", deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("shared_machine")


@pytest.fixture(scope="session")
def tls_service(tool, tmp_path_factory):
    """`encwire serve` over TLS, asking clients for a certificate: its
    address and the folder of the certificates tests/tls/make_certs.sh made
    for it."""
    certs = tmp_path_factory.mktemp("certs")
    make_certs = os.path.join(os.path.dirname(__file__), "..", "tls", "make_certs.sh")
    subprocess.run(["sh", make_certs, str(certs)], check=True)
    for address in serve(tool, "--tls-cert", str(certs / "server.pem"), "--tls-key",
                         str(certs / "server.key"), "--tls-client-ca", str(certs / "ca.pem")):
        yield address, certs


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("ENCWIRE_TOOL")
    if not path:
        pytest.fail("ENCWIRE_TOOL names no encwire tool (CTest sets it)")
    return path


@pytest.fixture(scope="session")
def service(tool):
    """ "127.0.0.1:PORT" of `encwire serve --port 0`, stopped at the end."""
    yield from serve(tool)


def serve(tool, *flags):
    """Starts `encwire serve --port 0 FLAGS...`, yields its "127.0.0.1:PORT",
    stops it at the end."""
    process = subprocess.Popen([tool, "serve", "--port", "0", "--threads", "1", *flags],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # Read as the lines come, never past the deadline: a service that
        # printed other lines and waits must fail here, not hang the run.
        deadline = time.monotonic() + 10
        address = None
        seen = b""
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            while address is None:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    break
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
                match = re.search(rb"^listening on (127\.0\.0\.1:\d+)\n", seen, re.MULTILINE)
                if match:
                    address = match.group(1).decode()
        if address is None:
            pytest.fail(f"encwire serve did not say it listens on 127.0.0.1; it said {seen!r}")
        yield address
    finally:
        process.terminate()
        process.wait(timeout=10)


def pytest_sessionfinish(session, exitstatus):
    """A skipped test fails the run: every test here must run where CI runs."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None and reporter.stats.get("skipped") and exitstatus == 0:
        session.exitstatus = 1
