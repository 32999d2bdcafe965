// The settings page (browser settings, server settings, the daily asset report, server information
// and restart) and the administrator-settings page (browser switches, sounds, KuCoin depth, profit
// mode, administrator mode and the order type per venue), against the real server.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const harness = require('../lib/harness');
const { launchBrowser, startServer, textWhen } = harness;

const STORED = {
  webhook_url: 'https://discord.com/api/webhooks/1/main',
  error_webhook_url: '',
  restore_auto_on_restart: true,
  block_announced_delisting: false,
  single_side_abort_count: 5,
  display_timezone: 'Europe/Berlin',
  trade_defaults: { size_jpy: 12000, threshold: 0.25, max_pv_jpy: 80000, delta_lim: 2.5 },
  kucoin_depth_display_count: 40,
  asset_notify: {
    enabled: true,
    webhook_url: 'https://discord.com/api/webhooks/2/report',
    groups: [
      { id: 'g1', name: 'Main', accounts: ['a-1', 'a-2'] },
      { id: 'g2', name: '<b>Sub</b>', accounts: [] },
    ],
  },
  pnl_calc_mode: 'hedged',
};

const writeConfig = ({ work }) => fs.writeFileSync(path.join(work, 'tolvek_config.json'), JSON.stringify(STORED));

let browser;
let server;
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer({ prepare: writeConfig })]);
});
after(async () => {
  await browser.close();
  await server.stop();
});

const withPage = (storage, body, s = server) => harness.withPage(browser, s, storage, body);
const readConfig = (s = server) => JSON.parse(fs.readFileSync(path.join(s.work, 'tolvek_config.json'), 'utf8'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until check() gives a value other than null or false and returns it; the bound only turns a
// hang into a failure (a new process may need seconds on a loaded machine).
async function eventually(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== null && value !== false) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function api(method, url, body, s = server) {
  const r = await fetch(`${s.base}${url}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${method} ${url}`);
  const text = await r.text();
  return text === '' ? null : JSON.parse(text);
}

// Opens the page with the page's timers on a paused test clock: toasts stay until the test moves
// the clock, and the 30 s and 2 s polls run only when it does.
async function open(page, file, s = server) {
  await page.clock.install({ time: new Date('2025-03-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2025-03-01T00:00:01Z'));
  await page.goto(`${s.base}/${file}`);
}

// Runs the action and returns the request it caused (method and path) once its answer arrived.
async function answered(page, method, url, action) {
  const response = page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === url);
  await action();
  const r = await response;
  return { status: r.status(), sent: r.request().postData() === null ? null : r.request().postDataJSON() };
}

// The end of the request the action sends: its answer's status, or the failure the browser saw
// when no answer reached it (a server that refuses a body with 413 and closes may reset the
// connection while the browser is still sending, and then the browser reports only the failure).
async function settled(page, method, url, action) {
  const match = (r) => r.method() === method && new URL(r.url()).pathname === url;
  const done = new Promise((resolve) => {
    const stop = () => {
      page.off('response', onResponse);
      page.off('requestfailed', onFailed);
    };
    const onResponse = (response) => {
      if (!match(response.request())) return;
      stop();
      resolve({ status: response.status() });
    };
    const onFailed = (request) => {
      if (!match(request)) return;
      stop();
      resolve({ failed: (request.failure() || {}).errorText || 'failed' });
    };
    page.on('response', onResponse);
    page.on('requestfailed', onFailed);
  });
  await action();
  return done;
}

async function commit(page, selector, value) {
  await page.fill(selector, value);
  await page.locator(selector).blur();
}

// Every request the page sends from now on, as "METHOD /path".
function requestLog(page) {
  const seen = [];
  page.on('request', (r) => seen.push(`${r.method()} ${new URL(r.url()).pathname}`));
  return seen;
}

const toastIs = async (page, text) => assert.equal(await textWhen(page, '#toast', text), text);

// ---- settings.html ----

test('settings: the controls show the stored settings, the report groups and the server information', async () => {
  await withPage({ tolvek_theme: 'light', tolvek_balDigits: '4' }, async ({ ctx, page }) => {
    ctx.allow(/ERR_FAILED/);
    await open(page, 'settings.html');
    await page.waitForFunction(() => document.getElementById('report_groups').textContent !== '読み込み中...');
    assert.equal(await page.title(), 'Tolvek — 設定');
    assert.equal(await page.isChecked('#dark_mode'), false);
    assert.equal(await page.inputValue('#bal_digits'), '4');
    assert.equal(await page.inputValue('#pos_digits'), '8');
    assert.equal(await page.inputValue('#webhook_url'), STORED.webhook_url);
    assert.equal(await page.inputValue('#error_webhook_url'), '');
    assert.equal(await page.isChecked('#restore_auto_on_restart'), true);
    assert.equal(await page.isChecked('#block_announced_delisting'), false);
    assert.equal(await page.inputValue('#single_side_abort_count'), '5');
    // A zone that is not a preset: the list says so, the field holds the name.
    assert.equal(await page.inputValue('#tz_preset'), '__custom__');
    assert.equal(await page.$eval('#tz_preset', (s) => s.selectedOptions[0].textContent), 'その他（手動入力）…');
    assert.equal(await page.inputValue('#tz_name'), 'Europe/Berlin');
    assert.deepEqual(
      await Promise.all(['#size_jpy', '#threshold', '#max_pv_jpy', '#delta_lim'].map((s) => page.inputValue(s))),
      ['12000', '0.25', '80000', '2.5'],
    );
    assert.equal(await page.isChecked('#report_enabled'), true);
    assert.equal(await page.inputValue('#report_webhook_url'), STORED.asset_notify.webhook_url);
    assert.deepEqual(await page.locator('#report_groups div').allTextContents(), ['• Main（2口座）', '• <b>Sub</b>（0口座）']);
    assert.equal(await page.locator('#report_groups b').count(), 0);
    assert.equal(await page.isDisabled('#webhook_url'), false);

    const info = () => page.locator('#server_info div').allTextContents();
    await page.waitForSelector('#server_info div');
    const lines = await info();
    assert.equal(lines.length, 7);
    const health = await api('GET', '/api/health');
    assert.equal(lines[0], `Version: ${health.version}`);
    assert.equal(lines[1], 'Uptime: 0h0m');
    assert.deepEqual(lines.slice(2, 5), [`Tabs: ${health.tabs}`, `Accounts: ${health.accounts}`, `WS: ${health.ws_connections}`]);
    assert.match(lines[5], /^Tick: \d+\.\d\dms$/);
    assert.match(lines[6], /^Memory: \d+\.\dMB$/);
    assert.ok(Number(lines[6].slice(8, -2)) > 0, lines[6]);

    // Refreshed every 30 s; a refused read says so.
    const seen = requestLog(page);
    await page.clock.runFor(29999);
    assert.deepEqual(seen.filter((r) => r.endsWith('/api/health')), []);
    await page.route('**/api/health', (route) => route.abort());
    await page.clock.runFor(1);
    assert.equal(await textWhen(page, '#server_info', '読み込みに失敗しました'), '読み込みに失敗しました');
    assert.deepEqual(seen, ['GET /api/health']);
  });
});

test('settings: the uptime is shown in whole hours and minutes', async () => {
  await withPage({}, async ({ page }) => {
    await page.route('**/api/health', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ version: '0.10.97', uptime_secs: 3725, tabs: 3, accounts: 2, ws_connections: 6, tick_ms: 1.5, memory_mb: 120.5625 }),
      }),
    );
    await open(page, 'settings.html');
    await page.waitForSelector('#server_info div');
    assert.deepEqual(await page.locator('#server_info div').allTextContents(), [
      'Version: 0.10.97', 'Uptime: 1h2m', 'Tabs: 3', 'Accounts: 2', 'WS: 6', 'Tick: 1.50ms', 'Memory: 120.6MB',
    ]);
  });
});

