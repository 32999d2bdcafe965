#!/usr/bin/env node
// The HTTP API under load: wrk (4 threads, 64 connections, 10 s) against the real server with 50
// tabs whose books stream from loopback venue stand-ins, through the access gate with a password
// set and a session cookie, on /api/health, /api/version and /api/state; and, in the same run, the
// same wrk against a bare Beast server (bench/load/bare_http_server.cpp) answering the very bytes
// of each of those answers. Both serve their connections on as many threads as this machine has
// cores: the bare server as Beast's examples do (one context run by all of them, a strand per
// connection), ours each connection on one thread with a context of its own (the engine's runtime
// has as many threads again beside them, mostly idle here).
//
// Rows (bench/support/figures.hpp) go to $TOLVEK_BENCH_ROWS when set; every row is printed.
// BENCH_BUILD_DIR names the build folder (default build/); TOLVEK_BENCH_SMALL=1 makes each run
// one second with fewer connections (the test run's smoke); TOLVEK_BENCH_ROUNDS repeats every
// pair of runs (ours, then the bare server, the order swapped each round) and keeps the median.
// Exits non-zero when a server failed to start or a run saw an error or an answer other than 200.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(REPO, process.env.BENCH_BUILD_DIR || 'build');
process.env.TOLVEK_BIN = path.join(BUILD, 'server', 'tolvek');
const { login, request, startServer } = require('../../e2e/lib/server');
const { createVenues } = require('../../e2e/lib/venues');
const { emit, median } = require('../support/rows');

const SMALL = process.env.TOLVEK_BENCH_SMALL === '1';
const ROUNDS = Math.max(1, Number(process.env.TOLVEK_BENCH_ROUNDS || 1));
const WRK = SMALL ? { threads: 2, connections: 16, seconds: 1 } : { threads: 4, connections: 64, seconds: 10 };
const TABS = 50;
const LEVELS = 50;
const THREADS = os.cpus().length;
const BARE = path.join(BUILD, 'bench', 'load', 'bare_http_server');
const HEALTH_FLOOR = 100000;
const HEALTH_RATIO = 1.5;

// ---- the real server: 50 tabs, Bybit against OKX, books with 50 levels a side on OKX ----

function levels(best, step, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push([Number((best + step * i).toFixed(4)), 1 + (i % 7)]);
  return out;
}

function tabRecord(i) {
  return {
    name: `LOAD${i}`, token: '', account_id_a: '', account_id_b: '', symbol_a: `LOAD${i}USDT`,
    symbol_b: `LOAD${i}-USDT-SWAP`, product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '100',
    size2: '100', threshold1: '0.3', threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
    exchange_type_a: 'bybit', exchange_type_b: 'okx',
  };
}

function setUpVenues(venues) {
  for (let i = 0; i < TABS; i++) {
    const price = 10 + i;
    venues.bybit.setBook(`LOAD${i}USDT`, { bid: price, bidSize: 5, ask: price + 0.01, askSize: 5, mark: price });
    venues.okx.setBook(`LOAD${i}-USDT-SWAP`, {
      bids: levels(price + 0.02, -0.01, LEVELS), asks: levels(price + 0.03, 0.01, LEVELS), mark: price + 0.025,
    });
    venues.bybit.setInstrument(`LOAD${i}USDT`, { minOrderQty: 0.1, qtyStep: 0.1, minNotionalValue: 5 });
    venues.okx.setInstrument(`LOAD${i}-USDT-SWAP`, { ctVal: 1, lotSz: 0.1, minSz: 0.1 });
  }
}

async function waitForBooks(server, cookie) {
  const end = Date.now() + 30000;
  let seen = 0;
  while (Date.now() < end) {
    const r = await request(`${server.base}/api/state`, { headers: { cookie } });
    if (r.status === 200) {
      const state = JSON.parse(r.body.toString('utf8'));
      const tabs = state.tabs || [];
      seen = tabs.filter((t) => t.book_a && t.book_b && t.book_a.best_bid_price > 0 && t.book_b.best_bid_price > 0)
        .length;
      if (tabs.length === TABS && seen === TABS) return;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`only ${seen} of ${TABS} tabs had both books after 30 s`);
}

// ---- the bare server: one process per answer body ----

function startBare(bodyFile) {
  return new Promise((resolve, reject) => {
    const child = spawn(BARE, [bodyFile, String(THREADS)], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`bare server exited with ${code}`)));
    child.stdout.on('data', (c) => {
      out += c.toString();
      const m = /port (\d+)/.exec(out);
      if (m) resolve({ pid: child.pid, port: Number(m[1]), stop: () => new Promise((done) => { child.once('exit', done); child.stdin.end(); }) });
    });
  });
}

