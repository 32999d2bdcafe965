// The simple trading page on the real server, whose Bybit (spot) and OKX (swaps) accounts, books
// and positions are the loopback stand-ins of lib/venues.js, at a USD/JPY rate of 150: the tab a
// first load creates, the settings' defaults, sizes and minimums in yen, the accounts each side
// offers, the token panel, the figures, the banners and the status log (snapshots sent through
// page.routeWebSocket on the page's clock where a figure depends on them).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { createVenues } = require('../lib/venues');
const { countApplied, launchBrowser, startServer, textWhen } = harness;

const HOUR = 3600000;

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit メイン', fields: { api_key: 'bybit-key', secret_key: 'bybit-secret' } },
  { id: 'acc-bybit2', exchange: 'bybit', label: 'Bybit サブ', fields: { api_key: 'bybit-key2', secret_key: 'bybit-secret2' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX メイン',
    fields: { api_key: 'okx-key', secret_key: 'okx-secret', passphrase: 'okx-pass' } },
  { id: 'acc-binance', exchange: 'binance_perp', label: 'Binance メイン',
    fields: { api_key: 'binance-key', secret_key: 'binance-secret' } },
];

function tab(name, page, a, b, extra = {}) {
  return {
    name, token: '', page, account_id_a: 'acc-bybit', symbol_a: a, account_id_b: 'acc-okx', symbol_b: b,
    product_type_a: page === 'trade' ? 'SPOT' : 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '10', size2: '10',
    threshold1: '0.3', threshold2: '0.3', max_position_value: '100000', delta_limit_multiplier: '2', ...extra,
  };
}

// Tab ids follow the file order.
const TABS = { PRO: 1, SOL: 2, BTC: 3, DEF: 4 };
const DEFAULTS = { size_jpy: 3000, threshold: 0.25, max_pv_jpy: 50000, delta_lim: 1.5 };
const CONFIG = {
  trade_defaults: DEFAULTS,
  tabs: [
    tab('PRO', 'pro', 'ETHUSDT', 'ETH-USDT-SWAP'),
    tab('sol', 'trade', 'SOLUSDT', 'SOL-USDT-SWAP'),
    tab('btc', 'trade', 'BTCUSDT', 'BTC-USDT-SWAP'),
    tab('def', 'trade', 'ADAUSDT', 'ADA-USDT-SWAP',
      { size1: '0', size2: '0', threshold1: '0', threshold2: '0', max_position_value: '0', delta_limit_multiplier: '0' }),
  ],
};

