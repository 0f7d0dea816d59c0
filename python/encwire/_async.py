"""encwire.AsyncClient: the service's calls for asyncio, on the C++
asynchronous client (its own thread, many calls in flight on each
connection, each answered by its id): no thread per call. Finished calls
reach the event loop in batches: the client's thread queues them and wakes
the loop through a descriptor it watches, once for as many calls as have
finished by the time the loop looks."""

import asyncio
import collections
import os
import weakref
from typing import Any, Deque, Optional

from ._encwire import ClientClosed, SampleHeaders, SessionParams, _AsyncClient


def _running_loop() -> Optional[asyncio.AbstractEventLoop]:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


class _Binding:
    """The client on one event loop: the loop watches a duplicate of the
    client's descriptor, which this closes only once the loop no longer
    watches it, so the number is never reused under the loop's feet; and
    the requests that wait for room, that loop's futures. Room is counted
    by the client's unsettled futures, not by the awaiting tasks: a task
    cancelled while its call is in flight gives the room back only when the
    call ends, so the C++ client never sees more than max_outstanding. It
    holds the client weakly: a client nobody holds goes, and ends this."""

    def __init__(self, loop: asyncio.AbstractEventLoop, client: _AsyncClient,
                 max_outstanding: int) -> None:
        self.loop = loop
        self.users = 0  # requests in progress, waiting for room or answered
        self._max_outstanding = max_outstanding
        self._waiters: Deque["asyncio.Future[None]"] = collections.deque()
        self._waiting = 0  # of _waiters, those neither woken nor cancelled
        self._woken = 0  # woken and not yet started: room held for them
        self._client = weakref.ref(client)
        self._descriptor = os.dup(client.fileno())
        try:
            loop.add_reader(self._descriptor, self._ready)
        except BaseException:
            os.close(self._descriptor)
            raise

    def _ready(self) -> None:
        client = self._client()
        if client is None:
            self.end()
        else:
            client.drain()
            self.wake()

    def _room(self, client: _AsyncClient) -> bool:
        return client.unsettled + self._woken < self._max_outstanding

    def must_wait(self, client: _AsyncClient) -> bool:
        """Whether a new request queues behind others, or for room."""
        return self._waiting > 0 or not self._room(client)

    async def wait_for_room(self) -> None:
        """Returns with room held for one start(), which must follow at
        once (no await between)."""
        waiter = self.loop.create_future()
        self._waiters.append(waiter)
        self._waiting += 1
        try:
            await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled():
                # Woken, then cancelled before it started: the room goes on.
                self._woken -= 1
                self.wake()
            else:
                self._waiting -= 1
            raise
        self._woken -= 1

    def wake(self) -> None:
        """Wakes as many waiters, in turn, as there is room for."""
        client = self._client()
        while self._waiters and client is not None and self._room(client):
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                self._waiting -= 1
                self._woken += 1

    def end(self) -> None:
        """On the loop's thread, or with the loop stopped: the futures
        queued are settled, the waiters woken (to find the client closed),
        the descriptor no longer watched. Idempotent."""
        if self._descriptor < 0:
            return
        if not self.loop.is_closed():
            client = self._client()
            if client is not None:
                client.drain()
                self.wake()
            self.loop.remove_reader(self._descriptor)
        os.close(self._descriptor)
        self._descriptor = -1

    def end_from_anywhere(self) -> None:
        if (self.loop.is_closed() or not self.loop.is_running()
                or _running_loop() is self.loop):
            self.end()
            return
        try:
            self.loop.call_soon_threadsafe(self.end)
        except RuntimeError:  # closed meanwhile
            self.end()


class _Bound:
    """Where the client's binding is, shared with its finalizer."""

    def __init__(self) -> None:
        self.binding: Optional[_Binding] = None

    def end(self) -> None:
        binding, self.binding = self.binding, None
        if binding is not None:
            binding.end_from_anywhere()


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
    close() ended. Its calls run on one event loop at a time; another loop
    may take the client once the first has closed, or has no call
    unfinished.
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
        self._max_outstanding = max_outstanding
        self._closed = False
        self._bound = _Bound()
        weakref.finalize(self, self._bound.end)

    def _bind(self, loop: asyncio.AbstractEventLoop) -> _Binding:
        old = self._bound.binding
        if (old is not None and not old.loop.is_closed()
                and (old.users > 0 or self._client.unsettled > 0)):
            raise RuntimeError("encwire.AsyncClient: calls unfinished on another event loop")
        self._bound.end()
        binding = _Binding(loop, self._client, self._max_outstanding)
        self._bound.binding = binding
        return binding

    async def request(self, params: SessionParams, *, safe: bool = False,
                      timeout: Optional[float] = None) -> SampleHeaders:
        """The service's headers for the session, as Client.request gives them;
        `timeout` (seconds) replaces the client's for this call."""
        if self._closed:
            raise ClientClosed("encwire: the client is closed")
        loop = asyncio.get_running_loop()
        binding = self._bound.binding
        if binding is None or binding.loop is not loop:
            binding = self._bind(loop)
        binding.users += 1
        try:
            if binding.must_wait(self._client):
                await binding.wait_for_room()
            future = loop.create_future()
            try:
                self._client.start(params, safe, timeout, future)
            except BaseException:
                binding.wake()  # the room it held is free again
                raise
            return await future
        finally:
            binding.users -= 1

    @property
    def outstanding(self) -> int:
        """Calls sent and not yet finished."""
        return self._client.outstanding

    def close(self) -> None:
        """Fails every unfinished call with ClientClosed, and closes the
        connections."""
        self._closed = True
        self._client.close()
        # Every call has finished: what is queued is settled now on the
        # loop's thread, else on the loop's next turn.
        self._bound.end()

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()
