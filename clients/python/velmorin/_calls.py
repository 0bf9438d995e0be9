"""The call protocol of one connection, without any I/O: requests are
encoded with a fresh Seq each (0, 1, 2, ...), the bytes the server sends are
fed in, and responses come out paired with their requests by Seq.

A response is a Response header and then the reply record, or the EmptyBody
record when the header carries an error text. A header that cannot be read
ends the connection (`ConnectionEnded`); a reply that cannot be read fails
its call only.
"""

from dataclasses import dataclass

from . import _records as R
from ._decoder import DecodeError, NeedInput, StreamDecoder
from ._encoder import StreamEncoder


class ConnectionEnded(Exception):
    """The server's stream cannot give the next response; `text` says why."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


@dataclass
class Outcome:
    """How one call ended: `value` (the reply record), or `error` (the
    server's error text), or `bad_reply` (a reply this client cannot read),
    or `lost` (the connection ended in the middle of the reply)."""

    seq: int
    value: dict = None
    error: bytes = None
    bad_reply: bytes = None
    lost: str = None


def connection_end_text(text: bytes) -> str:
    """Why the connection ended, for a reading failure `text`."""
    shown = text.decode("utf-8", "replace")
    if text == b"EOF":
        return "connection closed by the server"
    if text == b"unexpected EOF":
        return "connection closed by the server in the middle of a response"
    if text.startswith(b"codec: ") or text in (b"invalid message length", b"extra data in buffer"):
        return "bad response from the server: " + shown
    return "connection lost: " + shown


class CallProtocol:
    def __init__(self):
        self.encoder = StreamEncoder()
        self.decoder = StreamDecoder()
        self.next_seq = 0
        self.waiting = {}  # seq -> reply record type
        self.header = None  # a header whose body has not been read yet

    def request(self, method: str, args_type, args: dict, reply_type):
        """The Seq and the bytes of a new request."""
        seq = self.next_seq
        self.next_seq += 1
        data = self.encoder.write_value(R.REQUEST, {"ServiceMethod": method, "Seq": seq})
        data += self.encoder.write_value(args_type, args)
        self.waiting[seq] = reply_type
        return seq, data

    def forget(self, seq: int) -> None:
        """A call nobody waits for any more: its response is dropped."""
        self.waiting.pop(seq, None)

    def feed(self, data: bytes) -> None:
        self.decoder.feed(data)

    def close_input(self) -> None:
        self.decoder.close_input()

    def next_outcome(self):
        """The next finished call, or None when more input is needed."""
        while True:
            if not self.decoder.ready():
                return None
            if self.header is None:
                try:
                    self.header = self.decoder.read_value(R.RESPONSE)
                except NeedInput:
                    return None
                except DecodeError as e:
                    raise ConnectionEnded(connection_end_text(e.text)) from None
            header = self.header
            seq = header["Seq"]
            reply_type = self.waiting.get(seq)
            if header["Error"] or reply_type is None:
                try:
                    self.decoder.skip_value()
                except NeedInput:
                    return None
                except DecodeError:
                    pass
                self.header = None
                if reply_type is None:
                    continue  # nobody waits for it
                del self.waiting[seq]
                return Outcome(seq, error=header["Error"])
            try:
                value = self.decoder.read_value(reply_type)
            except NeedInput:
                return None
            except DecodeError as e:
                self.header = None
                del self.waiting[seq]
                if self.decoder.source.closed:
                    return Outcome(seq, lost=connection_end_text(e.text))
                return Outcome(seq, bad_reply=e.text)
            self.header = None
            del self.waiting[seq]
            return Outcome(seq, value=value)
