// The chat page in a real browser (Debian's chromium, driven by
// playwright-core) against the real gateway and chat server: two pages
// chatting, a message from the command-line client, markup shown as text,
// control characters shown as symbols, the form at phone width, a page that
// reconnects when the gateway restarts, pages that follow a chat server that
// goes away and comes back as a new process, and a long history: the page
// opens on its newest messages, renders a bounded window of it, brings older
// pages in as the reader scrolls up and goes back to the newest.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { isInView, launchBrowser, renderedRange } from './browser.mjs';
import { Child, gatewayUrl, history, post, sendWithClient, startGateway, startServer, waitFor } from './harness.mjs';

const patience = 15_000;
const mostRendered = 2000;  // the page's window of rendered messages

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
    assert.deepEqual(await renderedRange(bob), { count: all.length, first: 0, last: all.length - 1 });
    await awaitShown(ann, 'ann', 'back again');
    assert.deepEqual(await shown(ann), all);
    assert.deepEqual([...ann.errors, ...bob.errors], []);
  });

  test('control characters are shown as visible marks, tabs and line breaks as such', async () => {
    const sender = 'bell\u0007';
    const content = 'nul\u0000 esc\u001b[31m del\u007f next-line\u0085 cr\r tab\tline\nbreak';
    assert.equal((await post({ Sender: sender, Content: content })).status, 200);
    // In the text, the symbols of the Control Pictures block (or the name,
    // where it has none); on the screen, the name.
    const symbols = 'nul\u2400 esc\u241b[31m del\u2421 next-lineNEL cr\u240d tab\tline\nbreak';
    for (const page of [ann, bob]) {
      await awaitShown(page, 'bell\u2407', symbols);
      const marks = await log(page).locator('li').last().locator('.control').evaluateAll((spans) => spans
        .map((span) => [span.textContent, span.title, getComputedStyle(span, '::before').content,
          span.getBoundingClientRect().width > 0]));
      assert.deepEqual(marks, [['\u2407', 'U+0007', '"BEL"', true], ['\u2400', 'U+0000', '"NUL"', true],
        ['\u241b', 'U+001B', '"ESC"', true], ['\u2421', 'U+007F', '"DEL"', true],
        ['NEL', 'U+0085', '"NEL"', true], ['\u240d', 'U+000D', '"CR"', true]]);
    }
  });

  test('at phone width the name and message inputs fill the form', async () => {
    const boxes = await bob.evaluate(() => {
      const form = document.getElementById('composer');
      const style = getComputedStyle(form);
      const box = form.getBoundingClientRect();
      const inner = { left: box.left + parseFloat(style.paddingLeft),
        right: box.right - parseFloat(style.paddingRight) };
      return { inner, inputs: ['name', 'message'].map((id) => {
        const input = document.getElementById(id).getBoundingClientRect();
        return { id, left: input.left, right: input.right };
      }) };
    });
    assert.ok(boxes.inner.right - boxes.inner.left > 300, JSON.stringify(boxes));
    for (const input of boxes.inputs) {
      assert.ok(Math.abs(input.left - boxes.inner.left) <= 1 && Math.abs(input.right - boxes.inner.right) <= 1,
        `${input.id} spans the form: ${JSON.stringify(boxes)}`);
    }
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

// Appends `count` messages to the chat server's history with the load tool
// (beside the client program in the build), or through the gateway's API
// where the load tool was not built.
async function fill(count) {
  const tool = process.env.VELMORIN_BENCH_BINARY ||
    join(dirname(dirname(process.env.VELMORIN_CLIENT_BINARY)), 'bench', 'velmorin-bench');
  if (existsSync(tool)) {
    const load = new Child(tool, ['-q', '--fill', String(count), '--fill-size', '64', '-n', '1', '--mix', 'get']);
    const { code } = await load.exited;
    assert.equal(code, 0, load.output);
    return;
  }
  let sent = 0;
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (sent < count) {
      ++sent;
      assert.equal((await post({ Sender: 'fill', Content: 'x'.repeat(64) })).status, 200);
    }
  }));
}

// The rendered messages' indexes are consecutive.
function contiguous(page) {
  return page.evaluate(() => [...document.querySelectorAll('#messages > li')]
    .every((item, i, all) => i === 0 || Number(item.dataset.index) === Number(all[i - 1].dataset.index) + 1));
}

