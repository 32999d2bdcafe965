// The monitors' pages: the edge-monitor settings form with its rules and local sounds, and the
// portfolio page with its summary, account cards and group editor.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { launchBrowser, startServer, textWhen } = harness;

let browser;
let server;
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});
after(async () => {
  await browser.close();
  await server.stop();
});

const withPage = (storage, body) => harness.withPage(browser, server, storage, body);

async function api(method, path, body) {
  const r = await fetch(`${server.base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${method} ${path}`);
  const text = await r.text();
  return text === '' ? null : JSON.parse(text);
}

// The edge-monitor page once its settings have loaded into the form.
async function openEdgeMonitor(page) {
  await page.goto(`${server.base}/edge-monitor.html`);
  await page.waitForSelector('#page[data-state="ready"]');
}

test('edge monitor: intervals are corrected on blur, and saving sends the cleaned settings without legacy keys', async () => {
  await api('PUT', '/api/edge-monitor/settings', { threshold_pct: 2.5, muted_tokens: ['FIO'] });
  await withPage({}, async ({ page }) => {
    await openEdgeMonitor(page);
    assert.equal(await page.inputValue('#muted_tokens'), 'FIO');
    for (const [field, typed, shown] of [
      ['#check_interval_sec', '0', '60'],
      ['#check_interval_sec', '-5', '1'],
      ['#check_interval_sec', '90.7', '90'],
      ['#webui_poll_interval_sec', '0', '1'],
    ]) {
      await page.fill(field, typed);
      await page.locator(field).blur();
      assert.equal(await page.inputValue(field), shown, `${field} ${typed}`);
    }
    assert.equal(await page.textContent('#save'), '保存 *');
    await page.fill('#muted_tokens', 'doge, , fio ,rave,');
    await page.fill('#webhook_url', '  https://discord.example/api/webhooks/1/x  ');
    const put = page.waitForRequest((r) => r.url().endsWith('/api/edge-monitor/settings') && r.method() === 'PUT');
    await page.click('#save');
    const sent = (await put).postDataJSON();
    assert.deepEqual(Object.keys(sent), [
      'enabled', 'webhook_url', 'check_interval_sec', 'webui_notify_enabled', 'webui_poll_interval_sec',
      'webui_sound_enabled', 'webui_sound_file', 'base_url', 'muted_tokens', 'alert_rules',
    ]);
    assert.deepEqual(sent.muted_tokens, ['DOGE', 'FIO', 'RAVE']);
    assert.equal(sent.webhook_url, 'https://discord.example/api/webhooks/1/x');
    assert.equal(sent.check_interval_sec, 90);
    assert.equal(await textWhen(page, '#toast', 'Edge監視設定を保存しました'), 'Edge監視設定を保存しました');
    assert.equal(await page.textContent('#save'), '保存');
    const stored = await api('GET', '/api/edge-monitor/settings');
    assert.deepEqual(stored.muted_tokens, ['DOGE', 'FIO', 'RAVE']);
    assert.equal(stored.check_interval_sec, 90);
  });
});

