// The funding figures of the main trading screen: the theoretical rate and the two predictions
// (in the page, through page.evaluate), the funding block of each side from the snapshot and the
// premium-index answers (a Bybit and a BingX side's through the server, over venue stand-ins), and
// the funding-history panel with its fallback (through the server, over its history database and
// a BingX stand-in), its list rows, its stored period and view, and its skipped redraws.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { openScreen, snapshot, SERVER } = require('../lib/screen-fixture');
const { createMarketVenues } = require('../lib/market-venues');
const { writeAccounts, writeConfig } = require('../lib/venues');
const { insertFundingSettlements } = require('../lib/server-db');
const { launchBrowser, startServer, textWhen } = harness;

const NOW = Date.UTC(2026, 11, 17, 8, 30, 0);
const HOUR = 3600000;

let browser;
let server;
let template;
// The venues' public answers the server reads for the checks that go through it.
const market = createMarketVenues();
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer({ standIn: { handle: market.handle } })]);
  template = await (await fetch(`${server.base}/api/state`)).json();
});
after(async () => {
  await browser.close();
  await server.stop();
});
const withPage = (storage, body) => harness.withPage(browser, server, storage, body);

async function screen(page, options) {
  return openScreen(page, server, { now: NOW, state: snapshot(template, options.tab || (() => {})), ...options });
}

test('theoretical rate by venue formula', async () => {
  await withPage({}, async ({ page }) => {
    await screen(page, {});
    const cases = [
      ['bybit', 'BTCUSDT', 0.0002, 8, 0.0003],
      ['bybit', 'BTCUSDT', -0.001, 8, -0.0005],
      ['binance_perp', 'BNBUSDT', 0.0001, 4, 0],
      ['binance', 'ETHUSDT', 0.0001, 4, 0.00005],
      ['kucoin', 'XBTUSDTM', 0.0001, 8, 0.0002],
      ['bitget_uta', 'BTCUSDT', 0.0001, 8, 0.0001],
      ['bingx', 'BTC-USDT', 0, 1, 0.0000125],
      ['okx', 'BTC-USDT-SWAP', 0.0001, 8, null],
      ['hyperliquid', 'BTC', 0.0001, 8, null],
      ['coinw', 'BTC', 0.0001, 8, null],
      ['bybit', 'BTCUSDT', NaN, 8, null],
      ['bybit', 'BTCUSDT', Infinity, 8, null],
    ];
    const got = await page.evaluate((list) => list.map(([v, s, p, n]) => window.calcTheoreticalFr(v, s, p, n)),
      cases.map((c) => c.slice(0, 4)));
    cases.forEach((c, i) => {
      if (c[4] === null) assert.equal(got[i], null, c.join(' '));
      else assert.ok(Math.abs(got[i] - c[4]) < 1e-12, `${c.join(' ')} -> ${got[i]}`);
    });
    // a KuCoin symbol moved to the new algorithm
    const moved = await page.evaluate(() => {
      window.FundingCalc.setKucoinAlgoList({ phase1: ['xbtusdtm'], phase2: [], phase2_ts_ms: 0 });
      const f = window.calcTheoreticalFr('kucoin', 'XBTUSDTM', 0.0001, 8);
      window.FundingCalc.setKucoinAlgoList(null);
      return f;
    });
    assert.ok(Math.abs(moved - 0.0001) < 1e-12);
    assert.equal(await page.evaluate(() => `${(window.calcTheoreticalFr('bybit', 'X', 0.0002, 8) * 100).toFixed(4)}%`), '0.0300%');
  });
});

