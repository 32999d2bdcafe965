// The main trading screen against the real server with its market-data answers and its feed in
// the test's hands: GET /api/state and /ws/state carry a snapshot the test builds from the server's
// own tab record, the market-data endpoints answer neutral bodies unless a test gives its own or
// hands the request to the server under test (SERVER), and every request the page makes is logged. The page's timers run on Playwright's clock, paused at
// `now` once the page has rendered.
'use strict';

const DEFAULTS = {
  '/api/kucoin-new-algo-list': () => ({ phase1: [], phase2: [], phase2_ts_ms: 1780300800000 }),
  '/api/fr-realtime-history': () => [],
  '/api/fr-history/by-symbol': () => ({ db_supported: true, entries: [] }),
  '/api/fr-history': () => ({ history_a: [] }),
  '/api/fr-compare': () => [],
  '/api/exchanges': () => [],
  '/api/ratelimit': () => ({}),
  '/api/kline-divergence': () => ({ data: [] }),
  '/api/spread-history': () => [],
  '/api/coin-status': () => ({}),
  '/api/index-constituents': () => ({ index_price: 0, constituents: [] }),
  '/api/edge-monitor/settings': () => ({ webui_notify_enabled: false }),
  '/api/edge-alerts': () => ({ timestamp: 0, alerts: [] }),
  '/api/common-tokens': () => [],
};
const PREMIUM = /^\/api\/[a-z]*-?premium-index-kline$/;

// An answer (or a handler's result) that lets the request through to the server under test: the
// request is still logged, the server's own answer reaches the page.
const SERVER = Symbol('server');

const ACCOUNTS = [
  { account_id: 'acc-a', label: 'A口座', exchange: 'bybit', balances: [], positions: [], bal_from_ws: false, pos_from_ws: false },
  { account_id: 'acc-b', label: 'B口座', exchange: 'bingx', balances: [], positions: [], bal_from_ws: false, pos_from_ws: false },
];

function book(bid, ask, extra = {}) {
  return {
    best_bid_price: bid, best_bid_size: 1, best_ask_price: ask, best_ask_size: 1, depth_bids: [], depth_asks: [],
    updated_ms: 1, open_interest_usdt: 0, open_interest_qty: 0, oi_updated_ms: 0, oi_from_ws: false, mark_price: 0,
    mark_price_from_ws: false, ...extra,
  };
}

// A snapshot of one tab, Bybit BTCUSDT against BingX BTC-USDT, changed by `change(tab, state)`.
function snapshot(template, change = () => {}) {
  const s = structuredClone(template);
  s.accounts = structuredClone(ACCOUNTS);
  const t = s.tabs[0];
  Object.assign(t, {
    account_id_a: 'acc-a', account_id_b: 'acc-b', symbol_a: 'BTCUSDT', symbol_b: 'BTC-USDT', exchange_type_a: 'bybit',
    exchange_type_b: 'bingx', data_stale_reason: '', book_a: book(100, 100.1), book_b: book(100.2, 100.3),
  });
  change(t, s);
  return s;
}

// Opens the screen. `answers` maps a path (or 'premium' for every premium-index path) to
// (url, request) => body | {status, body} | SERVER, or to SERVER itself; `state` is the snapshot. Returns the request log, the
// feed sockets and helpers.
async function openScreen(page, server, { state, answers = {}, now, accounts } = {}) {
  const log = [];
  const sockets = [];
  let current = state;
  await page.routeWebSocket(/\/ws\/state$/, (ws) => {
    ws.onMessage(() => {});
    sockets.push(ws);
  });
  // After the route: the counting class has to extend the routed socket class.
  await countFeed(page);
  // The page's own record of the requests it makes, written when fetch is called: a test reads
  // it right after the action that makes them.
  await page.addInitScript(() => {
    const native = window.fetch;
    window.__requests = [];
    window.fetch = function (input, init) {
      const url = new URL(String(input && input.url ? input.url : input), window.location.href);
      window.__requests.push({ method: (init && init.method) || 'GET', path: url.pathname, search: url.search,
        body: init && typeof init.body === 'string' ? init.body : null });
      return native.apply(this, arguments);
    };
  });
  await page.route(/\/api\//, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    log.push({ method: request.method(), path: url.pathname, query: url.searchParams, body: request.postData() });
    const p = url.pathname;
    let handler = answers[p];
    if (handler === undefined && PREMIUM.test(p)) handler = answers.premium || (() => ({ data: [] }));
    if (handler === undefined && p === '/api/state') handler = () => current;
    if (handler === undefined && p === '/api/accounts') {
      handler = () => ({ accounts: (accounts || ACCOUNTS).map((a) => ({ id: a.account_id, label: a.label, exchange: a.exchange,
        exchange_name: a.exchange, fields: [] })) });
    }
    if (handler === undefined) handler = DEFAULTS[p];
    if (handler === undefined || handler === SERVER) {
      await route.continue();
      return;
    }
    let answer = await handler(url, request);
    if (answer === SERVER) {
      await route.continue();
      return;
    }
    if (answer && answer.__status !== undefined) {
      await route.fulfill({ status: answer.__status, contentType: 'application/json', body: JSON.stringify(answer.body || {}) });
      return;
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: answer === undefined ? '' : JSON.stringify(answer) });
  });
  await page.clock.install({ time: now - 60000 });
  await page.goto(`${server.base}/duzazeda.html`);
  await page.waitForSelector('.tab-content[data-tab="1"]');
  await page.clock.pauseAt(now);
  return {
    log,
    sockets,
    setState(s) {
      current = s;
    },
    requests(path) {
      return log.filter((r) => r.path === path);
    },
    // The requests the page has made so far to `path` (a text or a RegExp), by its own record.
    async made(path, method) {
      const list = await page.evaluate(() => window.__requests);
      return list.filter((r) => (path instanceof RegExp ? path.test(r.path) : r.path === path) && (!method || r.method === method))
        .map((r) => ({ ...r, query: new URLSearchParams(r.search) }));
    },
    // Sends a snapshot down the feed and lets the page's frame apply it.
    async push(s) {
      current = s;
      while (sockets.length === 0) await new Promise((resolve) => setTimeout(resolve, 10));
      const before = await page.evaluate(() => window.__received);
      sockets[sockets.length - 1].send(JSON.stringify(s));
      await page.waitForFunction((n) => window.__received > n, before, { polling: 10 });
      await page.clock.runFor(20);
    },
  };
}

// Counts feed messages the page received, so that push() waits for the delivery itself.
async function countFeed(page) {
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__received = 0;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', () => { window.__received += 1; });
      }
    };
  });
}

module.exports = { openScreen, snapshot, book, ACCOUNTS, SERVER };
