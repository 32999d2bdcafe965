// Loopback stand-ins for the market side of every venue variant, each family on a port of its own,
// for the long-running scripts (scripts/soak and bench/load/rss_soak.js): public streams that push
// the book of every subscribed symbol in the venue's own wire format, and a fault injector that,
// when switched on, breaks connections and answers at random in the ways real venues do.
//
// Every family speaks its venue's market protocol far enough for books to flow: subscriptions by
// frame or in the address, the venue's pings and acknowledgements, KuCoin's token answer, BingX's
// gzipped binary frames, Bitbank's Socket.IO handshake and rooms; a further family serves the
// USD/JPY ticker and the chart quotes that yen and Taiwan-dollar books are converted with.
//
// Faults (`inject(kind)` picks a live connection or the next request):
//   drop        the TCP connection is destroyed without a Close frame
//   halfopen    the connection stays open but nothing is read or sent any more
//   garbage     a text frame of bytes that are no JSON
//   truncated   a real frame cut in half
//   infnan      a real frame whose first number reads "inf" or "nan"
//   close-sub   the next connection is closed when its first subscribe arrives (or at once when
//               the symbols ride in the address)
//   close-login an account's private stream is dropped and the next one closed at its log-in
//   refuse429   the next stream upgrade is refused with 429 and Retry-After (close-sub and
//               refuse429 drop the live connection, so that a next one comes)
//   rest429 / rest418 / restskew / restslow   the next REST request of the family gets a 429 with
//               Retry-After, a 418 ban, the venue's clock-skew error (Binance -1021, Bybit 10002)
//               or its answer 3 s late
// Every connection, subscribe, fault and REST request is recorded with its time for the checks.
'use strict';

const http = require('node:http');
const zlib = require('node:zlib');
const { acceptUpgrade, createVenues } = require('./venues');

