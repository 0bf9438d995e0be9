"""The `velmorin` command that `pip install ./clients/python` installs, run
from a fresh virtual environment as its users run it: every command, its
output and its exit status against the real server, a table of command
lines that are wrong with the C++ program's texts and statuses, `dump` line
for line beside the C++ dump, and the chat window in a terminal (a tmux
pane): a message arriving while a line is half typed, the server going away
and coming back.

The C++ `velmorin` (VELMORIN_CLIENT_BINARY) is compared where it is given."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import Server, wait_for
from vector_support import VECTORS

PACKAGE = pathlib.Path(__file__).resolve().parents[1]
SERVER_BINARY = os.environ.get("VELMORIN_SERVER_BINARY")
CPP = os.environ.get("VELMORIN_CLIENT_BINARY")


@pytest.fixture(scope="module")
def velmorin(tmp_path_factory):
    """The path of the installed console script."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run(["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                    "-m", "venv", str(venv)], check=True)
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                              "--disable-pip-version-check", "--no-cache-dir", "-q", str(PACKAGE)],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    script = venv / "bin" / "velmorin"
    assert script.exists(), "pip installed no velmorin command"
    return str(script)


def _run(program, *args, stdin=b"", cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMORIN_PYTHON_INSTALLED")}
    return subprocess.run([program, *args], input=stdin, capture_output=True, timeout=60, env=env,
                          cwd=cwd or "/")


def _outcome(run):
    return run.returncode, run.stdout, run.stderr


def _cpp_matches_this_table():
    """Whether the C++ client given names an unknown command, as the one
    these texts are taken from does (an older one says only that a command
    is required)."""
    if not CPP:
        return False
    return b"unknown command" in _run(CPP, "frobnicate").stderr


# ---- installed, and answering --help and --version ----------------------------

def test_the_command_is_installed_and_runs_from_the_venv(velmorin, tmp_path):
    version = _run(velmorin, "--version", cwd=tmp_path)
    assert _outcome(version) == (0, b"velmorin 0.1.0\n", b"")
    where = subprocess.run([str(pathlib.Path(velmorin).parent / "python"), "-c",
                            "import velmorin; print(velmorin.__file__)"], capture_output=True, text=True,
                           cwd=tmp_path)
    assert where.stdout.startswith(str(pathlib.Path(velmorin).parents[1])), where


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["send", "--help"], ["history", "--help"],
                                  ["chat", "--help"], ["dump", "--help"]])
def test_every_command_has_help(velmorin, args):
    run = _run(velmorin, *args)
    assert (run.returncode, run.stderr) == (0, b"")
    assert b"Usage: velmorin" in run.stdout
    if args[0] == "--help" or args[0] == "-h":
        for command in (b"send", b"history", b"chat", b"dump"):
            assert b"\n  " + command in run.stdout
    assert b"Exit status:" in run.stdout
    if _cpp_matches_this_table():
        assert _outcome(_run(CPP, *args)) == _outcome(run)


# ---- command lines that are wrong -----------------------------------------------

MORE = b"Run with --help for more information.\n"
COMMANDS = b"send, history, chat and dump (velmorin --help says more)\n"
REQUIRED = b"velmorin: a command is required: send, history, chat or dump (velmorin --help says more)\n"

