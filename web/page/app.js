// The chat page: the newest messages and live ones from the gateway's event
// stream, older and newer pages from its JSON API, sending through the API.
// Message texts are only ever set as text.
//
// However long the history, the page holds a window of at most `windowSize`
// rendered messages, indexes [first, next) of the history. It opens on the
// newest (the stream starts `pageSize` messages before the end), brings older
// pages in as the reader scrolls up (holding what is on screen in place), and
// lets the oldest go when the window is full; scrolled far enough up, the
// newest go instead, and the page then lags behind the stream until the
// reader comes back down or asks for the newest. Arrivals are queued and
// rendered once per frame, in one fragment; layout is read once per frame or
// page at most, never per message.
'use strict';

const windowSize = 2000;  // the most messages rendered at any time
const pageSize = 200;     // messages asked for at a time, and the stream's start
const bottomSlack = 40;   // pixels from the end that still count as at the end
const retryDelay = 1000;  // milliseconds before a failed page is asked for again

const list = document.getElementById('messages');
const scroller = document.querySelector('main');
const newestButton = document.getElementById('newest');
const statusLine = document.getElementById('status');
const form = document.getElementById('composer');
const nameInput = document.getElementById('name');
const messageInput = document.getElementById('message');
const errorLine = document.getElementById('error');
const nameKey = 'velmorin.name';

let first = 0;        // index of the first rendered message
let next = 0;         // index after the last rendered message
let queued = [];      // [index, message] waiting for the next frame, contiguous from `next`
let end = 0;          // index after the last message rendered or queued
let received = 0;     // index after the last message the stream delivered
let following = true; // the view stays at the newest message as messages come
let seen = 0;         // index after the newest message shown while following
let generation = 0;   // raised when the window starts over; older answers are dropped
let busy = -1;        // the generation of the page request in flight, -1 when none
let frame = 0;
let source = null;
let streamOpen = false;
let serverOnline = true;

function showStatus() {
  if (!streamOpen) {
    statusLine.dataset.state = 'reconnecting';
    statusLine.textContent = 'Reconnecting…';
  } else if (!serverOnline) {
    statusLine.dataset.state = 'offline';
    statusLine.textContent = 'Chat server unreachable, retrying…';
  } else {
    statusLine.dataset.state = 'connected';
    statusLine.textContent = 'Connected';
  }
}

// Control characters other than tab and line feed, which would show as empty
// boxes or nothing at all.
const controls = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;
const controlsEverywhere = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;
const controlNames = [
  'NUL', 'SOH', 'STX', 'ETX', 'EOT', 'ENQ', 'ACK', 'BEL', 'BS', 'HT', 'LF', 'VT', 'FF', 'CR', 'SO', 'SI',
  'DLE', 'DC1', 'DC2', 'DC3', 'DC4', 'NAK', 'SYN', 'ETB', 'CAN', 'EM', 'SUB', 'ESC', 'FS', 'GS', 'RS', 'US'];
const c1Names = [
  'PAD', 'HOP', 'BPH', 'NBH', 'IND', 'NEL', 'SSA', 'ESA', 'HTS', 'HTJ', 'VTS', 'PLD', 'PLU', 'RI', 'SS2', 'SS3',
  'DCS', 'PU1', 'PU2', 'STS', 'CCH', 'MW', 'SPA', 'EPA', 'SOS', 'SGCI', 'SCI', 'CSI', 'ST', 'OSC', 'PM', 'APC'];

// A control character as text: its symbol of the Control Pictures block, or
// its name where that block has none. The page draws the name itself (fonts
// without that block would show empty boxes).
function controlMark(character) {
  const code = character.codePointAt(0);
  const mark = document.createElement('span');
  mark.className = 'control';
  mark.title = 'U+' + code.toString(16).toUpperCase().padStart(4, '0');
  if (code < 0x20) {
    mark.dataset.name = controlNames[code];
    mark.textContent = String.fromCodePoint(0x2400 + code);
  } else if (code === 0x7f) {
    mark.dataset.name = 'DEL';
    mark.textContent = '\u2421';
  } else {
    mark.dataset.name = c1Names[code - 0x80];
    mark.textContent = c1Names[code - 0x80];
  }
  return mark;
}

