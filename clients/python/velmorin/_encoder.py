"""The writer of one outgoing value stream.

`write_value(local_type, value)` gives the bytes of one top-level value:
first the descriptions of the types that this stream has not described yet,
each a message of its own, then the message that holds the value. Types are
numbered from 64 in the order in which this encoder first needs them (a
record before its fields' types, a list after its element), which is also
the order of a fresh process; a new encoder, like a new connection, starts
from nothing.
"""

from ._types import BOOL, BYTES, FIRST_USER_ID, FLOAT, INT, STRING, UINT, follow
from ._wire import float_to_unsigned, frame, put_signed, put_text, put_unsigned

_BUILTIN_IDS = {"bool": BOOL, "int": INT, "uint": UINT, "float": FLOAT, "bytes": BYTES, "string": STRING}


class _Entry:
    __slots__ = ("id", "name", "fields", "elem")

    def __init__(self, name):
        self.id = 0
        self.name = name
        self.fields = []  # record: [(field name, type id)]
        self.elem = 0  # list: element type id


def _written_form(t) -> str:
    """How a type without a name of its own is named: "[]shared.Message"."""
    if t.kind == "record":
        return f"{t.package}.{t.name}"
    if t.kind == "list":
        return "[]" + _written_form(follow(t.elem))
    return {"bytes": "[]uint8"}.get(t.kind, t.kind)


class TypeRegistry:
    """The numbering of local types and their wire names."""

    def __init__(self):
        self.next_id = FIRST_USER_ID
        self.entries = {}

    def resolve(self, t):
        return self._build(follow(t), follow(t).name if follow(t).kind == "record" else "")

    def _build(self, t, name):
        if t.kind in _BUILTIN_IDS:
            e = _Entry(t.kind)
            e.id = _BUILTIN_IDS[t.kind]
            return e
        e = self.entries.get(t)
        if e is not None:
            if e.id == 0:  # a list met again while it is being built
                e.id = self._take_id()
            return e
        e = _Entry(name)
        self.entries[t] = e
        if t.kind == "record":
            e.id = self._take_id()
            for field_name, field_type in t.fields:
                ft = follow(field_type)
                own = ft.name if ft.kind == "record" else ""
                e.fields.append((field_name, self._build(ft, own or _written_form(ft)).id))
        else:  # list
            elem = follow(t.elem)
            e.elem = self._build(elem, elem.name if elem.kind == "record" else "").id
            if e.id == 0:
                e.id = self._take_id()
        return e

    def _take_id(self):
        n = self.next_id
        self.next_id += 1
        return n


def _text(value) -> bytes:
    return value.encode("utf-8", "surrogateescape") if isinstance(value, str) else bytes(value)


def _description(t, e) -> bytes:
    out = bytearray()
    put_signed(out, -e.id)
    put_unsigned(out, 3 if t.kind == "record" else 2)  # member Record or List
    put_unsigned(out, 1)  # Common
    if e.name:
        put_unsigned(out, 1)
        put_text(out, e.name.encode())
        put_unsigned(out, 1)
    else:
        put_unsigned(out, 2)
    put_signed(out, e.id)
    out.append(0)  # end of Common
    if t.kind == "record":
        if e.fields:
            put_unsigned(out, 1)
            put_unsigned(out, len(e.fields))
            for field_name, type_id in e.fields:
                put_unsigned(out, 1)
                put_text(out, field_name.encode())
                put_unsigned(out, 1)
                put_signed(out, type_id)
                out.append(0)
    elif e.elem:
        put_unsigned(out, 1)
        put_signed(out, e.elem)
    out += b"\0\0"  # ends of the member record and of the TypeDescription
    return bytes(out)


def _is_zero(t, v) -> bool:
    k = t.kind
    if k == "record":
        return False
    if k == "optional":
        return v is None
    return not v


class StreamEncoder:
    def __init__(self, registry=None):
        self.registry = registry or TypeRegistry()
        self.described = set()

    def write_value(self, t, value) -> bytes:
        t = follow(t)
        out = bytearray()
        self._ensure_described(t, out)
        entry = self.registry.resolve(t)
        payload = bytearray()
        put_signed(payload, entry.id)
        if t.kind == "record":
            self._record(t, value, payload)
        else:
            payload.append(0)
            self._value(t, value, payload)
        out += frame(bytes(payload))
        return bytes(out)

    def _ensure_described(self, t, out):
        if t in self.described:
            return
        if t.kind not in ("record", "list"):
            self.described.add(t)
            return
        self.described.add(t)
        out += frame(_description(t, self.registry.resolve(t)))
        inner = [follow(ft) for _, ft in t.fields] if t.kind == "record" else [follow(t.elem)]
        for it in inner:
            if it.kind in ("record", "list"):
                self._ensure_described(it, out)

    def _record(self, t, value, out):
        last = -1
        for number, (name, ft) in enumerate(t.fields):
            v = value.get(name) if value else None
            if v is None or _is_zero(ft, v):
                if follow(ft).kind != "record":
                    continue
                v = v or {}
            put_unsigned(out, number - last)
            last = number
            self._value(follow(ft), v, out)
        out.append(0)

    def _value(self, t, v, out):
        k = t.kind
        if k == "record":
            self._record(t, v, out)
        elif k == "list":
            put_unsigned(out, len(v))
            for item in v:
                self._value(follow(t.elem), item, out)
        elif k in ("string", "bytes"):
            put_text(out, _text(v))
        elif k == "bool":
            out.append(1 if v else 0)
        elif k == "int":
            put_signed(out, v)
        elif k == "float":
            put_unsigned(out, float_to_unsigned(v))
        else:
            put_unsigned(out, v)
