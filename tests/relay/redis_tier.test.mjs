// The audience tier of deploy/redis as shipped: one chat server, two relays
// appending to a Redis primary, a replica, two gateways reading the replica
// (--source) behind the balancer of deploy/, and viewers connected through
// the balancer. While a relay is killed, a gateway is killed (its viewers
// resume on the other through the balancer) and the replica is restarted,
// every viewer gets every message exactly once, in order; a chat server
// restart then reaches every viewer as one resync, followed by the new
// server's messages numbered from 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as pause } from 'node:timers/promises';

import {
  balancerUrl, Child, EventReader, eventStreamsOn, portAccepts, postThroughBalancer, startServer,
  waitFor,
} from '../../web/test/harness.mjs';

const primaryPort = 6379;
const replicaPort = 6380;

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// redis-server with a configuration of deploy/redis, in a folder of its own.
function startRedis(config, port, extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorin-tier-'));
  const redis = new Child(setting('VELMORIN_REDIS_SERVER'), [
    path.join(setting('VELMORIN_REDIS_CONFIGS'), config), '--port', String(port),
    '--bind', '127.0.0.1', '--dir', dir, '--daemonize', 'no', ...extra]);
  redis.exited.then(() => fs.rmSync(dir, { recursive: true, force: true }));
  return redis;
}

function startRelay() {
  return new Child(setting('VELMORIN_RELAY_BINARY'),
    ['--server', '127.0.0.1:8080', '--redis', `127.0.0.1:${primaryPort}`]);
}

async function startGateway(port) {
  const gateway = new Child(setting('VELMORIN_WEB_BINARY'), [
    '--listen', `127.0.0.1:${port}`, '--server', '127.0.0.1:8080',
    '--source', `redis://127.0.0.1:${replicaPort}`]);
  gateway.url = `http://127.0.0.1:${port}`;
  await waitFor(`the gateway on ${port} to be healthy`,
    async () => (await fetch(`${gateway.url}/healthz`)).status === 200);
  return gateway;
}

// A viewer as a browser's EventSource is one: it reconnects after a stream
// ends, with the last id it saw (none after a resync). What it saw, in
// order: ['m', id, text] for a message and ['resync'] for a resync.
class Viewer {
  constructor() {
    this.seen = [];
    this.lastId = null;
    this.streams = 0;
    this.failures = [];
    this.closed = false;
    this.running = this.run();
  }

  messagesSeen() {
    return this.seen.filter((item) => item[0] === 'm').length;
  }

  async run() {
    let retry = 1000;
    while (!this.closed) {
      const headers = this.lastId === null ? {} : { 'Last-Event-ID': String(this.lastId) };
      const reader = new EventReader('', headers, balancerUrl);
      this.current = reader;
      this.streams += 1;
      const response = await reader.opened.catch((error) => ({ ok: false, status: error.message }));
      if (!response.ok && !this.closed) this.failures.push(response.status);
      let taken = 0;
      const take = () => {
        for (; taken < reader.events.length; ++taken) {
          const event = reader.events[taken];
          if (event.retry !== undefined) retry = Number(event.retry);
          if (event.event === 'resync') {
            this.seen.push(['resync']);
            this.lastId = null;
          } else if (event.event === 'message' && event.data !== undefined) {
            this.seen.push(['m', Number(event.id), JSON.parse(event.data).Content]);
            this.lastId = Number(event.id);
          }
        }
      };
      while (!reader.ended) {
        take();
        await Promise.race([reader.finished, pause(10)]);
      }
      take();
      this.current = null;
      if (!this.closed) await pause(retry);
    }
  }

  async close() {
    this.closed = true;
    this.current?.close();
    await this.running;
  }
}

let primary;
let replica;
let server;
let relays = [];
let gateways = [];
let balancer;
const viewers = [];

