// The call protocol of one connection, without any I/O: requests are encoded
// with a fresh Seq each (0, 1, 2, ...), the bytes the server sends are fed
// in, and responses come out paired with their requests by Seq.
//
// A response is a Response header and then the reply record, or the
// EmptyBody record when the header carries an error text. A header that
// cannot be read ends the connection (ConnectionEnded); a reply that cannot
// be read fails its call only.

import { DecodeError, NeedInput, StreamDecoder } from './decoder.js';
import { StreamEncoder } from './encoder.js';
import { REQUEST, RESPONSE } from './records.js';
import type { LocalType } from './types.js';
import { binaryFromText } from './wire.js';

export class ConnectionEnded extends Error {}

/** How one call ended: with `value`, the server's `error` text, a reply this
 * client cannot read (`badReply`), or the connection ending inside it (`lost`). */
export interface Outcome {
  seq: bigint;
  value?: any;
  error?: string;
  badReply?: string;
  lost?: string;
}

/** Why the connection ended, for a reading failure `text`. */
export function connectionEndText(text: string): string {
  if (text === 'EOF') return 'connection closed by the server';
  if (text === 'unexpected EOF') return 'connection closed by the server in the middle of a response';
  if (text.startsWith('codec: ') || text === 'invalid message length' || text === 'extra data in buffer') {
    return 'bad response from the server: ' + text;
  }
  return 'connection lost: ' + text;
}

export class CallProtocol {
  readonly encoder = new StreamEncoder();
  readonly decoder = new StreamDecoder();
  nextSeq = 0n;
  private waiting = new Map<bigint, LocalType>();
  private header: any = null;

  /** The Seq and the bytes of a new request. */
  request(method: string, argsType: LocalType, args: object, replyType: LocalType): [bigint, Uint8Array] {
    const seq = this.nextSeq++;
    const head = this.encoder.writeValue(REQUEST, { ServiceMethod: binaryFromText(method), Seq: seq });
    const body = this.encoder.writeValue(argsType, args);
    const data = new Uint8Array(head.length + body.length);
    data.set(head);
    data.set(body, head.length);
    this.waiting.set(seq, replyType);
    return [seq, data];
  }

  /** A call nobody waits for any more: its response is dropped. */
  forget(seq: bigint): void { this.waiting.delete(seq); }

  feed(data: Uint8Array): void { this.decoder.feed(data); }
  closeInput(): void { this.decoder.closeInput(); }

  /** The next finished call, or null when more input is needed. */
  nextOutcome(): Outcome | null {
    for (;;) {
      if (!this.decoder.ready()) return null;
      if (this.header === null) {
        try {
          this.header = this.decoder.readValue(RESPONSE);
        } catch (e) {
          if (e instanceof NeedInput) return null;
          if (e instanceof DecodeError) throw new ConnectionEnded(connectionEndText(e.text));
          throw e;
        }
      }
      const header = this.header;
      const seq: bigint = header.Seq;
      const replyType = this.waiting.get(seq);
      if (header.Error !== '' || replyType === undefined) {
        try {
          this.decoder.skipValue();
        } catch (e) {
          if (e instanceof NeedInput) return null;
          if (!(e instanceof DecodeError)) throw e;
        }
        this.header = null;
        if (replyType === undefined) continue; // nobody waits for it
        this.waiting.delete(seq);
        return { seq, error: header.Error };
      }
      let value;
      try {
        value = this.decoder.readValue(replyType);
      } catch (e) {
        if (e instanceof NeedInput) return null;
        if (!(e instanceof DecodeError)) throw e;
        this.header = null;
        this.waiting.delete(seq);
        if (this.decoder.inputClosed) return { seq, lost: connectionEndText(e.text) };
        return { seq, badReply: e.text };
      }
      this.header = null;
      this.waiting.delete(seq);
      return { seq, value };
    }
  }
}