function setUpVenues(venues) {
  const { bybit, okx } = venues;
  venues.usdjpy = 150;
  bybit.setBook('ETHUSDT', { bid: 2010, bidSize: 3, ask: 2011, askSize: 2, mark: 2010.5 });
  bybit.setBook('SOLUSDT', { bid: 149.9, bidSize: 40, ask: 150, askSize: 40 });
  bybit.setBook('BTCUSDT', { bid: 60000, bidSize: 3, ask: 60001, askSize: 3 });
  bybit.setBook('ADAUSDT', { bid: 0.5, bidSize: 1e4, ask: 0.5001, askSize: 1e4 });
  for (const s of ['ETHUSDT', 'SOLUSDT', 'ADAUSDT']) bybit.setInstrument(s, { minOrderQty: 0.01, qtyStep: 0.01, minNotionalValue: 1 });
  bybit.setInstrument('BTCUSDT', { minOrderQty: 0.0001, qtyStep: 0.0001, minNotionalValue: 1 });
  okx.setBook('ETH-USDT-SWAP', { bid: 2011.5, bidSize: 20, ask: 2012, askSize: 10, mark: 2011.6 });
  okx.setBook('SOL-USDT-SWAP', { bid: 150.2, bidSize: 40, ask: 150.3, askSize: 40, mark: 150.25 });
  okx.setFunding('SOL-USDT-SWAP', { rate: 0.0001, next: Math.ceil(Date.now() / HOUR) * HOUR + HOUR, intervalHours: 8 });
  okx.setBook('BTC-USDT-SWAP', { bid: 60002, bidSize: 5, ask: 60003, askSize: 5, mark: 60002.5 });
  okx.setBook('ADA-USDT-SWAP', { bid: 0.5002, bidSize: 1e4, ask: 0.5003, askSize: 1e4 });
  for (const s of ['ETH-USDT-SWAP', 'SOL-USDT-SWAP', 'BTC-USDT-SWAP', 'ADA-USDT-SWAP'])
    okx.setInstrument(s, { ctVal: 1, lotSz: 0.01, minSz: 0.01 });
  bybit.setAccount('bybit-key', {
    secret: 'bybit-secret',
    balances: [{ currency: 'USDT', equity: 1000, available: 900 }, { currency: 'BTC', equity: 0.01, available: 0.01 },
      { currency: 'SOL', equity: 0, available: 0 }],
  });
  bybit.setAccount('bybit-key2', { secret: 'bybit-secret2', balances: [{ currency: 'USDT', equity: 10, available: 10 }] });
  okx.setAccount('okx-key', {
    secret: 'okx-secret', passphrase: 'okx-pass',
    balances: [{ currency: 'USDT', equity: 800, available: 700 }],
    positions: [{ symbol: 'BTC-USDT-SWAP', side: 'short', size: 0.01, entry: 60010, upl: -0.1, realized: 0, leverage: 5, liq: 90000 }],
  });
}

let browser;
let server;
let venues;
before(async () => {
  venues = createVenues();
  setUpVenues(venues);
  [browser, server] = await Promise.all([
    launchBrowser(),
    startServer({ standIn: venues.hooks(), prepare: venues.prepare({ accounts: ACCOUNTS, config: CONFIG }) }),
  ]);
  let missing = [];
  await until(async () => {
    const state = await api('GET', '/api/state');
    const byId = new Map(state.tabs.map((t) => [t.id, t]));
    const checks = {
      rate: state.usdjpy_rate === 150,
      prices: [TABS.SOL, TABS.BTC].every((id) => byId.get(id).book_a.best_ask_price > 0 && byId.get(id).book_b.best_bid_price > 0),
      rules: byId.get(TABS.SOL).qty_step_a > 0,
      positions: state.accounts.some((a) => a.positions.length > 0),
      balances: state.accounts.some((a) => a.balances.some((b) => b.currency === 'BTC')),
    };
    missing = Object.keys(checks).filter((k) => !checks[k]);
    return missing.length === 0;
  }, () => `the stand-ins data on the server (missing: ${missing.join(', ')})`);
});
after(async () => {
  await browser.close();
  await server.stop();
  venues.stop();
});

const api = (method, path, body, base = server.base) => harness.apiJson(base, method, path, body);

const { until } = harness;

const withPage = (storage, body) => harness.withPage(browser, server, storage, body);

async function serverTab(id) {
  return (await api('GET', '/api/state')).tabs.find((t) => t.id === id);
}

// The page with the given tab active, once its content has been rendered.
async function openTab(page, id) {
  await page.goto(`${server.base}/trade.html`);
  await page.waitForSelector(`.tab-btn[data-id="${id}"]`);
  if (!(await page.$(`.tab-content[data-tab="${id}"]`))) await page.dispatchEvent(`.tab-btn[data-id="${id}"]`, 'pointerdown');
  await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
}

