// The client against peers that misbehave, on ephemeral ports in-process:
// one that never answers, one that answers with bytes that are not a value
// stream, one that closes in the middle of a response, and one whose reply
// cannot be read. Each failure must reject with the documented error and the
// C++ client's text.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { Client, ConnectionError, ReplyError, TimeoutError } from '../dist/index.js';
import { VECTORS, bytes, stepBytes } from './vector_support.mjs';

// A listener that answers the first bytes it receives with `answer` (and
// then closes, unless `keepOpen`), or never answers when `answer` is null.
async function peer(answer, keepOpen = false) {
  const server = net.createServer((socket) => {
    socket.once('data', () => {
      if (answer === null) return;
      socket.write(answer);
      if (!keepOpen) socket.end();
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => server.close() };
}

async function rejectsWith(promise, type, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof type, `${e.name}: ${e.message}`);
    if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

test('no answer in time', async () => {
  const p = await peer(null);
  const client = await Client.connect({ host: '127.0.0.1', port: p.port, timeoutMs: 300 });
  await rejectsWith(client.getHistory(), TimeoutError, 'no reply from the server in time');
  client.close();
  p.close();
});

test('bytes that are no value stream', async () => {
  const p = await peer(Uint8Array.of(0x80, 0, 0), true);
  const client = await Client.connect({ host: '127.0.0.1', port: p.port });
  const calls = [client.getHistory(), client.getHistory(), client.getHistory()];
  for (const call of calls) {
    await rejectsWith(call, ConnectionError, 'bad response from the server: codec: encoded unsigned integer out of range');
  }
  await rejectsWith(client.getHistory(), ConnectionError);
  client.close();
  p.close();
});

test('closed in the middle of a response, and before any', async () => {
  const whole = stepBytes(VECTORS.exchanges[0].steps[1]);
  const cut = await peer(whole.subarray(0, 100));
  let client = await Client.connect({ host: '127.0.0.1', port: cut.port });
  await rejectsWith(client.sendMessage('ann', 'hi'), ConnectionError,
    'connection closed by the server in the middle of a response');
  client.close();
  cut.close();
  const empty = await peer(new Uint8Array(0));
  client = await Client.connect({ host: '127.0.0.1', port: empty.port });
  await rejectsWith(client.getHistory(), ConnectionError, 'connection closed by the server');
  client.close();
  empty.close();
});

test('a reply that cannot be read', async () => {
  const c = VECTORS.client_cases.find((k) => k.name.includes('wrong type'));
  const p = await peer(bytes(c.stream), true);
  const client = await Client.connect({ host: '127.0.0.1', port: p.port });
  await rejectsWith(client.sendMessage('ann', 'hi'), ReplyError,
    'codec: wrong type (string) for received field Message.Sender');
  client.close();
  p.close();
});