test('predictions: P0 needs five recent samples and more than a minute; P2 is remembered for 10 s; badges of the difference', async () => {
  await withPage({}, async ({ page }) => {
    await screen(page, {});
    const out = await page.evaluate((now) => {
      const FC = window.FundingCalc;
      const samples = (count, stepMs, last) => Array.from({ length: count }, (_, i) => ({
        timestamp_ms: last - (count - 1 - i) * stepMs, rate: 0.0001 + i * 0.00001 }));
      const funding = (next, extra) => ({ next_settlement_ms: next, interval_hours: 8, ...extra });
      const r = {};
      r.five = FC.predictNextFr(samples(5, 60000, now), funding(now + 3600000));
      // four inside the last ten minutes, the fifth twelve minutes before the last
      const four = samples(4, 60000, now);
      four.unshift({ timestamp_ms: now - 720000, rate: 0.0001 });
      r.four = FC.predictNextFr(four, funding(now + 3600000));
      r.minute = FC.predictNextFr(samples(6, 60000, now), funding(now + 60000));
      r.capped = FC.predictNextFr(samples(6, 60000, now), funding(now + 3600000, { cap_upper: 0.0002, cap_lower: -0.0002 }));
      const points = Array.from({ length: 30 }, (_, i) => ({ t: now - (29 - i) * 60000, v: 0.0002 }));
      const f = funding(now + 1800000);
      r.p2 = FC.predictNextFrUnified('bybit', 'MEMUSDT', [], points, f, 'rate', now);
      r.after5 = FC.predictNextFrUnified('bybit', 'MEMUSDT', samples(6, 60000, now), [], f, 'rate', now + 5000);
      r.after11 = FC.predictNextFrUnified('bybit', 'MEMUSDT', samples(6, 60000, now), [], f, 'rate', now + 11000);
      r.okx = FC.predictNextFrUnified('okx', 'X', samples(6, 60000, now), points, f, 'rate', now);
      const side = (prediction, next) => ({ spot: false, rate: 0.0001, next, prediction });
      const p = (value, method) => ({ value, method, clamped: false });
      r.agree = FC.buildFrDiffPredictedStr(side(p(0.0003, 'P2'), now), side(p(0.0001, 'P2'), now));
      r.differ = FC.buildFrDiffPredictedStr(side(p(0.0003, 'P2'), now), side(p(0.0001, 'P0_fallback'), now));
      r.onlyA = FC.buildFrDiffPredictedStr(side(p(0.0003, 'P0'), now), side(null, now));
      r.earlyB = FC.buildFrDiffPredictedStr(side(p(0.0003, 'P2'), now + 3600000), side(p(0.0001, 'P0'), now));
      r.none = FC.buildFrDiffPredictedStr(side(null, now), side(null, now));
      return r;
    }, NOW);
    // rate rises 0.00001 a minute: 60 more minutes from the last 0.00014
    assert.ok(Math.abs(out.five.value - (0.00014 + 0.00001 * 60)) < 1e-9, JSON.stringify(out.five));
    assert.equal(out.five.method, 'P0');
    assert.equal(out.four, null);
    assert.equal(out.minute, null);
    assert.deepEqual(out.capped, { value: 0.0002, clamped: true, method: 'P0' });
    assert.equal(out.p2.method, 'P2');
    // Bybit: P 0.0002 held -> 0.0003
    assert.ok(Math.abs(out.p2.value - 0.0003) < 1e-12);
    assert.equal(out.after5.method, 'P2');
    assert.equal(out.after11.method, 'P0_fallback');
    assert.equal(out.okx.method, 'P0');
    assert.equal(out.agree, ' (予測: +0.0200% P2)');
    assert.equal(out.differ, ' (予測: +0.0200% AP2 BP0!)');
    assert.equal(out.onlyA, ' (予測: +0.0200% AP0)');
    assert.equal(out.earlyB, ' (予測: -0.0100% P0)');
    assert.equal(out.none, '');
  });
});

function premiumAnswer(extra = {}) {
  const data = Array.from({ length: 40 }, (_, i) => ({ t: NOW - (39 - i) * 60000, v: 0.0001 }));
  return { data, mark_price: 100.25, index_price: 100.2, interval_hours: 1, next_funding_time: NOW + 20 * 60000, ...extra };
}

