// The shared test vectors (tests/vectors/vectors.json of the repository) and
// what their decoder cases read into: the local types named by each call's
// target, and the rendering of values that the outcomes are written in.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import * as R from '../dist/records.js';
import * as T from '../dist/types.js';

const here = dirname(fileURLToPath(import.meta.url));
export const VECTORS = JSON.parse(readFileSync(
  process.env.VELMORIN_VECTORS ?? join(here, '..', '..', '..', 'tests', 'vectors', 'vectors.json'), 'utf8'));

const PROBE = T.record('testing', 'Probe', [
  ['B', T.BOOL_T], ['I8', T.INT8_T], ['I16', T.INT16_T], ['I32', T.INT32_T], ['I64', T.INT64_T],
  ['U8', T.UINT8_T], ['U16', T.UINT16_T], ['U32', T.UINT32_T], ['U64', T.UINT64_T],
  ['F32', T.FLOAT32_T], ['F64', T.FLOAT64_T], ['Raw', T.BYTES_T], ['S', T.STRING_T],
  ['L16', T.listOf(T.UINT16_T)], ['Opt', T.optional(R.MESSAGE)], ['Msgs', T.listOf(R.MESSAGE)],
  ['Inner', R.MESSAGE], ['Nested', T.listOf(T.listOf(T.STRING_T))],
], 0);

export const TARGETS = {
  Request: R.REQUEST, SendMessageArgs: R.SEND_MESSAGE_ARGS, GetHistoryArgs: R.GET_HISTORY_ARGS,
  Response: R.RESPONSE, SendMessageReply: R.SEND_MESSAGE_REPLY, GetHistoryReply: R.GET_HISTORY_REPLY,
  EmptyBody: R.EMPTY_BODY, TypeDescription: T.DESCRIPTION_T, Probe: PROBE, uint64: T.UINT64_T,
  string: T.STRING_T, int8: T.INT8_T, '[]uint8': T.BYTES_T, '[]string': T.listOf(T.STRING_T),
  '*Message': T.optional(R.MESSAGE),
};

// C's %g: six significant digits, trailing zeros dropped.
function g(v) {
  if (v === 0) return Object.is(v, -0) ? '-0' : '0';
  if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
  const exp = Math.floor(Math.log10(Math.abs(v)));
  if (exp < -4 || exp >= 6) {
    const [m, e] = v.toExponential(5).split('e');
    const mantissa = m.includes('.') ? m.replace(/\.?0+$/, '') : m;
    const n = Number(e);
    return `${mantissa}e${n < 0 ? '-' : '+'}${String(Math.abs(n)).padStart(2, '0')}`;
  }
  const s = v.toPrecision(6);
  return s.includes('.') ? s.replace(/\.?0+$/, '') : s;
}

// A value rendered as the C++ tests render it, as a binary string.
export function render(t, v) {
  switch (t.kind) {
    case 'record':
      return `${t.name}{${t.fields.map(([n, ft]) => `${n}=${render(ft, v[n])}`).join(' ')}}`;
    case 'list': return `[${v.map((e) => render(t.elem, e)).join(' ')}]`;
    case 'optional': return v === null ? 'nil' : '&' + render(t.elem, v);
    case 'string': return `"${v}"`;
    case 'bytes': return `bytes[${[...v].map((c) => `${c.charCodeAt(0)} `).join('')}]`;
    case 'bool': return v ? 'true' : 'false';
    case 'float': return g(v);
    default: return String(v);
  }
}

export function binary(hex) {
  let out = '';
  for (let k = 0; k < hex.length; k += 2) out += String.fromCharCode(parseInt(hex.slice(k, k + 2), 16));
  return out;
}

export function bytes(hex) {
  return Uint8Array.from(binary(hex), (c) => c.charCodeAt(0));
}

export function expected(call) {
  return call.expect !== undefined ? Buffer.from(call.expect, 'utf8').toString('latin1') : binary(call.expect_hex);
}

export function ownNames(c) {
  return new Map(Object.entries(c.names ?? {}).map(([k, v]) => [Number(k), Buffer.from(v, 'utf8').toString('latin1')]));
}

export function stepBytes(step) {
  return bytes(step.messages.map((m) => m.hex).join(''));
}
