// The left panel, the alerts, the Edge_mark alarm and the spread and OI charts of the main
// trading screen, with the alert answers and most market-data answers in the test's hands (FR TOP's
// pair comparisons and the spread history come from the server, over venue stand-ins and rows
// written into its trades.db) and an instrumented AudioContext that records every oscillator the
// page starts and stops.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { openScreen, snapshot, SERVER } = require('../lib/screen-fixture');
const { insertSpreadRows } = require('../lib/server-db');
const { createMarketVenues } = require('../lib/market-venues');
const { launchBrowser, startServer, textWhen } = harness;

const NOW = Date.UTC(2026, 11, 17, 8, 30, 0);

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

// Every oscillator the page makes: type, frequency, start and stop calls.
async function recordAudio(page) {
  await page.addInitScript(() => {
    window.__osc = [];
    class FakeParam {
      constructor() { this.value = 0; this.events = []; }
      setValueAtTime(v, t) { this.events.push([v, t]); }
    }
    class FakeNode {
      connect() {}
    }
    window.AudioContext = class {
      constructor() { this.state = 'running'; this.currentTime = 0; this.destination = new FakeNode(); }
      resume() { return Promise.resolve(); }
      createGain() { const g = new FakeNode(); g.gain = new FakeParam(); return g; }
      createOscillator() {
        const o = new FakeNode();
        o.frequency = new FakeParam();
        o.record = { started: 0, stopped: 0 };
        o.start = () => { o.record.started += 1; };
        o.stop = (t) => { o.record.stopped += 1; o.record.stopAt = t; };
        window.__osc.push(o);
        return o;
      }
    };
  });
}
function oscillators(page) {
  return page.evaluate(() => window.__osc.map((o) => ({ type: o.type, hz: o.frequency.value, ...o.record })));
}

async function screen(page, options = {}) {
  return openScreen(page, server, { now: NOW, state: snapshot(template, options.tab || (() => {})), ...options });
}

test('FR TOP fetches every pair of non-spot venues at once; FR×Edge keeps agreeing rows and applies its filters', async () => {
  const rows = {
    'grvt|bybit': [{ underlying: 'AAA', fr_a: 0.0001, fr_b: 0.0005, fr_a_8h: 0.0001, fr_b_8h: 0.0005, annual_diff_pct: -43.8,
      next_settlement_a: NOW + 10 * 60000, next_settlement_b: NOW + 4 * 3600000, edge1: 0.2, edge2: 0.5 }],
    'bybit|bitget_uta': [{ underlying: 'BBB', fr_a: -0.005, fr_b: 0, fr_a_8h: -0.005, fr_b_8h: 0, annual_diff_pct: 547.5,
      next_settlement_a: NOW + 3600000, next_settlement_b: NOW + 3600000, edge1: 1.5, edge2: -1 },
    { underlying: 'CCC', fr_a: 0.003, fr_b: -0.002, fr_a_8h: 0.003, fr_b_8h: -0.002, annual_diff_pct: 100,
      next_settlement_a: NOW + 3600000, next_settlement_b: NOW + 3600030, edge1: -1, edge2: 0.5 },
    { underlying: 'DDD', fr_a: 0, fr_b: 0, fr_a_8h: 0, fr_b_8h: 0, annual_diff_pct: 1, next_settlement_a: 0,
      next_settlement_b: 0, edge1: 5, edge2: 5 }],
  };
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      answers: {
        '/api/exchanges': () => [{ id: 'grvt', label: 'GRVT' }, { id: 'bybit', label: 'Bybit' },
          { id: 'bitget_uta', label: 'Bitget' }, { id: 'bitbank', label: 'bitbank' }],
        '/api/fr-compare': (url) => rows[`${url.searchParams.get('exchange_a')}|${url.searchParams.get('exchange_b')}`] || [],
      },
    });
    await page.click('#left-panel .lp-tab[data-list="frtop"]');
    await page.waitForFunction(() => document.querySelectorAll('#lp-frtop tbody tr').length === 4);
    const pairs = s.requests('/api/fr-compare').map((r) => `${r.query.get('exchange_a')}|${r.query.get('exchange_b')}`)
      .filter((p) => p !== 'bybit|bingx');
    assert.deepEqual(pairs.sort(), ['bitget_uta|bitget_uta_usdc', 'bybit|bitget_uta', 'bybit|bitget_uta_usdc', 'grvt|bitget_uta',
      'grvt|bitget_uta_usdc', 'grvt|bybit'].sort());
    assert.deepEqual(await page.$$eval('#lp-frtop tbody tr td:first-child', (tds) => tds.map((t) => t.firstChild.textContent)),
      ['BBB', 'CCC', 'AAA', 'DDD']);
    await page.click('#left-panel .lp-tab[data-list="fredge"]');
    // both filters on: AAA's +0.01 % difference is hidden, CCC's edge 0.5 too; BBB qualifies (E1)
    await page.waitForFunction(() => document.querySelectorAll('#lp-fredge tbody tr').length === 1);
    assert.deepEqual(await page.$$eval('#lp-fredge tbody tr td', (tds) => tds.slice(0, 4).map((t) => t.textContent)),
      ['BBBBybit-Bitget USDT-F', '-0.500%', 'E1: +1.500%', '2.000']);
    await page.uncheck('#lp-filter-fr');
    await page.uncheck('#lp-filter-edge');
    const names = await page.$$eval('#lp-fredge tbody tr td:first-child', (tds) => tds.map((t) => t.firstChild.textContent));
    assert.deepEqual(names, ['BBB', 'CCC', 'AAA']);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tolvek_tp_fredge_filter_fr')), '0');
    const aaa = await page.$$eval('#lp-fredge tbody tr', (trs) => trs[2].textContent);
    assert.match(aaa, /\+0\.010%E2: \+0\.500%/);
  });
});