function dec(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return '0';
  return /e/i.test(String(n)) ? n.toFixed(10).replace(/0+$/, '').replace(/\.$/, '') : String(n);
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// ---- the book protocols, one per stream family ----
// Each: { paths: [...], keysInUrl(url) -> [symbol], onText(peer, text) -> handled, frames(symbol, book, peer) }

const protocols = {
  bybit: {
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      if (m.op === 'ping') {
        peer.send(JSON.stringify({ op: 'pong', success: true, ret_msg: 'pong' }));
        return;
      }
      for (const topic of m.args || []) {
        const symbol = String(topic).split('.').pop();
        if (m.op === 'subscribe') peer.subscribe(symbol);
        if (m.op === 'unsubscribe') peer.symbols.delete(symbol);
      }
      peer.send(JSON.stringify({ success: true, ret_msg: '', op: m.op, conn_id: 'stand-in' }));
    },
    frames(symbol, b, peer) {
      if (peer.path.endsWith('/spot')) {
        return [JSON.stringify({ topic: `orderbook.1.${symbol}`, type: 'snapshot', ts: Date.now(),
          data: { s: symbol, b: [[dec(b.bid), '5']], a: [[dec(b.ask), '5']], u: peer.seq, seq: peer.seq } })];
      }
      return [JSON.stringify({ topic: `tickers.${symbol}`, type: 'snapshot', cs: peer.seq, ts: Date.now(),
        data: { symbol, bid1Price: dec(b.bid), bid1Size: '5', ask1Price: dec(b.ask), ask1Size: '5', markPrice: dec(b.mark),
          indexPrice: dec(b.mark), fundingRate: '0.0001', nextFundingTime: String(Date.now() + 3600000),
          openInterest: '1000', openInterestValue: dec(1000 * b.mark) } })];
    },
  },
  binanceUsdm: {
    keysInUrl: true,
    // The symbols ride in the address (a placeholder while there are none): one link per host path.
    linkOf: (path) => (path.startsWith('/market') ? '/market' : '/public'),
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      for (const s of m.params || []) {
        const symbol = String(s).split('@')[0].toUpperCase();
        if (m.method === 'SUBSCRIBE') peer.subscribe(symbol);
        if (m.method === 'UNSUBSCRIBE') peer.symbols.delete(symbol);
      }
      peer.send(JSON.stringify({ result: null, id: m.id }));
    },
    frames(symbol, b, peer) {
      const s = symbol.toLowerCase();
      if (peer.path.startsWith('/market')) {
        return [JSON.stringify({ stream: `${s}@markPrice@1s`, data: { e: 'markPriceUpdate', E: Date.now(), s: symbol,
          p: dec(b.mark), i: dec(b.mark), r: '0.00010000', T: Date.now() + 3600000 } })];
      }
      return [JSON.stringify({ stream: `${s}@bookTicker`, data: { e: 'bookTicker', u: peer.seq, s: symbol, b: dec(b.bid),
        B: '5', a: dec(b.ask), A: '5', T: Date.now(), E: Date.now() } })];
    },
  },
  binanceSpot: {
    keysInUrl: true,
    linkOf: () => '/stream',
    onText(peer, text) {
      protocols.binanceUsdm.onText(peer, text);
    },
    frames(symbol, b, peer) {
      return [JSON.stringify({ stream: `${symbol.toLowerCase()}@bookTicker`, data: { u: peer.seq, s: symbol,
        b: dec(b.bid), B: '5', a: dec(b.ask), A: '5' } })];
    },
  },
  okx: {
    onText(peer, text) {
      if (text === 'ping') {
        peer.send('pong');
        return;
      }
      const m = parse(text);
      if (m === null) return;
      for (const arg of m.args || []) {
        if (m.op === 'subscribe') peer.subscribe(arg.instId);
        if (m.op === 'unsubscribe') peer.symbols.delete(arg.instId);
        peer.send(JSON.stringify({ event: m.op, arg, connId: 'stand-in' }));
      }
    },
    frames(symbol, b) {
      const ts = String(Date.now());
      return [
        JSON.stringify({ arg: { channel: 'tickers', instId: symbol }, data: [{ instType: 'SWAP', instId: symbol,
          bidPx: dec(b.bid), bidSz: '5', askPx: dec(b.ask), askSz: '5', last: dec(b.mark), ts }] }),
        JSON.stringify({ arg: { channel: 'mark-price', instId: symbol }, data: [{ instId: symbol, markPx: dec(b.mark), ts }] }),
      ];
    },
  },
  bitget: {
    onText(peer, text) {
      if (text === 'ping') {
        peer.send('pong');
        return;
      }
      const m = parse(text);
      if (m === null) return;
      for (const arg of m.args || []) {
        const key = `${String(arg.instType).toUpperCase()}:${arg.symbol}`;
        if (m.op === 'subscribe') peer.subscribe(arg.symbol, key);
        if (m.op === 'unsubscribe') peer.symbols.delete(arg.symbol);
        peer.send(JSON.stringify({ event: m.op, arg }));
      }
    },
    frames(symbol, b, peer) {
      const instType = (peer.kinds.get(symbol) || 'USDT-FUTURES:').split(':')[0].toLowerCase();
      const ts = Date.now();
      return [
        JSON.stringify({ action: 'snapshot', arg: { instType, topic: 'books1', symbol }, ts,
          data: [{ a: [[dec(b.ask), '5']], b: [[dec(b.bid), '5']], checksum: 0, seq: peer.seq, ts: String(ts) }] }),
        JSON.stringify({ action: 'snapshot', arg: { instType, topic: 'ticker', symbol }, ts,
          data: [{ symbol, lastPrice: dec(b.mark), ask1Price: dec(b.ask), bid1Price: dec(b.bid), bid1Size: '5',
            ask1Size: '5', markPrice: dec(b.mark), indexPrice: dec(b.mark), fundingRate: '0.0001', openInterest: '1000',
            nextFundingTime: String(ts + 3600000) }] }),
      ];
    },
  },
  hyperliquid: {
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      if (m.method === 'ping') {
        peer.send(JSON.stringify({ channel: 'pong' }));
        return;
      }
      const sub = m.subscription || {};
      if (m.method === 'subscribe') peer.subscribe(sub.coin);
      if (m.method === 'unsubscribe') peer.symbols.delete(sub.coin);
      peer.send(JSON.stringify({ channel: 'subscriptionResponse', data: m }));
    },
    frames(symbol, b) {
      return [
        JSON.stringify({ channel: 'l2Book', data: { coin: symbol, time: Date.now(),
          levels: [[{ px: dec(b.bid), sz: '5', n: 1 }], [{ px: dec(b.ask), sz: '5', n: 1 }]] } }),
        JSON.stringify({ channel: 'activeAssetCtx', data: { coin: symbol, ctx: { funding: '0.0000125',
          openInterest: '1000', prevDayPx: dec(b.mark), dayNtlVlm: '1000000', premium: '0.0001', oraclePx: dec(b.mark),
          markPx: dec(b.mark), midPx: dec((b.bid + b.ask) / 2), impactPxs: [dec(b.bid), dec(b.ask)] } } }),
      ];
    },
  },
  grvt: {
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      for (const feed of m.feed || []) {
        const symbol = String(feed).split('@')[0];
        if (m.method === 'subscribe') peer.subscribe(symbol);
        if (m.method === 'unsubscribe') peer.symbols.delete(symbol);
      }
      peer.send(JSON.stringify({ request_id: m.request_id, stream: m.stream, subs: m.feed || [], unsubs: [] }));
    },
    frames(symbol, b, peer) {
      return [JSON.stringify({ s: 'v1.ticker.s', s1: `${symbol}@500`, sn: String(peer.seq), f: { et: String(Date.now() * 1e6),
        i: symbol, mp: dec(b.mark), ip: dec(b.mark), bb: dec(b.bid), bb1: '5', ba: dec(b.ask), ba1: '5', fr2: '0.01',
        nf: String((Date.now() + 3600000) * 1e6), oi: '1000' } })];
    },
  },
  // The address comes from the token answer of POST /api/v1/bullet-public (see restBody).
  kucoin: {
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      if (m.type === 'ping') {
        peer.send(JSON.stringify({ id: String(m.id), type: 'pong', timestamp: Date.now() * 1000 }));
        return;
      }
      const topic = String(m.topic || '');
      const symbol = topic.split(':').pop();
      if (m.type === 'subscribe' && topic.startsWith('/contractMarket/tickerV2:')) peer.subscribe(symbol);
      if (m.type === 'unsubscribe') peer.symbols.delete(symbol);
      peer.send(JSON.stringify({ id: String(m.id), type: 'ack' }));
    },
    welcome(peer) {
      peer.send(JSON.stringify({ id: 'welcome', type: 'welcome' }));
    },
    frames(symbol, b, peer) {
      return [JSON.stringify({ topic: `/contractMarket/tickerV2:${symbol}`, type: 'message', subject: 'tickerV2', sn: peer.seq,
        data: { symbol, sequence: peer.seq, bestBidSize: 5, bestBidPrice: dec(b.bid), bestAskPrice: dec(b.ask), bestAskSize: 5,
          ts: Date.now() * 1e6 } })];
    },
  },
  coinw: {
    onText(peer, text) {
      const m = parse(text);
      if (m === null) return;
      if (m.event === 'ping') {
        peer.send(JSON.stringify({ event: 'pong' }));
        return;
      }
      const params = m.params || {};
      if (m.event === 'sub' && params.type === 'depth') peer.subscribe(params.pairCode);
      if (m.event === 'unsub' && params.type === 'depth') peer.symbols.delete(params.pairCode);
      peer.send(JSON.stringify({ biz: 'futures', type: params.type, result: true, channel: 'subscribe', pairCode: params.pairCode }));
    },
    frames(symbol, b) {
      const push = (type, data) => JSON.stringify({ biz: 'futures', type, channel: 'push', pairCode: symbol, data });
      return [
        push('depth', { bids: [{ p: dec(b.bid), m: '5' }], asks: [{ p: dec(b.ask), m: '5' }] }),
        push('mark_price', { p: dec(b.mark) }),
      ];
    },
  },
  // Pushes come gzipped in binary frames, as the venue sends them; its pings are "Ping" texts.
  bingx: {
    binary: true,
    onText(peer, text) {
      if (/^pong$/i.test(text)) return;
      const m = parse(text);
      if (m === null) return;
      const symbol = String(m.dataType || '').split('@')[0];
      if (m.reqType === 'sub' && String(m.dataType).endsWith('@bookTicker')) peer.subscribe(symbol);
      if (m.reqType === 'unsub') peer.symbols.delete(symbol);
      peer.sendBinary(zlib.gzipSync(JSON.stringify({ id: m.id, code: 0, msg: '', dataType: '', data: null })));
    },
    frames(symbol, b, peer) {
      return [JSON.stringify({ code: 0, dataType: `${symbol}@bookTicker`, data: { e: 'bookTicker', u: peer.seq, E: Date.now(),
        T: Date.now(), s: symbol, b: dec(b.bid), B: '5', a: dec(b.ask), A: '5' } })];
    },
  },
  // The pairs ride in the address: /ws/v1/pub/order-books/{pair}:1,{pair}:1
  bitopro: {
    keysInUrl: true,
    linkOf: () => '/ws/v1/pub/order-books/',
    keysOf(url) {
      const list = decodeURIComponent(url.pathname.split('/order-books/')[1] || '');
      return list.split(',').map((x) => x.split(':')[0]).filter((x) => x);
    },
    onText() {},
    frames(symbol, b) {
      const ts = Date.now();
      return [JSON.stringify({ event: 'ORDER_BOOK', timestamp: ts, datetime: new Date(ts).toISOString(), pair: symbol, limit: 1,
        scale: 0, bids: [{ price: dec(b.bid), amount: '5', count: 1, total: '5' }],
        asks: [{ price: dec(b.ask), amount: '5', count: 1, total: '5' }] })];
    },
  },
  // Socket.IO over Engine.IO 4: the open packet, the namespace, rooms joined by event, the
  // server's "2" pings every 25 s answered "3".
  bitbank: {
    welcome(peer) {
      peer.send(`0${JSON.stringify({ sid: 'stand-in', upgrades: [], pingInterval: 25000, pingTimeout: 20000, maxPayload: 1000000 })}`);
      peer.pinger = setInterval(() => { if (!peer.stalled && !peer.closed) peer.send('2'); }, 25000);
      peer.on('close', () => clearInterval(peer.pinger));
    },
    onText(peer, text) {
      if (text === '40') {
        peer.send('40{"sid":"stand-in-ns"}');
        return;
      }
      if (!text.startsWith('42')) return;
      const m = parse(text.slice(2));
      if (!Array.isArray(m)) return;
      const room = String(m[1] || '');
      if (!room.startsWith('depth_whole_')) return;
      const pair = room.slice('depth_whole_'.length);
      if (m[0] === 'join-room') peer.subscribe(pair);
      if (m[0] === 'leave-room') peer.symbols.delete(pair);
    },
    frames(symbol, b, peer) {
      return [`42${JSON.stringify(['message', { room_name: `depth_whole_${symbol}`, message: { data: {
        asks: [[dec(b.ask), '5']], bids: [[dec(b.bid), '5']], asks_over: '0.1', bids_under: '0.2', timestamp: Date.now(),
        sequenceId: String(peer.seq) } } }])}`];
    },
  },
  // The USD/JPY ticker (GMO FX) and the chart service's quotes, so that yen and Taiwan-dollar
  // venues get their conversion rates: USD/JPY 100, USD/TWD 32.
  gmofx: {
    onText(peer, text) {
      const m = parse(text);
      if (m !== null && m.command === 'subscribe') peer.subscribe(m.symbol);
    },
    frames(symbol) {
      return [JSON.stringify({ symbol, ask: '100.001', bid: '99.999', timestamp: new Date().toISOString(), status: 'OPEN' })];
    },
  },
};

