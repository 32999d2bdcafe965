// The main trading screen on the real server, whose Bybit, OKX and Binance accounts, books,
// positions and orders are the loopback stand-ins of lib/venues.js: the tab bar and its group
// filter, the figures of the active tab, the warning banners, manual orders and the balancer, the
// size, threshold and automation controls, the memo, escaping, and the edge monitor's link.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { createVenues } = require('../lib/venues');
const { countApplied, launchBrowser, startServer, textWhen } = harness;

const HOUR = 3600000;
const NOW = Date.now();
const NEXT_SETTLEMENT = Math.ceil(NOW / HOUR) * HOUR + HOUR;
// A Bybit contract with a delivery time: the delisting refresher lists it as a pending delisting.
const DOGE_DELIVERY = Math.ceil(NOW / HOUR) * HOUR + 48 * HOUR;
const MARKUP = '<img src=x onerror="window.__pwned=1">';

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit メイン', fields: { api_key: 'bybit-key', secret_key: 'bybit-secret' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX メイン',
    fields: { api_key: 'okx-key', secret_key: 'okx-secret', passphrase: 'okx-pass' } },
  { id: 'acc-binance', exchange: 'binance_perp', label: 'Binance メイン',
    fields: { api_key: 'binance-key', secret_key: 'binance-secret' } },
];

function tab(name, a, b, extra = {}) {
  return {
    name, token: '', account_id_a: a[0], symbol_a: a[1], account_id_b: b[0], symbol_b: b[1],
    product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '300', size2: '300', threshold1: '0.3',
    threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0', ...extra,
  };
}

// Tab ids follow the file order.
const TABS = {
  PAIR: 1, SOL: 2, BTC: 3, DOGE: 4, ADA: 5, XRP: 6, SIZE: 7, ETH: 8, XSS: 9,
};
const CONFIG = {
  block_announced_delisting: true,
  asset_notify: { enabled: false, webhook_url: '', groups: [
    { id: 'g-bybit', name: 'Bybit組', accounts: ['acc-bybit'] },
    { id: 'g-binance', name: 'Binance組', accounts: ['acc-binance'] },
  ] },
  tabs: [
    tab('PAIR', ['acc-bybit', 'ETHUSDT'], ['acc-okx', 'ETH-USDT-SWAP']),
    tab('SOL', ['acc-bybit', 'SOLUSDT'], ['acc-okx', 'SOL-USDT-SWAP']),
    tab('BTC', ['acc-binance', 'BTCUSDT'], ['acc-okx', 'BTC-USDT-SWAP']),
    tab('DOGE', ['acc-bybit', 'DOGEUSDT'], ['acc-okx', 'DOGE-USDT-SWAP']),
    tab('ADA', ['acc-bybit', 'ADAUSDT'], ['acc-okx', 'ADA-USDT-SWAP']),
    tab('XRP', ['acc-bybit', 'XRPUSDT'], ['acc-okx', 'XRP-USDT-SWAP']),
    // No accounts: the venues come from the tab, so prices and rules arrive but no order can.
    tab('SIZE', ['', 'LINKUSDT'], ['', 'LINK-USDT-SWAP'], { exchange_type_a: 'bybit', exchange_type_b: 'okx' }),
    tab('ETH', ['', 'ETH_USDT_Perp'], ['', 'ETHUSDT']),
    tab(MARKUP, ['acc-bybit', MARKUP], ['', 'X'], { memo: MARKUP }),
  ],
};

function levels(best, step, count, size) {
  const out = [];
  for (let i = 0; i < count; i++) out.push([Number((best + step * i).toFixed(4)), size + i]);
  return out;
}