test('settings: a failed settings read is shown, the report settings are still read, paired saves stay off', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 500/);
    await page.route('**/api/config/settings', (route) => route.fulfill({ status: 500, body: '{"error":"x"}' }));
    await open(page, 'settings.html');
    await toastIs(page, '設定の読み込みに失敗しました');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast shown error');
    await page.waitForFunction(() => document.getElementById('report_groups').textContent !== '読み込み中...');
    assert.equal(await page.inputValue('#report_webhook_url'), STORED.asset_notify.webhook_url);
    assert.equal(await page.isDisabled('#report_enabled'), false);
    // What the page could not read it does not offer to overwrite.
    for (const id of ['#webhook_url', '#error_webhook_url', '#size_jpy', '#single_side_abort_count', '#tz_name'])
      assert.equal(await page.isDisabled(id), true, id);
    assert.equal(await page.inputValue('#single_side_abort_count'), '3');
  });
});

test('settings: each change sends only its own keys and the server keeps them', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'settings.html');
    await page.waitForFunction(() => !document.getElementById('report_enabled').disabled);

    let r = await answered(page, 'PUT', '/api/config/settings', () =>
      commit(page, '#error_webhook_url', '  https://discord.com/api/webhooks/3/errors \t'));
    assert.deepEqual(r.sent, { webhook_url: STORED.webhook_url, error_webhook_url: 'https://discord.com/api/webhooks/3/errors' });
    await toastIs(page, 'Webhook URLを保存しました');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast shown success');
    assert.equal(readConfig().error_webhook_url, 'https://discord.com/api/webhooks/3/errors');
    assert.equal(readConfig().webhook_url, STORED.webhook_url);

    r = await answered(page, 'PUT', '/api/config/settings', () => page.click('#restore_auto_on_restart'));
    assert.deepEqual(r.sent, { restore_auto_on_restart: false });
    await toastIs(page, '復元を無効にしました');
    r = await answered(page, 'PUT', '/api/config/settings', () => page.click('#block_announced_delisting'));
    assert.deepEqual(r.sent, { block_announced_delisting: true });
    await toastIs(page, '上場廃止ブロックを有効にしました');

    r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#single_side_abort_count', '-3'));
    assert.deepEqual(r.sent, { single_side_abort_count: 0 });
    await toastIs(page, '連続片側約定検出異常停止回数を0回に設定しました');
    assert.equal(await page.inputValue('#single_side_abort_count'), '0');

    r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#threshold', '0.4'));
    assert.deepEqual(r.sent, { trade_defaults: { size_jpy: 12000, threshold: 0.4, max_pv_jpy: 80000, delta_lim: 2.5 } });
    await toastIs(page, '取引ページの初期設定を保存しました');
    r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#size_jpy', ''));
    assert.equal(r.sent.trade_defaults.size_jpy, 0);

    const file = readConfig();
    assert.equal(file.restore_auto_on_restart, false);
    assert.equal(file.block_announced_delisting, true);
    assert.equal(file.single_side_abort_count, 0);
    assert.deepEqual(file.trade_defaults, { size_jpy: 0, threshold: 0.4, max_pv_jpy: 80000, delta_lim: 2.5 });
    assert.equal(file.display_timezone, 'Europe/Berlin');

    // The report: its switch and address only; the groups stay as the server has them.
    const hook = `http://127.0.0.1:${server.standIn.port}/api/webhooks/9/report`;
    r = await answered(page, 'PUT', '/api/asset-notify/settings', () => commit(page, '#report_webhook_url', ` ${hook} `));
    assert.deepEqual(r.sent, { enabled: true, webhook_url: hook });
    await toastIs(page, '資産通知設定を保存しました');
    r = await answered(page, 'PUT', '/api/asset-notify/settings', () => page.click('#report_enabled'));
    assert.deepEqual(r.sent, { enabled: false, webhook_url: hook });
    const report = await api('GET', '/api/asset-notify/settings');
    assert.equal(report.enabled, false);
    assert.equal(report.webhook_url, hook);
    assert.deepEqual(report.groups.map((g) => g.name), ['Main', '<b>Sub</b>']);
    assert.deepEqual(readConfig().asset_notify.groups.map((g) => g.id), ['g1', 'g2']);

    // The test report goes out even while the daily report is off.
    r = await answered(page, 'POST', '/api/asset-notify/test', () => page.click('#report_test'));
    assert.equal(r.sent, null);
    await toastIs(page, 'テスト送信しました');
    const sent = await eventually(
      () => server.standIn.requests.find((q) => q.method === 'POST' && q.url === '/api/webhooks/9/report') || null,
      'the test report at the webhook',
    );
    assert.ok(JSON.parse(sent.body).content.length > 0);
  });
  await api('PUT', '/api/asset-notify/settings', STORED.asset_notify);
});

