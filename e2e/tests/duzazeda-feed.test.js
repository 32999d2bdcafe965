// The main trading screen's intake of the live state, with /ws/state replaced in the browser and
// the page's timers on Playwright's clock: snapshots arriving within one frame, a switch the user
// changed a moment before a snapshot, the reconnect of a closed feed, the page becoming visible
// again, and a state request that fails.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../lib/harness');
const { launchBrowser, startServer, textWhen } = harness;

let browser;
let server;
let template;
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  template = await (await fetch(`${server.base}/api/state`)).json();
});
after(async () => {
  await browser.close();
  await server.stop();
});

const withPage = (storage, body) => harness.withPage(browser, server, storage, body);

// The server's snapshot of its one tab, changed.
function snapshot(change) {
  const s = structuredClone(template);
  change(s.tabs[0], s);
  return JSON.stringify(s);
}

// Counts, in the page, the feed sockets it opens, the messages they deliver and their closes, and
// names every snapshot applyState takes in. The feed itself is answered by the test: `sockets`
// are the page's connections, in order.
async function routedPage(page) {
  const sockets = [];
  const waiters = [];
  await page.routeWebSocket(/\/ws\/state$/, (ws) => {
    ws.onMessage(() => {});
    sockets.push(ws);
    for (const w of waiters.splice(0)) w();
  });
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__feed = { opened: 0, messages: 0, closed: 0 };
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__feed.opened += 1;
        this.addEventListener('message', () => { window.__feed.messages += 1; });
        this.addEventListener('close', () => { window.__feed.closed += 1; });
      }
    };
  });
  await page.clock.install();
  await page.goto(`${server.base}/duzazeda.html`);
  await page.waitForSelector('.tab-content[data-tab="1"]');
  await page.evaluate(() => {
    const apply = window.applyState;
    window.__applied = [];
    window.applyState = (s) => {
      window.__applied.push(s.tabs[0].name);
      return apply(s);
    };
  });
  const socketCount = async (n) => {
    while (sockets.length < n) await new Promise((resolve) => waiters.push(resolve));
  };
  await socketCount(1);
  return { sockets, socketCount };
}

// Waits, without the page's timers, until the page's feed counter reached n.
async function feedCount(page, key, n) {
  await page.waitForFunction(([k, v]) => window.__feed[k] >= v, [key, n], { polling: 20 });
}

test('two snapshots within one frame are applied once, the newer', async () => {
  await withPage({}, async ({ page }) => {
    const { sockets } = await routedPage(page);
    await page.clock.pauseAt(Date.now() + 60000);
    const received = await page.evaluate(() => window.__feed.messages);
    sockets[0].send(snapshot((t) => { t.name = 'OLDER'; }));
    sockets[0].send(snapshot((t) => { t.name = 'NEWER'; }));
    await feedCount(page, 'messages', received + 2);
    assert.deepEqual(await page.evaluate(() => window.__applied), []);
    await page.clock.runFor(20);
    assert.deepEqual(await page.evaluate(() => window.__applied), ['NEWER']);
    assert.equal(await page.textContent('.tab-btn[data-id="1"] .tab-label'), 'NEWER[BTC] ー/ー/ー');
  });
});

