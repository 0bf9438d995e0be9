// Local types: what a value is read into and written from. A record has a
// name, a package and fields (name and type, in declaration order, only those
// that travel); lists, optional members (a reference that may be absent) and
// the built-in kinds complete the set. Every type object is unique, so
// identity compares types. A record's value is a plain object from field name
// to value; texts are binary strings, integers bigints.
//
// Also here: the built-in type identifiers, the records that describe types
// on the wire, and how a reader renders a type identifier in an error text.

export const BOOL = 1, INT = 2, UINT = 3, FLOAT = 4, BYTES = 5, STRING = 6, COMPLEX = 7, INTERFACE = 8;
export const TYPE_DESCRIPTION = 16, FIELD_DESCRIPTION = 21, FIELD_LIST = 22;
export const FIRST_USER_ID = 64;

export type Kind = 'bool' | 'int' | 'uint' | 'float' | 'string' | 'bytes' | 'record' | 'list' | 'optional';

export class LocalType {
  constructor(
    readonly kind: Kind,
    readonly bits: number,
    readonly name: string,
    readonly pkg: string,
    readonly fields: Array<[string, LocalType]>,
    readonly elem: LocalType | null,
    /** Bytes one element takes in local storage (the "slice too big" limit). */
    readonly size: number,
  ) {}

  field(name: string): LocalType | null {
    for (const [n, t] of this.fields) if (n === name) return t;
    return null;
  }
}

const scalar = (kind: Kind, bits: number, size: number) => new LocalType(kind, bits, '', '', [], null, size);
export const BOOL_T = scalar('bool', 8, 1);
export const INT8_T = scalar('int', 8, 1), INT16_T = scalar('int', 16, 2);
export const INT32_T = scalar('int', 32, 4), INT64_T = scalar('int', 64, 8);
export const UINT8_T = scalar('uint', 8, 1), UINT16_T = scalar('uint', 16, 2);
export const UINT32_T = scalar('uint', 32, 4), UINT64_T = scalar('uint', 64, 8);
export const FLOAT32_T = scalar('float', 32, 4), FLOAT64_T = scalar('float', 64, 8);
export const STRING_T = scalar('string', 0, 32);
export const BYTES_T = scalar('bytes', 0, 24);

export function record(pkg: string, name: string, fields: Array<[string, LocalType]>, size: number): LocalType {
  return new LocalType('record', 0, name, pkg, fields, null, size);
}
export function listOf(elem: LocalType, size = 24): LocalType {
  return new LocalType('list', 0, '', '', [], elem, size);
}
export function optional(elem: LocalType): LocalType {
  return new LocalType('optional', 0, '', '', [], elem, 8);
}

export function follow(t: LocalType): LocalType {
  while (t.kind === 'optional') t = t.elem!;
  return t;
}

export function localTypeName(t: LocalType): string {
  switch (t.kind) {
    case 'int': case 'uint': case 'float': return `${t.kind}${t.bits}`;
    case 'bool': return 'bool';
    case 'string': return 'string';
    case 'bytes': return '[]uint8';
    case 'record': return t.name ? `${t.pkg}.${t.name}` : 'struct {}';
    case 'list': return '[]' + localTypeName(t.elem!);
    default: return '*' + localTypeName(t.elem!);
  }
}

// ---- the records that describe types on the wire -----------------------------

const COMMON_T = record('codec', 'CommonDescription', [['Name', STRING_T], ['Id', INT32_T]], 40);
const ARRAY_T = record('codec', 'ArrayDescription', [['Common', COMMON_T], ['Elem', INT32_T], ['Len', INT64_T]], 56);
const SLICE_T = record('codec', 'SliceDescription', [['Common', COMMON_T], ['Elem', INT32_T]], 48);
const FIELD_T = record('codec', 'FieldDescription', [['Name', STRING_T], ['Id', INT32_T]], 40);
const STRUCT_T = record('codec', 'StructDescription', [['Common', COMMON_T], ['Field', listOf(FIELD_T)]], 64);
const MAP_T = record('codec', 'MapDescription', [['Common', COMMON_T], ['Key', INT32_T], ['Elem', INT32_T]], 48);
const CUSTOM_T = record('codec', 'CustomDescription', [['Common', COMMON_T]], 40);
export const DESCRIPTION_T = record('codec', 'TypeDescription', [
  ['Array', optional(ARRAY_T)], ['List', optional(SLICE_T)], ['Record', optional(STRUCT_T)],
  ['Map', optional(MAP_T)], ['SelfEncoded', optional(CUSTOM_T)], ['BytesEncoded', optional(CUSTOM_T)],
  ['TextEncoded', optional(CUSTOM_T)],
], 0);

