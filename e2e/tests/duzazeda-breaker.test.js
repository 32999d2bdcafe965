// The main trading screen when a venue's order endpoint fails: three orders that the OKX stand-in
// answers 503 within a minute open OKX's circuit breaker, which the screen shows as a banner and
// which disables the tab's order buttons. On a server of its own, since an open breaker blocks
// every tab of the venue.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { createVenues } = require('../lib/venues');
const { launchBrowser, startServer, textWhen } = harness;

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit メイン', fields: { api_key: 'bybit-key', secret_key: 'bybit-secret' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX メイン',
    fields: { api_key: 'okx-key', secret_key: 'okx-secret', passphrase: 'okx-pass' } },
];
const CONFIG = {
  tabs: [{
    name: 'LINK', token: 'LINK', account_id_a: 'acc-bybit', symbol_a: 'LINKUSDT', account_id_b: 'acc-okx',
    symbol_b: 'LINK-USDT-SWAP', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '100',
    size2: '100', threshold1: '0.3', threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
  }],
};

let browser;
let server;
let venues;
before(async () => {
  venues = createVenues();
  const { bybit, okx } = venues;
  bybit.setBook('LINKUSDT', { bid: 19.99, bidSize: 500, ask: 20, askSize: 500, mark: 20 });
  bybit.setInstrument('LINKUSDT', { minOrderQty: 0.1, qtyStep: 0.1, minNotionalValue: 5 });
  okx.setBook('LINK-USDT-SWAP', { bid: 20.01, bidSize: 500, ask: 20.02, askSize: 500 });
  okx.setInstrument('LINK-USDT-SWAP', { ctVal: 1, lotSz: 0.1, minSz: 0.1 });
  bybit.setAccount('bybit-key', { secret: 'bybit-secret', balances: [{ currency: 'USDT', equity: 1000, available: 1000 }] });
  okx.setAccount('okx-key', { secret: 'okx-secret', passphrase: 'okx-pass',
    balances: [{ currency: 'USDT', equity: 1000, available: 1000 }] });
  // OKX's answer while its order service is down.
  okx.orderAnswer = () => ({ status: 503, body: { code: '50001', msg: 'Service temporarily unavailable', data: [] } });
  [browser, server] = await Promise.all([
    launchBrowser(),
    startServer({ standIn: venues.hooks(), prepare: venues.prepare({ accounts: ACCOUNTS, config: CONFIG }) }),
  ]);
});
after(async () => {
  await browser.close();
  await server.stop();
  venues.stop();
});

test('three orders answered 503 within a minute open the breaker: banner and disabled orders', async () => {
  await harness.withPage(browser, server, { tolvek_manual_order_enabled: 'true' }, async ({ page }) => {
    await page.goto(`${server.base}/duzazeda.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    for (let n = 1; n <= 3; n++) {
      // Enabled once the prices are in and the previous order has finished.
      await page.waitForFunction(() => !document.querySelector('#build-1').disabled, null, { timeout: 20000 });
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/tabs/1/order'));
      await page.click('#build-1');
      assert.deepEqual(await (await answered).json(), { status: 'order_placed' });
      const start = Date.now();
      while (venues.okx.orders.length < n) {
        assert.ok(Date.now() - start < 20000, `OKX order ${n}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
    assert.equal(venues.bybit.orders.length, 3);
    const banner = '⚡ サーキットブレーカー発動中: okx (3回失敗 / 30秒毎ヘルスチェック中)';
    assert.equal(await textWhen(page, '#banners .banner.breaker', banner), banner);
    for (const b of ['#build-1', '#build-2', '#balancer-btn']) assert.equal(await page.isDisabled(b), true, b);
    // The server refuses further orders of the tab itself.
    const refused = await fetch(`${server.base}/api/tabs/1/order`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ direction: 'a_long_b_short' }),
    });
    assert.equal(refused.status, 409);
    assert.deepEqual(await refused.json(), { error: 'サーキットブレーカー発動中: okx' });
  });
});