USAGE_CASES = [
    ([], 2, REQUIRED),
    (["--server", "localhost:8080"], 2, REQUIRED),
    (["bogus"], 2, b'velmorin: unknown command "bogus"; the commands are ' + COMMANDS),
    (["--timeout", "3", "frobnicate", "--as", "x"], 2,
     b'velmorin: unknown command "frobnicate"; the commands are ' + COMMANDS),
    (["ba\x01d"], 2, b'velmorin: unknown command "ba\\x01d"; the commands are ' + COMMANDS),
    (["send", "hi"], 2, b"--as is required\n" + MORE),
    (["send", "--as", "ann"], 2, b"text is required\n" + MORE),
    (["send", "--as"], 2, b"--as: 1 required TEXT missing\n" + MORE),
    (["send", "--as", "a", "--as", "b", "x"], 2, b"--as: At Most 1 required but received 2\n" + MORE),
    (["chat"], 2, b"--as is required\n" + MORE),
    (["history", "--last", "-1"], 2, b'--last: expected a whole number, 0 or more, not "-1"\n' + MORE),
    (["history", "--last", "abc"], 2, b'--last: expected a whole number, 0 or more, not "abc"\n' + MORE),
    (["history", "--last", "1.5"], 2, b'--last: expected a whole number, 0 or more, not "1.5"\n' + MORE),
    (["history", "--last", "99999999999999999999"], 2,
     b'--last: expected a whole number, 0 or more, not "99999999999999999999"\n' + MORE),
    (["history", "--last", "\x1b[2J"], 2, b'--last: expected a whole number, 0 or more, not "\\x1b[2J"\n' + MORE),
    (["history", "--last", "é" * 25], 2,
     b'--last: expected a whole number, 0 or more, not "' + "é".encode() * 20 + b'..."\n' + MORE),
    (["history", "--last", "a" + "é" * 25], 2,
     b'--last: expected a whole number, 0 or more, not "a' + "é".encode() * 19 + b'\\xc3..."\n' + MORE),
    (["history", "--last"], 2, b"--last: 1 required INT:NONNEGATIVE missing\n" + MORE),
    (["--timeout", "0", "history"], 2,
     b'--timeout: expected a number of seconds greater than 0, not "0"\n' + MORE),
    (["--timeout", "soon", "history"], 2,
     b'--timeout: expected a number of seconds greater than 0, not "soon"\n' + MORE),
    (["history", "--timeout=inf"], 2,
     b'--timeout: expected a number of seconds greater than 0, not "inf"\n' + MORE),
    (["chat", "--as", "ann", "--interval", "0"], 2,
     b'--interval: expected a number of seconds from 0.05 to 3600, not "0"\n' + MORE),
    (["history", "extra"], 2, b"The following argument was not expected: extra\n" + MORE),
    (["history", "--bogus"], 2, b"The following argument was not expected: --bogus\n" + MORE),
    (["dump", "a", "b", "c"], 2, b"The following arguments were not expected: c b\n" + MORE),
    (["history", "--json=maybe"], 2, b"Could not convert: --json = maybe\n" + MORE),
    (["--server", "host:99999", "history"], 2,
     b'velmorin: invalid server address "host:99999": the port must be a number from 1 to 65535\n'),
    (["--server", "[::1", "history"], 2, b"velmorin: invalid server address \"[::1\": missing ']'\n"),
    (["dump", "/nonexistent/capture.bin"], 1,
     b"velmorin: dump: cannot open /nonexistent/capture.bin: No such file or directory\n"),
    (["dump", "/"], 1, b"velmorin: dump: cannot open /: Is a directory\n"),
]


@pytest.mark.parametrize("args,status,err", USAGE_CASES, ids=lambda c: repr(c) if isinstance(c, list) else "")
def test_a_wrong_command_line_says_what_is_wrong(velmorin, args, status, err):
    run = _run(velmorin, *args)
    assert _outcome(run) == (status, b"", err)
    if _cpp_matches_this_table():
        assert _outcome(_run(CPP, *args)) == _outcome(run)


def test_a_server_that_cannot_be_reached(velmorin):
    """No server listens on these ports: status 1 and the reason; a bare
    IPv6 address with a port-like end gets a hint at brackets."""
    refused = b"velmorin: cannot connect to 127.0.0.1:1: Connection refused\n"
    for args in (["--server", "127.0.0.1:1", "history"], ["send", "--as", "x", "y", "--server", "127.0.0.1:1"],
                 ["chat", "--as", "x", "--server=127.0.0.1:1"]):
        run = _run(velmorin, *args)
        assert _outcome(run) == (1, b"", refused), args
        if CPP:
            assert _outcome(_run(CPP, *args)) == _outcome(run), args
    hinted = _run(velmorin, "--server", "::1:1", "history", "--timeout", "2")
    assert hinted.returncode == 1
    assert hinted.stderr.startswith(b"velmorin: cannot connect to [::1:1]:8080: ")
    assert hinted.stderr.endswith(b" (for a port with an IPv6 address, write [::1]:1)\n")
    plain = _run(velmorin, "--server", "[::1]:1", "history")
    assert (plain.returncode, plain.stderr) == (1, b"velmorin: cannot connect to [::1]:1: Connection refused\n")


