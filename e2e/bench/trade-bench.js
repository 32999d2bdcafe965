// Main-thread cost of one applied feed message on the simple trading page, with 10 "trade" tabs
// (spot side A, futures side B, balances, a position and 20 status entries each) and the spread
// chart drawn: the real server serves the page, /ws/state is answered by this script with changing
// snapshots, and Chromium's own task accounting (CDP Performance.TaskDuration) gives the main
// thread's time, parsing, script, style, layout, paint and the chart included. The page applies
// every message at once, so each one is a full update. Prints the figure; run with
// `node bench/trade-bench.js`.
'use strict';

const harness = require('../lib/harness');

const TABS = 10;
const WARM_UP = 20;
const SNAPSHOTS = 200;

// A snapshot of TABS "trade" tabs built on the server's own tab record; `n` moves every price.
function snapshotText(template, n) {
  const base = template.tabs[0];
  const s = {
    ...template, usdjpy_rate: 150, tabs: [],
    accounts: [
      { account_id: 'acc-a', exchange: 'bybit', bal_from_ws: true, pos_from_ws: true, symbol_leverages: {}, positions: [],
        balances: Array.from({ length: TABS }, (_, i) => ({ currency: `C${i}`, equity: 1 + i, available: 1 + i, unrealized_pnl: 0 }))
          .concat([{ currency: 'USDT', equity: 1000, available: 900, unrealized_pnl: 0 }]) },
      { account_id: 'acc-b', exchange: 'okx', bal_from_ws: true, pos_from_ws: true, symbol_leverages: {},
        balances: [{ currency: 'USDT', equity: 800, available: 700, unrealized_pnl: 0 }],
        positions: Array.from({ length: TABS }, (_, i) => ({ symbol: `C${i}-USDT-SWAP`, side: 'short', size: 1 + i,
          entry_price: 100 + i, unrealized_pnl: 0, realized_pnl: 0, leverage: 5, liquidation_price: 0 })) },
    ],
  };
  for (let i = 0; i < TABS; i++) {
    const price = 100 + i * 10 + (n % 13) * 0.01;
    const book = (p) => ({ ...base.book_a, best_bid_price: p, best_bid_size: 1, best_ask_price: p + 0.01, best_ask_size: 1,
      updated_ms: Date.now() });
    s.tabs.push({
      ...base, id: i + 1, name: `c${i}`, page: 'trade', account_id_a: 'acc-a', account_id_b: 'acc-b', symbol_a: `C${i}USDT`,
      symbol_b: `C${i}-USDT-SWAP`, product_type_a: 'SPOT', product_type_b: 'USDT-FUTURES', book_a: book(price),
      book_b: book(price + 0.02), order_size1: 100, order_size2: 100, auto_trade1_threshold: 0.3, auto_trade2_threshold: 0.3,
      max_pos_value: 100000, delta_limit_multiplier: 2, min_order_qty_a: 0.01, min_notional_b: 5, qty_step_a: 0.01,
      funding_b: { rate: 0.0001, next_settlement_ms: Date.now() + 3600000, interval_hours: 8 },
      status_history: Array.from({ length: 20 }, (_, k) => ({ ms: 1700000000000 + k * 1000, text: `status ${k}` })),
    });
  }
  return JSON.stringify(s);
}

async function main() {
  const [browser, server] = await Promise.all([harness.launchBrowser(), harness.startServer()]);
  try {
    const template = await (await fetch(`${server.base}/api/state`)).json();
    const ctx = await harness.newContext(browser, server);
    const page = await ctx.newPage();
    let feed = null;
    let connect;
    const connected = new Promise((resolve) => {
      connect = resolve;
    });
    await page.routeWebSocket(/\/ws\/state$/, (ws) => {
      feed = ws;
      connect();
    });
    // Resolves window.__received when the next feed message has been delivered to the page.
    await page.addInitScript(() => {
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('message', () => {
            if (window.__received) window.__received();
          });
        }
      };
    });
    await page.route('**/api/state', (route) => route.fulfill({ json: JSON.parse(snapshotText(template, 0)) }));
    await page.goto(`${server.base}/trade.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    await connected;
    await page.waitForFunction(() => window.Chart && window.Chart.getChart(document.querySelector('#spread-chart-host canvas')));
    await page.evaluate(() => {
      const apply = window.applyState;
      window.__script = 0;
      window.applyState = (s) => {
        const t0 = performance.now();
        apply(s);
        window.__script += performance.now() - t0;
        if (window.__applied) window.__applied();
      };
    });
    const texts = Array.from({ length: WARM_UP + SNAPSHOTS }, (_, n) => snapshotText(template, n + 1));
    // One snapshot at a time; the two small evaluations around it are part of the measured time.
    const push = async (text) => {
      await page.evaluate(() => {
        window.__done = new Promise((resolve) => { window.__applied = resolve; });
      });
      feed.send(text);
      await page.evaluate(() => window.__done);
    };
    for (let n = 0; n < WARM_UP; n++) await push(texts[n]);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const NAMES = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];
    const metrics = async () => {
      const all = (await cdp.send('Performance.getMetrics')).metrics;
      return Object.fromEntries(NAMES.map((n) => [n, all.find((m) => m.name === n).value]));
    };
    // The measuring itself: the same evaluations around a message of the same length that the page
    // drops unread (it is not JSON), delivered through the same routed socket.
    const filler = 'x'.repeat(texts[0].length);
    const idleBefore = await metrics();
    for (let n = 0; n < SNAPSHOTS; n++) {
      await page.evaluate(() => {
        window.__done = new Promise((resolve) => { window.__received = resolve; });
      });
      feed.send(filler);
      await page.evaluate(() => window.__done);
    }
    const idleAfter = await metrics();
    await page.evaluate(() => { window.__received = null; });
    const before = await metrics();
    const scriptBefore = await page.evaluate(() => window.__script);
    for (let n = WARM_UP; n < WARM_UP + SNAPSHOTS; n++) await push(texts[n]);
    const after = await metrics();
    const script = (await page.evaluate(() => window.__script)) - scriptBefore;
    const points = await page.evaluate(() => window.Chart.getChart(document.querySelector('#spread-chart-host canvas'))
      .data.datasets[0].data.length);
    const per = (name) => (((after[name] - before[name]) * 1000) / SNAPSHOTS).toFixed(2);
    const overhead = ((idleAfter.TaskDuration - idleBefore.TaskDuration) * 1000) / SNAPSHOTS;
    const own = ((after.TaskDuration - before.TaskDuration) * 1000) / SNAPSHOTS - overhead;
    console.log(`trade: ${TABS} "trade" tabs, ${points} spread points drawn, ${SNAPSHOTS} snapshots of ` +
      `${Math.round(texts[0].length / 1024)} KiB: ${own.toFixed(2)} ms main thread per applied feed message ` +
      `(${per('TaskDuration')} ms measured, less ${overhead.toFixed(2)} ms of the test's delivery; ` +
      `script ${per('ScriptDuration')} ms, of it applyState ${(script / SNAPSHOTS).toFixed(2)} ms; style ` +
      `${per('RecalcStyleDuration')} ms; layout ${per('LayoutDuration')} ms)`);
    const unexpected = ctx.unexpected();
    await ctx.close();
    if (unexpected.length > 0) throw new Error(`page errors: ${unexpected.join('; ')}`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