const BUILTIN_RECORDS: Record<number, [string, Array<[string, number]>]> = {
  16: ['TypeDescription', [['Array', 17], ['List', 19], ['Record', 20], ['Map', 23], ['SelfEncoded', 24],
    ['BytesEncoded', 24], ['TextEncoded', 24]]],
  17: ['ArrayDescription', [['Common', 18], ['Elem', INT], ['Len', INT]]],
  18: ['CommonDescription', [['Name', STRING], ['Id', INT]]],
  19: ['SliceDescription', [['Common', 18], ['Elem', INT]]],
  20: ['StructDescription', [['Common', 18], ['Field', FIELD_LIST]]],
  21: ['FieldDescription', [['Name', STRING], ['Id', INT]]],
  23: ['MapDescription', [['Common', 18], ['Key', INT], ['Elem', INT]]],
  24: ['CustomDescription', [['Common', 18]]],
};

export interface FieldDesc { name: string; id: number }
export interface WireRecord { name: string; id: number; fields: FieldDesc[] }

/** A received TypeDescription, reduced to what reading needs. */
export interface Description {
  array: { name: string; elem: number; len: bigint } | null;
  list: { name: string; elem: number } | null;
  record: WireRecord | null;
  map: { name: string; key: number; elem: number } | null;
  custom: string[]; // names of the SelfEncoded, BytesEncoded and TextEncoded members present
}

type Obj = Record<string, any>;

export function descriptionFromValue(v: Obj): Description {
  const common = (m: Obj) => (m.Common ?? {}) as Obj;
  const d: Description = { array: null, list: null, record: null, map: null, custom: [] };
  if (v.Array) d.array = { name: common(v.Array).Name, elem: Number(v.Array.Elem), len: v.Array.Len };
  if (v.List) d.list = { name: common(v.List).Name, elem: Number(v.List.Elem) };
  if (v.Record) {
    d.record = {
      name: common(v.Record).Name, id: Number(common(v.Record).Id),
      fields: (v.Record.Field as Obj[]).map((f) => ({ name: f.Name, id: Number(f.Id) })),
    };
  }
  if (v.Map) d.map = { name: common(v.Map).Name, key: Number(v.Map.Key), elem: Number(v.Map.Elem) };
  for (const member of ['SelfEncoded', 'BytesEncoded', 'TextEncoded']) {
    if (v[member]) d.custom.push(common(v[member]).Name);
  }
  return d;
}

export function builtinDescription(id: number): Description | null {
  if (id === FIELD_LIST) {
    return { array: null, list: { name: '[]codec.FieldDescription', elem: FIELD_DESCRIPTION }, record: null, map: null, custom: [] };
  }
  const entry = BUILTIN_RECORDS[id];
  if (!entry) return null;
  return {
    array: null, list: null, map: null, custom: [],
    record: { name: entry[0], id, fields: entry[1].map(([name, fid]) => ({ name, id: fid })) },
  };
}

// ---- how a reader names a type identifier in an error text ---------------------

const COMMON = 'CommonDescription = struct { Name string; Id int; }';
const FIELD = 'FieldDescription = struct { Name string; Id int; }';
const BUILTIN_NAMES: Record<number, string> = {
  1: 'bool', 2: 'int', 3: 'uint', 4: 'float', 5: 'bytes', 6: 'string', 7: 'complex', 8: 'interface',
  9: '_reserved1', 10: '_reserved1', 11: '_reserved1', 12: '_reserved1', 13: '_reserved1', 14: '_reserved1',
  15: '_reserved1',
  16: 'TypeDescription = struct { Array ArrayDescription = struct { Common ' + COMMON + '; Elem int; Len int; }; ' +
    'List SliceDescription = struct { Common CommonDescription; Elem int; }; Record StructDescription = struct { ' +
    'Common CommonDescription; Field []' + FIELD + '; }; Map MapDescription = struct { Common CommonDescription; ' +
    'Key int; Elem int; }; SelfEncoded CustomDescription = struct { Common CommonDescription; }; BytesEncoded ' +
    'CustomDescription; TextEncoded CustomDescription; }',
  17: 'ArrayDescription = struct { Common ' + COMMON + '; Elem int; Len int; }',
  18: COMMON,
  19: 'SliceDescription = struct { Common ' + COMMON + '; Elem int; }',
  20: 'StructDescription = struct { Common ' + COMMON + '; Field []' + FIELD + '; }',
  21: FIELD,
  22: '[]' + FIELD,
  23: 'MapDescription = struct { Common ' + COMMON + '; Key int; Elem int; }',
  24: 'CustomDescription = struct { Common ' + COMMON + '; }',
};

/** The rendering of `id` in "bad data: undefined type ..." and "... ignore
 * can't handle type ...": the built-in names, then the reading process's own
 * numbering (`ownNames`), else "<nil>". */
export function nameOf(id: number, ownNames: Map<number, string>): string {
  return BUILTIN_NAMES[id] ?? ownNames.get(id) ?? '<nil>';
}