// A feed snapshot built before "+" created a tab, held for the next frame until after the page's
// own state request came back with the tab, does not take the new tab away; nor does one taken
// from the socket after that. A feed snapshot with the tab settles it.
test('feed snapshots from before "+" created a tab leave the new tab active', async () => {
  await withPage({}, async ({ page }) => {
    const { sockets } = await routedPage(page);
    await page.clock.pauseAt(Date.now() + 60000);
    const received = await page.evaluate(() => window.__feed.messages);
    const stale = snapshot(() => {});
    sockets[0].send(stale);
    await feedCount(page, 'messages', received + 1);
    const answered = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/tabs');
    await page.dispatchEvent('.tab-add', 'pointerdown');
    const { tab_id: id } = await (await answered).json();
    try {
      await page.waitForSelector(`.tab-content[data-tab="${id}"]`);
      const shown = async () => ({
        content: await page.getAttribute('.tab-content', 'data-tab'),
        stored: await page.evaluate(() => window.localStorage.getItem('tolvek_pro_activeTab'))
      });
      const applied = () => page.evaluate(() => window.__applied.length);
      // The held snapshot is applied on this frame, after the page's state; another old one follows.
      const fetched = await applied();
      await page.clock.runFor(20);
      assert.equal(await applied(), fetched + 1);
      assert.deepEqual(await shown(), { content: String(id), stored: String(id) });
      sockets[0].send(stale);
      await feedCount(page, 'messages', received + 2);
      await page.clock.runFor(20);
      assert.equal(await applied(), fetched + 2);
      assert.deepEqual(await shown(), { content: String(id), stored: String(id) });
      // The feed catches up, then the tab goes away on the server: the page falls back to the first.
      const fresh = await (await fetch(`${server.base}/api/state`)).json();
      sockets[0].send(JSON.stringify(fresh));
      await feedCount(page, 'messages', received + 3);
      await page.clock.runFor(20);
      assert.deepEqual(await shown(), { content: String(id), stored: String(id) });
      sockets[0].send(stale);
      await feedCount(page, 'messages', received + 4);
      await page.clock.runFor(20);
      assert.equal(await page.getAttribute('.tab-content', 'data-tab'), '1');
    } finally {
      await fetch(`${server.base}/api/tabs/${id}`, { method: 'DELETE' });
    }
  });
});

test('a switch changed less than 500 ms before a snapshot keeps its value, then follows the server', async () => {
  await withPage({}, async ({ page }) => {
    const answers = await harness.trackAnswers(page);
    const { sockets } = await routedPage(page);
    // The change is not sent on to the server of the other tests. The answer comes 400 ms late in
    // real time, as from a loaded server, while the page clock stands still.
    await page.route('**/api/tabs/1/config', (route) => setTimeout(() => route.fulfill({ status: 200, body: '' }), 400));
    await page.clock.pauseAt(Date.now() + 60000);
    let received = await page.evaluate(() => window.__feed.messages);
    const push = async (name) => {
      sockets[0].send(snapshot((t) => { t.name = name; }));
      received += 1;
      await feedCount(page, 'messages', received);
      await page.clock.runFor(20);
    };
    await page.click('#auto-1');
    assert.equal(await page.isChecked('#auto-1'), true);
    // The hold runs from the write's answer: the page clock moves only once the page has taken it,
    // or a late answer would move the hold past the second snapshot.
    await answers.waitRead('/api/tabs/1/config', 1);
    await page.clock.runFor(280);
    await push('AT-300');
    assert.deepEqual(await page.evaluate(() => window.__applied), ['AT-300']);
    assert.equal(await page.isChecked('#auto-1'), true);
    assert.equal(await page.textContent('#auto-1 + .switch-text'), '自動 ON');
    assert.equal(await page.textContent('.tab-btn[data-id="1"] .tab-label'), 'AT-300[BTC] ⭕/ー/ー');
    await page.clock.runFor(280);
    await push('AT-600');
    assert.equal(await page.isChecked('#auto-1'), false);
    assert.equal(await page.textContent('#auto-1 + .switch-text'), '自動 OFF');
    assert.equal(await page.textContent('.tab-btn[data-id="1"] .tab-label'), 'AT-600[BTC] ー/ー/ー');
  });
});

