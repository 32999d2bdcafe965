// The funding-rate history page over a seeded history database: the matrix with its filters and
// stored settings, the progress panel, the detail charts, the trading-tab button, and the page with
// the history switched off.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { apiJson, launchBrowser, newContext, startServer, textWhen } = require('../lib/harness');

const DAY = 86400000;
const HOUR = 3600000;

// Raw settlements and sync rows only: the server's first open builds the day summaries itself.
function seedHistory(home) {
  const dir = path.join(home, '.tolvek');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Date.now();
  const first = now - (now % DAY) - 20 * DAY;
  const sql = [
    'CREATE TABLE funding_rate_history (exchange TEXT NOT NULL, symbol TEXT NOT NULL, settlement_ms INTEGER NOT NULL, ' +
      'rate REAL NOT NULL, PRIMARY KEY (exchange, symbol, settlement_ms));',
    'CREATE TABLE fr_sync_state (exchange TEXT NOT NULL, symbol TEXT NOT NULL, earliest_ms INTEGER, latest_ms INTEGER, ' +
      'backfill_done INTEGER DEFAULT 0, last_attempt_ms INTEGER, last_error TEXT, backfill_cursor INTEGER DEFAULT 1, ' +
      'PRIMARY KEY (exchange, symbol));',
    'BEGIN;',
  ];
  const series = (exchange, symbol, days, rateOfDay) => {
    for (let d = 0; d < days; d++)
      for (let h = 0; h < 24; h += 8) {
        const t = first + d * DAY + h * HOUR;
        if (t < now) sql.push(`INSERT INTO funding_rate_history VALUES ('${exchange}', '${symbol}', ${t}, ${rateOfDay(d)});`);
      }
    sql.push(`INSERT INTO fr_sync_state (exchange, symbol, earliest_ms, backfill_done) VALUES ('${exchange}', '${symbol}', ${first}, ${exchange === 'bybit' ? 1 : 0});`);
  };
  // A steady difference, a zigzag, a pair without Bybit, and a short history with a symbol that looks like markup.
  series('bybit', 'BTCUSDT', 21, () => 0.0001);
  series('bitget_uta', 'BTCUSDT', 21, () => 0);
  series('bybit', 'ETHUSDT', 21, (d) => (d % 2 === 0 ? 0.0004 : -0.0003));
  series('bitget_uta', 'ETHUSDT', 21, () => 0);
  series('bitget_uta', 'SOLUSDT', 21, () => 0.0002);
  series('binance_perp', 'SOLUSDT', 21, () => 0);
  series('bybit', '<b>X</b>', 3, () => 0.001);
  series('okx', '<b>X</b>', 3, () => 0);
  sql.push('COMMIT;');
  execFileSync('sqlite3', [path.join(dir, 'fr_history.db')], { input: sql.join('\n') });
}

// The account list the page gets, answered by the test; the accounts themselves are made on the
// server, which refuses a tab on an account it does not have.
const ACCOUNTS = { accounts: [{ id: '', exchange: 'bybit' }, { id: '', exchange: 'bitget_uta' }] };

let browser;
let server;
let offServer;
before(async () => {
  [browser, server, offServer] = await Promise.all([
    launchBrowser(),
    startServer({ prepare: ({ home }) => seedHistory(home) }),
    startServer({
      prepare: ({ work }) => fs.writeFileSync(path.join(work, 'tolvek_config.json'), '{"fr_history":{"enabled":false}}'),
    }),
  ]);
  for (const account of ACCOUNTS.accounts)
    account.id = (await apiJson(server.base, 'POST', '/api/accounts', { exchange: account.exchange, fields: {} })).id;
});
after(async () => {
  await browser.close();
  await Promise.all([server.stop(), offServer.stop()]);
});

// A page of the history, its account list answered by the test (that route is not served yet).
async function withPage(srv, storage, body, { allow = [] } = {}) {
  const ctx = await newContext(browser, srv, { storage });
  for (const p of allow) ctx.allow(p);
  try {
    const page = await ctx.newPage();
    const accountRequests = [];
    await page.route('**/api/accounts', async (route) => {
      accountRequests.push(route.request().method());
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(ACCOUNTS) });
    });
    await body({ ctx, page, accountRequests });
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
  }
}

