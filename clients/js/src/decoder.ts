// The reader of one incoming value stream.
//
// readValue(localType) reads the next top-level value into a fresh value of a
// local type, taking in the type descriptions that the peer sends ahead of it
// and matching the peer's record fields to the local ones by name;
// skipValue() reads the next top-level value and drops it. A failure throws
// DecodeError whose text is exactly the one the C++ decoder gives for the
// same stream; the next call starts at the next message.
//
// Input arrives through feed(); closeInput() says that the stream has ended.
// A call that needs bytes that have not arrived throws NeedInput and takes no
// effect: the same call can be repeated once more bytes have been fed.
//
// Nothing recurses on a peer's nesting: skipping keeps its own stack, and
// rule making stops at 10,000 levels ("invalid nesting depth").

import {
  BOOL, BYTES, COMPLEX, DESCRIPTION_T, FIELD_DESCRIPTION, FIELD_LIST, FIRST_USER_ID, FLOAT, INT, INTERFACE,
  LocalType, STRING, TYPE_DESCRIPTION, UINT, builtinDescription, descriptionFromValue, follow, localTypeName,
  nameOf, type Description,
} from './types.js';
import { SIZE_LIMIT, toInt32, toInt64, unsignedSizeFromFirst, unsignedToFloat, unsignedToSigned } from './wire.js';

const PREFIX = 'codec: ';
const SKIP_NESTING = 10000;
const FLT_MAX = 3.4028234663852886e38;

/** A stream that cannot be read; `text` is the error text (a binary string). */
export class DecodeError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = 'DecodeError';
  }
}

/** The call needs bytes that have not arrived yet; it took no effect. */
export class NeedInput extends Error {}

// The numbers below 128 as bigints, made once: most numbers on the wire are.
const SMALL: bigint[] = Array.from({ length: 128 }, (_, i) => BigInt(i));
// Unsigned numbers at or above this are negative as signed 64-bit numbers.
const NEGATIVE = 1n << 63n;

const codecError = (text: string) => new DecodeError(PREFIX + text);
const listExceeds = (count: bigint) =>
  codecError(`decoding array or slice: length exceeds input size (${count} elements)`);

class Source {
  data: Uint8Array = new Uint8Array(4096);
  end = 0;
  pos = 0;
  closed = false;
  wanted = 0;

  feed(chunk: Uint8Array): void {
    if (this.end + chunk.length > this.data.length) {
      // Bytes before `pos` belong to finished calls: drop them first.
      const live = this.end - this.pos;
      if (live + chunk.length <= this.data.length) {
        this.data.copyWithin(0, this.pos, this.end);
      } else {
        let size = this.data.length;
        while (size < live + chunk.length) size *= 2;
        const next = new Uint8Array(size);
        next.set(this.data.subarray(this.pos, this.end));
        this.data = next;
      }
      this.wanted = Math.max(0, this.wanted - this.pos);
      this.end = live;
      this.pos = 0;
    }
    this.data.set(chunk, this.end);
    this.end += chunk.length;
  }