test('funding block: BingX current_pi, cap warning at 95 %, progress from the premium data, OI and Mark sources', async () => {
  await withPage({}, async ({ page }) => {
    const tab = (t) => {
      t.funding_a = { rate: 0.00286, next_settlement_ms: NOW + 30 * 60000, interval_hours: 8, cap_upper: 0.003, cap_lower: -0.003,
        from_ws: true };
      t.funding_b = { rate: 0.0001, next_settlement_ms: NOW + 20 * 60000, interval_hours: 1, cap_upper: 0.003, cap_lower: -0.003,
        from_ws: false };
      t.oi_a = 2500000;
      t.oi_qty_a = 1500;
      t.book_a.oi_from_ws = true;
      t.book_a.oi_updated_ms = NOW - 1000;
      t.book_a.mark_price = 100.05;
      t.book_a.mark_price_from_ws = true;
    };
    const s = await screen(page, {
      tab,
      answers: {
        '/api/bingx-premium-index-kline': () => {
          const a = premiumAnswer({ current_pi: 0.0001 });
          return a;
        },
      },
    });
    const a = '#content .funding-block[data-side="a"]';
    const b = '#content .funding-block[data-side="b"]';
    assert.equal(await textWhen(page, `${a} .cap-warning`, '⚠ Cap到達 (次回1h化の可能性)'), '⚠ Cap到達 (次回1h化の可能性)');
    assert.equal(await page.getAttribute(`${a} .fb-cap`, 'class'), 'fb-cap neg cap-near');
    // no premium data for A: the mark comes from the funding (30 minutes left of 8 hours)
    assert.match(await page.textContent(`${a} .fb-fr`), /^FR: 0\.2860% Cap: ±0\.300% \(00:30:00後 \[450\/480\]\) \[WS\]$/);
    assert.equal(await page.textContent(`${a} .fb-oi`), 'OI: 1.5K枚 ($2.50M) [WS] 17:29:59.000');
    assert.equal(await page.textContent(`${a} .fb-mark`), 'Mark: 100.0500 [WS]');
    // the first premium poll is 2 s after start; the clock passed it on the way to NOW
    assert.equal(await textWhen(page, `${b} .fb-pi-line`, 'Premium Index: 0.0100% (+0.050000)'), 'Premium Index: 0.0100% (+0.050000)');
    // B's mark follows the premium data: 20 minutes left of 1 hour
    assert.match(await page.textContent(`${b} .fb-fr`), /\[40\/60\]\) \[REST\]$/);
    assert.equal(await page.textContent(`${b} .fb-mark`), 'Mark: 100.2500 [REST]');
    assert.equal(await page.textContent(`${b} .fb-oi`), 'OI: - [REST] -');
    // BingX N 1, P weighted mean 0.0001 -> F = P + clamp(0.0000125 - P) = 0.0000125
    assert.equal(await page.textContent(`${b} .fb-theo`), '理論FR: 0.0013%');
    // 0.00284 stays under 95 % of the cap
    await s.push(snapshot(template, (t, st) => {
      tab(t, st);
      t.funding_a.rate = 0.00284;
    }));
    assert.equal(await page.$(`${a} .cap-warning`), null);
    assert.equal(await page.getAttribute(`${a} .fb-cap`, 'class'), 'fb-cap');
  });
});

test('funding block: a Bybit side\'s premium index, index, progress and mark from the server\'s reading of the venue', async () => {
  market.markets.bybit = [
    // another symbol listed first: only the asked one is read
    { symbol: 'ETHUSDT', fr: 0.0009, next: NOW + 50 * 60000, interval: 8, mark: 9, index: 1, premium: [{ t: NOW, v: 0.009 }] },
    { symbol: 'BTCUSDT', fr: 0.00015, next: NOW + 20 * 60000, interval: 8, lower: -0.003, upper: 0.003, mark: 100.25, index: 100.2,
      bid: 100, ask: 100.1, premium: Array.from({ length: 40 }, (_, i) => ({ t: NOW - (39 - i) * 60000, v: 0.0002 })) },
  ];
  try {
    await withPage({}, async ({ page }) => {
      const tab = (t) => {
        // the snapshot's countdown differs from the venue's, so that the mark shows which one is read
        t.funding_a = { rate: 0.0001, next_settlement_ms: NOW + 30 * 60000, interval_hours: 8, cap_upper: 0.003, cap_lower: -0.003,
          from_ws: false };
      };
      const s = await screen(page, { tab, answers: { '/api/premium-index-kline': SERVER } });
      const a = '#content .funding-block[data-side="a"]';
      assert.equal(await textWhen(page, `${a} .fb-pi-line`, 'Premium Index: 0.0200% (+0.050000)'), 'Premium Index: 0.0200% (+0.050000)');
      assert.equal(await page.textContent(`${a} .fb-index`), 'Index: 100.2000');
      // 20 minutes left of 8 hours by the venue; the snapshot's 30 minutes would read 450
      assert.match(await page.textContent(`${a} .fb-fr`), /^FR: 0\.0100% Cap: ±0\.300% \(00:30:00後 \[460\/480\]\) \[REST\]$/);
      assert.equal(await page.textContent(`${a} .fb-mark`), 'Mark: 100.2500 [REST]');
      // Bybit, P 0.0002 held over the period -> 0.0003
      assert.equal(await page.textContent(`${a} .fb-theo`), '理論FR: 0.0300%');
      const asked = s.requests('/api/premium-index-kline')[0].query;
      assert.deepEqual([asked.get('symbol'), asked.get('interval_hours')], ['BTCUSDT', '8']);
      const klines = server.standIn.requests.filter((r) => r.url.startsWith('/v5/market/premium-index-price-kline'))
        .map((r) => Object.fromEntries(new URL(r.url, 'http://x').searchParams));
      assert.deepEqual(klines[0], { category: 'linear', symbol: 'BTCUSDT', interval: '1', limit: '480' });
    });
  } finally {
    market.markets.bybit = [];
  }
});

