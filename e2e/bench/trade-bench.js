// Main-thread cost of one applied feed message on the simple trading page, with 10 "trade" tabs
// (spot side A, futures side B, balances, a position and 20 status entries each) and the spread
// chart drawn: the real server serves the page, /ws/state is answered by this script with changing
// snapshots, and Chromium's own task accounting (CDP Performance.TaskDuration) gives the main
// thread's time, parsing, script, style, layout, paint and the chart included. The page applies
// every message at once, so each one is a full update. Prints the figure; run with
// `node bench/trade-bench.js`.
'use strict';

const { runBench, openFeedPage, measureFeed } = require('./feed-measure');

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

runBench(async ({ server, page, template }) => {
  const feed = await openFeedPage(page, server, '/trade.html', JSON.parse(snapshotText(template, 0)));
  await page.waitForFunction(() => window.Chart && window.Chart.getChart(document.querySelector('#spread-chart-host canvas')));
  const texts = Array.from({ length: WARM_UP + SNAPSHOTS }, (_, n) => snapshotText(template, n + 1));
  const { own, detail } = await measureFeed(page, feed, texts, WARM_UP, SNAPSHOTS);
  const points = await page.evaluate(() => window.Chart.getChart(document.querySelector('#spread-chart-host canvas'))
    .data.datasets[0].data.length);
  console.log(`trade: ${TABS} "trade" tabs, ${points} spread points drawn, ${SNAPSHOTS} snapshots of ` +
    `${Math.round(texts[0].length / 1024)} KiB: ${own.toFixed(2)} ms main thread per applied feed message (${detail})`);
});
