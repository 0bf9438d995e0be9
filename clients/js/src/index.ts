// Velmorin's chat protocol for Node 20: a client over one TCP connection,
// with any number of calls in flight. No runtime dependency.
export { CallError, Client, ConnectionError, ReplyError, TimeoutError } from './client.js';
export type { ConnectOptions, Message } from './client.js';