test('edge monitor: rules from the server are shown as text, with a default condition when they have none', async () => {
  await api('PUT', '/api/edge-monitor/settings', {
    alert_rules: [
      { id: 'r1', name: '<b>x</b>', conditions: [] },
      { id: 'r2', name: '', logic: 'and', conditions: [{ metric: 'fr_diff_remaining_min', op: 'lte', value: 15 }] },
    ],
  });
  await withPage({}, async ({ page }) => {
    await openEdgeMonitor(page);
    const rules = page.locator('#rules .rule');
    assert.equal(await rules.count(), 2);
    assert.equal(await rules.nth(0).locator('input.rule-name').inputValue(), '<b>x</b>');
    assert.equal(await page.locator('#rules b').count(), 0);
    const first = rules.nth(0).locator('.condition');
    assert.equal(await first.count(), 1);
    assert.equal(await first.locator('select.metric').inputValue(), 'edge1');
    assert.equal(await first.locator('select.op').inputValue(), 'gt');
    assert.equal(await first.locator('input.value').inputValue(), '5');
    assert.equal(await rules.nth(1).locator('input.rule-name').inputValue(), 'ルール2');
    assert.equal(await rules.nth(1).locator('.unit').textContent(), '分');
    assert.equal(await rules.nth(1).locator('input.logic-and').isChecked(), true);
    assert.equal(await rules.nth(0).locator('button.rule-up').isDisabled(), true);
    assert.equal(await rules.nth(1).locator('button.rule-down').isDisabled(), true);
    // Deleting the only condition leaves the default one.
    await first.locator('button.remove-condition').click();
    assert.equal(await rules.nth(0).locator('.condition select.metric').inputValue(), 'edge1');
    const put = page.waitForRequest((r) => r.url().endsWith('/api/edge-monitor/settings') && r.method() === 'PUT');
    await page.click('#save');
    const sent = (await put).postDataJSON();
    assert.deepEqual(sent.alert_rules, [
      { id: 'r1', name: '<b>x</b>', enabled: true, logic: 'or', conditions: [{ metric: 'edge1', op: 'gt', value: 5 }] },
      { id: 'r2', name: 'ルール2', enabled: true, logic: 'and', conditions: [{ metric: 'fr_diff_remaining_min', op: 'lte', value: 15 }] },
    ]);
    await textWhen(page, '#toast', 'Edge監視設定を保存しました');
  });
  await api('PUT', '/api/edge-monitor/settings', {});
});

test('edge monitor: a sound above 1 MB is refused, one of exactly 1 MB is stored under its cleaned name', async () => {
  await withPage({ tolvek_custom_sounds: 'not json' }, async ({ page }) => {
    await openEdgeMonitor(page);
    assert.equal(await page.textContent('#sound_list'), 'アップロード済み音源はありません');
    await page.setInputFiles('#upload_file', { name: 'big.mp3', mimeType: 'audio/mpeg', buffer: Buffer.alloc(1048577) });
    assert.equal(await textWhen(page, '#toast', 'ファイルサイズは1MB以下にしてください'), 'ファイルサイズは1MB以下にしてください');
    assert.equal(await page.inputValue('#webui_sound_file'), '');
    await page.setInputFiles('#upload_file', { name: 'my sound!.mp3', mimeType: 'audio/mpeg', buffer: Buffer.alloc(1048576) });
    assert.equal(await textWhen(page, '#toast', 'my sound!.mp3 をアップロードしました'), 'my sound!.mp3 をアップロードしました');
    const stored = await page.evaluate(() => ({
      names: JSON.parse(localStorage.getItem('tolvek_custom_sounds')),
      data: localStorage.getItem('tolvek_sound_my_sound_.mp3'),
    }));
    assert.deepEqual(stored.names, ['my_sound_.mp3']);
    assert.ok(stored.data.startsWith('data:audio/mpeg;base64,'));
    assert.equal(await page.inputValue('#webui_sound_file'), stored.data);
    assert.equal(await page.inputValue('#sound_preset'), 'my_sound_.mp3');
    // A web address shows the select on the manual entry; "default" empties the field.
    await page.fill('#webui_sound_file', 'https://example.invalid/a.mp3');
    assert.equal(await page.inputValue('#sound_preset'), '__manual__');
    await page.selectOption('#sound_preset', 'default');
    assert.equal(await page.inputValue('#webui_sound_file'), '');
  });
});

// Requests to `pattern` (of `method`, or any) reach the browser's routing and are never answered;
// the promise `arrived` resolves at the first of them (held in an object, so that awaiting the
// routing does not wait for the arrival).
async function neverAnswered(page, pattern, method) {
  let arrive;
  const arrived = new Promise((resolve) => { arrive = resolve; });
  await page.route(pattern, async (route) => {
    if (method && route.request().method() !== method) await route.continue();
    else arrive();
  });
  return { arrived };
}

// The page's timers wait for the test's clock alone.
async function pauseClock(page) {
  await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2025-01-01T00:00:01Z'));
}

