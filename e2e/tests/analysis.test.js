// The analysis pages: funding-rate comparison with its history panel, the screener, the two price
// comparisons and the token page, on the real server whose venue requests reach the market
// stand-ins of lib/market-venues.js. Where a check needs comparison rows the boards cannot give
// exactly (a difference of 0.009 %, a row without a cap), /api/fr-compare is answered in the
// browser's request routing instead. Every page clock stands still, so no refresh timer fires
// during a check.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, newContext, startServer, textWhen } = require('../lib/harness');
const { createMarketVenues } = require('../lib/market-venues');

const T0 = Date.UTC(2025, 0, 1, 0, 0, 0);
const HOUR = 3600000;
const XSS = '<img src=x onerror=alert(1)>';

const market = createMarketVenues();
market.markets.bybit = [
  { symbol: 'BTCUSDT', fr: 0.0001, next: T0 + 30 * 60000, interval: 8, bid: 100000, ask: 100010, lower: -0.0075, upper: 0.0075 },
  { symbol: 'ETHUSDT', fr: -0.0019, next: T0 + HOUR, interval: 4, bid: 3000, ask: 3001, lower: -0.002, upper: 0.002 },
  { symbol: `${XSS}USDT`, fr: 0.0002, next: T0 + HOUR, interval: 8, bid: 1.002, ask: 1.003, lower: -0.003, upper: 0.003 },
];
market.markets.bybitSpot = [
  { symbol: 'BTCUSDT', bid: 99900, ask: 99950 },
  { symbol: `${XSS}USDT`, bid: 1, ask: 1.001 },
];
market.markets.bitget['USDT-FUTURES'] = [
  { symbol: 'BTCUSDT', fr: 0.00005, next: T0 + 2 * HOUR, interval: 8, bid: 100020, ask: 100030, lower: -0.003, upper: 0.005 },
  { symbol: 'ETHUSDT', fr: 0.0001, next: T0 + 2 * HOUR, interval: 8, bid: 3002, ask: 3003, lower: -0.003, upper: 0.003 },
  { symbol: `${XSS}USDT`, fr: 0.0001, next: T0 + 2 * HOUR, interval: 8, bid: 1.004, ask: 1.005, lower: -0.003, upper: 0.003 },
];
market.markets.hyperliquid = [
  { symbol: 'BTC', fr: 0.00001, bid: 100005, ask: 100015 },
  { symbol: XSS, fr: 0.00001, bid: 1.001, ask: 1.002 },
];
// Settlements on the 8-hour grid; each venue answer carries only a few, so the panel pages.
const S = Date.UTC(2024, 11, 31, 16, 0, 0);
market.setHistory('bybit', 'BTCUSDT', [0, 1, 2, 3, 4, 5].map((k) => ({ ms: S - k * 8 * HOUR, rate: 0.0002 + k * 0.00002 })), { pageSize: 3 });
market.setHistory('bitget_uta', 'BTCUSDT', [0, 1, 2, 3, 4, 5].map((k) => ({ ms: S - k * 8 * HOUR, rate: 0.0001 })), { pageSize: 2 });

let browser;
let server;
let bybitAccount;
before(async () => {
  [browser, server] = await Promise.all([
    launchBrowser(),
    startServer({
      standIn: { handle: market.handle },
      // The history collectors would read the same venue paths in the background.
      prepare: ({ work }) => fs.writeFileSync(path.join(work, 'tolvek_config.json'), JSON.stringify({ fr_history: { enabled: false } })),
    }),
  ]);
  bybitAccount = (await api('POST', '/api/accounts', { exchange: 'bybit', fields: {} })).id;
  assert.equal(typeof bybitAccount, 'string');
});
after(async () => {
  await browser.close();
  await server.stop();
});

async function api(method, urlPath, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(`${server.base}${urlPath}`, init);
  const t = await r.text();
  return t === '' ? null : JSON.parse(t);
}

// A page of a fresh context with its clock standing at T0 + 1 s; dialogs are recorded and closed.
async function withPage(storage, body) {
  const ctx = await newContext(browser, server, { storage });
  try {
    const page = await ctx.newPage();
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });
    await page.clock.install({ time: new Date(T0) });
    await page.clock.pauseAt(new Date(T0 + 1000));
    await body({ ctx, page, dialogs });
    assert.deepEqual(dialogs, []);
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
  }
}

// The cell texts of the table body rows.
function rowsOf(page, selector = '#rows') {
  return page.$$eval(`${selector} tr`, (trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.textContent)));
}
function headOf(page, selector = '#head') {
  return page.$$eval(`${selector} th`, (ths) => ths.map((th) => th.textContent));
}