test('FR TOP through the server: six pairs asked of it at once, none with the spot venue, rows from its joins of the venues\' boards', async () => {
  const next = Date.now() + 3600000;
  market.markets.bybit = [
    { symbol: 'BBBUSDT', fr: -0.005, next, interval: 8, bid: 100, ask: 100.1 },
    { symbol: 'CCCUSDT', fr: 0.0003, next, interval: 8, bid: 5, ask: 5.01 },
    // listed on Bybit alone: no pair has it
    { symbol: 'ZZZUSDT', fr: 0.009, next, interval: 8, bid: 1, ask: 1.01 },
  ];
  market.markets.bitget['USDT-FUTURES'] = [
    { symbol: 'BBBUSDT', fr: 0.0001, next, interval: 8, bid: 101, ask: 101.1 },
    { symbol: 'CCCUSDT', fr: 0.0001, next, interval: 8, bid: 5, ask: 5.01 },
  ];
  try {
    await withPage({}, async ({ page }) => {
      const s = await screen(page, {
        answers: {
          '/api/exchanges': () => [{ id: 'grvt', label: 'GRVT' }, { id: 'bybit', label: 'Bybit' },
            { id: 'bitget_uta', label: 'Bitget' }, { id: 'bitbank', label: 'bitbank' }],
          '/api/fr-compare': SERVER,
        },
      });
      await page.click('#left-panel .lp-tab[data-list="frtop"]');
      await page.waitForFunction(() => document.querySelectorAll('#lp-frtop tbody tr').length === 2);
      // the token list of the tab's own pair is not FR TOP's
      const pairs = (await s.made('/api/fr-compare')).map((r) => `${r.query.get('exchange_a')}|${r.query.get('exchange_b')}`)
        .filter((p) => p !== 'bybit|bingx');
      assert.deepEqual(pairs.sort(), ['bitget_uta|bitget_uta_usdc', 'bybit|bitget_uta', 'bybit|bitget_uta_usdc', 'grvt|bitget_uta',
        'grvt|bitget_uta_usdc', 'grvt|bybit'].sort());
      const rows = await page.$$eval('#lp-frtop tbody tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 4)
        .map((td, i) => (i === 0 ? `${td.firstChild.textContent} ${td.querySelector('.lp-pair').textContent}` : td.textContent))));
      // per year: (-0.005 - 0.0001) x 1095 x 100 and (0.0003 - 0.0001) x 1095 x 100
      assert.deepEqual(rows, [['BBB Bybit-Bitget USDT-F', '-0.500', '0.010', '-558.5%'], ['CCC Bybit-Bitget USDT-F', '0.030', '0.010', '+21.9%']]);
    });
  } finally {
    market.markets.bybit = [];
    market.markets.bitget['USDT-FUTURES'] = [];
  }
});

