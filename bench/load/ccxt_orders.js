#!/usr/bin/env node
// Side by side with a peer library: the same Binance USD-M signed market order request and the
// same Hyperliquid order action, signed by ccxt in this process and by our code (the C++ benchmark
// programs bench_request_signing and bench_hyperliquid_sign, run before and after ccxt so that a
// change in the machine's load falls on both), with the same inputs. ccxt is never a dependency of
// the product: scripts/bench installs it into a temporary folder and names that folder (the one
// holding node_modules/ccxt) in CCXT_DIR.
//
// Rows (bench/support/rows.js) go to $TOLVEK_BENCH_ROWS when set. BENCH_BUILD_DIR names the build
// folder (default build/); TOLVEK_BENCH_SMALL=1 runs a few calls only. Without ccxt the rows are
// written with the reason and no figures. Exits non-zero when one of our programs fails to run.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { emit, median } = require('../support/rows');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(REPO, process.env.BENCH_BUILD_DIR || 'build');
const SMALL = process.env.TOLVEK_BENCH_SMALL === '1';
const ROUNDS = SMALL ? 1 : 9;

const API_KEY = 'vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A';
const SECRET = 'NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j';
// The key the C++ benchmarks sign with (bench/support/test_key.hpp), and its address.
const HL_KEY = '0x0123456789012345678901234567890123456789012345678901234567890123';
const HL_ADDRESS = '0x14791697260e4c9a71f18484c9f997b308e59325';

// Our median ns per call of one benchmark, from a program's JSON output.
function ours(program, benchmark) {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tolvek-ccxt-')), 'out.json');
  const args = [`--benchmark_filter=^${benchmark}(/|$)`, `--benchmark_out=${out}`, '--benchmark_out_format=json'];
  if (SMALL) args.push('--benchmark_min_time=0.001');
  const env = { ...process.env, TOLVEK_BENCH_ROWS: '' };
  const r = spawnSync(path.join(BUILD, 'bench', program), args, { env, encoding: 'utf8', timeout: 300000 });
  if (r.error || r.status !== 0) throw new Error(`${program} failed: ${r.error || r.stderr}`);
  const json = JSON.parse(fs.readFileSync(out, 'utf8'));
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  // Run names carry the repetitions: "BM_X/repeats:9".
  const runs = json.benchmarks.filter((b) => b.run_name === benchmark || b.run_name.startsWith(`${benchmark}/repeats:`));
  const pick = runs.find((b) => b.aggregate_name === 'median') || runs.find((b) => b.run_type === 'iteration');
  if (!pick) throw new Error(`${program} gave no time for ${benchmark}`);
  return pick.real_time * scale[pick.time_unit];
}

// Median ns per call of fn over rounds of n calls, after a warm-up.
function timed(fn, n) {
  for (let i = 0; i < Math.min(n, 200); i++) fn();
  const rounds = [];
  for (let k = 0; k < ROUNDS; k++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    rounds.push(Number(process.hrtime.bigint() - start) / n);
  }
  return median(rounds);
}

function loadCcxt() {
  const dir = process.env.CCXT_DIR;
  if (!dir) return { error: 'ccxt not installed (scripts/bench installs it; CCXT_DIR unset)' };
  try {
    // The package as a program in that folder would load it.
    return { ccxt: createRequire(path.join(path.resolve(dir), 'bench.js'))('ccxt') };
  } catch (e) {
    return { error: `ccxt could not be loaded from ${dir}: ${e.message}` };
  }
}

function speedRow(figure, ourNs, peerNs, limit, note) {
  const ratio = ourNs && peerNs ? peerNs / ourNs : null;
  return {
    figure, ours: ourNs, reference: peerNs, ratio, unit: 'ns', target: `>= ${limit}x faster`,
    met: ratio === null ? null : ratio >= limit, note,
  };
}

function main() {
  const binanceFigure = '9. Binance USD-M signed order request, ours against ccxt';
  const hyperliquidFigure = '9. Hyperliquid order action signed, ours against ccxt';
  const { ccxt, error } = loadCcxt();
  if (!ccxt) {
    emit([speedRow(binanceFigure, null, null, 10, error), speedRow(hyperliquidFigure, null, null, 6, error)]);
    return;
  }

  // Binance: the form of a market order, the timestamp, the HMAC and the headers, as sign() makes
  // them for POST /fapi/v1/order (ccxt adds its default recvWindow when configured; ours does not).
  const binance = new ccxt.binanceusdm({ apiKey: API_KEY, secret: SECRET });
  const binanceParams = { symbol: 'BTCUSDT', side: 'BUY', type: 'MARKET', quantity: '0.012' };
  const signed = binance.sign('order', ['fapiPrivate'], 'POST', { ...binanceParams });
  if (!signed || !String(signed.body || signed.url).includes('signature=')) throw new Error('ccxt made no signed request');
  const binanceSign = () => binance.sign('order', ['fapiPrivate'], 'POST', { ...binanceParams });

  // Hyperliquid: the action of one IOC limit order on asset 4, msgpack, the hashes and the signature.
  const hyperliquid = new ccxt.hyperliquid({ walletAddress: HL_ADDRESS, privateKey: HL_KEY });
  const action = {
    type: 'order',
    orders: [{ a: 4, b: true, p: '2.5075', s: '13.2', r: false, t: { limit: { tif: 'Ioc' } } }],
    grouping: 'na',
  };
  let nonce = 1700000000000;
  const hlSign = () => hyperliquid.signL1Action(action, nonce++);
  const sig = hlSign();
  if (!sig || !sig.r || !sig.s) throw new Error('ccxt made no Hyperliquid signature');

  const oursBinance = [ours('bench_request_signing', 'BM_SignedOrder/BinanceUsdm')];
  const oursHl = [ours('bench_hyperliquid_sign', 'BM_EncodeAndSignOrder')];
  const peerBinance = timed(binanceSign, SMALL ? 50 : 20000);
  const peerHl = timed(hlSign, SMALL ? 5 : 300);
  oursBinance.push(ours('bench_request_signing', 'BM_SignedOrder/BinanceUsdm'));
  oursHl.push(ours('bench_hyperliquid_sign', 'BM_EncodeAndSignOrder'));
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  const version = `ccxt ${ccxt.version}, node ${process.version}`;
  emit([
    speedRow(binanceFigure, mean(oursBinance), peerBinance, 10, `${version}; ratio = ccxt / ours`),
    speedRow(hyperliquidFigure, mean(oursHl), peerHl, 6,
      `${version}; ours includes the recover-and-verify self-check; ratio = ccxt / ours`),
  ]);
}

try {
  main();
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
}
