"""`python3 -m velmorin`: the chat client's command line, as the C++
`velmorin` program has it for sending and reading.

Exit status: 0 success; 1 the server cannot be reached, the connection
failed or no answer came in time; 2 bad command line; 3 the server answered
with an error, or with a reply that cannot be read.
"""

import argparse
import os
import sys

from . import __version__
from ._address import parse_server
from ._message import CallError, ReplyError
from ._terminal import history_json, message_line
from .client import Client

EXIT_OK, EXIT_UNREACHABLE, EXIT_USAGE, EXIT_SERVER_ERROR = 0, 1, 2, 3


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not a number") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _non_negative(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text} is not a non-negative number")
    return int(text)


def _parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--server", default=argparse.SUPPRESS,
                        help="Server to talk to, HOST:PORT ([IPv6]:PORT); default localhost:8080")
    common.add_argument("--timeout", type=_positive, default=argparse.SUPPRESS,
                        help="Seconds to wait for connecting and for each answer; default 10")
    parser = argparse.ArgumentParser(
        prog="velmorin", parents=[common],
        description="Velmorin chat client: talk to a Velmorin server.",
        epilog="--server and --timeout may be given before or after the command. Exit status: 0 "
               "success; 1 the server cannot be reached, the connection failed or no answer came in "
               "time; 2 bad command line; 3 the server answered with an error.")
    parser.add_argument("--version", action="version", version=f"velmorin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    send = commands.add_parser("send", parents=[common], help="Send one message")
    send.add_argument("--as", dest="name", required=True, help="Your name, shown with the message")
    send.add_argument("text", nargs="+", help="The message (several words are joined by blanks)")
    history = commands.add_parser("history", parents=[common], help="Print the chat history, oldest first")
    history.add_argument("--last", type=_non_negative, default=-1, help="Only the last N messages")
    history.add_argument("--json", action="store_true",
                         help='Print a JSON array of {"Sender", "Content"} records')
    return parser


def _fail(text, server=False):
    sys.stderr.write("velmorin: " + ("the server answered: " if server else "") + text + "\n")
    sys.stderr.flush()


def _raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    server = getattr(args, "server", "localhost:8080")
    timeout = getattr(args, "timeout", 10.0)
    try:
        host, port = parse_server(server)
    except ValueError as e:
        _fail(str(e))
        return EXIT_USAGE
    try:
        with Client(host, port, timeout) as client:
            if args.command == "send":
                client.send_message(args.name, " ".join(args.text))
                return EXIT_OK
            history = client.get_history()
    except CallError as e:
        _fail(e.text, server=True)
        return EXIT_SERVER_ERROR
    except ReplyError as e:
        _fail(e.text)
        return EXIT_SERVER_ERROR
    except OSError as e:  # ConnectionError, TimeoutError
        _fail(str(e))
        return EXIT_UNREACHABLE
    if 0 <= args.last < len(history):
        history = history[len(history) - args.last:]
    pairs = [(_raw(m.sender), _raw(m.content)) for m in history]
    out = sys.stdout.buffer
    if args.json:
        out.write(history_json(pairs))
    else:
        color = os.isatty(sys.stdout.fileno())
        for sender, content in pairs:
            out.write(message_line(sender, content, color))
    out.flush()
    return EXIT_OK