test('rate-limit ages, and a token row press sends the token', async () => {
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      answers: {
        '/api/ratelimit': () => ({ bybit: [
          { endpoint: '/a', limit: 10, remaining: 9, updated_at_ms: NOW - 4000 },
          { endpoint: '/b', limit: 10, remaining: 5, updated_at_ms: NOW - 30000 },
          { endpoint: '/c', limit: 10, remaining: 1, updated_at_ms: NOW - 5 * 60000 },
          { endpoint: '/d', limit: 0, remaining: 0, updated_at_ms: NOW - 2 * 3600000 }] }),
        '/api/fr-compare': () => [{ underlying: 'ETH', annual_diff_pct: 10, edge1: 0.1, edge2: -0.1 }],
        '/api/tabs/1/config': () => undefined,
      },
    });
    await page.click('#left-panel .lp-tab[data-list="ratelimit"]');
    await page.waitForSelector('#lp-ratelimit .rl-row');
    const list = await page.$$eval('#lp-ratelimit .rl-row', (rs) => rs.map((r) => [r.querySelector('.rl-endpoint').textContent,
      r.querySelector('.rl-age').textContent, r.querySelector('.rl-pct').textContent, r.querySelector('.rl-fill').className]));
    assert.deepEqual(list, [['/c', '5m ago', '10%', 'rl-fill rl-red'], ['/b', '30s ago', '50%', 'rl-fill rl-amber'],
      ['/a', 'now', '90%', 'rl-fill rl-green'], ['/d', '2h ago', '100%', 'rl-fill rl-green']]);
    // the list is fetched again every 5 s while shown
    const before = (await s.made('/api/ratelimit')).length;
    await page.clock.runFor(5000);
    assert.equal((await s.made('/api/ratelimit')).length, before + 1);
    await page.click('#left-panel .lp-tab[data-list="tokens"]');
    await page.waitForSelector('#lp-tokens .lp-token-row .lp-name');
    await page.click('#lp-tokens .lp-token-row .lp-name');
    const puts = await s.made('/api/tabs/1/config', 'PUT');
    assert.equal(puts.length, 1);
    assert.deepEqual(JSON.parse(puts[0].body), { token: 'ETH' });
  });
});

function alertAnswer(ts) {
  return { timestamp: ts, alerts: [{ symbol: 'BTCUSDT', exchange_a: 'Bybit', exchange_b: 'BingX', exchange_a_id: 'bybit',
    exchange_b_id: 'bingx', edge1: 0.5, edge2: 1.25, fr_diff_pct: 0, reason: 'edge', has_edge_condition: true }] };
}

// One poll of the alert list, waited for until the page has taken the list in. Should the
// interval's tick not have come within the second the clock moved (its timer armed after the move
// began), the clock moves on by another interval: a further poll of the same list changes nothing
// the tests check.
async function alertPoll(page) {
  const n = await page.evaluate(() => window.DuzazEdaPanels.alertPolls());
  for (let round = 1; ; round += 1) {
    await page.clock.runFor(1000);
    try {
      await page.waitForFunction((k) => window.DuzazEdaPanels.alertPolls() > k, n, { timeout: round < 3 ? 10000 : 30000 });
      return;
    } catch (e) {
      if (round === 3) throw e;
    }
  }
}

