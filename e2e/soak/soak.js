#!/usr/bin/env node
// Fault soak: the real server with tabs on every venue variant, its market streams on loopback
// stand-ins (e2e/lib/fault-venues.js) that inject faults at random for SOAK_MINUTES (argument 1,
// default 10). At the end it prints the faults injected per kind and per venue family and checks:
//   - the server never crashed and still answers;
//   - after each fault that ends or spoils a connection, the stream came back: a new connection on
//     the same stream path (subscribed again where the venue subscribes by frame), within the
//     backoff the client owes after that many consecutive failures (3 s doubling to 60 s, +20 %
//     jitter, plus the venue's silence limit for a half-open connection), with slack;
//   - no reconnect storm: in any 60 s after warm-up no stream path took more connections than the
//     backoff allows (6 per minute per path), with slack;
//   - every book streamed by a family with a book protocol shows the stand-in's latest prices at
//     the end (new prices are set, the check waits for them to arrive), so no "inf"/"nan" or
//     truncated frame poisoned a book;
//   - resident memory flat: the last sample within 25 % + 20 MiB of the first after warm-up.
// Each check counts events; no check depends on a timing window below the backoff rules' own.
// SOAK_SEED repeats a run's choices. Exit status 1 when a check fails.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
if (!process.env.TOLVEK_BIN) process.env.TOLVEK_BIN = path.join(path.resolve(REPO, process.env.BUILD_DIR || 'build'), 'server', 'tolvek');
const { request, startServer, SEED_PASSWORD } = require('../lib/server');
const { createFaultVenues, soakTabs, setSoakBooks, FAMILIES, VARIANTS, STREAM_FAULTS, REST_FAULTS } = require('../lib/fault-venues');
const { writeConfig } = require('../lib/venues');

const MINUTES = Number(process.argv[2] || process.env.SOAK_MINUTES || 10);
let seed = Number(process.env.SOAK_SEED || Date.now() % 1000000);
const SEED = seed;
function random() {
  // A small linear congruential generator, so that SOAK_SEED repeats the run.
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

const BACKOFF_FIRST_S = 3;
const BACKOFF_CAP_S = 60;
const JITTER = 0.2;
const SLACK_MS = 10000;
const STORM_PER_MINUTE = 6;
const STORM_SLACK = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

async function login(server) {
  const r = await request(`${server.base}/api/auth/login`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password: SEED_PASSWORD }),
  });
  const cookie = [].concat(r.headers['set-cookie'] || []).find((c) => c.startsWith('tolvek_session='));
  if (r.status !== 200 || !cookie) throw new Error(`login answered ${r.status}`);
  return cookie.split(';')[0];
}

async function state(server, cookie) {
  const r = await request(`${server.base}/api/state`, { headers: { cookie } });
  if (r.status !== 200) throw new Error(`/api/state answered ${r.status}`);
  return JSON.parse(r.body.toString('utf8'));
}

// Equal up to the rounding of a currency conversion.
function near(v, want) {
  return Math.abs(v - want) <= 1e-9 * Math.max(1, Math.abs(want));
}

// The tab sides whose family streams books: [{ tab, side, family, symbol }].
function bookSides(tabs) {
  const out = [];
  tabs.forEach((t) => {
    for (const side of ['a', 'b']) {
      const v = VARIANTS.find((x) => x.exchange === t[`exchange_type_${side}`]);
      const family = FAMILIES.find((f) => f.id === v.family);
      if (family.protocol !== 'quiet') {
        out.push({ tab: t.name, side, family: family.id, symbol: t[`symbol_${side}`], divisor: family.divisor || 1 });
      }
    }
  });
  return out;
}

// Waits until every listed side shows its family's current bid (true), or the limit passes.
async function waitBooks(server, cookie, venues, sides, limitMs) {
  const end = Date.now() + limitMs;
  let missing = sides;
  while (Date.now() < end) {
    const s = await state(server, cookie);
    missing = sides.filter((x) => {
      const tab = (s.tabs || []).find((t) => t.name === x.tab);
      const book = tab && tab[`book_${x.side}`];
      const want = venues.families.get(x.family).books.get(x.symbol);
      return !(book && want && near(book.best_bid_price, want.bid / x.divisor) && Number.isFinite(book.best_ask_price));
    });
    if (missing.length === 0) return [];
    await sleep(500);
  }
  return missing;
}

