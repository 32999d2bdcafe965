// The page shell every page shares: the theme before the first paint, the sidebar with its
// version line and update notice, the numeric-input conversion, the manual pages, and the chart
// libraries loaded from the CDN under their integrity digests.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const harness = require('../lib/harness');
const { CDN_FILES, launchBrowser, startServer, textWhen } = harness;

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

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const sidebarLinks = (page) =>
  page.$$eval('.sidebar a', (links) =>
    links.map((a) => ({ href: a.getAttribute('href'), label: a.textContent, active: a.classList.contains('active') })),
  );

test('the theme is dark before the first style sheet applies, light from tolvek_theme', async () => {
  for (const [storage, theme, background] of [
    [{}, 'dark', 'rgb(26, 26, 46)'],
    [{ tolvek_theme: 'light' }, 'light', 'rgb(240, 242, 245)'],
    [{ tolvek_theme: 'blue' }, 'blue', 'rgb(26, 26, 46)'],
  ]) {
    await withPage(storage, async ({ ctx, page }) => {
      // The attribute as it stands when the parser meets the first style sheet.
      await ctx.context.addInitScript(() => {
        new MutationObserver((records, observer) => {
          for (const r of records)
            for (const n of r.addedNodes)
              if (n.nodeName === 'LINK' && window.themeAtFirstSheet === undefined) {
                window.themeAtFirstSheet = document.documentElement.getAttribute('data-theme');
                observer.disconnect();
              }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(`${server.base}/manual.html`);
      assert.equal(await page.evaluate(() => window.themeAtFirstSheet), theme);
      assert.equal(await bodyBackground(page), background);
    });
  }
});

test('the sidebar lists 16 entries in administrator mode and 8 without, the current one marked', async () => {
  await withPage({ tolvek_admin_mode: 'true' }, async ({ page }) => {
    await page.goto(`${server.base}/manual-usage.html`);
    const links = await sidebarLinks(page);
    assert.equal(links.length, 16);
    assert.deepEqual(
      links.map((l) => l.href),
      [
        '/trade.html', '/duzazeda.html', '/price-compare-lite.html', '/price-compare.html', '/fr-compare.html',
        '/fr-screener.html', '/fr-history.html', '/token-info.html', '/delistings.html', '/trades.html',
        '/portfolio.html', '/accounts.html', '/edge-monitor.html', '/manual.html', '/settings.html',
        '/admin-settings.html',
      ],
    );
    assert.deepEqual(links.filter((l) => l.active).map((l) => l.href), ['/manual.html']);
    assert.equal(links[0].label, '\u{1F4B9}取引');
    assert.equal(links[15].label, '\u{1F6E0}管理者設定');
    assert.equal(await page.$eval('body', (b) => b.firstElementChild.className), 'sidebar');
    await page.goto(`${server.base}/manual.html?x=1`);
    assert.deepEqual((await sidebarLinks(page)).filter((l) => l.active).map((l) => l.href), ['/manual.html']);
  });
  for (const mode of [null, '1', 'TRUE']) {
    await withPage(mode === null ? {} : { tolvek_admin_mode: mode }, async ({ page }) => {
      await page.goto(`${server.base}/manual-usage.html`);
      const links = await sidebarLinks(page);
      assert.deepEqual(
        links.map((l) => l.href),
        [
          '/trade.html', '/price-compare-lite.html', '/delistings.html', '/trades.html', '/portfolio.html',
          '/accounts.html', '/settings.html', '/admin-settings.html',
        ],
        `mode ${mode}`,
      );
      assert.deepEqual(links.filter((l) => l.active), []);
    });
  }
});

test('the version line shows the version, and an available update in orange', async () => {
  const version = (await (await fetch(`${server.base}/api/version`)).json()).version;
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/manual.html`);
    assert.equal(await textWhen(page, '.sidebar .version', `v${version}`), `v${version}`);
  });
  const check = await (await fetch(`${server.base}/api/update-check`)).json();
  server.standIn.manifest = { version: '9.9.9' };
  try {
    await withPage({}, async ({ page }) => {
      // The version read answers only after the update check has: the notice must stay.
      const updateAnswered = page.waitForResponse((r) => r.url().endsWith('/api/update-check'));
      await page.route('**/api/version', async (route) => {
        await updateAnswered;
        await route.continue();
      });
      const versionAnswered = page.waitForResponse((r) => r.url().endsWith('/api/version'));
      await page.goto(`${server.base}/manual.html`);
      await versionAnswered;
      const expected = `v${check.current}Update: v9.9.9`;
      assert.equal(await textWhen(page, '.sidebar .version', expected), expected);
      assert.equal(await page.$eval('.sidebar .version .update', (e) => getComputedStyle(e).color), 'rgb(255, 152, 0)');
    });
  } finally {
    server.standIn.manifest = null;
  }
});

test('full-width digits become plain ones once the composition ends, never during it', async () => {
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/manual.html`);
    await page.addScriptTag({ url: '/numeric-input.js' });
    await page.evaluate(() => {
      for (const id of ['n', 'plain']) {
        const input = document.createElement('input');
        input.id = id;
        if (id === 'n') input.className = 'numeric-input';
        document.body.appendChild(input);
      }
    });
    const cdp = await page.context().newCDPSession(page);
    const compose = async (selector, parts) => {
      await page.fill(selector, '');
      await page.focus(selector);
      const seen = [];
      for (let i = 1; i <= parts.length; i++) {
        const text = parts.slice(0, i).join('');
        await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
        seen.push(await page.$eval(selector, (e) => e.value));
      }
      await cdp.send('Input.insertText', { text: parts.join('') });
      return { during: seen, after: await page.$eval(selector, (e) => e.value) };
    };
    const decimal = await compose('#n', ['１', '２', '．', '５']);
    assert.deepEqual(decimal.during, ['１', '１２', '１２．', '１２．５']);
    assert.equal(decimal.after, '12.5');
    assert.equal((await compose('#n', ['ー', '３'])).after, '-3');
    assert.equal((await compose('#plain', ['１', '２'])).after, '１２');
    // Typed without an input method (no composition) the text converts at once, caret kept.
    await page.fill('#n', '');
    await page.focus('#n');
    await page.keyboard.insertText('１０−２');
    assert.equal(await page.$eval('#n', (e) => e.value), '10-2');
    assert.equal(await page.$eval('#n', (e) => e.selectionStart), 4);
  });
});

test('the manual pages load cleanly', async () => {
  await withPage({}, async ({ page }) => {
    for (const name of ['manual', 'manual-install', 'manual-install-linux', 'manual-usage', 'manual-changelog']) {
      const answer = await page.goto(`${server.base}/${name}.html`);
      assert.equal(answer.status(), 200, name);
      await page.waitForLoadState('load');
      assert.equal(await page.locator('.sidebar').count(), 1, name);
    }
  });
});

test('the chart libraries load from their CDN addresses only with the published bytes', async () => {
  await withPage({}, async ({ page }) => {
    await page.goto(`${server.base}/manual.html`);
    await page.addScriptTag({ url: '/chart-libs.js' });
    const libs = await page.evaluate(() => window.TOLVEK_CHART_LIBS);
    assert.deepEqual(libs.map((l) => l.src).sort(), Object.keys(CDN_FILES).sort());
    await page.evaluate(() => window.loadChartLibs());
    const loaded = await page.evaluate(() => ({
      chart: window.Chart.version,
      annotation: window.Chart.registry.getPlugin('annotation') !== undefined,
      adapter: new window.Chart._adapters._date().format(Date.UTC(2024, 0, 2, 12), 'yyyy-MM'),
      crossOrigin: [...document.querySelectorAll('script[integrity]')].every((s) => s.crossOrigin === 'anonymous'),
    }));
    assert.deepEqual(loaded, { chart: '4.5.1', annotation: true, adapter: '2024-01', crossOrigin: true });
  });
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/integrity/);
    const [chartUrl] = Object.keys(CDN_FILES);
    await page.route(chartUrl, (route) =>
      route.fulfill({
        status: 200,
        headers: { 'content-type': 'application/javascript', 'access-control-allow-origin': '*' },
        body: fs.readFileSync(CDN_FILES[chartUrl], 'utf8') + '\nwindow.tampered = true;',
      }),
    );
    await page.goto(`${server.base}/manual.html`);
    await page.addScriptTag({ url: '/chart-libs.js' });
    const outcome = await page.evaluate(() => window.loadChartLibs().then(() => 'loaded', (e) => e.message));
    assert.equal(outcome, `failed to load ${chartUrl}`);
    assert.equal(await page.evaluate(() => window.tampered === undefined && window.Chart === undefined), true);
    assert.ok(ctx.errors.some((e) => /integrity/.test(e)), 'the browser reported the integrity failure');
  });
});