// The bodies of the PUT /api/tabs/{id}/config requests the page sends, in order.
function configPuts(page, id) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === `/api/tabs/${id}/config`) bodies.push(r.postDataJSON());
  });
  return bodies;
}
function waitPut(page, id) {
  return page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/api/tabs/${id}/config`);
}

// A field typed into and committed with Enter, once the commit reached the server.
async function commit(page, id, selector, text) {
  await page.fill(selector, text);
  const sent = waitPut(page, id);
  await page.press(selector, 'Enter');
  await sent;
}

// The page with /ws/state answered by the test: `send(change)` pushes the server's current
// snapshot changed by `change(state)`.
async function routedPage(page, id, { clock = null } = {}) {
  const sockets = [];
  await page.routeWebSocket(/\/ws\/state$/, (ws) => {
    ws.onMessage(() => {});
    sockets.push(ws);
  });
  // The page's clock stands still at `clock` (the tests move it).
  if (clock !== null) {
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  await openTab(page, id);
  await until(() => sockets.length > 0, 'the page\'s feed socket');
  return {
    async send(change) {
      const s = await api('GET', '/api/state');
      change(s, s.tabs.find((t) => t.id === id));
      sockets[sockets.length - 1].send(JSON.stringify(s));
    },
  };
}

// ---- the first load ----

test('a load without a "trade" tab creates one and shows it', async () => {
  const lone = await startServer({
    prepare: createVenues().prepare({ config: { tabs: [tab('PRO', 'pro', 'ETHUSDT', 'ETH-USDT-SWAP', { account_id_a: '', account_id_b: '' })] } }),
  });
  try {
    const ctx = await harness.newContext(browser, lone);
    try {
      const page = await ctx.newPage();
      const posts = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/tabs') posts.push(r.postDataJSON());
      });
      await page.goto(`${lone.base}/trade.html`);
      await page.waitForSelector('.tab-content');
      assert.deepEqual(posts, [{ page: 'trade' }]);
      const tabs = (await api('GET', '/api/state', undefined, lone.base)).tabs;
      const created = tabs.find((t) => t.page === 'trade');
      assert.ok(created, 'the server holds a "trade" tab');
      assert.equal(await page.getAttribute('.tab-content', 'data-tab'), String(created.id));
      // The main screen's tab is not one of this page's.
      assert.deepEqual(await page.$$eval('.tab-btn', (b) => b.map((x) => x.getAttribute('data-id'))), [String(created.id)]);
      assert.deepEqual(ctx.unexpected(), []);
    } finally {
      await ctx.close();
    }
  } finally {
    await lone.stop();
  }
});

test('the settings\' defaults fill a tab\'s zero sizes, thresholds and limits once, as their keys', async () => {
  await api('PUT', `/api/tabs/${TABS.DEF}/config`, {
    order_size1: 0, order_size2: 0, auto_trade1_threshold: 0, auto_trade2_threshold: 0, max_pos_value: 0, delta_limit_multiplier: 0,
  });
  await withPage({}, async ({ page }) => {
    const bodies = configPuts(page, TABS.DEF);
    // No snapshot comes after the fetched one: the defaults filled in for another tab must not
    // hold back the active tab's first render.
    const feed = await routedPage(page, TABS.SOL);
    await until(async () => {
      const t = await serverTab(TABS.DEF);
      return bodies.length >= 6 && t.order_size2 > 0 && t.auto_trade2_threshold > 0 && t.max_pos_value > 0 &&
        t.delta_limit_multiplier > 0;
    }, 'the defaults on the server');
    const expected = [
      { order_size1: 20, auto_trade1_enabled: false, auto_trade1_close_only: false },
      { order_size2: 20, auto_trade2_enabled: false, auto_trade2_close_only: false },
      { auto_trade1_threshold: 0.25, auto_trade1_enabled: false, auto_trade1_close_only: false },
      { auto_trade2_threshold: 0.25, auto_trade2_enabled: false, auto_trade2_close_only: false },
      { max_pos_value: 50000 },
      { delta_limit_multiplier: 1.5 },
    ];
    assert.deepEqual(bodies, expected);
    // Later snapshots, a stale one with the zeros among them, send nothing more.
    await countApplied(page);
    await feed.send((s, t) => {
      const def = s.tabs.find((x) => x.id === TABS.DEF);
      Object.assign(def, { order_size1: 0, auto_trade1_threshold: 0, max_pos_value: 0 });
    });
    await feed.send(() => {});
    await page.waitForFunction(() => window.__applied >= 2, null, { polling: 20 });
    assert.deepEqual(bodies, expected);
    const t = await serverTab(TABS.DEF);
    assert.equal(t.order_size1, 20);
    assert.equal(t.auto_trade1_threshold, 0.25);
  });
});

// ---- sizes and thresholds in yen ----

test('sizes show in yen; a committed yen size goes out in USDT and switches the direction off', async () => {
  await api('PUT', `/api/tabs/${TABS.SOL}/config`, { order_size1: 10, order_size2: 10, auto_trade2_enabled: true });
  await withPage({}, async ({ page }) => {
    const bodies = configPuts(page, TABS.SOL);
    await openTab(page, TABS.SOL);
    await page.waitForFunction(() => document.querySelector('#size-1').value === '1500');
    assert.equal(await page.inputValue('#size-2'), '1500');
    await commit(page, TABS.SOL, '#size-1', '3000');
    assert.deepEqual(bodies, [{ order_size1: 20, auto_trade1_enabled: false, auto_trade1_close_only: false }]);
    assert.equal((await serverTab(TABS.SOL)).order_size1, 20);
    // Typing into a threshold switches its direction off on the page at once; the commit also on
    // the server. The switch is read as the typing is handled: a snapshot after the page's render
    // block (500 ms) shows the server's switch again until the commit.
    await page.waitForFunction(() => document.querySelector('#auto-2').checked);
    await page.evaluate(() => document.addEventListener('input', () => {
      window.__typedSwitch = document.querySelector('#auto-2').checked;
    }, { once: true }));
    await page.fill('#threshold-2', '0.4');
    assert.equal(await page.evaluate(() => window.__typedSwitch), false);
    assert.equal(bodies.length, 1, 'typing sends nothing');
    const sent = waitPut(page, TABS.SOL);
    await page.press('#threshold-2', 'Enter');
    await sent;
    assert.deepEqual(bodies[1], { auto_trade2_threshold: 0.4, auto_trade2_enabled: false, auto_trade2_close_only: false });
    const t = await serverTab(TABS.SOL);
    assert.equal(t.auto_trade2_enabled, false);
    assert.equal(t.auto_trade2_threshold, 0.4);
  });
});

test('a size below the minimum in yen is raised to it and committed', async () => {
  await withPage({}, async ({ page }) => {
    const bodies = configPuts(page, TABS.SOL);
    const answers = await harness.trackAnswers(page);
    const feed = await routedPage(page, TABS.SOL, { clock: Date.now() });
    await feed.send((s, t) => {
      s.usdjpy_rate = 150;
      Object.assign(t.book_a, { best_ask_price: 100000, best_bid_price: 99990 });
      Object.assign(t, {
        min_order_qty_a: 0.001, min_notional_a: 0, min_order_qty_b: 0, min_notional_b: 5, qty_step_a: 0.001, qty_step_b: 0,
        order_size1: 100, order_size2: 1000,
      });
    });
    assert.equal(await textWhen(page, '#min-1', '（最低注文額: 15100 JPY）'), '（最低注文額: 15100 JPY）');
    await until(() => bodies.length > 0, 'the raised size');
    assert.deepEqual(bodies, [{ order_size1: 15100 / 150, auto_trade1_enabled: false, auto_trade1_close_only: false }]);
    assert.equal(await page.inputValue('#size-1'), '15100');
    // Without a rate nothing is shown and nothing raised (once the commit is answered and its
    // render block over).
    await answers.waitRead(`/api/tabs/${TABS.SOL}/config`, 1);
    await page.clock.fastForward(600);
    await feed.send((s, t) => {
      s.usdjpy_rate = 0;
      Object.assign(t, { min_order_qty_a: 0.001, order_size1: 1, order_size2: 1 });
    });
    assert.equal(await textWhen(page, '#min-2', ''), '');
    assert.equal(await page.inputValue('#size-2'), '0');
    assert.equal(bodies.length, 1);
  });
});

// ---- accounts, tokens, the tab bar ----

test('side A offers spot accounts, side B the others; a change of side A sends the spot type', async () => {
  await withPage({}, async ({ page }) => {
    const bodies = configPuts(page, TABS.SOL);
    await openTab(page, TABS.SOL);
    const options = (side) => page.$$eval(`#account-${side} option`, (o) => o.map((x) => x.value));
    // By label; OKX and Binance futures have no spot market here.
    assert.deepEqual(await options('a'), ['', 'acc-bybit2', 'acc-bybit']);
    assert.deepEqual(await options('b'), ['', 'acc-binance', 'acc-bybit2', 'acc-bybit', 'acc-okx']);
    assert.deepEqual(await page.$$eval('#product-a option', (o) => o.map((x) => x.value)), ['SPOT']);
    assert.deepEqual(await page.$$eval('#product-b option', (o) => o.map((x) => x.value)), ['USDT-FUTURES']);
    const sent = waitPut(page, TABS.SOL);
    await page.selectOption('#account-a', 'acc-bybit2');
    await sent;
    assert.deepEqual(bodies[0], { account_id_a: 'acc-bybit2', token: 'SOL', product_type_a: 'SPOT' });
    await until(async () => (await serverTab(TABS.SOL)).account_id_a === 'acc-bybit2', 'the new account');
    await page.waitForSelector('#overlay', { state: 'hidden' });
    const back = waitPut(page, TABS.SOL);
    await page.selectOption('#account-a', 'acc-bybit');
    await back;
    await until(async () => (await serverTab(TABS.SOL)).account_id_a === 'acc-bybit', 'the first account again');
  });
});