// The families: the endpoint entries each serves, its protocol, its silence limit (ms, the time
// after which a client must replace a connection that went quiet; null where none applies), the
// period at which the client looks for silence where it does not time it exactly (`checkMs`), and
// the divisor its prices reach the books with (a currency conversion).
const FAMILIES = [
  { id: 'bybit', protocol: 'bybit', entries: ['BYBIT_WS_LINEAR', 'BYBIT_WS_SPOT', 'BYBIT_WS_PRIVATE', 'BYBIT_REST'], silenceMs: 60000, skew: 'bybit' },
  { id: 'binance_usdm', protocol: 'binanceUsdm', entries: ['BINANCE_USDM_WS', 'BINANCE_USDM_REST', 'BINANCE_PM_REST'],
    silenceMs: 540000, skew: 'binance' },
  { id: 'binance_spot', protocol: 'binanceSpot', entries: ['BINANCE_SPOT_WS', 'BINANCE_SPOT_REST'], silenceMs: 60000,
    skew: 'binance' },
  { id: 'okx', protocol: 'okx', entries: ['OKX_WS_PUBLIC', 'OKX_REST'], silenceMs: 75000 },
  { id: 'bitget', protocol: 'bitget', entries: ['BITGET_WS_PUBLIC', 'BITGET_REST'], silenceMs: 75000 },
  { id: 'hyperliquid', protocol: 'hyperliquid', entries: ['HYPERLIQUID_WS', 'HYPERLIQUID_API'], silenceMs: 90000 },
  { id: 'grvt', protocol: 'grvt', entries: ['GRVT_MARKET_WS', 'GRVT_MARKET_REST'], silenceMs: 30000, checkMs: 20000 },
  { id: 'kucoin', protocol: 'kucoin', entries: ['KUCOIN_FUTURES_REST', 'KUCOIN_SPOT_REST'], silenceMs: 45000 },
  { id: 'coinw', protocol: 'coinw', entries: ['COINW_WS', 'COINW_REST'], silenceMs: 30000 },
  { id: 'bingx', protocol: 'bingx', entries: ['BINGX_WS', 'BINGX_REST'], silenceMs: null },
  { id: 'bitopro', protocol: 'bitopro', entries: ['BITOPRO_WS', 'BITOPRO_REST'], silenceMs: null, divisor: 32 },
  { id: 'bitbank', protocol: 'bitbank', entries: ['BITBANK_WS_PUBLIC', 'BITBANK_REST_PUBLIC'], silenceMs: 45000, checkMs: 5000, divisor: 100 },
  { id: 'gmofx', protocol: 'gmofx', entries: ['GMO_FX_WS', 'GMO_FX_REST', 'YAHOO_FINANCE'], silenceMs: 90000 },
];

