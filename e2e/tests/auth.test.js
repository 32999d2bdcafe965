// The pages a browser meets before the trading screens: the password set-up, the login page with
// its local shortcut, and the entry page that picks the trading page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { SEED_PASSWORD, launchBrowser, newContext, startServer, textWhen } = require('../lib/harness');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// One server and one fresh browser context per test; the test fails on any error it did not
// provoke itself.
async function withPage(options, body) {
  const server = await startServer(options.server);
  const ctx = await newContext(browser, server, options.context);
  try {
    const page = await ctx.newPage();
    await body({ server, ctx, page });
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
    await server.stop();
  }
}

// The trading pages are not served by this build yet: their 404 is expected where a test lands
// on them.
const TRADING_PAGE_404 = /status of 404/;

test('set-up refuses short or differing passwords without sending, then the login page signs a local browser in', async () => {
  await withPage({ server: { password: null } }, async ({ server, ctx, page }) => {
    ctx.allow(TRADING_PAGE_404);
    const sent = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/auth/setup')) sent.push(r.postData());
    });
    await page.goto(`${server.base}/`);
    assert.equal(new URL(page.url()).pathname, '/setup-password.html');
    assert.equal(await page.title(), 'Tolvek — パスワード設定');
    const error = page.locator('#error');
    for (const [password, confirm, text] of [
      ['abc', 'abc', 'パスワードは4文字以上で設定してください'],
      ['日本', '日本', 'パスワードは4文字以上で設定してください'],
      ['abcd', 'abce', 'パスワードが一致しません'],
    ]) {
      await page.fill('#password', password);
      await page.fill('#confirm', confirm);
      await page.click('#submit');
      assert.equal(await error.textContent(), text);
      assert.ok(await error.isVisible());
    }
    assert.deepEqual(sent, []);

    // The moments, in the browser's own clock, when the local login answered and when the next
    // navigation to "/" began.
    await ctx.context.addInitScript(() => {
      if (window.location.pathname === '/login.html') {
        const original = window.fetch;
        window.fetch = function (url) {
          const answer = original.apply(this, arguments);
          if (String(url).endsWith('/api/auth/local-login'))
            answer.then(() => window.sessionStorage.setItem('answeredAt', String(Date.now())));
          return answer;
        };
        // The notice shows for one second only: recorded when it appears, so that a slow test
        // process cannot miss it.
        new MutationObserver(() => {
          const notice = document.querySelector('.subtitle.ok');
          if (notice !== null) window.sessionStorage.setItem('notice', notice.textContent);
        }).observe(document, { childList: true, subtree: true });
      }
      if (window.location.pathname === '/') window.sessionStorage.setItem('rootAt', String(performance.timeOrigin));
    });
    await page.fill('#password', 'trader-pass');
    await page.fill('#confirm', 'trader-pass');
    const localLogin = page.waitForResponse((r) => r.url().endsWith('/api/auth/local-login'));
    await page.click('#submit');
    const answer = await localLogin;
    assert.equal(new URL(page.url()).pathname, '/login.html');
    assert.deepEqual(await answer.json(), { local: true, ok: true });
    await page.waitForURL(`${server.base}/trade.html`);
    const moments = await page.evaluate(() => ({
      answered: Number(window.sessionStorage.getItem('answeredAt')),
      root: Number(window.sessionStorage.getItem('rootAt')),
      notice: window.sessionStorage.getItem('notice'),
    }));
    assert.equal(moments.notice, 'ローカルネットワーク接続…パスワード認証スキップ');
    assert.ok(moments.answered > 0 && moments.root > 0, JSON.stringify(moments));
    assert.ok(moments.root - moments.answered >= 999, `went on after ${moments.root - moments.answered} ms`);
    assert.deepEqual(sent, [JSON.stringify({ password: 'trader-pass' })]);
    assert.match(fs.readFileSync(server.passwordFile, 'utf8'), /^v2\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}$/);
  });
});

