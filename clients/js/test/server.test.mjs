// The TypeScript client against the real server (VELMORIN_SERVER_BINARY), a
// fresh process per test, inside a network namespace of its own
// (tests/vectors/in_private_network.sh) so that port 8080 is free.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { test } from 'node:test';
import { setTimeout as pause } from 'node:timers/promises';

import { CallError, Client, ConnectionError } from '../dist/index.js';
import * as R from '../dist/records.js';

const binary = process.env.VELMORIN_SERVER_BINARY;
const skip = binary ? false : 'VELMORIN_SERVER_BINARY is not set';

function accepts() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: 8080 });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function startServer() {
  const child = spawn(binary, [], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 30000;
  while (!(await accepts())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for the chat server');
    await pause(10);
  }
  return { stop: async () => { child.kill('SIGKILL'); await exited; } };
}

async function withServer(body) {
  const server = await startServer();
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

test('send and history', { skip }, () => withServer(async () => {
  const client = await Client.connect({ host: '127.0.0.1', port: 8080, timeoutMs: 10000 });
  assert.deepEqual(await client.getHistory(), []);
  assert.deepEqual(await client.sendMessage('ann', 'hi'), [{ sender: 'ann', content: 'hi' }]);
  assert.deepEqual(await client.sendMessage('', 'héllo \u0000'),
    [{ sender: 'ann', content: 'hi' }, { sender: '', content: 'héllo \u0000' }]);
  client.close();
  const other = await Client.connect();
  assert.equal((await other.getHistory()).length, 2);
  other.close();
}));

test('sixteen calls in flight are paired by Seq', { skip }, () => withServer(async () => {
  const client = await Client.connect({ host: '127.0.0.1' });
  const replies = await Promise.all(Array.from({ length: 16 }, (_, i) => client.sendMessage(`user${i}`, `text ${i}`)));
  const history = await client.getHistory();
  assert.equal(history.length, 16);
  replies.forEach((reply, i) => {
    assert.deepEqual(reply[reply.length - 1], { sender: `user${i}`, content: `text ${i}` });
    assert.deepEqual(reply, history.slice(0, reply.length));
  });
  client.close();
}));

test('an error reply rejects with CallError and the connection goes on', { skip }, () => withServer(async () => {
  const client = await Client.connect({ host: '127.0.0.1' });
  await assert.rejects(client.call('ChatServer.Ping', R.GET_HISTORY_ARGS, {}, R.GET_HISTORY_REPLY),
    (e) => e instanceof CallError && e.text === "rpc: can't find method ChatServer.Ping");
  assert.deepEqual(await client.sendMessage('ann', 'still here'), [{ sender: 'ann', content: 'still here' }]);
  client.close();
}));

test('a server that goes away fails the calls with ConnectionError', { skip }, () => withServer(async (server) => {
  const client = await Client.connect({ host: '127.0.0.1' });
  await client.getHistory();
  await server.stop();
  await assert.rejects(client.getHistory(), (e) => e instanceof ConnectionError && /connection/.test(e.message));
  await assert.rejects(client.getHistory(), ConnectionError);
  client.close();
}));

test('an unreachable server', async () => {
  await assert.rejects(Client.connect({ host: '127.0.0.1', port: 1 }),
    (e) => e instanceof ConnectionError && e.message === 'cannot connect to 127.0.0.1:1: Connection refused');
});