// The venue variants, which family serves each side's market stream, and a symbol of that venue.
const VARIANTS = [
  { exchange: 'bybit', family: 'bybit', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'binance_perp', family: 'binance_usdm', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'binance_pm', family: 'binance_usdm', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'binance_spot', family: 'binance_spot', product: 'SPOT', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'binance_japan', family: 'binance_spot', product: 'SPOT', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'okx', family: 'okx', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}-USDT-SWAP` },
  { exchange: 'bitget', family: 'bitget', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'bitget_uta', family: 'bitget', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDT` },
  { exchange: 'hyperliquid', family: 'hyperliquid', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}` },
  { exchange: 'grvt', family: 'grvt', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}_USDT_Perp` },
  { exchange: 'kucoin', family: 'kucoin', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}USDTM` },
  { exchange: 'coinw', family: 'coinw', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}` },
  { exchange: 'bingx', family: 'bingx', product: 'USDT-FUTURES', symbol: (i) => `SOAK${i}-USDT` },
  { exchange: 'bitopro', family: 'bitopro', product: 'SPOT', symbol: (i) => `soak${i}_usdt` },
  { exchange: 'bitbank', family: 'bitbank', product: 'SPOT', symbol: (i) => `soak${i}_jpy` },
];

const STREAM_FAULTS = ['drop', 'halfopen', 'garbage', 'truncated', 'infnan', 'close-sub', 'close-login', 'refuse429'];
const REST_FAULTS = ['rest429', 'rest418', 'restskew', 'restslow'];

