"""encwire.Client against a real `encwire serve` from the build tree, and
against peers of the test's own: a silent one, ones that break the
protocol, and a gate that answers only once several requests are in."""

import socket
import struct
import threading
import time

import pytest

import encwire


def expected_headers(params):
    """What `encwire serve` answers (tools/answer.cpp)."""
    common = params.common
    return encwire.SampleHeaders(
        header_1=bytes.fromhex("40010c01"),
        header_2=bytes([0x42, 1, 1, int(params.profile)]) + struct.pack("<HH", common.width,
                                                                        common.height),
        header_3=bytes([0x44, 1]) + struct.pack("<I", common.bitrate) + bytes(
            [params.u16_value & 0xFF]))


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError("the peer closed")
        data += chunk
    return data


def read_frame(connection):
    (length,) = struct.unpack("<I", read_exactly(connection, 4))
    return struct.pack("<I", length) + read_exactly(connection, length)


class peer_t:
    """A listening socket on 127.0.0.1 whose connections `serve` handles on
    a thread each; closed at the end."""

    def __init__(self, serve=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.serve = serve
        self.connections = []
        if serve is not None:
            threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


@pytest.fixture
def peer():
    peers = []

    def make(serve=None):
        peers.append(peer_t(serve))
        return peers[-1]

    yield make
    for made in peers:
        made.close()


def test_headers_from_the_service(service):
    client = encwire.Client(service, timeout=10)
    assert client.peer == service
    for params in [encwire.SessionParams(),
                   encwire.SessionParams(profile=encwire.Profile.MAIN10, u16_value=513,
                                         common=encwire.CommonSessionParams(width=3840))]:
        assert client.request(params) == expected_headers(params)


def test_a_rejection_carries_the_services_text(service):
    client = encwire.Client(service, timeout=10)
    with pytest.raises(encwire.Rejected) as raised:
        client.request(encwire.SessionParams(profile=encwire.Profile(7)))
    assert "bad encwire::profile_t value 7" in str(raised.value)
    assert isinstance(raised.value, encwire.ReplyError)
    # The connection goes on after a rejection.
    assert client.request(encwire.SessionParams()) == expected_headers(encwire.SessionParams())


def test_a_silent_peer_times_out(peer):
    silent = peer(lambda connection: None)  # accepts, reads nothing, never answers
    client = encwire.Client(silent.address, timeout=0.3)
    started = time.monotonic()
    with pytest.raises(encwire.Timeout) as raised:
        client.request(encwire.SessionParams())
    assert 0.25 < time.monotonic() - started < 5
    assert isinstance(raised.value, encwire.NetworkError) and isinstance(raised.value, OSError)
    assert isinstance(raised.value, TimeoutError)


def close_after_request(connection):
    read_frame(connection)
    connection.close()


def headerless_reply(connection):
    read_frame(connection)
    text = b"bad request"
    connection.sendall(struct.pack("<I", 1 + len(text)) + b"\x01" + text)


def broken_reply(connection):
    """A message header whose body length is not the bytes after it."""
    read_frame(connection)
    payload = struct.pack("<HHHII", 0x5745, 2, 1, 0, 100) + b"\x00"
    connection.sendall(struct.pack("<I", len(payload)) + payload)


@pytest.mark.parametrize("serve, error", [
    (close_after_request, encwire.ClosedWithoutReply),
    (headerless_reply, encwire.VersionNotSupported),
    (broken_reply, encwire.ProtocolError),
])
def test_a_peer_that_breaks_the_protocol(peer, serve, error):
    client = encwire.Client(peer(serve).address, timeout=5)
    with pytest.raises(error):
        client.request(encwire.SessionParams())


def test_a_close_before_the_reply_is_retried_only_when_safe(peer, service):
    """A peer that closes the first connection once the request is in (a
    restart), then passes the next ones to the service."""
    host, port = service.split(":")
    connections = []

    def restarting(connection):
        connections.append(connection)
        request = read_frame(connection)
        if len(connections) == 1:
            connection.close()
            return
        with socket.create_connection((host, int(port))) as upstream:
            upstream.sendall(request)
            connection.sendall(read_frame(upstream))

    params = encwire.SessionParams(u16_value=7)
    unsafe = encwire.Client(peer(restarting).address, timeout=5, retries=3, backoff=0.01)
    with pytest.raises(encwire.ClosedWithoutReply) as raised:
        unsafe.request(params)
    assert "closed the connection without a reply" in str(raised.value)
    assert raised.value.errno is None  # vexo's cause, no errno
    assert unsafe.last_attempts == 1

    connections.clear()
    safe = encwire.Client(peer(restarting).address, timeout=5, retries=3, backoff=0.01)
    assert safe.request(params, safe=True) == expected_headers(params)
    assert safe.last_attempts == 2


def busy_reply():
    """A full service's answer: status 4, "the service is busy"."""
    body = b"\x04the service is busy"
    payload = struct.pack("<HHHII", 0x5745, 2, 1, 0x4D4A7193, len(body)) + body
    return struct.pack("<I", len(payload)) + payload


def test_a_busy_answer_is_retried_even_when_unsafe(peer, service):
    """No handler saw a request answered busy: it is sent again whatever it
    does, and ServiceBusy is raised once the retries are spent."""
    host, port = service.split(":")
    answered = []

    def busy_first(connection):
        while True:
            request = read_frame(connection)
            answered.append(request)
            if len(answered) == 1:
                connection.sendall(busy_reply())
                continue
            with socket.create_connection((host, int(port))) as upstream:
                upstream.sendall(request)
                connection.sendall(read_frame(upstream))

    params = encwire.SessionParams(u16_value=9)
    client = encwire.Client(peer(busy_first).address, timeout=5, retries=3, backoff=0.01)
    assert client.request(params) == expected_headers(params)
    assert client.last_attempts == 2

    def always_busy(connection):
        while True:
            read_frame(connection)
            connection.sendall(busy_reply())

    client = encwire.Client(peer(always_busy).address, timeout=5, retries=3, backoff=0.01)
    with pytest.raises(encwire.ServiceBusy) as raised:
        client.request(params)
    assert isinstance(raised.value, encwire.ReplyError)
    assert str(raised.value) == "the service is busy (4 attempts)"
    assert client.last_attempts == 4


@pytest.mark.parametrize("options", [
    {"backoff": -1}, {"backoff": 2.0, "max_backoff": 1.0}, {"deadline": -1}, {"retries": -1},
    {"retries": 2**32 - 1},  # would wrap to 0 attempts
])
def test_retries_that_make_no_sense_are_refused(service, options):
    with pytest.raises((ValueError, TypeError, OverflowError)):
        encwire.Client(service, timeout=5, **options)


@pytest.mark.parametrize("name", ["timeout", "backoff", "max_backoff", "deadline"])
@pytest.mark.parametrize("value", [float("nan"), -0.001])
def test_a_time_that_is_no_time_is_refused_by_name(service, name, value):
    options = {"timeout": 5, "backoff": 0.01, "max_backoff": 1.0, "deadline": 0.0}
    options[name] = value
    with pytest.raises(ValueError, match="^%s: " % name):
        encwire.Client(service, **options)


def test_connection_errors():
    closed = socket.create_server(("127.0.0.1", 0))
    address = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    with pytest.raises(encwire.NetworkError) as raised:
        encwire.Client(address, timeout=5)
    assert raised.value.errno is not None
    with pytest.raises(encwire.ParseError):
        encwire.Client("no port here", timeout=5)
    with pytest.raises(ValueError, match="timeout"):
        encwire.Client(address, timeout=-1)
    with pytest.raises(TypeError):
        encwire.Client(address, 5)  # the timeout is given by name


def test_tls_serves_and_refuses_another_name(tls_service):
    """Over TLS with a client certificate: served, retries as in plaintext;
    a name the service's certificate does not carry is refused at once with
    TlsError, never retried."""
    address, certs = tls_service
    tls = {"tls_ca": str(certs / "ca.pem"), "tls_cert": str(certs / "client.pem"),
           "tls_key": str(certs / "client.key")}
    client = encwire.Client(address, timeout=10, retries=3, **tls)
    assert client.peer == address
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, u16_value=513)
    assert client.request(params, safe=True) == expected_headers(params)
    assert client.last_attempts == 1
    start = time.monotonic()
    with pytest.raises(encwire.TlsError, match="hostname mismatch") as raised:
        encwire.Client(address, timeout=10, retries=3, backoff=1.0,
                       tls_server_name="elsewhere.example", **tls)
    assert isinstance(raised.value, encwire.NetworkError)
    assert time.monotonic() - start < 1.0  # no backoff waited
    with pytest.raises(ValueError, match="need tls_ca"):
        encwire.Client(address, timeout=10, tls_server_name="localhost")


