#!/usr/bin/env python3
"""The vectors' pipelined exchanges against the real server, byte for byte.

Each exchange writes its requests back to back and expects the answers in the
order the vector gives, which is not the order of the requests. The server
answers a call in the order the calls finish, so the test makes that order
certain instead of hoping for it: the server's standard output is a pipe that
this test fills before the requests go out, so that SendMessage, which prints
its line while it holds the history's lock, cannot finish; every answer the
vector puts before it must then arrive in full on its own. Draining the pipe
lets SendMessage finish, and its answer must follow, again byte for byte.

    pipelined_exchange_test.py SERVER_BINARY

Runs the server on port 8080, so it belongs in a network namespace of its own
(tests/vectors/in_private_network.sh). Exit status 0 when every exchange
matches.
"""

import fcntl
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

VECTORS = pathlib.Path(__file__).resolve().parent / "vectors.json"
DEADLINE = 60.0  # seconds for anything to happen on a busy machine
BANNER = b"Velmorin server started on port 8080\nWaiting for clients...\n"
F_GETPIPE_SZ = 1032


def wait_for(what, ready):
    end = time.monotonic() + DEADLINE
    while not ready():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def receive_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"the server closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def step_bytes(step):
    return bytes.fromhex("".join(m["hex"] for m in step["messages"]))


def blocks_on_output(step):
    """Whether the call answered in this step prints a console line."""
    return step["response"]["ServiceMethod"] == "ChatServer.SendMessage" and not step["response"]["Error"]


def run_exchange(binary, exchange):
    read_end, write_end = os.pipe()
    server = subprocess.Popen([binary], stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        banner = b""
        while len(banner) < len(BANNER):
            chunk = os.read(read_end, len(BANNER) - len(banner))
            if not chunk:
                raise AssertionError("the server ended before its banner")
            banner += chunk
        assert banner == BANNER, banner

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for("the server to accept connections", accepts)

        # Fill the empty pipe to its capacity: the server's next line blocks.
        filler = b"." * fcntl.fcntl(read_end, F_GETPIPE_SZ)
        with open(f"/proc/self/fd/{read_end}", "wb", buffering=0) as extra_writer:
            assert extra_writer.write(filler) == len(filler)

        drained = []

        def drain():
            while True:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    return
                drained.append(chunk)

        drainer = threading.Thread(target=drain, daemon=True)
        with socket.create_connection(("127.0.0.1", 8080), timeout=DEADLINE) as sock:
            steps = exchange["steps"]
            sock.sendall(b"".join(step_bytes(s) for s in steps if s["direction"] == "client"))
            for step in (s for s in steps if s["direction"] == "server"):
                if blocks_on_output(step) and not drainer.is_alive():
                    drainer.start()
                want = step_bytes(step)
                got = receive_exactly(sock, len(want))
                assert got == want, (exchange["name"], step["response"]["Seq"], got.hex(), want.hex())
        if not drainer.is_alive():
            drainer.start()
        server.terminate()
        server.wait(timeout=DEADLINE)
        drainer.join(timeout=DEADLINE)
        printed = b"".join(drained)
        assert printed.startswith(filler), "the filler came back changed"
        lines = printed[len(filler):]
        want_lines = b"".join(
            b"Received message from " + s["call"]["args"]["Sender"].encode() + b": "
            + s["call"]["args"]["Content"].encode() + b"\n"
            for s in exchange["steps"]
            if s["direction"] == "client" and s["call"]["method"] == "ChatServer.SendMessage")
        assert lines == want_lines, lines
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        os.close(read_end)


def main(argv):
    if len(argv) != 2 or argv[1] == "--help":
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    exchanges = json.loads(VECTORS.read_text())["pipelined_exchanges"]
    assert exchanges, "no pipelined exchanges in the vectors"
    for exchange in exchanges:
        run_exchange(argv[1], exchange)
        print(f"ok: {exchange['name']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