function skewAnswer(family) {
  if (family.skew === 'binance') return { status: 400, body: { code: -1021, msg: 'Timestamp for this request is outside of the recvWindow.' } };
  if (family.skew === 'bybit') {
    return { status: 200, body: { retCode: 10002, retMsg: 'invalid request, please check your server timestamp or recv_window param', result: {}, time: Date.now() } };
  }
  return { status: 400, body: { code: 50102, msg: 'Timestamp request expired' } };
}

// The client's close of a connection ends it here too, at once. An upgraded socket of the HTTP
// server stays half-open after the client's FIN and would end only at a later write; a connection
// the stand-in no longer writes to (a half-open fault, an opening it never answers) would never be
// seen to end.
function closeWithClient(socket, record) {
  socket.on('end', () => {
    if (record.closed === null) record.closed = Date.now();
    socket.destroy();
  });
}

// One family's stand-in server.
class FamilyStandIn {
  constructor(family, options) {
    this.family = family;
    this.protocol = protocols[family.protocol];
    this.pushMs = options.pushMs;
    // With a rate, each tick sends one frame, taking the subscribed symbols' frames in turn.
    this.framesPerSecond = options.framesPerSecond || 0;
    this.turn = 0;
    this.books = new Map();  // symbol -> { bid, ask, mark }
    this.peers = new Set();
    this.connections = [];   // { path, link, opened, up, closed, cause, subscribed, frames }
    this.refused = [];       // { path, link, at, kind }
    this.faults = [];        // { kind, at, path, link, connection or refusal }
    this.rest = [];          // { path, at, status }
    this.pending = { closeSub: 0, closeLogin: 0, refuse429: 0, rest: [] };
    // Faults armed for a next connection after a drop made for them, until one comes.
    this.awaiting = [];
    // A venue model of e2e/lib/venues.js that answers the account and order requests (and the
    // private stream) of trading tabs; `orderPaths` are never given a random REST fault, and while
    // `orderOutage` is on each order request has its connection cut without an answer.
    this.delegate = null;
    this.orderPaths = [];
    this.privatePaths = [];
    this.orderOutage = false;
    this.outageCuts = 0;
    this.cutOrders = [];  // { at, body } of each order request cut
    this.framesSent = 0;
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    this.server.on('clientError', (err, socket) => socket.destroy());
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      this.timer = this.framesPerSecond > 0
        ? setInterval(() => this.pushOne(), Math.max(1, Math.round(1000 / this.framesPerSecond)))
        : setInterval(() => this.push(), this.pushMs);
      resolve();
    }));
  }

  close() {
    clearInterval(this.timer);
    for (const p of this.peers) p.socket.destroy();
    for (const sock of this.privateSockets || []) sock.destroy();
    return new Promise((resolve) => { this.server.closeAllConnections(); this.server.close(resolve); });
  }

  setBook(symbol, book) {
    this.books.set(symbol, { ...book });
  }

  // ---- REST: the faults when armed, else an empty success the connectors read as "nothing" ----
  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = new URL(req.url, 'http://stand-in').pathname;
      const entry = { path, at: Date.now(), status: 200 };
      this.rest.push(entry);
      const orderPath = this.orderPaths.includes(path);
      if (orderPath && this.orderOutage) {
        this.outageCuts += 1;
        this.cutOrders.push({ at: Date.now(), body: Buffer.concat(chunks).toString('utf8') });
        req.socket.destroy();
        return undefined;
      }
      const fault = orderPath ? undefined : this.pending.rest.shift();
      const answer = (status, body, headers = {}) => {
        entry.status = status;
        if (res.destroyed) return;
        res.writeHead(status, { 'content-type': 'application/json', ...headers });
        res.end(typeof body === 'string' ? body : JSON.stringify(body));
      };
      if (fault !== undefined) this.faults.push({ kind: fault, at: Date.now(), path });
      if (fault === 'rest429') return answer(429, { code: -1003, msg: 'Too many requests.' }, { 'retry-after': '2' });
      if (fault === 'rest418') return answer(418, { code: -1003, msg: 'Way too many requests; IP banned.' }, { 'retry-after': '5' });
      if (fault === 'restskew') {
        const a = skewAnswer(this.family);
        return answer(a.status, a.body);
      }
      if (this.delegate !== null && this.delegate.handle(req, res, Buffer.concat(chunks).toString('utf8')) === true) return undefined;
      const body = this.restBody(path);
      if (fault === 'restslow') {
        setTimeout(() => answer(body.status, body.body), 3000);
        return undefined;
      }
      return answer(body.status, body.body);
    });
  }

  restBody(path) {
    if (this.family.id === 'gmofx' && path.startsWith('/v8/finance/chart/')) {
      const price = path.includes('TWD') ? 0.03125 : 100;
      return { status: 200, body: { chart: { result: [{ meta: { regularMarketPrice: price } }], error: null } } };
    }
    if (this.family.id === 'gmofx' && path === '/public/v1/ticker') {
      return { status: 200, body: { status: 0, data: [{ symbol: 'USD_JPY', ask: '100.001', bid: '99.999', status: 'OPEN' }] } };
    }
    if (this.family.id === 'kucoin' && path === '/api/v1/bullet-public') {
      return { status: 200, body: { code: '200000', data: { token: 'stand-in-token', instanceServers: [{
        endpoint: `ws://127.0.0.1:${this.port}/endpoint`, encrypt: false, protocol: 'websocket', pingInterval: 18000,
        pingTimeout: 10000 }] } } };
    }
    if (this.family.id === 'binance_usdm' && path === '/fapi/v1/exchangeInfo') {
      return { status: 200, body: { timezone: 'UTC', serverTime: Date.now(), symbols: [...this.books.keys()].map((symbol) => ({
        symbol, status: 'TRADING', contractType: 'PERPETUAL', deliveryDate: 4133404800000, filters: [] })) } };
    }
    if ((this.family.id === 'binance_usdm' && path === '/fapi/v1/ticker/bookTicker') ||
        (this.family.id === 'binance_spot' && path === '/api/v3/ticker/bookTicker')) {
      return { status: 400, body: { code: -1121, msg: 'Invalid symbol.' } };
    }
    return { status: 404, body: { error: 'not here' } };
  }

  // ---- streams ----
  // The stream link a path belongs to: the path itself, or one name for every address of a stream
  // that carries its symbols in the address.
  linkOf(path) {
    return this.protocol.linkOf ? this.protocol.linkOf(path) : path;
  }

  upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://stand-in');
    const link = this.linkOf(url.pathname);
    if (this.privatePaths.includes(url.pathname)) {
      // An account's private stream: the venue model logs it in, unless a close at log-in is due.
      // The client counts it up from the start of its pass, before the connect.
      const opened = Date.now();
      const record = { path: url.pathname, link, opened, up: opened, closed: null, cause: null, subscribed: 1, frames: 0 };
      this.connections.push(record);
      this.privateSockets = (this.privateSockets || []).filter((x) => !x.destroyed).concat([socket]);
      socket.on('close', () => { if (record.closed === null) record.closed = Date.now(); });
      closeWithClient(socket, record);
      if (this.pending.closeLogin > 0) {
        this.pending.closeLogin -= 1;
        record.cause = 'close-login';
        this.faults.push({ kind: 'close-login', at: Date.now(), path: url.pathname, link, connection: record });
        const peer = acceptUpgrade(req, socket, head);
        if (peer !== null) peer.on('text', () => peer.close());
        return;
      }
      if (!this.delegate.upgrade(req, socket, head)) socket.destroy();
      return;
    }
    if (this.pending.refuse429 > 0) {
      this.pending.refuse429 -= 1;
      this.arrived('refuse429');
      const refusal = { path: url.pathname, link, at: Date.now(), kind: 'refuse429' };
      this.refused.push(refusal);
      this.faults.push({ kind: 'refuse429', at: refusal.at, path: url.pathname, link, refusal });
      socket.end('HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const peer = acceptUpgrade(req, socket, head);
    if (peer === null) return;
    // `up`: when the client's opening was over, as the stand-in sees it: its first subscription (at
    // the connect where the symbols ride in the address).
    const record = { path: url.pathname, link, opened: Date.now(), up: null, closed: null, cause: null, subscribed: 0, frames: 0 };
    this.connections.push(record);
    closeWithClient(socket, record);
    peer.record = record;
    peer.path = url.pathname;
    peer.symbols = new Set();
    peer.kinds = new Map();
    peer.seq = 1;
    peer.stalled = false;
    peer.sendBinary = (bytes) => peer.write(0x2, bytes);
    peer.subscribe = (symbol, key) => {
      if (record.up === null) record.up = Date.now();
      peer.symbols.add(symbol);
      if (key) peer.kinds.set(symbol, key);
      record.subscribed += 1;
    };
    const closeSub = this.pending.closeSub > 0;
    if (closeSub) {
      this.pending.closeSub -= 1;
      this.arrived('close-sub');
      this.faults.push({ kind: 'close-sub', at: Date.now(), path: url.pathname, link, connection: record });
      record.cause = 'close-sub';
    }
    this.peers.add(peer);
    peer.on('close', () => {
      this.peers.delete(peer);
      if (record.closed === null) record.closed = Date.now();
    });
    if (this.protocol.welcome && !closeSub) this.protocol.welcome(peer);
    if (this.protocol.keysInUrl) {
      if (this.protocol.keysOf) for (const k of this.protocol.keysOf(url)) peer.subscribe(k);
      else for (const s of (url.searchParams.get('streams') || '').split('/')) if (s) peer.subscribe(s.split('@')[0].toUpperCase());
      if (closeSub) {
        peer.close();
        return;
      }
    }
    peer.on('text', (text) => {
      if (peer.stalled) return;
      if (closeSub) {
        peer.close();
        return;
      }
      this.protocol.onText(peer, text);
    });
  }

  // One frame out, gzipped in a binary frame where the venue sends them so.
  sendFrame(peer, text) {
    if (this.protocol.binary) peer.sendBinary(zlib.gzipSync(text));
    else peer.send(text);
  }

  push() {
    for (const peer of this.peers) {
      if (peer.stalled || peer.closed) continue;
      for (const symbol of peer.symbols) {
        const book = this.books.get(symbol);
        if (!book) continue;
        for (const frame of this.protocol.frames(symbol, book, peer)) {
          this.sendFrame(peer, frame);
          peer.record.frames += 1;
          this.framesSent += 1;
        }
        peer.seq += 1;
      }
    }
  }

  pushOne() {
    const slots = [];
    for (const peer of this.peers) {
      if (peer.stalled || peer.closed) continue;
      for (const symbol of peer.symbols) if (this.books.has(symbol)) slots.push([peer, symbol]);
    }
    if (slots.length === 0) return;
    const [peer, symbol] = slots[this.turn % slots.length];
    // The book moves a little, so that every frame is a change the server applies.
    const book = this.books.get(symbol);
    if (book.base === undefined) book.base = book.bid;
    book.phase = ((book.phase || 0) + 1) % 10;
    book.bid = book.base + book.phase * 0.0001;
    book.ask = book.bid + 0.01;
    const frames = this.protocol.frames(symbol, book, peer);
    const frame = frames[Math.floor(this.turn / slots.length) % frames.length];
    this.turn += 1;
    this.sendFrame(peer, frame);
    peer.seq += 1;
    peer.record.frames += 1;
    this.framesSent += 1;
  }

  // A connection came for an armed fault.
  arrived(kind) {
    const i = this.awaiting.findIndex((a) => a.kind === kind);
    if (i >= 0) this.awaiting.splice(i, 1);
  }

  livePeers() {
    return [...this.peers].filter((p) => !p.stalled && !p.closed);
  }

  // Arms or applies one fault; false when it cannot apply now (no live connection for a stream fault).
  inject(kind, pick) {
    const at = Date.now();
    if (REST_FAULTS.includes(kind)) {
      this.pending.rest.push(kind);
      return true;
    }
    if (kind === 'close-sub' || kind === 'refuse429') {
      // Armed for the next connection; the live one (if any) is dropped so that one comes.
      if (kind === 'close-sub') this.pending.closeSub += 1;
      else this.pending.refuse429 += 1;
      const live = this.livePeers();
      if (live.length > 0) {
        const peer = live[Math.floor(pick * live.length)];
        peer.record.cause = `drop-for-${kind}`;
        peer.socket.destroy();
        this.awaiting.push({ kind, at });
      }
      return true;
    }
    if (kind === 'close-login') {
      if (this.privatePaths.length === 0) return false;
      // The next log-in: the live private stream is dropped so that one comes at once.
      this.pending.closeLogin += 1;
      for (const c of this.connections) if (this.privatePaths.includes(c.path) && c.closed === null && c.cause === null) c.cause = 'drop-for-login';
      for (const sock of this.privateSockets || []) sock.destroy();
      return true;
    }
    const live = this.livePeers();
    if (live.length === 0) return false;
    const peer = live[Math.floor(pick * live.length)];
    const record = { kind, at, path: peer.path, link: peer.record.link, connection: peer.record };
    if (kind === 'drop') {
      peer.record.cause = 'drop';
      peer.socket.destroy();
    } else if (kind === 'halfopen') {
      // Nothing answered or sent from now on (what arrives is dropped unread, pings included); the
      // socket stays open until the client gives up on it, and its close is still seen.
      peer.record.cause = 'halfopen';
      peer.stalled = true;
      peer.take = () => {};
      peer.write = () => {};
    } else {
      const sample = [...peer.symbols].map((s) => this.books.get(s) && this.protocol.frames(s, this.books.get(s), peer)[0])
        .find((f) => f);
      let text;
      if (kind === 'garbage') text = '\u0001\u0002 not json {{{ ]]';
      else if (kind === 'truncated') text = sample ? sample.slice(0, Math.floor(sample.length / 2)) : '{"topic":"tick';
      else text = sample ? sample.replace(/"(\d+(?:\.\d+)?)"/, at % 2 ? '"nan"' : '"inf"') : '{"p":"nan"}';
      if (this.protocol.binary && kind === 'garbage') peer.sendBinary(Buffer.from([0x1f, 0x8b, 0x08, 0x00, 0x42, 0x42, 0x42]));
      else if (this.protocol.binary && kind === 'truncated') {
        const gz = zlib.gzipSync(sample || text);
        peer.sendBinary(gz.subarray(0, Math.floor(gz.length / 2)));
      } else this.sendFrame(peer, text);
    }
    this.faults.push(record);
    return true;
  }
}

