"""encwire.AsyncClient: the service's calls for asyncio, on the C++
asynchronous client (its own thread, many calls in flight on each
connection, each answered by its id): no thread per call, each completion
handed to the event loop with call_soon_threadsafe."""

import asyncio
from typing import Any, Optional

from ._encwire import SampleHeaders, SessionParams, _AsyncClient


def _settle(room: asyncio.Semaphore, future: "asyncio.Future[SampleHeaders]",
            result: Optional[SampleHeaders], error: Optional[BaseException]) -> None:
    # The call's room comes back when the call ends, not when its awaiting
    # ends: a task cancelled meanwhile leaves its call running in the C++
    # client, which counts it until then.
    room.release()
    if future.done():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


class AsyncClient:
    """An asynchronous client of the service, for asyncio.

        async with encwire.AsyncClient("localhost:11265") as client:
            headers = await client.request(params)
            many = await asyncio.gather(*(client.request(p) for p in sessions))

    Client's arguments, and the pool's: `connections` (all to the first of
    the host's addresses that answers), `max_in_flight_per_connection`, and
    `max_outstanding`, the calls unfinished at once: past it, request()
    waits for room. `timeout` is each call's deadline in seconds, every
    attempt and wait included (0: none), and the service is told what is
    left of it. The exceptions are Client's; ClientClosed for a call that
    close() ended.
    """

    def __init__(self, host_port: str, *, timeout: float = 30.0, retries: int = 0,
                 backoff: float = 0.05, max_backoff: float = 2.0, deadline: float = 0.0,
                 tls_ca: Optional[str] = None, tls_cert: Optional[str] = None,
                 tls_key: Optional[str] = None, tls_server_name: Optional[str] = None,
                 connections: int = 1, max_in_flight_per_connection: int = 32,
                 max_outstanding: int = 4096) -> None:
        if max_outstanding < 1:
            raise ValueError(f"max_outstanding: {max_outstanding}; expected 1 or more")
        self._client = _AsyncClient(
            host_port, timeout=timeout, retries=retries, backoff=backoff,
            max_backoff=max_backoff, deadline=deadline, tls_ca=tls_ca, tls_cert=tls_cert,
            tls_key=tls_key, tls_server_name=tls_server_name, connections=connections,
            max_in_flight_per_connection=max_in_flight_per_connection,
            max_outstanding=max_outstanding)
        self._room = asyncio.Semaphore(max_outstanding)

    async def request(self, params: SessionParams, *, safe: bool = False,
                      timeout: Optional[float] = None) -> SampleHeaders:
        """The service's headers for the session, as Client.request gives them;
        `timeout` (seconds) replaces the client's for this call."""
        room = self._room
        await room.acquire()
        try:
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            self._client.start(
                params, safe, timeout,
                lambda result, error: loop.call_soon_threadsafe(_settle, room, future, result,
                                                                error))
        except BaseException:
            room.release()  # nothing was sent
            raise
        return await future

    @property
    def outstanding(self) -> int:
        """Calls sent and not yet finished."""
        return self._client.outstanding

    def close(self) -> None:
        """Fails every unfinished call with ClientClosed, and closes the
        connections."""
        self._client.close()

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()
