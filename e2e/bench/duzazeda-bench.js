// Main-thread cost of one applied snapshot on the main trading screen, with 20 tabs whose books
// carry 50 depth levels a side (the active tab's depth shown): the real server serves the page,
// /ws/state is answered by this script with changing snapshots, one per frame, and Chromium's own
// task accounting (CDP Performance.TaskDuration) gives the main thread's time, parsing, script,
// style, layout and paint included. Prints the figure; run with `npm run bench`.
'use strict';

const { runBench, openFeedPage, measureFeed } = require('./feed-measure');

const TABS = 20;
const LEVELS = 50;
const WARM_UP = 20;
const SNAPSHOTS = 200;

function levels(best, step, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push([Number((best + step * i).toFixed(2)), 1 + (i % 7)]);
  return out;
}

// A snapshot of TABS tabs built on the server's own tab record; `n` moves every price.
function snapshotText(template, n) {
  const base = template.tabs[0];
  const s = { ...template, accounts: [], tabs: [] };
  for (let i = 0; i < TABS; i++) {
    const price = 1000 + i * 10 + (n % 13) * 0.01;
    const book = (p) => ({
      ...base.book_a, best_bid_price: p, best_bid_size: 1, best_ask_price: p + 0.01, best_ask_size: 1,
      depth_bids: levels(p, -0.01, LEVELS), depth_asks: levels(p + 0.01, 0.01, LEVELS), updated_ms: Date.now(),
    });
    s.tabs.push({
      ...base, id: i + 1, name: `T${i + 1}`, symbol_a: `C${i}_USDT_Perp`, symbol_b: `C${i}USDT`, exchange_type_b: 'okx',
      book_a: book(price), book_b: book(price + 0.02), edge_mark: (n % 5) * 0.01,
      status_history: Array.from({ length: 20 }, (_, k) => ({ ms: 1700000000000 + k * 1000, text: `status ${k}` })),
    });
  }
  return JSON.stringify(s);
}

runBench(async ({ server, page, template }) => {
  const feed = await openFeedPage(page, server, '/duzazeda.html', JSON.parse(snapshotText(template, 0)));
  await page.click('.side-panel[data-side="b"] .depth-toggle');
  const texts = Array.from({ length: WARM_UP + SNAPSHOTS }, (_, n) => snapshotText(template, n + 1));
  const { own, detail } = await measureFeed(page, feed, texts, WARM_UP, SNAPSHOTS);
  const lines = await page.locator('.depth-line').count();
  console.log(`duzazeda: ${TABS} tabs x ${LEVELS} depth levels (${lines} levels shown), ${SNAPSHOTS} snapshots of ` +
    `${Math.round(texts[0].length / 1024)} KiB: ${own.toFixed(2)} ms main thread per applied snapshot (${detail})`);
});
