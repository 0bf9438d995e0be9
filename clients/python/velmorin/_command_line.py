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

from . import __version__

COMMANDS = ("send", "history", "chat", "dump")
MORE = "Run with --help for more information."


class UsageError(Exception):
    """A wrong command line; `text` is the line that says what is wrong."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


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


def _number(option, text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    return value


def _positive(option, text):
    value = _number(option, text)
    if not value > 0 or math.isinf(value):
        raise UsageError(f"{option}: {text} is not a positive number of seconds")
    return value


def _count(option, text):
    if not text.isascii() or not text.isdigit() or len(text) > 18:
        raise UsageError(f"{option}: {text} is not a whole number of 0 or more")
    return int(text)


def _interval(option, text):
    value = _number(option, text)
    if not 0.05 <= value <= 3600:
        raise UsageError(f"{option}: {text} is not a number of seconds from 0.05 to 3600")
    return value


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
            "they arrive. Ctrl-D leaves.",
    "dump": "Print a captured value stream (one direction of a connection) in readable form: type "
            "descriptions, and every value decoded by them, with offsets.",
}

_FOOTER = ("--server and --timeout may be given before or after the command.\n"
           "Exit status: 0 success; 1 the server cannot be reached, the connection failed or no "
           "answer came in time; 2 bad command line; 3 the server answered with an error; 4 dump: "
           "the input is not a valid value stream.")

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
               "Usage: velmorin [OPTIONS] COMMAND\n\nOptions:\n")
        out += _row("-h,--help", "Print this help message and exit")
        out += _row("--version", "Print the version and exit")
        for option in _COMMON:
            kind, what = _OPTION_HELP[option]
            out += _row(f"{option} {kind}", what)
        out += "\nCommands:\n"
        for name in COMMANDS:
            out += _row(name, _DESCRIPTIONS[name])
        return out + "\n" + _FOOTER + "\n"
    out = f"{_DESCRIPTIONS[command]}\nUsage: velmorin {command} [OPTIONS]"
    positional = _POSITIONALS.get(command)
    if positional:
        out += f" {positional[0]}" + ("..." if command == "send" else "")
    out += "\n\n"
    if positional:
        out += "Positionals:\n" + _row(f"{positional[0]} {positional[1]}", positional[2]) + "\n"
    out += "Options:\n" + _row("-h,--help", "Print this help message and exit")
    for option in _OPTIONS[command]:
        kind, what = _OPTION_HELP[(command, option)]
        out += _row(f"{option} {kind}".rstrip(), what)
    for option in _COMMON:
        kind, what = _OPTION_HELP[option]
        out += _row(f"{option} {kind}", what)
    return out


def _commands_list() -> str:
    return ", ".join(COMMANDS[:-1]) + " or " + COMMANDS[-1]


def parse(argv) -> Parsed:
    words = list(argv)
    parsed = None
    given = set()
    common = {}
    positionals = []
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
        if not only_positionals and word == "--version" and parsed is None:
            raise Answered(f"velmorin {__version__}\n")
        if not only_positionals and word.startswith("-") and word != "-":
            option, has_value, value = word.partition("=")
            table = dict(_COMMON)
            if parsed is not None:
                table.update(_OPTIONS[parsed.command])
            if option not in table:
                raise UsageError(f"The following argument was not expected: {word}")
            attribute, read = table[option]
            if read is None:
                if has_value:
                    raise UsageError(f"{option}: takes no value")
                value = True
            else:
                if not has_value:
                    if i >= len(words):
                        raise UsageError(f"{option}: a value is required")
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
            if word not in COMMANDS:
                raise UsageError(f'Unknown command "{word}": the commands are {_commands_list()}')
            parsed = Parsed(word)
            continue
        positionals.append(word)
    if parsed is None:
        raise UsageError(f"A command is required: {_commands_list()}")
    for attribute, value in common.items():
        setattr(parsed, attribute, value)
    for option in _REQUIRED.get(parsed.command, []):
        if option not in given:
            raise UsageError(f"{option} is required")
    if parsed.command == "send":
        if not positionals:
            raise UsageError("text is required")
        parsed.words = positionals
    elif parsed.command == "dump" and positionals:
        if len(positionals) > 1:
            raise UsageError(f"The following argument was not expected: {positionals[1]}")
        parsed.path = positionals[0]
    elif positionals:
        raise UsageError(f"The following argument was not expected: {positionals[0]}")
    return parsed
