// The pages at the sizes traders use them, 1366x900 (a common laptop screen) and 390x844 (a
// phone): no control runs out of its column or is covered, chart legends are readable, links
// stand out from the dark background, and the pages do not scroll sideways.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { createVenues } = require('../lib/venues');
const { launchBrowser, startServer, until } = harness;

const LAPTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };

const ACCOUNTS = [
  { id: 'acc-bybit', exchange: 'bybit', label: 'Bybit メイン口座', fields: { api_key: 'bybit-key', secret_key: 'bybit-secret' } },
  { id: 'acc-okx', exchange: 'okx', label: 'OKX メイン口座',
    fields: { api_key: 'okx-key', secret_key: 'okx-secret', passphrase: 'okx-pass' } },
];
const CONFIG = {
  tabs: [{
    name: 'PAIR', token: '', account_id_a: 'acc-bybit', symbol_a: 'ETHUSDT', account_id_b: 'acc-okx', symbol_b: 'ETH-USDT-SWAP',
    product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES', size1: '300', size2: '300', threshold1: '0.3',
    threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
  }],
};

let browser;
let server;
let venues;
before(async () => {
  venues = createVenues();
  const next = Math.ceil(Date.now() / 3600000) * 3600000 + 3600000;
  venues.bybit.setBook('ETHUSDT', { bid: 2010, bidSize: 3, ask: 2011, askSize: 2, mark: 2010.5, index: 2010.2 });
  venues.bybit.setFunding('ETHUSDT', { rate: 0.0001, next, intervalHours: 8 });
  venues.bybit.setInstrument('ETHUSDT', { minOrderQty: 0.01, qtyStep: 0.01, minNotionalValue: 5 });
  venues.okx.setBook('ETH-USDT-SWAP', { bid: 2011, bidSize: 30, ask: 2012, askSize: 30, mark: 2011.6 });
  venues.okx.setFunding('ETH-USDT-SWAP', { rate: -0.0002, next, intervalHours: 8 });
  venues.okx.setInstrument('ETH-USDT-SWAP', { ctVal: 0.1, lotSz: 1, minSz: 1 });
  venues.bybit.setAccount('bybit-key', { secret: 'bybit-secret', balances: [{ currency: 'USDT', equity: 1000, available: 900 }], positions: [] });
  venues.okx.setAccount('okx-key', { secret: 'okx-secret', passphrase: 'okx-pass',
    balances: [{ currency: 'USDT', equity: 800, available: 700 }], positions: [] });
  [browser, server] = await Promise.all([
    launchBrowser(),
    startServer({ standIn: venues.hooks(), prepare: venues.prepare({ accounts: ACCOUNTS, config: CONFIG }) }),
  ]);
  await until(async () => {
    const state = await harness.apiJson(server.base, 'GET', '/api/state');
    return state.tabs[0].book_a.updated_ms > 0 && state.tabs[0].book_b.updated_ms > 0;
  }, 'the books of the tab');
});
after(async () => {
  await browser.close();
  await server.stop();
  venues.stop();
});

async function withPage(size, storage, body) {
  await harness.withPage(browser, server, storage, async ({ ctx, page }) => {
    await page.setViewportSize(size);
    await body({ ctx, page });
  });
}

// Every named element's box lies inside the box of its container (1 px of rounding allowed);
// the offenders otherwise, with both boxes.
function outside(page, pairs) {
  return page.evaluate((list) => {
    const out = [];
    for (const [selector, container] of list) {
      const el = document.querySelector(selector);
      const box = el && el.closest(container);
      if (!el || !box) {
        out.push(`${selector}: missing`);
        continue;
      }
      const a = el.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      if (a.left < b.left - 1 || a.right > b.right + 1 || a.top < b.top - 1 || a.bottom > b.bottom + 1)
        out.push(`${selector} [${a.left},${a.right}] outside ${container} [${b.left},${b.right}]`);
    }
    return out;
  }, pairs);
}

const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