function setUpVenues(venues) {
  const { bybit, okx, binance } = venues;
  const funding = (rate) => ({ rate, next: NEXT_SETTLEMENT, intervalHours: 8 });
  bybit.setBook('ETHUSDT', { bid: 2010, bidSize: 3, ask: 2011, askSize: 2, mark: 2010.5, index: 2010.2,
    openInterest: 1000, openInterestValue: 2010500 });
  bybit.setFunding('ETHUSDT', funding(0.0001));
  bybit.setBook('SOLUSDT', { bid: 149.9, bidSize: 40, ask: 150, askSize: 40, mark: 149.95, index: 149.94 });
  bybit.setBook('DOGEUSDT', { bid: 0.1, bidSize: 1e5, ask: 0.1001, askSize: 1e5, mark: 0.1 });
  bybit.setBook('ADAUSDT', { bid: 0.5, bidSize: 1e4, ask: 0.5001, askSize: 1e4, mark: 0.5 });
  bybit.setBook('XRPUSDT', { bid: 2, bidSize: 1e4, ask: 2.001, askSize: 1e4, mark: 2 });
  // Both edges of LINK stay far below any threshold the tests switch on.
  bybit.setBook('LINKUSDT', { bid: 20.1, bidSize: 500, ask: 20.2, askSize: 500, mark: 20.15 });
  for (const s of ['ETHUSDT', 'SOLUSDT', 'ADAUSDT', 'XRPUSDT']) bybit.setInstrument(s, { minOrderQty: 0.01, qtyStep: 0.01, minNotionalValue: 5 });
  bybit.setInstrument('DOGEUSDT', { minOrderQty: 1, qtyStep: 1, minNotionalValue: 5, delivery: DOGE_DELIVERY });
  bybit.setInstrument('LINKUSDT', { minOrderQty: 0.1, qtyStep: 0.1, minNotionalValue: 5.2 });

  okx.setBook('ETH-USDT-SWAP', { bids: levels(2011.5, -0.1, 30, 20), asks: levels(2012, 0.1, 30, 10), mark: 2011.6,
    openInterest: 500, openInterestValue: 1005800 });
  okx.setFunding('ETH-USDT-SWAP', funding(-0.0002));
  okx.setBook('SOL-USDT-SWAP', { bid: 150.2, bidSize: 40, ask: 150.3, askSize: 40, mark: 150.25 });
  okx.setBook('BTC-USDT-SWAP', { bid: 60002, bidSize: 5, ask: 60003, askSize: 5, mark: 60002.5 });
  okx.setBook('DOGE-USDT-SWAP', { bid: 0.1002, bidSize: 1e5, ask: 0.1003, askSize: 1e5 });
  okx.setBook('ADA-USDT-SWAP', { bids: [], asks: [[0.5002, 100], [0.5003, 100]] });
  okx.setBook('XRP-USDT-SWAP', { bid: 2.002, bidSize: 1e4, ask: 2.003, askSize: 1e4 });
  okx.setSilent('XRP-USDT-SWAP');
  okx.setBook('LINK-USDT-SWAP', { bid: 20, bidSize: 500, ask: 20.3, askSize: 500 });
  okx.setInstrument('ETH-USDT-SWAP', { ctVal: 0.1, lotSz: 1, minSz: 1 });
  for (const s of ['SOL-USDT-SWAP', 'BTC-USDT-SWAP', 'DOGE-USDT-SWAP', 'ADA-USDT-SWAP', 'XRP-USDT-SWAP', 'LINK-USDT-SWAP'])
    okx.setInstrument(s, { ctVal: 1, lotSz: 0.01, minSz: 0.01 });

  binance.setBook('BTCUSDT', { bid: 60000, bidSize: 3, ask: 60001, askSize: 3, mark: 60000.5, index: 60000.4 });
  binance.setRiskControl('BTCUSDT', 'LONG');

  bybit.setAccount('bybit-key', {
    secret: 'bybit-secret',
    balances: [{ currency: 'USDT', equity: 1000, available: 900 }, { currency: 'ETH', equity: 0.2, available: 0.2 },
      { currency: 'BTC', equity: 0.01, available: 0.01 }],
    positions: [{ symbol: 'ETHUSDT', side: 'long', size: 0.5, entry: 2000, upl: 5.25, realized: -0.1, leverage: 5, liq: 400 }],
  });
  okx.setAccount('okx-key', {
    secret: 'okx-secret', passphrase: 'okx-pass',
    balances: [{ currency: 'USDT', equity: 800, available: 700 }, { currency: 'ETH', equity: 0.3, available: 0.3 },
      { currency: 'BTC', equity: 0.1, available: 0.1 }, { currency: 'USDC', equity: 50, available: 50 }],
    positions: [{ symbol: 'ETH-USDT-SWAP', side: 'short', size: 0.5, entry: 2003, upl: -1, realized: 0.2, leverage: 5, liq: 9000 }],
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
  // The start-up fetch of the rules goes by the tabs' accounts; the account-less tab gets its
  // rules, from its configured venues, when its symbols are set.
  await api('PUT', `/api/tabs/${TABS.SIZE}/config`, { symbol_a: 'LINKUSDT', symbol_b: 'LINK-USDT-SWAP' });
  // Ready when every side has its prices, rules and the account data it will show, and the
  // restriction refreshers have run.
  let missing = [];
  await until(async () => {
    const state = await api('GET', '/api/state');
    const blocks = await api('GET', '/api/symbol-blocks');
    const byId = new Map(state.tabs.map((t) => [t.id, t]));
    const priced = (id, side) => byId.get(id)[`book_${side}`].updated_ms > 0;
    const checks = {
      prices: [[TABS.PAIR, 'a'], [TABS.PAIR, 'b'], [TABS.SOL, 'b'], [TABS.BTC, 'a'], [TABS.SIZE, 'a'], [TABS.SIZE, 'b'],
        [TABS.ADA, 'b']].every(([id, side]) => priced(id, side)),
      rules: byId.get(TABS.SIZE).effective_min_notional_a_usdt === 5.2 && byId.get(TABS.SOL).qty_step_b > 0,
      positions: state.accounts.filter((a) => a.positions.length > 0).length === 2,
      riskControl: blocks.binance_position_risk_control.BTCUSDT === 'LONG',
      delisting: blocks.pending_delistings.bybit_perp !== undefined && blocks.pending_delistings.bybit_perp.DOGEUSDT !== undefined,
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

async function serverTab(id) {
  return (await api('GET', '/api/state')).tabs.find((t) => t.id === id);
}

const withPage = (storage, body) => harness.withPage(browser, server, storage, body);

// The screen with the given tab active, once its content has been rendered with live prices.
async function openTab(page, id) {
  await page.goto(`${server.base}/duzazeda.html`);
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

// A switch clicked, once its request reached the server.
async function toggle(page, id, selector) {
  const sent = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/tabs/${id}/config`));
  await page.click(selector);
  await sent;
}

const labelOf = (page, id) => page.locator(`.tab-btn[data-id="${id}"] .tab-label`).textContent();

// ---- tab bar ----

test('the tab label shows the token and the switches; the active tab survives a reload', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.ETH);
    assert.equal(await labelOf(page, TABS.ETH), 'ETH[ETH] ー/ー/ー');
    await toggle(page, TABS.ETH, '#auto-1');
    assert.equal(await labelOf(page, TABS.ETH), 'ETH[ETH] ⭕/ー/ー');
    await until(async () => (await serverTab(TABS.ETH)).auto_trade1_enabled === true, 'auto 1 on the server');
    // While an automation is on the tab cannot be closed.
    assert.equal(await page.locator(`.tab-btn[data-id="${TABS.ETH}"] .tab-close`).count(), 0);
    assert.equal(await page.locator(`.tab-btn[data-id="${TABS.PAIR}"] .tab-close`).count(), 1);
    await toggle(page, TABS.ETH, '#auto-1');
    assert.equal(await textWhen(page, `.tab-btn[data-id="${TABS.ETH}"] .tab-label`, 'ETH[ETH] ー/ー/ー'), 'ETH[ETH] ー/ー/ー');

    await page.dispatchEvent(`.tab-btn[data-id="${TABS.SOL}"]`, 'pointerdown');
    await page.waitForSelector(`.tab-content[data-tab="${TABS.SOL}"]`);
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pro_activeTab')), String(TABS.SOL));
    await page.reload();
    await page.waitForSelector(`.tab-content[data-tab="${TABS.SOL}"]`);
    assert.equal(await page.locator('.tab-btn.active').getAttribute('data-id'), String(TABS.SOL));
  });
});

test('the group filter counts the tabs of each group and the rest, and keeps the choice', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.PAIR);
    // The server's groups are stored for the other pages.
    await page.waitForSelector('#group-filter .group-btn');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tolvek_portfolio_groups')));
    assert.deepEqual(stored.map((g) => g.id), ['g-bybit', 'g-binance']);
    const buttons = () => page.$$eval('#group-filter .group-btn', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(await buttons(), ['全体(9)', 'Bybit組(6)', 'Binance組(1)', 'その他(2)']);
    await page.click('#group-filter .group-btn[data-group="g-binance"]');
    // The active tab is not in the group: the group's first tab becomes active and is stored.
    await page.waitForSelector(`.tab-content[data-tab="${TABS.BTC}"]`);
    assert.deepEqual(await page.$$eval('#tab-bar .tab-btn', (bs) => bs.map((b) => b.getAttribute('data-id'))), [String(TABS.BTC)]);
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pro_groupFilter')), 'g-binance');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pro_activeTab')), String(TABS.BTC));
    await page.click('#group-filter .group-btn[data-group="__other__"]');
    assert.deepEqual(await page.$$eval('#tab-bar .tab-btn', (bs) => bs.map((b) => b.getAttribute('data-id'))),
      [String(TABS.SIZE), String(TABS.ETH)]);
    await page.reload();
    await page.waitForSelector(`.tab-content[data-tab="${TABS.SIZE}"]`);
    assert.equal(await page.locator('#group-filter .group-btn.active').textContent(), 'その他(2)');
    await page.click('#group-filter .group-btn[data-group=""]');
    assert.equal(await page.locator('#tab-bar .tab-btn').count(), 9);
  });
});

// ---- figures of the active tab ----

test('the pair figures: edges, balances of the token and the quotes, live PnL at the touch, depth levels', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.PAIR);
    const side = (s, sel) => page.locator(`.side-panel[data-side="${s}"] ${sel}`).textContent();
    const pane = (s, sel) => page.locator(`.pane[data-side="${s}"] ${sel}`).allTextContents();
    // OKX sends 30 levels, far more than the size needs, and its leg is priced at the touch: the
    // server gives no effective edge and there is no depth warning.
    assert.equal(await textWhen(page, '#edge1', 'Edge1: +0.025%'), 'Edge1: +0.025%');
    assert.equal(await page.textContent('#edge2'), 'Edge2: -0.099%');
    assert.equal(await page.locator('.dir-card-edge').allTextContents().then((t) => t.join('|')), 'Edge1: +0.025%|Edge2: -0.099%');
    assert.equal(await side('a', '.account-label'), 'Bybit メイン');
    assert.equal(await side('a', '.best-ask'), 'BestAsk: 2011.00 (size: 2.0000)');
    assert.equal(await side('b', '.best-bid'), 'BestBid: 2011.50 (size: 20.0000)');
    // Balances: the token and the quote currencies only.
    assert.deepEqual(await pane('a', '.balance-line'), ['USDT: 1000 (avail: 900)', 'ETH: 0.2 (avail: 0.2)']);
    assert.deepEqual(await pane('b', '.balance-line'),
      ['USDT: 800 (avail: 700)', 'ETH: 0.3 (avail: 0.3)', 'USDC: 50 (avail: 50)']);
    // The long closes at the best bid (2010), the short at the best ask (2012); the venues' own
    // figures (5.25, -1) are not used.
    assert.deepEqual(await pane('a', '.pos-unrealized'), ['未実現PnL: 5']);
    assert.deepEqual(await pane('a', '.pos-total'), ['合計PnL: 4.9']);
    assert.deepEqual(await pane('b', '.pos-unrealized'), ['未実現PnL: -4.5']);
    assert.deepEqual(await pane('a', '.pos-side'), ['Long (5x) 0.5 @ 2000.00']);
    assert.equal(await page.textContent('#fr-pnl'), 'PnL: +0.6000 USDT');
    // Both sides settle at the same time: A's rate minus B's, per settlement, day and year; A is
    // long while a positive difference favours A short.
    assert.match(await page.textContent('#fr-next'), /^次回FR\(\d\d:\d\d\): \+0\.0300%$/);
    assert.equal(await page.textContent('#fr-24h'), '24hFR: +0.0900%');
    assert.equal(await page.textContent('#fr-1y'), '1YFR: +32.850%');
    assert.equal(await page.textContent('#fr-direction'), 'ポジション方向不一致');
    assert.equal(await page.textContent(`.tab-btn[data-id="${TABS.PAIR}"] .tab-sub`), '+0.60 FR✗ +0.0300%');
    // The chart libraries came in under their integrity digests.
    assert.equal(await page.evaluate(() => window.DuzazEda.chartLibs.then(() => typeof window.Chart)), 'function');
    assert.equal(await page.getAttribute('.tab-content', 'data-highlight'), 'buy');
    // The roles of the held pair: A long and B short build on Dir1 and close on Dir2.
    assert.equal(await page.textContent('#build-1'), '構築');
    assert.equal(await page.textContent('#build-2'), '構築/解消');
    assert.equal(await page.textContent('#reduce-2'), '解消のみ');

    assert.equal(await side('b', '.depth-toggle'), '▶ 板（25枚）');
    await page.click('.side-panel[data-side="b"] .depth-toggle');
    assert.equal(await side('b', '.depth-toggle'), '▼ 板（25枚）');
    assert.equal(await side('a', '.depth-toggle'), '▼ 板（25枚）');
    const asks = await page.locator('.side-panel[data-side="b"] .depth-asks .depth-line').allTextContents();
    const bids = await page.locator('.side-panel[data-side="b"] .depth-bids .depth-line').allTextContents();
    assert.equal(asks.length, 25);
    assert.equal(bids.length, 25);
    assert.equal(asks[0], '2014.40 (size 34) 25枚目');
    assert.equal(asks[24], '2012.00 (size 10) BBO');
    assert.equal(bids[0], '2011.50 (size 20) BBO');
    assert.equal(bids[24], '2009.10 (size 44) 25枚目');
    assert.equal(await side('a', '.depth-empty'), '板情報なし（この取引所は未対応）');
  });
});

test('a side without a best bid gives Edge1 +0.000%; an OKX side without bids is no depth warning; a tab without a depth venue shows the bare edge', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.ADA);
    assert.equal(await textWhen(page, '#edge1', 'Edge1: +0.000%'), 'Edge1: +0.000%');
    assert.equal(await page.textContent('.side-panel[data-side="b"] .best-bid'), 'BestBid: 0.00000000 (size: 0.0000)');
    await page.dispatchEvent(`.tab-btn[data-id="${TABS.ETH}"]`, 'pointerdown');
    assert.equal(await textWhen(page, '#edge1', 'Edge1: +0.000%'), 'Edge1: +0.000%');
    assert.equal(await page.textContent('.side-panel[data-side="a"] .account-label'), '未選択');
  });
});

test('the token drop-down offers the tokens both venues list, filtered by the typed text', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.ETH);
    const asked = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/common-tokens') asked.push(new URL(r.url()).search);
    });
    // Without the venues of both accounts there is nothing to ask for.
    await page.focus('#token-input');
    await page.click('h1');
    await page.dispatchEvent(`.tab-btn[data-id="${TABS.PAIR}"]`, 'pointerdown');
    await page.waitForSelector(`.tab-content[data-tab="${TABS.PAIR}"]`);
    assert.equal(await page.inputValue('#token-input'), 'ETH');
    const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/common-tokens');
    await page.focus('#token-input');
    await loaded;
    assert.deepEqual(asked, ['?exchange_a=bybit&exchange_b=okx&product_type_a=USDT-FUTURES&product_type_b=USDT-FUTURES']);
    const options = () => page.locator('#token-dropdown .token-option').allTextContents();
    await page.fill('#token-input', 'o');
    await page.waitForSelector('#token-dropdown .token-option');
    assert.deepEqual(await options(), ['DOGE', 'SOL']);
    await page.press('#token-input', 'ArrowDown');
    await page.press('#token-input', 'ArrowDown');
    await page.press('#token-input', 'ArrowDown');
    assert.deepEqual(await page.$$eval('#token-dropdown .highlight', (os) => os.map((o) => o.textContent)), ['SOL']);
    await page.press('#token-input', 'Escape');
    assert.equal(await page.isHidden('#token-dropdown'), true);
    await page.fill('#token-input', 'x');
    assert.deepEqual(await options(), ['XRP']);
    await page.click('h1');
    assert.equal(await page.isHidden('#token-dropdown'), true);
    assert.equal(asked.length, 1);
  });
});

test('the status log adds each new entry once, stamped, and copies its line', async () => {
  await withPage({ tolvek_manual_order_enabled: 'true' }, async ({ ctx, page }) => {
    await ctx.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    await openTab(page, TABS.PAIR);
    await countApplied(page);
    await page.waitForSelector('#status-log .log-line');
    const lines = () => page.locator('#status-log .log-line .text').allTextContents();
    const before = await lines();
    assert.equal(new Set(before).size, before.length);
    // Dir1 adds to the held position beyond MaxPV 400: the server refuses before any venue call.
    await page.click('#build-1');
    await page.waitForFunction(() => [...document.querySelectorAll('#status-log .text')].some((t) => t.textContent.startsWith('発注中止: PV')));
    const history = (await serverTab(TABS.PAIR)).status_history;
    const refusal = history.find((e) => e.text.startsWith('発注中止: PV'));
    // Later snapshots carry the same entry again; it stays one line.
    const seen = await page.evaluate(() => window.__applied);
    await page.waitForFunction((n) => window.__applied >= n + 3, seen);
    const after = await lines();
    assert.equal(after.filter((t) => t === refusal.text).length, 1);
    const d = new Date(refusal.ms);
    const p = (n, w = 2) => String(n).padStart(w, '0');
    const stamp = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:` +
      `${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
    const line = page.locator('#status-log .log-line').filter({ hasText: refusal.text });
    assert.equal(await line.locator('.stamp').textContent(), stamp);
    await line.locator('.copy').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${stamp} ${refusal.text}`);
    assert.equal(await line.locator('.copy').textContent(), '✅');
    assert.equal(venues.orders.length, 0);
  });
});

// ---- banners ----

test('banners: a side without rates locks orders, a pending delisting blocks, risk control blocks one direction', async () => {
  await withPage({ tolvek_manual_order_enabled: 'true' }, async ({ page }) => {
    await openTab(page, TABS.XRP);
    assert.equal(await textWhen(page, '#banners .banner', '⚠ 発注ロック: B側レート未受信'), '⚠ 発注ロック: B側レート未受信');
    for (const b of ['#build-1', '#build-2', '#balancer-btn']) assert.equal(await page.isDisabled(b), true, b);

    await page.dispatchEvent(`.tab-btn[data-id="${TABS.DOGE}"]`, 'pointerdown');
    await page.waitForSelector(`.tab-content[data-tab="${TABS.DOGE}"]`);
    const jst = new Date(DOGE_DELIVERY + 9 * HOUR);
    const p = (n) => String(n).padStart(2, '0');
    const date = `${jst.getUTCFullYear()}/${p(jst.getUTCMonth() + 1)}/${p(jst.getUTCDate())} ${p(jst.getUTCHours())}:${p(jst.getUTCMinutes())}(GMT+9)`;
    const delisting = `⚠ 上場廃止予定（${date}）銘柄です。ポジション構築するには、設定画面で「上場廃止銘柄をブロックする」トグルをオフにしてください。 (Bybit DOGEUSDT)`;
    assert.equal(await textWhen(page, '#banners .banner.delisting', delisting), delisting);
    // The delisting block keeps the automatic entries off and lets close-only be chosen.
    assert.equal(await page.isDisabled('#auto-1'), true);
    assert.equal(await page.isDisabled('#close-1'), false);

    await page.dispatchEvent(`.tab-btn[data-id="${TABS.BTC}"]`, 'pointerdown');
    await page.waitForSelector(`.tab-content[data-tab="${TABS.BTC}"]`);
    const risk = '⚠ BTCUSDT: Binance Position Risk Control（LONG発注不可、reduce-onlyのみ）';
    assert.equal(await textWhen(page, '#banners .banner', risk), risk);
    assert.equal(await page.isDisabled('#build-1'), true);
    assert.equal(await page.isDisabled('#auto-1'), true);
    assert.equal(await page.isDisabled('#build-2'), false);
    assert.equal(await page.isDisabled('#auto-2'), false);
  });
});

// ---- orders and the balancer ----

test('a build press posts the order and both stand-ins receive their leg', async () => {
  await withPage({ tolvek_manual_order_enabled: 'true' }, async ({ page }) => {
    await openTab(page, TABS.SOL);
    await page.waitForFunction(() => !document.querySelector('#build-1').disabled);
    venues.bybit.fillOrders = true;
    venues.okx.fillOrders = true;
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/tabs/${TABS.SOL}/order`));
    await page.click('#build-1');
    assert.equal((await posted).postData(), '{"direction":"a_long_b_short","max_pos_value":400,"close_only":false}');
    // The press flashes the button.
    assert.equal(await page.isDisabled('#build-1'), true);
    await until(() => venues.bybit.orders.length === 1 && venues.okx.orders.length === 1, 'both legs');
    const [a] = venues.bybit.orders;
    const [b] = venues.okx.orders;
    assert.equal(a.apiKey, 'bybit-key');
    assert.deepEqual(a.body, { category: 'linear', orderType: 'Market', qty: '2', reduceOnly: false, side: 'Buy',
      symbol: 'SOLUSDT', timeInForce: 'IOC' });
    assert.equal(b.apiKey, 'okx-key');
    assert.deepEqual(b.body, { instId: 'SOL-USDT-SWAP', ordType: 'market', side: 'sell', sz: '2.00', tdMode: 'cross' });
    await page.waitForFunction(() => [...document.querySelectorAll('#status-log .text')].some((t) => t.textContent.startsWith('発注完了')));
    // The fills come back as positions: Bybit's over its private stream, OKX's with the next poll.
    assert.equal(await textWhen(page, '.pane[data-side="a"] .pos-side', 'Long (5x) 2 @ 150.0000'), 'Long (5x) 2 @ 150.0000');
    assert.equal(await textWhen(page, '.pane[data-side="b"] .pos-side', 'Short (5x) 2 @ 150.2000'), 'Short (5x) 2 @ 150.2000');
    assert.equal(await page.textContent('#balancer-btn'), 'バランサー Δ0');
    venues.bybit.fillOrders = false;
    venues.okx.fillOrders = false;
  });
});

test('with manual orders off every order button is disabled and the balancer still runs', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.PAIR);
    await page.waitForFunction(() => !document.querySelector('#balancer-btn').disabled);
    for (const b of ['#build-1', '#build-2', '#reduce-1', '#reduce-2']) assert.equal(await page.isDisabled(b), true, b);
    assert.equal(await page.textContent('#balancer-btn'), 'バランサー Δ0');
    const answer = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/api/tabs/${TABS.PAIR}/balance`));
    await page.click('#balancer-btn');
    assert.deepEqual(await (await answer).json(), { status: 'balancer_started' });
    await page.waitForFunction(() => [...document.querySelectorAll('#status-log .text')].some((t) => t.textContent.startsWith('バランサー')));
  });
});

// ---- sizes, thresholds, switches, memo ----

test('a size under the minimum is raised to it plus one, after the direction was stopped', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.SIZE);
    assert.equal(await textWhen(page, '#min-1', '最低注文額: 5.20 USDT'), '最低注文額: 5.20 USDT');
    await toggle(page, TABS.SIZE, '#auto-1');
    const puts = configPuts(page, TABS.SIZE);
    await page.fill('#size-1', '3');
    const sent = page.waitForResponse((r) => r.request().method() === 'PUT' && (r.request().postData() || '').includes('order_size1'));
    await page.press('#size-1', 'Enter');
    await sent;
    assert.equal(await textWhen(page, '.toast', 'Size1 を 7 USDT に補正(最低注文額+1)'), 'Size1 を 7 USDT に補正(最低注文額+1)');
    assert.equal(await page.inputValue('#size-1'), '7');
    assert.deepEqual(puts, [{ auto_trade1_enabled: false, auto_trade1_close_only: false }, { order_size1: 7 }]);
    assert.equal(await page.isChecked('#auto-1'), false);
    assert.equal(await page.textContent('#auto-1 + .switch-text'), '自動 OFF');
    await until(async () => (await serverTab(TABS.SIZE)).order_size1 === 7, 'the size on the server');
  });
});

