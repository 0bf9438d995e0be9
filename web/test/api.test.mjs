// The gateway's HTTP API against the real chat server: each endpoint, each
// error status, resuming event streams, slow viewers, and a chat server that
// goes away and comes back as a new process.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { afterEach, beforeEach, describe, test } from 'node:test';
import zlib from 'node:zlib';

import { readExposition, sampleValue } from './exposition_reader.mjs';
import {
  Child, EventReader, gatewayUrl, history, portAccepts, post, sendWithClient, startGateway, startServer,
  waitFor,
} from './harness.mjs';

let server;
let gateway;
const readers = [];

function reader(query, headers) {
  const r = new EventReader(query, headers);
  readers.push(r);
  return r;
}

beforeEach(async () => {
  server = await startServer();
  gateway = await startGateway();
});

afterEach(async () => {
  for (const r of readers.splice(0)) r.close();
  await gateway?.stop();
  await server?.stop();
});

describe('history and messages', () => {
  test('an empty history, then messages in order with their lengths', async () => {
    const empty = await history();
    assert.equal(empty.status, 200);
    assert.deepEqual(empty.body, []);
    assert.match(empty.headers.get('content-type'), /^application\/json/);

    assert.deepEqual((await post({ Sender: 'ann', Content: 'hi' })).body, { Success: true, Length: 1 });
    assert.deepEqual((await post({ Sender: 'bob', Content: 'hello' })).body, { Success: true, Length: 2 });
    const all = await history();
    assert.deepEqual(all.body, [{ Sender: 'ann', Content: 'hi' }, { Sender: 'bob', Content: 'hello' }]);
    assert.deepEqual((await history('?after=1')).body, [{ Sender: 'bob', Content: 'hello' }]);
    assert.deepEqual((await history('?after=2')).body, []);
    assert.deepEqual((await history('?after=99')).body, []);
  });

  test('texts are kept exactly: empty, non-ASCII, markup, line breaks, other fields ignored', async () => {
    const cases = [
      { Sender: '', Content: '' },
      { Sender: 'Zoë', Content: 'naïve ☕ 𝄞' },
      { Sender: '<b>', Content: '<script>alert(1)</script> & "quotes"' },
      { Sender: 'multi', Content: 'line one\nline two\r\n\ttab' },
    ];
    for (const message of cases) {
      const result = await post({ ...message, Extra: 5 });
      assert.equal(result.status, 200);
    }
    assert.deepEqual((await history()).body, cases);
  });

  test('a message sent with the command-line client shows up', async () => {
    await sendWithClient('carol', 'from the terminal');
    const seen = await waitFor('the message in the gateway',
      async () => (await history()).body.length === 1 && (await history()).body);
    assert.deepEqual(seen, [{ Sender: 'carol', Content: 'from the terminal' }]);
  });

  test('many posts at once each get their own length', async () => {
    const results = await Promise.all(Array.from({ length: 40 },
      (_, i) => post({ Sender: 'load', Content: `m${i}` })));
    assert.ok(results.every((r) => r.status === 200));
    assert.deepEqual(results.map((r) => r.body.Length).sort((a, b) => a - b),
      Array.from({ length: 40 }, (_, i) => i + 1));
    assert.equal((await history()).body.length, 40);
  });
});