test('alerts: an expired list hides the banner silently; a newer one beeps once; pressing it switches to the matching tab', async () => {
  // The list's time: 301 s before the page's clock at the poll, or a fixed stamp.
  let age = 301;
  let stamp = null;
  await withPage({}, async ({ page }) => {
    await recordAudio(page);
    await screen(page, {
      answers: {
        '/api/edge-monitor/settings': () => ({ webui_notify_enabled: true, webui_poll_interval_sec: 1, webui_sound_enabled: true,
          webui_sound_file: '' }),
        '/api/edge-alerts': async () => alertAnswer(stamp !== null ? stamp : (await page.evaluate(() => Date.now())) / 1000 - age),
      },
    });
    await alertPoll(page);
    assert.equal(await page.isHidden('#edge-alert-banner'), true);
    assert.deepEqual(await oscillators(page), []);
    stamp = (await page.evaluate(() => Date.now())) / 1000;
    await alertPoll(page);
    await page.waitForSelector('#edge-alert-banner .ea-item');
    assert.equal(await page.textContent('#edge-alert-banner'), 'Edge Monitor Alert BTCUSDT Bybit / BingX Edge2: +1.25%');
    const beeps = await oscillators(page);
    assert.deepEqual(beeps.map((o) => [o.type, o.hz, o.started]), [['sine', 880, 1], ['sine', 880, 1], ['sine', 880, 1]]);
    // the same list again plays nothing more
    await alertPoll(page);
    assert.equal((await oscillators(page)).length, 3);
    // and an expired one hides the banner again
    stamp = null;
    await alertPoll(page);
    assert.equal(await page.isHidden('#edge-alert-banner'), true);
    assert.equal((await oscillators(page)).length, 3);
    stamp = (await page.evaluate(() => Date.now())) / 1000;
    await alertPoll(page);
    assert.equal((await oscillators(page)).length, 6);
    await page.click('#edge-alert-banner .ea-item');
    assert.equal(await page.evaluate(() => window.DuzazEda.getActiveTab().id), 1);
  });
});

test('Edge_mark alarm: a deviation at the threshold starts the 880 Hz square wave, below it stops', async () => {
  await withPage({ tolvek_edge_mark_alert: 'true', tolvek_edge_mark_threshold: '1.0' }, async ({ page }) => {
    await recordAudio(page);
    // both books equal: Edge1 = Edge2 = 0, so the deviation is |edge_mark|
    const equal = (mark) => snapshot(template, (t) => {
      t.book_a.best_bid_price = 100; t.book_a.best_ask_price = 100;
      t.book_b.best_bid_price = 100; t.book_b.best_ask_price = 100;
      t.edge_mark = mark;
    });
    const s = await screen(page, { state: equal(0.99) });
    await s.push(equal(0.99));
    assert.deepEqual(await oscillators(page), []);
    await s.push(equal(1.0));
    let osc = await oscillators(page);
    assert.deepEqual(osc.map((o) => [o.type, o.hz, o.started, o.stopped]), [['square', 880, 1, 1]]);
    assert.ok(Math.abs(osc[0].stopAt - 360) < 1e-9);
    await s.push(equal(1.2));
    assert.equal((await oscillators(page)).length, 1);
    await s.push(equal(0.5));
    osc = await oscillators(page);
    assert.deepEqual(osc.map((o) => o.stopped), [2]);
    assert.equal(await page.evaluate(() => window.DuzazEdaPanels.alarmOn()), false);
  });
});