test('settings: the dark switch and the digits stay in the browser and change the page at once', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'settings.html');
    await page.waitForFunction(() => !document.getElementById('webhook_url').disabled);
    assert.equal(await page.isChecked('#dark_mode'), true);
    const seen = requestLog(page);
    await page.click('#dark_mode');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_theme')), 'light');
    await toastIs(page, 'ライトモードに切り替えました');
    await page.click('#dark_mode');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    await toastIs(page, 'ダークモードに切り替えました');

    for (const [typed, bal, pos] of [['15', '12', '8'], ['', '0', '8'], ['3.7', '3', '8']]) {
      await commit(page, '#bal_digits', typed);
      assert.deepEqual(
        await page.evaluate(() => [localStorage.getItem('tolvek_balDigits'), localStorage.getItem('tolvek_posDigits')]),
        [bal, pos],
        typed,
      );
      assert.equal(await page.inputValue('#bal_digits'), bal);
    }
    await toastIs(page, '表示桁数を保存しました');
    assert.equal(await page.isVisible('#toast'), true);
    await page.clock.runFor(3000);
    assert.equal(await page.isVisible('#toast'), false);
    assert.deepEqual(seen, []);
  });
});

test('settings: time zones are checked by the browser before they are saved', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'settings.html');
    await page.waitForFunction(() => !document.getElementById('tz_name').disabled);

    let r = await answered(page, 'PUT', '/api/config/settings', () => page.selectOption('#tz_preset', 'Asia/Seoul'));
    assert.deepEqual(r.sent, { display_timezone: 'Asia/Seoul' });
    assert.equal(await page.inputValue('#tz_name'), 'Asia/Seoul');
    await toastIs(page, 'タイムゾーンを Asia/Seoul に変更しました');
    assert.equal(readConfig().display_timezone, 'Asia/Seoul');
    assert.equal((await api('GET', '/api/config/settings')).display_timezone, 'Asia/Seoul');

    const seen = requestLog(page);
    await commit(page, '#tz_name', ' Foo/Bar ');
    await toastIs(page, '無効なタイムゾーン: Foo/Bar');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast shown error');
    // The custom entry only moves the focus.
    await page.selectOption('#tz_preset', '__custom__');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tz_name');
    assert.deepEqual(seen, []);
    assert.equal(readConfig().display_timezone, 'Asia/Seoul');

    r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#tz_name', 'America/Sao_Paulo'));
    assert.deepEqual(r.sent, { display_timezone: 'America/Sao_Paulo' });
    await toastIs(page, 'タイムゾーンを America/Sao_Paulo に変更しました');
    assert.equal(await page.inputValue('#tz_preset'), '__custom__');
    r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#tz_name', '  '));
    assert.deepEqual(r.sent, { display_timezone: 'Asia/Tokyo' });
    await toastIs(page, 'タイムゾーンを Asia/Tokyo に変更しました');
    assert.equal(await page.inputValue('#tz_name'), 'Asia/Tokyo');
    assert.equal(await page.inputValue('#tz_preset'), 'Asia/Tokyo');
    assert.equal(readConfig().display_timezone, 'Asia/Tokyo');
  });
  await api('PUT', '/api/config/settings', { display_timezone: STORED.display_timezone });
});

