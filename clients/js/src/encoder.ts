// The writer of one outgoing value stream.
//
// writeValue(localType, value) gives the bytes of one top-level value: first
// the descriptions of the types that this stream has not described yet, each
// a message of its own, then the message that holds the value. Types are
// numbered from 64 in the order in which this encoder first needs them (a
// record before its fields' types, a list after its element), which is also
// the order of a fresh process; a new encoder, like a new connection, starts
// from nothing.

import { BOOL, BYTES, FIRST_USER_ID, FLOAT, INT, LocalType, STRING, UINT, follow } from './types.js';
import { ByteWriter, floatToUnsigned, frame } from './wire.js';

const BUILTIN_IDS: Partial<Record<string, number>> = { bool: BOOL, int: INT, uint: UINT, float: FLOAT, bytes: BYTES, string: STRING };

interface RegistryEntry { id: number; name: string; fields: Array<[string, number]>; elem: number }

function writtenForm(t: LocalType): string {
  if (t.kind === 'record') return `${t.pkg}.${t.name}`;
  if (t.kind === 'list') return '[]' + writtenForm(follow(t.elem!));
  return t.kind === 'bytes' ? '[]uint8' : t.kind;
}

/** The numbering of local types and their wire names. */
export class TypeRegistry {
  private nextId = FIRST_USER_ID;
  private entries = new Map<LocalType, RegistryEntry>();

  resolve(t: LocalType): RegistryEntry {
    const f = follow(t);
    return this.build(f, f.kind === 'record' ? f.name : '');
  }

  private build(t: LocalType, name: string): RegistryEntry {
    const builtin = BUILTIN_IDS[t.kind];
    if (builtin !== undefined) return { id: builtin, name: t.kind, fields: [], elem: 0 };
    const known = this.entries.get(t);
    if (known) {
      if (known.id === 0) known.id = this.nextId++; // a list met again while it is being built
      return known;
    }
    const e: RegistryEntry = { id: 0, name, fields: [], elem: 0 };
    this.entries.set(t, e);
    if (t.kind === 'record') {
      e.id = this.nextId++;
      for (const [fieldName, fieldType] of t.fields) {
        const ft = follow(fieldType);
        const own = ft.kind === 'record' ? ft.name : '';
        e.fields.push([fieldName, this.build(ft, own || writtenForm(ft)).id]);
      }
    } else {
      const elem = follow(t.elem!);
      e.elem = this.build(elem, elem.kind === 'record' ? elem.name : '').id;
      if (e.id === 0) e.id = this.nextId++;
    }
    return e;
  }
}

function description(t: LocalType, e: RegistryEntry): Uint8Array {
  const w = new ByteWriter();
  w.signed(-e.id);
  w.unsigned(t.kind === 'record' ? 3 : 2); // the member Record or List
  w.unsigned(1); // Common
  if (e.name) {
    w.unsigned(1);
    w.text(e.name);
    w.unsigned(1);
  } else {
    w.unsigned(2);
  }
  w.signed(e.id);
  w.byte(0); // end of Common
  if (t.kind === 'record') {
    if (e.fields.length > 0) {
      w.unsigned(1);
      w.unsigned(e.fields.length);
      for (const [fieldName, id] of e.fields) {
        w.unsigned(1);
        w.text(fieldName);
        w.unsigned(1);
        w.signed(id);
        w.byte(0);
      }
    }
  } else if (e.elem) {
    w.unsigned(1);
    w.signed(e.elem);
  }
  w.byte(0); // end of the member record
  w.byte(0); // end of the TypeDescription
  return w.result();
}

function isZero(t: LocalType, v: any): boolean {
  if (t.kind === 'record') return false;
  if (t.kind === 'optional') return v === null || v === undefined;
  if (t.kind === 'list') return v.length === 0;
  return !v;
}

export class StreamEncoder {
  private described = new Set<LocalType>();
  constructor(private readonly registry = new TypeRegistry()) {}

  writeValue(type: LocalType, value: any): Uint8Array {
    const t = follow(type);
    const out = new ByteWriter();
    this.ensureDescribed(t, out);
    const payload = new ByteWriter();
    payload.signed(this.registry.resolve(t).id);
    if (t.kind === 'record') {
      this.record(t, value, payload);
    } else {
      payload.byte(0);
      this.value(t, value, payload);
    }
    out.raw(frame(payload.result()));
    return out.result();
  }

  private ensureDescribed(t: LocalType, out: ByteWriter): void {
    if (this.described.has(t)) return;
    this.described.add(t);
    if (t.kind !== 'record' && t.kind !== 'list') return;
    out.raw(frame(description(t, this.registry.resolve(t))));
    const inner = t.kind === 'record' ? t.fields.map(([, ft]) => follow(ft)) : [follow(t.elem!)];
    for (const it of inner) if (it.kind === 'record' || it.kind === 'list') this.ensureDescribed(it, out);
  }

  private record(t: LocalType, value: any, out: ByteWriter): void {
    let last = -1;
    t.fields.forEach(([name, ft], number) => {
      let v = value ? value[name] : undefined;
      if (v === undefined || v === null || isZero(ft, v)) {
        if (follow(ft).kind !== 'record') return;
        v = v ?? {};
      }
      out.unsigned(number - last);
      last = number;
      this.value(follow(ft), v, out);
    });
    out.byte(0);
  }

  private value(t: LocalType, v: any, out: ByteWriter): void {
    switch (t.kind) {
      case 'record': this.record(t, v, out); break;
      case 'list':
        out.unsigned(v.length);
        for (const item of v) this.value(follow(t.elem!), item, out);
        break;
      case 'string': case 'bytes': out.text(v); break;
      case 'bool': out.byte(v ? 1 : 0); break;
      case 'int': out.signed(v); break;
      case 'float': out.unsigned(floatToUnsigned(v)); break;
      default: out.unsigned(v);
    }
  }
}