async function openLoaded(page, srv) {
  await page.goto(`${srv.base}/fr-history.html`);
  await page.waitForFunction(() => document.getElementById('status-bar').textContent.startsWith('最終更新: '));
}

const shownRows = (page) =>
  page.$$eval('#matrix-body tr', (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent]));

test('the matrix ranks every pair row, the progress panel asks seven pairs, symbols stay text', async () => {
  await withPage(server, {}, async ({ page, accountRequests }) => {
    const progressCalls = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/fr-history/sync-status')) progressCalls.push(new URL(r.url()).searchParams.get('exchange_b'));
    });
    await openLoaded(page, server);
    assert.equal(await page.title(), 'Tolvek — FR履歴／偏り検出');
    assert.deepEqual(await shownRows(page), [
      ['SOLUSDT', 'Bitget UTA × Binance'],
      ['<b>X</b>', 'Bybit × OKX'],
      ['BTCUSDT', 'Bybit × Bitget UTA'],
      ['ETHUSDT', 'Bybit × Bitget UTA'],
    ]);
    assert.equal(await page.$('#matrix-body b'), null);
    assert.equal(await page.textContent('#row-count'), '4 / 4 行');
    assert.match(await page.textContent('#status-bar'), /^最終更新: .+ \| 28ペア \| 期間: 30日 \| 4行$/);
    await page.waitForFunction(() => document.getElementById('progress-summary').textContent.startsWith('8取引所進捗: '));
    const summary = await page.textContent('#progress-summary');
    // Bybit's three symbols finished; the others counted but not finished.
    assert.match(summary, /^8取引所進捗: Bybit 3\/3 \| Bitget UTA 0\/3 \| Binance 0\/1 \| KuCoin 0\/0 \| Hyperliquid 0\/0 \| OKX 0\/1 \| GRVT 0\/0 \| BingX 0\/0$/);
    assert.deepEqual(progressCalls.sort(), ['binance_perp', 'bingx', 'bitget_uta', 'grvt', 'hyperliquid', 'kucoin', 'okx']);
    const bybitRow = page.locator('.progress-row[data-venue="bybit"]');
    assert.equal(await bybitRow.locator('.progress-label').textContent(), 'Bybit: 3/3 (100.0%)');
    assert.match(await bybitRow.locator('.progress-depth').textContent(), /^過去20日まで取得済み（\d{4}-\d{2}-\d{2} UTC）$/);
    assert.equal(await bybitRow.locator('.progress-fill.done').count(), 1);
    assert.deepEqual(accountRequests, ['GET']);

    // Sorting by the symbol starts ascending, a second click reverses.
    await page.click('#matrix-head th[data-key="symbol"]');
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['<b>X</b>', 'BTCUSDT', 'ETHUSDT', 'SOLUSDT']);
    assert.equal(await page.textContent('#matrix-head th[data-key="symbol"]'), '銘柄 ▲');
    await page.click('#matrix-head th[data-key="symbol"]');
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['SOLUSDT', 'ETHUSDT', 'BTCUSDT', '<b>X</b>']);
  });
});

