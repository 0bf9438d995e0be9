"""The chat window of `velmorin chat` on a terminal, drawn with curses:
messages scroll above, a status line says where the chat is connected (or
that the server is gone, and when the next try comes), and the line being
typed stays whole on the bottom row, whatever arrives.

    Left, Right, Ctrl-B, Ctrl-F   a character back, forward
    Home, End, Ctrl-A, Ctrl-E     the start, the end of the line
    Backspace, Delete             the character before, under the cursor
    Ctrl-U, Ctrl-K, Ctrl-W        cut to the start, to the end, the word before
    Up, Down, Ctrl-P, Ctrl-N      the lines sent before
    Page Up, Page Down            scroll the messages
    Enter                         send the line
    Ctrl-L                        draw the window again
    Ctrl-D                        leave (on an empty line; else delete under the cursor)
    Ctrl-C                        leave (so do SIGTERM and SIGHUP)

The window opens on the newest messages, a screenful and more. A worker
thread owns the connection: it asks for the history every --interval
seconds and sends the lines typed, one after another. When the server goes
away the window says so and the worker connects again after a pause that
doubles each time (0.5 s up to 30 s); lines typed meanwhile are sent once it
is back, and what was missed then arrives. Lines that never went out are
printed on standard error when the window closes.
"""

import curses
import locale
import os
import queue
import signal
import sys
import threading
import unicodedata

from ._chat import Conversation
from ._address import show
from ._message import CallError, ReplyError
from ._terminal import printable
from .client import Client

FIRST_PAUSE, LONGEST_PAUSE = 0.5, 30.0
BACKLOG = 200  # messages shown of a whole history; the older ones are counted


def _raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _shown(text: str) -> str:
    """A wire text as the window shows it: control characters and bytes
    that are not UTF-8 as \\xNN escapes, as on the command line."""
    return printable(_raw(text)).decode("utf-8")


def _width(ch: str) -> int:
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def _colour_of(name: str) -> int:
    h = 2166136261
    for x in _raw(name):
        h = ((h ^ x) * 16777619) & 0xFFFFFFFF
    return h % 6


class LineEditor:
    """The line being typed, its cursor, and the lines sent before."""

    def __init__(self):
        self.text = []
        self.cursor = 0
        self.sent = []  # lines sent, oldest first
        self.browsing = None  # index into `sent` while walking it
        self.draft = []

    def line(self) -> str:
        return "".join(self.text)

    def insert(self, ch: str) -> None:
        self.text.insert(self.cursor, ch)
        self.cursor += 1

    def key(self, name: str) -> None:
        t, c = self.text, self.cursor
        if name == "left":
            self.cursor = max(0, c - 1)
        elif name == "right":
            self.cursor = min(len(t), c + 1)
        elif name == "home":
            self.cursor = 0
        elif name == "end":
            self.cursor = len(t)
        elif name == "backspace" and c > 0:
            del t[c - 1]
            self.cursor = c - 1
        elif name == "delete" and c < len(t):
            del t[c]
        elif name == "kill-start":
            del t[:c]
            self.cursor = 0
        elif name == "kill-end":
            del t[c:]
        elif name == "kill-word":
            start = c
            while start > 0 and t[start - 1].isspace():
                start -= 1
            while start > 0 and not t[start - 1].isspace():
                start -= 1
            del t[start:c]
            self.cursor = start
        elif name == "up" and self.sent:
            if self.browsing is None:
                self.draft = list(t)
                self.browsing = len(self.sent)
            if self.browsing > 0:
                self.browsing -= 1
                self._show(list(self.sent[self.browsing]))
        elif name == "down" and self.browsing is not None:
            self.browsing += 1
            if self.browsing >= len(self.sent):
                self.browsing = None
                self._show(self.draft)
            else:
                self._show(list(self.sent[self.browsing]))

    def _show(self, chars):
        self.text = chars
        self.cursor = len(chars)

    def submit(self) -> str:
        line = self.line()
        if line and (not self.sent or self.sent[-1] != line):
            self.sent.append(line)
        self.text, self.cursor, self.browsing, self.draft = [], 0, None, []
        return line