// Comparison rows with every key of the server's answer.
function row(o) {
  return {
    underlying: 'X', symbol_a: 'XUSDT', symbol_b: 'XUSDT', fr_a: 0, fr_b: 0, fr_a_8h: 0, fr_b_8h: 0,
    interval_hours_a: 8, interval_hours_b: 8, annual_diff_pct: 0, next_settlement_a: 0, next_settlement_b: 0,
    bid_a: 1, ask_a: 1.01, bid_b: 1, ask_b: 1.01, edge1: 0, edge2: 0, ...o,
  };
}
// Answers /api/fr-compare in the browser: the rows of "{exchange_a}-{exchange_b}", else [].
async function routeCompare(page, byPair) {
  await page.route(/\/api\/fr-compare\?/, (route) => {
    const q = new URL(route.request().url()).searchParams;
    const rows = byPair[`${q.get('exchange_a')}-${q.get('exchange_b')}`] || [];
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(rows) });
  });
}
// Every request the page sends to the path, as URLs.
function recordRequests(page, pathname) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === pathname) seen.push(u);
  });
  return seen;
}
async function choosePair(page, value, statusText) {
  await page.waitForSelector(`#pair option[value="${value}"]`, { state: 'attached' });
  await page.selectOption('#pair', value);
  await page.waitForFunction((t) => document.getElementById('status').textContent.includes(t), statusText);
}

// ---- fr-compare.html ----

test('fr-compare: the pair selector never pairs two spot venues, while the view with spot asks every pair', async () => {
  await withPage({}, async ({ page }) => {
    const asked = recordRequests(page, '/api/fr-compare');
    await page.goto(`${server.base}/fr-compare.html`);
    assert.equal(await page.title(), 'Tolvek — FR Comparison');
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('全ペア統合'));
    const options = await page.$$eval('#pair option', (os) => os.map((o) => o.textContent));
    assert.deepEqual(options.slice(0, 2), ['All（年率TOP30）', 'All（年率TOP30、Spotあり）']);
    assert.ok(options.includes('bitbank - Bybit'));
    assert.ok(options.includes('Bybit - Bybit Spot'));
    assert.ok(!options.includes('bitbank - Bybit Spot'));
    assert.ok(!options.includes('Bitget Spot - bitbank') && !options.includes('bitbank - Bitget Spot'));
    // 17 venues, 12 of them perpetual: the first view asks the 66 perpetual pairs only.
    assert.equal(asked.length, 66);
    assert.ok(asked.every((u) => u.searchParams.get('exchange_a') !== 'bitbank'));
    asked.length = 0;
    await page.selectOption('#pair', '__all_spot__');
    await page.waitForFunction(() => document.getElementById('refresh').textContent === '更新' && !document.getElementById('refresh').disabled);
    assert.equal(asked.length, 136);
    assert.ok(asked.some((u) => u.searchParams.get('exchange_a') === 'bitbank' && u.searchParams.get('exchange_b') === 'bybit_spot'));
  });
});