test('settings: a failed save shows the failure toast', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 413|ERR_FAILED/);
    await open(page, 'settings.html');
    await page.waitForFunction(() => !document.getElementById('webhook_url').disabled);
    // Larger than the server takes: the answer is 413 (or, when the refusal's close reached the
    // browser first, a failed request) and nothing is stored.
    // The value is put in place in one step, with the events a commit by the user fires (filling
    // 2 MiB through the input is slow on a loaded machine).
    const huge = () => page.$eval('#webhook_url', (el, n) => {
      el.value = 'x'.repeat(n);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }, 2 * 1024 * 1024 + 1);
    const r = await settled(page, 'PUT', '/api/config/settings', huge);
    assert.ok(r.status === 413 || r.failed !== undefined, JSON.stringify(r));
    await toastIs(page, '保存に失敗しました');
    assert.equal(readConfig().webhook_url, STORED.webhook_url);
    await page.route('**/api/config/settings', (route) => route.abort());
    await commit(page, '#tz_name', 'UTC');
    await toastIs(page, 'タイムゾーンの保存に失敗しました');
    assert.equal(await page.inputValue('#tz_preset'), '__custom__');
    await page.route('**/api/asset-notify/test', (route) => route.abort());
    await page.click('#report_test');
    await toastIs(page, 'テスト送信に失敗しました');
  });
});

// Holds every request the route matches without ever answering it; `next()` resolves when the
// next one reaches the browser's routing.
async function holdRequests(page, url) {
  let arrived = () => {};
  await page.route(url, () => arrived());
  return { next: () => new Promise((resolve) => { arrived = resolve; }) };
}

// The page's state once every timer the clock fired has run its course: a page evaluation is a task
// of its own, behind what the timers queued.
const toastClass = (page) => page.evaluate(() => document.getElementById('toast').className);

test('settings: a read and a send that never answer end in their failure toasts after 30 s', async () => {
  await withPage({}, async ({ page }) => {
    const settings = await holdRequests(page, '**/api/config/settings');
    const read = settings.next();
    await open(page, 'settings.html');
    await read;
    await page.clock.runFor(29999);
    assert.equal(await toastClass(page), 'toast');
    assert.equal(await page.isDisabled('#report_enabled'), true);
    await page.clock.runFor(1);
    await toastIs(page, '設定の読み込みに失敗しました');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast shown error');
    // The page goes on to the report settings, which the server answers.
    await page.waitForFunction(() => !document.getElementById('report_enabled').disabled);
    assert.equal(await page.isDisabled('#webhook_url'), true);

    const sends = await holdRequests(page, '**/api/asset-notify/test');
    const sent = sends.next();
    await page.click('#report_test');
    await sent;
    await page.clock.runFor(29999);
    assert.equal(await toastClass(page), 'toast');
    await page.clock.runFor(1);
    await toastIs(page, 'テスト送信に失敗しました');
  });
});

// The page's restart on a server of its own, up for a few seconds first so that the uptime the page
// reads before the restart is above that of a new process.
async function restartServer() {
  const s = await startServer({ env: { TOLVEK_LOG: 'info' } });
  await eventually(async () => (await api('GET', '/api/health', undefined, s)).uptime_secs >= 2, 'two seconds of uptime');
  return s;
}

const outputWhen = (s, re) => eventually(() => re.exec(fs.readFileSync(s.output, 'utf8')), `${re} in the log`);

