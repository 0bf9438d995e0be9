"""The Python client against the real server: the vectors' exchanges byte
for byte on the wire, the blocking and asyncio clients, error replies, a
connection that breaks, and the command line beside the C++ one."""

import asyncio
import os
import socket
import subprocess
import sys

import pytest

from vector_support import VECTORS

from velmorin import AsyncClient, CallError, Client, Message
from velmorin import _records as R


def _receive_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"the server closed after {len(data)} of {n} bytes"
        data += chunk
    return data


@pytest.mark.parametrize("exchange", VECTORS["exchanges"], ids=lambda e: e["name"])
def test_exchange_on_the_wire(server, exchange):
    """A fresh server answers the vectors' requests with the vectors' bytes."""
    with socket.create_connection(("127.0.0.1", 8080), timeout=10) as sock:
        for step in exchange["steps"]:
            data = bytes.fromhex("".join(m["hex"] for m in step["messages"]))
            if step["direction"] == "client":
                sock.sendall(data)
            else:
                assert _receive_exactly(sock, len(data)).hex() == data.hex()


def test_send_and_history(server):
    with Client("127.0.0.1", 8080, timeout=10) as client:
        assert client.get_history() == []
        assert client.send_message("ann", "hi") == [Message("ann", "hi")]
        assert client.send_message("", "") == [Message("ann", "hi"), Message("", "")]
    with Client("localhost", 8080) as other:
        history = other.send_message("bob", "héllo \x00 \udcff")
        assert history[-1] == Message("bob", "héllo \x00 \udcff")
        assert other.get_history() == history


def test_error_reply_raises_call_error_and_the_connection_goes_on(server):
    with Client("127.0.0.1", 8080) as client:
        with pytest.raises(CallError) as raised:
            client._call("ChatServer.Ping", R.GET_HISTORY_ARGS, {}, R.GET_HISTORY_REPLY)
        assert raised.value.text == "rpc: can't find method ChatServer.Ping"
        assert client.send_message("ann", "still here") == [Message("ann", "still here")]


def test_unreachable_server_raises_connection_error():
    with pytest.raises(ConnectionError) as raised:
        Client("127.0.0.1", 1, timeout=5)
    assert str(raised.value) == "cannot connect to 127.0.0.1:1: Connection refused"


def test_server_that_goes_away(server):
    client = Client("127.0.0.1", 8080)
    client.get_history()
    server.stop()
    with pytest.raises(OSError) as raised:
        client.get_history()
    assert "connection" in str(raised.value)
    with pytest.raises(ConnectionError):
        client.get_history()
    client.close()


def test_async_calls_in_flight_are_paired_by_seq(server):
    async def run():
        async with AsyncClient("127.0.0.1", 8080) as client:
            sent = await asyncio.gather(*(client.send_message(f"user{i}", f"text {i}") for i in range(16)))
            history = await client.get_history()
            with pytest.raises(CallError):
                await client._call("ChatServer.Ping", R.GET_HISTORY_ARGS, {}, R.GET_HISTORY_REPLY)
            return sent, history, await client.get_history()

    sent, history, after = asyncio.run(run())
    assert len(history) == 16 and after == history
    for i, reply in enumerate(sent):
        # Each call's reply ends with its own message.
        assert reply[-1] == Message(f"user{i}", f"text {i}")
        assert reply == history[:len(reply)]


def _cli(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "velmorin", *args], capture_output=True, env=env, timeout=60)


def _cpp(*args):
    binary = os.environ.get("VELMORIN_CLIENT_BINARY")
    if not binary:
        pytest.skip("VELMORIN_CLIENT_BINARY is not set")
    return subprocess.run([binary, *args], capture_output=True, timeout=60)


def test_command_line_as_the_cpp_one(server):
    sent = _cli("send", "--as", "ann", "hi", "there")
    assert (sent.returncode, sent.stdout, sent.stderr) == (0, b"", b"")
    assert _cli("--server", "127.0.0.1:8080", "send", "--as", "b\"ob", "tab\there \x01 é").returncode == 0
    for args in (["history"], ["history", "--json"], ["history", "--last", "1"], ["history", "--json", "--last", "0"]):
        py, cpp = _cli(*args), _cpp(*args)
        assert (py.returncode, py.stdout) == (cpp.returncode, cpp.stdout), args
    assert _cli("history").stdout == b"ann: hi there\nb\"ob: tab\\x09here \\x01 \xc3\xa9\n"
    server.stop()
    for args in (["history"], ["send", "--as", "x", "y"]):
        py, cpp = _cli(*args), _cpp(*args)
        assert (py.returncode, py.stderr) == (cpp.returncode, cpp.stderr) == (1, b"velmorin: cannot connect to localhost:8080: Connection refused\n")
    bad = _cli("--server", "host:0", "history")
    assert (bad.returncode, bad.stderr) == (2, b'velmorin: invalid server address "host:0": the port must be a number from 1 to 65535\n')
    assert _cli("send", "hi").returncode == 2