// ---- wrk ----

// CPU seconds (user and system) a process has used so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime and stime, in ticks of 1/100 s
}

// Context switches (voluntary and not) of all a process's threads so far.
function contextSwitches(pid) {
  let n = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      for (const m of text.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
    } catch (e) {
      // the thread ended meanwhile
    }
  }
  return n;
}

// wrk against the url; the server's CPU time and context switches per request are measured beside it.
function runWrk(url, cookie, pid) {
  const cpuBefore = cpuSeconds(pid);
  const switchesBefore = contextSwitches(pid);
  // A request may take up to 10 s (wrk's own limit is 2 s): /api/state under 64 connections is slow.
  const args = ['-t', String(WRK.threads), '-c', String(WRK.connections), '-d', `${WRK.seconds}s`, '--timeout', '10s',
    '--latency'];
  if (cookie) args.push('-H', `Cookie: ${cookie}`);
  args.push(url);
  const r = spawnSync('wrk', args, { encoding: 'utf8', timeout: (WRK.seconds + 30) * 1000 });
  if (r.error) throw r.error;
  const text = r.stdout || '';
  const number = (re) => {
    const m = re.exec(text);
    return m ? Number(m[1]) : null;
  };
  const socketErrors = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(text);
  const latency = (p) => {
    const m = new RegExp(`\\s${p}%\\s+([\\d.]+)(us|ms|s)\\b`).exec(text);
    if (!m) return null;
    return Number(m[1]) * { us: 1e-3, ms: 1, s: 1000 }[m[2]];
  };
  const cpu = cpuSeconds(pid) - cpuBefore;
  const switches = contextSwitches(pid) - switchesBefore;
  const requests = number(/(\d+) requests in/);
  return {
    text,
    cpuUsPerRequest: requests ? (cpu * 1e6) / requests : null,
    switchesPerRequest: requests ? switches / requests : null,
    rps: number(/Requests\/sec:\s+([\d.]+)/),
    requests,
    non2xx: number(/Non-2xx or 3xx responses: (\d+)/) || 0,
    errors: socketErrors ? socketErrors.slice(1).reduce((a, b) => a + Number(b), 0) : 0,
    p50: latency(50),
    p99: latency(99),
  };
}

// ---- rows ----

function row(figure, ours, reference, unit, target, met, note) {
  const ratio = ours !== null && reference ? ours / reference : null;
  return { figure, ours, reference, ratio, unit, target, met, note };
}

function latencyNote(ours, bare) {
  const ms = (v) => (v === null ? '?' : v.toFixed(3));
  return `p50/p99 ms ours ${ms(ours.p50)}/${ms(ours.p99)}, bare ${ms(bare.p50)}/${ms(bare.p99)}`;
}

// ---- the run ----

