// The mobile view at a phone's 390 × 844 on the real server, with the Bybit and OKX stand-ins of
// lib/venues.js: the feed status in the header (the feed answered through page.routeWebSocket on
// the page's clock), the main screen's tabs and tokens, the position line, the funding badge, the
// automation lock, saving and its failure, and a tab created here.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { createVenues } = require('../lib/venues');
const { countApplied, launchBrowser, startServer, textWhen } = harness;

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit メイン', fields: { api_key: 'bybit-key', secret_key: 'bybit-secret' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX メイン',
    fields: { api_key: 'okx-key', secret_key: 'okx-secret', passphrase: 'okx-pass' } },
  { id: 'acc-none', exchange: 'bybit', label: '未設定口座', fields: { api_key: '', secret_key: '' } },
];

function tab(name, a, b, extra = {}) {
  return {
    name, token: '', account_id_a: 'acc-bybit', symbol_a: a, account_id_b: 'acc-okx', symbol_b: b,
    product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '100', size2: '100', threshold1: '50',
    threshold2: '50', max_position_value: '400', delta_limit_multiplier: '0', ...extra,
  };
}
const TABS = { ETH: 1, SOL: 2, TRADE: 3 };
const CONFIG = {
  tabs: [
    tab('eth', 'ETHUSDT', 'ETH-USDT-SWAP'),
    tab('sol', 'SOLUSDT', 'SOL-USDT-SWAP'),
    tab('spot', 'BTCUSDT', 'BTC-USDT-SWAP', { page: 'trade', product_type_a: 'SPOT' }),
  ],
};

function setUpVenues({ bybit, okx }) {
  bybit.setBook('ETHUSDT', { bid: 2010, bidSize: 3, ask: 2011, askSize: 2, mark: 2010.5 });
  bybit.setBook('SOLUSDT', { bid: 149.9, bidSize: 40, ask: 150, askSize: 40, mark: 149.95 });
  bybit.setBook('BTCUSDT', { bid: 60000, bidSize: 3, ask: 60001, askSize: 3 });
  for (const s of ['ETHUSDT', 'SOLUSDT', 'BTCUSDT']) bybit.setInstrument(s, { minOrderQty: 0.01, qtyStep: 0.01, minNotionalValue: 5 });
  okx.setBook('ETH-USDT-SWAP', { bid: 2011.5, bidSize: 20, ask: 2012, askSize: 10, mark: 2011.6 });
  okx.setBook('SOL-USDT-SWAP', { bid: 150.2, bidSize: 40, ask: 150.3, askSize: 40, mark: 150.25 });
  okx.setBook('BTC-USDT-SWAP', { bid: 60002, bidSize: 5, ask: 60003, askSize: 5 });
  for (const s of ['ETH-USDT-SWAP', 'SOL-USDT-SWAP', 'BTC-USDT-SWAP']) okx.setInstrument(s, { ctVal: 1, lotSz: 0.01, minSz: 0.01 });
  bybit.setAccount('bybit-key', {
    secret: 'bybit-secret', balances: [{ currency: 'USDT', equity: 1000, available: 900 }],
    positions: [{ symbol: 'ETHUSDT', side: 'long', size: 0.5, entry: 2000, upl: 5, realized: -0.1, leverage: 5, liq: 400 }],
  });
  okx.setAccount('okx-key', {
    secret: 'okx-secret', passphrase: 'okx-pass', balances: [{ currency: 'USDT', equity: 800, available: 700 }],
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
  await until(async () => {
    const state = await api('GET', '/api/state');
    const eth = state.tabs.find((t) => t.id === TABS.ETH);
    return eth.book_a.best_ask_price > 0 && eth.book_b.best_bid_price > 0 &&
      state.accounts.filter((a) => a.positions.length > 0).length === 2;
  }, 'the stand-ins data on the server');
});
after(async () => {
  await browser.close();
  await server.stop();
  venues.stop();
});

const api = (method, path, body, base = server.base) => harness.apiJson(base, method, path, body);

const { until } = harness;

const PHONE = { width: 390, height: 844 };

// A phone-sized page of a fresh context on `base`; fails on errors the body did not allow.
async function withPhone(body, target = server) {
  const ctx = await harness.newContext(browser, target);
  try {
    const page = await ctx.newPage();
    await page.setViewportSize(PHONE);
    await body({ ctx, page });
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
  }
}

async function openTab(page, id, base = server.base) {
  await page.goto(`${base}/m/duzazeda.html`);
  await page.waitForSelector(`.tab-btn[data-id="${id}"]`);
  if (!(await page.$(`.tab-content[data-tab="${id}"]`))) await page.click(`.tab-btn[data-id="${id}"]`);
  await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
}

test('the view and its files are served from the web folder\'s subfolder', async () => {
  for (const [path, type] of [['/m/duzazeda.html', 'text/html'], ['/m/duzazeda.js', 'text/javascript'], ['/m/duzazeda.css', 'text/css']]) {
    const r = await fetch(`${server.base}${path}`);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get('content-type'), type, path);
  }
  assert.match(await (await fetch(`${server.base}/m/duzazeda.html`)).text(), /<title>Tolvek DuzazEda Mobile<\/title>/);
  assert.equal((await fetch(`${server.base}/m/missing.html`)).status, 404);
});

