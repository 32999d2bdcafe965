// Main-thread cost of one applied snapshot on the main trading screen, with 20 tabs whose books
// carry 50 depth levels a side (the active tab's depth shown): the real server serves the page,
// /ws/state is answered by this script with changing snapshots, one per frame, and Chromium's own
// task accounting (CDP Performance.TaskDuration) gives the main thread's time, parsing, script,
// style, layout and paint included. Prints the figure; run with `npm run bench`.
'use strict';

const harness = require('../lib/harness');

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
    await page.goto(`${server.base}/duzazeda.html`);
    await page.waitForSelector('.tab-content[data-tab="1"]');
    await connected;
    await page.click('.side-panel[data-side="b"] .depth-toggle');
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
    // One snapshot at a time, each applied in its own frame; the two small evaluations around it
    // are part of the measured time.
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
    const lines = await page.locator('.depth-line').count();
    const per = (name) => (((after[name] - before[name]) * 1000) / SNAPSHOTS).toFixed(2);
    const overhead = ((idleAfter.TaskDuration - idleBefore.TaskDuration) * 1000) / SNAPSHOTS;
    const own = ((after.TaskDuration - before.TaskDuration) * 1000) / SNAPSHOTS - overhead;
    console.log(`duzazeda: ${TABS} tabs x ${LEVELS} depth levels (${lines} levels shown), ${SNAPSHOTS} snapshots of ` +
      `${Math.round(texts[0].length / 1024)} KiB: ${own.toFixed(2)} ms main thread per applied snapshot ` +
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