test('depth warning: only a KuCoin leg whose levels hold less than the order quantity, where the server gave no effective edge', async () => {
  const levels = (best, step, sizes) => sizes.map((size, i) => [Number((best + step * i).toFixed(4)), size]);
  // Sizes of 1000 USDT at A's touch: 9.99 to buy A in direction 1, 10 to sell it in direction 2.
  const rows = [
    { name: 'KuCoin B short of direction 1 only', a: 'bybit', b: 'kucoin_perp',
      bookB: { depth_bids: levels(100.2, -0.1, [2, 3]), depth_asks: levels(100.3, 0.1, [10, 10]) }, eff2: -0.25,
      want: ['Edge1: +0.100% (eff: 板深度超過)', 'Edge2: -0.299% (eff: -0.250%)'] },
    { name: 'KuCoin A short of direction 2 only', a: 'kucoin_perp', b: 'bybit',
      bookA: { depth_asks: levels(100.1, 0.1, [20]), depth_bids: levels(100, -0.1, [9.99]) }, eff1: 0.05,
      want: ['Edge1: +0.100% (eff: +0.050%)', 'Edge2: -0.299% (eff: 板深度超過)'] },
    { name: 'OKX B with thin levels: priced at the touch, no warning', a: 'bybit', b: 'okx',
      bookB: { depth_bids: levels(100.2, -0.1, [1]), depth_asks: levels(100.3, 0.1, [1]) },
      want: ['Edge1: +0.100%', 'Edge2: -0.299%'] },
    { name: 'KuCoin B without levels but no size to place', a: 'bybit', b: 'kucoin_perp', size: 0,
      bookB: { depth_bids: [], depth_asks: [] }, want: ['Edge1: +0.100%', 'Edge2: -0.299%'] },
  ];
  const stateOf = (row) => snapshot(template, (t) => {
    Object.assign(t, { account_id_a: '', account_id_b: '', exchange_type_a: row.a, exchange_type_b: row.b,
      order_size1: row.size === undefined ? 1000 : row.size, order_size2: row.size === undefined ? 1000 : row.size,
      qty_step_a: 0.01, qty_step_b: 0.01, edge1_eff: row.eff1 === undefined ? null : row.eff1,
      edge2_eff: row.eff2 === undefined ? null : row.eff2 });
    Object.assign(t.book_a, row.bookA || {});
    Object.assign(t.book_b, row.bookB || {});
  });
  await withPage({}, async ({ page }) => {
    const s = await screen(page, { state: stateOf(rows[0]) });
    for (const row of rows) {
      await s.push(stateOf(row));
      const shown = await page.evaluate(() => ['edge1', 'edge2'].map((id) => document.getElementById(id).textContent)
        .concat([...document.querySelectorAll('.dir-card-edge')].map((n) => n.textContent)));
      assert.deepEqual(shown, row.want.concat(row.want), row.name);
    }
  });
});

