"""Local types: what a value is read into and written from.

A record has a name, a package and fields (name and type, in declaration
order); lists, optional members (a reference that may be absent) and the
built-in kinds complete the set. Every type object is unique, so identity
compares types. Values of records are plain dicts from field name to value;
texts and byte strings are `bytes`.

Also here: the built-in type identifiers, the records that describe types on
the wire, and how this reader renders a type identifier in an error text.
"""

from dataclasses import dataclass, field
from typing import Optional

BOOL, INT, UINT, FLOAT, BYTES, STRING, COMPLEX, INTERFACE = range(1, 9)
TYPE_DESCRIPTION = 16
ARRAY_DESCRIPTION = 17
COMMON_DESCRIPTION = 18
SLICE_DESCRIPTION = 19
STRUCT_DESCRIPTION = 20
FIELD_DESCRIPTION = 21
FIELD_LIST = 22
MAP_DESCRIPTION = 23
CUSTOM_DESCRIPTION = 24
FIRST_USER_ID = 64


class LocalType:
    """kind: 'bool', 'int', 'uint', 'float', 'string', 'bytes', 'record',
    'list' or 'optional'."""

    def __init__(self, kind, *, bits=64, name="", package="", fields=(), elem=None, size=0):
        self.kind = kind
        self.bits = bits
        self.name = name
        self.package = package
        self.fields = list(fields)  # [(name, LocalType)], only fields that travel
        self.elem = elem
        self.size = size  # bytes one element takes in local storage

    def field(self, name):
        for n, t in self.fields:
            if n == name:
                return t
        return None

    def __repr__(self):
        return f"LocalType({local_type_name(self)})"


def _scalar(kind, bits, size):
    return LocalType(kind, bits=bits, size=size)