test('a token any tab uses is greyed and can be neither chosen nor added; a hedged tab has a blue frame', async () => {
  await withPage({}, async ({ page }) => {
    await page.route('**/api/common-tokens?*', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(['ADA', 'BTC', 'DOGE', 'ETH', 'SOL']),
    }));
    const writes = [];
    page.on('request', (r) => {
      if (r.method() !== 'GET') writes.push(`${r.method()} ${new URL(r.url()).pathname}`);
    });
    await openTab(page, TABS.SOL);
    await page.waitForSelector('.token-row[data-token="ETH"]');
    const rows = await page.$$eval('.token-row', (r) => r.map((x) => [x.getAttribute('data-token'), x.classList.contains('used'),
      x.classList.contains('current'), x.textContent]));
    assert.deepEqual(rows, [
      ['ADA', true, false, 'ADA使用中+'], ['BTC', true, false, 'BTC使用中+'], ['DOGE', false, false, 'DOGE+'],
      ['ETH', true, false, 'ETH使用中+'], ['SOL', false, true, 'SOL+'],
    ]);
    assert.deepEqual(await page.$$eval('.letter-head', (h) => h.map((x) => x.textContent)), ['A (1)', 'B (1)', 'D (1)', 'E (1)', 'S (1)']);
    // ETH is the main screen's tab's token.
    await page.click('.token-row[data-token="ETH"] .token-name');
    assert.equal(await page.isDisabled('.token-row[data-token="ETH"] .token-add'), true);
    await page.click('.token-row[data-token="BTC"] .token-add', { force: true });
    // A search narrows the list; a letter head folds its group.
    await page.fill('#token-search', 'o');
    assert.deepEqual(await page.$$eval('.token-row', (r) => r.map((x) => x.getAttribute('data-token'))), ['DOGE', 'SOL']);
    await page.click('.letter-head[data-letter="D"]');
    assert.deepEqual(await page.$$eval('.token-row', (r) => r.map((x) => x.getAttribute('data-token'))), ['SOL']);
    assert.deepEqual(writes, []);
    // BTC: spot BTC on side A and a short on side B.
    assert.equal(await page.getAttribute(`.tab-btn[data-id="${TABS.BTC}"]`, 'class'), 'tab-btn hedged');
    assert.equal(await page.getAttribute(`.tab-btn[data-id="${TABS.DEF}"]`, 'class'), 'tab-btn');
    assert.equal(await page.textContent(`.tab-btn[data-id="${TABS.BTC}"] .tab-label`), '[BTC] ー/ー/ー');
  });
});