test('spread chart: the last hour of the recorded pair from the server, Edge1 and Edge_mark reversed, the threshold lines, and OI as change from the first value', async () => {
  // The server filters by its own clock: the rows are placed around the real time.
  const real = Date.now();
  const pair = { exchange_a: 'bybit', product_type_a: 'USDT-FUTURES', exchange_b: 'bingx', product_type_b: 'USDT-FUTURES',
    symbol_a: 'BTCUSDT', symbol_b: 'BTC-USDT' };
  const row = (ms, edge1, edge2, edgeMark, oiA, oiB, other = {}) => ({ ...pair, timestamp_ms: ms, edge1, edge2, edge_mark: edgeMark,
    oi_a: oiA, oi_b: oiB, ...other });
  insertSpreadRows(server, [
    // older than the hour, and the same hour of other pairs: none of them is drawn
    row(real - 61 * 60000, 9, 9, 9, 9, 9),
    row(real - 90000, 7, 7, 7, 7, 7, { symbol_a: 'ETHUSDT' }),
    row(real - 90000, 7, 7, 7, 7, 7, { exchange_b: 'okx' }),
    row(real - 120000, 0.2, -0.3, 0.1, 1000, 0),
    row(real - 60000, 0.25, -0.35, null, 1100, 2000),
  ]);
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      tab: (t) => {
        t.auto_trade1_threshold = 0.4;
        t.auto_trade2_threshold = 0.6;
      },
      answers: { '/api/spread-history': SERVER },
    });
    await page.waitForFunction(() => window.DuzazEdaPanels.spreadChart().size() > 0);
    const history = s.requests('/api/spread-history')[0].query;
    assert.deepEqual([...history.keys()], ['exchange_a', 'product_type_a', 'exchange_b', 'product_type_b', 'symbol_a', 'symbol_b',
      'minutes']);
    assert.deepEqual(Object.fromEntries(history), { ...pair, minutes: '60' });
    const drawn = await page.evaluate(() => window.DuzazEdaPanels.spreadChart().points().map((p) => [p.t, p.e1, p.e2, p.em]));
    assert.deepEqual(drawn, [[real - 120000, -0.2, -0.3, -0.1], [real - 60000, -0.25, -0.35, null]]);
    await page.waitForFunction(() => window.DuzazEdaPanels.spreadChart().chart() !== null);
    const lines = await page.evaluate(() => {
      const a = window.DuzazEdaPanels.spreadChart().chart().options.plugins.annotation.annotations;
      return [a.threshold1.yMin, a.threshold2.yMin];
    });
    assert.deepEqual(lines, [-0.4, 0.6]);
    // every state from the feed adds one point from its books, the tab's Edge_mark and open interest
    const fed = (n) => snapshot(template, (t) => {
      t.auto_trade1_threshold = 0.4;
      t.auto_trade2_threshold = 0.6;
      t.book_a.best_ask_price = 100.1 + n * 0.1;
      t.book_a.open_interest_usdt = 1210 + n * 110;
      t.book_b.open_interest_usdt = 2200;
      t.edge_mark = 0.3;
    });
    await s.push(fed(0));
    await s.push(fed(1));
    const last = await page.evaluate(() => window.DuzazEdaPanels.spreadChart().points().slice(2).map((p) => [p.e1, p.e2, p.em]));
    const e1 = (askA) => -(1 - askA / 100.2) * 100;
    const e2 = (100 / 100.3 - 1) * 100;
    assert.equal(last.length, 2);
    [[e1(100.1), e2, -0.3], [e1(100.2), e2, -0.3]].forEach((want, i) => {
      want.forEach((v, k) => assert.ok(Math.abs(last[i][k] - v) < 1e-9, `point ${i} member ${k}: ${last[i][k]} vs ${v}`));
    });
    const oi = await page.evaluate(() => {
      const series = window.DuzazEdaPanels.oiChart().series();
      return [series.a.map((v) => Math.round(v * 100) / 100), series.b.map((v) => (v === null ? null : Math.round(v * 100) / 100))];
    });
    // A from 1000: 1100, 1210, 1320; B from its first value 2000
    assert.deepEqual(oi, [[0, 10, 21, 32], [null, 0, 10, 10]]);
  });
});

test('divergence: the fetched series gains one point per new minute and another interval clears and refetches it', async () => {
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      answers: {
        '/api/kline-divergence': (url) => ({ data: [{ t: NOW - 120000, d: 0.1, a: 100, b: 99.9 }, { t: NOW - 60000, d: 0.2, a: 100, b: 99.8 }]
          .slice(0, url.searchParams.get('interval') === '5m' ? 1 : 2) }),
      },
    });
    await page.waitForFunction(() => window.DuzazEdaPanels.divergence().length >= 2);
    assert.equal(s.requests('/api/kline-divergence')[0].query.get('interval'), '1m');
    const state = (bidA) => snapshot(template, (t) => {
      t.book_a.best_bid_price = bidA;
      t.funding_a = { rate: 0.0002, next_settlement_ms: NOW + 3600000, interval_hours: 8, cap_upper: 0, cap_lower: 0, from_ws: true };
    });
    await s.push(state(100));
    await s.push(state(100.02));
    let series = await page.evaluate(() => window.DuzazEdaPanels.divergence());
    assert.equal(series.length, 3);
    // mid A 100.05, mid B 100.25; FR difference A - B = 0.02 %
    assert.deepEqual(series[2], { t: NOW, d: Math.round((100.05 / 100.25 - 1) * 1e6) / 1e4, a: 100.05, b: 100.25, fr: 0.02 });
    await page.clock.runFor(60000);
    await s.push(state(100.04));
    series = await page.evaluate(() => window.DuzazEdaPanels.divergence());
    assert.deepEqual(series.map((p) => p.t), [NOW - 120000, NOW - 60000, NOW, NOW + 60000]);
    await page.click('#divergence-chart-host .div-interval[data-interval="5m"]');
    await page.waitForFunction(() => window.DuzazEdaPanels.divergence().length === 1);
    const last = s.requests('/api/kline-divergence').pop().query;
    assert.deepEqual(Object.fromEntries(last), { exchange_a: 'bybit', exchange_b: 'bingx', symbol_a: 'BTCUSDT', symbol_b: 'BTC-USDT',
      product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', interval: '5m' });
  });
});