describe('the chat page beside a long history', () => {
  const longHistory = 5000;
  let newest;   // the index of the newest message
  let reader;   // a page opened on the long history

  before(async () => {
    // Counted in a page that follows the history as it grows: the frames,
    // and the changes that add messages to the list.
    await ann.evaluate(() => {
      window.counted = { frames: 0, additions: 0, added: 0 };
      new MutationObserver((records) => {
        for (const record of records) {
          if (record.addedNodes.length === 0) continue;
          ++window.counted.additions;
          window.counted.added += record.addedNodes.length;
        }
      }).observe(document.getElementById('messages'), { childList: true });
      const frame = () => {
        ++window.counted.frames;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await fill(longHistory);
    const marker = await post({ Sender: 'erin', Content: 'the newest of many' });
    assert.equal(marker.status, 200);
    newest = marker.body.Length - 1;
    assert.ok(newest >= longHistory);
  });

  test('opens on the newest message and renders a bounded window', async () => {
    reader = await openPage('erin');
    await waitFor('the newest message on screen', () => isInView(reader, newest), patience);
    const range = await renderedRange(reader);
    assert.equal(range.last, newest);
    assert.ok(range.count > 0 && range.count <= mostRendered, JSON.stringify(range));
    assert.ok(await contiguous(reader));
    assert.ok(await reader.getByRole('button', { name: /Back to the newest/ }).isHidden());
    // Pages that were open while the history grew follow it with a bounded window too.
    for (const page of [ann, bob]) {
      await waitFor('the newest message in an open page', () => isInView(page, newest), patience);
      const open = await renderedRange(page);
      assert.ok(open.count <= mostRendered && open.last === newest, JSON.stringify(open));
      assert.ok(await contiguous(page));
    }
    // Messages that come together go in together: at most one addition per frame.
    const counted = await ann.evaluate(() => window.counted);
    assert.ok(counted.added >= mostRendered, JSON.stringify(counted));
    assert.ok(counted.additions <= counted.frames + 1, JSON.stringify(counted));
  });

  test('scrolling up brings older pages in, holding the view, up to the first message', async () => {
    const scroller = reader.locator('main');
    for (;;) {
      // At the top, the first rendered message is where the reader looks.
      const { index, top } = await scroller.evaluate((main) => {
        main.scrollTop = 0;
        const item = main.querySelector('#messages > li');
        return { index: Number(item.dataset.index), top: item.getBoundingClientRect().top };
      });
      if (index === 0) break;
      const range = await waitFor('an older page', async () => {
        const now = await renderedRange(reader);
        return now.first < index && now;
      }, patience);
      assert.ok(range.count <= mostRendered, JSON.stringify(range));
      const held = await reader.evaluate((wanted) =>
        document.querySelector(`#messages > li[data-index="${wanted}"]`).getBoundingClientRect().top, index);
      assert.ok(Math.abs(held - top) <= 1, `message ${index} stays in place: ${top} then ${held}`);
    }
    const range = await renderedRange(reader);
    assert.equal(range.first, 0);
    assert.ok(range.count <= mostRendered && range.last < newest, JSON.stringify(range));
    assert.ok(await contiguous(reader));
    const shownFirst = await log(reader).locator('li').first().locator('.content').textContent();
    assert.equal(shownFirst, (await history('?after=0&limit=1')).body[0].Content);
  });

  test('a message that comes while scrolled far up is counted, and the way back shows the newest', async () => {
    await sendWithClient('carol', 'while erin reads old messages');
    const back = reader.getByRole('button', { name: /Back to the newest/ });
    await back.filter({ hasText: '(1 new)' }).waitFor({ timeout: patience });
    await back.click();
    await waitFor('the newest message on screen', () => isInView(reader, newest + 1), patience);
    await awaitShown(reader, 'carol', 'while erin reads old messages');
    assert.ok(await back.isHidden());
    const range = await renderedRange(reader);
    assert.ok(range.count <= mostRendered && range.last === newest + 1, JSON.stringify(range));
    assert.ok(await contiguous(reader));
  });

  test('a message sent while scrolled up brings the view back to it', async () => {
    await reader.locator('main').evaluate((main) => { main.scrollTop = 0; });
    await reader.getByRole('button', { name: /Back to the newest/ }).waitFor({ timeout: patience });
    await reader.getByLabel('Message').fill('back down');
    await reader.getByLabel('Message').press('Enter');
    await waitFor('the sent message on screen', () => isInView(reader, newest + 2), patience);
    await awaitShown(reader, 'erin', 'back down');
    assert.ok(await reader.getByRole('button', { name: /Back to the newest/ }).isHidden());
    assert.deepEqual([...ann.errors, ...bob.errors, ...reader.errors], []);
  });

  test('a page scrolled up in a long history follows a restarted server to its new history', async () => {
    await reader.locator('main').evaluate((main) => { main.scrollTop = 0; });
    await reader.getByRole('button', { name: /Back to the newest/ }).waitFor({ timeout: patience });
    await server.kill();
    server = await startServer();
    await sendWithClient('frank', 'a short new history');
    for (const page of [reader, ann]) {
      await waitFor('only the new history in the page', async () =>
        JSON.stringify(await shown(page)) === JSON.stringify([['frank', 'a short new history']]), patience);
      assert.deepEqual(await renderedRange(page), { count: 1, first: 0, last: 0 });
    }
    assert.ok(await reader.getByRole('button', { name: /Back to the newest/ }).isHidden());
    assert.deepEqual([...ann.errors, ...reader.errors], []);
  });
});