// BingX's premium index as its REST quote gives it: (mark - index) / index of one symbol.
function bingxPremiumStandIn(quotes) {
  return (req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    if (req.method !== 'GET' || url.pathname !== '/openApi/swap/v2/quote/premiumIndex') return false;
    const row = (symbol) => ({ symbol, markPrice: String(quotes[symbol].mark), indexPrice: String(quotes[symbol].index),
      lastFundingRate: '0.0001', nextFundingTime: 0 });
    const symbol = url.searchParams.get('symbol');
    const data = symbol === null ? Object.keys(quotes).map(row) : quotes[symbol] === undefined ? null : row(symbol);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(data === null ? { code: 109400, msg: 'symbol not found', data: {} } : { code: 0, msg: '', data }));
    return true;
  };
}

test('funding block: a BingX side shows the premium index the server sampled from the venue, read from current_pi', async () => {
  const quotes = { 'BTC-USDT': { mark: 100.01, index: 100 } };
  // A BingX account on the tab's B side: the server samples that symbol's premium index.
  const own = await startServer({
    standIn: { handle: bingxPremiumStandIn(quotes) },
    prepare: ({ home, work }) => {
      writeAccounts(home, [{ id: 'acc-b', exchange: 'bingx', label: 'B口座', fields: { api_key: 'bingx-key', secret_key: 'bingx-secret' } }]);
      writeConfig(work, { tabs: [{ name: 'BTC', token: '', page: 'pro', account_id_a: '', symbol_a: 'BTCUSDT', account_id_b: 'acc-b',
        symbol_b: 'BTC-USDT', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '10', size2: '10',
        threshold1: '0.3', threshold2: '0.3', max_position_value: '100000', delta_limit_multiplier: '2' }] });
    },
  });
  try {
    // The first sample is taken some seconds after the start: wait for it to be in the answer.
    const answerUrl = `${own.base}/api/bingx-premium-index-kline?symbol=BTC-USDT&interval_hours=1`;
    let answer = null;
    for (let i = 0; i < 1200; i++) {
      answer = await (await fetch(answerUrl)).json();
      if (Array.isArray(answer.data) && answer.data.length > 0) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(answer.data.length, 1, JSON.stringify(answer));
    assert.ok(Math.abs(answer.current_pi - 0.0001) < 1e-12, JSON.stringify(answer));
    assert.equal(answer.premium_current, undefined);
    const ownTemplate = await (await fetch(`${own.base}/api/state`)).json();
    await harness.withPage(browser, own, {}, async ({ page }) => {
      const tab = (t) => {
        t.funding_b = { rate: 0.0001, next_settlement_ms: NOW + 20 * 60000, interval_hours: 1, cap_upper: 0.003, cap_lower: -0.003,
          from_ws: false };
      };
      const s = await openScreen(page, own, { now: NOW, state: snapshot(ownTemplate, tab),
        answers: { '/api/bingx-premium-index-kline': SERVER } });
      const b = '#content .funding-block[data-side="b"]';
      // no mark or index price of the side's book in the server: no price difference is shown
      assert.equal(await textWhen(page, `${b} .fb-pi-line`, 'Premium Index: 0.0100%'), 'Premium Index: 0.0100%');
      assert.equal(s.requests('/api/bingx-premium-index-kline')[0].query.get('symbol'), 'BTC-USDT');
    });
  } finally {
    await own.stop();
  }
});

function settlements(venueStart, count, stepMs, rate) {
  return Array.from({ length: count }, (_, i) => ({ settlement_ms: venueStart + i * stepMs, rate }));
}

test('history panel: a leg outside the database falls back to 20 entries with the badge and the note', async () => {
  // BingX's settled funding as the venue lists it, oldest first; more than the 20 asked for, so
  // that the page's own limit shows.
  const listed = settlements(NOW - 30 * HOUR, 30, HOUR, -0.0001);
  const previous = server.standIn.handle;
  server.standIn.handle = (req, res, body) => {
    const url = new URL(req.url, 'http://stand-in');
    if (req.method === 'GET' && url.pathname === '/openApi/swap/v2/quote/fundingRate' && url.searchParams.get('symbol') === 'BTC-USDT') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ code: 0, msg: '', data: listed.map((e) => ({ symbol: 'BTC-USDT', fundingRate: String(e.rate),
        fundingTime: e.settlement_ms })) }));
      return true;
    }
    return previous(req, res, body);
  };
  // Bybit's leg from the history database: ten settlements in the week shown, one before it, and
  // another symbol's.
  const stored = (symbol, list) => list.map((e) => ({ exchange: 'bybit', symbol, settlement_ms: e.settlement_ms, rate: e.rate }));
  insertFundingSettlements(server, [...stored('BTCUSDT', settlements(NOW - 10 * 8 * HOUR, 10, 8 * HOUR, 0.0001)),
    ...stored('BTCUSDT', settlements(NOW - 8 * 24 * HOUR, 1, HOUR, 0.0005)), ...stored('ETHUSDT', settlements(NOW - 8 * HOUR, 1, HOUR, 0.0005))]);
  try {
    await historyFallback();
  } finally {
    server.standIn.handle = previous;
  }
});

