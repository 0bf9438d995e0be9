// The chat page in a real browser (Debian's chromium, driven by
// playwright-core) against the real gateway and chat server: two pages
// chatting, a message from the command-line client, markup shown as text,
// a page that reconnects when the gateway restarts, and pages that follow a
// chat server that goes away and comes back as a new process.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { isInView, launchBrowser, renderedRange } from './browser.mjs';
import { gatewayUrl, history, sendWithClient, startGateway, startServer, waitFor } from './harness.mjs';

const patience = 15_000;

let server;
let gateway;
let browser;
let ann;
let bob;

async function openPage(name, viewport = { width: 900, height: 640 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (error) => { page.errors.push(error); });
  page.errors = [];
  await page.goto(`${gatewayUrl}/`);
  await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor({ timeout: patience });
  await page.getByLabel('Name').fill(name);
  return page;
}

function log(page) {
  return page.getByRole('log');
}

// The messages the page shows, as [sender, content].
async function shown(page) {
  return log(page).locator('li').evaluateAll((items) => items.map((item) => [
    item.querySelector('.sender').textContent, item.querySelector('.content').textContent]));
}

async function awaitShown(page, sender, content, timeout = patience) {
  await waitFor(`"${content}" in the page`, async () => (await shown(page))
    .some(([s, c]) => s === sender && c === content), timeout);
}

before(async () => {
  server = await startServer();
  gateway = await startGateway();
  browser = await launchBrowser();
  ann = await openPage('ann');
  bob = await openPage('bob', { width: 390, height: 760 });  // a phone
});

after(async () => {
  await browser?.close();
  await gateway?.stop();
  await server?.stop();
});

describe('the chat page', () => {
  test('two pages chat: Enter and the Send button both send', async () => {
    await ann.getByLabel('Message').fill('hello bob');
    await ann.getByLabel('Message').press('Enter');
    await awaitShown(ann, 'ann', 'hello bob');
    await awaitShown(bob, 'ann', 'hello bob');
    assert.equal(await ann.getByLabel('Message').inputValue(), '', 'the input is cleared');

    await bob.getByLabel('Message').fill('hi ann');
    await bob.getByRole('button', { name: 'Send' }).click();
    await awaitShown(ann, 'bob', 'hi ann');
    await awaitShown(bob, 'bob', 'hi ann');
    assert.deepEqual(await shown(ann), await shown(bob));
  });

  test('works from the keyboard and at phone width', async () => {
    await bob.getByLabel('Name').focus();
    await bob.keyboard.press('Tab');
    assert.equal(await bob.evaluate(() => document.activeElement.id), 'message');
    await bob.keyboard.type('typed only');
    await bob.keyboard.press('Tab');
    assert.equal(await bob.evaluate(() => document.activeElement.textContent), 'Send');
    await bob.keyboard.press('Enter');
    await awaitShown(ann, 'bob', 'typed only');
    const width = await bob.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `no sideways scrolling at phone width (${width})`);
    const button = await bob.getByRole('button', { name: 'Send' }).boundingBox();
    assert.ok(button.x + button.width <= 390);
  });

  test('a message sent with velmorin send appears in both pages within a second', async () => {
    await sendWithClient('carol', 'from the terminal');
    const sent = Date.now();
    await Promise.all([awaitShown(ann, 'carol', 'from the terminal', 1000),
      awaitShown(bob, 'carol', 'from the terminal', 1000)]);
    assert.ok(Date.now() - sent <= 1000);
  });

  test('markup and scripts in a message are shown as text, and nothing runs', async () => {
    const title = await ann.title();
    const content = '<img src=x onerror="window.pwned=1;document.title=\'pwned\'">' +
      '<script>window.pwned=2</script><b>not bold</b>';
    const sender = '<i>mallory</i>';
    await ann.getByLabel('Name').fill(sender);
    await ann.getByLabel('Message').fill(content);
    await ann.getByLabel('Message').press('Enter');
    for (const page of [ann, bob]) {
      await awaitShown(page, sender, content);
      assert.equal(await log(page).locator('img, script, b, i').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.equal(await page.title(), title);
    }
    await ann.getByLabel('Name').fill('ann');
  });

  test('the name is asked once and remembered', async () => {
    await ann.getByLabel('Name').press('Tab');  // a change is stored
    await ann.reload();
    assert.equal(await ann.getByLabel('Name').inputValue(), 'ann');
    await ann.getByRole('status').filter({ hasText: 'Connected' }).waitFor({ timeout: patience });
    assert.deepEqual(await shown(ann), await shown(bob), 'the history after a reload');
  });

  test('pages show that they reconnect when the gateway restarts, and miss nothing', async () => {
    // Ended while it serves both pages' streams: a clean exit.
    assert.deepEqual(await gateway.stop(), { code: 0, signal: null });
    for (const page of [ann, bob]) {
      await page.getByRole('status').filter({ hasText: 'Reconnecting' }).waitFor({ timeout: patience });
    }
    await sendWithClient('carol', 'while the gateway was away');
    gateway = await startGateway();
    for (const page of [ann, bob]) {
      await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor({ timeout: patience });
      await awaitShown(page, 'carol', 'while the gateway was away');
    }
    await ann.getByLabel('Message').fill('back again');
    await ann.getByLabel('Message').press('Enter');
    await awaitShown(bob, 'ann', 'back again');
    const all = (await history()).body.map((m) => [m.Sender, m.Content]);
    assert.deepEqual(await shown(bob), all, 'every message once, in order');
    await awaitShown(ann, 'ann', 'back again');
    assert.deepEqual(await shown(ann), all);
    assert.deepEqual([...ann.errors, ...bob.errors], []);
  });

  test('a screenshot of the page for the README', async () => {
    const path = process.env.VELMORIN_SCREENSHOT;
    if (!path) return;
    mkdirSync(dirname(path), { recursive: true });
    await ann.getByLabel('Message').fill('');
    await ann.screenshot({ path });
  });

  test('pages show when the chat server is away, and follow a restarted one', async () => {
    // The server dies; a new one can take the port at once.
    await server.kill();
    for (const page of [ann, bob]) {
      await page.getByRole('status').filter({ hasText: 'unreachable' }).waitFor({ timeout: patience });
    }
    server = await startServer();
    await sendWithClient('dave', 'a new history');
    for (const page of [ann, bob]) {
      await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor({ timeout: patience });
      await waitFor('only the new history in the page', async () =>
        JSON.stringify(await shown(page)) === JSON.stringify([['dave', 'a new history']]));
    }
    assert.deepEqual([...ann.errors, ...bob.errors], []);
  });
});