test('fr-compare: columns, countdowns, the zero-difference filter, the text filter and sorting', async () => {
  await withPage({}, async ({ page }) => {
    await routeCompare(page, {
      'bybit-bitget_uta': [
        row({ underlying: 'AAA', annual_diff_pct: 0.009, fr_a_8h: 0.0001, fr_b_8h: 0.0001 }),
        row({ underlying: 'BBB', annual_diff_pct: 0.011, fr_a_8h: -0.0002, interval_hours_a: 4, next_settlement_a: T0 - 60000 }),
        row({ underlying: 'CCC', annual_diff_pct: -5.5, next_settlement_a: T0 + 5 * 60000, next_settlement_b: T0 + 65 * 60000 }),
        row({ underlying: 'DDD', annual_diff_pct: 12.3, next_settlement_b: T0 + 65 * 60000 }),
      ],
    });
    await page.goto(`${server.base}/fr-compare.html`);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    assert.match(await page.textContent('#status'), /^最終更新: .+ — Bybit vs Bitget USDT-F — 4 ペア取得$/);
    assert.deepEqual(await headOf(page), ['銘柄', 'Bybit FR/8h', 'Bitget USDT-F FR/8h', '差(年率) ▼', '有利方向', '次回決済', '']);
    assert.deepEqual(await rowsOf(page), [
      ['DDD', '0.0000%', '0.0000%', '12.30%', 'Bybit Short', '1h05m', '+'],
      ['CCC', '0.0000%', '0.0000%', '-5.50%', 'Bybit Long', '5分後', '+'],
      ['BBB', '-0.0200% (4h)', '0.0000%', '0.01%', 'Bybit Short', '決済中', '+'],
      ['AAA', '0.0100%', '0.0100%', '0.01%', 'Bybit Short', '-', '+'],
    ]);
    assert.equal(await page.getAttribute('#rows tr:nth-child(3) td:nth-child(2)', 'class'), 'num green');
    assert.equal(await page.getAttribute('#rows tr:nth-child(4) td:nth-child(2)', 'class'), 'num red');
    assert.equal(await page.getAttribute('#rows tr:nth-child(2) td:nth-child(4)', 'class'), 'num green');
    assert.equal(await page.getAttribute('#rows tr:nth-child(4) td:nth-child(4)', 'class'), 'num grey');
    assert.equal(await page.textContent('#count'), '4 / 4 ペア表示');

    await page.check('#hide-zero');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['DDD', 'CCC', 'BBB']);
    assert.equal(await page.textContent('#count'), '3 / 4 ペア表示');
    await page.uncheck('#hide-zero');

    await page.click('#head th[data-key="annual_diff_pct"]');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['AAA', 'BBB', 'CCC', 'DDD']);
    await page.click('#head th[data-key="underlying"]');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['AAA', 'BBB', 'CCC', 'DDD']);
    assert.equal((await headOf(page))[0], '銘柄 ▲');
    await page.click('#head th[data-key="underlying"]');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['DDD', 'CCC', 'BBB', 'AAA']);
    await page.fill('#filter', 'b');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['BBB']);
  });
});

test('fr-compare: a row opens its history, Bitget paged by page_a and Bybit by before_ms_a until both legs align', async () => {
  await withPage({}, async ({ page }) => {
    const asked = recordRequests(page, '/api/fr-history');
    await page.goto(`${server.base}/fr-compare.html`);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    await page.click('#rows tr:has-text("BTC")');
    assert.equal(await page.textContent('#history-title'), 'BTC FR履歴');
    await page.waitForSelector('#history-more:not([disabled])');
    const common = (u) => [u.searchParams.get('symbol_a'), u.searchParams.get('symbol_b'), u.searchParams.get('exchange_b'), u.searchParams.get('before_ms_b')];
    assert.ok(asked.every((u) => common(u).join() === 'BTCUSDT,_,grvt,1'));
    const leg = (u) => `${u.searchParams.get('exchange_a')} page=${u.searchParams.get('page_a')} before=${u.searchParams.get('before_ms_a')}`;
    assert.deepEqual(asked.map(leg), [
      'bybit page=null before=null',
      'bitget_uta page=1 before=null',
      'bitget_uta page=2 before=null',
      `bybit page=null before=${S - 16 * HOUR - 1}`,
      'bitget_uta page=3 before=null',
    ]);
    const lines = await rowsOf(page, '#history-body tbody');
    assert.equal(lines.length, 6);
    assert.match(lines[0][0], /^\d\d\/\d\d \d\d:\d\d$/);
    assert.deepEqual(lines[0].slice(1), ['0.0200%', '0.0100%', '+10.95%']);
    assert.deepEqual(lines[5].slice(1), ['0.0300%', '0.0100%', '+21.90%']);

    // Both venues have nothing older: one more page each, then the end.
    await page.click('#history-more');
    await textWhen(page, '#history-body .note', 'これ以上データがありません');
    assert.deepEqual(asked.slice(5).map(leg), [`bybit page=null before=${S - 40 * HOUR - 1}`, 'bitget_uta page=4 before=null']);
    await page.click('#history-close');
    assert.equal(await page.isHidden('#history'), true);
    assert.equal(await page.locator('#rows tr.selected').count(), 0);

    // Opened again, the row shows what the page holds without asking; the reload arrow asks anew.
    await page.click('#rows tr:has-text("BTC")');
    assert.equal(await page.locator('#rows tr.selected').count(), 1);
    await textWhen(page, '#history-body .note', 'これ以上データがありません');
    assert.equal((await rowsOf(page, '#history-body tbody')).length, 6);
    assert.equal(asked.length, 7);
    await page.click('#history-reload');
    await page.waitForSelector('#history-more:not([disabled])');
    assert.equal(asked.length, 12);
  });
});

