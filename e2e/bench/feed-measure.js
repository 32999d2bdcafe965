// The measuring shared by the page benchmarks that drive a page through /ws/state: the real server
// serves the page, this process answers the feed with snapshots of its own, and Chromium's task
// accounting (CDP Performance.TaskDuration) gives the main thread's time per applied message, less
// the same delivery of a message the page drops unread.
'use strict';

const harness = require('../lib/harness');

// Runs `body({ server, page, template })` on a fresh browser page of a fresh server (`template`
// is the server's own /api/state answer); fails on any page error; exit status 1 on a failure.
function runBench(body) {
  (async () => {
    const [browser, server] = await Promise.all([harness.launchBrowser(), harness.startServer()]);
    try {
      const template = await (await fetch(`${server.base}/api/state`)).json();
      const ctx = await harness.newContext(browser, server);
      const page = await ctx.newPage();
      await body({ server, page, template });
      const unexpected = ctx.unexpected();
      await ctx.close();
      if (unexpected.length > 0) throw new Error(`page errors: ${unexpected.join('; ')}`);
    } finally {
      await browser.close();
      await server.stop();
    }
  })().catch((e) => {
    console.error(e);
    process.exitCode = 1;
  });
}

// Opens `path` with GET /api/state answered by `firstState` and the feed routed to this process;
// gives the feed once the page has connected and drawn tab 1.
async function openFeedPage(page, server, path, firstState) {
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
  await page.route('**/api/state', (route) => route.fulfill({ json: firstState }));
  await page.goto(`${server.base}${path}`);
  await page.waitForSelector('.tab-content[data-tab="1"]');
  await connected;
  return feed;
}

// Sends `warmUp` texts, then measures `count` more, one at a time, each awaited until the page's
// applyState has taken it. Gives the main-thread ms per applied message (`own`) and a text of
// the measured parts.
async function measureFeed(page, feed, texts, warmUp, count) {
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
  // The two small evaluations around each message are part of the measured time.
  const push = async (text) => {
    await page.evaluate(() => {
      window.__done = new Promise((resolve) => { window.__applied = resolve; });
    });
    feed.send(text);
    await page.evaluate(() => window.__done);
  };
  for (let n = 0; n < warmUp; n++) await push(texts[n]);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const NAMES = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];
  const metrics = async () => {
    const all = (await cdp.send('Performance.getMetrics')).metrics;
    return Object.fromEntries(NAMES.map((n) => [n, all.find((m) => m.name === n).value]));
  };
  // The delivery alone: the same evaluations around a message of the same length that the page
  // drops unread (it is not JSON), through the same routed socket.
  const filler = 'x'.repeat(texts[0].length);
  const idleBefore = await metrics();
  for (let n = 0; n < count; n++) {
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
  for (let n = warmUp; n < warmUp + count; n++) await push(texts[n]);
  const after = await metrics();
  const script = (await page.evaluate(() => window.__script)) - scriptBefore;
  const per = (name) => (((after[name] - before[name]) * 1000) / count).toFixed(2);
  const overhead = ((idleAfter.TaskDuration - idleBefore.TaskDuration) * 1000) / count;
  const own = ((after.TaskDuration - before.TaskDuration) * 1000) / count - overhead;
  const detail = `${per('TaskDuration')} ms measured, less ${overhead.toFixed(2)} ms of the test's delivery; ` +
    `script ${per('ScriptDuration')} ms, of it applyState ${(script / count).toFixed(2)} ms; style ` +
    `${per('RecalcStyleDuration')} ms; layout ${per('LayoutDuration')} ms`;
  return { own, detail };
}

module.exports = { runBench, openFeedPage, measureFeed };
