// The client: one connection, any number of calls in flight on it, each
// response paired with its request by Seq.
//
//   const client = await Client.connect({ host: 'localhost', port: 8080 });
//   const history = await client.sendMessage('ann', 'hi');
//   client.close();

import net from 'node:net';

import { CallProtocol, ConnectionEnded, type Outcome } from './calls.js';
import { GET_HISTORY, GET_HISTORY_ARGS, GET_HISTORY_REPLY, SEND_MESSAGE, SEND_MESSAGE_ARGS, SEND_MESSAGE_REPLY } from './records.js';
import type { LocalType } from './types.js';
import { binaryFromText, textFromBinary } from './wire.js';

export interface Message {
  sender: string;
  content: string;
}

export interface ConnectOptions {
  host?: string;
  port?: number;
  /** For connecting and for each call's answer; default 10000. */
  timeoutMs?: number;
}

/** The server answered a call with an error; `text` is its error text, e.g.
 * "rpc: can't find method ChatServer.Ping". */
export class CallError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = 'CallError';
  }
}

/** The server cannot be reached, or the connection broke or was closed. */
export class ConnectionError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ConnectionError';
  }
}

/** No answer came within the call's time limit. */
export class TimeoutError extends Error {
  constructor(message = 'no reply from the server in time') {
    super(message);
    this.name = 'TimeoutError';
  }
}

/** A reply arrived that this client cannot read; the connection goes on. */
export class ReplyError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = 'ReplyError';
  }
}

const SYSTEM_TEXTS: Record<string, string> = {
  ECONNREFUSED: 'Connection refused',
  ECONNRESET: 'Connection reset by peer',
  EPIPE: 'Broken pipe',
  EHOSTUNREACH: 'No route to host',
  ENETUNREACH: 'Network is unreachable',
  ETIMEDOUT: 'Connection timed out',
  ENOTFOUND: 'Host not found',
  EAI_AGAIN: 'Host not found (non-authoritative), try again later',
};

function why(error: Error & { code?: string }): string {
  return (error.code && SYSTEM_TEXTS[error.code]) || error.message;
}

function show(host: string, port: number): string {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

function messagesOf(value: any): Message[] {
  return (value.History as any[]).map((m) => ({ sender: textFromBinary(m.Sender), content: textFromBinary(m.Content) }));
}

interface Waiter {
  resolve: (value: any) => void;
  reject: (error: Error) => void;
  timer: unknown;
}

export class Client {
  private protocol = new CallProtocol();
  private waiting = new Map<bigint, Waiter>();
  private ended: string | null = null;

  private constructor(private readonly socket: net.Socket, private readonly timeoutMs: number) {
    socket.on('data', (data) => {
      this.protocol.feed(data);
      this.drain();
    });
    socket.on('end', () => {
      this.protocol.closeInput();
      this.drain();
      this.end('connection closed by the server');
    });
    socket.on('error', (error) => this.end('connection lost: ' + why(error)));
    socket.on('close', () => this.end('connection closed by the server'));
  }

  static connect(options: ConnectOptions = {}): Promise<Client> {
    const host = options.host ?? 'localhost';
    const port = options.port ?? 8080;
    const timeoutMs = options.timeoutMs ?? 10000;
    const where = show(host, port);
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host, port });
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new ConnectionError(`cannot connect to ${where}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      const failed = (error: Error & { code?: string }) => {
        clearTimeout(timer);
        socket.destroy();
        reject(new ConnectionError(`cannot connect to ${where}: ${why(error)}`));
      };
      socket.once('error', failed);
      socket.once('connect', () => {
        clearTimeout(timer);
        socket.removeListener('error', failed);
        socket.setNoDelay(true);
        socket.setKeepAlive(true);
        resolve(new Client(socket, timeoutMs));
      });
    });
  }

  /** Appends a message; resolves to the whole history, oldest first. */
  async sendMessage(sender: string, content: string): Promise<Message[]> {
    const args = { Sender: binaryFromText(sender), Content: binaryFromText(content) };
    return messagesOf(await this.call(SEND_MESSAGE, SEND_MESSAGE_ARGS, args, SEND_MESSAGE_REPLY));
  }

  /** The whole history, oldest first. */
  async getHistory(): Promise<Message[]> {
    return messagesOf(await this.call(GET_HISTORY, GET_HISTORY_ARGS, {}, GET_HISTORY_REPLY));
  }

  close(): void {
    this.end('connection closed');
    this.socket.destroy();
  }

  /** A call of any method (exported for tests and tools). */
  call(method: string, argsType: LocalType, args: object, replyType: LocalType): Promise<any> {
    if (this.ended !== null) return Promise.reject(new ConnectionError(this.ended));
    const [seq, data] = this.protocol.request(method, argsType, args, replyType);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(seq);
        this.protocol.forget(seq);
        reject(new TimeoutError());
      }, this.timeoutMs);
      this.waiting.set(seq, { resolve, reject, timer });
      this.socket.write(data);
    });
  }

  private drain(): void {
    try {
      let outcome: Outcome | null;
      while ((outcome = this.protocol.nextOutcome()) !== null) this.finish(outcome);
    } catch (e) {
      if (!(e instanceof ConnectionEnded)) throw e;
      this.end(e.message);
      this.socket.destroy();
    }
  }

  private finish(outcome: Outcome): void {
    const waiter = this.waiting.get(outcome.seq);
    if (!waiter) return;
    this.waiting.delete(outcome.seq);
    clearTimeout(waiter.timer);
    if (outcome.error !== undefined) waiter.reject(new CallError(textFromBinary(outcome.error)));
    else if (outcome.badReply !== undefined) waiter.reject(new ReplyError(textFromBinary(outcome.badReply)));
    else if (outcome.lost !== undefined) waiter.reject(new ConnectionError(outcome.lost));
    else waiter.resolve(outcome.value);
  }

  private end(reason: string): void {
    if (this.ended === null) this.ended = reason;
    const waiting = this.waiting;
    this.waiting = new Map();
    for (const waiter of waiting.values()) {
      clearTimeout(waiter.timer);
      waiter.reject(new ConnectionError(this.ended));
    }
  }
}