  /** `n` bytes, or null at the end of a closed stream (which it then stays at). */
  take(n: number): Uint8Array | null {
    if (n > this.end - this.pos) {
      if (!this.closed) {
        this.wanted = this.pos + n;
        throw new NeedInput();
      }
      this.pos = this.end;
      return null;
    }
    const out = this.data.slice(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
}

class Message {
  data: Uint8Array = new Uint8Array(0);
  pos = 0;

  unread(): number { return this.data.length - this.pos; }
  atEnd(): boolean { return this.pos === this.data.length; }
  drop(): void { this.data = new Uint8Array(0); this.pos = 0; }

  readUnsigned(): bigint {
    const data = this.data, pos = this.pos;
    if (pos < data.length && data[pos] < 0x80) {
      this.pos = pos + 1;
      return SMALL[data[pos]];
    }
    if (pos >= data.length) throw new DecodeError('EOF');
    const size = unsignedSizeFromFirst(data[pos]);
    if (size === 0) {
      this.pos = pos + 1;
      throw codecError('encoded unsigned integer out of range');
    }
    if (size > data.length - pos) {
      this.pos = pos + 1;
      throw codecError(`invalid uint data length ${size - 1}: exceeds input size ${data.length - this.pos}`);
    }
    let v = 0n;
    for (let k = pos + 1; k < pos + size; k++) v = (v << 8n) | BigInt(data[k]);
    this.pos = pos + size;
    return v;
  }

  /** As readUnsigned, but a number cut off by the end of the message is
   * "unexpected EOF" and leaves nothing unread. */
  readFramedUnsigned(): bigint {
    if (this.pos < this.data.length) {
      const size = unsignedSizeFromFirst(this.data[this.pos]);
      if (size > 1 && size > this.data.length - this.pos) {
        this.pos = this.data.length;
        throw new DecodeError('unexpected EOF');
      }
    }
    return this.readUnsigned();
  }

  consume(n: number): string {
    const start = this.pos;
    this.pos += n;
    return Buffer.from(this.data.buffer, this.data.byteOffset + start, n).toString('latin1');
  }
}

// ---- skip rules ----------------------------------------------------------------

type Op = 'u' | 'uu' | 'bytes' | 'self' | 'iface' | 'array' | 'list' | 'map' | 'record';

class Rule {
  elem: Rule | null = null;
  key: Rule | null = null;
  fields: Array<Rule | null> = [];
  constructor(readonly op: Op, readonly id: number, readonly length: bigint = 0n) {}
}

const BUILTIN_RULES = new Map<number, Rule>([
  [BOOL, new Rule('u', BOOL)], [INT, new Rule('u', INT)], [UINT, new Rule('u', UINT)], [FLOAT, new Rule('u', FLOAT)],
  [BYTES, new Rule('bytes', BYTES)], [STRING, new Rule('bytes', STRING)], [COMPLEX, new Rule('uu', COMPLEX)],
  [INTERFACE, new Rule('iface', INTERFACE)],
]);

interface MakeFrame {
  id: number; level: number; rule: Rule; isRecord: boolean; desc: Description;
  next: number; children: number; height: number;
}

// ---- reading into local values ---------------------------------------------------

class Reader {
  plan: Plan | null = null;
  elem: Reader | null = null;
  constructor(readonly type: LocalType) {}
}

interface Entry { wireName: string; localName: string | null; reader: Reader | null; rule: Rule | null }

class Plan {
  entries: Entry[] = [];
  matched = 0;
  top: Reader | null = null;
  readonly localFields: number;
  constructor(readonly local: LocalType) {
    this.localFields = local.kind === 'record' ? local.fields.length : 0;
  }
}

export function zero(t: LocalType): any {
  switch (t.kind) {
    case 'record': {
      const v: Record<string, unknown> = {};
      for (const [n, ft] of t.fields) v[n] = zero(ft);
      return v;
    }
    case 'list': return [];
    case 'optional': return null;
    case 'string': case 'bytes': return '';
    case 'bool': return false;
    case 'float': return 0;
    default: return 0n;
  }
}

type Table<V> = Map<any, V>;

export class StreamDecoder {
  private source = new Source();
  private message = new Message();
  private received = new Map<number, Description>();
  private plans = new Map<LocalType, Map<number, Plan>>();
  private skipRecords = new Map<number, Rule>();
  private skipValues = new Map<number, Rule>();
  private remembered = new Map<number, [Rule, number]>();
  private tookDescription = false;
  private log: Array<[Table<unknown>, unknown]> = [];
  private descriptionPlan: Plan;

  /** `ownNames`: identifier -> rendering of this process's own types, for
   * two skipping texts. */
  constructor(private readonly ownNames = new Map<number, string>()) {
    this.descriptionPlan = this.planRecord(DESCRIPTION_T, TYPE_DESCRIPTION);
    this.log.length = 0;
  }

  feed(data: Uint8Array): void { this.source.feed(data); }
  closeInput(): void { this.source.closed = true; }
  get inputClosed(): boolean { return this.source.closed; }
  /** Bytes fed and not yet read. */
  remaining(): number { return this.source.end - this.source.pos; }

  /** False while a call that ran out of input would certainly run out again. */
  ready(): boolean { return this.source.closed || this.source.end >= this.source.wanted; }

  readValue(local: LocalType): any { return this.call(() => this.read(local)); }
  skipValue(): void { this.call(() => this.skip()); }

  private call<T>(body: () => T): T {
    this.message.drop();
    this.tookDescription = false;
    this.log.length = 0;
    const start = this.source.pos;
    try {
      return body();
    } catch (e) {
      if (e instanceof NeedInput) {
        this.undo(0);
        this.source.pos = start;
        this.message.drop();
      }
      throw e;
    } finally {
      this.log.length = 0;
    }
  }

  private undo(mark: number): void {
    while (this.log.length > mark) {
      const [table, key] = this.log.pop()!;
      table.delete(key);
    }
  }

  private add<V>(table: Table<V>, key: unknown, value: V): void {
    table.set(key, value);
    this.log.push([table as Table<unknown>, key]);
  }

  private planned<T>(make: () => T): T {
    const mark = this.log.length;
    try {
      return make();
    } catch (e) {
      if (e instanceof DecodeError) this.undo(mark);
      throw e;
    }
  }

  private read(local: LocalType): any {
    const id = this.readTypeId(false);
    let holder: any = null;
    while (local.kind === 'optional') {
      holder = zero(local.elem!);
      local = local.elem!;
    }
    if (local.kind === 'record') {
      const plan = this.planned(() => this.planRecord(local, id));
      if (plan.matched === 0 && plan.localFields > 0 && id >= FIRST_USER_ID && plan.entries.length > 0) {
        throw codecError('type mismatch: no fields matched compiling decoder for ' + local.name);
      }
      const value = holder ?? zero(local);
      this.decodeRecord(plan, value);
      return value;
    }
    const plan = this.planned(() => this.planValue(local, id));
    if (this.message.readUnsigned() !== 0n) throw codecError('decode: corrupted data: non-zero delta for singleton');
    return this.readLocal(plan.top!, zero(local), '', false);
  }

  private skip(): void {
    const id = this.readTypeId(false);
    let rule = this.skipRecords.get(id);
    if (rule) {
      this.apply(rule);
      return;
    }
    const d = this.received.get(id);
    if (d && d.record) {
      this.apply(this.planned(() => this.makeRule(id, 0, true)));
      return;
    }
    rule = this.skipValues.get(id);
    if (!rule) {
      const made = this.planned(() => this.makeRule(id, 1, false));
      this.add(this.skipValues, id, made);
      rule = made;
    }
    if (this.message.readUnsigned() !== 0n) throw codecError('decode: corrupted data: non-zero delta for singleton');
    this.apply(rule);
  }

  // ---- messages, descriptions and identifiers ----

  private nextMessage(): void {
    this.message.drop();
    const first = this.source.take(1);
    if (first === null) throw new DecodeError('EOF');
    const size = unsignedSizeFromFirst(first[0]);
    if (size === 0) throw codecError('encoded unsigned integer out of range');
    let length: bigint;
    if (size === 1) {
      length = BigInt(first[0]);
    } else {
      const rest = this.source.take(size - 1);
      if (rest === null) throw new DecodeError('unexpected EOF');
      length = 0n;
      for (const b of rest) length = (length << 8n) | BigInt(b);
    }
    if (length >= SIZE_LIMIT) throw new DecodeError('invalid message length');
    const payload = this.source.take(Number(length));
    if (payload === null) throw new DecodeError('unexpected EOF');
    this.message.data = payload;
    this.message.pos = 0;
  }

  private readTypeId(insideValue: boolean): number {
    const message = this.message;
    for (;;) {
      if (message.atEnd()) {
        try {
          this.nextMessage();
        } catch (e) {
          if (e instanceof DecodeError && this.tookDescription && e.text === 'EOF') {
            throw new DecodeError('unexpected EOF');
          }
          throw e;
        }
      }
      const raw = message.readFramedUnsigned();
      const value = toInt32(unsignedToSigned(raw));
      if (value >= 0) return value;
      this.receiveDescription(toInt32(BigInt(-value)));
      this.tookDescription = true;
      if (!message.atEnd()) {
        if (!insideValue) throw new DecodeError('extra data in buffer');
        message.readFramedUnsigned(); // the length of the next unit
      }
    }
  }

  private receiveDescription(id: number): void {
    if (id < FIRST_USER_ID || this.received.has(id)) throw codecError('duplicate type received');
    const value = zero(DESCRIPTION_T);
    this.decodeRecord(this.descriptionPlan, value);
    this.add(this.received, id, descriptionFromValue(value));
  }

  // ---- planning ----

  private compatible(declared: LocalType, wire: number, met: Array<[LocalType, number]>): boolean {
    const local = follow(declared);
    const d = this.received.get(wire);
    if (d && d.custom.length > 0) return false;
    for (const [mLocal, mWire] of met) if (mLocal === local) return mWire === wire;
    met.push([local, wire]);
    switch (local.kind) {
      case 'bool': return wire === BOOL;
      case 'int': return wire === INT;
      case 'uint': return wire === UINT;
      case 'float': return wire === FLOAT;
      case 'string': return wire === STRING;
      case 'bytes': return wire === BYTES;
      case 'record': return true;
      case 'list':
        if (wire === FIELD_LIST) return this.compatible(local.elem!, FIELD_DESCRIPTION, met);
        return !!d && !!d.list && this.compatible(local.elem!, d.list.elem, met);
      default: return false;
    }
  }

  private buildReader(local: LocalType, wire: number): Reader {
    const r = new Reader(local);
    if (local.kind === 'record') {
      r.plan = this.planRecord(local, wire);
    } else if (local.kind === 'list') {
      r.elem = this.buildReader(local.elem!, wire === FIELD_LIST ? FIELD_DESCRIPTION : this.received.get(wire)!.list!.elem);
    } else if (local.kind === 'optional') {
      r.elem = this.buildReader(local.elem!, wire);
    }
    return r;
  }

  private planTable(local: LocalType): Map<number, Plan> {
    let table = this.plans.get(local);
    if (!table) {
      table = new Map();
      this.plans.set(local, table);
    }
    return table;
  }

  private planRecord(local: LocalType, wire: number): Plan {
    const table = this.planTable(local);
    const found = table.get(wire);
    if (found) return found;
    let record = null;
    if (wire < FIRST_USER_ID) {
      const builtin = builtinDescription(wire);
      if (builtin && builtin.record) {
        record = builtin.record;
      } else if (!((wire >= BOOL && wire <= INTERFACE) || wire === FIELD_LIST)) {
        throw codecError('unknown type id or corrupted data');
      }
    } else {
      const d = this.received.get(wire);
      if (!d) throw codecError('unknown type id or corrupted data');
      record = d.record;
    }
    if (!record) {
      throw codecError('type mismatch in decoder: want struct type ' + localTypeName(local) + '; got non-struct');
    }
    const plan = new Plan(local);
    this.add(table, wire, plan);
    for (const f of record.fields) {
      if (!f.name) throw codecError('empty name for remote field of type ' + record.name);
      const target = local.field(f.name);
      if (target) {
        if (!this.compatible(target, f.id, [])) {
          throw codecError(`wrong type (${localTypeName(follow(target))}) for received field ${record.name}.${f.name}`);
        }
        plan.entries.push({ wireName: f.name, localName: f.name, reader: this.buildReader(target, f.id), rule: null });
        plan.matched++;
      } else {
        plan.entries.push({ wireName: f.name, localName: null, reader: null, rule: this.makeRule(f.id, 1, false) });
      }
    }
    return plan;
  }

  private planValue(local: LocalType, wire: number): Plan {
    const table = this.planTable(local);
    const found = table.get(wire);
    if (found) return found;
    if (!this.compatible(local, wire, [])) {
      throw codecError(`decoding into local type ${localTypeName(local)}, received remote type ${this.wireTypeName(wire)}`);
    }
    const plan = new Plan(local);
    this.add(table, wire, plan);
    plan.top = this.buildReader(local, wire);
    return plan;
  }

  private wireTypeName(wire: number): string {
    if (wire < FIRST_USER_ID) return nameOf(wire, this.ownNames);
    const d = this.received.get(wire);
    if (!d) return '<nil>';
    if (d.array) return d.array.name;
    if (d.map) return d.map.name;
    if (d.list) return d.list.name;
    if (d.record) return d.record.name;
    return d.custom.length > 0 ? d.custom[0] : '<nil>';
  }

  // ---- reading values ----

  private decodeRecord(plan: Plan, value: Record<string, any>): void {
    const message = this.message;
    const count = plan.entries.length;
    let current = -1;
    while (!message.atEnd()) {
      const delta = message.readUnsigned();
      if (delta >= NEGATIVE) throw codecError('decode: corrupted data: negative delta');
      if (delta === 0n) break;
      // Field counts are small: a delta beyond 2^32 is past the last field.
      if (current >= count - (delta > 0xffffffffn ? Infinity : Number(delta))) {
        throw codecError('bad data: field numbers out of bounds');
      }
      current += Number(delta);
      const entry = plan.entries[current];
      if (entry.localName !== null) {
        value[entry.localName] = this.readLocal(entry.reader!, value[entry.localName], entry.wireName, false);
      } else {
        this.apply(entry.rule!);
      }
    }
  }

  private readLocal(reader: Reader, current: any, name: string, element: boolean): any {
    const message = this.message;
    const t = reader.type;
    switch (t.kind) {
      case 'string': case 'bytes': {
        const n = message.readUnsigned();
        if (n >= SIZE_LIMIT || n > BigInt(message.unread())) {
          throw codecError(`bad ${localTypeName(t)} slice length: ${n}`);
        }
        return message.consume(Number(n));
      }
      case 'record':
        this.decodeRecord(reader.plan!, current);
        return current;
      case 'list':
        return this.readList(reader, name);
      case 'optional':
        return this.readLocal(reader.elem!, current ?? zero(t.elem!), name, element);
      default:
        break;
    }
    const v = message.readUnsigned();
    if (t.kind === 'bool') return v !== 0n;
    const bits = BigInt(t.bits);
    if (t.kind === 'uint') {
      if (bits < 64n && v >> bits) throw outOfRange(name, element);
      return v;
    }
    if (t.kind === 'int') {
      const s = unsignedToSigned(v);
      if (bits < 64n && !(s >= -(1n << (bits - 1n)) && s < (1n << (bits - 1n)))) throw outOfRange(name, element);
      return s;
    }
    let f = unsignedToFloat(v);
    if (t.bits === 32) {
      if (Number.isFinite(f) && Math.abs(f) > FLT_MAX) throw outOfRange(name, element);
      f = Math.fround(f);
    }
    return f;
  }

  private readList(reader: Reader, name: string): any[] {
    const message = this.message;
    const count = message.readUnsigned();
    const elem = reader.type.elem!;
    const size = BigInt(Math.max(elem.size, 1));
    if (count >> 63n || count > SIZE_LIMIT / size) {
      throw codecError(`${localTypeName(elem)} slice too big: ${count} elements of ${size} bytes`);
    }
    const out = [];
    for (let i = 0n; i < count; i++) {
      if (message.atEnd()) throw listExceeds(count);
      out.push(this.readLocal(reader.elem!, zero(elem), name, true));
    }
    return out;
  }

  // ---- skipping ----

  private makeRule(id: number, level: number, asRecord: boolean): Rule {
    const stack: MakeFrame[] = [];
    const inMaking = new Map<number, Rule>();
    let result: Rule | null = null;
    let resultHeight = 0;

    const enter = (tid: number, lvl: number, asRec: boolean): boolean => {
      if (lvl > SKIP_NESTING) throw new DecodeError('invalid nesting depth');
      if (!asRec) {
        const made = inMaking.get(tid) ?? BUILTIN_RULES.get(tid);
        if (made) {
          result = made;
          resultHeight = 1;
          return true;
        }
        const known = this.remembered.get(tid);
        if (known) {
          if (lvl > SKIP_NESTING - known[1] + 1) throw new DecodeError('invalid nesting depth');
          [result, resultHeight] = known;
          return true;
        }
      }
      const d = this.received.get(tid);
      if (!d) throw codecError('bad data: undefined type ' + nameOf(tid, this.ownNames));
      if (asRec || (!d.array && !d.map && !d.list && d.record)) {
        const existing = this.skipRecords.get(tid);
        if (existing) {
          result = existing;
          resultHeight = 1;
          return true;
        }
        const rule = new Rule('record', tid);
        rule.fields = d.record!.fields.map(() => null);
        this.add(this.skipRecords, tid, rule);
        stack.push({ id: tid, level: lvl, rule, isRecord: true, desc: d, next: 0, children: rule.fields.length, height: 0 });
        return false;
      }
      let rule: Rule, children: number;
      if (d.array) [rule, children] = [new Rule('array', tid, d.array.len), 1];
      else if (d.map) [rule, children] = [new Rule('map', tid), 2];
      else if (d.list) [rule, children] = [new Rule('list', tid), 1];
      else if (d.custom.length > 0) [rule, children] = [new Rule('self', tid), 0];
      else throw codecError("bad data: ignore can't handle type " + nameOf(tid, this.ownNames));
      inMaking.set(tid, rule);
      stack.push({ id: tid, level: lvl, rule, isRecord: false, desc: d, next: 0, children, height: 0 });
      return false;
    };

    let haveResult = enter(id, level, asRecord);
    while (stack.length > 0) {
      const frame = stack[stack.length - 1];
      if (haveResult) {
        frame.height = Math.max(frame.height, resultHeight);
        const index = frame.next - 1;
        if (frame.isRecord) frame.rule.fields[index] = result;
        else if (frame.rule.op === 'map' && index === 0) frame.rule.key = result;
        else frame.rule.elem = result;
        haveResult = false;
      }
      if (frame.next < frame.children) {
        const index = frame.next++;
        const d = frame.desc;
        let child: number;
        if (frame.isRecord) {
          const f = d.record!.fields[index];
          if (!f.name) throw codecError('empty name for remote field of type ' + d.record!.name);
          child = f.id;
        } else if (frame.rule.op === 'array') {
          child = d.array!.elem;
        } else if (frame.rule.op === 'map') {
          child = index === 0 ? d.map!.key : d.map!.elem;
        } else {
          child = d.list!.elem;
        }
        haveResult = enter(child, frame.level + 1, false);
        continue;
      }
      if (frame.isRecord) {
        result = frame.rule;
        resultHeight = 1;
      } else {
        inMaking.delete(frame.id);
        const height = 1 + frame.height;
        this.add(this.remembered, frame.id, [frame.rule, height] as [Rule, number]);
        result = frame.rule;
        resultHeight = height;
      }
      stack.pop();
      haveResult = true;
    }
    return result!;
  }

  private passLength(failure: string): bigint {
    const message = this.message;
    const n = message.readUnsigned();
    if (n >= SIZE_LIMIT || n > BigInt(message.unread())) throw codecError(failure);
    message.pos += Number(n);
    return n;
  }

  /** Passes over one value by `root` with a stack of its own: [rule, state,
   * count]; record: current field; list, array: elements left; map: entries
   * left * 2, plus 1 while the entry's element is due. */
  private apply(root: Rule): void {
    const message = this.message;
    const stack: Array<[Rule, bigint, bigint]> = [];
    const start = (rule: Rule) => {
      switch (rule.op) {
        case 'u': message.readUnsigned(); break;
        case 'bytes': this.passLength('slice length too large'); break;
        case 'record': stack.push([rule, -1n, 0n]); break;
        case 'list': {
          const n = message.readUnsigned();
          if (toInt64(n) > 0n) stack.push([rule, n, n]);
          break;
        }
        case 'uu': message.readUnsigned(); message.readUnsigned(); break;
        case 'iface':
          if (this.passLength('bad interface encoding: name too large for buffer') !== 0n) {
            this.readTypeId(true);
            this.passLength('bad interface encoding: data length too large for buffer');
          }
          break;
        case 'self': this.passLength('self-encoded value: length too large for buffer'); break;
        case 'array': {
          const n = message.readUnsigned();
          if (n !== BigInt.asUintN(64, rule.length)) throw codecError('length mismatch in array skip');
          if (rule.length > 0n) stack.push([rule, n, n]);
          break;
        }
        case 'map': {
          const n = message.readUnsigned();
          if (toInt64(n) > 0n) stack.push([rule, n * 2n, n]);
          break;
        }
      }
    };
    start(root);
    while (stack.length > 0) {
      const frame = stack[stack.length - 1];
      const rule = frame[0];
      if (rule.op === 'record') {
        if (message.atEnd()) {
          stack.pop();
          continue;
        }
        const delta = message.readUnsigned();
        if (delta >= NEGATIVE) throw codecError('ignore decode: corrupted data: negative delta');
        if (delta === 0n) {
          stack.pop();
          continue;
        }
        let current = frame[1];
        if (current >= BigInt(rule.fields.length) - delta) throw codecError('bad data: field numbers out of bounds');
        current += delta;
        frame[1] = current;
        start(rule.fields[Number(current)]!);
      } else if (rule.op === 'map') {
        const left = frame[1];
        if (left % 2n === 1n) {
          frame[1] = left - 1n;
          if (left - 1n === 0n) stack.pop();
          start(rule.elem!);
          continue;
        }
        if (left === 0n) {
          stack.pop();
          continue;
        }
        if (message.atEnd()) throw codecError(`decoding map: length exceeds input size (${frame[2]} entries)`);
        frame[1] = left - 1n;
        start(rule.key!);
      } else {
        const left = frame[1];
        if (left === 0n) {
          stack.pop();
          continue;
        }
        if (message.atEnd()) throw listExceeds(frame[2]);
        frame[1] = left - 1n;
        if (left - 1n === 0n) stack.pop();
        start(rule.elem!);
      }
    }
  }
}

function outOfRange(name: string, element: boolean): DecodeError {
  return new DecodeError(`value for "${element ? 'element of ' : ''}${name}" out of range`);
}