test('restart: declined nothing is sent; accepted the page waits for the new process and reloads', async () => {
  const s = await restartServer();
  let respawned = null;
  try {
    await withPage({}, async ({ page }) => {
      const answers = await harness.trackAnswers(page);
      await open(page, 'settings.html', s);
      await page.waitForSelector('#server_info div');
      const seen = requestLog(page);
      page.once('dialog', (d) => {
        assert.equal(d.message(), 'サーバーを再起動しますか？（アップデートがあれば適用されます）');
        d.dismiss();
      });
      await page.click('#restart');
      assert.deepEqual(seen, []);
      assert.equal(await page.locator('#server_info div').count(), 7);

      // The page reads at least this uptime before it asks for the restart.
      const uptimeBefore = (await api('GET', '/api/health', undefined, s)).uptime_secs;
      page.once('dialog', (d) => d.accept());
      const restarted = page.waitForResponse((r) => r.url().endsWith('/api/restart'));
      await page.click('#restart');
      assert.equal((await restarted).status(), 200);
      // The page starts its polls once it has taken the answer; only then may its clock move.
      await answers.waitRead('/api/restart', 1);
      assert.deepEqual(seen, ['GET /api/health', 'POST /api/restart']);
      const text = '再起動中... ページが自動的にリロードされます';
      assert.equal(await page.textContent('#server_info'), text);
      assert.equal(await page.$eval('#server_info', (e) => getComputedStyle(e).color), 'rgb(255, 152, 0)');
      await page.evaluate(() => { window.beforeRestart = true; });

      const m = await outputWhen(s, /New process spawned successfully \(pid=(\d+)\)/);
      respawned = Number(m[1]);
      // The new process answers with an uptime below the one read before the restart.
      await eventually(async () => {
        try {
          return (await api('GET', '/api/health', undefined, s)).uptime_secs < uptimeBefore;
        } catch (e) {
          return false;  // between the two processes
        }
      }, 'the new process');
      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(2000);
      await reloaded;
      assert.equal(await page.evaluate(() => window.beforeRestart), undefined);
      await page.waitForSelector('#server_info div');
      assert.equal(await page.locator('#server_info div').nth(1).textContent(), 'Uptime: 0h0m');
    }, s);
  } finally {
    if (respawned !== null) process.kill(respawned, 'SIGKILL');
    await s.stop();
  }
});

test('restart: when the new process cannot start the page keeps waiting and does not reload', async () => {
  const s = await restartServer();
  try {
    await withPage({}, async ({ page }) => {
      const answers = await harness.trackAnswers(page);
      await open(page, 'settings.html', s);
      await page.waitForSelector('#server_info div');
      fs.rmSync(path.join(path.dirname(s.output), 'tolvek'));
      page.once('dialog', (d) => d.accept());
      const restarted = page.waitForResponse((r) => r.url().endsWith('/api/restart'));
      await page.click('#restart');
      await restarted;
      await answers.waitRead('/api/restart', 1);
      await page.evaluate(() => { window.beforeRestart = true; });
      await outputWhen(s, /Failed to spawn new process /);
      // The old process answers every poll, and the 30 s refresh no longer replaces the text.
      for (let i = 0; i < 16; i++) {
        const polled = page.waitForResponse((r) => r.url().endsWith('/api/health'));
        await page.clock.runFor(2000);
        assert.equal((await polled).status(), 200);
      }
      assert.equal(await page.evaluate(() => window.beforeRestart), true);
      assert.equal(await page.textContent('#server_info'), '再起動中... ページが自動的にリロードされます');
    }, s);
  } finally {
    await s.stop();
  }
});

test('restart: without a first health answer the page reloads on the first version answer', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/ERR_FAILED/);
    const answers = await harness.trackAnswers(page);
    await open(page, 'settings.html');
    await page.waitForSelector('#server_info div');
    // Answered here, so that the shared server keeps running; 400 ms late in real time, as from a
    // loaded server, while the page clock stands still.
    await page.route('**/api/restart', (route) => setTimeout(() =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"restarting"}' }), 400));
    await page.route('**/api/health', (route) => route.abort());
    page.once('dialog', (d) => d.accept());
    const restarted = page.waitForRequest((r) => r.url().endsWith('/api/restart'));
    await page.click('#restart');
    await restarted;
    // The page starts its polls once it has taken the answer, which a loaded machine can hand it
    // after the clock below has moved: the clock waits for it.
    await answers.waitRead('/api/restart', 1);
    await page.evaluate(() => { window.beforeRestart = true; });
    const version = page.waitForResponse((r) => r.url().endsWith('/api/version'));
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(2000);
    assert.equal((await version).status(), 200);
    await reloaded;
    assert.equal(await page.evaluate(() => window.beforeRestart), undefined);
  });
});

// ---- admin-settings.html ----

test('admin settings: the browser switches write their keys and the threshold is kept at 0.1 or more', async () => {
  await withPage({ tolvek_manual_order_enabled: 'TRUE', tolvek_edge_mark_threshold: 'abc' }, async ({ page }) => {
    await open(page, 'admin-settings.html');
    assert.equal(await page.title(), 'Tolvek — 管理者設定');
    assert.equal(await page.isChecked('#manual_order_enabled'), false);
    assert.equal(await page.isChecked('#edge_mark_alert'), false);
    assert.equal(await page.inputValue('#edge_mark_threshold'), '1.0');
    const key = (k) => page.evaluate((name) => localStorage.getItem(name), k);
    for (const [id, storageKey, on, off] of [
      ['#manual_order_enabled', 'tolvek_manual_order_enabled', '手動発注ボタンを有効にしました', '手動発注ボタンを無効にしました'],
      ['#edge_mark_alert', 'tolvek_edge_mark_alert', 'Edge_mark乖離アラートを有効にしました', 'Edge_mark乖離アラートを無効にしました'],
    ]) {
      await page.click(id);
      assert.equal(await key(storageKey), 'true');
      await toastIs(page, on);
      await page.click(id);
      assert.equal(await key(storageKey), 'false');
      await toastIs(page, off);
    }
    for (const [typed, stored] of [['0.05', '0.1'], ['', '1.0'], ['2.5', '2.5']]) {
      await commit(page, '#edge_mark_threshold', typed);
      assert.equal(await key('tolvek_edge_mark_threshold'), stored, typed);
      assert.equal(await page.inputValue('#edge_mark_threshold'), stored);
      await toastIs(page, `しきい値を ${stored}% に設定しました`);
    }
    // The panels.
    assert.equal(await page.isVisible('#panel_general'), true);
    assert.equal(await page.isVisible('#panel_orders'), false);
    await page.click('#tab_orders');
    assert.equal(await page.isVisible('#panel_general'), false);
    assert.equal(await page.isVisible('#panel_orders'), true);
    assert.equal(await page.locator('main a[href="/edge-monitor.html"]').count(), 1);
  });
});