test('edge monitor: a settings read that never answers fails the page after 30 s, and so does a save', async () => {
  await withPage({}, async ({ page }) => {
    const read = (await neverAnswered(page, '**/api/edge-monitor/settings')).arrived;
    await pauseClock(page);
    await page.goto(`${server.base}/edge-monitor.html`);
    await read;
    await page.clock.runFor(29999);
    // A page evaluation is a task of its own, behind whatever the timers above queued.
    assert.equal(await page.getAttribute('#page', 'data-state'), 'loading');
    await page.clock.runFor(1);
    await page.waitForSelector('#page[data-state="failed"]');
    assert.equal(await page.textContent('#toast'), 'Edge監視設定の読み込みに失敗しました');
  });
  await withPage({}, async ({ page }) => {
    const save = (await neverAnswered(page, '**/api/edge-monitor/settings', 'PUT')).arrived;
    await pauseClock(page);
    await openEdgeMonitor(page);
    await page.fill('#muted_tokens', 'fio');
    await page.click('#save');
    await save;
    await page.clock.runFor(29999);
    assert.equal(await page.isDisabled('#save'), true);
    await page.clock.runFor(1);
    assert.equal(await textWhen(page, '#toast', '保存に失敗しました'), '保存に失敗しました');
    await page.waitForFunction(() => !document.getElementById('save').disabled);
    assert.equal(await page.textContent('#save'), '保存 *');
  });
});

// ---- portfolio ----

const SNAPSHOT = {
  usdjpy_rate: 150,
  usdtwd_rate: 0,
  accounts: [
    {
      account_id: 'a-by', label: '<i>main</i>', exchange: 'bybit',
      balances: [
        { currency: 'USDT', equity: 1000, available: 900, unrealized_pnl: -12.5 },
        { currency: 'USDC', equity: 500, available: 500, unrealized_pnl: 0 },
        { currency: 'BTC', equity: 0.5, available: 0.5, unrealized_pnl: 0 },
      ],
      positions: [{ symbol: 'BTCUSDT', side: 'long', size: 0.1, entry_price: 60000, realized_pnl: 3, unrealized_pnl: -1, liquidation_price: 0, leverage: 0 }],
    },
    {
      account_id: 'a-bb', label: '円口座', exchange: 'bitbank',
      balances: [{ currency: 'JPY', equity: 300000, available: 300000, unrealized_pnl: 0 }],
      positions: [],
    },
  ],
};

async function openPortfolio(page, { failState = false, hangState = false } = {}) {
  const calls = [];
  await page.route('**/api/state', async (route) => {
    calls.push(Date.now());
    if (hangState) return;
    if (failState) await route.fulfill({ status: 503, body: 'down' });
    else await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(SNAPSHOT) });
  });
  await page.addInitScript(() => {
    window.__statePolls = 0;
    const original = window.fetch;
    window.fetch = function (url, options) {
      if (String(url).endsWith('/api/state')) window.__statePolls += 1;
      return original.call(this, url, options);
    };
  });
  await pauseClock(page);
  await page.goto(`${server.base}/portfolio.html`);
  return calls;
}

test('portfolio: the summary counts USD-like and converted fiat, USDC listed but not counted; polled every 2 s', async () => {
  await api('PUT', '/api/asset-notify/settings', { groups: [] });
  await withPage({}, async ({ page }) => {
    const calls = await openPortfolio(page);
    await page.waitForSelector('.card');
    // 1000 USDT + 300000 JPY / 150 = 3000 USDT; USDC does not count.
    assert.equal(await page.textContent('#summary .total'), '3,000 USDT / ¥450,000');
    assert.match(await page.textContent('#summary'), /未実現損益:-12\.5 USDT/);
    assert.match(await page.textContent('#summary'), /ポジション数:1/);
    assert.match(await page.textContent('#summary'), /口座数:2/);
    const cards = page.locator('.card');
    // Sorted by venue id: bitbank before bybit.
    assert.equal(await cards.nth(0).locator('.badge').textContent(), 'bitbank');
    const bybit = cards.nth(1);
    assert.equal(await bybit.locator('.card-head .label').textContent(), '<i>main</i>');
    assert.equal(await bybit.locator('i').count(), 0);
    const balanceRows = await bybit.locator('table').nth(0).locator('tbody td:first-child').allTextContents();
    assert.deepEqual(balanceRows, ['USDT', 'USDC']);
    assert.deepEqual(await bybit.locator('table').nth(1).locator('tbody td:first-child').allTextContents(), ['BTC']);
    const position = await bybit.locator('table').nth(2).locator('tbody td').allTextContents();
    assert.deepEqual(position, ['BTCUSDT', 'Long', '0.1', '60,000', '+3', '-1', '+2', '--', '--x']);
    assert.equal(await page.evaluate(() => [fmtNum(1234.5678), fmtNum(12.3456789), fmtNum(0.000123456789), fmtNum(0)].join('|')),
      '1,234.57|12.3457|0.00012346|0');
    // Counted where the page calls fetch, so that a poll shows at once.
    const polls = () => page.evaluate(() => window.__statePolls);
    const start = await polls();
    await page.clock.runFor(1999);
    assert.equal(await polls(), start, 'no poll before 2 s');
    await page.clock.runFor(1);
    assert.equal(await polls(), start + 1);
    await page.clock.runFor(2000);
    assert.equal(await polls(), start + 2);
    assert.ok(calls.length >= 1);
  });
});