test('under a foreign host name the login page shows the form and the answer of a wrong password', async () => {
  await withPage({}, async ({ server, ctx, page }) => {
    ctx.allow(/status of 401/);
    ctx.allow(TRADING_PAGE_404);
    let shortcut = false;
    page.on('request', (r) => {
      if (r.url().endsWith('/api/auth/local-login')) shortcut = true;
    });
    await page.goto(`${server.foreignBase}/trade.html`);
    assert.equal(page.url(), `${server.foreignBase}/login.html`);
    assert.equal(await page.title(), 'Tolvek — ログイン');
    assert.ok(await page.locator('#password').isVisible());
    assert.ok(await page.evaluate(() => document.activeElement.id === 'password'));
    assert.equal(await page.locator('#error').isVisible(), false);
    // An empty password sends nothing.
    await page.click('#submit');
    await page.fill('#password', 'wrong-one');
    await page.click('#submit');
    assert.equal(await textWhen(page, '#error', 'パスワードが違います（残り2回）'), 'パスワードが違います（残り2回）');
    assert.ok(await page.locator('#submit').isEnabled());
    assert.equal(shortcut, false);

    await page.fill('#password', SEED_PASSWORD);
    await page.click('#submit');
    await page.waitForURL(`${server.foreignBase}/trade.html`);
    const cookies = await ctx.context.cookies();
    const session = cookies.find((c) => c.name === 'tolvek_session');
    assert.ok(session && /^[A-Za-z0-9]{64}$/.test(session.value));
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
  });
});

test('a log-in or a password set-up that never answers gives the connection error after 30 s and the button back', async () => {
  for (const { name, server: serverOptions, page: pagePath, foreign, fields, api } of [
    { name: 'log-in', server: {}, page: '/login.html', foreign: true, fields: { '#password': 'some-pass' }, api: '/api/auth/login' },
    { name: 'set-up', server: { password: null }, page: '/setup-password.html', foreign: false,
      fields: { '#password': 'abcd', '#confirm': 'abcd' }, api: '/api/auth/setup' },
  ]) {
    await withPage({ server: serverOptions }, async ({ server, page }) => {
      // The request reaches the browser's routing and is never answered.
      let arrive;
      const arrived = new Promise((resolve) => { arrive = resolve; });
      await page.route(`**${api}`, () => arrive());
      await page.clock.install({ time: new Date('2026-12-01T00:00:00Z') });
      await page.clock.pauseAt(new Date('2026-12-01T00:00:01Z'));
      await page.goto(`${foreign ? server.foreignBase : server.base}${pagePath}`);
      for (const [field, value] of Object.entries(fields)) await page.fill(field, value);
      await page.click('#submit');
      await arrived;
      await page.clock.runFor(29999);
      // A page evaluation is a task of its own, behind whatever the timers above queued.
      assert.deepEqual(await page.evaluate(() => [document.getElementById('submit').disabled,
        document.getElementById('error').classList.contains('shown')]), [true, false], name);
      await page.clock.runFor(1);
      assert.equal(await textWhen(page, '#error', '通信エラー'), '通信エラー', name);
      await page.waitForFunction(() => !document.getElementById('submit').disabled);
    });
  }
});

for (const [mode, target] of [
  ['true', '/duzazeda.html'],
  ['false', '/trade.html'],
  ['TRUE', '/trade.html'],
]) {
  test(`the entry page opens ${target} when tolvek_admin_mode is ${mode}`, async () => {
    await withPage({ context: { storage: { tolvek_admin_mode: mode } } }, async ({ server, ctx, page }) => {
      ctx.allow(TRADING_PAGE_404);
      await page.goto(`${server.base}/`);
      await page.waitForURL(`${server.base}${target}`);
      // The entry page replaced itself: the history holds the blank start page and the target only.
      assert.equal(await page.evaluate(() => window.history.length), 2);
    });
  });
}
