// Rows written straight into the trades.db of a running server, for the pages that read what the
// server recorded earlier (the spread history of a pair). The server keeps the database in WAL
// mode with a busy timeout, so the sqlite3 command-line tool can write while it runs (the tables
// are there once the server answers).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function sqlText(v) {
  if (typeof v !== 'string') throw new Error(`not a text: ${v}`);
  return `'${v.replace(/'/g, "''")}'`;
}

function sqlNumber(v) {
  if (v === null) return 'NULL';
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new Error(`not a finite number: ${v}`);
  return String(v);
}

function runSql(file, sql) {
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', file], { input: sql, timeout: 30000 }).toString();
}

function dbFile(server) {
  const file = path.join(server.install, 'trades.db');
  if (!fs.existsSync(file)) throw new Error(`no trades.db in ${server.install}`);
  return file;
}

// Spread samples: { exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b,
// timestamp_ms, edge1, edge2, oi_a, oi_b, edge_mark (null: none) }. Returns the table's row count.
function insertSpreadRows(server, rows) {
  const texts = ['exchange_a', 'product_type_a', 'exchange_b', 'product_type_b', 'symbol_a', 'symbol_b'];
  const numbers = ['timestamp_ms', 'edge1', 'edge2', 'oi_a', 'oi_b', 'edge_mark'];
  const values = rows.map((r) => `(${texts.map((k) => sqlText(r[k])).concat(numbers.map((k) => sqlNumber(r[k]))).join(', ')})`);
  const sql = `BEGIN;\nINSERT INTO spread_history (${texts.concat(numbers).join(', ')}) VALUES\n${values.join(',\n')};\nCOMMIT;\n` +
    'SELECT count(*) FROM spread_history;\n';
  return Number(runSql(dbFile(server), sql).trim());
}

module.exports = { insertSpreadRows };