test('fr-compare: a spot leg has no history of its own and shows 0 % at each settlement of the other leg', async () => {
  await withPage({}, async ({ page }) => {
    const asked = recordRequests(page, '/api/fr-history');
    await page.goto(`${server.base}/fr-compare.html`);
    await choosePair(page, 'bybit-bybit_spot', 'Bybit vs Bybit Spot');
    await page.click('#rows tr:has-text("BTC")');
    await page.waitForSelector('#history-more:not([disabled])');
    assert.deepEqual(asked.map((u) => u.searchParams.get('exchange_a')), ['bybit']);
    const lines = await rowsOf(page, '#history-body tbody');
    assert.deepEqual(lines.map((l) => l.slice(1)), [
      ['0.0200%', '0.0000%', '+21.90%'], ['0.0220%', '0.0000%', '+24.09%'], ['0.0240%', '0.0000%', '+26.28%'],
    ]);
    assert.equal(await page.getAttribute('#history-body tbody tr td:nth-child(3)', 'class'), 'num grey');
  });
});

test('fr-compare: "+" creates the tab, then sets its token; a duplicate answer shows its message', async () => {
  await withPage({}, async ({ ctx, page }) => {
    const sent = [];
    page.on('request', (r) => {
      if (/\/api\/tabs/.test(r.url())) sent.push({ method: r.method(), url: new URL(r.url()).pathname, body: r.postDataJSON() });
    });
    await page.goto(`${server.base}/fr-compare.html`);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    await page.click('#rows tr:has-text("BTC") button.add');
    assert.equal(await textWhen(page, '.toast.ok', '✓ BTC のタブを作成しました'), '✓ BTC のタブを作成しました');
    assert.equal(await page.isHidden('#history'), true);
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[0], {
      method: 'POST', url: '/api/tabs',
      body: {
        name: 'BTC', account_id_a: bybitAccount, account_id_b: '', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES',
        exchange_a: 'bybit', exchange_b: 'bitget_uta',
      },
    });
    assert.match(sent[1].url, /^\/api\/tabs\/\d+\/config$/);
    assert.equal(sent[1].method, 'PUT');
    assert.deepEqual(sent[1].body, { token: 'BTC' });
    const state = await api('GET', '/api/state');
    const id = Number(sent[1].url.split('/')[3]);
    assert.ok(state.tabs.some((t) => t.id === id && t.symbol_a === 'BTCUSDT'), JSON.stringify(state.tabs));

    ctx.allow(/409/);
    await page.route('**/api/tabs', (route) => route.fulfill({
      status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'duplicate', message: 'BTC のタブは既に存在します' }),
    }));
    await page.click('#rows tr:has-text("BTC") button.add');
    assert.equal(await textWhen(page, '.toast.error', 'BTC のタブは既に存在します'), 'BTC のタブは既に存在します');
    await page.route('**/api/tabs', (route) => route.fulfill({ status: 500, body: 'no' }));
    ctx.allow(/500/);
    await page.click('#rows tr:has-text("BTC") button.add');
    assert.equal(await textWhen(page, '.toast.error', '✗ タブ作成失敗'), '✗ タブ作成失敗');
    await page.route('**/api/tabs', (route) => route.abort());
    ctx.allow(/ERR_FAILED/);
    await page.click('#rows tr:has-text("BTC") button.add');
    await page.waitForFunction(() => /^✗ タブ作成失敗: ./.test(document.querySelector('.toast.error')?.textContent || ''));
  });
});

// ---- fr-screener.html ----