test('an alert switches to the tab of its token and venues, or creates one', async () => {
  const two = (t, st) => {
    st.tabs.push({ ...structuredClone(t), id: 2, name: 'ETH', symbol_a: 'ETHUSDT', symbol_b: 'ETH-USDT' });
  };
  let symbol = 'ETHUSDT';
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      tab: two,
      answers: {
        '/api/edge-monitor/settings': () => ({ webui_notify_enabled: true, webui_poll_interval_sec: 1, webui_sound_enabled: false }),
        '/api/edge-alerts': async () => ({ timestamp: (await page.evaluate(() => Date.now())) / 1000, alerts: [{ symbol,
          exchange_a: 'Bybit', exchange_b: 'BingX', exchange_a_id: 'bybit', exchange_b_id: 'bingx', edge1: 0, edge2: 0,
          fr_diff_pct: -0.0123, reason: 'fr_diff' }] }),
        '/api/tabs': () => ({ tab_id: 3 }),
        '/api/tabs/3/config': () => undefined,
      },
    });
    await alertPoll(page);
    await page.waitForSelector('#edge-alert-banner .ea-item');
    assert.equal(await page.textContent('#edge-alert-banner .ea-item'), 'ETHUSDT Bybit / BingX FRdiff: -0.012%');
    // pressing the banner outside the item, with a single alert
    await page.click('#edge-alert-banner .ea-title');
    assert.equal(await page.evaluate(() => window.DuzazEda.getActiveTab().id), 2);
    symbol = 'SOLUSDT';
    await alertPoll(page);
    assert.equal(await page.textContent('#edge-alert-banner .ea-item'), 'SOLUSDT Bybit / BingX FRdiff: -0.012%');
    await page.click('#edge-alert-banner .ea-item');
    await page.waitForFunction(() => [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.startsWith('タブ作成')));
    const toasts = await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
    assert.ok(toasts.includes('タブ作成: SOL (bybit / bingx)'), toasts.join(','));
    const post = s.log.find((r) => r.method === 'POST' && r.path === '/api/tabs');
    assert.deepEqual(JSON.parse(post.body), { name: 'SOL', account_id_a: 'acc-a', account_id_b: 'acc-b' });
    const put = s.log.find((r) => r.method === 'PUT' && r.path === '/api/tabs/3/config');
    assert.deepEqual(JSON.parse(put.body), { token: 'SOL' });
  });
});

