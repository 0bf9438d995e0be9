// From a post on one gateway to its event on another: opens an event stream
// on the second gateway (from the newest message on), then posts COUNT
// messages on the first one at a time, each a random pause (up to 300 ms)
// after the one before has arrived, so that posts do not keep step with the
// relays' polls, and prints the percentiles of the time from sending a post
// to reading its event.
//
//   node redis_tier_latency.mjs POST_GATEWAY_URL STREAM_GATEWAY_URL COUNT
const [postBase, streamBase, countText] = process.argv.slice(2);
const count = Number(countText ?? 200);

const response = await fetch(`${streamBase}/api/events?tail=0`);
if (!response.ok) throw new Error(`event stream: ${response.status}`);
const reader = response.body.getReader();
const decoder = new TextDecoder();
let buffer = '';
const waiting = new Map();  // text -> resolve

(async () => {
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const data = block.split('\n').find((line) => line.startsWith('data: '));
      if (!data) continue;
      const content = JSON.parse(data.slice(6)).Content;
      waiting.get(content)?.(performance.now());
    }
  }
})();

const times = [];
for (let i = 0; i < count; ++i) {
  await new Promise((resolve) => setTimeout(resolve, Math.random() * 300));
  const text = `latency ${i} ${Date.now()}`;
  const arrived = new Promise((resolve) => waiting.set(text, resolve));
  const sent = performance.now();
  const answer = await fetch(`${postBase}/api/messages`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ Sender: 'bench', Content: text }),
  });
  if (!answer.ok) throw new Error(`post: ${answer.status}`);
  times.push((await arrived) - sent);
  waiting.delete(text);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
console.log(`post on one gateway to its event on another (${count} posts): ` +
  `p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, max ${times.at(-1).toFixed(1)} ms`);
process.exit(0);
