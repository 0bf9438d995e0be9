"""`velmorin dump`: a captured value stream (one direction of a connection)
in readable form, one item per line, each with the stream offset
(hexadecimal) of its first byte, exactly as the C++ `velmorin dump` prints
it:

    00000000  message 1, 46 bytes: description of #64
    00000002    record "Request" #64, 2 fields
    00000007      field 0 "ServiceMethod": string

Values are walked by the descriptions the stream itself carries, through
the decoder's own skip rules, so a dump accepts exactly what the decoder's
skip_value accepts and fails where it fails, with its text. The first item
that does not fit stops the dump with a line giving its offset and the text.
"""

import decimal
import math
import sys

from ._decoder import DecodeError, StreamDecoder, codec_error, _list_exceeds
from ._types import (
    BOOL, BYTES, CUSTOM_DESCRIPTION, FLOAT, INT, TYPE_DESCRIPTION, builtin_description,
)
from ._wire import unsigned_to_float, unsigned_to_signed

BYTES_SHOWN = 32  # of a byte string, before "..."
MAX_INDENT = 24  # indentation stops growing here; deeper lines give their level


def _plural(n, one, many):
    return f"{n} {one if n == 1 else many}".encode()


def quoted(b: bytes) -> bytes:
    """The text in double quotes, with \\" \\\\ \\n \\r \\t and \\xNN escapes for
    other control characters and bytes that are not UTF-8."""
    from ._terminal import _SHORT, _escaped

    return b'"' + _escaped(b, _SHORT) + b'"'


def float_text(value: float) -> str:
    """The shortest text that reads back as `value`, in plain or scientific
    form, whichever is shorter (plain on a tie): "100", "1e+05", "0.001"."""
    if math.isnan(value):
        return "-nan" if math.copysign(1, value) < 0 else "nan"
    sign = "-" if math.copysign(1, value) < 0 else ""
    if math.isinf(value):
        return sign + "inf"
    t = decimal.Decimal(repr(abs(value))).as_tuple()
    digits = "".join(map(str, t.digits)).rstrip("0") or "0"
    if digits == "0":
        return sign + "0"
    exponent = t.exponent + len(t.digits) - 1  # of the first digit
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific += "e" + ("+" if exponent >= 0 else "-") + f"{abs(exponent):02d}"
    if exponent >= 0:
        plain = digits + "0" * (exponent + 1 - len(digits)) if len(digits) <= exponent + 1 \
            else digits[:exponent + 1] + "." + digits[exponent + 1:]
    else:
        plain = "0." + "0" * (-exponent - 1) + digits
    return sign + (plain if len(plain) <= len(scientific) else scientific)


def _hex_bytes(b: bytes) -> bytes:
    shown = " ".join(f"{x:02x}" for x in b[:BYTES_SHOWN])
    return (shown + (" ..." if len(b) > BYTES_SHOWN else "")).encode()


_BUILTIN_LABELS = {1: "bool", 2: "int", 3: "uint", 4: "float", 5: "bytes", 6: "string", 7: "complex",
                   8: "interface", 16: "TypeDescription", 17: "ArrayDescription", 18: "CommonDescription",
                   19: "SliceDescription", 20: "StructDescription", 21: "FieldDescription",
                   22: "[]FieldDescription", 23: "MapDescription", 24: "CustomDescription"}
_MEMBERS = ("Array", "Map", "List", "Record", "SelfEncoded", "BytesEncoded", "TextEncoded")


class _TypeNames:
    """Type names as the stream gives them: the built-in names, the names
    in the descriptions received so far, "#70" for a number never named."""

    def __init__(self):
        self.names = {}

    def add(self, type_id, value):
        name = b""
        for member in _MEMBERS:
            if value.get(member) is not None:
                name = (value[member].get("Common") or {}).get("Name", b"")
                break
        self.names[type_id] = name

    def label(self, type_id) -> bytes:
        if type_id in _BUILTIN_LABELS:
            return _BUILTIN_LABELS[type_id].encode()
        number = b"#%d" % type_id
        name = self.names.get(type_id)
        return name + b" " + number if name else number


class _Item:
    __slots__ = ("kind", "role", "type", "depth", "offset", "name", "position", "number", "imag",
                 "bytes", "concrete", "data", "data_offset")

    def __init__(self, kind, role, type_id, depth, offset, name, position):
        self.kind, self.role, self.type, self.depth = kind, role, type_id, depth
        self.offset, self.name, self.position = offset, name, position
        self.number = self.imag = self.concrete = self.data_offset = 0
        self.bytes = self.data = b""