// ---- figures, banners, status log, chart ----

test('figures in yen, the funding minutes, the banners without a count, 50 log lines, the chart\'s series', async () => {
  const T0 = Date.UTC(2026, 0, 5, 3, 0, 0);
  await api('PUT', `/api/tabs/${TABS.SOL}/config`, { order_size1: 20, order_size2: 20 });
  await withPage({}, async ({ page }) => {
    const feed = await routedPage(page, TABS.SOL, { clock: T0 });
    await feed.send((s, t) => {
      s.usdjpy_rate = 150;
      s.circuit_breakers = [{ exchange: 'okx', is_open: true, opened_at_ms: T0, failure_count: 3 }];
      Object.assign(t.book_a, { best_ask_price: 150, best_bid_price: 149.9 });
      Object.assign(t.book_b, { best_ask_price: 150.3, best_bid_price: 150.2 });
      t.funding_b = { rate: 0.0001, next_settlement_ms: T0 + 90 * 60000, interval_hours: 8 };
      Object.assign(t, {
        order_size1: 20, order_size2: 20, qty_step_a: 0.01, qty_step_b: 0, data_stale_reason: 'stale',
        percent_price_reason: 'percent', price_limit_reason: 'limit',
        status_history: Array.from({ length: 60 }, (_, i) => ({ ms: T0 - (60 - i) * 1000, text: `entry ${i}` })),
      });
    });
    assert.equal(await textWhen(page, '#edge-1', 'EdgeA: +0.133%'), 'EdgeA: +0.133%');
    const texts = await page.evaluate(() => Object.fromEntries(['edge-2', 'prices-1', 'prices-2', 'cf-1', 'cf-2', 'preview-1',
      'big-token', 'delta'].map((id) => [id, document.getElementById(id).textContent])));
    assert.deepEqual(texts, {
      'edge-2': 'EdgeB: -0.266%',
      'prices-1': 'A Ask: 150.000 / B Bid: 150.200',
      'prices-2': 'A Bid: 149.900 / B Ask: 150.300',
      'cf-1': 'CF: 3,004 - 3,000 = +4 JPY',
      'cf-2': 'CF: 3,000 - 3,008 = -8 JPY',
      'preview-1': '≈0.13 SOL',
      'big-token': 'SOL',
      delta: 'Δ0',
    });
    assert.equal(await page.textContent('.pane[data-side="b"] .funding-line'), 'FR: 0.0100% (01:30:00後) [390/480]');
    // The tab's sub-label: the next settlement's difference as B - A, the spot side's rate 0.
    assert.equal(await page.textContent(`.tab-btn[data-id="${TABS.SOL}"] .tab-sub`), 'FR +0.0100%');
    assert.equal(await page.getAttribute(`.tab-btn[data-id="${TABS.SOL}"] .tab-sub span`, 'class'), 'pos');
    assert.deepEqual(await page.$$eval('#banners .banner', (b) => b.map((x) => x.textContent)),
      ['⚡ サーキットブレーカー発動中: okx', '⚠ stale']);
    const log = await page.$$eval('#status-log .log-line .text', (l) => l.map((x) => x.textContent));
    assert.equal(log.length, 50);
    assert.equal(log[0], 'entry 10');
    assert.equal(await page.$$eval('#status-log button', (b) => b.length), 0);
    await page.waitForFunction(() => window.Chart && window.Chart.getChart(document.querySelector('#spread-chart-host canvas')));
    assert.deepEqual(await page.evaluate(() => window.Chart.getChart(document.querySelector('#spread-chart-host canvas'))
      .data.datasets.map((d) => d.label)), ['EdgeA (A買B売)', 'EdgeB (A売B買)']);
    // The next settlement passed: the whole interval has elapsed.
    await page.clock.fastForward(91 * 60000);
    await feed.send((s, t) => {
      t.funding_b = { rate: 0.0001, next_settlement_ms: T0 + 90 * 60000, interval_hours: 8 };
    });
    assert.equal(await textWhen(page, '.pane[data-side="b"] .funding-line', 'FR: 0.0100% (now後) [480/480]'),
      'FR: 0.0100% (now後) [480/480]');
  });
});