test('coin status of both venues, the index lists, the collapsed left panel, and an FR TOP row press', async () => {
  await withPage({}, async ({ page }) => {
    const s = await screen(page, {
      answers: {
        '/api/coin-status': () => ({ bybit: { spot_available: true, withdraw_enabled: false, deposit_enabled: true },
          bingx: { spot_available: false } }),
        '/api/index-constituents': (url) => (url.searchParams.get('exchange') === 'bybit'
          ? { index_price: 100.5, constituents: [{ exchange: 'Binance', price: '100.4', weight: 0.25 },
            { exchange: '<b>Kraken</b>', price: 100.6, weight: '0.75' }] }
          : { error: 'unsupported' }),
        '/api/exchanges': () => [{ id: 'bybit', label: 'Bybit' }, { id: 'okx', label: 'OKX' }],
        '/api/fr-compare': (url) => (url.searchParams.get('exchange_b') === 'okx'
          ? [{ underlying: 'SOL', fr_a: 0.0001, fr_b: 0, fr_a_8h: 0.0001, fr_b_8h: 0, annual_diff_pct: 10.95, edge1: 0, edge2: 0 }] : []),
        '/api/tabs/1/config': () => undefined,
      },
    });
    await page.waitForSelector('#coin-status .cs-time');
    const halves = await page.$$eval('#coin-status .cs-half', (hs) => hs.map((h) => h.textContent.replace(/\d\d:\d\d:\d\d$/, 'T')));
    assert.deepEqual(halves, ['A (bybit) Spot: 有 出金: × 入金: ○ ', 'B (bingx) Spot: 無 T']);
    const status = (await s.made('/api/coin-status'))[0].query;
    assert.deepEqual([status.get('coin'), status.get('exchanges'), status.get('accounts')], ['BTC', 'bybit,bingx', 'acc-a,acc-b']);
    await page.click('#index-toggles .idx-toggle[data-side="a"]');
    await page.waitForSelector('.idx-list[data-side="a"] .idx-table');
    assert.deepEqual(await page.$$eval('.idx-list[data-side="a"] tbody tr', (trs) => trs.map((tr) => tr.textContent)),
      ['<b>Kraken</b>$100.60000075.0%', 'Binance$100.40000025.0%']);
    assert.match(await page.textContent('.idx-list[data-side="a"]'), /^Index: \$100\.500000/);
    await page.click('#index-toggles .idx-toggle[data-side="b"]');
    await textWhen(page, '.idx-list[data-side="b"]', 'unsupported');
    // both open lists are asked again after 60 s
    const asked = (await s.made('/api/index-constituents')).length;
    await page.clock.runFor(60000);
    assert.equal((await s.made('/api/index-constituents')).length, asked + 2);
    // the collapsed panel stays collapsed after a reload
    await page.click('#left-panel .lp-collapse');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tokenPanelCollapsedPro')), 'true');
    assert.equal(await page.isVisible('#left-panel-open'), true);
    await page.click('#left-panel-open');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tokenPanelCollapsedPro')), 'false');
    // a row of FR TOP moves the active tab to that pair: the first account of each venue
    await page.click('#left-panel .lp-tab[data-list="frtop"]');
    await page.waitForSelector('#lp-frtop .lp-pair-row');
    await page.click('#lp-frtop .lp-pair-row td');
    await page.waitForSelector('#toasts .toast');
    assert.equal(await page.textContent('#toasts .toast'), '該当する口座がありません');
    assert.equal((await s.made('/api/tabs/1/config', 'PUT')).length, 0);
  });
});

test('hovering over the spread chart opens a larger copy that follows new points and closes 150 ms after the pointer left', async () => {
  await withPage({}, async ({ page }) => {
    await screen(page, {
      answers: { '/api/spread-history': () => [{ timestamp_ms: NOW - 60000, edge1: 0.2, edge2: -0.3, edge_mark: 0.1, oi_a: 1, oi_b: 1 }] },
    });
    await page.waitForFunction(() => window.DuzazEdaPanels.spreadChart().chart() !== null);
    await page.hover('#spread-chart-host .spread-chart-box');
    await page.waitForSelector('.chart-enlarged canvas');
    const copy = () => page.evaluate(() => {
      const c = window.Chart.getChart(document.querySelector('.chart-enlarged canvas'));
      return [c.options.plugins.title.text, c.data.datasets[0].data.length];
    });
    assert.deepEqual(await copy(), ['スプレッド (Edge1/Edge2/Edge_mark) [%]', 1]);
    await page.evaluate(() => window.DuzazEdaPanels.spreadChart().append({ t: Date.now(), edge1: 0.1, edge2: 0.1, edge_mark: 0 }));
    assert.deepEqual(await copy(), ['スプレッド (Edge1/Edge2/Edge_mark) [%]', 2]);
    await page.mouse.move(1, 1);
    await page.clock.runFor(149);
    assert.equal(await page.$$eval('.chart-enlarged', (e) => e.length), 1);
    await page.clock.runFor(1);
    assert.equal(await page.$$eval('.chart-enlarged', (e) => e.length), 0);
  });
});
