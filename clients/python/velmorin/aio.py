"""The asyncio client: one connection, any number of calls in flight on it,
each response paired with its request by Seq.

    async with AsyncClient("localhost", 8080) as client:
        histories = await asyncio.gather(*(client.get_history() for _ in range(16)))
"""

import asyncio
import socket

from . import _records as R
from ._address import show
from ._calls import CallProtocol, ConnectionEnded
from ._message import CallError, ReplyError, history_of
from .client import NO_REPLY_IN_TIME, _why


class AsyncClient:
    """`timeout`: seconds for connecting and for each call's answer; None
    waits without limit."""

    def __init__(self, host: str = "localhost", port: int = 8080, timeout: float = 10.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self._reader = None
        self._writer = None
        self._task = None
        self._protocol = CallProtocol()
        self._waiting = {}  # seq -> future
        self._ended = None

    async def connect(self) -> "AsyncClient":
        """Connects; done by the first call (or `async with`) when not yet."""
        if self._writer is not None:
            return self
        where = show(self.host, self.port)
        try:
            self._reader, self._writer = await asyncio.wait_for(
                asyncio.open_connection(self.host, self.port), self.timeout)
        except asyncio.TimeoutError:
            raise ConnectionError(f"cannot connect to {where}: no answer within {round(self.timeout * 1000)} ms") from None
        except OSError as e:
            raise ConnectionError(f"cannot connect to {where}: {_why(e)}") from None
        sock = self._writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._task = asyncio.get_running_loop().create_task(self._read_responses())
        return self

    async def __aenter__(self):
        return await self.connect()

    async def __aexit__(self, *exc):
        await self.close()

    async def close(self) -> None:
        self._fail_all(self._ended or "connection closed")
        if self._writer is not None:
            self._writer.close()
            try:
                await self._writer.wait_closed()
            except OSError:
                pass
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except asyncio.CancelledError:
                pass
            self._task = None

    async def send_message(self, sender: str, content: str) -> list:
        """Appends a message; returns the whole history, oldest first."""
        reply = await self._call(R.SEND_MESSAGE, R.SEND_MESSAGE_ARGS, {"Sender": sender, "Content": content},
                                 R.SEND_MESSAGE_REPLY)
        return history_of(reply)

    async def get_history(self) -> list:
        """The whole history, oldest first."""
        return history_of(await self._call(R.GET_HISTORY, R.GET_HISTORY_ARGS, {}, R.GET_HISTORY_REPLY))

    async def _call(self, method, args_type, args, reply_type):
        await self.connect()
        if self._ended:
            raise ConnectionError(self._ended)
        seq, data = self._protocol.request(method, args_type, args, reply_type)
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self._waiting[seq] = future
        timer = loop.call_later(self.timeout, self._time_out, future) if self.timeout is not None else None
        self._writer.write(data)
        try:
            if self._writer.transport.get_write_buffer_size() > 0:
                # The server reads slowly: wait for it, within the call's time.
                try:
                    await asyncio.wait_for(self._writer.drain(), self.timeout)
                except asyncio.TimeoutError:
                    raise TimeoutError("the server does not take the request in time") from None
            return await future
        except (ConnectionResetError, BrokenPipeError) as e:
            self._fail_all("connection lost: " + _why(e))
            raise ConnectionError(self._ended) from None
        finally:
            if timer is not None:
                timer.cancel()
            if self._waiting.pop(seq, None) is not None:
                self._protocol.forget(seq)

    @staticmethod
    def _time_out(future):
        if not future.done():
            future.set_exception(TimeoutError(NO_REPLY_IN_TIME))

    async def _read_responses(self):
        try:
            while True:
                try:
                    data = await self._reader.read(65536)
                except OSError as e:
                    self._fail_all("connection lost: " + _why(e))
                    return
                if data:
                    self._protocol.feed(data)
                else:
                    self._protocol.close_input()
                try:
                    while (outcome := self._protocol.next_outcome()) is not None:
                        self._finish(outcome)
                except ConnectionEnded as e:
                    self._fail_all(e.text)
                    return
                if not data:
                    self._fail_all("connection closed by the server")
                    return
        finally:
            if self._writer is not None and self._ended:
                self._writer.close()

    def _finish(self, outcome):
        future = self._waiting.pop(outcome.seq, None)
        if future is None or future.done():
            return
        if outcome.error is not None:
            future.set_exception(CallError(outcome.error.decode("utf-8", "surrogateescape")))
        elif outcome.bad_reply is not None:
            future.set_exception(ReplyError(outcome.bad_reply.decode("utf-8", "surrogateescape")))
        elif outcome.lost is not None:
            future.set_exception(ConnectionError(outcome.lost))
        else:
            future.set_result(outcome.value)

    def _fail_all(self, why: str) -> None:
        self._ended = self._ended or why
        waiting, self._waiting = self._waiting, {}
        for future in waiting.values():
            if not future.done():
                future.set_exception(ConnectionError(self._ended))