async function historyFallback() {
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      answers: {
        // the server itself tells that BingX is not in its database, and reads the venue's list
        '/api/fr-history/by-symbol': SERVER,
        '/api/fr-history': SERVER,
      },
    });
    const meta = await textWhen(page, '#fr-history-panel .frh-meta', '期間 7日 / サンプル数: A=10 B=20 ※ DB対応外は最大20件のみ');
    assert.equal(meta, '期間 7日 / サンプル数: A=10 B=20 ※ DB対応外は最大20件のみ');
    assert.equal(await page.textContent('#fr-history-panel .frh-badge'), '[DB対応外: BingX]');
    const fallback = s.requests('/api/fr-history')[0].query;
    assert.deepEqual(Object.fromEntries(fallback), {
      symbol_a: 'BTC-USDT', symbol_b: '_', exchange_a: 'bingx', exchange_b: 'grvt', before_ms_b: '1', limit: '20',
      product_type_a: 'USDT-FUTURES',
    });
    // the database's symbol form of a BingX symbol
    const bingx = s.requests('/api/fr-history/by-symbol').find((r) => r.query.get('exchange') === 'bingx');
    assert.equal(bingx.query.get('symbol'), 'BTCUSDT');
    assert.equal(Number(bingx.query.get('end_ms')) - Number(bingx.query.get('start_ms')), 7 * 86400000);
    // further snapshots with the same legs draw nothing again
    const renders = await page.evaluate(() => window.DuzazEdaFunding.historyRenders());
    for (let i = 0; i < 3; i++) await s.push(snapshot(template, (t) => { t.book_a.best_bid_price = 100 + i * 0.01; }));
    assert.equal(await page.evaluate(() => window.DuzazEdaFunding.historyRenders()), renders);
    assert.equal(s.requests('/api/fr-history/by-symbol').length, 2);
    const venue = server.standIn.requests.filter((r) => r.url.startsWith('/openApi/swap/v2/quote/fundingRate'))
      .map((r) => Object.fromEntries(new URL(r.url, 'http://x').searchParams));
    assert.deepEqual(venue.map((q) => [q.symbol, q.limit]), [['BTC-USDT', '20']]);
  });
}

