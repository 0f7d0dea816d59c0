"""encwire.AsyncClient for asyncio against a real `encwire serve` from the
build tree and against peers of the test's own: every call of a gather far
past the bound gets its own headers, the errors are Client's, and close
ends the calls still waiting."""

import asyncio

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


def test_a_call_cancelled_while_awaited_keeps_its_room_until_it_ends(peer):  # noqa: F811
    silent = peer(lambda connection: None)

    async def main():
        async with encwire.AsyncClient(silent.address, timeout=0.5, max_outstanding=2) as client:
            for _ in range(2):
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(client.request(encwire.SessionParams()), 0.01)
            # Both still run in the client until their own timeout: the next
            # call waits for their room, then is sent and times out itself.
            with pytest.raises(encwire.Timeout):
                await asyncio.wait_for(client.request(encwire.SessionParams()), 30)
            assert client.outstanding == 0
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