test('admin settings: the KuCoin depth is kept within 1 to 50 on the server', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'admin-settings.html');
    assert.equal(await textWhenValue(page, '#kucoin_depth', '40'), '40');
    for (const [typed, stored] of [['99', 50], ['0', 1], ['', 25], ['7.9', 7]]) {
      const r = await answered(page, 'PUT', '/api/config/settings', () => commit(page, '#kucoin_depth', typed));
      assert.deepEqual(r.sent, { kucoin_depth_display_count: stored }, typed);
      assert.equal(await page.inputValue('#kucoin_depth'), String(stored));
      await toastIs(page, `KuCoin板表示枚数を ${stored} に設定しました`);
      assert.equal(readConfig().kucoin_depth_display_count, stored);
    }
    assert.equal((await api('GET', '/api/config/settings')).kucoin_depth_display_count, 7);
  });
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 503/);
    await page.route('**/api/config/settings', (route) => route.fulfill({ status: 503, body: 'down' }));
    await open(page, 'admin-settings.html');
    await toastIs(page, 'KuCoin板表示枚数の読み込みに失敗しました');
    assert.equal(await page.inputValue('#kucoin_depth'), '25');
  });
  await api('PUT', '/api/config/settings', { kucoin_depth_display_count: STORED.kucoin_depth_display_count });
});

async function textWhenValue(page, selector, expected) {
  try {
    await page.waitForFunction(([s, v]) => document.querySelector(s).value === v, [selector, expected], { timeout: 20000 });
  } catch (e) {
    // fall through to the value as it is
  }
  return page.inputValue(selector);
}

test('admin settings: the profit mode is stored on the server and copied for the trade log', async () => {
  await withPage({ tolvek_pnl_calc_mode: 'all' }, async ({ page }) => {
    await open(page, 'admin-settings.html');
    assert.equal(await textWhenValue(page, '#pnl_calc_mode', 'hedged'), 'hedged');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pnl_calc_mode')), 'hedged');
    const r = await answered(page, 'PUT', '/api/settings/pnl-calc-mode', () => page.selectOption('#pnl_calc_mode', 'all'));
    assert.deepEqual(r.sent, { mode: 'all' });
    await toastIs(page, '損益計算: 片側約定も含め全て計算');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pnl_calc_mode')), 'all');
    assert.equal(readConfig().pnl_calc_mode, 'all');
    assert.deepEqual(await api('GET', '/api/settings/pnl-calc-mode'), { mode: 'all' });
    await page.selectOption('#pnl_calc_mode', 'hedged');
    await toastIs(page, '損益計算: ヘッジ数量のみ計算');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_pnl_calc_mode')), 'hedged');
    assert.equal(readConfig().pnl_calc_mode, 'hedged');
  });
  // Unreadable: the browser's copy.
  await withPage({ tolvek_pnl_calc_mode: 'hedged' }, async ({ ctx, page }) => {
    ctx.allow(/ERR_FAILED/);
    await page.route('**/api/settings/pnl-calc-mode', (route) => route.abort());
    await open(page, 'admin-settings.html');
    assert.equal(await textWhenValue(page, '#pnl_calc_mode', 'hedged'), 'hedged');
  });
});

test('admin settings: administrator mode reloads the page after 500 ms with all 16 entries', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'admin-settings.html');
    assert.equal(await page.locator('.sidebar a').count(), 8);
    await page.evaluate(() => { window.beforeSwitch = true; });
    await page.click('#admin_mode');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvek_admin_mode')), 'true');
    await toastIs(page, '管理者モードを有効にしました');
    await page.clock.runFor(499);
    assert.equal(await page.evaluate(() => window.beforeSwitch), true);
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(1);
    await reloaded;
    assert.equal(await page.locator('.sidebar a').count(), 16);
    assert.equal(await page.isChecked('#admin_mode'), true);
  });
});

