// The pages with no venue reachable (every venue address at a closed loopback port) and with the
// chart libraries refused: a symbol or token that could not be checked is not called missing, and
// chart areas say that their charts could not be loaded.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { kernelPort } = require('../lib/server');
const { writeConfig } = require('../lib/venues');
const { CDN_FILES, launchBrowser, startServer, textWhen, until } = harness;

const CONFIG = {
  tabs: [{
    name: 'PAIR', token: '', account_id_a: '', symbol_a: 'ETHUSDT', account_id_b: '', symbol_b: 'ETH-USDT-SWAP',
    exchange_type_a: 'bybit', exchange_type_b: 'okx', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES',
    size1: '300', size2: '300', threshold1: '0.3', threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
  }],
};

let browser;
let server;
before(async () => {
  // A loopback port nothing listens on: taken from the kernel, then let go.
  const port = await kernelPort();
  const urls = {};
  for (const e of harness.endpointEntries()) urls[e.name] = `${e.ws ? 'ws' : 'http'}://127.0.0.1:${port}`;
  [browser, server] = await Promise.all([launchBrowser(), startServer({ urls, prepare: ({ work }) => writeConfig(work, CONFIG) })]);
  // The symbols set again: the rules check of both sides runs and cannot reach the venues.
  await harness.apiJson(server.base, 'PUT', '/api/tabs/1/config', { symbol_a: 'ETHUSDT', symbol_b: 'ETH-USDT-SWAP' });
  await until(async () => {
    const tab = (await harness.apiJson(server.base, 'GET', '/api/state')).tabs[0];
    return tab.symbol_a_valid === false && tab.symbol_b_valid === false;
  }, 'the failed rules check of both sides');
});
after(async () => {
  await browser.close();
  await server.stop();
});

test('main screen: a symbol whose rules check could not reach the venue says "取引所に接続できません"', async () => {
  const state = await harness.apiJson(server.base, 'GET', '/api/state');
  assert.equal(state.tabs[0].symbol_a_unreachable, true);
  assert.equal(state.tabs[0].symbol_b_unreachable, true);
  await harness.withPage(browser, server, {}, async ({ ctx, page }) => {
    // The market-data routes answer 502 with the venues away, which Chromium logs.
    ctx.allow(/status of 502 \(Bad Gateway\)/);
    await page.goto(`${server.base}/duzazeda.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    for (const side of ['a', 'b']) {
      const selector = `.side-panel[data-side="${side}"] .invalid-symbol`;
      assert.equal(await textWhen(page, selector, '取引所に接続できません'), '取引所に接続できません');
      assert.equal(await page.isVisible(selector), true);
    }
  });
});

test('token page: a search that reached no venue says "取引所に接続できません"', async () => {
  await harness.withPage(browser, server, { tolvek_admin_mode: 'true' }, async ({ page }) => {
    await page.goto(`${server.base}/token-info.html`);
    await page.fill('#token', 'ETH');
    await page.click('#search');
    assert.equal(await textWhen(page, '#area .empty', '取引所に接続できません', 60000), '取引所に接続できません');
  });
});

test('main screen: with the chart libraries refused each chart area says "チャートを読み込めませんでした"', async () => {
  await harness.withPage(browser, server, {}, async ({ ctx, page }) => {
    ctx.allow(/Failed to load resource|cdn\.jsdelivr\.net|integrity/);
    for (const url of Object.keys(CDN_FILES)) await page.route(url, (route) => route.abort());
    await page.goto(`${server.base}/duzazeda.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    await page.evaluate(() => window.DuzazEda.chartLibs.then(() => 'loaded', () => 'refused'));
    const areas = ['.spread-chart-box', '.oi-chart-box'];
    for (const area of areas) {
      await page.waitForSelector(area);
      assert.equal(await textWhen(page, `${area} .chart-unavailable`, 'チャートを読み込めませんでした'),
        'チャートを読み込めませんでした', area);
    }
  });
});