test('main screen at 1366x900: the head controls stay in their cells and the main column, "反映" on one line, legends of 10 px or more', async () => {
  await withPage(LAPTOP, {}, async ({ page }) => {
    await page.goto(`${server.base}/duzazeda.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    await page.waitForFunction(() => (document.getElementById('account-b') || {}).value === 'acc-okx');
    const controls = ['#tab-name', '#account-a', '#product-a', '#token-input', '#token-apply', '#account-b', '#product-b'];
    assert.deepEqual(await outside(page, controls.map((c) => [c, '.head-cell'])), []);
    assert.deepEqual(await outside(page, controls.map((c) => [c, '#main-column'])), []);
    assert.deepEqual(await outside(page, [['.funding-block[data-side="a"]', '#main-column'],
      ['.funding-block[data-side="b"]', '#main-column']]), []);
    // One line box: the button's text does not wrap.
    assert.equal(await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('token-apply'));
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }), 1);
    assert.equal(await sideways(page), 0);

    // The small funding charts: a legend in the page's own type, and the canvas drawn at the width
    // it shows (a wider drawing scaled down makes all of its text smaller than it was drawn).
    await page.waitForFunction(() => document.querySelectorAll('.fb-fr-chart').length === 2);
    const charts = await page.evaluate(() => [...document.querySelectorAll('.fb-chart-box')].map((box) => {
      const legend = box.querySelector('.fb-legend');
      const canvas = box.querySelector('canvas');
      return {
        legend: legend ? parseFloat(getComputedStyle(legend).fontSize) : null,
        scale: canvas.width / (window.devicePixelRatio || 1) / canvas.clientWidth,
      };
    }));
    for (const c of charts) {
      if (c.legend !== null) assert.ok(c.legend >= 10, `legend of ${c.legend} px`);
      assert.ok(Math.abs(c.scale - 1) < 0.02, `canvas drawn at ${c.scale} of its shown width`);
    }
    assert.ok(charts.filter((c) => c.legend !== null).length >= 2, 'both funding charts have a legend');
    // The Chart.js charts of the screen (spread, OI, funding history): legends of 10 px or more.
    await page.evaluate(() => window.DuzazEda.chartLibs);
    await page.waitForFunction(() => window.Chart && Object.keys(window.Chart.instances).length >= 2);
    const legends = await page.evaluate(() => Object.values(window.Chart.instances).map((chart) => {
      const legend = chart.options.plugins.legend;
      return legend.display === false ? null : legend.labels.font.size;
    }).filter((size) => size !== null));
    assert.ok(legends.length >= 2, `legends: ${legends}`);
    for (const size of legends) assert.ok(size >= 10, `a chart legend of ${size} px`);
  });
});

// Trade log rows, as the server records them.
function tradeRow(i) {
  return {
    id: i + 1, timestamp_ms: Date.now() - i * 1000, token: 'ETH', tab_name: 'ETHペア', exchange_a: 'binance_perp',
    exchange_b: 'hyperliquid', direction: 'a_buy_b_sell', order_size: 0.5, fill_size_a: 0.5, fill_size_b: 0.3,
    order_price_a: 2011.25, order_price_b: 2012.75, order_price_a_raw: 2011.25, order_price_b_raw: 2012.75,
    fill_price_a: 2011.3, fill_price_b: 2012.7, order_edge_pct: 0.1, fill_edge_pct: 0.2, fee_a: 0.4022, fee_b: 0.4025,
    usdjpy: 150, pnl_usdt: 1.2345, pnl_jpy: 185, pnl_usdt_all: 2, pnl_jpy_all: 300, error: '', pending: false,
  };
}

test('the trade log with rows fits its column at 1366x900; the manual pages scroll no sideways at either size', async () => {
  await withPage(LAPTOP, {}, async ({ page }) => {
    const rows = [tradeRow(0), tradeRow(1)];
    await page.route('**/api/trades?**', (route) =>
      route.fulfill({ json: { total: rows.length, total_pnl_jpy: 0, total_pnl_usdt: 0, trades: rows } }));
    await page.goto(`${server.base}/trades.html`);
    await page.waitForSelector('#trades tbody tr');
    assert.equal(await sideways(page), 0, 'the trade log scrolls sideways');
    assert.deepEqual(await outside(page, [['#trades', '.page']]), []);
  });
  for (const size of [LAPTOP, PHONE]) {
    await withPage(size, {}, async ({ page }) => {
      for (const p of ['manual.html', 'manual-usage.html', 'manual-install.html']) {
        await page.goto(`${server.base}/${p}`);
        assert.equal(await sideways(page), 0, `${p} at ${size.width} scrolls sideways`);
      }
    });
  }
});

// The contrast ratio of two CSS colours (rgb/rgba text), by the WCAG relative luminance.
function contrastScript() {
  const parse = (text) => text.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (el) => {
    for (let n = el; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c.length < 4 || c[3] > 0) return c;
    }
    return [255, 255, 255];
  };
  return [...document.querySelectorAll('.manual a')].map((a) => {
    const l1 = lum(parse(getComputedStyle(a).color));
    const l2 = lum(background(a));
    return { text: a.textContent.trim(), ratio: (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) };
  });
}

test('manual links reach a contrast of 4.5:1 in both themes, visited or not', async () => {
  for (const theme of ['dark', 'light']) {
    await withPage(LAPTOP, { tolvek_theme: theme }, async ({ page }) => {
      for (const p of ['manual-usage.html', 'manual-install.html']) {
        await page.goto(`${server.base}/${p}`);
        const links = await page.evaluate(contrastScript);
        assert.ok(links.length > 0, `${p} has links`);
        const low = links.filter((l) => l.ratio < 4.5).map((l) => `${l.text}: ${l.ratio.toFixed(2)}`);
        assert.deepEqual(low, [], `${theme} ${p}`);
      }
    });
  }
});

test('edge monitor at 1366x900 and 390x844: the save button covers no control at any scroll position', async () => {
  for (const size of [LAPTOP, PHONE]) await withPage(size, {}, async ({ page }) => {
    await page.goto(`${server.base}/edge-monitor.html`);
    await page.waitForSelector('#save');
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    for (let y = 0; y <= height; y += 200) {
      const covered = await page.evaluate((top) => {
        window.scrollTo(0, top);
        const s = document.getElementById('save').getBoundingClientRect();
        return [...document.querySelectorAll('main input, main select, main button, main textarea, main label')].filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.left < s.right && r.right > s.left && r.top < s.bottom && r.bottom > s.top;
        }).map((el) => el.id || el.textContent.trim() || el.tagName);
      }, y);
      assert.deepEqual(covered, [], `${size.width}: scrolled to ${y}`);
    }
  });
});