test('a state request that fails shows that the server is unreachable and creates no tab', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 503/);
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push(r.url());
    });
    await page.route('**/api/state', (route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"down"}' }));
    // The feed, opened after the attempt, stays silent.
    await page.routeWebSocket(/\/ws\/state$/, (ws) => ws.onMessage(() => {}));
    await page.goto(`${server.base}/trade.html`);
    assert.equal(await textWhen(page, '#content .placeholder.error', 'サーバーに接続できません'), 'サーバーに接続できません');
    assert.deepEqual(posts, []);
  });
});

test('the switches: opposite directions refused together, the balancer, reset and the risk settings sent alone', async () => {
  await api('PUT', `/api/tabs/${TABS.SOL}/config`, { auto_trade1_threshold: 5, auto_trade2_threshold: -6, auto_trade1_enabled: true });
  try {
    await withPage({}, async ({ page }) => {
      const bodies = configPuts(page, TABS.SOL);
      await openTab(page, TABS.SOL);
      await page.waitForFunction(() => document.getElementById('auto-1').checked);
      assert.equal(await page.textContent('#auto-1 + .switch-text'), '自動売買 ON');
      assert.equal(await page.isDisabled('#account-a'), true, 'a locked tab keeps its accounts');
      await page.click('#auto-2');
      await page.waitForSelector('.toast:text("A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません")');
      assert.equal(await page.isChecked('#auto-2'), false);
      assert.deepEqual(bodies, []);
      const steps = [
        [() => page.click('#auto-balancer'), { auto_balancer_enabled: true }],
        [() => page.click('#auto-balancer'), { auto_balancer_enabled: false }],
        [() => page.click('#reset-last'), { reset_last_trade: true }],
        [async () => { await page.fill('#maxpv', '30000'); await page.press('#maxpv', 'Enter'); }, { max_pos_value: 30000 }],
        [async () => { await page.fill('#deltalim', '1.2'); await page.press('#deltalim', 'Enter'); }, { delta_limit_multiplier: 1.2 }],
        [() => page.click('#auto-1'), { auto_trade1_enabled: false }],
      ];
      for (const [act, body] of steps) {
        const sent = waitPut(page, TABS.SOL);
        await act();
        await sent;
        assert.deepEqual(bodies[bodies.length - 1], body);
      }
      assert.equal(bodies.length, steps.length);
      const t = await serverTab(TABS.SOL);
      assert.equal(t.max_pos_value, 30000);
      assert.equal(t.delta_limit_multiplier, 1.2);
      assert.equal(t.auto_trade1_enabled, false);
    });
  } finally {
    await api('PUT', `/api/tabs/${TABS.SOL}/config`, {
      auto_trade1_enabled: false, auto_balancer_enabled: false, auto_trade1_threshold: 0.3, auto_trade2_threshold: 0.3,
      max_pos_value: 100000, delta_limit_multiplier: 2,
    });
  }
});