// The wait the client owes before its k-th consecutive attempt, at its longest.
function backoffBoundMs(k) {
  return Math.min(BACKOFF_FIRST_S * 2 ** Math.max(0, k - 1), BACKOFF_CAP_S) * 1000 * (1 + JITTER);
}

// Consecutive failures of a stream path before `at`: connections that ended having lasted under
// 60 s and refused upgrades, counted back until a connection that lasted 60 s or more.
function consecutiveFailures(standIn, pathName, at) {
  const events = [];
  for (const c of standIn.connections) {
    if (c.path === pathName && c.closed !== null && c.closed <= at) events.push({ at: c.closed, long: c.closed - c.opened >= 60000 });
  }
  for (const r of standIn.refused) if (r.path === pathName && r.at <= at) events.push({ at: r.at, long: false });
  events.sort((x, y) => y.at - x.at);
  let k = 0;
  for (const e of events) {
    if (e.long) break;
    k += 1;
  }
  return k;
}

async function main() {
  const runMs = MINUTES * 60000;
  const venues = await createFaultVenues({ pushMs: 200 });
  const tabs = soakTabs(VARIANTS.length);
  setSoakBooks(venues, tabs);
  const sides = bookSides(tabs);
  const server = await startServer({
    prepare: ({ work }) => writeConfig(work, { tabs }),
    urls: venues.urls(),
    env: { TOLVEK_LOG: 'info' },
  });
  const failures = [];
  const check = (ok, text) => {
    console.log(`${ok ? 'PASS' : 'FAIL'} ${text}`);
    if (!ok) failures.push(text);
  };
  const exited = () => {
    try {
      process.kill(server.pid, 0);
      return false;
    } catch (e) {
      return true;
    }
  };
  try {
    const cookie = await login(server);
    const started = Date.now();
    const warmMissing = await waitBooks(server, cookie, venues, sides, 60000);
    check(warmMissing.length === 0, `warm-up: ${sides.length - warmMissing.length} of ${sides.length} streamed book sides ` +
      `have their books${warmMissing.length ? ` (missing: ${warmMissing.map((x) => `${x.family}:${x.symbol}`).join(', ')})` : ''}`);
    const warmEnd = Date.now();
    console.log(`soak: seed ${SEED}, ${MINUTES} min, ${tabs.length} tabs over ${VARIANTS.length} variants, warm-up ${((warmEnd - started) / 1000).toFixed(1)} s`);

    // While faults come, every streamed book shows either nothing yet or the stand-in's own prices
    // (they do not move during the run): a bad frame that got through would show as another value,
    // or as a state text that is no JSON.
    let stateSamples = 0;
    const poisoned = [];
    const lookForPoison = async () => {
      let s;
      try {
        s = await state(server, cookie);
      } catch (e) {
        poisoned.push(`state unreadable: ${e.message}`);
        return;
      }
      stateSamples += 1;
      for (const x of sides) {
        const tab = (s.tabs || []).find((t) => t.name === x.tab);
        const book = tab && tab[`book_${x.side}`];
        const want = venues.families.get(x.family).books.get(x.symbol);
        for (const [key, price] of [['best_bid_price', want.bid / x.divisor], ['best_ask_price', want.ask / x.divisor]]) {
          const v = book ? book[key] : undefined;
          if (!(v === 0 || (typeof v === 'number' && near(v, price))) && poisoned.length < 20)
            poisoned.push(`${x.family}:${x.symbol} ${key} ${v}`);
        }
      }
    };

    // ---- faults at random for the run, leaving the last part quiet for the recoveries ----
    const rss = [{ at: Date.now(), kb: rssKb(server.pid) }];
    const rssTimer = setInterval(() => { if (!exited()) rss.push({ at: Date.now(), kb: rssKb(server.pid) }); }, 10000);
    const faultEnd = warmEnd + runMs * 0.75;
    const familyIds = [...venues.families.keys()];
    while (Date.now() < faultEnd && !exited()) {
      const family = venues.families.get(familyIds[Math.floor(random() * familyIds.length)]);
      const rest = random() < 0.3;
      const kinds = rest ? REST_FAULTS : STREAM_FAULTS.filter((k) => {
        if (k !== 'halfopen') return true;
        // A half-open connection is replaced after the silence limit: only where the run lasts that long.
        return family.family.silenceMs !== null && Date.now() + family.family.silenceMs + 60000 < warmEnd + runMs;
      });
      family.inject(kinds[Math.floor(random() * kinds.length)], random());
      await sleep(1000 + random() * 2000);
      if (!exited()) await lookForPoison();
    }

    // ---- recoveries: each fault that ended a connection is followed by a new one in time ----
    const pending = [];
    for (const s of venues.families.values()) {
      for (const f of s.faults) {
        if (REST_FAULTS.includes(f.kind)) continue;
        const k = consecutiveFailures(s, f.path, f.at + (f.kind === 'halfopen' ? (s.family.silenceMs || 0) : 0) + 1) + 1;
        const bound = (f.kind === 'halfopen' ? s.family.silenceMs : 0) + backoffBoundMs(k) + SLACK_MS;
        pending.push({ s, f, bound, k });
      }
    }
    const recovered = (p) => p.s.connections.some((c) => c.path === p.f.path && c.opened > origin(p) &&
      c !== p.f.connection && (c.subscribed > 0 || p.s.family.protocol === 'quiet'));
    // Garbage, truncated and inf/nan frames may be read past: the stream is back when the same
    // connection is still open, or when a later fault of the stand-in closed it (that fault has its
    // own recovery). When the client itself closed it, the recovery is timed from that close.
    const READ_PAST = ['garbage', 'truncated', 'infnan'];
    const origin = (p) => {
      const c = p.f.connection;
      return READ_PAST.includes(p.f.kind) && c && c.closed !== null && c.cause === null ? c.closed : p.f.at;
    };
    const survived = (p) => READ_PAST.includes(p.f.kind) && p.f.connection &&
      (p.f.connection.closed === null || p.f.connection.cause !== null);
    const lastBound = Math.max(0, ...pending.map((p) => origin(p) + p.bound));
    while (Date.now() < Math.max(lastBound, warmEnd + runMs) && !exited()) {
      if (Date.now() >= warmEnd + runMs && pending.every((p) => recovered(p) || survived(p))) break;
      await sleep(500);
    }
    clearInterval(rssTimer);
    let late = 0;
    let missing = 0;
    const lateNotes = [];
    for (const p of pending) {
      if (survived(p)) continue;
      const next = p.s.connections.find((c) => c.path === p.f.path && c.opened > origin(p) && c !== p.f.connection &&
        (c.subscribed > 0 || p.s.family.protocol === 'quiet'));
      if (!next) {
        missing += 1;
        if (lateNotes.length < 10) lateNotes.push(`${p.s.family.id} ${p.f.path} ${p.f.kind}: no new connection`);
      } else if (next.opened - origin(p) > p.bound) {
        late += 1;
        if (lateNotes.length < 10) lateNotes.push(`${p.s.family.id} ${p.f.path} ${p.f.kind}: back after ${next.opened - origin(p)} ms, bound ${Math.round(p.bound)} ms (k=${p.k})`);
      }
    }

    // ---- the report ----
    const byKind = {};
    const byFamily = {};
    for (const s of venues.families.values()) {
      for (const f of s.faults) {
        byKind[f.kind] = (byKind[f.kind] || 0) + 1;
        byFamily[s.family.id] = byFamily[s.family.id] || {};
        byFamily[s.family.id][f.kind] = (byFamily[s.family.id][f.kind] || 0) + 1;
      }
    }
    const total = Object.values(byKind).reduce((a, b) => a + b, 0);
    console.log(`faults injected: ${total}`);
    for (const [k, n] of Object.entries(byKind).sort()) console.log(`  ${k}: ${n}`);
    console.log('faults per venue family:');
    for (const [id, kinds] of Object.entries(byFamily).sort())
      console.log(`  ${id}: ${Object.entries(kinds).map(([k, n]) => `${k} ${n}`).join(', ')}`);
    console.log('connections per venue family (stream path: connections, refused upgrades, REST requests):');
    let storms = 0;
    const stormNotes = [];
    for (const s of venues.families.values()) {
      const paths = [...new Set(s.connections.map((c) => c.path))];
      const parts = paths.map((p) => `${p} ${s.connections.filter((c) => c.path === p).length}`);
      console.log(`  ${s.family.id}: ${parts.join(', ') || 'none'}; refused ${s.refused.length}; REST ${s.rest.length}`);
      for (const p of paths) {
        const times = s.connections.filter((c) => c.path === p && c.opened >= warmEnd).map((c) => c.opened)
          .concat(s.refused.filter((r) => r.path === p && r.at >= warmEnd).map((r) => r.at)).sort((x, y) => x - y);
        for (let i = 0; i < times.length; i++) {
          const inWindow = times.filter((t) => t >= times[i] && t < times[i] + 60000).length;
          if (inWindow > STORM_PER_MINUTE + STORM_SLACK) {
            storms += 1;
            if (stormNotes.length < 10) stormNotes.push(`${s.family.id} ${p}: ${inWindow} attempts in 60 s`);
            break;
          }
        }
      }
    }

    check(!exited(), 'the server process is alive after the soak');
    const output = fs.existsSync(server.output) ? fs.readFileSync(server.output, 'utf8') : '';
    check(!/terminate called|Segmentation fault|AddressSanitizer|Aborted/.test(output), 'no crash or abort in the server output');
    const health = exited() ? null : await request(`${server.base}/api/health`, { headers: { cookie } });
    check(health !== null && health.status === 200, '/api/health answers 200 after the soak');
    const streamFaults = pending.length;
    const readPast = pending.filter((p) => READ_PAST.includes(p.f.kind));
    console.log(`bad frames (garbage, truncated, inf/nan): ${readPast.length}, ` +
      `${readPast.filter((p) => origin(p) !== p.f.at).length} of them made the client reconnect`);
    check(missing === 0 && late === 0, `every stream came back within its backoff: ${streamFaults} stream faults, ` +
      `${missing} without a new connection, ${late} late${lateNotes.length ? ` (${lateNotes.join('; ')})` : ''}`);
    check(storms === 0, `no reconnect storm (at most ${STORM_PER_MINUTE}+${STORM_SLACK} attempts per stream path per 60 s)` +
      `${stormNotes.length ? `: ${stormNotes.join('; ')}` : ''}`);
    // New prices everywhere; each streamed book must show them.
    tabs.forEach((t, i) => {
      for (const side of ['a', 'b']) {
        const v = VARIANTS.find((x) => x.exchange === t[`exchange_type_${side}`]);
        venues.families.get(v.family).setBook(t[`symbol_${side}`], { bid: 20 + i, ask: 20.01 + i, mark: 20.005 + i });
      }
    });
    const endMissing = exited() ? sides : await waitBooks(server, cookie, venues, sides, 90000);
    check(endMissing.length === 0, `after the soak every streamed book shows the latest prices: ${sides.length - endMissing.length}` +
      ` of ${sides.length}${endMissing.length ? ` (stale: ${endMissing.map((x) => `${x.family}:${x.symbol}`).join(', ')})` : ''}`);
    check(stateSamples > 0 && poisoned.length === 0, `no bad frame reached a book: ${stateSamples} state samples during the faults` +
      `${poisoned.length ? `, bad: ${poisoned.join('; ')}` : ''}`);
    const first = rss[0].kb;
    const last = rss[rss.length - 1].kb;
    const peak = Math.max(...rss.map((r) => r.kb));
    console.log(`RSS: ${rss.length} samples, first ${(first / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB, ` +
      `last ${(last / 1024).toFixed(1)} MiB`);
    check(last <= first * 1.25 + 20 * 1024, 'resident memory flat (last within 25 % + 20 MiB of the first)');
    console.log(`frames pushed by the stand-ins: ${venues.framesSent()}; soak ran ${((Date.now() - started) / 60000).toFixed(2)} min`);
  } finally {
    await server.stop();
    await venues.close();
  }
  if (failures.length > 0) {
    console.log(`soak: ${failures.length} check(s) failed (seed ${SEED})`);
    process.exitCode = 1;
  } else {
    console.log('soak: every check passed');
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
