// The TypeScript codec against the shared test vectors: every encoding byte
// for byte, the whole exchanges from both ends, and every decoder case with
// the C++ decoder's outcome, with the stream given at once and byte by byte.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CallProtocol } from '../dist/calls.js';
import { DecodeError, NeedInput, StreamDecoder } from '../dist/decoder.js';
import { StreamEncoder } from '../dist/encoder.js';
import * as R from '../dist/records.js';
import { ByteWriter, floatToUnsigned, frame } from '../dist/wire.js';
import { TARGETS, VECTORS, binary, bytes, expected, ownNames, render, stepBytes } from './vector_support.mjs';

const hex = (u8) => Buffer.from(u8).toString('hex');

test('primitive encodings', () => {
  for (const p of VECTORS.primitives) {
    const w = new ByteWriter();
    if (p.kind === 'unsigned') w.unsigned(BigInt(p.value));
    else if (p.kind === 'signed') w.signed(BigInt(p.value));
    else if (p.kind === 'bool') w.unsigned(p.value === 'true' ? 1 : 0);
    else if (p.kind === 'float') w.unsigned(floatToUnsigned(Number(p.value)));
    else w.text(binary(p.value_hex));
    assert.equal(hex(w.result()), p.hex, JSON.stringify(p));
  }
  for (const f of VECTORS.frames) {
    assert.ok(hex(frame(new Uint8Array(f.payload_length))).startsWith(f.prefix_hex));
  }
});

const BODY_TYPES = { SendMessageReply: R.SEND_MESSAGE_REPLY, GetHistoryReply: R.GET_HISTORY_REPLY, EmptyBody: R.EMPTY_BODY };

function bodyValue(body) {
  const value = { ...body };
  delete value.type;
  if (value.History) value.History = value.History.map((m) => ({ Sender: m.Sender, Content: m.Content }));
  return value;
}

for (const exchange of VECTORS.exchanges) {
  test(`exchange written by both ends: ${exchange.name}`, () => {
    const client = new CallProtocol();
    const server = new StreamEncoder();
    for (const step of exchange.steps) {
      if (step.direction === 'client') {
        const { method, seq, args } = step.call;
        client.nextSeq = BigInt(seq);
        const [, data] = client.request(method, 'Sender' in args ? R.SEND_MESSAGE_ARGS : R.GET_HISTORY_ARGS, args,
          R.GET_HISTORY_REPLY);
        assert.equal(hex(data), hex(stepBytes(step)));
      } else {
        const r = step.response;
        const header = { ...r, Seq: BigInt(r.Seq) };
        const data = [...server.writeValue(R.RESPONSE, header), ...server.writeValue(BODY_TYPES[r.body.type], bodyValue(r.body))];
        assert.equal(hex(Uint8Array.from(data)), hex(stepBytes(step)));
      }
    }
  });

  test(`exchange read by a client, byte by byte: ${exchange.name}`, () => {
    const protocol = new CallProtocol();
    for (const step of exchange.steps) {
      if (step.direction === 'client') {
        protocol.nextSeq = BigInt(step.call.seq);
        protocol.request(step.call.method, R.GET_HISTORY_ARGS, {},
          step.call.method.endsWith('SendMessage') ? R.SEND_MESSAGE_REPLY : R.GET_HISTORY_REPLY);
        continue;
      }
      const data = stepBytes(step);
      let outcome = null;
      data.forEach((b, i) => {
        protocol.feed(Uint8Array.of(b));
        outcome = protocol.nextOutcome();
        assert.equal(outcome === null, i + 1 < data.length);
      });
      const r = step.response;
      assert.equal(outcome.seq, BigInt(r.Seq));
      if (r.Error) {
        assert.equal(outcome.error, r.Error);
      } else {
        const want = bodyValue(r.body);
        for (const [k, v] of Object.entries(want)) assert.deepEqual(outcome.value[k], v);
      }
    }
  });
}

function run(c, whole) {
  const decoder = new StreamDecoder(ownNames(c));
  const stream = bytes(c.stream);
  let fed = 0;
  if (whole) {
    decoder.feed(stream);
    decoder.closeInput();
    fed = stream.length;
  }
  const out = [];
  for (const call of c.calls) {
    for (;;) {
      let got;
      try {
        if (call.target === 'skip') {
          decoder.skipValue();
          got = 'skipped';
        } else {
          const t = TARGETS[call.target];
          got = render(t, decoder.readValue(t));
        }
      } catch (e) {
        if (e instanceof NeedInput) {
          if (fed < stream.length) decoder.feed(stream.subarray(fed, ++fed));
          else decoder.closeInput();
          continue;
        }
        if (!(e instanceof DecodeError)) throw e;
        got = 'error: ' + e.text;
      }
      out.push(got);
      break;
    }
  }
  return out;
}

const CASES = [...VECTORS.decoder_cases, ...VECTORS.client_cases];

test('decoder cases', () => {
  for (const c of CASES) {
    assert.deepEqual(run(c, true), c.calls.map(expected), c.name);
  }
});

test('decoder cases, byte by byte', () => {
  for (const c of CASES.filter((k) => k.stream.length < 4000)) {
    assert.deepEqual(run(c, false), c.calls.map(expected), c.name);
  }
});
