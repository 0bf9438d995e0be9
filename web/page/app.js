// The chat page: history and live messages from the gateway's event stream,
// sending through its JSON API. Message texts are only ever set as text.
'use strict';

const list = document.getElementById('messages');
const scroller = document.querySelector('main');
const statusLine = document.getElementById('status');
const form = document.getElementById('composer');
const nameInput = document.getElementById('name');
const messageInput = document.getElementById('message');
const errorLine = document.getElementById('error');
const nameKey = 'velmorin.name';

let next = 0;            // index of the next message to show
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

function addMessage(index, message) {
  if (index !== next) return;  // already shown, or not in order
  const item = document.createElement('li');
  const sender = document.createElement('span');
  sender.className = 'sender';
  sender.textContent = message.Sender;
  const content = document.createElement('span');
  content.className = 'content';
  content.textContent = message.Content;
  item.append(sender, content);
  const atBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 40;
  list.append(item);
  next = index + 1;
  if (atBottom) scroller.scrollTop = scroller.scrollHeight;
}

function connect() {
  // The browser resumes with Last-Event-ID by itself; after a stream has
  // been given up, a new one starts where the page is.
  source = new EventSource('/api/events?after=' + next);
  source.onopen = () => {
    streamOpen = true;
    showStatus();
  };
  source.onmessage = (event) => addMessage(Number(event.lastEventId), JSON.parse(event.data));
  source.addEventListener('resync', () => {
    list.replaceChildren();
    next = 0;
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

nameInput.value = localStorage.getItem(nameKey) || '';
(nameInput.value ? messageInput : nameInput).focus();
connect();
