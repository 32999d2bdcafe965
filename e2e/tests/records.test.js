// The accounts page, the trade log and the delistings page with the browser's delisting registry,
// on the real server. Where a page needs data the server cannot have here (recorded trades, pending
// delistings, a fetch error, a hedge-mode warning), the answer is replaced or completed in the
// browser's request routing.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, newContext, startServer, textWhen } = require('../lib/harness');

let browser;
let server;
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});
after(async () => {
  await browser.close();
  await server.stop();
});

async function withPage(storage, body) {
  const ctx = await newContext(browser, server, { storage });
  try {
    const page = await ctx.newPage();
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.accept();
    });
    await body({ ctx, page, dialogs });
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
  }
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(`${server.base}${path}`, init);
  return r.json();
}

const PEM_BEGIN = '-----BEGIN PRIVATE KEY-----';
const PEM_END = '-----END PRIVATE KEY-----';

// ---- accounts ----

// The POST bodies the page sends, in order.
function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/accounts') posts.push(JSON.parse(r.postData()));
  });
  return posts;
}

async function cardOf(page, id) {
  const card = page.locator(`.account-card[data-id="${id}"]`);
  await card.waitFor();
  if (!(await card.evaluate((c) => c.classList.contains('open')))) await card.locator('.card-header').click();
  return card;
}

