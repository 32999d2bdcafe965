// The rows of the benchmark table as node scripts write them: the same JSON lines, members in the
// same order, as bench/support/figures.hpp, appended to $TOLVEK_BENCH_ROWS when set, and printed.
'use strict';

const fs = require('node:fs');

function number6(v) {
  return v === null || v === undefined || !Number.isFinite(v) ? 'null' : String(Number(v.toPrecision(6)));
}

function rowLine(r) {
  return `{"figure":${JSON.stringify(r.figure)},"ours":${number6(r.ours)},"reference":${number6(r.reference)},` +
    `"ratio":${number6(r.ratio)},"unit":${JSON.stringify(r.unit)},"target":${JSON.stringify(r.target)},` +
    `"met":${r.met === null || r.met === undefined ? 'null' : String(r.met)},"note":${JSON.stringify(r.note)}}`;
}

function emit(rows) {
  const file = process.env.TOLVEK_BENCH_ROWS;
  for (const r of rows) {
    if (file) fs.appendFileSync(file, `${rowLine(r)}\n`);
    const met = r.met === null || r.met === undefined ? '-' : r.met ? 'met' : 'NOT met';
    console.log(`${r.figure}: ours ${number6(r.ours)} ${r.unit}, reference ${number6(r.reference)}, ` +
      `ratio ${number6(r.ratio)}, target ${r.target || '-'}: ${met}`);
  }
}

function median(values) {
  const v = values.filter((x) => x !== null && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

module.exports = { emit, median, number6, rowLine };