const MATRIX_KEYS = [
  'bybit:USDT-FUTURES', 'bybit:USDC-FUTURES', 'bybit:SPOT', 'hyperliquid:USDT-FUTURES', 'hyperliquid:SPOT',
  'grvt:USDT-FUTURES', 'bitget:SPOT', 'bitget:USDT-FUTURES', 'bitget:USDC-FUTURES', 'bitget:COIN-FUTURES',
  'bitget_uta:SPOT', 'bitget_uta:USDT-FUTURES', 'bitget_uta:USDC-FUTURES', 'bitget_uta:COIN-FUTURES',
  'binance_perp:USDT-FUTURES', 'binance_pm:USDT-FUTURES', 'binance_pm:SPOT', 'binance_spot:SPOT', 'binance_japan:SPOT',
  'okx:USDT-FUTURES', 'kucoin_perp:USDT-FUTURES', 'coinw:USDT-FUTURES', 'bitopro:SPOT', 'bitbank:SPOT',
];
const MARKET_ONLY = ['grvt', 'bitget', 'bitget_uta', 'okx', 'coinw', 'bitopro', 'bitbank'];

const orderRows = (page) =>
  page.$$eval('#order_matrix select', (list) =>
    list.map((s) => ({ key: s.dataset.key, value: s.value, disabled: s.disabled, options: s.options.length })));

test('order types: 24 rows in order, IOC limit only where the venue has it, a change is stored', async () => {
  await api('PUT', '/api/config/order-settings', { key: 'binance_pm:SPOT', value: 'limit_ioc' });
  await withPage({}, async ({ page }) => {
    await open(page, 'admin-settings.html');
    await page.click('#tab_orders');
    await page.waitForSelector('#order_matrix select');
    const rows = await orderRows(page);
    assert.deepEqual(rows.map((r) => r.key), MATRIX_KEYS);
    for (const r of rows) {
      const fixed = MARKET_ONLY.includes(r.key.split(':')[0]);
      assert.deepEqual([r.disabled, r.options], fixed ? [true, 1] : [false, 2], r.key);
      assert.equal(r.value, r.key === 'binance_pm:SPOT' ? 'limit_ioc' : 'market', r.key);
    }
    assert.deepEqual(await page.locator('#order_matrix .venue h3').allTextContents(), [
      'Bybit', 'Hyperliquid', 'GRVT', 'Bitget Classic', 'Bitget UTA', 'Binance Perp', 'Binance PM', 'Binance Spot',
      'Binance Japan', 'OKX', 'KuCoin Perp', 'CoinW', 'BitoPro', 'bitbank',
    ]);
    const select = '#order_matrix select[data-key="bybit:SPOT"]';
    assert.equal(await page.$eval(select, (s) => s.options[1].textContent), 'Limit + IOC');
    const r = await answered(page, 'PUT', '/api/config/order-settings', () => page.selectOption(select, 'limit_ioc'));
    assert.deepEqual(r.sent, { key: 'bybit:SPOT', value: 'limit_ioc' });
    await toastIs(page, '発注設定を保存しました');
    assert.equal(readConfig().order_settings['bybit:SPOT'], 'limit_ioc');
    assert.equal(await page.inputValue(select), 'limit_ioc');
    await answered(page, 'PUT', '/api/config/order-settings', () => page.selectOption(select, 'market'));
    assert.equal(readConfig().order_settings['bybit:SPOT'], undefined);
  });
  await api('PUT', '/api/config/order-settings', { key: 'binance_pm:SPOT', value: 'market' });
});

test('order types: a failed load shows every row as market', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/status of 500/);
    await page.route('**/api/config/order-settings', (route) => route.fulfill({ status: 500, body: '{}' }));
    await open(page, 'admin-settings.html');
    await toastIs(page, '発注設定の読み込みに失敗しました');
    const rows = await orderRows(page);
    assert.equal(rows.length, 24);
    assert.deepEqual([...new Set(rows.map((r) => r.value))], ['market']);
  });
});

test('order types: a refused save or a stopped server puts the select back and says why', async () => {
  const s = await startServer();
  let stopped = false;
  try {
    await withPage({}, async ({ ctx, page }) => {
      ctx.allow(/status of 500|ERR_CONNECTION_REFUSED/);
      await open(page, 'admin-settings.html', s);
      await page.click('#tab_orders');
      const select = '#order_matrix select[data-key="kucoin_perp:USDT-FUTURES"]';
      await page.waitForSelector(select);
      // The working folder gone: the configuration file cannot be written.
      fs.rmSync(s.work, { recursive: true, force: true });
      const r = await answered(page, 'PUT', '/api/config/order-settings', () => page.selectOption(select, 'limit_ioc'));
      assert.equal(r.status, 500);
      await toastIs(page, '保存に失敗しました: 設定ファイルの保存に失敗しました');
      assert.equal(await page.inputValue(select), 'market');
      assert.deepEqual(await api('GET', '/api/config/order-settings', undefined, s), {});

      await s.stop();
      stopped = true;
      await page.selectOption(select, 'limit_ioc');
      await toastIs(page, '保存に失敗しました: Failed to fetch');
      assert.equal(await page.inputValue(select), 'market');
    }, s);
  } finally {
    if (!stopped) await s.stop();
  }
});

// ---- sounds ----

async function instrumentAudio(page) {
  await page.addInitScript(() => {
    window.audioLog = [];
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      createOscillator() {
        const osc = super.createOscillator();
        const entry = { osc, started: false };
        const start = osc.start.bind(osc);
        osc.start = (...args) => {
          entry.started = true;
          return start(...args);
        };
        window.audioLog.push(entry);
        return osc;
      }
      createGain() {
        const gain = super.createGain();
        window.audioGain = gain;
        return gain;
      }
    };
  });
}

