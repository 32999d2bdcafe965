#!/usr/bin/env node
// Fault soak: the real server with tabs on every venue variant, its market streams on loopback
// stand-ins (e2e/lib/fault-venues.js) that inject faults at random for SOAK_MINUTES (argument 1,
// default 10). At the end it prints the faults injected per kind and per venue family and checks:
//   - the server never crashed and still answers;
//   - after each fault that ends or spoils a connection, the stream came back: a new connection on
//     the same stream path (subscribed again where the venue subscribes by frame), within the
//     backoff the client owes after that many consecutive failures (3 s doubling to 60 s, +20 %
//     jitter), counted from the moment the client failed (at the latest the venue's silence limit
//     after its connection went half-open, the log-in deadline after its opening went unanswered),
//     with slack;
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
const { login, request, startServer } = require('../lib/server');
const { createFaultVenues, soakTabs, setSoakBooks, FAMILIES, VARIANTS, STREAM_FAULTS, REST_FAULTS } = require('../lib/fault-venues');
const { writeAccounts, writeConfig } = require('../lib/venues');
const { READ_PAST, SLACK_MS, backoffBoundMs, recoveryOf, nextAttempt: attemptAfter, survived: keptAfterBadFrame } =
  require('./recovery');

const MINUTES = Number(process.argv[2] || process.env.SOAK_MINUTES || 10);
let seed = Number(process.env.SOAK_SEED || Date.now() % 1000000);
const SEED = seed;
function random() {
  // A small linear congruential generator, so that SOAK_SEED repeats the run.
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

const STORM_PER_MINUTE = 6;
const STORM_SLACK = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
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

// Every tab side with the family that streams its book: [{ tab, side, family, symbol, divisor }].
function bookSides(tabs) {
  const out = [];
  tabs.forEach((t) => {
    for (const side of ['a', 'b']) {
      const v = VARIANTS.find((x) => x.exchange === t[`exchange_type_${side}`]);
      const family = FAMILIES.find((f) => f.id === v.family);
      out.push({ tab: t.name, side, family: family.id, symbol: t[`symbol_${side}`], divisor: family.divisor || 1 });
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

// ---- the trading round: one tab of real accounts (Bybit against OKX) that takes manual orders ----

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit', fields: { api_key: 'soak-bybit-key', secret_key: 'soak-bybit-secret' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX',
    fields: { api_key: 'soak-okx-key', secret_key: 'soak-okx-secret', passphrase: 'soak-okx-pass' } },
];
const TRADE = { name: 'TRADE', a: 'TRADEUSDT', b: 'TRADE-USDT-SWAP' };
const TRADE_TAB = {
  name: TRADE.name, token: 'TRADE', account_id_a: 'acc-bybit', symbol_a: TRADE.a, account_id_b: 'acc-okx', symbol_b: TRADE.b,
  product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '100', size2: '100', threshold1: '0.3',
  threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
};

function setUpTrading(venues) {
  const { bybit, okx } = venues.trading;
  bybit.setAccount('soak-bybit-key', { secret: 'soak-bybit-secret', balances: [{ currency: 'USDT', equity: 100000, available: 100000 }] });
  okx.setAccount('soak-okx-key', { secret: 'soak-okx-secret', passphrase: 'soak-okx-pass',
    balances: [{ currency: 'USDT', equity: 100000, available: 100000 }] });
  bybit.setInstrument(TRADE.a, { minOrderQty: 0.1, qtyStep: 0.1, minNotionalValue: 5 });
  okx.setInstrument(TRADE.b, { ctVal: 1, lotSz: 0.1, minSz: 0.1 });
  // The breaker's probe order names the venue's BTC perpetual.
  okx.setInstrument('BTC-USDT-SWAP', { ctVal: 0.01, lotSz: 0.01, minSz: 0.01 });
  // Side A streams from the start; side B's book is held back for the first decisions.
  const a = { bid: 19.99, bidSize: 500, ask: 20, askSize: 500, mark: 20 };
  bybit.setBook(TRADE.a, a);
  venues.families.get('bybit').setBook(TRADE.a, a);
}

function releaseSideB(venues) {
  const b = { bid: 20.01, bidSize: 500, ask: 20.02, askSize: 500, mark: 20.015 };
  venues.trading.okx.setBook(TRADE.b, b);
  venues.families.get('okx').setBook(TRADE.b, b);
}

async function waitFor(what, predicate, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await sleep(200);
  }
  console.log(`  (gave up waiting for ${what} after ${limitMs / 1000} s)`);
  return false;
}

// Runs beside the faults. Every manual order is one decision; checks: no order while side B's
// book was never received; one order per leg for each decision that passes its checks; the OKX
// breaker stays closed after two failed orders, opens at the third, refuses orders while open,
// and is closed again only by a probe order that reached the venue after the outage ended.
async function tradingRound(server, cookie, venues, check) {
  const { bybit, okx } = venues.trading;
  const okxFamily = venues.families.get('okx');
  const legOrders = (model, symbol) => model.orders.filter((o) => o.symbol === symbol && Number(o.quantity) > 0);
  // Side B's requests: the ones OKX took and the ones cut by its outage (breaker probes name another
  // instrument).
  const cutLegs = () => okxFamily.cutOrders.filter((o) => o.body.includes(TRADE.b)).length;
  const counts = () => ({ a: legOrders(bybit, TRADE.a).length, b: legOrders(okx, TRADE.b).length + cutLegs() });
  const tab = async () => (await state(server, cookie)).tabs.find((t) => t.name === TRADE.name);
  const breaker = async () => ((await state(server, cookie)).circuit_breakers || []).find((b) => b.exchange === 'okx');
  const id = (await tab()).id;
  const decisions = [];
  const decide = async () => {
    const r = await request(`${server.base}/api/tabs/${id}/order`, {
      method: 'POST', headers: { cookie, 'content-type': 'application/json' },
      body: JSON.stringify({ direction: decisions.length % 2 ? 'a_short_b_long' : 'a_long_b_short', max_pos_value: 400, close_only: false }),
    });
    decisions.push({ at: Date.now(), status: r.status, body: r.body.toString('utf8') });
    return r;
  };
  const settled = () => waitFor('the order to finish', async () => !(await tab()).is_placing, 30000);

  // 1. Side B has never had a book: the decision must send nothing.
  let r = await decide();
  const locked = await waitFor('the rate lock status', async () => /発注ロック/.test((await tab()).status), 30000);
  const none = counts();
  check(r.status === 200 && locked && none.a === 0 && none.b === 0,
    `trading: no order while side B's book was never received (status "${(await tab()).status}", orders ${none.a}/${none.b})`);

  // One decision, then its legs: waits until both venues saw a new leg request and the tab is no
  // longer placing; gives how many leg requests each venue saw for it.
  const decideAndSettle = async (what) => {
    const before = counts();
    const answer = await decide();
    await waitFor(`both legs of ${what}`, async () => { const n = counts(); return n.a > before.a && n.b > before.b; }, 30000);
    await settled();
    const after = counts();
    return { answer, a: after.a - before.a, b: after.b - before.b };
  };

  // 2. Both books in: one decision, one order per leg.
  releaseSideB(venues);
  await waitFor('side B\'s book', async () => ((await tab()).book_b || {}).best_bid_price > 0, 30000);
  let legs = await decideAndSettle('the first decision');
  check(legs.a === 1 && legs.b === 1, `trading: one decision sent one order per leg (${legs.a}/${legs.b})`);

  // 3. OKX's order service cuts every connection after reading the request: each failed leg must
  // still have gone out once only, and the third failure within a minute opens the breaker.
  okxFamily.orderOutage = true;
  let afterTwo = null;
  const perDecision = [];
  for (let n = 1; n <= 3; n++) {
    legs = await decideAndSettle(`failing decision ${n}`);
    perDecision.push(`${legs.a}/${legs.b}`);
    if (n === 2) afterTwo = await breaker();
  }
  check(perDecision.every((x) => x === '1/1'), `trading: each decision during the outage sent each leg once (${perDecision.join(', ')})`);
  check(afterTwo !== undefined && afterTwo !== null && !afterTwo.is_open && afterTwo.failure_count === 2,
    `trading: the OKX breaker stays closed after two failures (${JSON.stringify(afterTwo)})`);
  const opened = await waitFor('the OKX breaker to open', async () => ((await breaker()) || {}).is_open === true, 30000);
  check(opened, 'trading: the third failure within a minute opens the OKX breaker');
  const before = counts();
  r = await decide();
  check(r.status === 409 && /サーキットブレーカー発動中: okx/.test(r.body.toString('utf8')),
    `trading: an order while the breaker is open is refused (${r.status} ${r.body.toString('utf8')})`);

  // 4. The outage ends: a probe order reaches OKX and closes the breaker.
  const probesBefore = okx.orders.filter((o) => o.symbol === 'BTC-USDT-SWAP').length;
  const outageEnd = Date.now();
  okxFamily.orderOutage = false;
  const closed = await waitFor('the OKX breaker to close', async () => ((await breaker()) || {}).is_open === false, 120000);
  const probes = okx.orders.filter((o) => o.symbol === 'BTC-USDT-SWAP' && o.at >= outageEnd).length;
  const cutProbes = okxFamily.cutOrders.length - cutLegs();
  check(closed && probes >= 1 && okx.orders.filter((o) => o.symbol === 'BTC-USDT-SWAP').length > probesBefore,
    `trading: the OKX breaker closed after ${((Date.now() - outageEnd) / 1000).toFixed(1)} s, once a probe order reached the venue (${probes} probe(s))`);
  const during = counts();
  check(during.a === before.a && during.b === before.b, 'trading: no leg order was sent while the breaker was open');

  // 5. Orders flow again.
  legs = await decideAndSettle('the decision after the breaker');
  const c = counts();
  const placed = decisions.filter((d) => d.status === 200).length;
  check(legs.a === 1 && legs.b === 1, `trading: after the breaker closed one decision sent one order per leg (${legs.a}/${legs.b})`);
  // Never more leg orders than decisions, on either venue: no decision was sent twice.
  check(c.a <= placed && c.b <= placed, `trading: ${placed} decisions taken, ${c.a} side A orders, ${c.b} side B orders (none sent twice)`);
  return { decisions: decisions.length, ordersA: c.a, ordersB: c.b, probes, cutProbes };
}

async function main() {
  const runMs = MINUTES * 60000;
  const venues = await createFaultVenues({ pushMs: 200, trading: true });
  const tabs = soakTabs(VARIANTS.length);
  setSoakBooks(venues, tabs);
  setUpTrading(venues);
  const sides = bookSides(tabs);
  const server = await startServer({
    prepare: ({ home, work }) => {
      writeAccounts(home, ACCOUNTS);
      writeConfig(work, { tabs: [...tabs, TRADE_TAB] });
    },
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
    const trading = tradingRound(server, cookie, venues, check).catch((e) => {
      check(false, `trading round: ${e.message}`);
      return null;
    });
    const familyIds = [...venues.families.keys()];
    // Whether a family can take the fault now: a half-open connection is replaced only after the
    // silence limit, so only where the run lasts that long; a close at log-in needs a private stream.
    const fits = (family, kind) => {
      if (kind === 'halfopen') {
        const f = family.family;
        return f.silenceMs !== null && Date.now() + f.silenceMs + (f.checkMs || 0) + 15000 < warmEnd + runMs;
      }
      // A family whose connection was left half-open takes no other stream fault until its silence
      // limit has passed: a later drop would replace that connection before the silence is noticed.
      if (STREAM_FAULTS.includes(kind) && Date.now() < (family.quietUntil || 0)) return false;
      if (kind === 'close-login') return family.privatePaths.length > 0;
      // A REST fault waits for the family's next request: only where requests come.
      if (REST_FAULTS.includes(kind)) return family.rest.length > 0;
      return true;
    };
    // Every kind once, in a random order, before the random choices: a short run sees each kind.
    const firstRound = [...STREAM_FAULTS, ...REST_FAULTS].map((k) => [random(), k]).sort((x, y) => x[0] - y[0]).map((x) => x[1]);
    // Half-open first, while the run still has room for a silence limit.
    firstRound.sort((x, y) => (y === 'halfopen') - (x === 'halfopen'));
    let firstHalfOpenDone = false;
    while (Date.now() < faultEnd && !exited()) {
      let kind = firstRound.shift();
      let candidates;
      if (kind === undefined) {
        const family = venues.families.get(familyIds[Math.floor(random() * familyIds.length)]);
        const kinds = (random() < 0.3 ? REST_FAULTS : STREAM_FAULTS).filter((k) => fits(family, k));
        kind = kinds[Math.floor(random() * kinds.length)];
        candidates = [family];
      } else {
        candidates = [...venues.families.values()].filter((f) => fits(f, kind));
        // The first half-open connection goes to the longest silence limit the run has room for
        // (Binance USD-M's nine minutes in a ten-minute round), so that the slowest replacement is
        // seen whenever the run is long enough for it.
        if (kind === 'halfopen' && !firstHalfOpenDone && candidates.length > 0) {
          const longest = Math.max(...candidates.map((f) => f.family.silenceMs));
          candidates = candidates.filter((f) => f.family.silenceMs === longest);
          firstHalfOpenDone = true;
        }
      }
      if (kind !== undefined && candidates.length > 0) {
        const chosen = candidates[Math.floor(random() * candidates.length)];
        chosen.inject(kind, random());
        if (kind === 'halfopen') chosen.quietUntil = Date.now() + chosen.family.silenceMs + (chosen.family.checkMs || 0) + 15000;
      }
      await sleep(1000 + random() * 2000);
      if (!exited()) await lookForPoison();
    }

    // ---- recoveries: each fault that ended a connection is followed by a new one in time ----
    // Timed from the moment the fault made the client fail (the end of a connection it closed over
    // a bad frame or left for its silence, or of an opening the stand-in never answered), with the
    // backoff of the consecutive failures the client had counted by then (./recovery.js). Read again
    // at each look: a connection the client is still to give up on ends later.
    const pending = [];
    for (const s of venues.families.values()) {
      for (const f of s.faults) if (!REST_FAULTS.includes(f.kind)) pending.push({ s, f });
    }
    const owed = (p) => recoveryOf(p.s, p.f);
    // The client's next attempt on the stream path after that moment: a new connection, or an
    // upgrade the stand-in refused. An attempt that a later fault spoils counts as the attempt; that
    // fault has its own recovery.
    const nextAttempt = (p) => attemptAfter(p.s, p.f, owed(p).origin);
    const recovered = (p) => nextAttempt(p) !== null;
    // Garbage, truncated and inf/nan frames may be read past: the stream is back when the same
    // connection is still open, or when a later fault of the stand-in closed it.
    const survived = (p) => keptAfterBadFrame(p.f);
    const lastBound = () => Math.max(0, ...pending.map((p) => { const o = owed(p); return o.origin + o.bound; }));
    // A connection dropped for a fault armed on the next one comes back within the capped backoff:
    // the run waits for it that long, so a drop late in the run is not judged before its bound.
    const awaitBound = () => Math.max(0, ...[...venues.families.values()].flatMap((s) =>
      s.awaiting.map((a) => a.at + backoffBoundMs(Infinity) + SLACK_MS)));
    while (Date.now() < Math.max(lastBound(), awaitBound(), warmEnd + runMs) && !exited()) {
      if (Date.now() >= warmEnd + runMs && pending.every((p) => recovered(p) || survived(p)) &&
        [...venues.families.values()].every((s) => s.awaiting.length === 0)) break;
      await sleep(500);
    }
    const traded = await trading;
    if (traded) console.log(`trading: ${traded.decisions} decisions, ${traded.ordersA}/${traded.ordersB} leg orders, ${traded.probes} breaker probe(s) answered, ${traded.cutProbes} cut by the outage`);
    clearInterval(rssTimer);
    let late = 0;
    let missing = 0;
    const lateNotes = [];
    for (const p of pending) {
      if (survived(p)) continue;
      const next = nextAttempt(p);
      const o = owed(p);
      if (next === null) {
        missing += 1;
        if (lateNotes.length < 10) lateNotes.push(`${p.s.family.id} ${p.f.path} ${p.f.kind}: no new connection`);
      } else if (next - o.origin > o.bound) {
        late += 1;
        if (lateNotes.length < 10) lateNotes.push(`${p.s.family.id} ${p.f.path} ${p.f.kind}: back after ${next - o.origin} ms, bound ${Math.round(o.bound)} ms (k=${o.k})`);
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
      const paths = [...new Set(s.connections.map((c) => c.link))];
      const parts = paths.map((p) => `${p} ${s.connections.filter((c) => c.link === p).length}`);
      console.log(`  ${s.family.id}: ${parts.join(', ') || 'none'}; refused ${s.refused.length}; REST ${s.rest.length}`);
      for (const p of paths) {
        const times = s.connections.filter((c) => c.link === p && c.opened >= warmEnd).map((c) => c.opened)
          .concat(s.refused.filter((r) => r.link === p && r.at >= warmEnd).map((r) => r.at)).sort((x, y) => x - y);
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
    // A fault armed for the next connection after a drop made for it, whose connection never came.
    for (const s of venues.families.values()) {
      for (const a of s.awaiting) {
        missing += 1;
        if (lateNotes.length < 10) lateNotes.push(`${s.family.id} ${a.kind}: no connection after the drop`);
      }
    }
    const readPast = pending.filter((p) => READ_PAST.includes(p.f.kind));
    console.log(`bad frames (garbage, truncated, inf/nan): ${readPast.length}, ` +
      `${readPast.filter((p) => owed(p).origin !== p.f.at).length} of them made the client reconnect`);
    check(missing === 0 && late === 0, `every stream was tried again within its backoff: ${streamFaults} stream faults, ` +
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
    // The server's own log stays for a look after the run.
    const kept = path.join(require('node:os').tmpdir(), `tolvek-soak-${SEED}.log`);
    try {
      fs.copyFileSync(server.output, kept);
      console.log(`server log: ${kept}`);
    } catch (e) {
      // no log to keep
    }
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
