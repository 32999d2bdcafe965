// Rows written straight into the databases of a running server, for the pages that read what the
// server recorded earlier: the spread history of a pair (trades.db beside the executable) and the
// settled funding of the history database (fr_history.db in the data folder). The server keeps
// both in WAL mode with a busy timeout, so the sqlite3 command-line tool can write while it runs
// (the tables are there once the server answers).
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

function dbFile(dir, name) {
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) throw new Error(`no ${name} in ${dir}`);
  return file;
}

// The rows in one transaction with the `extra` statements; the table's row count after it.
function insertRows(file, table, texts, numbers, rows, extra = []) {
  const values = rows.map((r) => `(${texts.map((k) => sqlText(r[k])).concat(numbers.map((k) => sqlNumber(r[k]))).join(', ')})`);
  const sql = `BEGIN;\nINSERT INTO ${table} (${texts.concat(numbers).join(', ')}) VALUES\n${values.join(',\n')};\n` +
    `${extra.join('\n')}\nCOMMIT;\nSELECT count(*) FROM ${table};\n`;
  return Number(runSql(file, sql).trim());
}

// Spread samples: { exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b,
// timestamp_ms, edge1, edge2, oi_a, oi_b, edge_mark (null: none) }. Returns the table's row count.
function insertSpreadRows(server, rows) {
  return insertRows(dbFile(server.install, 'trades.db'), 'spread_history',
    ['exchange_a', 'product_type_a', 'exchange_b', 'product_type_b', 'symbol_a', 'symbol_b'],
    ['timestamp_ms', 'edge1', 'edge2', 'oi_a', 'oi_b', 'edge_mark'], rows);
}

// Settlements: { exchange, symbol, settlement_ms, rate }, each symbol also entered in the sync
// state as fully read back (the history knows a symbol by that row). Returns the table's row count.
function insertFundingSettlements(server, rows) {
  const earliest = new Map();
  for (const r of rows) {
    const key = JSON.stringify([r.exchange, r.symbol]);
    earliest.set(key, Math.min(earliest.has(key) ? earliest.get(key) : Infinity, r.settlement_ms));
  }
  const sync = [...earliest].map(([key, ms]) => {
    const [exchange, symbol] = JSON.parse(key);
    return 'INSERT OR IGNORE INTO fr_sync_state (exchange, symbol, earliest_ms, backfill_done) VALUES ' +
      `(${sqlText(exchange)}, ${sqlText(symbol)}, ${sqlNumber(ms)}, 1);`;
  });
  return insertRows(dbFile(path.join(server.home, '.tolvek'), 'fr_history.db'), 'funding_rate_history', ['exchange', 'symbol'],
    ['settlement_ms', 'rate'], rows, sync);
}

module.exports = { insertSpreadRows, insertFundingSettlements };