// Every family's stand-in; `urls()` gives the endpoint entries for startServer.
// `framesPerSecond`, when given, replaces the push of every book every `pushMs` by a steady rate of
// single frames per family. With `trading`, the Bybit and OKX families answer account, order and
// private-stream requests through the venue models of e2e/lib/venues.js (`trading.bybit`,
// `trading.okx`, with their `orders`).
async function createFaultVenues({ pushMs = 200, framesPerSecond = 0, trading = false } = {}) {
  const families = new Map();
  for (const f of FAMILIES) {
    const s = new FamilyStandIn(f, { pushMs, framesPerSecond });
    await s.listen();
    families.set(f.id, s);
  }
  families.get('gmofx').setBook('USD_JPY', { bid: 99.999, ask: 100.001, mark: 100 });
  let models = null;
  if (trading) {
    models = createVenues({ pushMs: 1000 });
    const bybit = families.get('bybit');
    bybit.delegate = models.bybit;
    bybit.orderPaths = ['/v5/order/create'];
    bybit.privatePaths = ['/v5/private'];
    const okx = families.get('okx');
    okx.delegate = models.okx;
    okx.orderPaths = ['/api/v5/trade/order'];
  }
  return {
    families,
    trading: models,
    urls() {
      const out = {};
      for (const s of families.values()) {
        for (const e of s.family.entries) {
          const ws = e.includes('_WS');
          out[e] = `${ws ? 'ws' : 'http'}://127.0.0.1:${s.port}${e === 'BITOPRO_REST' ? '/v3' : ''}`;
        }
      }
      return out;
    },
    framesSent() {
      let n = 0;
      for (const s of families.values()) n += s.framesSent;
      return n;
    },
    async close() {
      if (models !== null) models.stop();
      for (const s of families.values()) await s.close();
    },
  };
}