test('fr-screener: a rate at 95 % of its lower cap passes a threshold of 90; a row without a cap counts 0 and is filtered out', async () => {
  await withPage({}, async ({ ctx, page }) => {
    const asked = recordRequests(page, '/api/fr-compare');
    await routeCompare(page, {
      'bybit-bitget': [
        row({ underlying: 'ETH', fr_a: -0.0019, fr_cap_lower_a: -0.002, fr_b: 0.0001, fr_cap_lower_b: -0.003, edge1: 0.5, edge2: -0.6, interval_hours_a: 4 }),
        row({ underlying: 'SOL', fr_a: -0.001, edge1: 1 }),
        row({ underlying: 'BTC', fr_a: -0.002, fr_cap_lower_a: -0.002, edge1: -1, edge2: 0.9 }),
      ],
    });
    await page.goto(`${server.base}/fr-screener.html`);
    assert.equal(await page.title(), 'Tolvek — FR Screener');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('最終更新'));
    assert.match(await page.textContent('#status'), /^最終更新: .+ \| 3銘柄取得 \| B=bitget \| 1\/3銘柄がフィルタ条件に合致$/);
    assert.deepEqual(await rowsOf(page), [
      ['ETH', '-0.1900%', '-0.200%', '95.0', '4h', '0.0100%', '-0.300%', '-3.3', '8h', '-0.2000%', '0.5000%', '-0.6000%', '-0.7000%'],
    ]);
    assert.equal(await page.getAttribute('#rows td:nth-child(4)', 'class'), 'num cap-near');
    assert.equal(await page.getAttribute('#rows td:nth-child(2)', 'class'), 'num red');
    assert.equal(await page.getAttribute('#rows td:nth-child(6)', 'class'), 'num green');

    await page.check('#show-all');
    const all = await rowsOf(page);
    // Cap ratio A ascending: SOL 0, ETH 95, BTC 100.
    assert.deepEqual(all.map((r) => [r[0], r[2], r[3]]), [['SOL', '--', '0.0'], ['ETH', '-0.200%', '95.0'], ['BTC', '-0.200%', '100.0']]);
    assert.equal(await page.getAttribute('#rows tr:nth-child(3) td:nth-child(4)', 'class'), 'num cap-full');
    assert.match(await page.textContent('#status'), /\| B=bitget$/);
    await page.uncheck('#show-all');

    await page.fill('#threshold', '100');
    assert.equal(await page.textContent('#threshold-text'), '100');
    assert.deepEqual(await rowsOf(page), []);
    await page.fill('#threshold', '');
    assert.equal(await page.textContent('#threshold-text'), '90');
    assert.equal((await rowsOf(page)).length, 1);


    // A refused request shows the answer's error and keeps the table.
    ctx.allow(/503/);
    await page.unroute(/\/api\/fr-compare\?/);
    await page.route(/\/api\/fr-compare\?/, (route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"boards busy"}' }));
    await page.click('#refresh');
    assert.equal(await textWhen(page, '#status', 'エラー: boards busy'), 'エラー: boards busy');
    assert.equal((await rowsOf(page)).length, 1);
    await page.unroute(/\/api\/fr-compare\?/);
    await routeCompare(page, {});

    await page.click('#head th[data-key="underlying"]');
    await page.selectOption('#venue-b', 'grvt');
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('B=grvt'));
    assert.deepEqual(asked.map((u) => u.search),
      ['?exchange_a=bybit&exchange_b=bitget', '?exchange_a=bybit&exchange_b=bitget', '?exchange_a=bybit&exchange_b=grvt']);

  });
});

// ---- price-compare.html ----

test('price-compare: rows without four prices and two spreads, or with both edges negative, are never shown', async () => {
  await withPage({}, async ({ page }) => {
    await routeCompare(page, {
      'bybit-bitget_uta': [
        row({ underlying: 'AAA', bid_a: 1, ask_a: 1, edge1: 0.5, edge2: 0.1 }),
        row({ underlying: 'BBB', edge1: -0.2, edge2: -0.1 }),
        row({ underlying: 'CCC', bid_a: 0.000123, ask_a: 0.000124, bid_b: 1234.5, ask_b: 1235, edge1: -0.2, edge2: 0.05 }),
        row({ underlying: 'DDD', bid_b: 0, edge1: 0.3 }),
        row({ underlying: 'EEE', edge1: 0.0005, edge2: -0.0002 }),
      ],
    });
    const posts = recordRequests(page, '/api/tabs');
    await page.goto(`${server.base}/price-compare.html`);
    assert.equal(await page.title(), 'Tolvek — 価格差Pro');
    // The selector is filled in one step once the venues and accounts are read, after the load.
    await page.waitForSelector('#pair option[value="__all_spot__"]', { state: 'attached' });
    const options = await page.$$eval('#pair option', (os) => os.map((o) => o.textContent));
    assert.deepEqual(options.slice(0, 2), ['All（Edge TOP30）', 'All（Edge TOP30、Spotあり）']);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    assert.deepEqual(await headOf(page), ['銘柄', 'Bybit Bid', 'Bybit Ask', 'Bitget USDT-F Bid', 'Bitget USDT-F Ask',
      'Edge1(%)', 'Edge2(%)', 'Edge差(%)', '有利方向', '']);
    assert.deepEqual(await rowsOf(page), [
      ['CCC', '0.000123', '0.000124', '1234.50', '1235.00', '-0.2000%', '0.0500%', '0.1500%', 'Bybit売 Bitget USDT-F買', '+'],
      ['EEE', '1.0000', '1.0100', '1.0000', '1.0100', '0.0005%', '-0.0002%', '0.0003%', 'Bybit買 Bitget USDT-F売', '+'],
    ]);
    assert.equal(await page.textContent('#count'), '2 / 2 ペア表示');
    assert.equal(await page.getAttribute('#rows tr:nth-child(1) td:nth-child(9) span', 'class'), 'badge red');
    await page.check('#hide-zero');
    assert.deepEqual((await rowsOf(page)).map((r) => r[0]), ['CCC']);
    assert.equal(await page.textContent('#count'), '1 / 2 ペア表示');

    // Only a Bybit account is registered: the tab is not created.
    await page.click('#rows tr:has-text("CCC") button.add');
    assert.equal(await textWhen(page, '.toast.error', '✗ 口座未解決: 口座B(bitget_uta) - 該当する登録口座がありません'),
      '✗ 口座未解決: 口座B(bitget_uta) - 該当する登録口座がありません');
    assert.equal(posts.length, 0);
  });
});