# ---- against the real server ------------------------------------------------------

def test_send_history_and_chat_against_the_server(velmorin, server):
    assert _outcome(_run(velmorin, "send", "--as", "ann", "hi", "there")) == (0, b"", b"")
    assert _outcome(_run(velmorin, "--server", "127.0.0.1:8080", "send", "--as", 'b"ob', "tab\there \x01 é")) \
        == (0, b"", b"")
    assert _outcome(_run(velmorin, "history")) == (
        0, b"ann: hi there\nb\"ob: tab\\x09here \\x01 \xc3\xa9\n", b"")
    assert _outcome(_run(velmorin, "history", "--json", "--last", "1")) == (
        0, b'[\n  {"Sender": "b\\"ob", "Content": "tab\\there \\u0001 \xc3\xa9"}\n]\n', b"")
    assert _outcome(_run(velmorin, "history", "--last=0", "--json")) == (0, b"[]\n", b"")
    # Line mode, as scripts use it: the backlog, then each line sent; its
    # own lines are not printed again.
    chat = _run(velmorin, "chat", "--as", "cat", "--interval", "0.05", stdin=b"one\r\n\ntwo")
    assert _outcome(chat) == (0, b"ann: hi there\nb\"ob: tab\\x09here \\x01 \xc3\xa9\n", b"")
    assert _run(velmorin, "history", "--last", "2").stdout == b"cat: one\ncat: two\n"
    if CPP:
        for args in (["history"], ["history", "--json"], ["history", "--last", "3"]):
            assert _outcome(_run(CPP, *args)) == _outcome(_run(velmorin, *args)), args
        assert _outcome(_run(CPP, "chat", "--as", "dog", stdin=b"")) == \
            _outcome(_run(velmorin, "chat", "--as", "dog", stdin=b""))
    server.stop()
    gone = _run(velmorin, "history")
    assert _outcome(gone) == (1, b"", b"velmorin: cannot connect to localhost:8080: Connection refused\n")