test('history list: settlements within one minute share a row; period and view survive a reload', async () => {
  const at = Date.UTC(2026, 11, 16, 23, 0, 0);  // 08:00 JST
  const answers = {
    '/api/fr-history/by-symbol': (url) => ({
      db_supported: true,
      entries: url.searchParams.get('exchange') === 'bybit'
        ? [{ settlement_ms: at + 120, rate: 0.0001 }]
        : [{ settlement_ms: at + 59900, rate: -0.0002 }, { settlement_ms: at + 60100, rate: 0.0003 }],
    }),
  };
  await withPage({}, async ({ page }) => {
    await screen(page, { answers });
    await page.click('#fr-history-panel .frh-view[data-view="list"]');
    await page.click('#fr-history-panel .frh-period[data-days="30"]');
    await page.waitForFunction(() => document.querySelectorAll('#fr-history-panel .frh-table tbody tr').length === 2);
    const rows = await page.$$eval('#fr-history-panel .frh-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
    assert.deepEqual(rows, ['12/17 08:01—+0.0300%-0.0300%', '12/17 08:00+0.0100%-0.0200%+0.0300%']);
    assert.deepEqual(await page.$$eval('#fr-history-panel .frh-table th', (ths) => ths.map((t) => t.textContent)),
      ['決済時刻 (JST)', 'Bybit FR', 'BingX FR', '差分 (A-B)']);
    await page.reload();
    await page.waitForSelector('.tab-content[data-tab="1"]');
    await page.waitForSelector('#fr-history-panel .frh-table');
    assert.equal(await page.getAttribute('#fr-history-panel .frh-period.active', 'data-days'), '30');
    assert.equal(await page.getAttribute('#fr-history-panel .frh-view.active', 'data-view'), 'list');
    assert.match(await page.textContent('#fr-history-panel .frh-meta'), /^期間 30日 /);
  });
});

test('timers: premium index every 10 s, live samples kept 30 s, token list every 60 s, history legs again after 5 minutes', async () => {
  await withPage({}, async ({ page }) => {
    const funding = (t) => {
      t.funding_a = { rate: 0.0001, next_settlement_ms: NOW + HOUR, interval_hours: 8, cap_upper: 0, cap_lower: 0, from_ws: true };
      t.funding_b = { rate: 0.0001, next_settlement_ms: NOW + HOUR, interval_hours: 8, cap_upper: 0, cap_lower: 0, from_ws: true };
    };
    const s = await screen(page, {
      tab: funding,
      answers: {
        premium: () => premiumAnswer(),
        '/api/fr-compare': () => [{ underlying: 'BTC', annual_diff_pct: 1, edge1: 0, edge2: 0 }],
        '/api/fr-realtime-history': () => [{ timestamp_ms: NOW - 60000, rate: 0.0001, next_settlement_ms: NOW + HOUR, interval_hours: 8 }],
      },
    });
    const count = async (path) => (await s.made(path)).length;
    const premium = /premium-index-kline$/;
    // the answers of the start are in: nothing is in flight when the timers fire
    await page.waitForFunction(() => {
      const tab = window.DuzazEda.getActiveTab();
      return window.DuzazEdaFunding.premiumOf(tab, 'a') !== null && window.DuzazEdaFunding.premiumOf(tab, 'b') !== null;
    });
    // step to a poll that asks again (one that finds answers younger than 8 s skips them)
    const p0 = await count(premium);
    for (let i = 0; i < 20 && (await count(premium)) === p0; i++) await page.clock.runFor(1000);
    assert.equal(await count(premium), p0 + 2);
    const polled = await page.evaluate(() => Date.now());
    await page.waitForFunction((t) => {
      const tab = window.DuzazEda.getActiveTab();
      return window.DuzazEdaFunding.premiumAt(tab, 'a') === t && window.DuzazEdaFunding.premiumAt(tab, 'b') === t;
    }, polled);
    // the next poll is 10 s later, and its answers are 10 s old by then
    await page.clock.runFor(9999);
    assert.equal(await count(premium), p0 + 2);
    await page.clock.runFor(1);
    assert.equal(await count(premium), p0 + 4);
    assert.equal((await s.made('/api/premium-index-kline')).pop().query.get('interval_hours'), '8');
    const state = snapshot(template, funding);
    // The samples of both sides are in and none is asked for: the cache's stamp is their arrival.
    const settled = async () => {
      await page.waitForFunction(() => {
        const tab = window.DuzazEda.getActiveTab();
        return window.DuzazEdaFunding.samplesAt(tab, 'a') > 0 && window.DuzazEdaFunding.samplesAt(tab, 'b') > 0;
      });
      return page.evaluate(() => {
        const tab = window.DuzazEda.getActiveTab();
        return Math.max(window.DuzazEdaFunding.samplesAt(tab, 'a'), window.DuzazEdaFunding.samplesAt(tab, 'b'));
      });
    };
    const runTo = async (t) => page.clock.runFor(t - (await page.evaluate(() => Date.now())));
    const stamped = await settled();
    const r0 = await count('/api/fr-realtime-history');
    // an update 30 s after the stamp asks nothing; one after it asks for the last 24 hours again
    await runTo(stamped + 29970);
    await s.push(state);
    assert.equal(await count('/api/fr-realtime-history'), r0);
    await runTo(stamped + 30001);
    await s.push(state);
    const fetched = await s.made('/api/fr-realtime-history');
    assert.equal(fetched.length, r0 + 2);
    const now = await page.evaluate(() => Date.now());
    for (const r of fetched.slice(-2)) {
      const since = Number(r.query.get('since_ms'));
      assert.ok(since >= stamped + 30000 - 86400000 && since <= now - 86400000, `since_ms ${since}`);
    }
    const tokens = await count('/api/fr-compare');
    await page.clock.runFor(60000);
    assert.equal(await count('/api/fr-compare'), tokens + 1);
    // one refresh in any five minutes: both legs again
    await textWhen(page, '#fr-history-panel .frh-meta', '期間 7日 / サンプル数: A=0 B=0');
    const history = await count('/api/fr-history/by-symbol');
    await page.clock.runFor(300000);
    assert.equal(await count('/api/fr-history/by-symbol'), history + 2);
  });
});

test('history chart: both legs in percent and the running sum of A minus B at every settlement of either', async () => {
  const at = Date.UTC(2026, 11, 16, 0, 0, 0);
  await withPage({}, async ({ page }) => {
    await screen(page, {
      answers: {
        '/api/fr-history/by-symbol': (url) => ({
          db_supported: true,
          entries: url.searchParams.get('exchange') === 'bybit'
            ? [{ settlement_ms: at + 8 * HOUR, rate: 0.0002 }, { settlement_ms: at, rate: 0.0001 }, { settlement_ms: 0, rate: 1 }]
            : [{ settlement_ms: at + 4 * HOUR, rate: 0.0003 }],
        }),
      },
    });
    await page.waitForFunction(() => {
      const c = window.Chart && window.Chart.getChart(document.getElementById('frh-chart'));
      return c && c.data.datasets[0].data.length === 2;
    });
    const sets = await page.evaluate(() => window.Chart.getChart(document.getElementById('frh-chart')).data.datasets
      .map((d) => [d.label, d.yAxisID, d.data.map((p) => [p.x, Math.round(p.y * 1e6) / 1e6])]));
    assert.deepEqual(sets, [
      ['A: Bybit FR', 'y', [[at, 0.01], [at + 8 * HOUR, 0.02]]],
      ['B: BingX FR', 'y', [[at + 4 * HOUR, 0.03]]],
      ['累積差分 (A-B)', 'y1', [[at, 0.01], [at + 4 * HOUR, -0.02], [at + 8 * HOUR, 0]]],
    ]);
  });
});

test('the predicted difference of the FR panel: one badge when both sides agree, both when they differ', async () => {
  const funding = { rate: 0.0001, next_settlement_ms: NOW + HOUR, interval_hours: 8, cap_upper: 0.003, cap_lower: -0.003, from_ws: true };
  const samples = Array.from({ length: 6 }, (_, i) => ({ timestamp_ms: NOW - (5 - i) * 60000, rate: 0.0001,
    next_settlement_ms: NOW + HOUR, interval_hours: 8 }));
  for (const [venueB, badges] of [['bingx', ' AP2 BP0'], ['bybit', ' P2']]) {
    await withPage({}, async ({ page }) => {
      const tab = (t) => {
        t.funding_a = { ...funding };
        t.funding_b = { ...funding };
        t.exchange_type_b = venueB;
      };
      const s = await screen(page, { tab, answers: { premium: () => premiumAnswer(), '/api/fr-realtime-history': () => samples } });
      await page.waitForFunction(() => {
        const t = window.DuzazEda.getActiveTab();
        const F = window.DuzazEdaFunding;
        return F.premiumOf(t, 'a') !== null && F.premiumOf(t, 'b') !== null && F.samplesOf(t, 'b').length === 6;
      });
      await s.push(snapshot(template, tab));
      const want = venueB === 'bingx' ? '+0.0200' : '+0.0000';
      const text = await page.textContent('#fr-next');
      assert.ok(text.endsWith(` (予測: ${want}%${badges})`), `${venueB}: ${text}`);
    });
  }
});