// ---- price-compare-lite.html ----

const BLOCKS = {
  bybit_prelaunch: ['BTCUSDT'],
  display_timezone: 'Asia/Tokyo',
  pending_delistings: { bybit_perp: { [`${XSS}USDT`]: { delisting_at_ms: Date.UTC(2025, 0, 2, 0, 0, 0) } } },
};

test('price-compare-lite: only spot-against-perpetual pairs of owned venues; restricted rows hidden until unchecked, kept over a reload', async () => {
  await withPage({}, async ({ page }) => {
    await page.route('**/api/symbol-blocks', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(BLOCKS) }));
    await page.goto(`${server.base}/price-compare-lite.html`);
    assert.equal(await page.title(), 'Tolvek — 価格差');
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('全ペア統合'));
    assert.deepEqual(await page.$$eval('#pair option', (os) => os.map((o) => [o.value, o.textContent])),
      [['__all__', 'All（Edge TOP30）'], ['bybit_spot-bybit', 'Bybit Spot - Bybit']]);
    assert.equal(await page.isChecked('#hide-blocked'), true);
    // BTC is in Bybit's pre-launch list; the other row carries its delisting date.
    let rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => r.slice(1)), [['0.0998%', '-0.2991%', 'Bybit Spot買 Bybit売', '+']]);
    assert.equal(rows[0][0], `${XSS}Bybit Spot-Bybit※上場廃止予定（2025/01/02 09:00 JST）`);
    assert.equal(await page.locator('#rows img').count(), 0);
    await page.uncheck('#hide-blocked');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pclite_hide_blocked')), '0');
    rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => r[1]), ['0.0998%', '0.0500%']);

    await page.reload();
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('全ペア統合'));
    assert.equal(await page.isChecked('#hide-blocked'), false);
    assert.equal((await rowsOf(page)).length, 2);
    await page.check('#hide-blocked');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pclite_hide_blocked')), '1');
  });
});

test('price-compare-lite: a token that already has a simple-page tab is refused before any tab is created', async () => {
  const made = await api('POST', '/api/tabs', {
    name: 'BTC', symbol_a: 'BTC_USDT_Perp', symbol_b: 'BTCUSDT', account_id_a: '', account_id_b: bybitAccount,
    product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', exchange_a: 'grvt', exchange_b: 'bybit', page: 'trade',
  });
  assert.equal(typeof made.tab_id, 'number');
  try {
    await withPage({ tolvek_pclite_hide_blocked: '0' }, async ({ ctx, page }) => {
      ctx.allow(/status of 400 \(Bad Request\) \(http:\/\/127\.0\.0\.1:\d+\/api\/tabs\)/);
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/tabs')) posts.push(r.postDataJSON()); });
      await page.goto(`${server.base}/price-compare-lite.html`);
      await choosePair(page, 'bybit_spot-bybit', 'Bybit Spot vs Bybit');
      await page.click('#rows tr:has-text("BTC") button.add');
      assert.equal(await textWhen(page, '.toast.error', 'BTC は既にタブが存在します'), 'BTC は既にタブが存在します');
      assert.deepEqual(posts, []);
      // Another token is asked for as a simple-page tab with both symbols; these symbols hold
      // characters no venue symbol has, so the server refuses the tab and the page says so.
      await page.click(`#rows tr:has-text("${XSS}") button.add`);
      assert.equal(await textWhen(page, '.toast.error', '✗ タブ作成失敗'), '✗ タブ作成失敗');
      assert.deepEqual(posts, [{
        name: XSS.toUpperCase(), symbol_a: `${XSS}USDT`, symbol_b: `${XSS}USDT`, account_id_a: bybitAccount, account_id_b: bybitAccount,
        product_type_a: 'SPOT', product_type_b: 'USDT-FUTURES', exchange_a: 'bybit_spot', exchange_b: 'bybit', page: 'trade',
      }]);
      const tabs = (await api('GET', '/api/state')).tabs;
      assert.equal(tabs.some((t) => t.symbol_a === `${XSS}USDT`), false);
    });
  } finally {
    // The simple-page tabs of this test go again.
    const state = await api('GET', '/api/state');
    for (const t of state.tabs.filter((x) => x.page === 'trade')) await fetch(`${server.base}/api/tabs/${t.id}`, { method: 'DELETE' });
  }
});

