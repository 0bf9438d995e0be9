// Debian's chromium driven by the pinned playwright-core, as the browser test
// and the page benchmark start it, and what they ask of the chat page.
import { chromium } from 'playwright-core';

// Chromium from the system, with nothing that reaches out to the network on
// its own (this machine's network refuses such connections). Playwright gives
// each run a fresh profile directory of its own.
export const launchOptions = {
  executablePath: process.env.VELMORIN_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: false,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
};

export function launchBrowser() {
  return chromium.launch(launchOptions);
}

// The indexes of the first and last rendered message and how many are
// rendered ({count: 0} when none).
export function renderedRange(page) {
  return page.evaluate(() => {
    const items = document.querySelectorAll('#messages > li');
    if (items.length === 0) return { count: 0 };
    return { count: items.length, first: Number(items[0].dataset.index),
      last: Number(items[items.length - 1].dataset.index) };
  });
}

// Whether message `index` is rendered and wholly inside the visible part of
// the message list.
export function isInView(page, index) {
  return page.evaluate((wanted) => {
    const item = document.querySelector(`#messages > li[data-index="${wanted}"]`);
    if (!item) return false;
    const box = item.getBoundingClientRect();
    const view = document.querySelector('main').getBoundingClientRect();
    return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
  }, index);
}