test('portfolio: the group editor saves to the browser and the server; deleting the active group shows 全体', async () => {
  await api('PUT', '/api/asset-notify/settings', { groups: [{ id: 'g1', name: 'Main', accounts: ['a-bb', 'gone'] }] });
  await withPage({}, async ({ page }) => {
    await openPortfolio(page);
    await page.waitForSelector('.card');
    assert.deepEqual(await page.locator('#tabs button').allTextContents(), ['全体', 'Main', '編集']);
    await page.click('#tabs button:has-text("Main")');
    assert.equal(await page.locator('.card').count(), 1);
    assert.match(await page.textContent('#summary'), /口座数:1/);
    await page.click('#tabs button.edit');
    // One chip per account of the snapshot; the id of the missing account stays in the list.
    assert.equal(await page.locator('.chip').count(), 2);
    await page.click('.chip[data-account="a-by"]');
    await page.click('.group-add');
    await page.locator('input.group-name').nth(1).fill('  ');  // dropped: empty after trimming
    // The answer, not just the request: the server's copy is read back below.
    const put = page.waitForResponse(
      (r) => r.url().endsWith('/api/asset-notify/settings') && r.request().method() === 'PUT',
    );
    await page.click('.dialog button.save');
    const answer = await put;
    assert.equal(answer.status(), 200);
    const sent = answer.request().postDataJSON();
    assert.deepEqual(sent, { groups: [{ id: 'g1', name: 'Main', accounts: ['a-bb', 'gone', 'a-by'] }] });
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tolvek_portfolio_groups'))), sent.groups);
    assert.equal(await page.locator('.card').count(), 2);
    const stored = await api('GET', '/api/asset-notify/settings');
    assert.deepEqual(stored.groups, [{ accounts: ['a-bb', 'gone', 'a-by'], id: 'g1', name: 'Main' }]);

    await page.click('#tabs button.edit');
    await page.click('.group-delete');
    const cleared = page.waitForResponse((r) => r.url().endsWith('/api/asset-notify/settings') && r.request().method() === 'PUT');
    await page.click('.dialog button.save');
    assert.equal((await cleared).status(), 200);
    assert.deepEqual(await page.locator('#tabs button').allTextContents(), ['全体', '編集']);
    assert.equal(await page.locator('#tabs button.active').textContent(), '全体');
    assert.equal(await page.locator('.card').count(), 2);
  });
  assert.deepEqual((await api('GET', '/api/asset-notify/settings')).groups, []);
});

test('portfolio: a failed snapshot shows that the server cannot be reached', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 503/);
    await openPortfolio(page, { failState: true });
    assert.equal(await textWhen(page, '#cards', 'サーバーに接続できません'), 'サーバーに接続できません');
  });
});

test('portfolio: a snapshot read that never answers shows after 30 s that the server cannot be reached', async () => {
  await withPage({}, async ({ page }) => {
    const calls = await openPortfolio(page, { hangState: true });
    await page.waitForFunction(() => window.__statePolls === 1);
    await page.clock.runFor(29999);
    assert.equal(await page.locator('#cards .error').count(), 0);
    await page.clock.runFor(1);
    assert.equal(await textWhen(page, '#cards', 'サーバーに接続できません'), 'サーバーに接続できません');
    // the polls went on every 2 s meanwhile, each with its own deadline
    assert.equal(await page.evaluate(() => window.__statePolls), 16);
    assert.ok(calls.length >= 1);
  });
});
