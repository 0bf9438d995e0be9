// What the TypeScript decoder (clients/js/dist) makes of stored inputs, in
// the form of the C++ tool tests/vectors/decoder_outcomes (see there), for
// the differential check of the three decoders:
//
//   node clients/js/tools/decoder_outcomes.mjs FILE...
import { readFileSync } from 'node:fs';

import { DecodeError, StreamDecoder } from '../dist/decoder.js';
import { TARGETS, render } from '../test/vector_support.mjs';

const SERVER_CALLS = ['Request', 'SendMessageArgs', 'GetHistoryArgs', 'skip'];
const CLIENT_CALLS = ['Response', 'SendMessageReply', 'GetHistoryReply', 'skip'];
const PROBE_CALLS = ['Probe', 'Probe', 'Probe', 'Probe'];

function outcomes(data, calls) {
  const decoder = new StreamDecoder();
  decoder.feed(data.subarray(1));
  decoder.closeInput();
  const out = [];
  for (let i = 0; decoder.remaining() > 0; i++) {
    const target = calls[(data[0] >> (2 * (i % 4))) & 3];
    let got;
    try {
      if (target === 'skip') {
        decoder.skipValue();
        got = 'skipped';
      } else {
        got = render(TARGETS[target], decoder.readValue(TARGETS[target]));
      }
    } catch (e) {
      if (!(e instanceof DecodeError)) throw e;
      got = 'error: ' + e.text;
    }
    out.push(Buffer.from(got, 'latin1').toString('hex'));
  }
  return out.join(',');
}

const paths = process.argv.slice(2);
if (paths.length === 0) {
  process.stderr.write('usage: decoder_outcomes.mjs FILE...\n');
  process.exit(2);
}
const lines = paths.map((path) => {
  const data = new Uint8Array(readFileSync(path));
  const columns = data.length ? [SERVER_CALLS, CLIENT_CALLS, PROBE_CALLS].map((calls) => outcomes(data, calls)) : ['', '', ''];
  return [path, ...columns].join('\t');
});
process.stdout.write(lines.join('\n') + '\n');
