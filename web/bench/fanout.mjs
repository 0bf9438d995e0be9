// Fan-out of velmorin-web: SUBSCRIBERS event streams (default 1,000) on one
// gateway; each of POSTS messages (default 200) is posted and timed until it
// has arrived at the last subscriber (p50, p99), one after the other, from
// the POST and from its answer; every subscriber must get every message once
// and in order. Also the gateway's CPU time per message (which a loaded
// machine disturbs less than the times), this process's own, and the
// gateway's resident memory per idle subscriber.
//
// Runs the real server and gateway in a network namespace of its own:
//   VELMORIN_SERVER_BINARY=build/server/velmorin-server \
//   VELMORIN_WEB_BINARY=build/web/velmorin-web \
//   web/test/run_in_private_network.sh node web/bench/fanout.mjs
//
// The subscribers are plain sockets in this one process, which shares the
// machine with the gateway: the times include this process's reading.
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { setTimeout as pause } from 'node:timers/promises';

import { post, startGateway, startServer, waitFor } from '../test/harness.mjs';

const subscribers = Number(process.env.SUBSCRIBERS || 1000);
const posts = Number(process.env.POSTS || 200);

// The CPU time the process has used, user and system, in milliseconds.
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;  // clock ticks of 10 ms
}

function residentKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// One event stream, read from a plain socket: counts the message events and
// checks that they come in order, each once. Reading costs this process
// little per event, as the times below include it.
class Subscriber {
  constructor(onMessage) {
    this.ready = false;
    this.rest = '';
    this.next = 0;           // the index the next message must have
    this.outOfOrder = 0;
    this.socket = net.connect({ host: '127.0.0.1', port: 8081 });
    this.socket.setEncoding('utf8');
    this.socket.on('connect', () => {
      this.socket.write('GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    });
    this.socket.on('data', (chunk) => {
      const text = this.rest + chunk;
      let start = 0;
      let end;
      while ((end = text.indexOf('\n\n', start)) >= 0) {
        if (text.startsWith('id: ', start)) {
          const index = Number(text.slice(start + 4, text.indexOf('\n', start)));
          if (index !== this.next) ++this.outOfOrder;
          this.next = index + 1;
          onMessage(index);
        } else if (text.startsWith('event: status', start)) {
          this.ready = true;
        }
        start = end + 2;
      }
      this.rest = text.slice(start);
    });
    this.socket.on('error', () => {});
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const server = await startServer();
const gateway = await startGateway();
const pid = gateway.process.pid;
const before = residentKiB(pid);

const arrivals = new Map();  // message index -> subscribers that have it
let waiting = null;          // {index, resolve}
const list = [];
for (let i = 0; i < subscribers; ++i) {
  list.push(new Subscriber((index) => {
    const count = (arrivals.get(index) || 0) + 1;
    arrivals.set(index, count);
    if (waiting && waiting.index === index && count === subscribers) waiting.resolve();
  }));
}
await waitFor('every subscriber to be connected', () => list.every((s) => s.ready), 120_000);
// The gateway gives the memory of the connection rush's HTTP sessions back
// once the rush is over: the idle figure is taken when it has stopped falling
// for two seconds (or after ten).
let idle = residentKiB(pid);
for (let steady = 0, waited = 0; steady < 2000 && waited < 10_000; waited += 250) {
  await pause(250);
  const now = residentKiB(pid);
  steady = now < idle ? 0 : steady + 250;
  idle = Math.min(idle, now);
}

const cpuBefore = cpuMs(pid);
const ownCpuBefore = process.cpuUsage();
const times = [];       // from the POST to the last subscriber's event
const afterAnswer = [];  // from the POST's answer to the last subscriber's event (0: before)
for (let i = 0; i < posts; ++i) {
  let last = null;
  const arrived = new Promise((resolve) => {
    waiting = { index: i, resolve: () => { last = process.hrtime.bigint(); resolve(); } };
  });
  const start = process.hrtime.bigint();
  const result = await post({ Sender: 'bench', Content: `message ${i}` });
  const answered = process.hrtime.bigint();
  if (result.status !== 200) throw new Error(`POST failed: ${result.status}`);
  await arrived;
  times.push(Number(last - start) / 1e6);
  afterAnswer.push(Math.max(0, Number(last - answered) / 1e6));
}
const cpuPerMessage = (cpuMs(pid) - cpuBefore) / posts;
const ownCpu = process.cpuUsage(ownCpuBefore);
const ownCpuPerMessage = (ownCpu.user + ownCpu.system) / 1000 / posts;
times.sort((a, b) => a - b);
afterAnswer.sort((a, b) => a - b);
const incomplete = list.filter((s) => s.next !== posts || s.outOfOrder > 0).length;
if (incomplete > 0) throw new Error(`${incomplete} subscribers missed messages or got them out of order`);

console.log(`subscribers: ${subscribers}, messages: ${posts}`);
console.log(`POST to last subscriber: p50 ${percentile(times, 50).toFixed(2)} ms, ` +
  `p99 ${percentile(times, 99).toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms`);
console.log(`POST's answer to last subscriber: p50 ${percentile(afterAnswer, 50).toFixed(2)} ms, ` +
  `p99 ${percentile(afterAnswer, 99).toFixed(2)} ms, max ${afterAnswer[afterAnswer.length - 1].toFixed(2)} ms`);
console.log('every message reached every subscriber, once and in order');
console.log(`gateway CPU time per message: ${cpuPerMessage.toFixed(1)} ms, ` +
  `${((cpuPerMessage * 1000) / subscribers).toFixed(2)} µs per subscriber`);
// This process reads every stream on one thread: on a machine with few
// cores its time per message bounds the times above from below.
console.log(`this benchmark's CPU time per message (reading the streams, one thread): ` +
  `${ownCpuPerMessage.toFixed(1)} ms`);
console.log(`gateway resident memory: ${before} KiB before, ${idle} KiB with the idle subscribers: ` +
  `${((idle - before) / subscribers).toFixed(2)} KiB per idle subscriber`);

for (const s of list) s.socket.destroy();
await gateway.stop();
await server.stop();
