"""The chat message and the errors of the client API."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Message:
    """One chat message. Texts travel as bytes; bytes that are not UTF-8
    are kept as surrogate escapes, so `text.encode("utf-8",
    "surrogateescape")` gives back exactly what the server holds."""

    sender: str
    content: str

    @staticmethod
    def from_record(record: dict) -> "Message":
        return Message(_text(record["Sender"]), _text(record["Content"]))


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


class CallError(Exception):
    """The server answered a call with an error; `text` is its error text,
    for example "rpc: can't find method ChatServer.Ping"."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


class ReplyError(Exception):
    """A reply arrived that this client cannot read; `text` is the
    decoder's error text. The connection stays usable."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


def history_of(value: dict) -> list:
    return [Message.from_record(m) for m in value["History"]]
