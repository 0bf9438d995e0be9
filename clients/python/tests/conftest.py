"""What the tests against the real server share: a fresh chat server
process per test, started from VELMORIN_SERVER_BINARY and awaited until it
accepts connections on port 8080.

Run them inside a network namespace of their own (tests/vectors/
in_private_network.sh), so that port 8080 is free whatever else runs; CTest
does so."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
if "VELMORIN_PYTHON_INSTALLED" not in os.environ:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))


def wait_for(what, check, timeout=30.0):
    """Waits until `check()` is truthy and returns it; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def _accepts():
    try:
        socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
        return True
    except OSError:
        return False


class Server:
    def __init__(self, binary):
        self.process = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for("the chat server to accept connections", _accepts)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def server():
    binary = os.environ.get("VELMORIN_SERVER_BINARY")
    if not binary:
        pytest.skip("VELMORIN_SERVER_BINARY is not set")
    s = Server(binary)
    yield s
    s.stop()
