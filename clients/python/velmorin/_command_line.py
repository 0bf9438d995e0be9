"""Reading the `velmorin` command line: the commands, their options, and
the one-line texts for a command line that is wrong.

The grammar is the C++ `velmorin` program's: `--server` and `--timeout`
may stand before or after the command; an option's value follows it as the
next word or after "=" (`--last=3`); "--" makes every later word a
positional one; `-h`/`--help` and `--version` answer at once.

`parse(argv)` gives a `Parsed` or raises `UsageError` (the text, exit
status 2) or `Answered` (help or version text, exit status 0).
"""

from dataclasses import dataclass, field
import math
import re

from . import __version__
from ._terminal import printable

COMMANDS = ("send", "history", "chat", "dump")
COMMAND_LIST = "send, history, chat and dump (velmorin --help says more)"
MORE = "Run with --help for more information."


class UsageError(Exception):
    """A wrong command line; `text` is the line that says what is wrong."""

    def __init__(self, text: str, pointer: bool = True):
        super().__init__(text)
        self.text = text
        self.pointer = pointer  # followed by the line that points at --help


class Answered(Exception):
    """--help or --version: `text` goes to standard output, status 0."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


@dataclass
class Parsed:
    command: str
    server: str = "localhost:8080"
    timeout: float = 10.0
    name: str = ""  # send, chat: --as
    words: list = field(default_factory=list)  # send: the text
    last: int = -1  # history: --last, -1 when absent
    json: bool = False
    interval: float = 1.0  # chat
    path: str = ""  # dump: the file, "" or "-" for standard input
    hex: bool = False


# A number as the C++ program reads it: decimal digits with an optional
# leading minus, a fraction and an exponent; no blanks, no plus sign.
_DECIMAL = re.compile(r"-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
_WHOLE = re.compile(r"-?\d+", re.ASCII)


def _expected(option, what, text):
    """The word shown escaped (it may hold anything), cut after 40 bytes."""
    raw = text.encode("utf-8", "surrogateescape")
    shown = printable(raw[:40]) + (b"..." if len(raw) > 40 else b"")
    return UsageError(f'{option}: expected {what}, not "{shown.decode("utf-8", "surrogateescape")}"')


def _seconds(what, low, high, low_included):
    def read(option, text):
        value = float(text) if _DECIMAL.fullmatch(text) else math.nan
        if math.isfinite(value) and (value >= low if low_included else value > low) and value <= high:
            return value
        raise _expected(option, what, text)
    return read


_positive = _seconds("a number of seconds greater than 0", 0, 1e9, False)
_interval = _seconds("a number of seconds from 0.05 to 3600", 0.05, 3600, True)


def _count(option, text):
    if _WHOLE.fullmatch(text) and -(1 << 63) <= int(text) < (1 << 63) and 0 <= int(text) <= 9e18:
        return int(text)
    raise _expected(option, "a whole number, 0 or more", text)


_TYPE_NAMES = {"--server": "TEXT", "--as": "TEXT", "--timeout": "FLOAT:POSITIVE",
               "--last": "INT:NONNEGATIVE", "--interval": "FLOAT:[0.05 - 3600]"}


def _flag(option, text):
    """A flag given a value, "--json=0": the words and numbers it takes."""
    word = text.lower()
    if word in ("true", "on", "yes", "enable"):
        return True
    if word in ("false", "off", "no", "disable"):
        return False
    if _WHOLE.fullmatch(text):
        return int(text) > 0
    raise UsageError(f"Could not convert: {option} = {text}")


def _occurrences(rest, option):
    """How many more times `option` stands in `rest`, before any "--"."""
    n = 0
    for word in rest:
        if word == "--":
            break
        n += word == option or word.startswith(option + "=")
    return n


def _text(option, text):
    return text


# Per command: option -> (attribute, how its value is read, or None for a flag).
_COMMON = {"--server": ("server", _text), "--timeout": ("timeout", _positive)}
_OPTIONS = {
    "send": {"--as": ("name", _text)},
    "history": {"--last": ("last", _count), "--json": ("json", None)},
    "chat": {"--as": ("name", _text), "--interval": ("interval", _interval)},
    "dump": {"--hex": ("hex", None)},
}
_REQUIRED = {"send": ["--as"], "chat": ["--as"]}

_DESCRIPTIONS = {
    "send": "Send one message",
    "history": "Print the chat history, oldest first",
    "chat": "Chat interactively: each line you type is sent; messages from others appear as "
            "they arrive. On a terminal, a chat window that keeps your line whole below the messages, "
            "with line editing, and connects again when the server goes away; otherwise (a pipe, a "
            "script) one line per message. Ctrl-D or Ctrl-C leaves.",
    "dump": "Print a captured value stream (one direction of a connection) in readable form: type "
            "descriptions, and every value decoded by them, with offsets.",
}

_FOOTER = ("--server and --timeout may be given before or after the command.\n"
           "Exit status: 0 success; 1 the server cannot be reached, the connection failed or no "
           "answer came in time, or dump: the input cannot be opened or read; 2 bad command line; 3 "
           "the server answered with an error; 4 dump: the input is not a valid value stream.")

_OPTION_HELP = {
    "--server": ("TEXT=localhost:8080", "Server to talk to, HOST:PORT ([IPv6]:PORT)"),
    "--timeout": ("FLOAT:POSITIVE=10", "Seconds to wait for connecting and for each answer"),
    ("send", "--as"): ("TEXT REQUIRED", "Your name, shown with the message"),
    ("history", "--last"): ("INT:NONNEGATIVE", "Only the last N messages"),
    ("history", "--json"): ("", 'Print a JSON array of {"Sender", "Content"} records'),
    ("chat", "--as"): ("TEXT REQUIRED", "Your name, shown with your messages"),
    ("chat", "--interval"): ("FLOAT:[0.05 - 3600]=1", "Seconds between looks for new messages"),
    ("dump", "--hex"): ("", 'The input is hexadecimal bytes, with "quoted texts" for their bytes'),
}
_POSITIONALS = {
    "send": ("text", "TEXT ... REQUIRED", "The message (several words are joined by blanks)"),
    "dump": ("file", "TEXT", "The captured bytes; standard input when absent or -"),
}


def _row(left, right):
    left = "  " + left
    if len(left) >= 30:
        return left + "\n" + " " * 30 + right + "\n"
    return left.ljust(30) + right + "\n"


def help_text(command=None) -> str:
    if command is None:
        out = ("Velmorin chat client: talk to a Velmorin server, or dump a captured stream.\n"
               "Usage: velmorin [OPTIONS] SUBCOMMAND\n\nOptions:\n")
        out += _row("-h,--help", "Print this help message and exit")
        out += _row("--version", "Print the version and exit")
        for option in _COMMON:
            kind, what = _OPTION_HELP[option]
            out += _row(f"{option} {kind}", what)
        out += "\nSubcommands:\n"
        for name in COMMANDS:
            out += _row(name, _DESCRIPTIONS[name])
        return out + "\n" + _FOOTER + "\n"
    out = f"{_DESCRIPTIONS[command]}\nUsage: velmorin {command} [OPTIONS]"
    positional = _POSITIONALS.get(command)
    if positional:
        out += " text..." if command == "send" else f" [{positional[0]}]"
    out += "\n\n"
    if positional:
        out += "Positionals:\n" + _row(f"{positional[0]} {positional[1]}", positional[2]) + "\n"
    out += "Options:\n" + _row("-h,--help", "Print this help message and exit")
    for option in _OPTIONS[command]:
        kind, what = _OPTION_HELP[(command, option)]
        out += _row(f"{option} {kind}".rstrip(), what)
    return out + "\n" + _FOOTER + "\n"


def _check_command_word(words):
    """The first word that is neither an option nor the value of --server or
    --timeout must be a command; --help or --version before it answers."""
    i = 0
    while i < len(words):
        word = words[i]
        if word in ("-h", "--help", "--help-all", "--version"):
            return
        if word in ("--server", "--timeout"):
            if i + 1 == len(words):
                return  # the reading below names the missing value
            i += 2
            continue
        if word.startswith("-"):
            i += 1
            continue
        if word in COMMANDS:
            return
        shown = printable(word.encode("utf-8", "surrogateescape")).decode("utf-8", "surrogateescape")
        raise UsageError(f'velmorin: unknown command "{shown}"; the commands are {COMMAND_LIST}',
                         pointer=False)
    raise UsageError(f"velmorin: a command is required: {', '.join(COMMANDS[:-1])} or {COMMANDS[-1]} "
                     "(velmorin --help says more)", pointer=False)


def parse(argv) -> Parsed:
    words = list(argv)
    _check_command_word(words)
    parsed = None
    given = set()
    common = {}
    positionals = []
    extras = []  # words no option or positional takes
    only_positionals = False
    i = 0
    while i < len(words):
        word = words[i]
        i += 1
        if not only_positionals and word == "--":
            only_positionals = True
            continue
        if not only_positionals and word in ("-h", "--help"):
            raise Answered(help_text(parsed.command if parsed else None))
        if not only_positionals and word == "--version":
            raise Answered(f"velmorin {__version__}\n")
        if not only_positionals and word.startswith("-") and word != "-":
            option, has_value, value = word.partition("=")
            table = dict(_COMMON)
            if parsed is not None:
                table.update(_OPTIONS[parsed.command])
            if option not in table:
                extras.append((i, word))  # said once the requirements are met
                continue
            attribute, read = table[option]
            if read is None:
                value = _flag(option, value) if has_value and value else True
            else:
                if option in given:
                    raise UsageError(f"{option}: At Most 1 required but received "
                                     f"{2 + _occurrences(words[i:], option)}")
                if not value:  # "--last" or "--last=": the value is the next word
                    if i >= len(words):
                        raise UsageError(f"{option}: 1 required {_TYPE_NAMES[option]} missing")
                    value = words[i]
                    i += 1
                value = read(option, value)
            given.add(option)
            if option in _COMMON:
                common[attribute] = value
            else:
                setattr(parsed, attribute, value)
            continue
        if parsed is None:
            if only_positionals:  # "--" before the command
                raise UsageError("A subcommand is required")
            parsed = Parsed(word)  # a command, as checked above
            continue
        positionals.append((i, word))
    if parsed is None:
        raise UsageError("A subcommand is required")
    for attribute, value in common.items():
        setattr(parsed, attribute, value)
    for option in _REQUIRED.get(parsed.command, []):
        if option not in given:
            raise UsageError(f"{option} is required")
    if parsed.command == "send":
        if not positionals:
            raise UsageError("text is required")
        parsed.words = [word for _, word in positionals]
    elif parsed.command == "dump" and positionals:
        parsed.path = positionals[0][1]
        extras += positionals[1:]
    else:
        extras += positionals
    # Named last one first, as the C++ program names them.
    extras = [word for _, word in sorted(extras, reverse=True)]
    if len(extras) == 1:
        raise UsageError(f"The following argument was not expected: {extras[0]}")
    if extras:
        raise UsageError("The following arguments were not expected: " + " ".join(extras))
    return parsed