// Sets `text` as the text of `element`, each control character as its mark.
function setText(element, text) {
  if (!controls.test(text)) {
    element.textContent = text;
    return;
  }
  let at = 0;
  for (const match of text.matchAll(controlsEverywhere)) {
    if (match.index > at) element.append(text.slice(at, match.index));
    element.append(controlMark(match[0]));
    at = match.index + match[0].length;
  }
  if (at < text.length) element.append(text.slice(at));
}

function render(index, message) {
  const item = document.createElement('li');
  item.dataset.index = index;
  const sender = document.createElement('span');
  sender.className = 'sender';
  setText(sender, message.Sender);
  const content = document.createElement('span');
  content.className = 'content';
  setText(content, message.Content);
  item.append(sender, content);
  return item;
}

function fragmentOf(messages) {
  const fragment = document.createDocumentFragment();
  for (const [index, message] of messages) fragment.append(render(index, message));
  return fragment;
}

// Whether the window holds (or has queued) everything the stream delivered.
function live() {
  return end >= received;
}

function requestFrame() {
  if (!frame) frame = requestAnimationFrame(renderQueued);
}

// Queues message `index` when it continues the window; anything else is
// already shown, or comes later through a page of the history.
function enqueue(index, message) {
  if (index !== end) return;
  queued.push([index, message]);
  ++end;
  // A page that cannot render (a hidden tab has no frames) keeps no more than
  // it would show.
  if (queued.length > 2 * windowSize) queued = queued.slice(-windowSize);
  requestFrame();
}

function arrived(index, message) {
  if (index >= received) received = index + 1;
  // An empty window starts where the stream does, unless a page for it is
  // on its way.
  if (first === end && busy !== generation) first = next = end = index;
  enqueue(index, message);
  requestFrame();
}

// Once per frame: the queued messages go in as one fragment, the oldest leave
// when the window is full.
function renderQueued() {
  frame = 0;
  let batch = queued;
  queued = [];
  if (batch.length > 0 && batch[0][0] !== next) {
    // The queue was cut (more came than a window holds): start over at its start.
    list.replaceChildren();
    first = next = batch[0][0];
  }
  if (batch.length > windowSize) {
    batch = batch.slice(-windowSize);
    list.replaceChildren();
    first = next = batch[0][0];
  }
  if (batch.length > 0) {
    const overflow = next - first + batch.length - windowSize;
    if (following || overflow <= 0) {
      list.append(fragmentOf(batch));
      next += batch.length;
      if (overflow > 0) dropOldest(overflow);
      if (following) {
        scroller.scrollTop = scroller.scrollHeight;
        seen = next;
      }
    } else {
      // The reader is up in the window: the oldest may leave only when they
      // are out of sight above; otherwise the window stops here for now.
      const stays = list.children[overflow];
      const removed = stays ? stays.offsetTop - list.firstElementChild.offsetTop : 0;
      if (stays && stays.offsetTop < scroller.scrollTop) {
        list.append(fragmentOf(batch));
        next += batch.length;
        dropOldest(overflow);
        scroller.scrollTop -= removed;
      } else {
        end = next;
      }
    }
  }
  checkEdges();
}

// Removes the `count` oldest rendered messages.
function dropOldest(count) {
  const range = document.createRange();
  range.setStartBefore(list.firstElementChild);
  range.setEndAfter(list.children[count - 1]);
  range.deleteContents();
  first += count;
}

// Removes the `count` newest rendered messages, and what is queued after them.
function dropNewest(count) {
  const range = document.createRange();
  range.setStartBefore(list.children[list.children.length - count]);
  range.setEndAfter(list.lastElementChild);
  range.deleteContents();
  next -= count;
  queued = [];
  end = next;
}

async function fetchPage(from, limit) {
  const response = await fetch(`/api/history?after=${from}&limit=${limit}`);
  if (!response.ok) throw new Error(response.statusText);
  const messages = await response.json();
  return messages.slice(0, limit).map((message, i) => [from + i, message]);
}

// One page request at a time: `load` runs with the generation it started in;
// when it fails the edges are looked at again after retryDelay, and when it
// ends they are looked at at once, unless a resync came meanwhile.
async function loadPage(load) {
  const started = generation;
  busy = started;
  try {
    await load(started);
  } catch {
    setTimeout(checkEdges, retryDelay);
    return;
  } finally {
    if (busy === started) busy = -1;
  }
  if (started === generation) checkEdges();
}