// ---- token-info.html ----

test('token-info: a search asks every venue pair at once, then the coin status; spot legs lead and caps show as ±', async () => {
  await withPage({}, async ({ page }) => {
    const compares = recordRequests(page, '/api/fr-compare');
    const order = [];
    page.on('request', (r) => order.push(new URL(r.url()).pathname));
    await page.route(/\/api\/coin-status\?/, (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        bybit: { exchange: 'bybit', spot_available: true, withdraw_enabled: false, deposit_enabled: true },
        bitget_uta: { exchange: 'bitget_uta', spot_available: false, withdraw_enabled: true, deposit_enabled: null },
      }),
    }));
    const status = recordRequests(page, '/api/coin-status');
    await page.goto(`${server.base}/token-info.html`);
    assert.equal(await page.title(), 'Tolvek — トークン情報');
    assert.equal(await page.textContent('#area'), 'トークン名を入力して検索してください');
    await page.click('#search');
    assert.equal(compares.length, 0);
    await page.fill('#token', ' btc ');
    await page.press('#token', 'Enter');
    await page.waitForFunction(() => / — 4 取引所、6 ペア — /.test(document.getElementById('status').textContent));
    assert.equal(compares.length, 120);
    assert.equal(new Set(compares.map((u) => u.search)).size, 120);
    assert.equal(status.length, 1);
    assert.equal(status[0].searchParams.get('coin'), 'BTC');
    assert.equal(status[0].searchParams.get('exchanges'), 'bybit,bitget_uta,hyperliquid');
    assert.equal(status[0].searchParams.get('accounts'), `${bybitAccount},,`);
    assert.ok(order.lastIndexOf('/api/fr-compare') < order.indexOf('/api/coin-status'));
    assert.equal(await page.isVisible('#reload'), true);

    assert.deepEqual(await rowsOf(page, '#area tbody'), [
      ['Bitget USDT-F', 'Perp', 'BTCUSDT', '100020.00', '100030.00', '×', '-', '-', '0.0050%', '-0.30% ~ 0.50%', '8h'],
      ['Bybit', 'Perp', 'BTCUSDT', '100000.00', '100010.00', '○', '×', '○', '0.0100%', '±0.75%', '8h'],
      ['Bybit Spot', 'Spot', 'BTCUSDT', '99900.00', '99950.00', '-', '×', '○', '-', '-', '-'],
      ['Hyperliquid', 'Perp', 'BTC', '100005.00', '100015.00', '-', '-', '-', '0.0010%', '-', '1h'],
    ]);
    await page.uncheck('#show-perp');
    assert.equal(await page.textContent('#single-count'), '1 / 4 取引所表示');

    await page.click('#tab-pair');
    assert.equal(await page.textContent('#pair-count'), '3 / 6 ペア表示');
    await page.check('#show-spot-perp');
    const pairs = await rowsOf(page, '#area tbody');
    const spotPerp = pairs.find((r) => r[0] === 'Bybit Spot - Bybit');
    // Bybit (perpetual, A) against Bybit Spot (B): shown with the spot leg first, edges computed
    // again from the exchanged prices.
    assert.deepEqual(spotPerp, ['Bybit Spot - Bybit', '99950.00 / 99900.00', '100010.00 / 100000.00', '0.0500%', '-0.1100%',
      '0.0600%', '0.0000%', '0.0100%', '-0.0100%', '+']);
    // Two perpetuals: the cheaper one leads.
    assert.ok(pairs.some((r) => r[0] === 'Hyperliquid - Bitget USDT-F'));
    assert.ok(pairs.some((r) => r[0] === 'Bybit - Hyperliquid'));
  });
});