test('the header follows the feed: connecting, connected, reconnecting after the server closes it', async () => {
  await withPhone(async ({ page }) => {
    const sockets = [];
    await page.routeWebSocket(/\/ws\/state$/, (ws) => {
      ws.onMessage(() => {});
      sockets.push(ws);
    });
    // Every text the status takes, in order.
    await page.addInitScript(() => {
      window.__ws = [];
      document.addEventListener('DOMContentLoaded', () => {
        const node = document.getElementById('ws-status');
        window.__ws.push(node.textContent);
        new MutationObserver(() => window.__ws.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.clock.install();
    await openTab(page, TABS.ETH);
    await page.waitForFunction(() => window.__ws.includes('WS: connected'));
    assert.equal(await page.getAttribute('#ws-status', 'class'), 'pos');
    // From here the page's timers run only when the test moves its clock.
    await page.clock.pauseAt(Date.now() + 60000);
    sockets[0].close();
    await page.waitForFunction(() => window.__ws.includes('WS: reconnecting'));
    assert.equal(await page.getAttribute('#ws-status', 'class'), 'neg');
    assert.equal(sockets.length, 1, 'no reconnect before 2000 ms');
    await page.clock.fastForward(2000);
    await until(() => sockets.length === 2, 'the reopened feed');
    await page.waitForFunction(() => window.__ws.lastIndexOf('WS: connected') > window.__ws.indexOf('WS: reconnecting'));
    assert.deepEqual(await page.evaluate(() => window.__ws),
      ['WS: --', 'WS: connecting', 'WS: connected', 'WS: reconnecting', 'WS: connecting', 'WS: connected']);
  });
});

test('a feed socket that does not open within 10 s is closed and opened again', async () => {
  await withPhone(async ({ page }) => {
    // A socket that never gets past connecting, and the closes the page asks of it.
    await page.addInitScript(() => {
      window.__sockets = [];
      window.WebSocket = class {
        constructor(url) {
          this.url = url;
          this.readyState = 0;
          window.__sockets.push(this);
        }
        close() {
          if (this.readyState === 3) return;
          this.readyState = 3;
          if (this.onclose) this.onclose({ code: 1006 });
        }
      };
      window.WebSocket.CONNECTING = 0;
      window.WebSocket.OPEN = 1;
    });
    // The page's timers run only when the test moves its clock.
    const T0 = Date.UTC(2026, 0, 5, 3, 0, 0);
    await page.clock.install({ time: T0 });
    await page.clock.pauseAt(T0 + 1000);
    await openTab(page, TABS.ETH);
    await page.waitForFunction(() => window.__sockets.length === 1);
    const states = () => page.evaluate(() => [window.__sockets.map((s) => s.readyState), document.getElementById('ws-status').textContent]);
    await page.clock.fastForward(9000);
    assert.deepEqual(await states(), [[0], 'WS: connecting']);
    await page.clock.fastForward(1000);
    assert.deepEqual(await states(), [[3], 'WS: reconnecting']);
    await page.clock.fastForward(2000);
    assert.deepEqual(await states(), [[3, 0], 'WS: connecting']);
  });
});

test('the main screen\'s tabs show with the same token; the hedge\'s position line reads Δ0.0000', async () => {
  await withPhone(async ({ page }) => {
    await openTab(page, TABS.ETH);
    // No chart library: only the theme of the shell, the trading kit and the view's own script.
    assert.deepEqual(await page.$$eval('script[src]', (s) => s.map((x) => x.getAttribute('src'))),
      ['/theme.js', '/trading-kit.js', '/m/duzazeda.js']);
    assert.equal(await page.evaluate(() => typeof window.Chart), 'undefined');
    assert.deepEqual(await page.$$eval('#tab-bar button', (b) => b.map((x) => x.querySelector('.tab-token')
      ? x.querySelector('.tab-token').textContent : x.textContent)), ['+ 新規', 'ETH', 'SOL']);
    assert.equal(await textWhen(page, '#position-line', 'A: 0.5000  B: -0.5000  Δ0.0000'), 'A: 0.5000  B: -0.5000  Δ0.0000');
    // The main screen labels the same tab with the same token.
    const main = await page.context().newPage();
    await main.goto(`${server.base}/duzazeda.html`);
    await main.waitForSelector(`.tab-btn[data-id="${TABS.ETH}"]`);
    assert.equal(await main.textContent(`.tab-btn[data-id="${TABS.ETH}"] .tab-label`), 'eth[ETH] ー/ー/ー');
    await main.close();
    const options = await page.$$eval('#account-a option', (o) => o.map((x) => [x.textContent, x.disabled]));
    assert.deepEqual(options, [['-- 口座を選択 --', false], ['Bybit メイン (Bybit)', false],
      ['未設定口座 — 未設定: API Key, Secret Key', true], ['OKX メイン (OKX)', false]]);
  });
});

test('figures: the funding badge by the next settlement, Edge_mark and Edge_idx without their inputs', async () => {
  const T0 = Date.UTC(2026, 0, 5, 3, 0, 0);
  await withPhone(async ({ page }) => {
    const sockets = [];
    await page.routeWebSocket(/\/ws\/state$/, (ws) => {
      ws.onMessage(() => {});
      sockets.push(ws);
    });
    await page.clock.install({ time: T0 });
    await openTab(page, TABS.ETH);
    await until(() => sockets.length > 0, 'the feed');
    const s = await api('GET', '/api/state');
    const eth = s.tabs.find((t) => t.id === TABS.ETH);
    eth.funding_a = { rate: 0.0001, next_settlement_ms: T0 + 30000, interval_hours: 8 };
    eth.funding_b = { rate: 0.0001, next_settlement_ms: T0 + 40000, interval_hours: 1 };
    delete eth.edge_mark;
    eth.book_b.mark_price = 0;
    sockets[0].send(JSON.stringify(s));
    const badge = `.tab-btn[data-id="${TABS.ETH}"] .tab-sub span:first-child`;
    assert.equal(await textWhen(page, badge, 'FR〇 -76.650%'), 'FR〇 -76.650%');
    assert.equal(await page.getAttribute(badge, 'class'), 'pos');
    assert.equal(await page.textContent('#edge-mark'), '--');
    assert.equal(await page.textContent('#edge-idx'), '--');
    // B settles more than a minute after A: only A's rate counts.
    eth.funding_b.next_settlement_ms = T0 + 120000;
    sockets[0].send(JSON.stringify(s));
    assert.equal(await textWhen(page, badge, 'FR〇 +10.950%'), 'FR〇 +10.950%');
  });
});

test('a tab locked by its automatic entry refuses an account change and cannot be deleted', async () => {
  await api('PUT', `/api/tabs/${TABS.SOL}/config`, { auto_trade1_enabled: true });
  try {
    await withPhone(async ({ page }) => {
      const writes = [];
      page.on('request', (r) => {
        if (r.method() !== 'GET') writes.push(`${r.method()} ${new URL(r.url()).pathname}`);
      });
      await openTab(page, TABS.SOL);
      await page.waitForFunction(() => document.getElementById('auto-1').checked);
      assert.equal(await page.textContent('#hint'), '自動売買/バランサーON中は 口座・トークン 変更不可');
      assert.equal(await page.isDisabled('#account-a'), true);
      // A change that reaches the select anyway is refused and undone.
      await page.evaluate(() => {
        const select = document.getElementById('account-a');
        select.value = 'acc-okx';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      assert.equal(await textWhen(page, '.toast', '自動ON中は口座変更できません'), '自動ON中は口座変更できません');
      assert.equal(await page.inputValue('#account-a'), 'acc-bybit');
      assert.equal(await page.getAttribute('#delete-tab', 'aria-disabled'), 'true');
      assert.equal(await page.getAttribute('#delete-tab', 'title'), '自動トグルON中は削除できません');
      // A tap on the marked button still says why nothing happens.
      await page.click('#delete-tab', { force: true });
      await page.waitForSelector('.toast:text("自動売買ON中は削除できません")');
      assert.deepEqual(writes, []);
    });
  } finally {
    await api('PUT', `/api/tabs/${TABS.SOL}/config`, { auto_trade1_enabled: false });
  }
});

test('"saving..." shows while a save runs; with the server stopped a save fails with its message', async () => {
  await withPhone(async ({ page }) => {
    let held = null;
    await page.route(`**/api/tabs/${TABS.SOL}/config`, (route) => {
      held = route;
    });
    await openTab(page, TABS.SOL);
    assert.equal(await page.isHidden('#saving'), true);
    await page.fill('#size-1', '123');
    await page.press('#size-1', 'Enter');
    await until(() => held !== null, 'the held save');
    assert.equal(await page.isVisible('#saving'), true);
    assert.equal(await page.textContent('#saving'), 'saving...');
    assert.deepEqual(held.request().postDataJSON(), { order_size1: 123 });
    await held.continue();
    await page.waitForSelector('#saving', { state: 'hidden' });
    assert.equal((await api('GET', '/api/state')).tabs.find((t) => t.id === TABS.SOL).order_size1, 123);
  });
  const lone = await startServer({ prepare: createVenues().prepare({ config: { tabs: [tab('x', 'ETHUSDT', 'ETH-USDT-SWAP',
    { account_id_a: '', account_id_b: '' })] } }) });
  let stopped = false;
  try {
    await withPhone(async ({ ctx, page }) => {
      ctx.allow(/ERR_CONNECTION_REFUSED|WebSocket connection/);
      await openTab(page, 1, lone.base);
      await lone.stop();
      stopped = true;
      await page.fill('#thresh-2', '0.7');
      await page.press('#thresh-2', 'Enter');
      assert.equal(await textWhen(page, '.toast', '保存失敗: Failed to fetch'), '保存失敗: Failed to fetch');
      await page.waitForSelector('#saving', { state: 'hidden' });
    }, lone);
  } finally {
    if (!stopped) await lone.stop();
  }
});

test('"+ 新規" creates a "pro" tab and makes it active; "タブ削除" removes it', async () => {
  await withPhone(async ({ page }) => {
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/tabs') posts.push(r.postDataJSON());
    });
    await openTab(page, TABS.ETH);
    const created = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/tabs'));
    await page.click('.tab-new');
    const id = (await (await created).json()).tab_id;
    await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
    assert.deepEqual(posts, [{ page: 'pro' }]);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tolvek_m_duzazeda_active_tab')), String(id));
    assert.equal((await api('GET', '/api/state')).tabs.find((t) => t.id === id).page, 'pro');
    const removed = page.waitForResponse((r) => r.request().method() === 'DELETE');
    await page.click('#delete-tab');
    await removed;
    await page.waitForSelector(`.tab-btn[data-id="${id}"]`, { state: 'detached' });
    assert.equal((await api('GET', '/api/state')).tabs.some((t) => t.id === id), false);
    // The trade page's tab is not one of this view's.
    assert.equal(await page.$(`.tab-btn[data-id="${TABS.TRADE}"]`), null);
  });
});

// A feed snapshot built before "+ 新規" created its tab reaches the page between the creation's
// answer and the page's own state request: the new tab stays the active one.
test('a feed snapshot from before "+ 新規" does not take the new tab away', async () => {
  await withPhone(async ({ page }) => {
    const sockets = [];
    await page.routeWebSocket(/\/ws\/state$/, (ws) => {
      ws.onMessage(() => {});
      sockets.push(ws);
    });
    await openTab(page, TABS.ETH);
    await until(async () => sockets.length > 0, 'the page\'s feed');
    const before = await api('GET', '/api/state');
    await countApplied(page);
    // Armed for the state request that follows the creation, the only one after the click.
    let armed = false;
    await page.route('**/api/state', async (route) => {
      if (!armed) return route.continue();
      armed = false;
      const applied = await page.evaluate(() => window.__applied);
      sockets[0].send(JSON.stringify(before));
      await page.waitForFunction((n) => window.__applied > n, applied);
      return route.continue();
    });
    const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/tabs'));
    armed = true;
    await page.click('.tab-new');
    const created = (await (await answered).json()).tab_id;
    try {
      await page.waitForSelector(`.tab-content[data-tab="${created}"]`);
      assert.equal(await page.evaluate(() => window.localStorage.getItem('tolvek_m_duzazeda_active_tab')), String(created));
    } finally {
      await page.unroute('**/api/state');
      await api('DELETE', `/api/tabs/${created}`);
    }
  });
});

test('a state request that fails is reported with the answer\'s error; the content says the server is unreachable', async () => {
  await withPhone(async ({ ctx, page }) => {
    ctx.allow(/status of 503/);
    await page.route('**/api/state', (route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"down"}' }));
    // The feed, opened after the attempt, stays silent.
    await page.routeWebSocket(/\/ws\/state$/, (ws) => ws.onMessage(() => {}));
    await page.goto(`${server.base}/m/duzazeda.html`);
    assert.equal(await textWhen(page, '.toast', 'state取得失敗: down'), 'state取得失敗: down');
    assert.equal(await page.textContent('#content .placeholder.error'), 'サーバーに接続できません');
  });
});