def test_line_mode_chat_ends_with_status_one_when_the_server_goes_away(velmorin, server, tmp_path):
    err = tmp_path / "err"
    with open(err, "wb") as err_file:
        chat = subprocess.Popen([velmorin, "chat", "--as", "ann", "--interval", "0.05"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=err_file)
    try:
        chat.stdin.write(b"hello\n")
        chat.stdin.flush()
        wait_for("the chat's line", lambda: _run(velmorin, "history").stdout == b"ann: hello\n")
        server.stop()
        # Its input stays open: the failed poll ends it.
        assert chat.wait(timeout=60) == 1
    finally:
        if chat.poll() is None:
            chat.kill()
            chat.wait()
        chat.stdin.close()
    assert err.read_bytes().startswith(b"velmorin: connection"), err.read_bytes()


# ---- dump ------------------------------------------------------------------------

def _client_stream():
    steps = VECTORS["exchanges"][0]["steps"]
    return bytes.fromhex("".join(m["hex"] for s in steps if s["direction"] == "client" for m in s["messages"]))


def _server_stream():
    steps = VECTORS["exchanges"][0]["steps"]
    return bytes.fromhex("".join(m["hex"] for s in steps if s["direction"] == "server" for m in s["messages"]))


def test_dump_of_a_captured_stream(velmorin, tmp_path):
    capture = tmp_path / "client.bin"
    capture.write_bytes(_client_stream())
    run = _run(velmorin, "dump", str(capture))
    assert (run.returncode, run.stderr) == (0, b"")
    lines = run.stdout.decode().splitlines()
    assert lines[0].startswith("00000000  message 1, ") and lines[0].endswith(": description of #64")
    assert '    record "Request" #64, 2 fields' in lines[1]
    assert lines[-1].startswith(f"{len(_client_stream()):08x}  end of stream: ")
    assert any('ServiceMethod (string): "ChatServer.SendMessage"' in line for line in lines)
    # Standard input, and the hexadecimal notation, give the same lines.
    assert _run(velmorin, "dump", stdin=_client_stream()).stdout == run.stdout
    notation = " ".join(f"{b:02X}" for b in _client_stream()).encode()
    assert _run(velmorin, "dump", "--hex", "-", stdin=notation).stdout == run.stdout
    if CPP:
        for stream in (_client_stream(), _server_stream(), _server_stream()[:50], b"\x03\xff\x80"):
            capture.write_bytes(stream)
            assert _outcome(_run(CPP, "dump", str(capture))) == _outcome(_run(velmorin, "dump", str(capture)))


def test_dump_of_input_that_is_no_value_stream(velmorin):
    cut = _run(velmorin, "dump", stdin=_client_stream()[:10])
    assert cut.returncode == 4
    assert cut.stdout.endswith(b"  error at offset 10: unexpected EOF\n")
    assert cut.stderr == b"velmorin: dump: standard input does not fit at offset 10: unexpected EOF\n"
    bad_hex = _run(velmorin, "dump", "--hex", stdin=b"1A F")
    assert _outcome(bad_hex) == (
        4, b"", b"velmorin: dump: standard input: a hexadecimal byte needs two digits at character 4\n")


# ---- the chat window ------------------------------------------------------------

class Pane:
    """A tmux pane of its own tmux server, 60 x 14, running a command."""

    def __init__(self, tmp_path, command):
        self.tmux = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", "/dev/null"]
        subprocess.run([*self.tmux, "new-session", "-d", "-x", "60", "-y", "14", command], check=True,
                       env=dict(os.environ, TERM="xterm"))

    def screen(self):
        shown = subprocess.run([*self.tmux, "capture-pane", "-p"], capture_output=True, text=True)
        return shown.stdout

    def type(self, text):
        subprocess.run([*self.tmux, "send-keys", "-l", text], check=True)

    def press(self, *keys):
        subprocess.run([*self.tmux, "send-keys", *keys], check=True)

    def wait_for(self, what, check):
        try:
            return wait_for(what, lambda: (lambda shown: shown if check(shown) else None)(self.screen()),
                            timeout=60)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; the screen:\n{self.screen()}") from None

    def close(self):
        subprocess.run([*self.tmux, "kill-server"], capture_output=True)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_the_chat_window(velmorin, server, tmp_path):
    for i in range(30):
        assert _run(velmorin, "send", "--as", "bob", f"old {i}").returncode == 0
    status = tmp_path / "status"
    err = tmp_path / "err"
    pane = Pane(tmp_path, f"{velmorin} chat --as ann --interval 0.1 2>{err}; echo $? >{status}; sleep 60")
    try:
        # It opens on the last screenful.
        screen = pane.wait_for("the history", lambda s: "bob: old 29" in s)
        assert "bob: old 18" in screen and "bob: old 17" not in screen, screen
        assert "ann on localhost:8080" in screen
        # A message that arrives while a line is half typed goes above it.
        pane.type("I am typing a long")
        pane.wait_for("the typed line", lambda s: s.splitlines()[-1:] == ["> I am typing a long"])
        _run(velmorin, "send", "--as", "bob", "interrupting you")
        screen = pane.wait_for("bob's message", lambda s: "bob: interrupting you" in s)
        assert screen.splitlines()[-1] == "> I am typing a long", screen
        pane.type(" sentence now")
        pane.press("Enter")
        pane.wait_for("the line sent", lambda s: "ann: I am typing a long sentence now" in s)
        assert _run(velmorin, "history", "--last", "1").stdout == b"ann: I am typing a long sentence now\n"
        # Editing keys: Ctrl-A, Ctrl-K, Ctrl-W, Left, Backspace, Ctrl-E.
        pane.type("abc def ghi")
        pane.press("C-w", "C-a", "Right", "BSpace", "C-e")
        pane.type("!")
        pane.wait_for("the edited line", lambda s: s.splitlines()[-1:] == ["> bc def !"])
        pane.press("C-u")
        # The server goes away: the window says so and stays; a line typed
        # meanwhile waits, and goes out once a server is back.
        server.stop()
        pane.wait_for("the notice", lambda s: "the connection to the server is lost" in s)
        pane.type("while away")
        pane.press("Enter")
        pane.wait_for("the waiting line", lambda s: "1 line waits to be sent" in s)
        again = Server(SERVER_BINARY)
        try:
            pane.wait_for("the new history", lambda s: "ann: while away" in s)
            assert "server that started anew" in pane.screen()
            _run(velmorin, "send", "--as", "eve", "after the restart")
            pane.wait_for("eve's message", lambda s: "eve: after the restart" in s)
            assert _run(velmorin, "history").stdout == b"ann: while away\neve: after the restart\n"
            # Ctrl-D on an empty line leaves, with status 0.
            pane.press("C-d")
            wait_for("the chat to end", lambda: status.exists() and status.read_text().strip())
            assert status.read_text().strip() == "0"
            assert err.read_text() == ""
        finally:
            again.stop()
    finally:
        pane.close()


def test_the_line_editor():
    from velmorin._chat_window import LineEditor

    cases = [  # keys typed ("@name" for an editing key), the line, the cursor
        ("abc", "abc", 3),
        ("abc@left@leftX", "aXbc", 2),
        ("abc@homeX@endY", "XabcY", 5),
        ("abc@backspace@backspace", "a", 1),
        ("abc@home@delete", "bc", 0),
        ("one two@left@left@kill-start", "wo", 0),
        ("one two@left@kill-end", "one tw", 6),
        ("one two  @kill-word", "one ", 4),
        ("é漢@leftx", "éx漢", 2),
    ]
    for keys, line, cursor in cases:
        editor = LineEditor()
        for i, part in enumerate(keys.split("@")):
            name, text = (part, "") if i == 0 else _split_key(part)
            if i > 0:
                editor.key(name)
            for ch in (part if i == 0 else text):
                editor.insert(ch)
        assert (editor.line(), editor.cursor) == (line, cursor), keys
    editor = LineEditor()
    for line in ("first", "second"):
        for ch in line:
            editor.insert(ch)
        assert editor.submit() == line
    editor.insert("d")
    editor.key("up")
    assert editor.line() == "second"
    editor.key("up")
    editor.key("up")
    assert editor.line() == "first"
    editor.key("down")
    editor.key("down")
    assert editor.line() == "d"  # the draft comes back


def _split_key(part):
    for name in ("backspace", "kill-start", "kill-end", "kill-word", "delete", "left", "right", "home", "end",
                 "up", "down"):
        if part.startswith(name):
            return name, part[len(name):]
    raise ValueError(part)


@pytest.mark.skipif(not CPP, reason="VELMORIN_CLIENT_BINARY is not set")
def test_dump_reads_every_stored_stream_as_the_cpp_dump(tmp_path):
    """The stored inputs of the dump's fuzz target (arbitrary bytes read as a
    capture): the same lines, the same failure at the same offset, the same
    status."""
    import io

    from velmorin._dump import dump_stream

    root = PACKAGE.parents[1] / "fuzz"
    inputs = sorted((root / "corpus" / "dump_agreement_fuzz").glob("*")) + \
        sorted((root / "regressions" / "dump_agreement_fuzz").glob("*"))
    assert inputs, "no stored inputs of the dump's fuzz target"
    for path in inputs:
        cpp = _run(CPP, "dump", str(path))
        out = io.BytesIO()
        error, at = dump_stream(path.read_bytes(), out)
        assert out.getvalue() == cpp.stdout, path.name
        assert (4 if error is not None else 0) == cpp.returncode, path.name
        if error is not None:
            assert cpp.stderr == b"velmorin: dump: " + str(path).encode() + b" does not fit at offset %d: " % at \
                + error + b"\n", path.name