test('the required venue, the venue filter and the monotonicity filter, stored across a reload', async () => {
  await withPage(server, {}, async ({ page }) => {
    await openLoaded(page, server);
    await page.check('input[name="required-venue"][value="bybit"]');
    assert.deepEqual((await shownRows(page)).map((r) => r[1]), ['Bybit × OKX', 'Bybit × Bitget UTA', 'Bybit × Bitget UTA']);
    const bybitBox = page.locator('#venue-filters input[data-venue="bybit"]');
    assert.equal(await bybitBox.isDisabled(), true);
    assert.equal(await bybitBox.isChecked(), true);

    await page.uncheck('#venue-filters input[data-venue="okx"]');
    await page.check('#mono-enabled');  // at the default minimum 1.00: exactly 1 only, no nulls
    assert.deepEqual(await shownRows(page), [['BTCUSDT', 'Bybit × Bitget UTA']]);
    await page.check('input[name="required-venue"][value=""]');
    assert.equal(await bybitBox.isDisabled(), false);
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['SOLUSDT', 'BTCUSDT']);
    await page.$eval('#mono-slider', (s) => {
      s.value = '0.05';
      s.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.textContent('#mono-value'), '0.05');
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['SOLUSDT', 'BTCUSDT', 'ETHUSDT']);
    await page.fill('#search', ' eth ');
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['ETHUSDT']);
    await page.fill('#search', 'NONE');
    assert.equal(await page.textContent('#empty-notice'), '検索条件に一致する行がありません');
    await page.check('input[name="required-venue"][value="bitget_uta"]');

    await page.reload();
    await page.waitForFunction(() => document.getElementById('status-bar').textContent.startsWith('最終更新: '));
    assert.equal(await page.isChecked('input[name="required-venue"][value="bitget_uta"]'), true);
    assert.equal(await page.isChecked('#venue-filters input[data-venue="okx"]'), false);
    assert.equal(await page.isChecked('#mono-enabled'), true);
    assert.equal(await page.textContent('#mono-value'), '0.05');
    assert.equal(await page.inputValue('#mono-slider'), '0.05');
    assert.deepEqual((await shownRows(page)).map((r) => r[0]), ['SOLUSDT', 'BTCUSDT', 'ETHUSDT']);
    assert.deepEqual(
      await page.evaluate(() => [
        window.localStorage.getItem('tolvek_fr_history_min_monotonicity'),
        window.localStorage.getItem('tolvek_fr_history_mono_filter_enabled'),
        JSON.parse(window.localStorage.getItem('tolvek_fr_history_filters')).__required,
      ]),
      ['0.05', '1', 'bitget_uta'],
    );
  });
});

test('a custom matrix range of one day asks for one day; an end before the start asks nothing', async () => {
  await withPage(server, {}, async ({ page }) => {
    await openLoaded(page, server);
    await page.fill('#matrix-start', '2024-03-05');
    await page.fill('#matrix-end', '2024-03-05');
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().includes('/api/fr-history/matrix-all')),
      page.click('#matrix-apply'),
    ]);
    assert.equal(new URL(request.url()).searchParams.get('days'), '1');
    assert.equal(await page.getAttribute('#matrix-period button[data-period="custom"]', 'class'), 'active');
    await page.waitForFunction(() => document.getElementById('status-bar').textContent.includes('期間: 1日'));

    let asked = 0;
    page.on('request', (r) => {
      if (r.url().includes('/api/fr-history/matrix-all')) asked += 1;
    });
    await page.fill('#matrix-end', '2024-03-04');
    await page.click('#matrix-apply');
    assert.equal(
      await textWhen(page, '#error-box', 'カスタム期間が不正です。開始日と終了日を確認してください。'),
      'カスタム期間が不正です。開始日と終了日を確認してください。',
    );
    await page.click('#matrix-period button[data-period="7d"]');
    await page.waitForFunction(() => document.getElementById('status-bar').textContent.includes('期間: 7日'));
    assert.equal(asked, 1);
  });
});

