// The few Node 20 interfaces this package uses, declared here so that it
// builds with the TypeScript compiler alone (no type packages).
declare module 'node:net' {
  export interface Socket {
    write(data: Uint8Array): boolean;
    end(): void;
    destroy(): void;
    setNoDelay(noDelay?: boolean): this;
    setKeepAlive(enable?: boolean, initialDelay?: number): this;
    on(event: 'data', listener: (data: Uint8Array) => void): this;
    on(event: 'end' | 'close' | 'drain' | 'connect', listener: () => void): this;
    on(event: 'error', listener: (error: Error & { code?: string }) => void): this;
    once(event: 'connect' | 'close' | 'drain', listener: () => void): this;
    once(event: 'error', listener: (error: Error & { code?: string }) => void): this;
    removeListener(event: string, listener: (...args: never[]) => void): this;
  }
  export function connect(options: { host: string; port: number }): Socket;
}

declare function setTimeout(callback: () => void, ms: number): unknown;
declare function clearTimeout(handle: unknown): void;

declare class TextEncoder {
  encode(text: string): Uint8Array;
}
declare class TextDecoder {
  constructor(label?: string, options?: { fatal?: boolean });
  decode(bytes: Uint8Array): string;
}

declare const Buffer: {
  from(buffer: ArrayBufferLike, byteOffset: number, length: number): { toString(encoding: 'latin1'): string };
};