BOOL_T = _scalar("bool", 8, 1)
INT8_T, INT16_T, INT32_T, INT64_T = (_scalar("int", b, b // 8) for b in (8, 16, 32, 64))
UINT8_T, UINT16_T, UINT32_T, UINT64_T = (_scalar("uint", b, b // 8) for b in (8, 16, 32, 64))
FLOAT32_T = _scalar("float", 32, 4)
FLOAT64_T = _scalar("float", 64, 8)
# Sizes of texts, byte strings, lists and records as local storage counts them
# in the "slice too big" limit (count times element size at most 2^33 bytes).
STRING_T = _scalar("string", 0, 32)
BYTES_T = _scalar("bytes", 0, 24)


def record(package, name, fields, size):
    return LocalType("record", name=name, package=package, fields=fields, size=size)


def list_of(elem, size=24):
    return LocalType("list", elem=elem, size=size)


def optional(elem):
    return LocalType("optional", elem=elem, size=8)


def follow(t):
    while t.kind == "optional":
        t = t.elem
    return t


def local_type_name(t) -> str:
    k = t.kind
    if k in ("int", "uint", "float"):
        return f"{k}{t.bits}"
    if k == "bool":
        return "bool"
    if k == "string":
        return "string"
    if k == "bytes":
        return "[]uint8"
    if k == "record":
        return f"{t.package}.{t.name}" if t.name else "struct {}"
    if k == "list":
        return "[]" + local_type_name(t.elem)
    return "*" + local_type_name(t.elem)


# ---- the records that describe types on the wire ---------------------------

COMMON_T = record("codec", "CommonDescription", [("Name", STRING_T), ("Id", INT32_T)], 40)
ARRAY_T = record("codec", "ArrayDescription", [("Common", COMMON_T), ("Elem", INT32_T), ("Len", INT64_T)], 56)
SLICE_T = record("codec", "SliceDescription", [("Common", COMMON_T), ("Elem", INT32_T)], 48)
FIELD_T = record("codec", "FieldDescription", [("Name", STRING_T), ("Id", INT32_T)], 40)
STRUCT_T = record("codec", "StructDescription", [("Common", COMMON_T), ("Field", list_of(FIELD_T))], 64)
MAP_T = record("codec", "MapDescription", [("Common", COMMON_T), ("Key", INT32_T), ("Elem", INT32_T)], 48)
CUSTOM_T = record("codec", "CustomDescription", [("Common", COMMON_T)], 40)
DESCRIPTION_T = record(
    "codec",
    "TypeDescription",
    [
        ("Array", optional(ARRAY_T)),
        ("List", optional(SLICE_T)),
        ("Record", optional(STRUCT_T)),
        ("Map", optional(MAP_T)),
        ("SelfEncoded", optional(CUSTOM_T)),
        ("BytesEncoded", optional(CUSTOM_T)),
        ("TextEncoded", optional(CUSTOM_T)),
    ],
    0,
)

# The wire side of the description records: identifier -> [(field, type id)].
BUILTIN_RECORDS = {
    TYPE_DESCRIPTION: (b"TypeDescription", [(b"Array", 17), (b"List", 19), (b"Record", 20), (b"Map", 23),
                                            (b"SelfEncoded", 24), (b"BytesEncoded", 24), (b"TextEncoded", 24)]),
    ARRAY_DESCRIPTION: (b"ArrayDescription", [(b"Common", 18), (b"Elem", INT), (b"Len", INT)]),
    COMMON_DESCRIPTION: (b"CommonDescription", [(b"Name", STRING), (b"Id", INT)]),
    SLICE_DESCRIPTION: (b"SliceDescription", [(b"Common", 18), (b"Elem", INT)]),
    STRUCT_DESCRIPTION: (b"StructDescription", [(b"Common", 18), (b"Field", FIELD_LIST)]),
    FIELD_DESCRIPTION: (b"FieldDescription", [(b"Name", STRING), (b"Id", INT)]),
    MAP_DESCRIPTION: (b"MapDescription", [(b"Common", 18), (b"Key", INT), (b"Elem", INT)]),
    CUSTOM_DESCRIPTION: (b"CustomDescription", [(b"Common", 18)]),
}


@dataclass
class FieldDesc:
    name: bytes
    id: int


@dataclass
class WireRecord:
    """The `Record` member of a received description."""

    name: bytes
    id: int
    fields: list = field(default_factory=list)  # [FieldDesc]


@dataclass
class Description:
    """A received TypeDescription, reduced to what reading needs. Each
    member is None when absent."""

    array: Optional[tuple] = None  # (name, elem, len)
    list: Optional[tuple] = None  # (name, elem)
    record: Optional[WireRecord] = None
    map: Optional[tuple] = None  # (name, key, elem)
    self_encoded: Optional[bytes] = None
    bytes_encoded: Optional[bytes] = None
    text_encoded: Optional[bytes] = None

    @property
    def custom(self):
        return self.self_encoded is not None or self.bytes_encoded is not None or self.text_encoded is not None

    @staticmethod
    def from_value(v: dict) -> "Description":
        d = Description()
        common = lambda m: (m.get("Common") or {})  # noqa: E731
        if v.get("Array") is not None:
            a = v["Array"]
            d.array = (common(a).get("Name", b""), a.get("Elem", 0), a.get("Len", 0))
        if v.get("List") is not None:
            s = v["List"]
            d.list = (common(s).get("Name", b""), s.get("Elem", 0))
        if v.get("Record") is not None:
            r = v["Record"]
            d.record = WireRecord(common(r).get("Name", b""), common(r).get("Id", 0),
                                  [FieldDesc(f.get("Name", b""), f.get("Id", 0)) for f in r.get("Field", [])])
        if v.get("Map") is not None:
            m = v["Map"]
            d.map = (common(m).get("Name", b""), m.get("Key", 0), m.get("Elem", 0))
        for member, attr in (("SelfEncoded", "self_encoded"), ("BytesEncoded", "bytes_encoded"),
                             ("TextEncoded", "text_encoded")):
            if v.get(member) is not None:
                setattr(d, attr, common(v[member]).get("Name", b""))
        return d


def builtin_description(type_id: int) -> Optional[Description]:
    """The built-in description of a description record (16 to 24)."""
    if type_id == FIELD_LIST:
        return Description(list=(b"[]codec.FieldDescription", FIELD_DESCRIPTION))
    entry = BUILTIN_RECORDS.get(type_id)
    if entry is None:
        return None
    name, fields = entry
    return Description(record=WireRecord(name, type_id, [FieldDesc(n, i) for n, i in fields]))


# ---- how a reader names a type identifier in an error text -------------------

_COMMON = "CommonDescription = struct { Name string; Id int; }"
_FIELD = "FieldDescription = struct { Name string; Id int; }"
BUILTIN_NAMES = {
    1: "bool", 2: "int", 3: "uint", 4: "float", 5: "bytes", 6: "string", 7: "complex", 8: "interface",
    **{i: "_reserved1" for i in range(9, 16)},
    16: ("TypeDescription = struct { Array ArrayDescription = struct { Common " + _COMMON + "; Elem int; "
         "Len int; }; List SliceDescription = struct { Common CommonDescription; Elem int; }; Record "
         "StructDescription = struct { Common CommonDescription; Field []" + _FIELD + "; }; Map "
         "MapDescription = struct { Common CommonDescription; Key int; Elem int; }; SelfEncoded "
         "CustomDescription = struct { Common CommonDescription; }; BytesEncoded CustomDescription; "
         "TextEncoded CustomDescription; }"),
    17: "ArrayDescription = struct { Common " + _COMMON + "; Elem int; Len int; }",
    18: _COMMON,
    19: "SliceDescription = struct { Common " + _COMMON + "; Elem int; }",
    20: "StructDescription = struct { Common " + _COMMON + "; Field []" + _FIELD + "; }",
    21: _FIELD,
    22: "[]" + _FIELD,
    23: "MapDescription = struct { Common " + _COMMON + "; Key int; Elem int; }",
    24: "CustomDescription = struct { Common " + _COMMON + "; }",
}


def name_of(type_id: int, own_names=None) -> bytes:
    """The rendering of `type_id` in the texts "bad data: undefined type ..."
    and "... ignore can't handle type ...": the built-in names, then the
    reading process's own numbering (`own_names`, identifier -> bytes), else
    "<nil>"."""
    if type_id in BUILTIN_NAMES:
        return BUILTIN_NAMES[type_id].encode()
    if own_names and type_id in own_names:
        return own_names[type_id]
    return b"<nil>"