test('a row click draws both charts and the meta line; the tab button opens a tab for the pair', async () => {
  await withPage(server, {}, async ({ page }) => {
    await openLoaded(page, server);
    assert.equal(await page.isVisible('#detail-placeholder'), true);
    await page.click('#matrix-body tr:has-text("BTCUSDT")');
    await page.waitForFunction(() => document.getElementById('detail-meta').textContent.includes('件 / '));
    assert.equal(await page.textContent('#detail-title'), '詳細: BTCUSDT (Bybit × Bitget UTA)');
    const meta = await page.textContent('#detail-meta');
    assert.match(meta, /^Bybit × Bitget UTA \| 期間: \d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 〜 .+ \| Bybit (\d+)件 \/ Bitget UTA (\d+)件$/);
    const [, n, m] = meta.match(/Bybit (\d+)件 \/ Bitget UTA (\d+)件$/);
    assert.ok(Number(n) >= 61 && Number(n) === Number(m), meta);
    assert.equal(await page.textContent('#detail-note'), '表示時刻は JST。FRは%表示（APIのrateは小数値を%換算）。');
    assert.equal(await page.isVisible('#detail-placeholder'), false);
    await page.waitForFunction(() => window.Chart && window.Chart.getChart(document.getElementById('chart-cum')));
    const charts = await page.evaluate(() =>
      ['chart-fr', 'chart-cum'].map((id) => {
        const c = window.Chart.getChart(document.getElementById(id));
        return c.data.datasets.map((d) => [d.label, d.data.length]);
      }),
    );
    assert.deepEqual(charts, [
      [['Bybit FR', Number(n)], ['Bitget UTA FR', Number(n)]],
      [['Bybit 累積FR', Number(n)], ['Bitget UTA 累積FR', Number(n)], ['差分(A-B)', Number(n)]],
    ]);
    assert.equal(await page.$eval('#matrix-body tr.selected', (tr) => tr.children[0].textContent), 'BTCUSDT');

    const [post] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/tabs') && r.method() === 'POST'),
      page.click('#tab-btn'),
    ]);
    assert.deepEqual(JSON.parse(post.postData()), {
      name: 'BTC', symbol_a: 'BTCUSDT', symbol_b: 'BTCUSDT', account_id_a: ACCOUNTS.accounts[0].id, account_id_b: ACCOUNTS.accounts[1].id,
      product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', exchange_a: 'bybit', exchange_b: 'bitget_uta',
    });
    assert.equal(await textWhen(page, '#error-box', '✓ BTC のタブを作成しました'), '✓ BTC のタブを作成しました');
    await page.click('#tab-btn');
    assert.equal(await textWhen(page, '#error-box', '✗ BTC のタブは既に存在します'), '✗ BTC のタブは既に存在します');

    // Binance has no account here.
    await page.click('#matrix-body tr:has-text("SOLUSDT")');
    await page.click('#tab-btn');
    const unresolved = '✗ 口座未解決: B側(binance_perp) - 該当する登録口座がありません';
    assert.equal(await textWhen(page, '#error-box', unresolved), unresolved);

    await page.click('#close-btn');
    assert.equal(await page.textContent('#detail-title'), '詳細');
    assert.equal(await page.isVisible('#detail-placeholder'), true);
    assert.equal(await page.$('#matrix-body tr.selected'), null);
  }, { allow: [/status of 409/] });
});

test('with the history off the page says so and leaves the table empty', async () => {
  await withPage(offServer, {}, async ({ page }) => {
    await page.goto(`${offServer.base}/fr-history.html`);
    const text = 'FR履歴機能が無効化されています（fr_history.enabled=false）。';
    assert.equal(await textWhen(page, '#error-box', text), text);
    await page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
    assert.equal(await page.textContent('#status-bar'), '読み込み中...');
    assert.equal(await page.isVisible('#empty-notice'), false);
    assert.equal(await page.$$eval('#matrix-body tr', (t) => t.length), 0);
  }, { allow: [/status of 503/] });
});

test('a matrix read that never answers ends in the error line after 30 s and gives the refresh button back', async () => {
  await withPage(server, {}, async ({ page }) => {
    // The read reaches the browser's routing and is never answered.
    let arrive;
    const arrived = new Promise((resolve) => { arrive = resolve; });
    await page.route('**/api/fr-history/matrix-all?**', () => arrive());
    await page.clock.install({ time: new Date('2026-12-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-01T00:00:01Z'));
    await page.goto(`${server.base}/fr-history.html`);
    await arrived;
    await page.clock.runFor(29999);
    // A page evaluation is a task of its own, behind whatever the timers above queued.
    assert.deepEqual(await page.evaluate(() => [document.getElementById('refresh-btn').textContent,
      document.getElementById('error-box').hidden]), ['更新中...', true]);
    await page.clock.runFor(1);
    assert.equal(await textWhen(page, '#error-box', 'signal timed out'), 'signal timed out');
    await page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
    assert.equal(await page.textContent('#refresh-btn'), '更新');
  });
});