// Brings in the page before the window, holding what is on screen in place.
async function loadOlder() {
  if (busy === generation || first === 0 || first === next) return;
  const from = Math.max(0, first - pageSize);
  await loadPage(async (started) => {
    const page = await fetchPage(from, first - from);
    if (started !== generation || first === next || page.at(-1)?.[0] !== first - 1) return;
    const anchor = list.firstElementChild;
    const before = anchor.offsetTop;
    const overflow = next - from - windowSize;
    if (overflow > 0) {
      following = false;
      dropNewest(overflow);
    }
    list.prepend(fragmentOf(page));
    first = from;
    if (following) scroller.scrollTop = scroller.scrollHeight;
    else scroller.scrollTop += anchor.offsetTop - before;
  });
}

// Brings in the page after the window (when the window lags behind).
async function loadNewer() {
  if (busy === generation || live()) return;
  await loadPage(async (started) => {
    const page = await fetchPage(end, pageSize);
    if (started !== generation) return;
    // A gateway whose copy of the history lags behind the stream's has
    // nothing yet.
    if (page.length === 0) throw new Error('not there yet');
    for (const [index, message] of page) enqueue(index, message);
  });
}

// What the reader's position asks for: older or newer pages, whether the
// view follows the newest, whether the way back to the newest is offered.
function checkEdges() {
  const top = scroller.scrollTop;
  const view = scroller.clientHeight;
  const below = scroller.scrollHeight - top - view;
  // Queued messages are not laid out yet: the reader is at the end only of
  // what was there before them.
  following = below < bottomSlack && (following || (live() && queued.length === 0));
  if (following) seen = end;
  if (top < view) loadOlder();
  if (below < view && !live()) loadNewer();
  showNewestButton();
}

function showNewestButton() {
  const unseen = received - seen;
  newestButton.hidden = following;
  newestButton.textContent = unseen > 0 ? `Back to the newest (${unseen} new)` : 'Back to the newest';
}

// Drops the window; it starts again at `index`.
function startOver(index) {
  ++generation;
  list.replaceChildren();
  queued = [];
  first = next = end = index;
}

function backToNewest() {
  following = true;
  seen = received;
  if (live()) {
    scroller.scrollTop = scroller.scrollHeight;
  } else {
    startOver(Math.max(0, received - pageSize));
    loadNewer();
  }
  showNewestButton();
  messageInput.focus();
}

function connect() {
  // The browser resumes with Last-Event-ID by itself (which the gateway
  // prefers to "tail"); after a stream has been given up, a new one starts
  // where the stream was, or at the newest messages.
  const start = received > 0 ? 'after=' + received : 'tail=' + pageSize;
  source = new EventSource('/api/events?' + start);
  source.onopen = () => {
    streamOpen = true;
    showStatus();
  };
  source.onmessage = (event) => arrived(Number(event.lastEventId), JSON.parse(event.data));
  source.addEventListener('resync', () => {
    // Another history (a restarted chat server), which the stream now sends
    // from its start.
    startOver(0);
    received = seen = 0;
    following = true;
    showNewestButton();
  });
  source.addEventListener('status', (event) => {
    serverOnline = JSON.parse(event.data).Online;
    showStatus();
  });
  source.onerror = () => {
    streamOpen = false;
    showStatus();
    if (source.readyState === EventSource.CLOSED) {
      source.close();
      setTimeout(connect, 1000);
    }
  };
}

async function send() {
  const name = nameInput.value.trim();
  if (name === '') {
    errorLine.textContent = 'Enter your name first.';
    nameInput.focus();
    return;
  }
  localStorage.setItem(nameKey, name);
  const content = messageInput.value;
  if (content === '') return;
  try {
    const response = await fetch('/api/messages', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ Sender: name, Content: content }),
    });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      errorLine.textContent = 'Not sent: ' + (body.error || response.statusText);
      return;
    }
    errorLine.textContent = '';
    messageInput.value = '';
    // One's own message is shown with the newest.
    if (!following) backToNewest();
  } catch {
    errorLine.textContent = 'Not sent: the gateway cannot be reached.';
  }
  messageInput.focus();
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  send();
});
nameInput.addEventListener('change', () => localStorage.setItem(nameKey, nameInput.value.trim()));
scroller.addEventListener('scroll', checkEdges, { passive: true });
newestButton.addEventListener('click', backToNewest);

nameInput.value = localStorage.getItem(nameKey) || '';
(nameInput.value ? messageInput : nameInput).focus();
showNewestButton();
connect();
