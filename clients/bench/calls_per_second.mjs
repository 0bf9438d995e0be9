// GetHistory calls per second of the TypeScript client (clients/js/dist) on
// one connection with N calls in flight:
//
//   node calls_per_second.mjs IN_FLIGHT SECONDS
//
// Prints one number. Information, not a test.
import { Client } from '../js/dist/index.js';

const inFlight = Number(process.argv[2] ?? 1);
const seconds = Number(process.argv[3] ?? 3);
const client = await Client.connect({ host: '127.0.0.1', port: 8080 });
await client.getHistory();
let done = 0;
const start = performance.now();
const end = start + seconds * 1000;
async function worker() {
  while (performance.now() < end) {
    await client.getHistory();
    done++;
  }
}
await Promise.all(Array.from({ length: inFlight }, worker));
console.log(Math.round(done / ((performance.now() - start) / 1000)));
client.close();