def _kind(rule):
    op = rule.op
    if op == "u":
        return {BOOL: "bool", INT: "int", FLOAT: "float"}.get(rule.id, "uint")
    return {"uu": "complex", "bytes": "bytes" if rule.id == BYTES else "string", "self": "self",
            "iface": "interface"}.get(op, op)


class _Stop(Exception):
    """The input ended before the next value: the dump is complete."""


class WalkingDecoder(StreamDecoder):
    """The stream decoder, walking each top-level value by its skip rule and
    telling a visitor what it reads, with stream offsets."""

    def __init__(self, visitor):
        super().__init__()
        self.visitor = visitor
        self.source.compact = lambda: None  # offsets count from the stream's start
        self.message_start = 0  # stream offset of the current message's payload
        self.item_offset = 0
        self.depth = 0
        self.raw_descriptions = {}
        self.at_stream_end = False

    def here(self):
        return self.message_start + self.message.pos

    # ---- messages, identifiers, descriptions, as the decoder reads them ----

    def _next_message(self):
        start = self.item_offset = self.source.pos
        try:
            super()._next_message()
        except DecodeError as e:
            if e.text == b"unexpected EOF":
                self.item_offset = len(self.source.data)
            raise
        length = len(self.message.data)
        self.message_start = self.source.pos - length
        self.visitor.message(start, length)
        self.item_offset = self.message_start

    def _no_next_message(self, error, inside_value):
        if error.text == b"EOF" and not self.took_description and not inside_value \
                and self.source.pos >= len(self.source.data):
            self.at_stream_end = True

    def _read_announced_id(self):
        self.item_offset = self.here()
        value = super()._read_announced_id()
        self.visitor.announced(value, self.item_offset)
        return value

    def _receive_description(self, type_id):
        at = self.here()
        value = super()._receive_description(type_id)
        self.raw_descriptions[type_id] = value
        self.visitor.description(type_id, value, at)
        self.item_offset = self.here()
        return value

    # ---- one top-level value ----

    def walk_value(self):
        """Walks the next value: (error text or None, error offset, bytes
        left in its message after it); raises _Stop at the end of input."""
        self.message.drop()
        self.took_description = False
        self._log.clear()
        self.at_stream_end = False
        self.item_offset = self.source.pos
        try:
            self._walk_top()
        except DecodeError as e:
            if self.at_stream_end:
                raise _Stop() from None
            return e.text, self.item_offset, 0
        return None, 0, self.message.unread()

    def _walk_top(self):
        type_id = self._read_type_id(False)
        rule = self.skip_records.get(type_id)
        if rule is None:
            d = self.received.get(type_id)
            if d is not None and d.record is not None:
                rule = self._planned(lambda: self._make_rule(type_id, 0, True))
            else:
                rule = self.skip_values.get(type_id)
                if rule is None:
                    rule = self._planned(lambda: self._make_rule(type_id, 1, False))
                    self._add(self.skip_values, type_id, rule)
                self.item_offset = self.here()
                if self.message.read_unsigned() != 0:
                    raise codec_error("decode: corrupted data: non-zero delta for singleton")
        self.walk(rule)

    # ---- the walk: the skip rules' reading, reporting each item ----

    def _pass_length(self, failure):
        message = self.message
        n = message.read_unsigned()
        if n >= 1 << 33 or n > message.unread():
            raise codec_error(failure)
        taken = bytes(message.data[message.pos:message.pos + n])
        message.pos += n
        return taken

    def walk(self, root):
        self.depth = 0
        self.stack = []
        self.counted_offsets = []
        self._start(root, "value", 0, b"")
        message = self.message
        stack = self.stack
        while stack:
            frame = stack[-1]
            rule = frame[0]
            op = rule.op
            if op == "record":
                if message.at_end():
                    self._pop_record()
                    continue
                self.item_offset = self.here()
                delta = message.read_unsigned()
                if delta >> 63:
                    raise codec_error("ignore decode: corrupted data: negative delta")
                if delta == 0:
                    self._pop_record()
                    continue
                current = frame[1]
                if current >= len(rule.fields) - delta:
                    raise codec_error("bad data: field numbers out of bounds")
                current += delta
                frame[1] = current
                name = self.received[rule.id].record.fields[current].name
                self._start(rule.fields[current], "field", current, name)
            elif op == "map":
                left, count = frame[1], frame[2]
                if left % 2 == 1:
                    frame[1] = left - 1
                    self._start(rule.elem, "map-element", count - (left + 1) // 2, b"")
                    continue
                if left == 0:
                    self._pop_counted()
                    continue
                if message.at_end():
                    self.item_offset = self.counted_offsets[-1]
                    raise codec_error(f"decoding map: length exceeds input size ({count} entries)")
                frame[1] = left - 1
                self._start(rule.key, "key", count - left // 2, b"")
            else:  # list, array
                left, count = frame[1], frame[2]
                if left == 0:
                    self._pop_counted()
                    continue
                if message.at_end():
                    self.item_offset = self.counted_offsets[-1]
                    raise _list_exceeds(count)
                frame[1] = left - 1
                self._start(rule.elem, "element", count - left, b"")

    def _pop_record(self):
        self.depth -= 1
        self.stack.pop()
        self.visitor.leave("record")

    def _pop_counted(self):
        self.depth -= 1
        self.counted_offsets.pop()
        kind = self.stack.pop()[0].op
        self.visitor.leave(kind)

    def _push_counted(self, rule, count, state):
        self.stack.append([rule, state, count])
        self.depth += 1
        self.counted_offsets.append(self.item_offset)

    def _start(self, rule, role, position, name):
        item = _Item(_kind(rule), role, rule.id, self.depth, self.here(), name, position)
        self.item_offset = item.offset
        message = self.message
        op = rule.op
        if op == "u":
            item.number = message.read_unsigned()
        elif op == "uu":
            item.number = message.read_unsigned()
            item.imag = message.read_unsigned()
        elif op == "bytes":
            item.bytes = self._pass_length("slice length too large")
        elif op == "self":
            item.bytes = self._pass_length("self-encoded value: length too large for buffer")
        elif op == "iface":
            item.bytes = self._pass_length("bad interface encoding: name too large for buffer")
            if item.bytes:
                item.concrete = self._read_type_id(True)
                self.item_offset = self.here()
                item.data = self._pass_length("bad interface encoding: data length too large for buffer")
                item.data_offset = self.here() - len(item.data)
        elif op == "record":
            self.visitor.item(item)
            self.depth += 1
            self.stack.append([rule, -1])
            return
        else:
            n = message.read_unsigned()
            if op == "array" and n != rule.length & 0xFFFFFFFFFFFFFFFF:
                raise codec_error("length mismatch in array skip")
            item.number = n
            self.visitor.item(item)
            more = rule.length > 0 if op == "array" else (n < 1 << 63 and n > 0)
            if more:
                self._push_counted(rule, n, n * 2 if op == "map" else n)
            else:
                self.visitor.leave(op)
            return
        self.visitor.item(item)


class _FieldOffsets:
    """The offsets of the field descriptions in a description's record."""

    def __init__(self):
        self.offsets = []

    def item(self, item):
        # TypeDescription > StructDescription > its Field list > the elements.
        if item.role == "element" and item.depth == 3:
            self.offsets.append(item.offset)

    def leave(self, kind):
        pass

    message = announced = description = lambda self, *a: None


def _field_offsets(payload: bytes, offset: int):
    """Walks the record of a TypeDescription held in `payload` by the
    built-in descriptions of the description records."""
    found = _FieldOffsets()
    walker = WalkingDecoder(found)
    for type_id in range(TYPE_DESCRIPTION, CUSTOM_DESCRIPTION + 1):
        walker.received[type_id] = builtin_description(type_id)
    walker.message.data = payload
    walker.message_start = offset
    try:
        walker.walk(walker._make_rule(TYPE_DESCRIPTION, 0, True))
    except DecodeError:
        pass
    return found.offsets


class Printer:
    """Prints what the walk reads, as it reads it."""

    def __init__(self, stream: bytes, out):
        self.stream = stream
        self.out = out
        self.names = _TypeNames()
        self.messages = 0
        self.pending = False  # a message whose identifier has not been read yet
        self.pending_offset = self.pending_length = self.message_end = 0
        self.in_value = False
        self.extra_messages = 0
        self.top_is_record = False
        self.open_record = False
        self.open_offset = self.open_indent = 0

    def line(self, offset, indent, text: bytes):
        head = b"%08x  " % offset if offset is not None else b" " * 10
        if indent <= MAX_INDENT:
            self.out.write(head + b"  " * indent + text + b"\n")
        else:
            self.out.write(head + b"  " * MAX_INDENT + b"level %d: " % indent + text + b"\n")

    def begin_value(self):
        self.in_value = False
        self.extra_messages = 0
        self.top_is_record = False

    def end_value(self, error, trailing):
        if self.pending:
            self.line(self.pending_offset, 0, self._head() + b"no type identifier")
            self.pending = False
        if self.extra_messages > 0:
            self.line(None, 1, b"(the value went on in " +
                      _plural(self.extra_messages, "further message", "further messages") +
                      b", after descriptions inside an interface value)")
        if error is None and trailing > 0:
            self.line(None, 1, b"(" + _plural(trailing, "byte", "bytes") +
                      b" after the end of the value; readers ignore them)")

    def _head(self):
        return b"message %d, " % self.messages + _plural(self.pending_length, "byte", "bytes") + b": "

    def message(self, offset, length):
        self.messages += 1
        if self.in_value:
            self.extra_messages += 1
        self.pending = True
        self.pending_offset = offset
        self.pending_length = length

    def announced(self, type_id, offset):
        if not self.pending:
            return  # a unit inside an interface value's message
        self.pending = False
        self.message_end = offset + self.pending_length
        if type_id < 0:
            self.line(self.pending_offset, 0, self._head() + b"description of #%d" % -type_id)
        else:
            self.line(self.pending_offset, 0, self._head() + b"value of " + self.names.label(type_id))
            self.in_value = True

    def description(self, type_id, value, at):
        self.names.add(type_id, value)
        label = self.names.label

        def common(member):
            c = member.get("Common") or {}
            return quoted(c.get("Name", b"")) + b" #%d" % c.get("Id", 0)

        shown = False
        if value.get("Array") is not None:
            a = value["Array"]
            shown = True
            self.line(at, 1, b"array " + common(a) + b" of %d x " % a.get("Len", 0) + label(a.get("Elem", 0)))
        if value.get("List") is not None:
            s = value["List"]
            shown = True
            self.line(at, 1, b"list " + common(s) + b" of " + label(s.get("Elem", 0)))
        if value.get("Record") is not None:
            r = value["Record"]
            fields = r.get("Field") or []
            shown = True
            self.line(at, 1, b"record " + common(r) + b", " +
                      (_plural(len(fields), "field", "fields") if fields else b"no fields"))
            offsets = []
            if at <= self.message_end <= len(self.stream):
                offsets = _field_offsets(self.stream[at:self.message_end], at)
            for i, f in enumerate(fields):
                text = b"field %d " % i + quoted(f.get("Name", b"")) + b": " + label(f.get("Id", 0))
                self.line(offsets[i] if i < len(offsets) else None, 2, text)
        if value.get("Map") is not None:
            m = value["Map"]
            shown = True
            self.line(at, 1, b"map " + common(m) + b" from " + label(m.get("Key", 0)) + b" to " +
                      label(m.get("Elem", 0)))
        for member, how in (("SelfEncoded", b"in its own form for this stream"), ("BytesEncoded", b"as bytes"),
                            ("TextEncoded", b"as text")):
            if value.get(member) is not None:
                shown = True
                self.line(at, 1, b"self-encoded " + common(value[member]) + b", " + how)
        if not shown:
            self.line(at, 1, b"no member present: values of #%d cannot be read" % type_id)

    @staticmethod
    def _label(item):
        role = item.role
        if role == "value":
            return b"value"
        if role == "field":
            return item.name
        if role == "element":
            return b"[%d]" % item.position
        if role == "key":
            return b"key"
        return b"element"

    def item(self, item):
        self.open_record = False
        kind = item.kind
        if item.depth == 0 and kind == "record":
            self.top_is_record = True  # a top-level record shows its fields only
            self._opened(item, 0)
            return
        indent = item.depth + (0 if self.top_is_record else 1) + (1 if item.role == "map-element" else 0)
        head = self._label(item) + b" (" + self.names.label(item.type) + b")"
        at = item.offset
        if kind == "bool":
            n = item.number
            self.line(at, indent, head + b": " + (b"true" if n else b"false") + (b" (%d)" % n if n > 1 else b""))
        elif kind == "int":
            self.line(at, indent, head + b": %d" % unsigned_to_signed(item.number))
        elif kind == "uint":
            self.line(at, indent, head + b": %d" % item.number)
        elif kind == "float":
            self.line(at, indent, head + b": " + float_text(unsigned_to_float(item.number)).encode())
        elif kind == "complex":
            self.line(at, indent, head + b": (" + float_text(unsigned_to_float(item.number)).encode() + b", " +
                      float_text(unsigned_to_float(item.imag)).encode() + b"i)")
        elif kind == "string":
            self.line(at, indent, head + b": " + quoted(item.bytes))
        elif kind in ("bytes", "self"):
            b = item.bytes
            self.line(at, indent, head + b": " + _plural(len(b), "byte", "bytes") + (b": " + _hex_bytes(b) if b else b""))
        elif kind == "interface":
            if not item.bytes:
                self.line(at, indent, head + b": nil")
                return
            self.line(at, indent, head + b": holds " + quoted(item.bytes) + b" as " + self.names.label(item.concrete))
            # Readers pass over the concrete value unread; so does the dump.
            d = item.data
            self.line(item.data_offset, indent + 1,
                      _plural(len(d), "byte", "bytes") + (b": " + _hex_bytes(d) if d else b""))
        elif kind == "record":
            self.line(at, indent, head + b":")
            self._opened(item, indent + 1)
        elif kind in ("list", "array"):
            self.line(at, indent, head + b": " + _plural(item.number, "element", "elements"))
        else:
            self.line(at, indent, head + b": " + _plural(item.number, "entry", "entries"))

    def leave(self, kind):
        if kind == "record" and self.open_record:
            self.line(self.open_offset, self.open_indent, b"(no fields set)")
        self.open_record = False

    def _opened(self, item, indent):
        self.open_record = True
        self.open_offset = item.offset
        self.open_indent = 1 if indent == 0 else indent


def dump_stream(stream: bytes, out):
    """Prints `stream`; (error text or None, error offset)."""
    printer = Printer(stream, out)
    walker = WalkingDecoder(printer)
    walker.feed(stream)
    walker.close_input()
    while True:
        printer.begin_value()
        try:
            error, at, trailing = walker.walk_value()
        except _Stop:
            break
        printer.end_value(error, trailing)
        if error is not None:
            printer.line(at, 0, b"error at offset %d: " % at + error)
            return error, at
    printer.line(walker.source.pos, 0, b"end of stream: " + _plural(printer.messages, "message", "messages") +
                 b", " + _plural(walker.source.pos, "byte", "bytes"))
    return None, 0


def parse_hex_notation(notation: bytes) -> bytes:
    """Bytes written as hexadecimal digit pairs, blanks, commas and line
    breaks ignored, with "quoted texts" standing for their bytes; ValueError
    naming what is wrong and where (counted in characters) otherwise."""
    out = bytearray()
    i = 0
    hexdigits = b"0123456789abcdefABCDEF"
    while i < len(notation):
        c = notation[i:i + 1]
        if c in (b" ", b"\n", b"\t", b"\r", b","):
            i += 1
        elif c == b'"':
            close = notation.find(b'"', i + 1)
            if close < 0:
                raise ValueError(f"unclosed text at character {i + 1}")
            out += notation[i + 1:close]
            i = close + 1
        else:
            if c not in hexdigits:
                raise ValueError("unexpected '" + c.decode("latin-1") + f"' at character {i + 1}")
            if i + 1 >= len(notation) or notation[i + 1:i + 2] not in hexdigits:
                raise ValueError(f"a hexadecimal byte needs two digits at character {i + 1}")
            out.append(int(notation[i:i + 2], 16))
            i += 2
    return bytes(out)


def run(path: str, hex_input: bool) -> int:
    """The dump command: 0, 1 when the input cannot be read, 4 when it is
    not a valid value stream."""
    from .cli import EXIT_BAD_STREAM, EXIT_OK, EXIT_UNREACHABLE, say

    stdin = not path or path == "-"
    shown = "standard input" if stdin else path
    try:
        source = sys.stdin.buffer if stdin else open(path, "rb")
    except OSError as e:
        say(f"velmorin: dump: cannot open {path}: {e.strerror or e}\n")
        return EXIT_UNREACHABLE
    try:
        stream = source.read()
    except OSError:
        say(f"velmorin: dump: reading {shown} failed\n")
        return EXIT_UNREACHABLE
    finally:
        if not stdin:
            source.close()
    if hex_input:
        try:
            stream = parse_hex_notation(stream)
        except ValueError as e:
            say(f"velmorin: dump: {shown}: {e}\n")
            return EXIT_BAD_STREAM
    out = sys.stdout.buffer
    error, at = dump_stream(stream, out)
    out.flush()
    if error is not None:
        sys.stderr.buffer.write(b"velmorin: dump: " + shown.encode("utf-8", "surrogateescape") +
                                b" does not fit at offset %d: " % at + error + b"\n")
        sys.stderr.flush()
        return EXIT_BAD_STREAM
    return EXIT_OK