before(async () => {
  primary = startRedis('primary.conf', primaryPort);
  await waitFor('the primary', () => portAccepts(primaryPort));
  replica = startRedis('replica.conf', replicaPort, ['--replicaof', '127.0.0.1', String(primaryPort)]);
  await waitFor('the replica', () => portAccepts(replicaPort));
  server = await startServer();
  relays = [startRelay(), startRelay()];
  gateways = [await startGateway(8081), await startGateway(8082)];
  balancer = new Child(setting('VELMORIN_HAPROXY'), ['-db', '-f', setting('VELMORIN_BALANCER_CONFIG')]);
  await waitFor('the balancer to reach a gateway', async () => {
    if (balancer.process.exitCode !== null) throw new Error(`haproxy ended: ${balancer.output}`);
    return (await fetch(`${balancerUrl}/healthz`)).status === 200;
  });
});

after(async () => {
  await Promise.all(viewers.map((v) => v.close()));
  await balancer?.stop();
  await Promise.all(gateways.map((g) => g?.stop()));
  await Promise.all(relays.map((r) => r?.stop()));
  await server?.stop();
  await replica?.stop();
  await primary?.stop();
});

test('viewers on two gateways reading a replica: every message once, in order, through failures', async () => {
  const viewerCount = 12;
  const texts = [];
  const postAll = async (label, count) => {
    for (let i = 0; i < count; ++i) {
      const text = `${label} ${i}`;
      assert.equal(await postThroughBalancer(text), 200, `post "${text}"`);
      texts.push(text);
    }
  };
  const allHaveEverything = (what) => waitFor(`${what}: every message at every viewer`,
    () => viewers.every((v) => v.messagesSeen() >= texts.length), 60_000);

  for (let i = 0; i < viewerCount; ++i) viewers.push(new Viewer());
  const [onFirst] = await waitFor('every viewer connected, on both gateways', async () => {
    const counts = await Promise.all(gateways.map(eventStreamsOn));
    return counts[0] + counts[1] === viewerCount && counts[0] > 0 && counts[1] > 0 && counts;
  });

  await postAll('calm', 10);
  await allHaveEverything('calm');

  // A relay killed: the other goes on alone.
  await relays[0].kill();
  await postAll('one relay', 10);
  await allHaveEverything('one relay');

  // A gateway killed: its viewers come back through the balancer to the other.
  await gateways[0].kill();
  await postAll('one gateway', 10);
  await allHaveEverything('one gateway');
  await waitFor('every viewer on the second gateway', async () => (await eventStreamsOn(gateways[1])) === viewerCount);
  assert.equal(viewers.filter((v) => v.streams > 1).length, onFirst,
    'the viewers of the killed gateway, and only they, reconnected');

  // The replica restarted, with nothing kept: it takes the stream from the
  // primary again, and the gateway goes on where it was. Posts go on
  // meanwhile (they go to the chat server).
  relays[0] = startRelay();
  gateways[0] = await startGateway(8081);
  await replica.kill();
  await postAll('replica down', 5);
  replica = startRedis('replica.conf', replicaPort, ['--replicaof', '127.0.0.1', String(primaryPort)]);
  await postAll('replica back', 5);
  await allHaveEverything('replica restarted');

  const expected = texts.map((text, i) => ['m', i, text]);
  for (const viewer of viewers) {
    assert.deepEqual(viewer.seen, expected,
      `every message once, in order; seen: ${viewer.seen.map((item) => item.join(':')).join(' ')}`);
    assert.deepEqual(viewer.failures, [], 'every reconnect was served');
  }

  // A restarted chat server: one resync for every viewer, then its messages
  // from index 0.
  await server.kill();
  server = await startServer();
  await waitFor('the resync at every viewer', () => viewers.every((v) => v.seen.length > expected.length), 60_000);
  const fresh = [];
  for (let i = 0; i < 5; ++i) {
    await waitFor('a post to the new server', async () => (await postThroughBalancer(`new ${i}`)) === 200);
    fresh.push(['m', i, `new ${i}`]);
  }
  await waitFor('the new messages at every viewer',
    () => viewers.every((v) => v.seen.length >= expected.length + 1 + fresh.length), 60_000);
  for (const viewer of viewers) {
    assert.deepEqual(viewer.seen, [...expected, ['resync'], ...fresh], 'one resync, then the new history');
  }
});
