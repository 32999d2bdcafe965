// Main-thread cost of one partial update of the main trading screen with both funding blocks
// drawn (premium data, a day of live samples, settled history) and the three charts full (an
// hour of spread points, a day of divergence points): the real server serves the page, the
// market-data answers come from lib/screen-fixture.js, and Chromium's task accounting (CDP
// Performance.TaskDuration) gives the main thread's time, less the same evaluation without an
// update. Each update is what a feed message does: the state intake, then the spread and OI
// points. Prints the figure; run with `node bench/duzazeda-analytics-bench.js`.
'use strict';

const harness = require('../lib/harness');
const { openScreen, snapshot } = require('../lib/screen-fixture');

const WARM_UP = 20;
const UPDATES = 200;
const NOW = Date.UTC(2026, 11, 17, 8, 30, 0);

function answers() {
  const points = Array.from({ length: 480 }, (_, i) => ({ t: NOW - (479 - i) * 60000, v: 0.0001 + (i % 17) * 1e-6 }));
  const samples = Array.from({ length: 1440 }, (_, i) => ({ timestamp_ms: NOW - (1439 - i) * 60000, rate: 0.0001 + (i % 11) * 1e-6,
    next_settlement_ms: NOW + 1800000, interval_hours: 8, theoretical_fr: 0.0001 }));
  const settled = Array.from({ length: 21 }, (_, i) => ({ settlement_ms: NOW - (21 - i) * 8 * 3600000, rate: 0.0001 }));
  const spread = Array.from({ length: 3600 }, (_, i) => ({ timestamp_ms: NOW - (3600 - i) * 1000, edge1: 0.1, edge2: -0.2,
    edge_mark: 0.05, oi_a: 1e6 + i, oi_b: 2e6 + i }));
  const divergence = Array.from({ length: 1000 }, (_, i) => ({ t: NOW - (1000 - i) * 60000, d: 0.01, a: 100, b: 100.01 }));
  return {
    premium: () => ({ data: points, mark_price: 100, index_price: 99.99, premium_current: 0.0001, interval_hours: 8,
      next_funding_time: NOW + 1800000 }),
    '/api/fr-realtime-history': () => samples,
    '/api/fr-history/by-symbol': () => ({ db_supported: true, entries: settled }),
    '/api/spread-history': () => spread,
    '/api/kline-divergence': () => ({ data: divergence }),
  };
}

function stateAt(template, n) {
  return snapshot(template, (t) => {
    t.exchange_type_b = 'binance_perp';
    t.symbol_b = 'BTCUSDT';
    t.book_a.best_bid_price = 100 + (n % 13) * 0.01;
    t.book_a.best_ask_price = t.book_a.best_bid_price + 0.01;
    t.funding_a = { rate: 0.0001, next_settlement_ms: NOW + 1800000, interval_hours: 8, cap_upper: 0.003, cap_lower: -0.003, from_ws: true };
    t.funding_b = { rate: 0.00005, next_settlement_ms: NOW + 1800000, interval_hours: 8, cap_upper: 0.003, cap_lower: -0.003, from_ws: true };
    t.edge_mark = 0.01 * (n % 5);
  });
}

async function main() {
  const [browser, server] = await Promise.all([harness.launchBrowser(), harness.startServer()]);
  try {
    const template = await (await fetch(`${server.base}/api/state`)).json();
    const ctx = await harness.newContext(browser, server);
    const page = await ctx.newPage();
    const screen = await openScreen(page, server, { now: NOW, state: stateAt(template, 0), answers: answers() });
    // Let every answer arrive and every chart be drawn.
    await page.waitForFunction(() => window.DuzazEdaPanels.spreadChart().size() === 3600 &&
      window.DuzazEdaPanels.spreadChart().chart() !== null && window.DuzazEdaPanels.divergence().length > 0);
    await page.clock.runFor(31000);
    const texts = Array.from({ length: WARM_UP + UPDATES }, (_, n) => JSON.stringify(stateAt(template, n + 1)));
    const update = (text) => page.evaluate((t) => {
      const s = JSON.parse(t);
      window.applyState(s);
      const tab = window.DuzazEda.getActiveTab();
      const chart = window.DuzazEdaPanels.spreadChart();
      chart.append(window.SpreadChart.pointFromBooks(tab.book_a, tab.book_b, tab.edge_mark));
      window.DuzazEdaPanels.oiChart().update(chart.points());
      return new Promise((resolve) => requestAnimationFrame(() => resolve()));
    }, text);
    const idle = (text) => page.evaluate((t) => {
      JSON.parse(t);
      return new Promise((resolve) => requestAnimationFrame(() => resolve()));
    }, text);
    await page.clock.resume();
    for (let n = 0; n < WARM_UP; n++) await update(texts[n]);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const i0 = await task();
    for (let n = 0; n < UPDATES; n++) await idle(texts[n]);
    const i1 = await task();
    const t0 = await task();
    for (let n = WARM_UP; n < WARM_UP + UPDATES; n++) await update(texts[n]);
    const t1 = await task();
    const overhead = ((i1 - i0) * 1000) / UPDATES;
    const measured = ((t1 - t0) * 1000) / UPDATES;
    const drawn = await page.evaluate(() => ({
      blocks: document.querySelectorAll('#content .funding-block .fb-fr-chart').length,
      spread: window.DuzazEdaPanels.spreadChart().size(),
      divergence: window.DuzazEdaPanels.divergence().length,
    }));
    console.log(`duzazeda analytics: ${drawn.blocks} funding blocks, spread ${drawn.spread} points, divergence ` +
      `${drawn.divergence} points: ${(measured - overhead).toFixed(2)} ms main thread per partial update ` +
      `(${measured.toFixed(2)} ms measured, less ${overhead.toFixed(2)} ms of the delivery); ${screen.log.length} requests`);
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