test('token-info: a search made before the accounts arrive waits for them before it asks the coin status', async () => {
  await withPage({}, async ({ page }) => {
    // The accounts answer is held until every comparison of the search has come back.
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/accounts', async (route) => {
      await released;
      await route.continue();
    });
    let compared = 0;
    const allCompared = new Promise((resolve) => {
      page.on('requestfinished', (r) => {
        if (new URL(r.url()).pathname === '/api/fr-compare' && ++compared === 120) resolve();
      });
    });
    await page.route(/\/api\/coin-status\?/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
    const status = recordRequests(page, '/api/coin-status');
    await page.goto(`${server.base}/token-info.html`);
    await page.fill('#token', 'btc');
    await page.press('#token', 'Enter');
    await allCompared;
    release();
    await page.waitForFunction(() => / — 4 取引所、6 ペア — /.test(document.getElementById('status').textContent));
    assert.equal(status.length, 1);
    assert.equal(status[0].searchParams.get('exchanges'), 'bybit,bitget_uta,hyperliquid');
    assert.equal(status[0].searchParams.get('accounts'), `${bybitAccount},,`);
  });
});

test('token-info: a pair tab is created with the token and both ids; the server\'s duplicate message is shown', async () => {
  await withPage({}, async ({ ctx, page }) => {
    const sent = [];
    page.on('request', (r) => {
      if (/\/api\/tabs/.test(r.url())) sent.push({ method: r.method(), url: new URL(r.url()).pathname, body: r.postDataJSON() });
    });
    await page.goto(`${server.base}/token-info.html`);
    await page.fill('#token', 'eth');
    await page.click('#search');
    await page.waitForFunction(() => / — 2 取引所、1 ペア — /.test(document.getElementById('status').textContent));
    await page.click('#tab-pair');
    assert.equal(await page.textContent('#area tbody tr td'), 'Bybit - Bitget USDT-F');
    assert.equal(await page.getAttribute('#area tbody button.add', 'title'), 'duzazeda にタブを追加');
    await page.click('#area tbody button.add');
    const created = '✓ ETH (bybit-bitget_uta) のタブを作成しました';
    assert.equal(await textWhen(page, '.toast.ok', created), created);
    assert.deepEqual(sent[0].body, {
      name: 'ETH', account_id_a: bybitAccount, account_id_b: '', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES',
      exchange_a: 'bybit', exchange_b: 'bitget_uta',
    });
    assert.deepEqual(sent[1].body, { token: 'ETH' });
    ctx.allow(/409/);
    await page.route('**/api/tabs', (route) => route.fulfill({
      status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'duplicate', message: 'ETH のタブは既に存在します' }),
    }));
    await page.click('#area tbody button.add');
    assert.equal(await textWhen(page, '.toast.error', 'ETH のタブは既に存在します'), 'ETH のタブは既に存在します');
  });
});

// ---- venue texts ----

test('a board symbol that is markup is shown as text on every page, creating no element and opening no dialog', async () => {
  const noMarkup = async (page, where, shown = XSS) => {
    assert.ok((await page.textContent(where)).includes(shown), where);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  };
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/fr-compare.html`);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    await noMarkup(page, '#rows');
    await page.click(`#rows tr:has-text("${XSS}")`);
    await textWhen(page, '#history-title', `${XSS} FR履歴`);
    await textWhen(page, '#history-body .note', 'これ以上データがありません');
    await noMarkup(page, '#history');
  });
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/fr-screener.html`);
    await page.check('#show-all');
    await page.waitForFunction((x) => document.getElementById('rows').textContent.includes(x), XSS);
    await noMarkup(page, '#rows');
  });
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/price-compare.html`);
    await choosePair(page, 'bybit-bitget_uta', 'Bybit vs Bitget USDT-F');
    await noMarkup(page, '#rows');
  });
  await withPage({ tolvek_pclite_hide_blocked: '0' }, async ({ page }) => {
    await page.goto(`${server.base}/price-compare-lite.html`);
    await choosePair(page, 'bybit_spot-bybit', 'Bybit Spot vs Bybit');
    await noMarkup(page, '#rows');
  });
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/token-info.html`);
    await page.fill('#token', XSS);
    await page.click('#search');
    await page.waitForFunction(() => / — 4 取引所、6 ペア — /.test(document.getElementById('status').textContent));
    await noMarkup(page, '#area');
    await noMarkup(page, '#status', XSS.toUpperCase());
    await page.click('#tab-pair');
    await page.check('#show-spot-perp');
    await noMarkup(page, '#area', 'Bybit Spot - Bybit');
  });
});