class Worker(threading.Thread):
    """Owns the connection: polls, sends the lines typed one after another,
    connects again after a pause that doubles; tells the window what
    happened through `events`, tuples whose first word is the kind:

        ("history", newest messages, how many older ones are not shown)
        ("messages", new messages)            the user's own included
        ("lost", why)                         the connection failed
        ("retrying", why, pause, attempt)     connecting failed
        ("back", how many came meanwhile)     connected again
        ("new-history", newest, not shown)    a restarted server's own history
        ("unconfirmed", line, why)            sent, but no answer came
        ("refused", line, the server's text)
        ("answered", text)                    a look for new messages failed

    A line is sent once: one whose answer never came is not sent again (it
    may have been stored); the window says so."""

    def __init__(self, host, port, args, events, client, wake=lambda: None):
        super().__init__(daemon=True)
        self.host, self.port, self.args = host, port, args
        self.events = events
        self.client = client
        self.wake = wake
        self.lines = queue.Queue()
        self.stopping = threading.Event()
        self.conversation = Conversation()
        self.outbox = []  # lines not yet sent, oldest first

    def stop(self):
        self.stopping.set()
        self.lines.put(None)

    def unsent(self):
        self._collect()
        return list(self.outbox)

    def _post(self, *event):
        self.events.put(event)
        self.wake()

    def run(self):
        client = self.client
        pause, attempt = FIRST_PAUSE, 0
        first, lost = True, False
        while not self.stopping.is_set():
            if client is None:
                try:
                    client = Client(self.host, self.port, self.args.timeout)
                except OSError as e:
                    attempt += 1
                    self._post("retrying", str(e), pause, attempt)
                    self._wait(pause)
                    pause = min(pause * 2, LONGEST_PAUSE)
                    continue
                pause, attempt = FIRST_PAUSE, 0
            try:
                self._take(client.get_history(), first, lost)
                first = lost = False
                while self.outbox and not self.stopping.is_set():
                    line = self.outbox.pop(0)
                    try:
                        history = client.send_message(self.args.name, line)
                    except (CallError, ReplyError) as e:
                        self._post("refused", line, e.text)
                        continue
                    except OSError as e:
                        self._post("unconfirmed", line, str(e))
                        raise
                    self._take(history, False, False)
                self._wait(self.args.interval)
            except (CallError, ReplyError) as e:
                # The server answered, so it is there: said, then asked again.
                self._post("answered", ("the server answered: " if isinstance(e, CallError) else "") + e.text)
                self._wait(self.args.interval)
            except OSError as e:
                client.close()
                client = None
                if not lost:
                    self._post("lost", str(e))
                lost = True
        if client is not None:
            client.close()

    def _collect(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.outbox.append(line)

    def _wait(self, seconds):
        """Until `seconds` pass or a line is typed."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        if line is not None:
            self.outbox.append(line)
        self._collect()

    def _take(self, history, first, back):
        new, anew = self.conversation.take(history)
        if first or anew:
            shown = new[-BACKLOG:]
            self._post("history" if first else "new-history", shown, len(new) - len(shown))
            return
        if back:
            self._post("back", len(new))
        if new:
            self._post("messages", new)


class Window:
    def __init__(self, screen, args):
        self.screen = screen
        self.args = args
        self.lines = []  # (kind, sender, content) of every message and notice shown
        self.scroll = 0  # rows scrolled back from the newest
        self.status = "connecting..."
        self.editor = LineEditor()
        self.colours = curses.has_colors()
        if self.colours:
            try:
                curses.use_default_colors()
                background = -1
            except curses.error:
                background = curses.COLOR_BLACK
            for i, colour in enumerate((curses.COLOR_RED, curses.COLOR_GREEN, curses.COLOR_YELLOW,
                                        curses.COLOR_BLUE, curses.COLOR_MAGENTA, curses.COLOR_CYAN)):
                curses.init_pair(i + 1, colour, background)

    def add(self, kind, sender, content=""):
        self.lines.append((kind, sender, content))
        if self.scroll:
            self.scroll += len(self._rows(self.lines[-1], self._columns()))

    def _columns(self):
        return max(1, self.screen.getmaxyx()[1] - 1)

    def _rows(self, entry, columns):
        """The screen rows of one entry: lists of (text, attribute) pieces."""
        kind, sender, content = entry
        if kind == "notice":
            pieces = [(f"-- {sender} --", curses.A_DIM)]
        else:
            name = _shown(sender)
            attribute = curses.A_BOLD
            if self.colours:
                attribute |= curses.color_pair(_colour_of(sender) + 1)
            pieces = [(name, attribute), (": " + _shown(content), curses.A_NORMAL)]
        rows, row, used = [], [], 0
        for text, attribute in pieces:
            run = ""
            for ch in text:
                w = _width(ch)
                if used + w > columns:
                    row.append((run, attribute))
                    rows.append(row)
                    row, run, used = [], "", 0
                run += ch
                used += w
            row.append((run, attribute))
        rows.append(row)
        return rows

    def draw(self):
        screen = self.screen
        height, width = screen.getmaxyx()
        screen.erase()
        if height < 3 or width < 10:
            screen.refresh()
            return
        pane = height - 2
        columns = self._columns()
        rows = []
        for entry in reversed(self.lines):
            rows[:0] = self._rows(entry, columns)
            if len(rows) >= pane + self.scroll:
                break
        self.scroll = max(0, min(self.scroll, len(rows) - pane))
        visible = rows[max(0, len(rows) - pane - self.scroll):len(rows) - self.scroll]
        for y, row in enumerate(visible):
            x = 0
            for text, attribute in row:
                try:
                    screen.addstr(y, x, text, attribute)
                except curses.error:
                    pass
                x += sum(_width(ch) for ch in text)
        status = self.status + (f"  (scrolled back {self.scroll} rows)" if self.scroll else "")
        try:
            screen.addstr(height - 2, 0, status[:width - 1].ljust(width - 1), curses.A_REVERSE)
        except curses.error:
            pass
        self._draw_input(height - 1, width)
        screen.refresh()

    def _draw_input(self, y, width):
        prompt = "> "
        chars = self.editor.text
        room = max(1, width - len(prompt) - 1)
        # Keep the cursor in view: the line scrolls sideways when longer.
        start, used = self.editor.cursor, 0
        while start > 0 and used + _width(chars[start - 1]) < room:
            start -= 1
            used += _width(chars[start])
        shown, used = "", 0
        for ch in chars[start:]:
            if used + _width(ch) > room:
                break
            shown += ch
            used += _width(ch)
        cursor_x = len(prompt) + sum(_width(ch) for ch in chars[start:self.editor.cursor])
        try:
            self.screen.addstr(y, 0, prompt + shown)
            self.screen.move(y, min(cursor_x, width - 1))
        except curses.error:
            pass


_KEYS = {
    curses.KEY_LEFT: "left", curses.KEY_RIGHT: "right", curses.KEY_HOME: "home", curses.KEY_END: "end",
    curses.KEY_BACKSPACE: "backspace", curses.KEY_DC: "delete", curses.KEY_UP: "up",
    curses.KEY_DOWN: "down", "\x01": "home", "\x05": "end", "\x02": "left", "\x06": "right",
    "\x08": "backspace", "\x7f": "backspace", "\x15": "kill-start", "\x0b": "kill-end",
    "\x17": "kill-word", "\x10": "up", "\x0e": "down",
}


def _plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


def _seconds(pause):
    return f"{pause:g} s"


def _on_event(window, event, where, name):
    kind = event[0]
    if kind in ("history", "new-history"):
        _, messages, skipped = event
        if kind == "new-history":
            total = skipped + len(messages)
            window.add("notice", "connected again to a server that started anew: the messages above are "
                       "gone from it, and its own history follows ("
                       + (_plural(total, "message", "messages") if total else "no messages yet") + ")")
        if skipped:
            window.add("notice", _plural(skipped, "earlier message", "earlier messages")
                       + " not shown; velmorin history prints them all")
        if kind == "history" and not messages:
            window.add("notice", "no messages yet")
        for m in messages:
            window.add("message", m.sender, m.content)
        window.away = None
    elif kind == "messages":
        for m in event[1]:
            window.add("message", m.sender, m.content)
    elif kind == "lost":
        window.add("notice", f"the connection to the server is lost ({event[1]}); connecting again")
        window.away, window.retry = event[1], ""
    elif kind == "retrying":
        _, why, pause, attempt = event
        window.away, window.retry = why, f"next try in {_seconds(pause)}, attempt {attempt}"
    elif kind == "back":
        count = event[1]
        window.add("notice", "connected again; " + ("no message came meanwhile" if count == 0 else
                                                     _plural(count, "message", "messages") + " came meanwhile"))
        window.away = None
    elif kind == "unconfirmed":
        _, line, why = event
        window.add("notice", f'not confirmed ({why}): "{_shown(line)}"; if it is not shown above, press Up '
                   "and Enter to send it again")
    elif kind == "answered":
        window.add("notice", _shown(event[1]))
    elif kind == "refused":
        _, line, why = event
        window.add("notice", f'not sent, the server answered: {_shown(why)}: "{_shown(line)}"')


def _status(window, worker, where, server, name):
    if window.away is not None:
        why = window.away
        prefix = f"cannot connect to {where}: "
        if why.startswith(prefix):
            why = why[len(prefix):]
        text = f" the server is gone: {window.retry or 'connecting again'} ({why})"
    else:
        text = f" {_shown(name)} on {server} | Enter sends | Ctrl-D leaves"
    waiting = worker.lines.qsize() + len(worker.outbox)
    if waiting:
        text = " " + _plural(waiting, "line waits", "lines wait") + " to be sent |" + text
    return text


class _Leave(Exception):
    """SIGTERM or SIGHUP: the window closes as for Ctrl-C."""


def _leave(signum, frame):
    raise _Leave()


def _loop(screen, host, port, args, client, unsent):
    curses.curs_set(1)
    screen.keypad(True)
    screen.timeout(100)
    window = Window(screen, args)
    window.away, window.retry = None, ""
    where = show(host, port)
    events = queue.Queue()
    worker = Worker(host, port, args, events, client)
    worker.start()
    try:
        while True:
            while True:
                try:
                    event = events.get_nowait()
                except queue.Empty:
                    break
                _on_event(window, event, where, args.name)
            window.status = _status(window, worker, where, args.server, args.name)
            window.draw()
            try:
                key = screen.get_wch()
            except curses.error:
                continue  # no key within the timeout
            if key == "\x04" and not window.editor.text:
                return
            if key in ("\n", "\r", curses.KEY_ENTER):
                line = window.editor.submit()
                if line.strip(" \t"):
                    worker.lines.put(line)
                    window.scroll = 0
            elif key == curses.KEY_PPAGE:
                window.scroll += max(1, screen.getmaxyx()[0] - 3)
            elif key == curses.KEY_NPAGE:
                window.scroll = max(0, window.scroll - max(1, screen.getmaxyx()[0] - 3))
            elif key == "\x0c":
                screen.clear()
            elif key == "\x04":
                window.editor.key("delete")
            elif key in _KEYS:
                window.editor.key(_KEYS[key])
            elif isinstance(key, str) and key.isprintable():
                window.editor.insert(key)
    except (KeyboardInterrupt, _Leave):
        return
    finally:
        worker.stop()
        unsent.extend(worker.unsent())


def run(host, port, args) -> int:
    """The window on a client connected first: a server that cannot be
    reached at the start is reported as on the command line (status 1).
    Lines typed that never went out are printed on standard error when the
    window closes, so that nothing typed is lost unseen."""
    from .cli import report_connect, say

    try:
        client = Client(host, port, args.timeout)
    except OSError as e:
        return report_connect(e, args.server)
    locale.setlocale(locale.LC_ALL, "")
    try:
        curses.setupterm(os.environ.get("TERM", ""), sys.__stdout__.fileno())
    except curses.error:
        client.close()
        say(f'velmorin: the terminal type "{os.environ.get("TERM", "")}" is not known; '
                         "chatting line by line\n")
        return None
    previous = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGHUP)}
    signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C leaves through curses' own end
    for sig in previous:
        signal.signal(sig, _leave)
    unsent = []
    try:
        curses.wrapper(_loop, host, port, args, client, unsent)
    except (KeyboardInterrupt, _Leave):
        pass
    except curses.error as e:
        client.close()
        say(f"velmorin: the terminal cannot be driven ({e}); chatting line by line\n")
        return None
    for line in unsent:
        sys.stderr.buffer.write(b"velmorin: not sent, the server was gone: " + printable(_raw(line)) + b"\n")
    sys.stderr.flush()
    return 0