async function main() {
  for (const [what, file] of [['the server', process.env.TOLVEK_BIN], ['the bare server', BARE]]) {
    if (!fs.existsSync(file)) throw new Error(`${what} is not built: ${file}`);
  }
  if (spawnSync('wrk', ['--version']).error) throw new Error('wrk is not installed (scripts/setup installs it)');

  const venues = createVenues({ pushMs: 200 });
  setUpVenues(venues);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvek-load-'));
  const stops = [];
  let failed = false;
  try {
    const server = await startServer({
      prepare: venues.prepare({ config: { tabs: Array.from({ length: TABS }, (_, i) => tabRecord(i)) } }),
      standIn: venues.hooks(),
      env: { TOLVEK_LOG: 'warn' },
    });
    stops.push(() => server.stop());
    const cookie = await login(server);
    await waitForBooks(server, cookie);

    const endpoints = ['/api/health', '/api/version', '/api/state'];
    const results = {};
    for (const endpoint of endpoints) {
      const url = `${server.base}${endpoint}`;
      const first = await request(url, { headers: { cookie } });
      if (first.status !== 200) throw new Error(`${endpoint} answered ${first.status} through the gate`);
      const bodyFile = path.join(tmp, `${endpoint.replaceAll('/', '_')}.json`);
      fs.writeFileSync(bodyFile, first.body);
      const bare = await startBare(bodyFile);
      const bareUrl = `http://127.0.0.1:${bare.port}${endpoint}`;
      const runs = { ours: [], bare: [] };
      try {
        for (let round = 0; round < ROUNDS; round++) {
          const order = round % 2 === 0 ? ['ours', 'bare'] : ['bare', 'ours'];
          for (const who of order)
            runs[who].push(who === 'ours' ? runWrk(url, cookie, server.pid) : runWrk(bareUrl, null, bare.pid));
        }
      } finally {
        await bare.stop();
      }
      for (const [who, list] of Object.entries(runs)) {
        for (const r of list) {
          if (!r.requests || r.non2xx > 0 || r.errors > 0) {
            failed = true;
            console.error(`${who} ${endpoint}: ${r.requests} requests, ${r.non2xx} not 200, ${r.errors} socket errors\n${r.text}`);
          }
        }
      }
      results[endpoint] = {
        ours: median(runs.ours.map((r) => r.rps)),
        bare: median(runs.bare.map((r) => r.rps)),
        oursSwitches: median(runs.ours.map((r) => r.switchesPerRequest)),
        bareSwitches: median(runs.bare.map((r) => r.switchesPerRequest)),
        oursCpu: median(runs.ours.map((r) => r.cpuUsPerRequest)),
        bareCpu: median(runs.bare.map((r) => r.cpuUsPerRequest)),
        bytes: first.body.length,
        note: latencyNote(runs.ours[0], runs.bare[0]),
      };
    }

    const load = os.loadavg()[0].toFixed(1);
    const context = `wrk -t${WRK.threads} -c${WRK.connections} -d${WRK.seconds}s, ${ROUNDS} round(s), ` +
      `${THREADS} connection threads each (ours a context per thread, bare one context), ` +
      `load average ${load} on ${THREADS} cores`;
    const h = results['/api/health'];
    const hRatio = h.ours !== null && h.bare ? h.ours / h.bare : null;
    const rows = [
      row('7. /api/health under wrk, against a bare Beast server', h.ours, h.bare, 'req/s', `>= ${HEALTH_RATIO}x`,
        hRatio === null ? null : hRatio >= HEALTH_RATIO, `${context}; ${h.note}`),
      row('7. /api/health under wrk, requests per second', h.ours, null, 'req/s', `>= ${HEALTH_FLOOR} req/s unloaded`,
        h.ours === null ? null : h.ours >= HEALTH_FLOOR, `absolute figure: valid on an unloaded machine only; ${context}`),
    ];
    // The same runs seen from the servers' side: CPU time per request (user and system, its whole
    // process), which the machine's other load and wrk's own speed disturb far less than the rate.
    rows.push(row('7. /api/health server CPU per request, against a bare Beast server', h.oursCpu, h.bareCpu, 'us', '',
      null, `lower is better; ours includes its tab loop and the 50 tabs' streams; context switches per request ` +
      `ours ${h.oursSwitches === null ? '?' : h.oursSwitches.toFixed(2)}, bare ` +
      `${h.bareSwitches === null ? '?' : h.bareSwitches.toFixed(2)}; ${context}`));
    for (const endpoint of ['/api/version', '/api/state']) {
      const r = results[endpoint];
      rows.push(row(`7. ${endpoint} under wrk, against a bare Beast server`, r.ours, r.bare, 'req/s', '', null,
        `${r.bytes} bytes per answer${endpoint === '/api/state' ? `, ${TABS} tabs` : ''}; ${context}; ${r.note}`));
    }
    emit(rows);
  } finally {
    for (const stop of stops.reverse()) await stop();
    venues.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  if (failed) process.exitCode = 1;
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
