"""The clients against peers that misbehave, on ephemeral ports in-process:
one that never answers, one that answers with bytes that are not a value
stream, one that closes in the middle of a response, and one whose reply
cannot be read. Each failure must come out as the documented exception with
the C++ client's text."""

import asyncio
import socket
import threading

import pytest

from vector_support import VECTORS

from velmorin import AsyncClient, Client, ReplyError


def _first_exchange_server_bytes():
    steps = VECTORS["exchanges"][0]["steps"]
    return bytes.fromhex("".join(m["hex"] for m in steps[1]["messages"]))


class Peer:
    """A listener that answers the first request's bytes with `answer` and
    then closes (or, with `answer` None, reads and never answers)."""

    def __init__(self, answer, close=True):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.close = close
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.recv(65536)
            if self.answer is not None:
                conn.sendall(self.answer)
            if not self.close or self.answer is None:
                try:
                    while conn.recv(65536):
                        pass
                except OSError:
                    pass

    def stop(self):
        self.listener.close()


@pytest.fixture
def peer():
    made = []

    def make(answer, close=True):
        p = Peer(answer, close)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()


def test_no_answer_in_time(peer):
    p = peer(None)
    with Client("127.0.0.1", p.port, timeout=0.3) as client:
        with pytest.raises(TimeoutError, match="^no reply from the server in time$"):
            client.get_history()


def test_bytes_that_are_no_value_stream(peer):
    p = peer(bytes.fromhex("80 00 00"))
    with Client("127.0.0.1", p.port) as client:
        with pytest.raises(ConnectionError,
                           match="^bad response from the server: codec: encoded unsigned integer out of range$"):
            client.get_history()
        with pytest.raises(ConnectionError):
            client.get_history()


def test_closed_in_the_middle_of_a_response(peer):
    p = peer(_first_exchange_server_bytes()[:100])
    with Client("127.0.0.1", p.port) as client:
        with pytest.raises(ConnectionError, match="^connection closed by the server in the middle of a response$"):
            client.send_message("ann", "hi")


def test_closed_before_any_response(peer):
    p = peer(b"")
    with Client("127.0.0.1", p.port) as client:
        with pytest.raises(ConnectionError, match="^connection closed by the server$"):
            client.get_history()


def test_reply_that_cannot_be_read(peer):
    case = next(c for c in VECTORS["client_cases"] if "wrong type" in c["name"])
    p = peer(bytes.fromhex(case["stream"]), close=False)
    with Client("127.0.0.1", p.port) as client:
        with pytest.raises(ReplyError, match=r"^codec: wrong type \(string\) for received field Message.Sender$"):
            client.send_message("ann", "hi")


def test_async_client_failures(peer):
    silent = peer(None)
    garbage = peer(bytes.fromhex("80"), close=False)

    async def run():
        async with AsyncClient("127.0.0.1", silent.port, timeout=0.3) as client:
            with pytest.raises(TimeoutError):
                await client.get_history()
        async with AsyncClient("127.0.0.1", garbage.port) as client:
            calls = [client.get_history() for _ in range(3)]
            results = await asyncio.gather(*calls, return_exceptions=True)
            assert all(isinstance(r, ConnectionError) for r in results), results
            assert str(results[0]) == "bad response from the server: codec: encoded unsigned integer out of range"

    asyncio.run(run())
