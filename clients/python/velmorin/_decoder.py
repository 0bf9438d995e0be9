"""The reader of one incoming value stream.

`read_value(local_type)` reads the next top-level value into a fresh value
of a local type, taking in the type descriptions that the peer sends ahead
of it and matching the peer's record fields to the local ones by name;
`skip_value()` reads the next top-level value and drops it. A failure raises
`DecodeError` whose text is exactly the one the C++ decoder gives for the
same stream; the next call starts at the next message.

Input arrives through `feed`; `close_input` says that the stream has ended.
A call that needs bytes that have not arrived raises `NeedInput` and takes no
effect: the same call can be repeated once more bytes have been fed.

Nothing recurses on a peer's nesting: skipping keeps its own stack, so a type
that contains itself may nest as deep as its message is long, and rule making
stops at 10,000 levels ("invalid nesting depth").
"""

import struct

from ._types import (
    BOOL, BYTES, COMPLEX, FIELD_DESCRIPTION, FIELD_LIST, FIRST_USER_ID, FLOAT, INT, INTERFACE,
    STRING, TYPE_DESCRIPTION, UINT, DESCRIPTION_T, Description, builtin_description, follow,
    local_type_name, name_of,
)
from ._wire import SIZE_LIMIT, to_int32, to_int64, unsigned_size_from_first, unsigned_to_float, unsigned_to_signed

PREFIX = b"codec: "
SKIP_NESTING = 10000
FLT_MAX = 3.4028234663852886e38


class DecodeError(Exception):
    """A stream that cannot be read; `text` (bytes) is the error text."""

    def __init__(self, text: bytes):
        super().__init__(text.decode("utf-8", errors="replace"))
        self.text = text


class NeedInput(Exception):
    """The call needs bytes that have not arrived yet; it took no effect."""


def codec_error(text) -> DecodeError:
    return DecodeError(PREFIX + (text.encode() if isinstance(text, str) else text))


def _uint_data_length(n, m):
    return codec_error(f"invalid uint data length {n}: exceeds input size {m}")


def _list_exceeds(count):
    return codec_error(f"decoding array or slice: length exceeds input size ({count} elements)")


_END = object()  # the source has no more bytes


class _Source:
    """Bytes fed so far; reading past them raises NeedInput until the input
    is closed, after which it reaches the end (and stays there)."""

    def __init__(self):
        self.data = bytearray()
        self.pos = 0
        self.closed = False
        self.wanted = 0  # bytes the last call that ran out of input waited for

    def take(self, n):
        if n > len(self.data) - self.pos:
            if not self.closed:
                self.wanted = self.pos + n
                raise NeedInput()
            self.pos = len(self.data)
            return _END
        out = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return out

    def compact(self):
        if self.pos > 65536 and self.pos * 2 > len(self.data):
            del self.data[:self.pos]
            self.wanted = max(0, self.wanted - self.pos)
            self.pos = 0


