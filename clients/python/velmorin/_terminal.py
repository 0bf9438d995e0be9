"""How the command line shows texts that may hold any bytes: as lines on a
terminal, and as JSON strings."""


def _utf8_sequence(b: bytes, i: int):
    """(length, code point) of the valid UTF-8 sequence at b[i], or (0, 0)."""
    b0 = b[i]
    if b0 < 0x80:
        return 1, b0
    if b0 & 0xE0 == 0xC0:
        n, low, cp = 2, 0x80, b0 & 0x1F
    elif b0 & 0xF0 == 0xE0:
        n, low, cp = 3, 0x800, b0 & 0x0F
    elif b0 & 0xF8 == 0xF0:
        n, low, cp = 4, 0x10000, b0 & 0x07
    else:
        return 0, 0
    if len(b) - i < n:
        return 0, 0
    for k in range(1, n):
        if b[i + k] & 0xC0 != 0x80:
            return 0, 0
        cp = cp << 6 | (b[i + k] & 0x3F)
    if cp < low or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
        return 0, 0
    return n, cp


def _is_control(c: int) -> bool:
    return c < 0x20 or c == 0x7F or 0x80 <= c <= 0x9F


_SHORT = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}


def printable(b: bytes) -> bytes:
    """Control characters and bytes that are not UTF-8 as \\xNN escapes."""
    return _escaped(b, {})


def _escaped(b: bytes, short) -> bytes:
    """`b` with the characters of `short` as their short escapes, and other
    control characters and bytes that are not UTF-8 as \\xNN escapes."""
    out = bytearray()
    i = 0
    while i < len(b):
        n, c = _utf8_sequence(b, i)
        if n == 1 and c in short:
            out += short[c]
        elif n == 0 or _is_control(c):
            n = n or 1
            for x in b[i:i + n]:
                out += b"\\x%02x" % x
        else:
            out += b[i:i + n]
        i += n
    return bytes(out)


def json_string(b: bytes) -> bytes:
    out = bytearray(b'"')
    i = 0
    while i < len(b):
        n, c = _utf8_sequence(b, i)
        if n == 0:
            out += "\ufffd".encode()
            n = 1
        elif c in _SHORT and n == 1:
            out += _SHORT[c]
        elif _is_control(c):
            out += b"\\u%04x" % c
        else:
            out += b[i:i + n]
        i += n
    out += b'"'
    return bytes(out)


def highlight(name: bytes, color: bool) -> bytes:
    shown = printable(name)
    if not color:
        return shown
    h = 2166136261
    for x in name:
        h = ((h ^ x) * 16777619) & 0xFFFFFFFF
    return b"\x1b[1;" + (b"31", b"32", b"33", b"34", b"35", b"36")[h % 6] + b"m" + shown + b"\x1b[0m"


def message_line(sender: bytes, content: bytes, color: bool) -> bytes:
    return highlight(sender, color) + b": " + printable(content) + b"\n"


def history_json(history) -> bytes:
    if not history:
        return b"[]\n"
    out = bytearray(b"[\n")
    for i, (sender, content) in enumerate(history):
        out += b'  {"Sender": ' + json_string(sender) + b', "Content": ' + json_string(content) + b"}"
        out += b",\n" if i + 1 < len(history) else b"\n"
    return bytes(out + b"]\n")