test('the quantity preview follows the size being typed, before it is committed', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.PAIR);
    const tab = await serverTab(TABS.PAIR);
    const ask = Number(tab.book_a.best_ask_price);
    const step = Math.max(Number(tab.qty_step_a) || 0, Number(tab.qty_step_b) || 0);
    assert.ok(ask > 0, 'a live ask on side A');
    const expected = (size) => {
      let q = size / ask;
      if (step > 0) q = Math.floor(q / step + 1e-9) * step;
      return '≈' + String(Number(q.toFixed(8)));
    };
    const puts = configPuts(page, TABS.PAIR);
    for (const size of [Math.round(ask * 3), Math.round(ask * 7)]) {
      await page.fill('#size-1', String(size));
      assert.equal(await textWhen(page, '#preview-1', expected(size)), expected(size));
    }
    assert.deepEqual(puts.filter((p) => 'order_size1' in p), [], 'nothing is committed while typing');
  });
});

test('opposite directions are refused together while the thresholds sum below 0; a locked tab keeps its sides', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.SIZE);
    const commit = async (selector, value) => {
      const sent = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/tabs/${TABS.SIZE}/config`));
      await page.fill(selector, value);
      await page.press(selector, 'Enter');
      await sent;
    };
    await commit('#threshold-1', '-0.5');
    assert.equal(await page.inputValue('#threshold-2'), '0.3');
    await toggle(page, TABS.SIZE, '#auto-1');
    const puts = configPuts(page, TABS.SIZE);
    await page.click('#auto-2');
    assert.equal(await textWhen(page, '.toast', 'A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません'),
      'A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません');
    assert.equal(await page.isChecked('#auto-2'), false);
    assert.deepEqual(puts, []);
    await commit('#threshold-2', '0.5');
    await toggle(page, TABS.SIZE, '#auto-2');
    assert.equal(await page.isChecked('#auto-2'), true);
    assert.deepEqual(puts.slice(-1), [{ auto_trade2_enabled: true, auto_trade2_close_only: false }]);

    // Locked: no close mark, the sides cannot be changed.
    assert.equal(await page.locator(`.tab-btn[data-id="${TABS.SIZE}"] .tab-close`).count(), 0);
    for (const c of ['#account-a', '#account-b', '#product-a', '#product-b', '#token-input', '#token-apply', '#symbol-a',
      '#symbol-b', '#symbols-apply']) assert.equal(await page.isDisabled(c), true, c);
    await toggle(page, TABS.SIZE, '#auto-1');
    await toggle(page, TABS.SIZE, '#auto-2');
    await until(async () => {
      const t = await serverTab(TABS.SIZE);
      return !t.auto_trade1_enabled && !t.auto_trade2_enabled;
    }, 'both directions off');
    assert.equal(await page.isDisabled('#account-a'), false);
    assert.equal(venues.orders.filter((o) => o.symbol.startsWith('LINK')).length, 0);
  });
});

test('the memo is sent 500 ms after the last key', async () => {
  await withPage({}, async ({ page }) => {
    await page.clock.install();
    await openTab(page, TABS.SIZE);
    const memos = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith(`/api/tabs/${TABS.SIZE}/memo`)) memos.push(r.postDataJSON());
    });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#memo');
    await page.keyboard.type('ab');
    await page.clock.runFor(300);
    await page.keyboard.type('c');
    await page.clock.runFor(499);
    assert.deepEqual(memos, []);
    const sent = page.waitForResponse((r) => r.url().endsWith(`/api/tabs/${TABS.SIZE}/memo`));
    await page.clock.runFor(1);
    await sent;
    assert.deepEqual(memos, [{ memo: 'abc' }]);
    assert.equal((await serverTab(TABS.SIZE)).memo, 'abc');
  });
});

test('a name, a memo and a status holding markup are shown as text', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.XSS);
    await page.waitForFunction((m) => [...document.querySelectorAll('#status-log .text')].some((t) => t.textContent.includes(m)), MARKUP);
    assert.equal(await page.inputValue('#tab-name'), MARKUP);
    assert.equal(await page.inputValue('#memo'), MARKUP);
    assert.equal(await labelOf(page, TABS.XSS), `${MARKUP}[${MARKUP}] ー/ー/ー`);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

// ---- tabs added and closed, the edge monitor's link ----

test('"+" adds a tab and makes it active; "×" closes it', async () => {
  await withPage({}, async ({ page }) => {
    await openTab(page, TABS.PAIR);
    const created = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/tabs'));
    await page.dispatchEvent('.tab-add', 'pointerdown');
    const { tab_id: id } = await (await created).json();
    await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
    assert.equal(await labelOf(page, id), 'NEW ー/ー/ー');
    const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith(`/api/tabs/${id}`));
    await page.dispatchEvent(`.tab-btn[data-id="${id}"] .tab-close`, 'pointerdown');
    await deleted;
    await page.waitForSelector(`.tab-btn[data-id="${id}"]`, { state: 'detached' });
    // No tab is active until the next snapshot picks the stored one, which is gone: the first.
    await page.waitForSelector(`.tab-content[data-tab="${TABS.PAIR}"]`);
    assert.equal((await api('GET', '/api/state')).tabs.some((t) => t.id === id), false);
  });
});

test('the edge monitor link creates one tab, strips the query and names an unknown venue', async () => {
  await withPage({}, async ({ page }) => {
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/tabs') posts.push(r.postDataJSON());
    });
    const before = (await api('GET', '/api/state')).tabs.length;
    const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/tabs');
    const tokenPut = page.waitForRequest((r) => r.method() === 'PUT' && /\/api\/tabs\/\d+\/config$/.test(r.url()));
    await page.goto(`${server.base}/duzazeda.html?token=SOL&exA=bybit&exB=okx`);
    const { tab_id: id } = await (await created).json();
    const put = await tokenPut;
    assert.equal(new URL(put.url()).pathname, `/api/tabs/${id}/config`);
    assert.equal(put.postData(), '{"token":"SOL"}');
    assert.equal(await textWhen(page, '.toast', 'タブ作成: SOL (bybit / okx)'), 'タブ作成: SOL (bybit / okx)');
    assert.deepEqual(posts, [{ name: 'SOL', account_id_a: 'acc-bybit', account_id_b: 'acc-okx' }]);
    assert.equal(page.url(), `${server.base}/duzazeda.html`);
    const tabs = (await api('GET', '/api/state')).tabs;
    assert.equal(tabs.length, before + 1);
    const fresh = tabs.find((t) => t.id === id);
    assert.deepEqual([fresh.symbol_a, fresh.symbol_b], ['SOLUSDT', 'SOL-USDT-SWAP']);
    await page.waitForSelector(`.tab-content[data-tab="${fresh.id}"]`);
    await page.reload();
    await page.waitForSelector(`.tab-content[data-tab="${fresh.id}"]`);
    assert.equal(posts.length, 1);
    assert.equal((await api('GET', '/api/state')).tabs.length, before + 1);

    await page.goto(`${server.base}/duzazeda.html?token=SOL&exA=bybit&exB=kucoin`);
    assert.equal(await textWhen(page, '.toast', 'アカウントが見つかりません: kucoin'), 'アカウントが見つかりません: kucoin');
    assert.equal(posts.length, 1);
    assert.equal(page.url(), `${server.base}/duzazeda.html`);
  });
});
