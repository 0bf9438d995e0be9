// The byte-level encodings of the value stream: unsigned and signed numbers,
// texts, and the length prefix of a message.
//
// Unsigned numbers below 128 are one byte; larger ones are a count byte
// (256 - n) followed by the n significant bytes, most significant first. A
// signed number i is written as the unsigned 2i (i >= 0) or 2(-i - 1) + 1
// (i < 0). Texts travel as byte strings; inside this package a text is a
// "binary string" whose characters are its bytes (0 to 255).

/** A message's payload is shorter than this; so are texts and byte strings. */
export const SIZE_LIMIT = 1n << 33n;
const U64 = (1n << 64n) - 1n;

export class ByteWriter {
  private bytes = new Uint8Array(64);
  length = 0;

  private room(n: number): void {
    if (this.length + n <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + n) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
  }

  byte(b: number): void {
    this.room(1);
    this.bytes[this.length++] = b;
  }

  unsigned(value: bigint | number): void {
    if (typeof value === 'number' && value < 0x80) {
      this.byte(value);
      return;
    }
    let v = BigInt(value);
    if (v < 0x80n) {
      this.byte(Number(v));
      return;
    }
    const body: number[] = [];
    while (v > 0n) {
      body.unshift(Number(v & 0xffn));
      v >>= 8n;
    }
    this.byte(256 - body.length);
    for (const b of body) this.byte(b);
  }

  signed(value: bigint | number): void {
    const i = BigInt(value);
    this.unsigned((i >= 0n ? i << 1n : ((-i - 1n) << 1n) | 1n) & U64);
  }

  /** A binary string: its length, then its bytes. */
  text(text: string): void {
    this.unsigned(text.length);
    this.room(text.length);
    for (let k = 0; k < text.length; k++) this.bytes[this.length++] = text.charCodeAt(k);
  }

  raw(bytes: Uint8Array): void {
    this.room(bytes.length);
    this.bytes.set(bytes, this.length);
    this.length += bytes.length;
  }

  result(): Uint8Array {
    return this.bytes.slice(0, this.length);
  }
}

/** The message that carries `payload`: its length, then the payload. */
export function frame(payload: Uint8Array): Uint8Array {
  const w = new ByteWriter();
  w.unsigned(payload.length);
  w.raw(payload);
  return w.result();
}

/** Bytes of the unsigned number beginning with `first` (1 to 9), or 0 for a
 * count byte from 0x80 to 0xF7, which is never written. */
export function unsignedSizeFromFirst(first: number): number {
  if (first < 0x80) return 1;
  if (first >= 0xf8) return 1 + 256 - first;
  return 0;
}

export function unsignedToSigned(u: bigint): bigint {
  return u & 1n ? -(u >> 1n) - 1n : u >> 1n;
}

/** `u` (0 <= u < 2^64) as a two's-complement 64-bit number. */
export function toInt64(u: bigint): bigint {
  return BigInt.asIntN(64, u);
}

export function toInt32(u: bigint): number {
  return Number(BigInt.asIntN(32, u));
}

export function unsignedToFloat(u: bigint): number {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, u, true); // the reversed byte order
  return view.getFloat64(0, false);
}

export function floatToUnsigned(value: number): bigint {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, value, false);
  return view.getBigUint64(0, true);
}

/** UTF-8 text as a binary string, and back (bytes that are not UTF-8 become
 * U+FFFD). */
export function binaryFromText(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let out = '';
  for (const b of bytes) out += String.fromCharCode(b);
  return out;
}

export function bytesOfBinary(binary: string): Uint8Array {
  const out = new Uint8Array(binary.length);
  for (let k = 0; k < binary.length; k++) out[k] = binary.charCodeAt(k);
  return out;
}

export function binaryOfBytes(bytes: Uint8Array): string {
  let out = '';
  for (let k = 0; k < bytes.length; k += 8192) {
    out += String.fromCharCode(...bytes.subarray(k, k + 8192));
  }
  return out;
}

export function textFromBinary(binary: string): string {
  return new TextDecoder('utf-8').decode(bytesOfBinary(binary));
}
