"""The chat window of `velmorin chat` on a terminal, drawn with curses:
messages scroll above, a status line says where the chat is connected, and
the line being typed stays whole on the bottom row, whatever arrives.

Editing: Left/Right, Home/End and Ctrl-A/Ctrl-E move; Backspace and Delete
erase; Ctrl-U erases to the start, Ctrl-K to the end, Ctrl-W the word before
the cursor; Up/Down walk the lines sent before; Page Up/Page Down scroll the
messages. Enter sends; Ctrl-D on an empty line and Ctrl-C leave.

The window opens on the last screenful of the history. A worker thread owns
the connection: it asks for the history every --interval seconds and sends
the lines typed. When the server goes away the window says so and the worker
connects again after a pause that doubles each time (1 s up to 30 s); lines
typed meanwhile are sent once it is back, and what was missed then arrives.
"""

import curses
import locale
import queue
import signal
import threading
import time
import unicodedata

from ._chat import Conversation
from ._address import show
from ._message import CallError, ReplyError
from ._terminal import printable
from .client import Client

FIRST_PAUSE, LONGEST_PAUSE = 1.0, 30.0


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
    """Owns the connection: polls, sends, reconnects; tells the window what
    happened through `events` (("messages", list, anew) and ("notice",
    text) and ("status", text))."""

    def __init__(self, host, port, args, events):
        super().__init__(daemon=True)
        self.host, self.port, self.args = host, port, args
        self.events = events
        self.lines = queue.Queue()
        self.stopping = threading.Event()
        self.conversation = Conversation()
        self.pending = []  # lines not yet sent

    def stop(self):
        self.stopping.set()
        self.lines.put(None)

    def run(self):
        where = show(self.host, self.port)
        client = None
        pause = FIRST_PAUSE
        lost = False
        while not self.stopping.is_set():
            if client is None:
                try:
                    client = Client(self.host, self.port, self.args.timeout)
                except OSError as e:
                    self._retry_after(str(e), pause)
                    self._wait(pause)
                    pause = min(pause * 2, LONGEST_PAUSE)
                    continue
                pause = FIRST_PAUSE
                if lost:
                    self.events.put(("notice", f"connected to {where} again"))
                self.events.put(("status", f"{where} as {self.args.name}"))
            try:
                self._take(client.get_history(), resent=lost)
                lost = False
                while self.pending and not self.stopping.is_set():
                    self._take(client.send_message(self.args.name, self.pending[0]))
                    self.pending.pop(0)
                self._wait(self.args.interval)
            except (CallError, ReplyError) as e:
                prefix = "the server answered: " if isinstance(e, CallError) else ""
                self.events.put(("notice", prefix + e.text))
                if self.pending:
                    self.pending.pop(0)  # the server will not take it
                self._wait(self.args.interval)
            except OSError as e:
                client.close()
                client = None
                lost = True
                self._retry_after(str(e), pause)
                self._wait(pause)
                pause = min(pause * 2, LONGEST_PAUSE)
        if client is not None:
            client.close()

    def _retry_after(self, why, pause):
        self.events.put(("notice", f"{why}; trying again in {pause:g} s"))
        self.events.put(("status", f"{show(self.host, self.port)}: not connected"))

    def _wait(self, seconds):
        """Until `seconds` pass or a line is typed."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        while line is not None:
            self.pending.append(line)
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return

    def _take(self, history, resent=False):
        new, anew = self.conversation.take(history)
        if resent and not anew:
            # A line whose reply was lost may have been taken all the same.
            for m in new:
                if m.sender == self.args.name and self.pending and self.pending[0] == m.content:
                    self.pending.pop(0)
        if new or anew:
            self.events.put(("messages", new, anew))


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
            curses.use_default_colors()
            for i, colour in enumerate((curses.COLOR_RED, curses.COLOR_GREEN, curses.COLOR_YELLOW,
                                        curses.COLOR_BLUE, curses.COLOR_MAGENTA, curses.COLOR_CYAN)):
                curses.init_pair(i + 1, colour, -1)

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
            pieces = [(f"-- {sender}", curses.A_DIM)]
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


def _loop(screen, host, port, args):
    curses.curs_set(1)
    screen.keypad(True)
    screen.timeout(100)
    window = Window(screen, args)
    events = queue.Queue()
    worker = Worker(host, port, args, events)
    worker.start()
    window.draw()
    try:
        while True:
            changed = False
            while True:
                try:
                    event = events.get_nowait()
                except queue.Empty:
                    break
                changed = True
                if event[0] == "messages":
                    _, new, anew = event
                    if anew and window.lines:
                        window.add("notice", "the server's history starts anew")
                    for m in new:
                        window.add("message", m.sender, m.content)
                elif event[0] == "notice":
                    window.add("notice", event[1])
                else:
                    window.status = event[1]
            if changed:
                window.draw()
            try:
                key = screen.get_wch()
            except curses.error:
                continue  # no key within the timeout
            if key == "\x04" and not window.editor.text:
                return
            if key in ("\n", "\r", curses.KEY_ENTER):
                line = window.editor.submit()
                if line:
                    worker.lines.put(line)
            elif key == curses.KEY_RESIZE:
                pass
            elif key == curses.KEY_PPAGE:
                window.scroll += max(1, screen.getmaxyx()[0] - 3)
            elif key == curses.KEY_NPAGE:
                window.scroll = max(0, window.scroll - max(1, screen.getmaxyx()[0] - 3))
            elif key == "\x04":
                window.editor.key("delete")
            elif key in _KEYS:
                window.editor.key(_KEYS[key])
            elif isinstance(key, str) and key.isprintable():
                window.editor.insert(key)
            window.draw()
    except KeyboardInterrupt:
        return
    finally:
        worker.stop()


def run(host, port, args) -> int:
    """Connects once first: a server that cannot be reached at the start is
    reported as on the command line (status 1), not retried."""
    from .cli import report_connect

    try:
        Client(host, port, args.timeout).close()
    except OSError as e:
        return report_connect(e, args.server)
    locale.setlocale(locale.LC_ALL, "")
    signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C leaves through curses' own end
    try:
        curses.wrapper(_loop, host, port, args)
    except KeyboardInterrupt:
        pass
    return 0
