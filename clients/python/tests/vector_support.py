"""The shared test vectors (tests/vectors/vectors.json of the repository)
and what their decoder cases read into: the local types named by each call's
target, and the rendering of values that the outcomes are written in."""

import json
import os
import pathlib

from velmorin import _records as R
from velmorin import _types as T


def vectors_path() -> pathlib.Path:
    given = os.environ.get("VELMORIN_VECTORS")
    if given:
        return pathlib.Path(given)
    return pathlib.Path(__file__).resolve().parents[3] / "tests" / "vectors" / "vectors.json"


VECTORS = json.loads(vectors_path().read_text())

PROBE = T.record("testing", "Probe", [
    ("B", T.BOOL_T), ("I8", T.INT8_T), ("I16", T.INT16_T), ("I32", T.INT32_T), ("I64", T.INT64_T),
    ("U8", T.UINT8_T), ("U16", T.UINT16_T), ("U32", T.UINT32_T), ("U64", T.UINT64_T),
    ("F32", T.FLOAT32_T), ("F64", T.FLOAT64_T), ("Raw", T.BYTES_T), ("S", T.STRING_T),
    ("L16", T.list_of(T.UINT16_T)), ("Opt", T.optional(R.MESSAGE)), ("Msgs", T.list_of(R.MESSAGE)),
    ("Inner", R.MESSAGE), ("Nested", T.list_of(T.list_of(T.STRING_T))),
], 0)

TARGETS = {
    "Request": R.REQUEST, "SendMessageArgs": R.SEND_MESSAGE_ARGS, "GetHistoryArgs": R.GET_HISTORY_ARGS,
    "Response": R.RESPONSE, "SendMessageReply": R.SEND_MESSAGE_REPLY, "GetHistoryReply": R.GET_HISTORY_REPLY,
    "EmptyBody": R.EMPTY_BODY, "TypeDescription": T.DESCRIPTION_T, "Probe": PROBE, "uint64": T.UINT64_T,
    "string": T.STRING_T, "int8": T.INT8_T, "[]uint8": T.BYTES_T, "[]string": T.list_of(T.STRING_T),
    "*Message": T.optional(R.MESSAGE),
}


def render(t, v) -> bytes:
    k = t.kind
    if k == "record":
        return (t.name.encode() + b"{" + b" ".join(n.encode() + b"=" + render(ft, v[n]) for n, ft in t.fields)
                + b"}")
    if k == "list":
        return b"[" + b" ".join(render(t.elem, e) for e in v) + b"]"
    if k == "optional":
        return b"nil" if v is None else b"&" + render(t.elem, v)
    if k == "string":
        return b'"' + v + b'"'
    if k == "bytes":
        return b"bytes[" + b"".join(b"%d " % b for b in v) + b"]"
    if k == "bool":
        return b"true" if v else b"false"
    if k == "float":
        return (b"%g" % v)
    return b"%d" % v


def expected(call) -> bytes:
    if "expect" in call:
        return call["expect"].encode()
    return bytes.fromhex(call["expect_hex"])


def own_names(case):
    return {int(k): v.encode() for k, v in case.get("names", {}).items()}
