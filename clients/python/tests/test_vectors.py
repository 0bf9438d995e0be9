"""The Python codec against the shared test vectors: every encoding byte for
byte, the whole exchanges from both ends, and every decoder case with the
C++ decoder's outcome, with the stream given at once and byte by byte."""

import pytest

from vector_support import TARGETS, VECTORS, expected, own_names, render

from velmorin import _records as R
from velmorin import _wire as W
from velmorin._calls import CallProtocol
from velmorin._decoder import DecodeError, NeedInput, StreamDecoder
from velmorin._encoder import StreamEncoder


@pytest.mark.parametrize("p", VECTORS["primitives"], ids=lambda p: f"{p['kind']}-{p.get('value', p.get('value_hex'))}")
def test_primitive(p):
    out = bytearray()
    kind, value = p["kind"], p.get("value")
    if kind == "unsigned":
        W.put_unsigned(out, int(value))
    elif kind == "signed":
        W.put_signed(out, int(value))
    elif kind == "bool":
        W.put_unsigned(out, 1 if value == "true" else 0)
    elif kind == "float":
        W.put_unsigned(out, W.float_to_unsigned(float(value)))
    else:
        W.put_text(out, bytes.fromhex(p["value_hex"]))
    assert out.hex() == p["hex"]


def test_frames():
    for f in VECTORS["frames"]:
        assert W.frame(b"\0" * f["payload_length"]).hex().startswith(f["prefix_hex"])


def _step_bytes(step):
    return bytes.fromhex("".join(m["hex"] for m in step["messages"]))


BODY_TYPES = {"SendMessageReply": R.SEND_MESSAGE_REPLY, "GetHistoryReply": R.GET_HISTORY_REPLY, "EmptyBody": R.EMPTY_BODY}


def _body_value(body):
    value = {k: v for k, v in body.items() if k != "type"}
    if "History" in value:
        value["History"] = [{"Sender": m["Sender"].encode(), "Content": m["Content"].encode()} for m in value["History"]]
    return value


@pytest.mark.parametrize("exchange", VECTORS["exchanges"], ids=lambda e: e["name"])
def test_exchange_written_by_both_ends(exchange):
    """The client's requests as a client writes them; the server's responses
    as a fresh server process writes them (this codec can write both)."""
    client, server = CallProtocol(), StreamEncoder()
    for step in exchange["steps"]:
        if step["direction"] == "client":
            call = step["call"]
            args = call["args"]
            args_type = R.SEND_MESSAGE_ARGS if "Sender" in args else R.GET_HISTORY_ARGS
            seq_before = client.next_seq
            client.next_seq = call["seq"]
            seq, data = client.request(call["method"], args_type, args, R.GET_HISTORY_REPLY)
            client.next_seq = max(seq_before, seq + 1)
            assert data == _step_bytes(step)
        else:
            r = step["response"]
            data = server.write_value(R.RESPONSE, r) + server.write_value(BODY_TYPES[r["body"]["type"]], r["body"])
            assert data == _step_bytes(step)


@pytest.mark.parametrize("exchange", VECTORS["exchanges"], ids=lambda e: e["name"])
def test_exchange_read_by_a_client(exchange):
    protocol = CallProtocol()
    for step in exchange["steps"]:
        if step["direction"] == "client":
            call = step["call"]
            protocol.waiting[call["seq"]] = BODY_TYPES.get(
                "SendMessageReply" if call["method"].endswith("SendMessage") else "GetHistoryReply")
            continue
        data = _step_bytes(step)
        r = step["response"]
        # Byte by byte: no outcome until the last byte of the response.
        for i, b in enumerate(data):
            protocol.feed(bytes([b]))
            outcome = protocol.next_outcome()
            assert (outcome is None) == (i + 1 < len(data))
        assert outcome.seq == r["Seq"]
        if r["Error"]:
            assert outcome.error == r["Error"].encode()
        else:
            want = _body_value(r["body"])
            assert outcome.value == {k: want.get(k, v) for k, v in outcome.value.items()}


def _run(case, whole: bool):
    decoder = StreamDecoder(own_names(case))
    stream = bytes.fromhex(case["stream"])
    if whole:
        decoder.feed(stream)
        decoder.close_input()
    fed = len(stream) if whole else 0
    out = []
    for call in case["calls"]:
        while True:
            try:
                if call["target"] == "skip":
                    decoder.skip_value()
                    got = b"skipped"
                else:
                    t = TARGETS[call["target"]]
                    got = render(t, decoder.read_value(t))
            except DecodeError as e:
                got = b"error: " + e.text
            except NeedInput:
                if fed < len(stream):
                    decoder.feed(stream[fed:fed + 1])
                    fed += 1
                else:
                    decoder.close_input()
                continue
            break
        out.append(got)
    return out


CASES = VECTORS["decoder_cases"] + VECTORS["client_cases"]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c["name"])
def test_decoder_case(case):
    assert _run(case, True) == [expected(c) for c in case["calls"]]


@pytest.mark.parametrize("case", [c for c in CASES if len(c["stream"]) < 4000], ids=lambda c: c["name"])
def test_decoder_case_byte_by_byte(case):
    assert _run(case, False) == [expected(c) for c in case["calls"]]