describe('paging', () => {
  test('?after and ?limit give at most limit messages from after on', async () => {
    for (const text of ['a', 'b', 'c', 'd', 'e']) await post({ Sender: 's', Content: text });
    const contents = async (query) => (await history(query)).body.map((m) => m.Content);
    for (const [query, expected] of [
      ['', ['a', 'b', 'c', 'd', 'e']],
      ['?limit=2', ['a', 'b']],
      ['?after=1&limit=2', ['b', 'c']],
      ['?limit=2&after=4', ['e']],
      ['?after=3', ['d', 'e']],
      ['?after=5&limit=3', []],
      ['?after=99&limit=3', []],
      ['?limit=0', []],
      ['?limit=100000', ['a', 'b', 'c', 'd', 'e']],
    ]) {
      assert.deepEqual(await contents(query), expected, query);
    }
  });

  test('a limit above 1000 is cut to 1000', async () => {
    await Promise.all(Array.from({ length: 1005 }, (_, i) => post({ Sender: 's', Content: `${i}` })));
    assert.equal((await history('?limit=5000')).body.length, 1000);
    assert.equal((await history('?after=1000&limit=5000')).body.length, 5);
    assert.equal((await history()).body.length, 1005, 'without a limit, everything');
  });

  test('bad paging values are 400 with an error text', async () => {
    for (const query of ['?limit=-1', '?limit=x', '?limit=', '?limit', '?after=1&limit=1.5',
      '?limit=99999999999999999999']) {
      const result = await history(query);
      assert.equal(result.status, 400, query);
      assert.equal(typeof result.body.error, 'string', query);
    }
    for (const query of ['?tail=-1', '?tail=x', '?tail=']) {
      const events = await fetch(`${gatewayUrl}/api/events${query}`);
      assert.equal(events.status, 400, query);
      assert.equal(typeof (await events.json()).error, 'string', query);
    }
  });

  test('?tail=K starts a stream with the newest K messages, then goes on live', async () => {
    for (const text of ['a', 'b', 'c', 'd']) await post({ Sender: 's', Content: text });
    const two = reader('?tail=2');
    const all = reader('?tail=10');
    const none = reader('?tail=0');
    await two.waitFor('c and d', (s) => s.messages().length === 2);
    await all.waitFor('all four', (s) => s.messages().length === 4);
    await none.waitFor('the status', (s) => s.events.some((e) => e.event === 'status'));
    await post({ Sender: 's', Content: 'e' });
    await two.waitFor('e', (s) => s.messages().length === 3);
    await none.waitFor('e', (s) => s.messages().length === 1);
    assert.deepEqual(two.messages().map((m) => [m.id, m.message.Content]), [[2, 'c'], [3, 'd'], [4, 'e']]);
    assert.deepEqual(none.messages().map((m) => m.id), [4]);
    await all.waitFor('e', (s) => s.messages().length === 5);
    assert.deepEqual(all.messages().map((m) => m.id), [0, 1, 2, 3, 4]);
  });

  test('Last-Event-ID and ?after win over ?tail', async () => {
    for (const text of ['a', 'b', 'c', 'd']) await post({ Sender: 's', Content: text });
    const resumed = reader('?tail=1', { 'Last-Event-ID': '0' });
    const after = reader('?tail=1&after=1');
    await resumed.waitFor('b, c and d', (s) => s.messages().length === 3);
    await after.waitFor('b, c and d', (s) => s.messages().length === 3);
    assert.deepEqual(resumed.messages().map((m) => m.id), [1, 2, 3]);
    assert.deepEqual(after.messages().map((m) => m.id), [1, 2, 3]);
  });
});

describe('compression', () => {
  // A raw request, so that the body comes as the gateway sent it.
  function raw(path, headers = {}, method = 'GET') {
    return new Promise((resolve, reject) => {
      const request = http.request(`${gatewayUrl}${path}`, { method, headers }, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => resolve({ response, body: Buffer.concat(chunks) }));
      });
      request.on('error', reject);
      request.end();
    });
  }

  test('JSON answers and page files are gzip-encoded when asked, as they are when not', async () => {
    await post({ Sender: 'ann', Content: 'x'.repeat(500) });
    for (const path of ['/api/history', '/api/history?limit=1', '/healthz', '/nothing', '/', '/app.js',
      '/style.css']) {
      const plain = await raw(path);
      const gzipped = await raw(path, { 'Accept-Encoding': 'gzip, deflate' });
      assert.equal(plain.response.headers['content-encoding'], undefined, path);
      assert.equal(gzipped.response.headers['content-encoding'], 'gzip', path);
      assert.equal(gzipped.response.headers.vary, 'Accept-Encoding', path);
      assert.equal(Number(gzipped.response.headers['content-length']), gzipped.body.length, path);
      if (path === '/healthz') continue;  // its figures move
      assert.deepEqual(zlib.gunzipSync(gzipped.body), plain.body, path);
    }
    const refused = await raw('/api/history', { 'Accept-Encoding': 'gzip;q=0, identity' });
    assert.equal(refused.response.headers['content-encoding'], undefined);
  });

  test('event streams and metrics are not encoded', async () => {
    const metrics = await raw('/metrics', { 'Accept-Encoding': 'gzip' });
    assert.equal(metrics.response.headers['content-encoding'], undefined);
    const stream = reader('', { 'Accept-Encoding': 'gzip' });
    const response = await stream.opened;
    assert.equal(response.headers.get('content-encoding'), null);
    await stream.waitFor('the status', (s) => s.events.some((e) => e.event === 'status'));
  });
});

describe('command line', () => {
  for (const args of [['--bogus'], ['--keepalive', '0'], ['--keepalive', 'x'], ['extra'], ['--listen'],
    ['--listen', '0'], ['--listen', 'host:'], ['--listen', '[::1'], ['--server', 'a:0']]) {
    test(`${args.join(' ')} exits 2 with one line`, async () => {
      const child = new Child(process.env.VELMORIN_WEB_BINARY, args);
      const { code } = await child.exited;
      assert.equal(code, 2, child.output);
      assert.match(child.output, /^velmorin-web: [^\n]+\n$/);
    });
  }

  test('--help and --version exit 0', async () => {
    for (const args of [['--help'], ['--version']]) {
      const child = new Child(process.env.VELMORIN_WEB_BINARY, args);
      assert.equal((await child.exited).code, 0, args[0]);
    }
  });

  test('--listen with a bare port serves every address on it', async () => {
    const other = new Child(process.env.VELMORIN_WEB_BINARY, ['--listen', '8090']);
    try {
      await waitFor('the gateway on 8090', () => portAccepts(8090));
      await waitFor('an answer on 127.0.0.1',
        async () => (await fetch('http://127.0.0.1:8090/healthz')).status === 200);
      assert.match(other.output, /serving http:\/\/\*:8090\//);
      // Every address: the IPv6 loopback too, where the system has it.
      const v6 = await new Promise((resolve) => {
        const socket = net.connect({ host: '::1', port: 8090 });
        socket.once('connect', () => { socket.destroy(); resolve(true); });
        socket.once('error', (error) => resolve(error.code === 'EADDRNOTAVAIL' || error.code === 'ENETUNREACH' ? 'none' : false));
      });
      assert.notEqual(v6, false, 'refused on ::1');
    } finally {
      await other.stop();
    }
  });
});

describe('HTTP details', () => {
  test('HEAD is answered wherever GET is, with GET\'s header and no body', async () => {
    await post({ Sender: 'ann', Content: 'hi' });
    for (const path of ['/api/history', '/api/history?limit=1', '/healthz', '/metrics', '/', '/app.js']) {
      const get = await fetch(gatewayUrl + path, { headers: { 'Accept-Encoding': 'identity' } });
      const getBody = Buffer.from(await get.arrayBuffer());
      const head = await fetch(gatewayUrl + path, { method: 'HEAD', headers: { 'Accept-Encoding': 'identity' } });
      assert.equal(head.status, 200, path);
      assert.equal(head.headers.get('content-type'), get.headers.get('content-type'), path);
      assert.equal((await head.arrayBuffer()).byteLength, 0, path);
      if (path !== '/metrics' && path !== '/healthz') {
        assert.equal(Number(head.headers.get('content-length')), getBody.length, path);
      }
    }
    const events = await fetch(`${gatewayUrl}/api/events`, { method: 'HEAD' });
    assert.equal(events.status, 200);
    assert.match(events.headers.get('content-type'), /^text\/event-stream/);
    assert.equal((await fetch(`${gatewayUrl}/nothing`, { method: 'HEAD' })).status, 404);
    assert.equal((await fetch(`${gatewayUrl}/api/messages`, { method: 'HEAD' })).status, 405);
  });

  test('Expect: 100-continue is told to go on at once', async () => {
    // A client that waits for the 100 before it sends its body (as curl does
    // for a second) gets it straight after its header.
    const socket = net.connect({ host: '127.0.0.1', port: 8081 });
    await new Promise((resolve) => socket.once('connect', resolve));
    let received = '';
    socket.setEncoding('latin1');
    socket.on('data', (text) => { received += text; });
    const body = JSON.stringify({ Sender: 'ann', Content: 'continued' });
    socket.write(`POST /api/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n`
      + `Content-Length: ${body.length}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n`);
    await waitFor('the 100 Continue', () => received.startsWith('HTTP/1.1 100 Continue\r\n\r\n'), 5_000);
    assert.doesNotMatch(received, /200 OK/, 'no answer before the body');
    socket.write(body);
    await waitFor('the answer', () => /HTTP\/1.1 200 OK[\s\S]*"Success":true/.test(received));
    socket.destroy();
    // Too large a body is refused at once, without a 100.
    const big = net.connect({ host: '127.0.0.1', port: 8081 });
    let refused = '';
    big.setEncoding('latin1');
    big.on('data', (text) => { refused += text; });
    big.write('POST /api/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
      + `Content-Length: ${2 << 20}\r\nExpect: 100-continue\r\n\r\n`);
    await waitFor('the 413', () => refused.includes('413'), 5_000);
    assert.doesNotMatch(refused, /100 Continue/);
    big.destroy();
  });

  test('a closed event stream leaves the open-streams gauge at once', async () => {
    const streams = async () => sampleValue(readExposition(await (await fetch(`${gatewayUrl}/metrics`)).text()),
      'velmorin_web_event_streams');
    const stream = reader();
    await stream.waitFor('the status', (s) => s.events.some((e) => e.event === 'status'));
    await waitFor('one stream', async () => (await streams()) === 1);
    stream.close();
    // Well before the keep-alive comment (15 s) would find it closed.
    await waitFor('no stream', async () => (await streams()) === 0, 5_000);
  });
});

describe('errors', () => {
  const bad = [
    ['malformed JSON', '{"Sender":"a",', 'application/json', 400],
    ['a body that is not an object', '["a","b"]', 'application/json', 400],
    ['a missing Content', '{"Sender":"a"}', 'application/json', 400],
    ['a missing Sender', '{"Content":"a"}', 'application/json', 400],
    ['a Sender that is not a string', '{"Sender":1,"Content":"a"}', 'application/json', 400],
    ['a Content that is null', '{"Sender":"a","Content":null}', 'application/json', 400],
    ['invalid UTF-8', Buffer.from([...Buffer.from('{"Sender":"a","Content":"'), 0xff, 0xfe,
      ...Buffer.from('"}')]), 'application/json', 400],
    ['plain text', '{"Sender":"a","Content":"b"}', 'text/plain', 415],
    ['a form', 'Sender=a&Content=b', 'application/x-www-form-urlencoded', 415],
    ['a body over 1 MiB', JSON.stringify({ Sender: 'a', Content: 'x'.repeat(1 << 20) }),
      'application/json', 413],
  ];
  for (const [what, body, type, status] of bad) {
    test(`${what} is refused with ${status}`, async () => {
      const result = await post(typeof body === 'string' ? body : new Uint8Array(body), type);
      assert.equal(result.status, status);
      assert.equal(typeof result.body.error, 'string');
      assert.deepEqual((await history()).body, [], 'nothing was sent');
    });
  }

  test('JSON with a charset parameter is accepted', async () => {
    const result = await post({ Sender: 'a', Content: 'b' }, 'Application/JSON; charset=utf-8');
    assert.equal(result.status, 200);
  });

  test('unknown paths are 404 and wrong methods 405', async () => {
    for (const [method, path, status, allow] of [
      ['GET', '/nothing/here', 404],
      ['GET', '/api/nothing', 404],
      ['POST', '/api/history', 405, 'GET'],
      ['GET', '/api/messages', 405, 'POST'],
      ['DELETE', '/api/messages', 405, 'POST'],
      ['POST', '/api/events', 405, 'GET'],
      ['POST', '/', 405, 'GET'],
    ]) {
      const response = await fetch(gatewayUrl + path, { method });
      assert.equal(response.status, status, `${method} ${path}`);
      assert.equal(typeof (await response.json()).error, 'string');
      if (allow) assert.equal(response.headers.get('allow'), allow);
    }
  });

  test('a bad index is 400', async () => {
    assert.equal((await history('?after=-1')).status, 400);
    assert.equal((await history('?after=abc')).status, 400);
    const events = await fetch(`${gatewayUrl}/api/events`, { headers: { 'Last-Event-ID': 'x' } });
    assert.equal(events.status, 400);
  });

  test('no permissive cross-origin headers; the page may load only its own files', async () => {
    const api = await fetch(`${gatewayUrl}/api/history`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(api.headers.get('access-control-allow-origin'), null);
    const preflight = await fetch(`${gatewayUrl}/api/messages`, {
      method: 'OPTIONS',
      headers: { Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(preflight.headers.get('access-control-allow-origin'), null);
    assert.notEqual(preflight.status, 200);

    const page = await fetch(`${gatewayUrl}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    const policy = page.headers.get('content-security-policy');
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self'(;|$)/);
    assert.match(policy, /style-src 'self'(;|$)/);
    assert.doesNotMatch(policy, /unsafe/);
    assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
    assert.match(await page.text(), /<script src="\/app.js"/);
    const script = await fetch(`${gatewayUrl}/app.js`);
    assert.match(script.headers.get('content-type'), /^text\/javascript/);
  });
});

describe('event streams', () => {
  test('the history, then live messages, each with its index as id', async () => {
    await post({ Sender: 'ann', Content: 'one' });
    await post({ Sender: 'ann', Content: 'two' });
    const stream = reader();
    const response = await stream.opened;
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^text\/event-stream/);
    await stream.waitFor('the history', (s) => s.messages().length === 2);
    await post({ Sender: 'bob', Content: 'three' });
    await stream.waitFor('the live message', (s) => s.messages().length === 3);
    assert.deepEqual(stream.messages(), [
      { id: 0, message: { Sender: 'ann', Content: 'one' } },
      { id: 1, message: { Sender: 'ann', Content: 'two' } },
      { id: 2, message: { Sender: 'bob', Content: 'three' } },
    ]);
    assert.ok(stream.events.some((e) => e.event === 'status' && JSON.parse(e.data).Online === true));
  });

  test('Last-Event-ID and ?after resume with exactly the missed messages', async () => {
    for (const text of ['a', 'b', 'c', 'd']) await post({ Sender: 's', Content: text });
    const resumed = reader('', { 'Last-Event-ID': '1' });
    const after = reader('?after=3');
    const both = reader('?after=0', { 'Last-Event-ID': '2' });  // the header wins
    await resumed.waitFor('c and d', (s) => s.messages().length === 2);
    await after.waitFor('d', (s) => s.messages().length === 1);
    await both.waitFor('d', (s) => s.messages().length === 1);
    await post({ Sender: 's', Content: 'e' });
    await resumed.waitFor('e', (s) => s.messages().length === 3);
    assert.deepEqual(resumed.messages().map((m) => [m.id, m.message.Content]), [[2, 'c'], [3, 'd'], [4, 'e']]);
    await after.waitFor('e', (s) => s.messages().length === 2);
    assert.deepEqual(after.messages().map((m) => m.id), [3, 4]);
  });

  test('a resume point beyond the history is a resync from the start', async () => {
    await post({ Sender: 's', Content: 'only' });
    const stream = reader('', { 'Last-Event-ID': '41' });
    await stream.waitFor('the history from 0', (s) => s.messages().length === 1);
    const kinds = stream.events.filter((e) => e.data !== undefined && e.event !== 'status')
      .map((e) => e.event);
    assert.equal(kinds[0], 'resync');
    assert.equal(stream.events.find((e) => e.event === 'resync').id, '');
    assert.equal(stream.messages()[0].id, 0);
  });

  test('an idle stream gets a keep-alive comment after --keepalive seconds', async () => {
    await gateway.stop();
    gateway = await startGateway({ args: ['--keepalive', '1'] });
    const stream = reader();
    await stream.opened;
    const opened = Date.now();
    await stream.waitFor('a comment', (s) => s.events.some((e) => e.comment === 'keep-alive'));
    assert.ok(Date.now() - opened >= 900, 'not before its time');
    assert.equal(stream.messages().length, 0);
  });

  test('a thousand streams at once all get every message, once and in order', async () => {
    const count = 1000;
    const sockets = [];
    const texts = [];
    for (let i = 0; i < count; ++i) {
      const socket = net.connect({ host: '127.0.0.1', port: 8081 });
      texts.push('');
      socket.setEncoding('utf8');
      socket.on('data', (chunk) => { texts[i] += chunk; });
      socket.on('error', () => {});
      socket.write('GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
      sockets.push(socket);
    }
    try {
      await waitFor('every stream to be open', () => texts.every((t) => t.includes('event: status')), 60_000);
      // The streams are written by several threads: each must still see
      // every message exactly once, in the order of the history.
      const messages = 5;
      for (let i = 0; i < messages; ++i) await post({ Sender: 'all', Content: `to everyone ${i}` });
      const expected = Array.from({ length: messages },
        (_, i) => `id: ${i}\ndata: {"Sender":"all","Content":"to everyone ${i}"}\n\n`).join('');
      const events = (t) => t.slice(t.indexOf('id: 0\n')).replaceAll(': keep-alive\n\n', '');
      await waitFor('the messages at every stream',
        () => texts.every((t) => events(t).length >= expected.length), 60_000);
      const wrong = texts.filter((t) => !t.includes(expected) || events(t) !== expected);
      assert.equal(wrong.length, 0, `streams with other events: ${wrong.slice(0, 1).join('')}`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
  });

  test('a stalled viewer is dropped without holding up the others, and loses nothing on resume', async () => {
    const stalled = net.connect({ host: '127.0.0.1', port: 8081 });
    await new Promise((resolve) => stalled.once('connect', resolve));
    stalled.pause();
    stalled.write('GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    const live = reader();
    await live.opened;

    // Far more than the bound on what a viewer may have waiting, and than the
    // socket buffers hold.
    const count = 30;
    const big = 'x'.repeat(1_000_000);
    for (let i = 0; i < count; ++i) {
      assert.equal((await post({ Sender: 'big', Content: `${i}:${big}` })).status, 200);
    }
    await live.waitFor('every message at the live viewer', (s) => s.messages().length === count, 60_000);

    // The stalled viewer's connection has been ended: read what it got.
    let text = '';
    stalled.setEncoding('utf8');
    stalled.on('data', (chunk) => { text += chunk; });
    const closed = new Promise((resolve) => stalled.once('close', resolve));
    stalled.resume();
    await closed;
    const ids = [...text.matchAll(/^id: (\d+)\ndata: [^\n]*\n\n/gm)].map((m) => Number(m[1]));
    assert.ok(ids.length < count, `the stalled viewer was dropped (got ${ids.length})`);
    const last = ids.length ? ids[ids.length - 1] : -1;

    const resumed = reader('', { 'Last-Event-ID': String(last) });
    await resumed.waitFor('the rest', (s) => s.messages().length === count - 1 - last, 60_000);
    assert.deepEqual(resumed.messages().map((m) => m.id),
      Array.from({ length: count - 1 - last }, (_, i) => last + 1 + i));
  });
});

describe('a chat server that goes away', () => {
  test('502 while it is down; a restarted server is a resync announced to the streams', async () => {
    await post({ Sender: 'ann', Content: 'before' });
    await post({ Sender: 'ann', Content: 'restart' });
    const stream = reader();
    await stream.waitFor('the history', (s) => s.messages().length === 2);

    // The server dies; a new one can take the port at once.
    await server.kill();
    await stream.waitFor('the offline status',
      (s) => s.events.some((e) => e.event === 'status' && JSON.parse(e.data).Online === false));
    const refused = await post({ Sender: 'ann', Content: 'lost' });
    assert.equal(refused.status, 502);
    assert.equal(typeof refused.body.error, 'string');
    assert.equal((await history()).status, 502);

    server = await startServer();
    await waitFor('the gateway to find the new server', async () => (await history()).status === 200);
    assert.deepEqual((await history()).body, []);
    assert.deepEqual((await post({ Sender: 'bob', Content: 'after' })).body, { Success: true, Length: 1 });

    await stream.waitFor('the new message', (s) => s.messages().some((m) => m.message.Content === 'after'));
    const names = stream.events.map((e) => e.event);
    const resync = names.indexOf('resync');
    assert.ok(resync > 0, 'a resync event');
    const afterResync = stream.events.slice(resync + 1).filter((e) => e.event === 'message');
    assert.deepEqual(afterResync.map((e) => [e.id, JSON.parse(e.data).Content]), [['0', 'after']]);
  });

  test('a gateway started before the server answers 502, then serves once it is up', async () => {
    await gateway.stop();
    await server.stop();
    gateway = await startGateway({ synced: false });
    const stream = reader();
    const online = (s) => s.events.filter((e) => e.event === 'status').map((e) => JSON.parse(e.data).Online);
    await stream.waitFor('the offline status', (s) => online(s).includes(false));
    assert.equal((await history()).status, 502);
    assert.equal((await post({ Sender: 'a', Content: 'b' })).status, 502);
    server = await startServer();
    await waitFor('the gateway to connect', async () => (await history()).status === 200);
    await stream.waitFor('the online status', (s) => online(s).at(-1) === true);
    assert.equal((await post({ Sender: 'a', Content: 'b' })).status, 200);
    await stream.waitFor('the message', (s) => s.messages().length === 1);
  });
});

async function metrics(url = gatewayUrl) {
  const response = await fetch(`${url}/metrics`);
  assert.equal(response.status, 200);
  assert.match(response.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  return readExposition(await response.text());
}

async function health() {
  const response = await fetch(`${gatewayUrl}/healthz`);
  return { status: response.status, body: await response.json() };
}

describe('operations', () => {
  test('the strict reader refuses what a scraper could misread', () => {
    const help = '# HELP x_total X.\n# TYPE x_total counter\n';
    for (const [what, text, why] of [
      ['no final line feed', `${help}x_total 1`, /line feed/],
      ['an empty line', `${help}\nx_total 1\n`, /empty line/],
      ['a bad name', '1x 1\n', /bad sample name/],
      ['a value that is no number', `${help}x_total one\n`, /not a number/],
      ['an unquoted label', `${help}x_total{a=b} 1\n`, /not quoted/],
      ['a bad escape', `${help}x_total{a="\\t"} 1\n`, /bad escape/],
      ['a repeated sample', `${help}x_total 1\nx_total 2\n`, /repeated/],
      ['a TYPE after the samples', 'y 1\n# TYPE y gauge\n', /after the samples/],
      ['a family split in two', 'a 1\nb 1\na{l="2"} 1\n', /not together/],
      ['a counter without _total', '# TYPE c counter\nc 1\n', /_total/],
      ['a histogram without +Inf', '# TYPE h histogram\nh_bucket{le="1"} 1\nh_sum 1\nh_count 1\n',
        /not \+Inf/],
      ['buckets that are not cumulative', '# TYPE h histogram\nh_bucket{le="1"} 2\n' +
        'h_bucket{le="+Inf"} 1\nh_sum 1\nh_count 1\n', /not cumulative/],
      ['a count that is not the +Inf bucket', '# TYPE h histogram\nh_bucket{le="+Inf"} 1\n' +
        'h_sum 1\nh_count 2\n', /differs from _count/],
    ]) {
      assert.throws(() => readExposition(text), why, what);
    }
    const good = readExposition(`${help}x_total{a="q\\"\\\\\\n"} 3\n# a comment\ng -Inf\n`);
    assert.equal(sampleValue(good, 'x_total', { a: 'q"\\\n' }), 3);
  });

  test('/metrics is well formed and counts streams, events, posts, the upstream and the history', async () => {
    const before = await metrics();
    for (const name of ['velmorin_web_event_streams', 'velmorin_web_events_sent_total',
      'velmorin_web_streams_dropped_total', 'velmorin_web_posts_total', 'velmorin_web_posts_in_flight',
      'velmorin_web_upstream_up', 'velmorin_web_upstream_reconnects_total',
      'velmorin_web_upstream_round_trip_seconds', 'velmorin_web_history_messages',
      'velmorin_web_resident_memory_bytes']) {
      assert.ok(before.has(name), `${name} is there`);
      assert.ok(before.get(name).help, `${name} has a help text`);
    }
    assert.equal(before.get('velmorin_web_upstream_round_trip_seconds').type, 'histogram');
    assert.equal(sampleValue(before, 'velmorin_web_upstream_up'), 1);
    assert.ok(sampleValue(before, 'velmorin_web_upstream_round_trip_seconds_count') > 0);
    assert.ok(sampleValue(before, 'velmorin_web_resident_memory_bytes') > 1 << 20);

    const stream = reader();
    await stream.opened;
    assert.equal((await post({ Sender: 'ann', Content: 'counted' })).status, 200);
    assert.equal((await post('{', 'application/json')).status, 400);
    assert.equal((await post('x', 'text/plain')).status, 415);
    await stream.waitFor('the message', (s) => s.messages().length === 1);
    const after = await waitFor('the event to be counted', async () => {
      const m = await metrics();
      return sampleValue(m, 'velmorin_web_events_sent_total') >= 1 && m;
    });
    assert.equal(sampleValue(after, 'velmorin_web_event_streams'), 1);
    assert.equal(sampleValue(after, 'velmorin_web_posts_total', { status: '200' }), 1);
    assert.equal(sampleValue(after, 'velmorin_web_posts_total', { status: '400' }), 1);
    assert.equal(sampleValue(after, 'velmorin_web_posts_total', { status: '415' }), 1);
    assert.equal(sampleValue(after, 'velmorin_web_posts_in_flight'), 0);
    assert.equal(sampleValue(after, 'velmorin_web_history_messages'), 1);
    assert.equal(sampleValue(after, 'velmorin_web_streams_dropped_total'), 0);
    assert.equal(sampleValue(after, 'velmorin_web_upstream_reconnects_total'), 0);
  });

  test('/healthz turns 503 within 5 s of the server\'s death and 200 within 5 s of its return', async () => {
    const up = await health();
    assert.equal(up.status, 200);
    assert.equal(up.body.status, 'ok');
    assert.equal(up.body.messages, 0);

    await server.kill();
    const down = await waitFor('503', async () => {
      const h = await health();
      return h.status === 503 && h;
    }, 5000);
    assert.equal(down.body.status, 'unavailable');
    assert.equal(typeof down.body.reason, 'string');
    assert.equal(sampleValue(await metrics(), 'velmorin_web_upstream_up'), 0);

    server = await startServer();
    await waitFor('200', async () => (await health()).status === 200, 5000);
    const m = await metrics();
    assert.equal(sampleValue(m, 'velmorin_web_upstream_up'), 1);
    assert.equal(sampleValue(m, 'velmorin_web_upstream_reconnects_total'), 1);
  });

  test('SIGTERM: streams end cleanly, a post in flight is answered, exit 0 within 5 s', async () => {
    await post({ Sender: 'ann', Content: 'before' });
    const stream = reader();
    await stream.waitFor('the history', (s) => s.messages().length === 1);

    // A post that waits for the chat server while the gateway is told to stop.
    server.freeze();
    const inFlight = post({ Sender: 'ann', Content: 'in flight' });
    await waitFor('the post to be in flight',
      async () => sampleValue(await metrics(), 'velmorin_web_posts_in_flight') === 1);
    const { exited } = gateway;
    gateway.terminate();
    const stopped = Date.now();
    await stream.waitFor('the stream to end', (s) => s.ended);
    assert.equal(stream.error, null, 'a normal end of the response');
    await waitFor('the listener to close', async () => !(await portAccepts(8081)));
    server.thaw();

    const answered = await inFlight;
    assert.equal(answered.status, 200);
    assert.deepEqual(answered.body, { Success: true, Length: 2 });
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.ok(Date.now() - stopped <= 5000, 'the gateway ended within 5 s');
    gateway = null;
  });

  test('SIGTERM amid a rush of connections: every connection ends and the exit is clean', async () => {
    // Connections are accepted on one thread and served on others: a stop
    // must find them wherever they are, arriving, reading or streaming.
    const count = 2000;
    const sockets = [];
    let streaming = 0;
    let closed = 0;
    for (let i = 0; i < count; ++i) {
      const socket = net.connect({ host: '127.0.0.1', port: 8081 });
      let open = false;
      socket.setEncoding('utf8');
      socket.on('data', (chunk) => {
        if (!open && chunk.includes('event: status')) {
          open = true;
          ++streaming;
        }
      });
      socket.on('error', () => {});
      socket.on('close', () => { ++closed; });
      // Half ask for a stream; the rest send half a request and wait.
      socket.write(i % 2 ? 'GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
        : 'GET /api/history HTTP/1.1\r\n');
      sockets.push(socket);
    }
    try {
      await waitFor('some streams to be open', () => streaming >= 100, 60_000);
      const { exited } = gateway;
      gateway.terminate();
      assert.deepEqual(await exited, { code: 0, signal: null });
      gateway = null;
      await waitFor('every connection to end', () => closed === count, 30_000);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
  });
});