class _Message:
    """The current message and the position of its next unread byte."""

    def __init__(self):
        self.data = b""
        self.pos = 0

    def unread(self):
        return len(self.data) - self.pos

    def at_end(self):
        return self.pos == len(self.data)

    def drop(self):
        self.data = b""
        self.pos = 0

    def read_unsigned(self):
        data, pos = self.data, self.pos
        if pos < len(data) and data[pos] < 0x80:
            self.pos = pos + 1
            return data[pos]
        if pos >= len(data):
            raise DecodeError(b"EOF")
        size = unsigned_size_from_first(data[pos])
        if size == 0:
            self.pos = pos + 1
            raise codec_error("encoded unsigned integer out of range")
        if size > len(data) - pos:
            self.pos = pos + 1
            raise _uint_data_length(size - 1, len(data) - self.pos)
        self.pos = pos + size
        return int.from_bytes(data[pos + 1:pos + size], "big")

    def read_framed_unsigned(self):
        """As read_unsigned, but a number cut off by the end of the message
        is "unexpected EOF" and leaves nothing unread."""
        if self.pos < len(self.data):
            size = unsigned_size_from_first(self.data[self.pos])
            if size > 1 and size > len(self.data) - self.pos:
                self.pos = len(self.data)
                raise DecodeError(b"unexpected EOF")
        return self.read_unsigned()

    def consume(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out


# ---- skip rules ----------------------------------------------------------------

class _Rule:
    __slots__ = ("op", "id", "length", "elem", "key", "fields")

    def __init__(self, op, type_id, length=0):
        self.op = op  # 'u', 'uu', 'bytes', 'self', 'iface', 'array', 'list', 'map', 'record'
        self.id = type_id
        self.length = length
        self.elem = None
        self.key = None
        self.fields = None  # record: one rule per wire field


_BUILTIN_RULES = {
    BOOL: _Rule("u", BOOL), INT: _Rule("u", INT), UINT: _Rule("u", UINT), FLOAT: _Rule("u", FLOAT),
    BYTES: _Rule("bytes", BYTES), STRING: _Rule("bytes", STRING), COMPLEX: _Rule("uu", COMPLEX),
    INTERFACE: _Rule("iface", INTERFACE),
}


class _Frame:
    __slots__ = ("id", "level", "rule", "record", "desc", "next", "children", "height")

    def __init__(self, type_id, level, rule, record, desc, children):
        self.id = type_id
        self.level = level
        self.rule = rule
        self.record = record  # a record rule being made, or None
        self.desc = desc
        self.next = 0
        self.children = children
        self.height = 0


# ---- reading into local values ---------------------------------------------------

class _Reader:
    """How one wire value is read into one local type."""

    __slots__ = ("kind", "type", "plan", "elem")

    def __init__(self, local):
        self.kind = local.kind
        self.type = local
        self.plan = None
        self.elem = None


class _Plan:
    __slots__ = ("local", "wire", "entries", "matched", "local_fields", "top")

    def __init__(self, local, wire):
        self.local = local
        self.wire = wire
        self.entries = []  # (wire name, local field name or None, reader or skip rule)
        self.matched = 0
        self.local_fields = len(local.fields) if local.kind == "record" else 0
        self.top = None


def _zero(t):
    k = t.kind
    if k == "record":
        return {name: _zero(ft) for name, ft in t.fields}
    if k == "list":
        return []
    if k == "optional":
        return None
    if k in ("string", "bytes"):
        return b""
    if k == "bool":
        return False
    if k == "float":
        return 0.0
    return 0


class StreamDecoder:
    def __init__(self, own_names=None):
        # own_names: identifier -> rendering of this process's own types,
        # for two skipping texts (see _types.name_of).
        self.own_names = own_names or {}
        self.source = _Source()
        self.message = _Message()
        self.received = {}
        self.plans = {}  # (local type, wire id) -> _Plan
        self.skip_records = {}  # wire id -> record rule
        self.skip_values = {}  # wire id -> rule of a whole top-level value
        self.remembered = {}  # wire id -> (array, list or map rule, height)
        self.took_description = False
        self._log = []  # what the call in progress added: (table, key)
        self._description_plan = None
        self._description_plan = self._plan_record(DESCRIPTION_T, TYPE_DESCRIPTION)
        self._log.clear()

    # ---- input ----

    def feed(self, data: bytes) -> None:
        self.source.data += data

    def close_input(self) -> None:
        self.source.closed = True

    def ready(self) -> bool:
        """False while a call that ran out of input would certainly run
        out again: the bytes it waited for have not all arrived."""
        return self.source.closed or len(self.source.data) >= self.source.wanted

    # ---- calls ----

    def read_value(self, local):
        """The next top-level value read into a fresh value of `local`."""
        return self._call(lambda: self._read(local))

    def skip_value(self) -> None:
        self._call(self._skip)

    def _call(self, body):
        self.message.drop()
        self.took_description = False
        self._log.clear()
        start = self.source.pos
        try:
            return body()
        except NeedInput:
            self._undo(0)
            self.source.pos = start
            self.message.drop()
            raise
        finally:
            self._log.clear()
            self.source.compact()

    def _undo(self, mark):
        while len(self._log) > mark:
            table, key = self._log.pop()
            table.pop(key, None)

    def _add(self, table, key, value):
        table[key] = value
        self._log.append((table, key))

    def _planned(self, make):
        mark = len(self._log)
        try:
            return make()
        except DecodeError:
            self._undo(mark)
            raise

    def _read(self, local):
        type_id = self._read_type_id(False)
        holder = None
        while local.kind == "optional":
            holder = _zero(local.elem)
            local = local.elem
        if local.kind == "record":
            plan = self._planned(lambda: self._plan_record(local, type_id))
            if plan.matched == 0 and plan.local_fields > 0 and type_id >= FIRST_USER_ID and plan.entries:
                raise codec_error(b"type mismatch: no fields matched compiling decoder for " + local.name.encode())
            value = holder if holder is not None else _zero(local)
            self._decode_record(plan, value)
            return value
        plan = self._planned(lambda: self._plan_value(local, type_id))
        if self.message.read_unsigned() != 0:
            raise codec_error("decode: corrupted data: non-zero delta for singleton")
        return self._read_local(plan.top, _zero(local), b"", False)

    def _skip(self):
        type_id = self._read_type_id(False)
        rule = self.skip_records.get(type_id)
        if rule is not None:
            self._apply(rule)
            return
        d = self.received.get(type_id)
        if d is not None and d.record is not None:
            rule = self._planned(lambda: self._make_rule(type_id, 0, True))
            self._apply(rule)
            return
        rule = self.skip_values.get(type_id)
        if rule is None:
            rule = self._planned(lambda: self._make_rule(type_id, 1, False))
            self._add(self.skip_values, type_id, rule)
        if self.message.read_unsigned() != 0:
            raise codec_error("decode: corrupted data: non-zero delta for singleton")
        self._apply(rule)

    # ---- messages, descriptions and identifiers ----

    def _next_message(self):
        self.message.drop()
        first = self.source.take(1)
        if first is _END:
            raise DecodeError(b"EOF")
        size = unsigned_size_from_first(first[0])
        if size == 0:
            raise codec_error("encoded unsigned integer out of range")
        if size == 1:
            length = first[0]
        else:
            rest = self.source.take(size - 1)
            if rest is _END:
                raise DecodeError(b"unexpected EOF")
            length = int.from_bytes(rest, "big")
        if length >= SIZE_LIMIT:
            raise DecodeError(b"invalid message length")
        payload = self.source.take(length)
        if payload is _END:
            raise DecodeError(b"unexpected EOF")
        self.message.data = payload
        self.message.pos = 0

    def _read_type_id(self, inside_value):
        message = self.message
        while True:
            if message.at_end():
                try:
                    self._next_message()
                except DecodeError as e:
                    self._no_next_message(e, inside_value)
                    if self.took_description and e.text == b"EOF":
                        raise DecodeError(b"unexpected EOF") from None
                    raise
            value = self._read_announced_id()
            if value >= 0:
                return value
            self._receive_description(to_int32(-value))
            self.took_description = True
            if not message.at_end():
                if not inside_value:
                    raise DecodeError(b"extra data in buffer")
                message.read_framed_unsigned()  # the length of the next unit

    def _no_next_message(self, error, inside_value):
        """Called when the next message cannot be read (`error`), before the
        error goes on; for a decoder that tells where the stream ended."""

    def _read_announced_id(self):
        """The next type identifier of the message: a value's type, or minus
        the identifier of a description that follows."""
        raw = self.message.read_framed_unsigned()
        return to_int32(unsigned_to_signed(raw) & 0xFFFFFFFFFFFFFFFF)

    def _receive_description(self, type_id):
        """Reads the description of `type_id` and returns it as the value it
        was sent as."""
        if type_id < FIRST_USER_ID or type_id in self.received:
            raise codec_error("duplicate type received")
        value = _zero(DESCRIPTION_T)
        self._decode_record(self._description_plan, value)
        self._add(self.received, type_id, Description.from_value(value))
        return value

    # ---- planning ----

    def _compatible(self, declared, wire, met):
        local = follow(declared)
        d = self.received.get(wire)
        if d is not None and d.custom:
            return False
        for m_local, m_wire in met:
            if m_local is local:
                return m_wire == wire
        met.append((local, wire))
        k = local.kind
        if k == "bool":
            return wire == BOOL
        if k == "int":
            return wire == INT
        if k == "uint":
            return wire == UINT
        if k == "float":
            return wire == FLOAT
        if k == "string":
            return wire == STRING
        if k == "bytes":
            return wire == BYTES
        if k == "record":
            return True
        if k == "list":
            if wire == FIELD_LIST:
                return self._compatible(local.elem, FIELD_DESCRIPTION, met)
            return d is not None and d.list is not None and self._compatible(local.elem, d.list[1], met)
        return False

    def _build_reader(self, local, wire):
        r = _Reader(local)
        if local.kind == "record":
            r.plan = self._plan_record(local, wire)
        elif local.kind == "list":
            elem_wire = FIELD_DESCRIPTION if wire == FIELD_LIST else self.received[wire].list[1]
            r.elem = self._build_reader(local.elem, elem_wire)
        elif local.kind == "optional":
            r.elem = self._build_reader(local.elem, wire)
        return r

    def _plan_record(self, local, wire):
        plan = self.plans.get((local, wire))
        if plan is not None:
            return plan
        record = None
        if wire < FIRST_USER_ID:
            builtin = builtin_description(wire)
            if builtin is not None and builtin.record is not None:
                record = builtin.record
            elif not (BOOL <= wire <= INTERFACE or wire == FIELD_LIST):
                raise codec_error("unknown type id or corrupted data")
        else:
            d = self.received.get(wire)
            if d is None:
                raise codec_error("unknown type id or corrupted data")
            record = d.record
        if record is None:
            raise codec_error("type mismatch in decoder: want struct type " + local_type_name(local) + "; got non-struct")
        plan = _Plan(local, wire)
        self._add(self.plans, (local, wire), plan)
        for f in record.fields:
            if not f.name:
                raise codec_error(b"empty name for remote field of type " + record.name)
            target = local.field(f.name.decode("latin-1"))
            if target is not None:
                if not self._compatible(target, f.id, []):
                    raise codec_error(b"wrong type (" + local_type_name(follow(target)).encode() + b") for received field "
                                      + record.name + b"." + f.name)
                plan.entries.append((f.name, f.name.decode("latin-1"), self._build_reader(target, f.id)))
                plan.matched += 1
            else:
                plan.entries.append((f.name, None, self._make_rule(f.id, 1, False)))
        return plan

    def _plan_value(self, local, wire):
        plan = self.plans.get((local, wire))
        if plan is not None:
            return plan
        if not self._compatible(local, wire, []):
            raise codec_error(b"decoding into local type " + local_type_name(local).encode()
                              + b", received remote type " + self._wire_type_name(wire))
        plan = _Plan(local, wire)
        self._add(self.plans, (local, wire), plan)
        plan.top = self._build_reader(local, wire)
        return plan

    def _wire_type_name(self, wire):
        if wire < FIRST_USER_ID:
            return name_of(wire, self.own_names)
        d = self.received.get(wire)
        if d is None:
            return b"<nil>"
        for member in (d.array, d.map, d.list):
            if member is not None:
                return member[0]
        if d.record is not None:
            return d.record.name
        for name in (d.self_encoded, d.bytes_encoded, d.text_encoded):
            if name is not None:
                return name
        return b"<nil>"

    # ---- reading values ----

    def _decode_record(self, plan, value):
        message = self.message
        entries = plan.entries
        count = len(entries)
        current = -1
        while not message.at_end():
            delta = message.read_unsigned()
            if delta >> 63:
                raise codec_error("decode: corrupted data: negative delta")
            if delta == 0:
                break
            if current >= count - delta:
                raise codec_error("bad data: field numbers out of bounds")
            current += delta
            wire_name, local_name, how = entries[current]
            if local_name is not None:
                value[local_name] = self._read_local(how, value[local_name], wire_name, False)
            else:
                self._apply(how)

    def _read_local(self, reader, current, name, element):
        message = self.message
        k = reader.kind
        if k == "string" or k == "bytes":
            n = message.read_unsigned()
            if n >= SIZE_LIMIT or n > message.unread():
                raise codec_error(f"bad {local_type_name(reader.type)} slice length: {n}")
            return message.consume(n)
        if k == "record":
            self._decode_record(reader.plan, current)
            return current
        if k == "list":
            return self._read_list(reader, name)
        if k == "optional":
            inner = current if current is not None else _zero(reader.type.elem)
            return self._read_local(reader.elem, inner, name, element)
        v = message.read_unsigned()
        if k == "bool":
            return v != 0
        bits = reader.type.bits
        if k == "uint":
            if bits < 64 and v >> bits:
                raise self._out_of_range(name, element)
            return v
        if k == "int":
            s = unsigned_to_signed(v)
            if bits < 64 and not -(1 << (bits - 1)) <= s < (1 << (bits - 1)):
                raise self._out_of_range(name, element)
            return s
        f = unsigned_to_float(v)
        if bits == 32:
            if f == f and abs(f) != float("inf") and abs(f) > FLT_MAX:
                raise self._out_of_range(name, element)
            f = struct.unpack("<f", struct.pack("<f", f))[0]
        return f

    @staticmethod
    def _out_of_range(name, element):
        return DecodeError(b'value for "' + (b"element of " if element else b"") + name + b'" out of range')

    def _read_list(self, reader, name):
        message = self.message
        count = message.read_unsigned()
        elem = reader.type.elem
        size = max(elem.size, 1)
        if count >> 63 or count > SIZE_LIMIT // size:
            raise codec_error(f"{local_type_name(elem)} slice too big: {count} elements of {size} bytes")
        out = []
        for _ in range(count):
            if message.at_end():
                raise _list_exceeds(count)
            out.append(self._read_local(reader.elem, _zero(elem), name, True))
        return out

    # ---- skipping ----

    def _make_rule(self, type_id, level, as_record):
        stack = []
        in_making = {}
        result = [None, 0]  # rule, height

        def enter(tid, lvl, as_rec):
            if lvl > SKIP_NESTING:
                raise DecodeError(b"invalid nesting depth")
            if not as_rec:
                made = in_making.get(tid)
                if made is not None:
                    result[:] = [made, 1]
                    return True
                builtin = _BUILTIN_RULES.get(tid)
                if builtin is not None:
                    result[:] = [builtin, 1]
                    return True
                known = self.remembered.get(tid)
                if known is not None:
                    rule, height = known
                    if lvl > SKIP_NESTING - height + 1:
                        raise DecodeError(b"invalid nesting depth")
                    result[:] = [rule, height]
                    return True
            d = self.received.get(tid)
            if d is None:
                raise codec_error(b"bad data: undefined type " + name_of(tid, self.own_names))
            if as_rec or (d.array is None and d.map is None and d.list is None and d.record is not None):
                rule = self.skip_records.get(tid)
                if rule is not None:
                    result[:] = [rule, 1]
                    return True
                rule = _Rule("record", tid)
                rule.fields = [None] * len(d.record.fields)
                self._add(self.skip_records, tid, rule)
                stack.append(_Frame(tid, lvl, rule, rule, d, len(rule.fields)))
                return False
            if d.array is not None:
                rule, children = _Rule("array", tid, d.array[2]), 1
            elif d.map is not None:
                rule, children = _Rule("map", tid), 2
            elif d.list is not None:
                rule, children = _Rule("list", tid), 1
            elif d.custom:
                rule, children = _Rule("self", tid), 0
            else:
                raise codec_error(b"bad data: ignore can't handle type " + name_of(tid, self.own_names))
            in_making[tid] = rule
            stack.append(_Frame(tid, lvl, rule, None, d, children))
            return False

        have_result = enter(type_id, level, as_record)
        while stack:
            frame = stack[-1]
            if have_result:
                rule, height = result
                frame.height = max(frame.height, height)
                index = frame.next - 1
                if frame.record is not None:
                    frame.record.fields[index] = rule
                elif frame.rule.op == "map" and index == 0:
                    frame.rule.key = rule
                else:
                    frame.rule.elem = rule
                have_result = False
            if frame.next < frame.children:
                index = frame.next
                frame.next += 1
                d = frame.desc
                if frame.record is not None:
                    f = d.record.fields[index]
                    if not f.name:
                        raise codec_error(b"empty name for remote field of type " + d.record.name)
                    child = f.id
                elif frame.rule.op == "array":
                    child = d.array[1]
                elif frame.rule.op == "map":
                    child = d.map[1] if index == 0 else d.map[2]
                else:
                    child = d.list[1]
                have_result = enter(child, frame.level + 1, False)
                continue
            if frame.record is not None:
                result[:] = [frame.record, 1]
            else:
                in_making.pop(frame.id, None)
                height = 1 + frame.height
                self._add(self.remembered, frame.id, (frame.rule, height))
                result[:] = [frame.rule, height]
            stack.pop()
            have_result = True
        return result[0]

    def _pass_length(self, failure):
        message = self.message
        n = message.read_unsigned()
        if n >= SIZE_LIMIT or n > message.unread():
            raise codec_error(failure)
        message.pos += n
        return n

    def _apply(self, root):
        """Passes over one value by `root`, with a stack of its own:
        [rule, state] for records (current field), and for lists, arrays
        and maps [rule, left, count] (map: entries left * 2, plus 1 while
        the entry's element is due)."""
        message = self.message
        stack = []

        def start(rule):
            op = rule.op
            if op == "u":
                message.read_unsigned()
            elif op == "bytes":
                self._pass_length("slice length too large")
            elif op == "record":
                stack.append([rule, -1, 0])
            elif op == "list":
                n = message.read_unsigned()
                if to_int64(n) > 0:
                    stack.append([rule, n, n])
            elif op == "uu":
                message.read_unsigned()
                message.read_unsigned()
            elif op == "iface":
                if self._pass_length("bad interface encoding: name too large for buffer") != 0:
                    self._read_type_id(True)
                    self._pass_length("bad interface encoding: data length too large for buffer")
            elif op == "self":
                self._pass_length("self-encoded value: length too large for buffer")
            elif op == "array":
                n = message.read_unsigned()
                if n != rule.length & 0xFFFFFFFFFFFFFFFF:
                    raise codec_error("length mismatch in array skip")
                if rule.length > 0:
                    stack.append([rule, n, n])
            else:  # map
                n = message.read_unsigned()
                if to_int64(n) > 0:
                    stack.append([rule, n * 2, n])

        start(root)
        while stack:
            frame = stack[-1]
            rule = frame[0]
            op = rule.op
            if op == "record":
                if message.at_end():
                    stack.pop()
                    continue
                delta = message.read_unsigned()
                if delta >> 63:
                    raise codec_error("ignore decode: corrupted data: negative delta")
                if delta == 0:
                    stack.pop()
                    continue
                current = frame[1]
                if current >= len(rule.fields) - delta:
                    raise codec_error("bad data: field numbers out of bounds")
                current += delta
                frame[1] = current
                start(rule.fields[current])
            elif op == "map":
                left = frame[1]
                if left % 2 == 1:
                    frame[1] = left - 1
                    if left - 1 == 0:
                        stack.pop()
                    start(rule.elem)
                    continue
                if left == 0:
                    stack.pop()
                    continue
                if message.at_end():
                    raise codec_error(f"decoding map: length exceeds input size ({frame[2]} entries)")
                frame[1] = left - 1
                start(rule.key)
            else:  # list, array
                left = frame[1]
                if left == 0:
                    stack.pop()
                    continue
                if message.at_end():
                    raise _list_exceeds(frame[2])
                frame[1] = left - 1
                if left - 1 == 0:
                    stack.pop()
                start(rule.elem)