test('adding an account opens its new card', async () => {
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/accounts.html`);
    assert.equal(await page.title(), 'Tolvek — 口座管理');
    await page.locator('#add-exchange option[value="bingx"]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#add-exchange option').count(), 14);
    await page.selectOption('#add-exchange', 'bingx');
    const answer = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/accounts'));
    await page.click('#add-button');
    const { id } = await (await answer).json();
    const card = page.locator(`.account-card[data-id="${id}"]`);
    await page.waitForFunction((sel) => document.querySelector(sel)?.classList.contains('open'),
      `.account-card[data-id="${id}"]`);
    assert.equal(await card.locator('.label').textContent(), 'BingX メイン');
    assert.equal(await textWhen(page, '.toast', '口座を追加しました'), '口座を追加しました');
    assert.equal(await card.locator('input[data-field]').count(), 2);
  });
});

test('an Ed25519 secret body is sent wrapped in the PEM lines, a wrapped one and an HMAC one as typed', async () => {
  const { id } = await api('POST', '/api/accounts', { exchange: 'binance_spot', fields: {} });
  await withPage({}, async ({ page }) => {
    const posts = recordPosts(page);
    await page.goto(`${server.base}/accounts.html`);
    const save = async (card, choice, secret) => {
      await card.locator(`input.key-type-choice[value="${choice}"]`).check();
      const input = card.locator('input[data-field="secret_key"]');
      await input.fill(secret);
      const typed = await input.inputValue();
      const done = page.waitForResponse((r) => r.request().method() === 'POST');
      // A save reloads the list and draws every card anew; the next step must act on the new card,
      // or what it types is lost when the redraw lands after it.
      await card.evaluate((c) => { c.dataset.beforeSave = '1'; });
      await card.locator('button.save').click();
      await done;
      await textWhen(page, '.toast', '保存しました');
      await page.waitForFunction((i) => {
        const fresh = document.querySelector(`.account-card[data-id="${i}"]`);
        return fresh && !fresh.dataset.beforeSave;
      }, id);
      return typed;
    };
    let card = await cardOf(page, id);
    await save(card, 'ed25519', '  MC4CAQAwBQYDK2VwBCIEIBody  ');
    card = await cardOf(page, id);
    // The server now reads the key as Ed25519 and presets the choice.
    await page.waitForFunction((i) => document.querySelector(`.account-card[data-id="${i}"] input.key-type-choice[value="ed25519"]`)?.checked, id);
    // A password input keeps one line: a pasted block loses its line breaks there, and is sent as
    // it was pasted.
    const wrapped = `${PEM_BEGIN}\nMC4CAQAwBQYDK2VwBCIEIOther\n${PEM_END}`;
    assert.notEqual(await save(card, 'ed25519', wrapped), wrapped);
    card = await cardOf(page, id);
    await save(card, 'hmac', 'hmac-secret');
    assert.deepEqual(posts.map((p) => p.fields.secret_key), [
      `${PEM_BEGIN}\nMC4CAQAwBQYDK2VwBCIEIBody\n${PEM_END}`, wrapped, 'hmac-secret']);
    for (const p of posts) assert.deepEqual(Object.keys(p).sort(), ['exchange', 'fields', 'id']);
  });
});

test('a label change alone sends an empty field set, nothing to change sends nothing', async () => {
  const { id } = await api('POST', '/api/accounts', { exchange: 'okx', fields: {} });
  await withPage({}, async ({ page }) => {
    const posts = recordPosts(page);
    await page.goto(`${server.base}/accounts.html`);
    let card = await cardOf(page, id);
    await card.locator('button.save').click();
    assert.equal(await textWhen(page, '.toast', '変更するフィールドを入力してください'), '変更するフィールドを入力してください');
    await card.locator('input.label-input').fill('  OKX メイン  ');  // the same label, trimmed
    await card.locator('button.save').click();
    assert.equal(posts.length, 0);
    await card.locator('input.label-input').fill('Hedge desk');
    const done = page.waitForResponse((r) => r.request().method() === 'POST');
    await card.locator('button.save').click();
    await done;
    assert.deepEqual(posts, [{ id, exchange: 'okx', fields: {}, label: 'Hedge desk' }]);
    card = page.locator(`.account-card[data-id="${id}"]`);
    assert.equal(await textWhen(page, `.account-card[data-id="${id}"] .label`, 'Hedge desk'), 'Hedge desk');
  });
});

test('cards mark a fetch error and a hedge-mode warning, with their texts in the body', async () => {
  const { id } = await api('POST', '/api/accounts', { exchange: 'bybit', fields: {}, label: 'Marked' });
  const errorMs = new Date(2026, 0, 2, 3, 4, 5).getTime();
  await withPage({}, async ({ page }) => {
    await page.route('**/api/state', async (route) => {
      const state = await (await route.fetch()).json();
      state.accounts = [{ account_id: id, label: 'Marked', exchange: 'bybit', balances: [], positions: [],
        bal_from_ws: false, pos_from_ws: false, fetch_error: 'timeout <b>x</b>', fetch_error_ms: errorMs }];
      await route.fulfill({ json: state });
    });
    await page.route('**/api/accounts', async (route) => {
      if (route.request().method() !== 'GET') return route.fallback();
      const list = await (await route.fetch()).json();
      list.position_mode_warnings[id] = 'Bybit は hedge mode で運用中です。';
      await route.fulfill({ json: list });
    });
    await page.goto(`${server.base}/accounts.html`);
    const card = await cardOf(page, id);
    assert.equal(await card.locator('.err-mark').textContent(), '⚠ エラー');
    assert.equal(await card.locator('.hedge-mark').textContent(), '⚠ hedge mode');
    assert.equal(await card.locator('.hedge-box').textContent(), '⚠ Bybit は hedge mode で運用中です。');
    assert.equal(await card.locator('.error-box').textContent(), '03:04:05 timeout <b>x</b>');
  });
});

// ---- trade log ----

function tradeRows(count) {
  const now = Date.now();
  const rows = [];
  for (let i = 0; i < count; i++) {
    rows.push({
      id: i + 1, timestamp_ms: now - i * 1000, token: i < 40 ? 'ETH' : 'BTC', tab_name: 'tab', exchange_a: 'bybit',
      exchange_b: 'okx', direction: i % 2 ? 'a_sell_b_buy' : 'a_buy_b_sell', order_size: 0.5, fill_size_a: 0.5,
      fill_size_b: i === 0 ? 0.3 : 0.5, order_price_a: 100, order_price_b: 101, order_price_a_raw: 100,
      order_price_b_raw: 101, fill_price_a: 100, fill_price_b: 101, order_edge_pct: 0.1, fill_edge_pct: 0.2,
      fee_a: 0.01, fee_b: 0.02, usdjpy: 150, pnl_usdt: 1, pnl_jpy: 150, pnl_usdt_all: 2, pnl_jpy_all: 300,
      error: '', pending: false,
    });
  }
  return rows;
}

async function routeTrades(page, rows) {
  await page.route('**/api/trades?**', (route) =>
    route.fulfill({ json: { total: rows.length, total_pnl_jpy: 0, total_pnl_usdt: 0, trades: rows } }));
}

test('the trade log pages 100 rows at a time and a token filter returns to the first page', async () => {
  await withPage({}, async ({ page }) => {
    await routeTrades(page, tradeRows(250));
    await page.goto(`${server.base}/trades.html`);
    assert.equal(await textWhen(page, '#page-info', '1 / 3'), '1 / 3');
    assert.equal(await page.locator('#trades tbody tr').count(), 100);
    assert.equal(await page.locator('#pnl-mode').textContent(), '全取引計算');
    assert.equal(await page.locator('#sum-usdt').textContent(), '+500.0000 USDT');
    // The first row's fills differ: the hedged size is the smaller one.
    assert.equal(await page.locator('#trades tbody tr').first().locator('.hedged').textContent(), ' (hedged: 0.3)');
    await page.click('#next');
    await page.click('#next');
    assert.equal(await page.locator('#page-info').textContent(), '3 / 3');
    assert.equal(await page.locator('#next').isDisabled(), true);
    assert.equal(await page.locator('#trades tbody tr').count(), 50);
    await page.selectOption('#token-filter', 'ETH');
    assert.equal(await page.locator('#page-info').textContent(), '1 / 1');
    assert.equal(await page.locator('#trades tbody tr').count(), 40);
    assert.equal(await page.locator('#filter-count').textContent(), '(40/250件)');
  });
});

test('the hedged profit mode shows the rows own profits', async () => {
  await withPage({ tolvek_pnl_calc_mode: 'hedged' }, async ({ page }) => {
    await routeTrades(page, tradeRows(3));
    await page.goto(`${server.base}/trades.html`);
    assert.equal(await textWhen(page, '#sum-usdt', '+3.0000 USDT'), '+3.0000 USDT');
    assert.equal(await page.locator('#pnl-mode').textContent(), 'ヘッジのみ');
    assert.equal(await page.locator('#sum-jpy').textContent(), '+450 JPY');
  });
});

test('a trade log read that never answers ends in the error line after 30 s, the sidebar gives up its version read', async () => {
  await withPage({}, async ({ page }) => {
    // Both requests reach the browser's routing and are never answered.
    let tradesArrived;
    const trades = new Promise((resolve) => { tradesArrived = resolve; });
    await page.route('**/api/trades?**', () => tradesArrived());
    let versionArrived;
    const version = new Promise((resolve) => { versionArrived = resolve; });
    await page.route('**/api/version', () => versionArrived());
    const versionEnded = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/version');
    await page.clock.install({ time: new Date('2025-03-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2025-03-01T00:00:01Z'));
    await page.goto(`${server.base}/trades.html`);
    await Promise.all([trades, version]);
    await page.clock.runFor(29999);
    // A page evaluation is a task of its own, behind whatever the timers above queued.
    assert.deepEqual(await page.evaluate(() => [document.getElementById('status').textContent,
      document.getElementById('refresh').textContent]), ['読み込み中...', '取得中...']);
    await page.clock.runFor(1);
    assert.equal(await textWhen(page, '#status', 'エラー: signal timed out'), 'エラー: signal timed out');
    await versionEnded;
    assert.equal(await page.locator('nav .version').textContent(), '');
  });
});

// ---- delistings ----

function blocksWith(pending) {
  return {
    hyperliquid_oi_capped: [], bybit_prelaunch: [], bybit_price_limit: [], binance_blocked: {},
    binance_position_risk_control: {}, bitget_blocked: {}, kucoin_blocked: {}, pending_delistings: pending,
    binance_percent_price: [], block_announced_delisting: true, display_timezone: 'Asia/Tokyo',
  };
}

function notice(at, title = 'Delist', url = 'https://example.com/a') {
  return { announcement_id: 1, title, url, release_time_ms: 1, delisting_at_ms: at };
}

test('delistings are sorted by time, coloured by nearness and read as text', async () => {
  const now = Date.now();
  const hour = 3600000;
  const pending = {
    bybit_perp: { SOONUSDT: notice(now + 3 * hour), LATERUSDT: notice(now + 7 * hour) },
    okx_perp: { 'PAST-USDT-SWAP': notice(now - 3 * hour), 'NODATE-USDT-SWAP': notice(null) },
    hyperliquid_perp: { VOTE: notice(now + 48 * hour, '上場廃止投票') },
    kucoin: { '<img src=x onerror=alert(1)>': notice(now + 30 * hour, 'x', 'javascript:alert(1)') },
  };
  await withPage({}, async ({ page, dialogs }) => {
    await page.route('**/api/symbol-blocks', (route) => route.fulfill({ json: blocksWith(pending) }));
    await page.goto(`${server.base}/delistings.html`);
    await page.locator('#delistings tbody tr').nth(5).waitFor();
    const rows = await page.$$eval('#delistings tbody tr', (trs) => trs.map((tr) => ({
      symbol: tr.querySelector('.symbol').textContent,
      remaining: tr.querySelector('.remaining').textContent,
      soon: tr.querySelector('.time').classList.contains('soon'),
      links: [...tr.querySelectorAll('.announcement a')].map((a) => a.textContent),
      images: tr.querySelectorAll('img').length,
    })));
    assert.deepEqual(rows.map((r) => r.symbol), ['NODATE-USDT-SWAP', 'PAST-USDT-SWAP', 'SOONUSDT', 'LATERUSDT',
      '<img src=x onerror=alert(1)>', 'VOTE']);
    assert.deepEqual(rows.map((r) => r.soon), [false, false, true, false, false, false]);
    assert.equal(rows[0].remaining, '-');
    assert.equal(rows[1].remaining, '3時間前');
    assert.equal(rows[3].remaining, '6時間59分後');
    assert.deepEqual(rows[5].links, ['上場廃止投票']);
    assert.deepEqual(rows[2].links, ['公式アナウンス']);
    assert.deepEqual(rows[4].links, []);
    assert.equal(rows.reduce((n, r) => n + r.images, 0), 0);
    const soonColour = await page.$eval('#delistings tbody tr:nth-child(3) .time', (e) => getComputedStyle(e).color);
    assert.equal(soonColour, 'rgb(255, 152, 0)');
    assert.match(await page.locator('#summary').textContent(), /^合計:6KuCoin:1/);
    await page.fill('#search', 'usdt');
    assert.equal(await page.locator('#delistings tbody tr').count(), 4);
    await page.check('#hide-past');
    assert.equal(await page.locator('#delistings tbody tr').count(), 3);
    assert.deepEqual(dialogs, []);
  });
});

test('the registry finds a symbol by the venue and product kind of a tab side', async () => {
  await withPage({}, async ({ page }) => {
    await page.route('**/api/symbol-blocks', (route) => route.fulfill({ json: blocksWith({}) }));
    await page.goto(`${server.base}/delistings.html`);
    const found = await page.evaluate(() => {
      const blocks = { pending_delistings: {
        bybit_perp: { BTCUSDT: { title: 'perp' } },
        bybit_spot: { ETHUSDT: { title: 'bybit spot' } },
        binance_spot: { XUSDT: { title: 'binance spot' } },
        binance_perp: { XUSDT: { title: 'binance perp' } },
        bitget_spot: { YUSDT: { title: 'bitget spot' } },
      } };
      const title = (venue, symbol, product) => {
        const hit = lookupDelistingInfoFromState(blocks, venue, symbol, product);
        return hit === null ? null : hit.title;
      };
      return [
        title('bybit', 'BTCUSDT', 'USDT-FUTURES'), title('bybit', 'BTCUSDT', 'SPOT'), title('bybit', 'ETHUSDT', 'SPOT'),
        title('binance_pm', 'XUSDT', 'SPOT'), title('binance_pm', 'XUSDT', 'USDT-FUTURES'),
        title('bitget_uta', 'YUSDT', 'SPOT'), title('bitget', 'YUSDT', 'SPOT'), title('okx', 'BTCUSDT', 'USDT-FUTURES'),
        title('bybit', '', 'USDT-FUTURES'), lookupDelistingInfoFromState(null, 'bybit', 'BTCUSDT', 'SPOT'),
        DELISTING_REGISTRY.map((e) => e.key).join(','),
      ];
    });
    assert.deepEqual(found, ['perp', null, 'bybit spot', 'binance spot', 'binance perp', 'bitget spot', 'bitget spot',
      null, null, null,
      'kucoin,binance_spot,binance_perp,bybit_perp,bybit_spot,bitget_perp,bitget_spot,okx_perp,hyperliquid_perp']);
  });
});