const storedSounds = (page) =>
  page.evaluate(() => {
    const out = {};
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k.startsWith('tolvek_sound_')) out[k.slice('tolvek_sound_'.length)] = localStorage.getItem(k).length;
    }
    return { names: JSON.parse(localStorage.getItem('tolvek_custom_sounds') || '[]'), data: out, chosen: localStorage.getItem('tolvek_edge_mark_sound') };
  });

const soundFile = (name, size, fill = 0) => ({ name, mimeType: 'audio/mpeg', buffer: Buffer.alloc(size, fill) });

test('sounds: size limit, cleaned keys, one entry per name, deletion and the default beep', async () => {
  await withPage({}, async ({ page }) => {
    await instrumentAudio(page);
    await open(page, 'admin-settings.html');
    await page.setInputFiles('#upload_file', soundFile('big.mp3', 1048577));
    await toastIs(page, 'ファイルサイズは1MB以下にしてください');
    assert.deepEqual(await storedSounds(page), { names: [], data: {}, chosen: null });

    await page.setInputFiles('#upload_file', soundFile('my alarm ベル.mp3', 1000, 1));
    await toastIs(page, 'my alarm ベル.mp3 をアップロードしました');
    let stored = await storedSounds(page);
    assert.deepEqual(stored.names, ['my_alarm___.mp3']);
    assert.equal(stored.chosen, 'my_alarm___.mp3');
    const first = await page.evaluate(() => localStorage.getItem('tolvek_sound_my_alarm___.mp3'));
    assert.ok(first.startsWith('data:audio/mpeg;base64,AQEB'));
    assert.equal(await page.inputValue('#edge_mark_sound'), 'my_alarm___.mp3');
    // The same name again: the data is replaced, the list keeps one entry.
    // The same toast text comes again: cleared first, so that the wait below sees the new one.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.setInputFiles('#upload_file', soundFile('my alarm ベル.mp3', 1048576, 2));
    await toastIs(page, 'my alarm ベル.mp3 をアップロードしました');
    stored = await storedSounds(page);
    assert.deepEqual(stored.names, ['my_alarm___.mp3']);
    assert.ok(stored.data['my_alarm___.mp3'] > 1398000);
    await page.setInputFiles('#upload_file', soundFile('b.wav', 10));
    await toastIs(page, 'b.wav をアップロードしました');
    assert.deepEqual(await page.$$eval('#edge_mark_sound option', (o) => o.map((x) => x.value)), ['default', 'my_alarm___.mp3', 'b.wav']);
    assert.deepEqual(await page.locator('#sound_list .name').allTextContents(), ['my_alarm___.mp3', 'b.wav']);

    await page.selectOption('#edge_mark_sound', 'my_alarm___.mp3');
    await toastIs(page, 'アラート音源を変更しました');
    // Deleting the chosen sound falls back to the beep.
    await page.click('#sound_list .sound-row[data-key="my_alarm___.mp3"] button');
    await toastIs(page, 'my_alarm___.mp3 を削除しました');
    stored = await storedSounds(page);
    assert.deepEqual(stored.names, ['b.wav']);
    assert.equal(stored.data['my_alarm___.mp3'], undefined);
    assert.equal(stored.chosen, 'default');
    assert.equal(await page.inputValue('#edge_mark_sound'), 'default');

    await page.click('#sound_test');
    const beep = await page.evaluate(() => window.audioLog.map((e) => ({ type: e.osc.type, hz: e.osc.frequency.value, started: e.started })));
    assert.deepEqual(beep, [{ type: 'square', hz: 880, started: true }]);
    assert.ok(Math.abs((await page.evaluate(() => window.audioGain.gain.value)) - 0.3) < 1e-6);
  });
});

test('sounds: a sound the browser storage refuses leaves the list as it was', async () => {
  await withPage({}, async ({ page }) => {
    await open(page, 'admin-settings.html');
    let refused = -1;
    for (let i = 0; i < 12 && refused < 0; i++) {
      await page.setInputFiles('#upload_file', soundFile(`s${i}.mp3`, 1048576, i));
      const text = await page.waitForFunction(
        (n) => {
          const t = document.getElementById('toast').textContent;
          return (t === `s${n}.mp3 をアップロードしました` || t === '保存に失敗しました') && t;
        },
        i,
      );
      if ((await text.jsonValue()) === '保存に失敗しました') refused = i;
    }
    assert.ok(refused > 0, 'the storage quota was reached');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast shown error');
    const stored = await storedSounds(page);
    const kept = Array.from({ length: refused }, (_, i) => `s${i}.mp3`);
    assert.deepEqual(stored.names, kept);
    assert.deepEqual(Object.keys(stored.data).sort(), kept.slice().sort());
    assert.equal(stored.chosen, `s${refused - 1}.mp3`);
    assert.deepEqual(await page.locator('#sound_list .name').allTextContents(), kept);
  });
});
