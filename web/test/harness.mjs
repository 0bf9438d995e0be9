// What the gateway's tests share: the real chat server, the gateway and the
// command-line client as child processes, waits for states with a deadline,
// a reader of event streams, and the balancer of deploy/ in front of many
// gateways.
//
// The tests run inside a network namespace of their own (see
// run_in_private_network.sh), so the ports 8080 and 8081 are always free.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as pause } from 'node:timers/promises';

import { readExposition, sampleValue } from './exposition_reader.mjs';

export const gatewayUrl = 'http://127.0.0.1:8081';
// The balancer of deploy/, as the tests that run it start it.
export const balancerUrl = 'http://127.0.0.1:80';

function binary(name) {
  const path = process.env[name];
  if (!path) throw new Error(`${name} is not set`);
  return path;
}

// Waits until `check` returns something truthy (exceptions count as not yet)
// and returns it; fails after `timeoutMs`.
export async function waitFor(what, check, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await pause(20);
  }
}

// A started program whose output is kept; stop() ends it and waits.
export class Child {
  constructor(path, args = []) {
    this.output = '';
    this.process = spawn(path, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
  }

  // Stops the process where it is (SIGSTOP): its sockets stay open but
  // nothing is answered; thaw() lets it go on.
  freeze() {
    this.process.kill('SIGSTOP');
  }

  thaw() {
    this.process.kill('SIGCONT');
  }

  // Sends SIGTERM without waiting.
  terminate() {
    this.process.kill('SIGTERM');
  }

  async kill() {
    this.process.kill('SIGKILL');
    return this.exited;
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGTERM');
    return this.exited;
  }
}

// Whether something accepts connections on `port` of 127.0.0.1.
export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export async function startServer() {
  const server = new Child(binary('VELMORIN_SERVER_BINARY'));
  await waitFor('the chat server to accept connections', () => portAccepts(8080));
  return server;
}

// Starts a gateway on `port` with more `args`; with `synced`, waits until it
// has the server's history.
export async function startGateway({ synced = true, port = 8081, args = [] } = {}) {
  const gateway = new Child(binary('VELMORIN_WEB_BINARY'), ['--listen', `127.0.0.1:${port}`, ...args]);
  gateway.url = `http://127.0.0.1:${port}`;
  await waitFor('the gateway to listen', () => portAccepts(port));
  if (synced) {
    await waitFor('the gateway to reach the chat server',
      async () => (await fetch(`${gateway.url}/api/history`)).status === 200);
  }
  return gateway;
}

// Sends a message with the command-line client `velmorin send`.
export async function sendWithClient(sender, text) {
  const client = new Child(binary('VELMORIN_CLIENT_BINARY'), ['send', '--as', sender, text]);
  const { code } = await client.exited;
  if (code !== 0) throw new Error(`velmorin send failed (${code}): ${client.output}`);
}

export async function post(body, contentType = 'application/json') {
  const response = await fetch(`${gatewayUrl}/api/messages`, {
    method: 'POST',
    headers: { 'Content-Type': contentType },
    body: typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body),
  });
  return { status: response.status, headers: response.headers, body: await response.json() };
}

// Posts a message from "poster" through the balancer; its HTTP status.
export async function postThroughBalancer(text) {
  const response = await fetch(`${balancerUrl}/api/messages`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ Sender: 'poster', Content: text }),
  });
  return response.status;
}

// How many event streams a gateway (from startGateway) serves, by its metrics.
export async function eventStreamsOn(gateway) {
  const metrics = readExposition(await (await fetch(`${gateway.url}/metrics`)).text());
  return sampleValue(metrics, 'velmorin_web_event_streams');
}

export async function history(query = '') {
  const response = await fetch(`${gatewayUrl}/api/history${query}`);
  return { status: response.status, headers: response.headers, body: await response.json() };
}

// One event stream of the gateway, read as it comes: every event with its
// fields (event, id, data) and comments, in order.
export class EventReader {
  constructor(query = '', headers = {}, base = gatewayUrl) {
    this.events = [];
    this.ended = false;
    this.error = null;  // how the stream failed, when it did not end normally
    this.controller = new AbortController();
    // Resolved once the stream has ended, however it ended.
    this.finished = new Promise((resolve) => { this.finish = resolve; });
    this.opened = fetch(`${base}/api/events${query}`, { headers, signal: this.controller.signal })
      .then((response) => {
        this.response = response;
        if (response.ok) this.pump(response.body);
        else this.end(null);
        return response;
      }, (error) => {
        this.end(error);
        throw error;
      });
  }

  end(error) {
    this.error = error;
    this.ended = true;
    this.finish();
  }

  async pump(body) {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = { event: 'message' };
          for (const line of block.split('\n')) {
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
            if (field === '') event.comment = value;
            else event[field] = value;
          }
          this.events.push(event);
        }
      }
    } catch (error) {
      this.end(error);  // aborted, or the connection failed
      return;
    }
    this.end(null);
  }

  // The message events so far, as {id, message}.
  messages() {
    return this.events.filter((e) => e.event === 'message' && e.data !== undefined)
      .map((e) => ({ id: Number(e.id), message: JSON.parse(e.data) }));
  }

  async waitFor(what, predicate, timeoutMs) {
    return waitFor(what, () => predicate(this), timeoutMs);
  }

  close() {
    this.controller.abort();
  }
}