def test_threads_wait_in_parallel(peer, service):
    """A gate in front of the service holds every request until all N are
    in: N threads get their headers only if each waits with the interpreter
    lock released, so that the others (and the gate) run meanwhile."""
    count = 4
    arrived = []
    all_in = threading.Event()
    lock = threading.Lock()

    def gate(connection):
        frame = read_frame(connection)
        with lock:
            arrived.append(frame)
            if len(arrived) == count:
                all_in.set()
        if not all_in.wait(10):
            return
        host, port = service.split(":")
        with socket.create_connection((host, int(port))) as upstream:
            upstream.sendall(frame)
            connection.sendall(read_frame(upstream))

    address = peer(gate).address
    results = [None] * count

    def run(index):
        params = encwire.SessionParams(u16_value=index)
        try:
            results[index] = encwire.Client(address, timeout=10).request(params) == \
                expected_headers(params)
        except Exception as error:  # reported below, by thread
            results[index] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert results == [True] * count
    assert len(arrived) == count


def test_one_client_shared_by_threads(service):
    """Requests on one client from several threads take turns on its one
    connection; each gets its own answer."""
    client = encwire.Client(service, timeout=10)
    failures = []

    def run(index):
        for _ in range(50):
            params = encwire.SessionParams(u16_value=index)
            if client.request(params) != expected_headers(params):
                failures.append(index)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []
