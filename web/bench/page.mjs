// The chat page beside a long history: the chat server is filled with
// MESSAGES messages of 64 bytes (default 100,000, by the load tool), a gateway
// mirrors them, and Debian's headless chromium opens the page OPENS times
// (default 5, each in a fresh context). Reported: the time from the start of
// each opening until the newest message is on screen, the number of rendered
// messages after opening, while scrolling up through PAGES_UP pages of older
// messages (default 15) and after going back to the newest; the time from
// pressing Enter until the sent message is shown, for SENDS messages (default
// 10); and the resident memory of the gateway and of the server.
//
// Runs the real server and gateway in a network namespace of its own (needs
// root; `make bench-page` sets the binaries):
//   VELMORIN_SERVER_BINARY=build/server/velmorin-server \
//   VELMORIN_WEB_BINARY=build/web/velmorin-web \
//   VELMORIN_BENCH_BINARY=build/bench/velmorin-bench \
//   web/test/run_in_private_network.sh node web/bench/page.mjs
//
// The browser, the gateway and the server share the machine: the times
// include whatever else runs on it.
import { readFileSync } from 'node:fs';

import { isInView, launchBrowser, renderedRange } from '../test/browser.mjs';
import { Child, gatewayUrl, startGateway, startServer, waitFor } from '../test/harness.mjs';

const messages = Number(process.env.MESSAGES || 100_000);
const opens = Number(process.env.OPENS || 5);
const pagesUp = Number(process.env.PAGES_UP || 15);
const sends = Number(process.env.SENDS || 10);
const patience = 120_000;

function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

function progress(text) {
  process.stderr.write(`page bench: ${text}\n`);
}

function summary(values, unit) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor((sorted.length - 1) / 2)];
  const round = (v) => (unit === 'ms' ? Math.round(v) : v);
  return `median ${round(median)} ${unit}, max ${round(sorted.at(-1))} ${unit} ` +
    `(${sorted.map(round).join(', ')})`;
}

// Waits in the page, frame by frame, until message `index` is on screen, and
// returns the page's clock then (milliseconds since its navigation started).
function newestShown(page, index) {
  return page.waitForFunction((wanted) => {
    const item = document.querySelector(`#messages > li[data-index="${wanted}"]`);
    if (!item) return false;
    const box = item.getBoundingClientRect();
    const view = document.querySelector('main').getBoundingClientRect();
    return box.top >= view.top - 1 && box.bottom <= view.bottom + 1 && performance.now();
  }, index, { polling: 'raf', timeout: patience }).then((handle) => handle.jsonValue());
}

const benchBinary = process.env.VELMORIN_BENCH_BINARY;
if (!benchBinary) throw new Error('VELMORIN_BENCH_BINARY is not set');

const server = await startServer();
let gateway;
let browser;
try {
  progress(`filling the history with ${messages} messages`);
  const fill = new Child(benchBinary, ['-q', '--fill', String(messages), '--fill-size', '64', '-n', '1',
    '--mix', 'get']);
  const { code } = await fill.exited;
  if (code !== 0) throw new Error(`the load tool failed (${code}): ${fill.output}`);

  gateway = await startGateway();
  const newest = messages - 1;
  await waitFor('the gateway to mirror the whole history', async () => {
    const response = await fetch(`${gatewayUrl}/api/history?after=${newest}&limit=1`);
    return response.ok && (await response.json()).length === 1;
  }, patience);
  const gatewayBefore = residentMiB(gateway.process.pid);

  browser = await launchBrowser();
  const openTimes = [];
  const wallTimes = [];
  const renderedAtOpen = [];
  let page;
  for (let i = 0; i < opens; ++i) {
    progress(`opening the page (${i + 1} of ${opens})`);
    await page?.context().close();
    const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
    page = await context.newPage();
    const started = Date.now();
    await page.goto(`${gatewayUrl}/`, { waitUntil: 'commit' });
    openTimes.push(await newestShown(page, newest));
    wallTimes.push(Date.now() - started);
    renderedAtOpen.push((await renderedRange(page)).count);
  }

  progress(`scrolling up through ${pagesUp} pages`);
  let mostRendered = 0;
  let oldestReached = newest;
  for (let i = 0; i < pagesUp; ++i) {
    const before = (await renderedRange(page)).first;
    await page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
    const range = await waitFor('an older page', async () => {
      const now = await renderedRange(page);
      return now.first < before && now;
    }, patience);
    mostRendered = Math.max(mostRendered, range.count);
    oldestReached = range.first;
  }
  await page.getByRole('button', { name: /Back to the newest/ }).click();
  await waitFor('the newest again', () => isInView(page, newest), patience);
  const renderedAfterReturn = (await renderedRange(page)).count;

  progress(`sending ${sends} messages from the page`);
  await page.getByLabel('Name').fill('bench');
  const sendTimes = [];
  for (let i = 0; i < sends; ++i) {
    const text = `sent from the page ${i}`;
    await page.getByLabel('Message').fill(text);
    const started = Date.now();
    await page.getByLabel('Message').press('Enter');
    await page.waitForFunction((wanted) => {
      const last = document.querySelector('#messages > li:last-child .content');
      return last !== null && last.textContent === wanted;
    }, text, { polling: 'raf', timeout: patience });
    sendTimes.push(Date.now() - started);
  }

  console.log(`history: ${messages} messages of 64 bytes`);
  console.log(`newest message on screen, from the start of opening the page: ${summary(openTimes, 'ms')}`);
  console.log(`  the same, as this driver saw it: ${summary(wallTimes, 'ms')}`);
  console.log(`rendered messages: ${Math.max(...renderedAtOpen)} after opening, at most ${mostRendered} ` +
    `while scrolling up ${pagesUp} pages (to index ${oldestReached}), ${renderedAfterReturn} back at the newest`);
  console.log(`a message sent from the page shown: ${summary(sendTimes, 'ms')}`);
  console.log(`resident memory: gateway ${gatewayBefore.toFixed(1)} MiB before the pages, ` +
    `${residentMiB(gateway.process.pid).toFixed(1)} MiB after; server ${residentMiB(server.process.pid).toFixed(1)} MiB`);
} finally {
  await browser?.close();
  await gateway?.stop();
  await server.stop();
}