// Tab records over the variants: tab i pairs variant i with variant i+1 (mod the count), so every
// variant is side A of one tab and side B of another; `count` tabs in all, repeating the cycle.
function soakTabs(count) {
  const tabs = [];
  for (let i = 0; i < count; i++) {
    const a = VARIANTS[i % VARIANTS.length];
    const b = VARIANTS[(i + 1) % VARIANTS.length];
    tabs.push({
      name: `SOAK${i}`, token: `SOAK${i}`, account_id_a: '', account_id_b: '', symbol_a: a.symbol(i), symbol_b: b.symbol(i),
      product_type_a: a.product, product_type_b: b.product, size1: '100', size2: '100', threshold1: '0.3',
      threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0', exchange_type_a: a.exchange,
      exchange_type_b: b.exchange,
    });
  }
  return tabs;
}

// Books for every tab side, on the family that streams it.
function setSoakBooks(venues, tabs) {
  tabs.forEach((t, i) => {
    for (const [exchange, symbol] of [[t.exchange_type_a, t.symbol_a], [t.exchange_type_b, t.symbol_b]]) {
      const v = VARIANTS.find((x) => x.exchange === exchange);
      const price = 10 + i;
      venues.families.get(v.family).setBook(symbol, { bid: price, ask: price + 0.01, mark: price + 0.005 });
    }
  });
}

module.exports = { createFaultVenues, soakTabs, setSoakBooks, FAMILIES, VARIANTS, STREAM_FAULTS, REST_FAULTS };
