"""encwire.AsyncClient for asyncio against a real `encwire serve` from the
build tree and against peers of the test's own: every call of a gather far
past the bound gets its own headers, the errors are Client's, close ends
the calls still waiting, and the finished calls that wait for the loop in a
batch reach it whatever ends first, the client or its loop."""

import asyncio
import gc
import sys
import threading
import time

import pytest

import encwire
from test_client import expected_headers, peer  # noqa: F401  (a fixture)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def sessions(count):
    return [encwire.SessionParams(common=encwire.CommonSessionParams(bitrate=i), u16_value=i % 65536)
            for i in range(count)]


def test_a_gather_past_the_bound_waits_for_room_and_each_call_gets_its_own(service):
    async def main():
        async with encwire.AsyncClient(service, connections=2, max_outstanding=64) as client:
            wanted = sessions(10000)
            got = await asyncio.gather(*(client.request(params) for params in wanted))
            assert got == [expected_headers(params) for params in wanted]
            assert client.outstanding == 0
    run(main())


def test_the_errors_are_clients(service, peer):  # noqa: F811
    silent = peer(lambda connection: None)

    async def main():
        async with encwire.AsyncClient(service) as client:
            with pytest.raises(encwire.Rejected, match="bad encwire::profile_t value 7"):
                await client.request(encwire.SessionParams(profile=encwire.Profile(7)))
            # The connection goes on after a rejection.
            assert await client.request(encwire.SessionParams()) == expected_headers(
                encwire.SessionParams())
        async with encwire.AsyncClient(silent.address, timeout=30) as client:
            with pytest.raises(encwire.Timeout) as raised:
                await client.request(encwire.SessionParams(), timeout=0.3)
            assert isinstance(raised.value, encwire.NetworkError)
            assert isinstance(raised.value, TimeoutError)
    run(main())


def test_close_ends_the_calls_still_waiting(peer):  # noqa: F811
    silent = peer(lambda connection: None)

    async def main():
        client = encwire.AsyncClient(silent.address)
        waiting = [asyncio.ensure_future(client.request(encwire.SessionParams()))
                   for _ in range(3)]
        while client.outstanding < 3:
            await asyncio.sleep(0.01)
        client.close()
        for task in waiting:
            with pytest.raises(encwire.ClientClosed):
                await task
        with pytest.raises(encwire.ClientClosed):
            await client.request(encwire.SessionParams())
    run(main())


def test_calls_finish_without_the_interpreter_lock_and_keep_their_headers_through_close(
        service):
    async def main():
        client = encwire.AsyncClient(service)
        wanted = sessions(20)
        calls = [asyncio.ensure_future(client.request(params)) for params in wanted]
        await asyncio.sleep(0)  # each call sent
        # The loop's thread holds the lock here, never letting it go: the
        # client's thread finishes the calls all the same, and they wait in
        # their batch.
        switching = sys.getswitchinterval()
        sys.setswitchinterval(120)
        try:
            deadline = time.monotonic() + 30
            while client.outstanding > 0 and time.monotonic() < deadline:
                pass
        finally:
            sys.setswitchinterval(switching)
        assert client.outstanding == 0
        client.close()
        assert await asyncio.gather(*calls) == [expected_headers(params) for params in wanted]
    run(main())


def test_a_cancelled_call_holds_its_room_until_it_ends(peer):  # noqa: F811
    silent = peer(lambda connection: None)

    async def main():
        async with encwire.AsyncClient(silent.address, timeout=0.5,
                                       max_outstanding=1) as client:
            first = asyncio.ensure_future(client.request(encwire.SessionParams()))
            while client.outstanding < 1:
                await asyncio.sleep(0.01)
            first.cancel()
            with pytest.raises(asyncio.CancelledError):
                await first
            # The first call is still in flight: the next waits for its end
            # (its deadline), then is sent, rather than failing at once.
            with pytest.raises(encwire.Timeout):
                await client.request(encwire.SessionParams())
    run(main())


def test_close_from_another_thread_ends_calls_in_flight_and_those_waiting_for_room(
        peer):  # noqa: F811
    silent = peer(lambda connection: None)

    async def main():
        client = encwire.AsyncClient(silent.address, max_outstanding=4)
        calls = [asyncio.ensure_future(client.request(encwire.SessionParams()))
                 for _ in range(20)]
        while client.outstanding < 4:
            await asyncio.sleep(0.01)
        await asyncio.get_running_loop().run_in_executor(None, client.close)
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        assert all(isinstance(outcome, encwire.ClientClosed) for outcome in outcomes), outcomes
    run(main())


def test_a_client_outlives_its_event_loop(service, peer):  # noqa: F811
    params = encwire.SessionParams()
    client = encwire.AsyncClient(service)
    for _ in range(2):  # a new loop each time
        assert run(client.request(params)) == expected_headers(params)
    client.close()

    # A loop that ends with a call unfinished; the client closed after it.
    silent = peer(lambda connection: None)
    stuck = encwire.AsyncClient(silent.address)

    async def leave_a_call():
        asyncio.ensure_future(stuck.request(params))
        while stuck.outstanding < 1:
            await asyncio.sleep(0.01)
    run(leave_a_call())
    stuck.close()
    assert stuck.outstanding == 0


def test_a_client_dropped_unclosed_goes_while_its_loop_runs(peer):  # noqa: F811
    hung_up = threading.Event()

    def until_closed(connection):
        while connection.recv(4096):
            pass
        hung_up.set()
    listening = peer(until_closed)

    async def main():
        client = encwire.AsyncClient(listening.address)
        call = asyncio.ensure_future(client.request(encwire.SessionParams()))
        while client.outstanding < 1:
            await asyncio.sleep(0.01)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        del client, call
        gc.collect()
        assert await asyncio.get_running_loop().run_in_executor(None, hung_up.wait, 30)
    run(main())


def test_tls_with_a_client_certificate(tls_service):
    address, certs = tls_service

    async def main():
        async with encwire.AsyncClient(address, tls_ca=str(certs / "ca.pem"),
                                       tls_cert=str(certs / "client.pem"),
                                       tls_key=str(certs / "client.key")) as client:
            wanted = sessions(50)
            assert await asyncio.gather(*(client.request(p) for p in wanted)) == [
                expected_headers(p) for p in wanted]
    run(main())


@pytest.mark.parametrize("options", [
    {"retries": 1001}, {"connections": 0}, {"max_in_flight_per_connection": 0},
    {"max_outstanding": 0}, {"timeout": -1}, {"tls_cert": "a.pem"},
])
def test_options_that_make_no_sense_are_refused(service, options):
    with pytest.raises(ValueError):
        encwire.AsyncClient(service, **options)