test('a switch whose write the server has not answered keeps its value until 500 ms after the answer; the other settings follow the snapshot', async () => {
  await withPage({}, async ({ page }) => {
    const answers = await harness.trackAnswers(page);
    const { sockets } = await routedPage(page);
    // The write is held by the test, as a loaded server holds it, and never reaches the server.
    let answer = null;
    const held = new Promise((resolve) => {
      page.route('**/api/tabs/1/config', (route) => {
        answer = () => route.fulfill({ status: 200, body: '' });
        resolve();
      });
    });
    await page.clock.pauseAt(Date.now() + 60000);
    let received = await page.evaluate(() => window.__feed.messages);
    const push = async (name, change = () => {}) => {
      sockets[0].send(snapshot((t) => {
        t.name = name;
        change(t);
      }));
      received += 1;
      await feedCount(page, 'messages', received);
      await page.clock.runFor(20);
    };
    const label = () => page.textContent('.tab-btn[data-id="1"] .tab-label');
    await page.click('#auto-1');
    await held;
    // Snapshots built before the server took the change in say the switch is off; the settings
    // the write does not name follow them.
    await page.clock.runFor(2000);
    await push('HELD-2000', (t) => { t.order_size2 = 123; });
    assert.deepEqual(await page.evaluate(() => window.__applied), ['HELD-2000']);
    assert.equal(await page.isChecked('#auto-1'), true);
    assert.equal(await label(), 'HELD-2000[BTC] ⭕/ー/ー');
    assert.equal(await page.inputValue('#size-2'), '123');
    const path = '/api/tabs/1/config';
    const read = await answers.read(path);
    await answer();
    await answers.waitRead(path, read + 1);
    await page.clock.runFor(400);
    await push('AFTER-400');
    assert.equal(await label(), 'AFTER-400[BTC] ⭕/ー/ー');
    await page.clock.runFor(100);
    await push('AFTER-500');
    assert.equal(await page.isChecked('#auto-1'), false);
    assert.equal(await label(), 'AFTER-500[BTC] ー/ー/ー');
  });
});

test('a closed feed is opened again after 2000 ms', async () => {
  await withPage({}, async ({ page }) => {
    const { sockets, socketCount } = await routedPage(page);
    await page.clock.pauseAt(Date.now() + 60000);
    await sockets[0].close();
    await feedCount(page, 'closed', 1);
    await page.clock.runFor(1999);
    assert.equal(await page.evaluate(() => window.__feed.opened), 1);
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__feed.opened), 2);
    await socketCount(2);
    sockets[1].send(snapshot((t) => { t.name = 'AGAIN'; }));
    await feedCount(page, 'messages', 1);
    await page.clock.runFor(20);
    assert.equal(await page.textContent('.tab-btn[data-id="1"] .tab-label'), 'AGAIN[BTC] ー/ー/ー');
  });
});

test('a page visible again drops what was pending, fetches the state and the symbol blocks and opens a new feed', async () => {
  await withPage({}, async ({ page }) => {
    const { sockets, socketCount } = await routedPage(page);
    // The jump fires the 30 s symbol-block poll once; its request is let through before the
    // requests of the visibility change are counted.
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/symbol-blocks');
    await page.clock.pauseAt(Date.now() + 60000);
    await polled;
    let oldClosed = false;
    sockets[0].onClose(() => { oldClosed = true; });
    sockets[0].send(snapshot((t) => { t.name = 'PENDING'; }));
    await feedCount(page, 'messages', 1);
    const requests = [];
    page.on('request', (r) => requests.push(new URL(r.url()).pathname));
    const stateFetched = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await stateFetched;
    await socketCount(2);
    assert.deepEqual(requests.filter((p) => p === '/api/symbol-blocks' || p === '/api/state'), ['/api/symbol-blocks', '/api/state']);
    await page.clock.runFor(20);
    assert.deepEqual(await page.evaluate(() => window.__applied), ['BTC']);
    // The old socket was closed without its handlers: no reconnect follows.
    await page.clock.runFor(2500);
    assert.equal(await page.evaluate(() => window.__feed.opened), 2);
    assert.equal(oldClosed, true);
  });
});

test('a failed state request shows the connection error; the feed delivers the state', async () => {
  await withPage({}, async ({ ctx, page }) => {
    ctx.allow(/Failed to load resource/);
    const sockets = [];
    await page.routeWebSocket(/\/ws\/state$/, (ws) => sockets.push(ws));
    await page.route('**/api/state', (route) => route.fulfill({ status: 503, body: '' }));
    await page.goto(`${server.base}/duzazeda.html`);
    assert.equal(await textWhen(page, '#content .error', 'サーバーに接続できません'), 'サーバーに接続できません');
    while (sockets.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
    sockets[0].send(snapshot((t) => { t.name = 'FROM-FEED'; }));
    await page.waitForSelector('.tab-content[data-tab="1"]');
    assert.equal(await page.textContent('.tab-btn[data-id="1"] .tab-label'), 'FROM-FEED[BTC] ー/ー/ー');
  });
});
