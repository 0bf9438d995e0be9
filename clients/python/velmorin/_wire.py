"""The byte-level encodings of the value stream: unsigned and signed numbers,
floating-point numbers, texts, and the length prefix of a message.

Unsigned numbers below 128 are one byte; larger ones are a count byte
(256 - n) followed by the n significant bytes, most significant first. A
signed number i is written as the unsigned 2i (i >= 0) or 2(-i - 1) + 1
(i < 0). A floating-point number is its 64-bit pattern, byte-reversed,
written as an unsigned number.
"""

import struct

# A message's payload is shorter than this; so are texts and byte strings.
SIZE_LIMIT = 1 << 33

_U64 = (1 << 64) - 1


def put_unsigned(out: bytearray, value: int) -> None:
    if value < 0x80:
        out.append(value)
        return
    body = value.to_bytes(8, "big").lstrip(b"\0")
    out.append(256 - len(body))
    out += body


def put_signed(out: bytearray, value: int) -> None:
    u = value << 1 if value >= 0 else ((~value) << 1) | 1
    put_unsigned(out, u & _U64)


def put_text(out: bytearray, text: bytes) -> None:
    put_unsigned(out, len(text))
    out += text


def unsigned_size_from_first(first: int) -> int:
    """Bytes of the unsigned number that begins with `first` (1 to 9), or 0
    for a count byte from 0x80 to 0xF7, which is never written."""
    if first < 0x80:
        return 1
    if first >= 0xF8:
        return 1 + 256 - first
    return 0


def unsigned_to_signed(u: int) -> int:
    """The signed 64-bit number that the unsigned `u` stands for."""
    return ~(u >> 1) if u & 1 else u >> 1


def to_int64(u: int) -> int:
    """`u` (0 <= u < 2^64) taken as a two's-complement 64-bit number."""
    return u - (1 << 64) if u >> 63 else u


def to_int32(u: int) -> int:
    """The low 32 bits of `u` taken as a two's-complement 32-bit number."""
    u &= 0xFFFFFFFF
    return u - (1 << 32) if u >> 31 else u


def unsigned_to_float(u: int) -> float:
    return struct.unpack(">d", struct.pack("<Q", u))[0]


def float_to_unsigned(value: float) -> int:
    return struct.unpack("<Q", struct.pack(">d", value))[0]


def frame(payload: bytes) -> bytes:
    """The message that carries `payload`: its length, then the payload."""
    if len(payload) >= SIZE_LIMIT:
        raise ValueError("codec: encoder: message too big")
    out = bytearray()
    put_unsigned(out, len(payload))
    out += payload
    return bytes(out)
