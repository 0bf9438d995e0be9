"""`velmorin chat`: every line typed is sent as a message; messages from
others appear as they arrive. The protocol has no push, so the chat asks
for the history every `--interval` seconds and shows only what is new.

When standard input and standard output are both terminals, the chat is a
window (_chat_window): messages above, the line being typed below. Otherwise
it is the plain line mode of the C++ `velmorin chat`, for scripts: the last
20 messages first, then what arrives, one line each; the messages it sent
itself are not printed again; it ends with the input (status 0) or with the
first failed call (its status and text).
"""

import os
import sys
import threading
import time

from ._message import CallError, ReplyError
from ._terminal import message_line
from .client import Client

BACKLOG = 20  # messages shown on start in line mode


def run(host: str, port: int, args) -> int:
    from .cli import EXIT_OK, raw, report, report_connect, say

    if os.isatty(sys.stdin.fileno()) and os.isatty(sys.stdout.fileno()):
        from . import _chat_window

        term = os.environ.get("TERM", "")
        if not term:
            say("velmorin: the terminal type is not set (TERM); chatting line by line\n")
        else:
            status = _chat_window.run(host, port, args)
            if status is not None:
                return status
    try:
        client = Client(host, port, args.timeout)
    except OSError as e:
        return report_connect(e, args.server)
    with client:
        if os.isatty(sys.stdin.fileno()):
            say(f"Chatting on {args.server} as {args.name}. Type a message and press Enter; "
                             "Ctrl-D leaves.\n")
            sys.stderr.flush()
        color = os.isatty(sys.stdout.fileno())
        out = sys.stdout.buffer

        def print_new(history, seen, own=None):
            if len(history) < seen:
                return seen  # shorter than what was seen
            for i in range(seen, len(history)):
                if i != own:
                    out.write(message_line(raw(history[i].sender), raw(history[i].content), color))
            out.flush()
            return len(history)

        try:
            start = client.get_history()
            seen = print_new(start, len(start) - min(len(start), BACKLOG))
            lines = LineInput(sys.stdin.fileno())
            next_poll = time.monotonic() + args.interval
            while True:
                got, line = lines.wait(next_poll)
                if got == "end":
                    return EXIT_OK
                if got == "line":
                    if not line:
                        continue
                    history = client.send_message(args.name, line.decode("utf-8", "surrogateescape"))
                    seen = print_new(history, seen, len(history) - 1)
                else:
                    seen = print_new(client.get_history(), seen)
                    next_poll = time.monotonic() + args.interval
        except (CallError, ReplyError, OSError) as e:
            return report(e)


class LineInput:
    """Lines read from a descriptor on a thread of their own, so that the
    chat can wait for a line and for the next poll at once. A line comes
    without its line feed (and a carriage return before it); the last line
    counts even without a line feed."""

    def __init__(self, fd: int):
        self._lines = []
        self._ended = False
        self._ready = threading.Condition()
        threading.Thread(target=self._read, args=(fd,), daemon=True).start()

    def _read(self, fd):
        pending = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except InterruptedError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            with self._ready:
                for line in complete:
                    self._lines.append(line[:-1] if line.endswith(b"\r") else line)
                self._ready.notify_all()
        with self._ready:
            if pending:
                self._lines.append(pending)
            self._ended = True
            self._ready.notify_all()

    def wait(self, deadline: float):
        """("line", bytes), ("end", None) once every line has been given,
        or ("timeout", None) at `deadline` (time.monotonic)."""
        with self._ready:
            while not self._lines and not self._ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    return "timeout", None
                self._ready.wait(left)
            if self._lines:
                return "line", self._lines.pop(0)
            return "end", None


class Conversation:
    """What a chat window has seen of the history, and what a new reply adds
    to it: the history only grows, so a reply that holds the messages seen
    so far, in place, brings only its suffix; one that is shorter, or differs
    in any of the last HELD messages seen (a new server process), starts the
    conversation anew."""

    HELD = 64

    def __init__(self):
        self.messages = []

    def take(self, history):
        """(new messages, whether the history started anew)."""
        held = self.messages
        n = len(held)
        if len(history) >= n and history[max(0, n - self.HELD):n] == held[max(0, n - self.HELD):]:
            new = history[len(held):]
            self.messages = list(history)
            return new, False
        self.messages = list(history)
        return list(history), True