test('a free token switches the tab to it; "+" opens a new tab for it with the active tab\'s accounts', async () => {
  await withPage({}, async ({ page }) => {
    await page.route('**/api/common-tokens?*', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(['ADA', 'DOGE', 'XRP']),
    }));
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/tabs') posts.push(r.postDataJSON());
    });
    const bodies = configPuts(page, TABS.DEF);
    await openTab(page, TABS.DEF);
    await page.waitForSelector('.token-row[data-token="DOGE"]');
    const sent = waitPut(page, TABS.DEF);
    await page.click('.token-row[data-token="DOGE"] .token-name');
    await sent;
    assert.deepEqual(bodies[bodies.length - 1], { token: 'DOGE' });
    assert.equal(await textWhen(page, '#big-token', 'DOGE'), 'DOGE');
    const created = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/tabs'));
    await page.click('.token-row[data-token="XRP"] .token-add');
    const id = (await (await created).json()).tab_id;
    try {
      assert.deepEqual(posts, [{ page: 'trade', account_id_a: 'acc-bybit', account_id_b: 'acc-okx', product_type_a: 'SPOT',
        product_type_b: 'USDT-FUTURES', name: 'XRP' }]);
      await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
      await until(async () => (await serverTab(id)).symbol_a === 'XRPUSDT', 'the new tab\'s symbols');
      assert.equal(await page.evaluate(() => window.localStorage.getItem('tolvek_trade_activeTab')), String(id));
    } finally {
      await api('DELETE', `/api/tabs/${id}`);
    }
  });
});

