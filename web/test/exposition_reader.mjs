// A strict reader of the plain-text metrics exposition format, for the tests
// of GET /metrics: anything a scraper could misread is an error here.
//
// Rules checked: every line ends in a line feed; "# HELP name text" and
// "# TYPE name type" come at most once per family, before its samples; a
// family's samples are contiguous; names and label names are well formed;
// label values are quoted with only \\, \" and \n escaped; values are
// numbers as the format spells them (with NaN, +Inf, -Inf); no sample is
// repeated; counters end in "_total" and are not negative; a histogram's
// buckets carry "le", are cumulative in the order of their bounds, end with
// "+Inf", and agree with its "_count", which comes with a "_sum".

const metricName = /^[a-zA-Z_:][a-zA-Z0-9_:]*$/;
const labelName = /^[a-zA-Z_][a-zA-Z0-9_]*$/;
const number = /^(?:[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|NaN|[+-]Inf)$/;
const types = new Set(['counter', 'gauge', 'histogram', 'summary', 'untyped']);

function parseNumber(text, where) {
  if (!number.test(text)) throw new Error(`${where}: not a number: "${text}"`);
  if (text === 'NaN') return NaN;
  if (text === '+Inf') return Infinity;
  if (text === '-Inf') return -Infinity;
  return Number(text);
}

// Reads `{a="x",b="y"}` from the start of `text`; returns [labels, rest].
function parseLabels(text, where) {
  const labels = {};
  let at = 1;
  for (;;) {
    if (text[at] === '}') return [labels, text.slice(at + 1)];
    const eq = text.indexOf('=', at);
    if (eq < 0) throw new Error(`${where}: a label without "="`);
    const name = text.slice(at, eq);
    if (!labelName.test(name)) throw new Error(`${where}: bad label name "${name}"`);
    if (name in labels) throw new Error(`${where}: label "${name}" twice`);
    if (text[eq + 1] !== '"') throw new Error(`${where}: label value not quoted`);
    let value = '';
    let i = eq + 2;
    for (;; ++i) {
      if (i >= text.length) throw new Error(`${where}: unterminated label value`);
      const c = text[i];
      if (c === '"') break;
      if (c === '\\') {
        const next = text[++i];
        if (next === '\\') value += '\\';
        else if (next === '"') value += '"';
        else if (next === 'n') value += '\n';
        else throw new Error(`${where}: bad escape "\\${next}"`);
      } else {
        value += c;
      }
    }
    labels[name] = value;
    at = i + 1;
    if (text[at] === ',') ++at;
    else if (text[at] !== '}') throw new Error(`${where}: expected "," or "}" after a label`);
  }
}

// The family a sample belongs to, given the declared types.
function familyOf(name, families) {
  for (const suffix of ['_bucket', '_sum', '_count']) {
    if (name.endsWith(suffix)) {
      const base = name.slice(0, -suffix.length);
      if (families.get(base)?.type === 'histogram') return base;
    }
  }
  return name;
}

function checkHistogram(name, family) {
  const buckets = family.samples.filter((s) => s.name === `${name}_bucket`);
  const count = family.samples.filter((s) => s.name === `${name}_count`);
  const sum = family.samples.filter((s) => s.name === `${name}_sum`);
  if (buckets.length === 0) throw new Error(`${name}: a histogram without buckets`);
  if (count.length !== 1 || sum.length !== 1) throw new Error(`${name}: needs one _count and one _sum`);
  let previousBound = -Infinity;
  let previousCount = 0;
  for (const bucket of buckets) {
    if (!('le' in bucket.labels)) throw new Error(`${name}: a bucket without "le"`);
    const bound = parseNumber(bucket.labels.le, `${name} le`);
    if (!(bound > previousBound)) throw new Error(`${name}: bucket bounds not ascending`);
    if (bucket.value < previousCount) throw new Error(`${name}: buckets not cumulative`);
    previousBound = bound;
    previousCount = bucket.value;
  }
  if (previousBound !== Infinity) throw new Error(`${name}: the last bucket is not +Inf`);
  if (previousCount !== count[0].value) throw new Error(`${name}: +Inf bucket differs from _count`);
}

// The families of `text`: a Map from name to {type, help, samples}, each
// sample {name, labels, value}. Throws on the first violation.
export function readExposition(text) {
  if (text.length > 0 && !text.endsWith('\n')) throw new Error('the text does not end in a line feed');
  const families = new Map();
  const seen = new Set();
  let current = null;  // the family whose samples are being read
  const family = (name) => {
    if (!families.has(name)) families.set(name, { type: 'untyped', help: undefined, samples: [], closed: false });
    return families.get(name);
  };
  const lines = text.split('\n').slice(0, -1);
  lines.forEach((line, index) => {
    const where = `line ${index + 1}`;
    if (line.startsWith('#')) {
      const match = /^# (HELP|TYPE) (\S+) ?(.*)$/.exec(line);
      if (!match) return;  // a plain comment
      const [, keyword, name, rest] = match;
      if (!metricName.test(name)) throw new Error(`${where}: bad metric name "${name}"`);
      const f = family(name);
      if (f.samples.length > 0) throw new Error(`${where}: ${keyword} after the samples of ${name}`);
      if (keyword === 'HELP') {
        if (f.help !== undefined) throw new Error(`${where}: a second HELP for ${name}`);
        if (/\\[^\\n]/.test(rest.replace(/\\\\/g, ''))) throw new Error(`${where}: bad escape in HELP`);
        f.help = rest;
      } else {
        if (f.typed) throw new Error(`${where}: a second TYPE for ${name}`);
        if (!types.has(rest)) throw new Error(`${where}: unknown type "${rest}"`);
        f.type = rest;
        f.typed = true;
      }
      return;
    }
    if (line === '') throw new Error(`${where}: an empty line`);
    const nameMatch = /^[^{ ]+/.exec(line);
    if (!nameMatch || !metricName.test(nameMatch[0])) throw new Error(`${where}: bad sample name`);
    const name = nameMatch[0];
    let rest = line.slice(name.length);
    let labels = {};
    if (rest.startsWith('{')) [labels, rest] = parseLabels(rest, where);
    const fields = rest.split(' ');
    if (fields[0] !== '' || fields.length < 2 || fields.length > 3) {
      throw new Error(`${where}: expected " value [timestamp]" after the name and labels`);
    }
    const value = parseNumber(fields[1], where);
    if (fields.length === 3 && !/^-?\d+$/.test(fields[2])) throw new Error(`${where}: bad timestamp`);
    const base = familyOf(name, families);
    const f = family(base);
    if (current !== base) {
      if (f.closed) throw new Error(`${where}: the samples of ${base} are not together`);
      if (current !== null) families.get(current).closed = true;
      current = base;
    }
    const key = `${name}${JSON.stringify(Object.entries(labels).sort())}`;
    if (seen.has(key)) throw new Error(`${where}: sample ${name} repeated`);
    seen.add(key);
    if (f.type === 'counter') {
      if (!base.endsWith('_total')) throw new Error(`${where}: counter ${base} does not end in _total`);
      if (!(value >= 0)) throw new Error(`${where}: counter ${base} is negative`);
    }
    f.samples.push({ name, labels, value });
  });
  for (const [name, f] of families) {
    if (f.type === 'histogram') checkHistogram(name, f);
    delete f.closed;
    delete f.typed;
  }
  return families;
}

// The value of the one sample `name` with exactly `labels`; undefined if none.
export function sampleValue(families, name, labels = {}) {
  for (const f of families.values()) {
    for (const s of f.samples) {
      if (s.name === name && JSON.stringify(Object.entries(s.labels).sort()) ===
          JSON.stringify(Object.entries(labels).sort())) {
        return s.value;
      }
    }
  }
  return undefined;
}
