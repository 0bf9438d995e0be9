"""The `velmorin` command (also `python3 -m velmorin`): send, history, chat
and dump, with the C++ `velmorin` program's options, output, texts and
exit statuses. Errors are one line on standard error, "velmorin: ...".

Exit status: 0 success; 1 the server cannot be reached, the connection
failed or no answer came in time, or dump: the input cannot be opened or
read; 2 bad command line; 3 the server answered with an error, or with a reply
that cannot be read; 4 dump: the input is not a valid value stream.
"""

import os
import signal
import sys

from ._address import bracketed_port_hint, parse_server
from ._command_line import MORE, Answered, UsageError, parse
from ._message import CallError, ReplyError
from ._terminal import history_json, message_line
from .client import Client

EXIT_OK, EXIT_UNREACHABLE, EXIT_USAGE, EXIT_SERVER_ERROR, EXIT_BAD_STREAM = 0, 1, 2, 3, 4


def say(text: str) -> None:
    """One line on standard error; the bytes of command-line words that are
    not UTF-8 go out as they came in."""
    sys.stderr.flush()
    sys.stderr.buffer.write(text.encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.flush()


def fail(text: str, server: bool = False) -> None:
    say("velmorin: " + ("the server answered: " if server else "") + text + "\n")


def report(error: Exception) -> int:
    """Says why a call failed; the exit status for it."""
    if isinstance(error, CallError):
        fail(error.text, server=True)
        return EXIT_SERVER_ERROR
    if isinstance(error, ReplyError):
        fail(error.text)
        return EXIT_SERVER_ERROR
    fail(str(error))  # ConnectionError, TimeoutError
    return EXIT_UNREACHABLE


def report_connect(error: OSError, server: str) -> int:
    """Says why connecting failed, with a hint for an IPv6 address whose
    port was meant without brackets; the exit status for it."""
    hint = bracketed_port_hint(server)
    if hint:
        error = type(error)(f"{error} (for a port with an IPv6 address, write {hint})")
    return report(error)


def raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _open(args):
    """(client, None) or (None, exit status) after saying why not."""
    try:
        host, port = parse_server(args.server)
    except ValueError as e:
        fail(str(e))
        return None, EXIT_USAGE
    try:
        return Client(host, port, args.timeout), None
    except OSError as e:
        return None, report_connect(e, args.server)


def _send(args) -> int:
    client, status = _open(args)
    if client is None:
        return status
    with client:
        try:
            client.send_message(args.name, " ".join(args.words))
        except (CallError, ReplyError, OSError) as e:
            return report(e)
    return EXIT_OK


def _history(args) -> int:
    client, status = _open(args)
    if client is None:
        return status
    with client:
        try:
            history = client.get_history()
        except (CallError, ReplyError, OSError) as e:
            return report(e)
    if 0 <= args.last < len(history):
        history = history[len(history) - args.last:]
    pairs = [(raw(m.sender), raw(m.content)) for m in history]
    out = sys.stdout.buffer
    if args.json:
        out.write(history_json(pairs))
    else:
        color = os.isatty(sys.stdout.fileno())
        for sender, content in pairs:
            out.write(message_line(sender, content, color))
    out.flush()
    return EXIT_OK


def _chat(args) -> int:
    from . import _chat

    try:
        host, port = parse_server(args.server)
    except ValueError as e:
        fail(str(e))
        return EXIT_USAGE
    return _chat.run(host, port, args)


def _dump(args) -> int:
    from . import _dump

    return _dump.run(args.path, args.hex)


def main(argv=None) -> int:
    try:
        args = parse(sys.argv[1:] if argv is None else argv)
    except Answered as e:
        sys.stdout.write(e.text)
        sys.stdout.flush()
        return EXIT_OK
    except UsageError as e:
        say(e.text + "\n" + (MORE + "\n" if e.pointer else ""))
        return EXIT_USAGE
    run = {"send": _send, "history": _history, "chat": _chat, "dump": _dump}[args.command]
    return run(args)


def run() -> None:
    """The console script's entry. A closed pipe and Ctrl-C end it as they
    end the C++ program (by their signals), not with a Python traceback."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main())