test('the token panel folds away and stays folded over a reload', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.SOL);
    assert.equal(await page.isVisible('#token-panel'), true);
    await page.click('#token-panel-close');
    assert.equal(await page.isHidden('#token-panel'), true);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tokenPanelCollapsed')), 'true');
    await openTab(page, TABS.SOL);
    assert.equal(await page.isHidden('#token-panel'), true);
    await page.click('#token-panel-open');
    assert.equal(await page.isVisible('#token-panel'), true);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tokenPanelCollapsed')), 'false');
  });
});

test('the panes of a hedge: the spot holding in yen, the futures position on its expected side', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.BTC);
    const spot = '現物 0.01 BTC (90,001 JPY)';
    assert.equal(await textWhen(page, '.pane[data-side="a"] .spot-held', spot), spot);
    assert.deepEqual(await page.$$eval('.pane[data-side="a"] .balance-line', (l) => l.map((x) => x.textContent)),
      ['USDT: 1000 (avail: 900)', 'BTC: 0.01 (avail: 0.01)']);
    assert.match(await page.textContent('.pane[data-side="a"] .pane-head'), /^Bybit メイン — Balance \[(WS|REST)\]$/);
    assert.deepEqual(await page.$$eval('.pane[data-side="b"] .position', (l) => l.map((x) => [x.textContent, x.className])),
      [['Short 0.01 BTC @ 60010.00', 'position pos']]);
    assert.equal(await page.textContent('#delta'), 'Δ0');
    assert.equal(await page.textContent('#dir-text-1'), 'Bybit メイン買い / OKX メイン売り');
    assert.equal(await page.textContent('#dir-text-2'), 'Bybit メイン売り / OKX メイン買い');
  });
});

test('"×" closes a tab; a locked tab has none', async () => {
  const { tab_id: id } = await api('POST', '/api/tabs', { page: 'trade' });
  await api('PUT', `/api/tabs/${TABS.DEF}/config`, { auto_balancer_enabled: true });
  try {
    await withPage({}, async ({ page }) => {
      await openTab(page, TABS.SOL);
      await page.waitForSelector(`.tab-btn[data-id="${id}"] .tab-close`);
      await page.waitForFunction((def) => document.querySelector(`.tab-btn[data-id="${def}"] .tab-label`).textContent.includes('/⭕/'),
        TABS.DEF);
      assert.equal(await page.$(`.tab-btn[data-id="${TABS.DEF}"] .tab-close`), null);
      const removed = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith(`/api/tabs/${id}`));
      await page.dispatchEvent(`.tab-btn[data-id="${id}"] .tab-close`, 'pointerdown');
      await removed;
      await page.waitForSelector(`.tab-btn[data-id="${id}"]`, { state: 'detached' });
      assert.equal((await api('GET', '/api/state')).tabs.some((t) => t.id === id), false);
    });
  } finally {
    await api('PUT', `/api/tabs/${TABS.DEF}/config`, { auto_balancer_enabled: false });
    await api('DELETE', `/api/tabs/${id}`);
  }
});
