// Many gateways behind the balancer of deploy/ (HAProxy, with the shipped
// configuration unchanged): one chat server, two gateways, viewers connected
// through the balancer. One gateway is stopped with SIGTERM while messages
// keep coming; every viewer it served reconnects through the balancer to the
// other gateway and resumes with Last-Event-ID, and every viewer ends up with
// every message exactly once, in order.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as pause } from 'node:timers/promises';

import {
  balancerUrl, Child, EventReader, eventStreamsOn, portAccepts, postThroughBalancer, startGateway,
  startServer, waitFor,
} from './harness.mjs';

// A viewer as a browser's EventSource is one: when its stream ends it waits
// the time the stream asked for ("retry:") and reconnects with the last id it
// saw. A reconnect that is refused or answered with an error is counted: a
// browser would give up there.
class Viewer {
  constructor() {
    this.earlier = [];  // messages of the streams that have ended
    this.streams = 0;
    this.failures = [];
    this.closed = false;
    this.running = this.run();
  }

  messages() {
    return [...this.earlier, ...(this.current ? this.current.messages() : [])];
  }

  async run() {
    let retry = 1000;
    while (!this.closed) {
      const seen = this.messages();
      const headers = seen.length ? { 'Last-Event-ID': String(seen.at(-1).id) } : {};
      this.current = new EventReader('', headers, balancerUrl);
      this.streams += 1;
      const response = await this.current.opened.catch((error) => ({ ok: false, status: error.message }));
      if (!response.ok && !this.closed) this.failures.push(response.status);
      await this.current.finished;
      this.earlier.push(...this.current.messages());
      const asked = this.current.events.find((e) => e.retry !== undefined);
      if (asked) retry = Number(asked.retry);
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

let server;
let first;
let second;
let balancer;
const viewers = [];

before(async () => {
  const haproxy = process.env.VELMORIN_HAPROXY;
  const config = process.env.VELMORIN_BALANCER_CONFIG;
  if (!haproxy || !config) throw new Error('VELMORIN_HAPROXY and VELMORIN_BALANCER_CONFIG must be set');
  server = await startServer();
  first = await startGateway({ port: 8081 });
  second = await startGateway({ port: 8082 });
  balancer = new Child(haproxy, ['-db', '-f', config]);
  await waitFor('the balancer to listen', async () => {
    if (balancer.process.exitCode !== null) throw new Error(`haproxy ended: ${balancer.output}`);
    return portAccepts(80);
  });
  await waitFor('the balancer to reach a gateway',
    async () => (await fetch(`${balancerUrl}/healthz`)).status === 200);
});

after(async () => {
  await Promise.all(viewers.map((v) => v.close()));
  await balancer?.stop();
  await Promise.all([first?.stop(), second?.stop()]);
  await server?.stop();
});

test('a gateway stopped under its viewers: they resume on the other, every message once, in order', async () => {
  const viewerCount = 20;
  const texts = Array.from({ length: 20 }, (_, i) => `message ${i}`);
  const half = texts.length / 2;

  for (let i = 0; i < viewerCount; ++i) viewers.push(new Viewer());
  const spread = await waitFor('every viewer connected, on both gateways', async () => {
    const [a, b] = [await eventStreamsOn(first), await eventStreamsOn(second)];
    return a + b === viewerCount && a > 0 && b > 0 && [a, b];
  });
  const [onFirst] = spread;

  for (const text of texts.slice(0, half)) {
    assert.equal(await postThroughBalancer(text), 200);
  }
  await waitFor('the first half at every viewer', () => viewers.every((v) => v.messages().length === half));

  // The first gateway is stopped while messages keep coming.
  first.terminate();
  const exited = first.exited;
  for (const text of texts.slice(half)) {
    assert.equal(await postThroughBalancer(text), 200, 'a post across the switch');
  }
  assert.deepEqual(await exited, { code: 0, signal: null });
  first = null;

  await waitFor('every message at every viewer',
    () => viewers.every((v) => v.messages().length >= texts.length));
  await waitFor('every viewer on the second gateway', async () => (await eventStreamsOn(second)) === viewerCount);
  for (const viewer of viewers) {
    assert.deepEqual(viewer.messages().map((m) => [m.id, m.message.Content]),
      texts.map((text, i) => [i, text]), 'every message once, in order');
    assert.deepEqual(viewer.failures, [], 'every reconnect was served');
  }
  const reconnected = viewers.filter((v) => v.streams > 1).length;
  assert.equal(reconnected, onFirst, 'the viewers of the stopped gateway, and only they, reconnected');
});
