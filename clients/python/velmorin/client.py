"""The blocking client: one connection, one call at a time (calls from
several threads take turns).

    with Client("localhost", 8080) as client:
        history = client.send_message("ann", "hi")
        print(history[-1].content)
"""

import socket
import threading
import time

from . import _records as R
from ._address import show
from ._calls import CallProtocol, ConnectionEnded
from ._message import CallError, ReplyError, history_of

NO_REPLY_IN_TIME = "no reply from the server in time"


def _why(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__


def connect_socket(host: str, port: int, timeout: float) -> socket.socket:
    """A connected TCP socket with no-delay set; ConnectionError (an
    OSError) saying where and why when it cannot be had."""
    where = show(host, port)
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except socket.timeout:
        raise ConnectionError(f"cannot connect to {where}: no answer within {round((timeout or 0) * 1000)} ms") from None
    except OSError as e:
        raise ConnectionError(f"cannot connect to {where}: {_why(e)}") from None
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    return sock


class Client:
    """`timeout`: seconds for connecting and for each call's answer; None
    waits without limit."""

    def __init__(self, host: str = "localhost", port: int = 8080, timeout: float = 10.0):
        self.timeout = timeout
        self._sock = connect_socket(host, port, timeout)
        self._protocol = CallProtocol()
        self._turn = threading.Lock()
        self._ended = None  # why the connection cannot be used any more

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        if self._sock is not None:
            self._ended = self._ended or "connection closed"
            try:
                self._sock.close()
            finally:
                self._sock = None

    def send_message(self, sender: str, content: str) -> list:
        """Appends a message; returns the whole history, oldest first."""
        reply = self._call(R.SEND_MESSAGE, R.SEND_MESSAGE_ARGS, {"Sender": sender, "Content": content},
                           R.SEND_MESSAGE_REPLY)
        return history_of(reply)

    def get_history(self) -> list:
        """The whole history, oldest first."""
        return history_of(self._call(R.GET_HISTORY, R.GET_HISTORY_ARGS, {}, R.GET_HISTORY_REPLY))

    def _call(self, method, args_type, args, reply_type):
        with self._turn:
            if self._ended:
                raise ConnectionError(self._ended)
            deadline = time.monotonic() + (self.timeout if self.timeout is not None else float("inf"))
            seq, data = self._protocol.request(method, args_type, args, reply_type)
            try:
                self._sock.settimeout(self.timeout)
                self._sock.sendall(data)
            except socket.timeout:
                self._end("connection closed after a request could not be sent in time")
                raise TimeoutError("the server does not take the request in time") from None
            except OSError as e:
                raise ConnectionError(self._end("connection lost: " + _why(e))) from None
            while True:
                try:
                    outcome = self._protocol.next_outcome()
                except ConnectionEnded as e:
                    raise ConnectionError(self._end(e.text)) from None
                if outcome is None:
                    self._receive(seq, deadline)
                    continue
                if outcome.seq != seq:
                    continue
                if outcome.error is not None:
                    raise CallError(outcome.error.decode("utf-8", "surrogateescape"))
                if outcome.bad_reply is not None:
                    raise ReplyError(outcome.bad_reply.decode("utf-8", "surrogateescape"))
                if outcome.lost is not None:
                    raise ConnectionError(self._end(outcome.lost))
                return outcome.value

    def _receive(self, seq, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            self._protocol.forget(seq)
            raise TimeoutError(NO_REPLY_IN_TIME)
        try:
            self._sock.settimeout(left if left != float("inf") else None)
            data = self._sock.recv(65536)
        except socket.timeout:
            self._protocol.forget(seq)
            raise TimeoutError(NO_REPLY_IN_TIME) from None
        except OSError as e:
            raise ConnectionError(self._end("connection lost: " + _why(e))) from None
        if data:
            self._protocol.feed(data)
        else:
            self._protocol.close_input()

    def _end(self, why: str) -> str:
        self._ended = self._ended or why
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return self._ended
