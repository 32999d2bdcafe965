// Loopback stand-ins of the venues the trading pages trade on, for the browser tests: Bybit (v5,
// linear perpetuals), OKX (v5, swaps) and the public side of Binance USD-M (book tickers, mark
// prices, exchangeInfo with its restriction filters). Each keeps a small market model, and Bybit
// and OKX an account model, that a test sets:
//
// - books: Bybit's public ticker stream (linear) and first-level book stream (spot) and OKX's
//   books, tickers and mark-price channels push the current book of every subscribed symbol every
//   `pushMs`; a symbol can be kept silent;
// - accounts, keyed by API key: balances and positions answered to the REST polls (and pushed on
//   Bybit's private stream); every signed request is checked against the account's secret, and an
//   unknown key or a wrong signature gets the venue's refusal;
// - instruments and funding: the answers of the minimum-order refresh and the funding pollers;
// - orders: every order request is recorded (`orders`) and answered by `orderAnswer(order)` when a
//   test sets one (a status and a body), else accepted; an accepted market order is filled at the
//   book's touch, and when `fillOrders` is on it also changes the account's position.
//
// - the USD/JPY quote of the FX service's REST ticker, when `usdjpy` is set.
//
// `hooks()` gives the { handle, upgrade } pair of the harness's startServer; `prepare(...)` places
// the accounts (the encrypted credential store with its key) and a configuration file before the
// server starts, so that the accounts' threads and the background jobs that depend on the accounts
// run from the start as they do for a trader.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { EventEmitter } = require('node:events');

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// ---- a minimal WebSocket server side (RFC 6455): text frames, ping/pong, close ----

class Peer extends EventEmitter {
  constructor(socket, head) {
    super();
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.closed = false;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.take(chunk));
    socket.on('close', () => this.finish());
    socket.on('error', () => this.finish());
    if (head && head.length > 0) this.take(head);
  }

  finish() {
    if (this.closed) return;
    this.closed = true;
    this.emit('close');
  }

  take(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const b0 = this.buffer[0];
      const b1 = this.buffer[1];
      let length = b1 & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (b1 & 0x80) !== 0;
      const need = offset + (masked ? 4 : 0) + length;
      if (this.buffer.length < need) return;
      let payload = this.buffer.subarray(offset + (masked ? 4 : 0), need);
      if (masked) {
        const mask = this.buffer.subarray(offset, offset + 4);
        payload = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
      }
      this.buffer = this.buffer.subarray(need);
      this.frame(b0 & 0x80, b0 & 0x0f, payload);
    }
  }

  frame(fin, opcode, payload) {
    if (opcode === 0x9) {
      this.write(0xa, payload);
    } else if (opcode === 0x8) {
      this.write(0x8, payload.subarray(0, 2));
      this.socket.end();
    } else if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) {
      this.fragments.push(payload);
      if (!fin) return;
      const text = Buffer.concat(this.fragments).toString('utf8');
      this.fragments = [];
      this.emit('text', text);
    }
  }

  write(opcode, payload) {
    if (this.closed || this.socket.destroyed) return;
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, payload.length]);
    } else if (payload.length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 126;
      header.writeUInt16BE(payload.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.socket.write(Buffer.concat([header, payload]));
  }

  send(text) {
    this.write(0x1, Buffer.from(text, 'utf8'));
  }

  close() {
    this.write(0x8, Buffer.from([0x03, 0xe8]));
    this.socket.end();
    this.finish();
  }
}

function acceptUpgrade(req, socket, head) {
  const key = req.headers['sec-websocket-key'];
  if (typeof key !== 'string') {
    socket.destroy();
    return null;
  }
  const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  return new Peer(socket, head);
}

// ---- shared bits ----

function sendJson(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(text);
}

function hmac(secret, text, encoding) {
  return crypto.createHmac('sha256', secret).update(text, 'utf8').digest(encoding);
}

// Plain decimal text of a number, as the venues write their figures.
function dec(v) {
  if (v === undefined || v === null) return '0';
  const n = Number(v);
  if (!Number.isFinite(n)) return '0';
  const text = String(n);
  return /e/i.test(text) ? n.toFixed(12).replace(/0+$/, '').replace(/\.$/, '') : text;
}

let orderSeq = 1000;

// The common model of one venue: symbols with their books, accounts by API key, orders.
class Venue {
  constructor(name, options) {
    this.name = name;
    this.pushMs = options.pushMs;
    this.books = new Map();
    this.silent = new Set();
    this.instruments = new Map();
    this.fundings = new Map();
    this.accounts = new Map();
    this.orders = [];
    this.orderAnswer = null;
    this.fillOrders = false;
    this.peers = new Set();
  }

  // A symbol's book: bid, bidSize, ask, askSize (top of book) or bids/asks ([[price, size], ...],
  // best first), mark, index, openInterest (base units), openInterestValue (USDT).
  setBook(symbol, book) {
    const b = { ...book };
    if (Array.isArray(b.bids) && b.bids.length > 0 && b.bid === undefined) [b.bid, b.bidSize] = b.bids[0];
    if (Array.isArray(b.asks) && b.asks.length > 0 && b.ask === undefined) [b.ask, b.askSize] = b.asks[0];
    this.books.set(symbol, b);
  }

  // A symbol whose stream stays quiet (subscriptions are accepted, nothing is pushed).
  setSilent(symbol, silent = true) {
    if (silent) this.silent.add(symbol);
    else this.silent.delete(symbol);
  }

  setInstrument(symbol, instrument) {
    this.instruments.set(symbol, { ...instrument });
  }

  // rate, next (ms of the next settlement), intervalHours.
  setFunding(symbol, funding) {
    this.fundings.set(symbol, { ...funding });
  }

  // apiKey -> { secret, passphrase, balances: [{currency, equity, available, upl}],
  // positions: [{symbol, side: 'long'|'short', size, entry, upl, realized, leverage, liq}] }.
  setAccount(apiKey, account) {
    this.accounts.set(apiKey, { balances: [], positions: [], ...account });
    this.accountChanged(apiKey);
  }

  updateAccount(apiKey, change) {
    Object.assign(this.accounts.get(apiKey), change);
    this.accountChanged(apiKey);
  }

  accountChanged() {}

  // The recorded order, answered by orderAnswer when it gives an answer, else filled.
  takeOrder(apiKey, order) {
    const recorded = { venue: this.name, apiKey, at: Date.now(), id: String(++orderSeq), ...order };
    this.orders.push(recorded);
    const answer = this.orderAnswer === null ? null : this.orderAnswer(recorded);
    if (answer) {
      recorded.refused = answer;
      return { refused: answer };
    }
    const book = this.books.get(order.symbol) || {};
    recorded.price = Number(order.buy ? book.ask : book.bid) || 0;
    if (this.fillOrders) this.fill(apiKey, order.symbol, order.buy, order.quantity, recorded.price);
    return { order: recorded };
  }

  fill(apiKey, symbol, buy, quantity, price) {
    const account = this.accounts.get(apiKey);
    if (!account) return;
    const signedQty = buy ? quantity : -quantity;
    const positions = account.positions.slice();
    const at = positions.findIndex((p) => p.symbol === symbol);
    const old = at < 0 ? null : positions[at];
    const held = old === null ? 0 : (old.side === 'long' ? old.size : -old.size);
    const next = held + signedQty;
    // Adding averages the entry, reducing keeps it, a new or flipped position enters at the price.
    let entry = price;
    if (old !== null && Math.sign(held) === Math.sign(next))
      entry = Math.abs(next) > Math.abs(held) ? (old.entry * Math.abs(held) + price * quantity) / Math.abs(next) : old.entry;
    const updated = Math.abs(next) < 1e-12 ? null : {
      ...(old || { leverage: 5, upl: 0, realized: 0, liq: 0 }), symbol, side: next > 0 ? 'long' : 'short',
      size: Math.abs(next), entry,
    };
    if (at >= 0) positions.splice(at, 1);
    if (updated !== null) positions.push(updated);
    // A closed position is pushed once more with size 0, as the venues' private streams do.
    this.updateAccount(apiKey, { positions, closed: updated === null && old !== null ? [old] : [] });
  }

  // Sends the current frames of every subscribed symbol to every peer.
  pushAll() {
    for (const peer of this.peers) {
      for (const symbol of peer.symbols) {
        if (this.silent.has(symbol) || !this.books.has(symbol)) continue;
        for (const frame of this.marketFrames(symbol, peer)) peer.send(frame);
      }
    }
  }

  addPeer(peer) {
    peer.symbols = new Set();
    this.peers.add(peer);
    peer.on('close', () => this.peers.delete(peer));
  }

  start() {
    this.timer = setInterval(() => this.pushAll(), this.pushMs);
    this.timer.unref();
  }

  stop() {
    clearInterval(this.timer);
    for (const peer of this.peers) peer.close();
  }
}

// ---- Bybit v5 ----

class Bybit extends Venue {
  constructor(options) {
    super('bybit', options);
    this.privatePeers = new Map();
  }

  refusal(code, message) {
    return { retCode: code, retMsg: message, result: {}, retExtInfo: {}, time: Date.now() };
  }

  ok(result) {
    return { retCode: 0, retMsg: 'OK', result, retExtInfo: {}, time: Date.now() };
  }

  // The account of a signed request, or null when the key or the signature does not match.
  signedAccount(req, payload) {
    const key = req.headers['x-bapi-api-key'];
    const account = this.accounts.get(key);
    if (!account) return null;
    const expected = hmac(account.secret, `${req.headers['x-bapi-timestamp']}${key}${req.headers['x-bapi-recv-window']}${payload}`, 'hex');
    return expected === req.headers['x-bapi-sign'] ? { key, account } : null;
  }

  tickerOf(symbol) {
    const b = this.books.get(symbol);
    const f = this.fundings.get(symbol) || {};
    return {
      symbol, bid1Price: dec(b.bid), bid1Size: dec(b.bidSize), ask1Price: dec(b.ask), ask1Size: dec(b.askSize),
      lastPrice: dec(((Number(b.bid) || 0) + (Number(b.ask) || 0)) / 2), markPrice: dec(b.mark), indexPrice: dec(b.index),
      fundingRate: dec(f.rate), nextFundingTime: dec(f.next), openInterest: dec(b.openInterest),
      openInterestValue: dec(b.openInterestValue),
    };
  }

  positionRow(p) {
    return {
      symbol: p.symbol, side: p.side === 'long' ? 'Buy' : 'Sell', size: dec(p.size), avgPrice: dec(p.entry),
      unrealisedPnl: dec(p.upl), curRealisedPnl: dec(p.realized), leverage: dec(p.leverage || 5), liqPrice: dec(p.liq),
      tradeMode: 0, positionIdx: 0,
    };
  }

  walletRows(account) {
    return [{
      accountType: 'UNIFIED',
      coin: account.balances.map((b) => ({
        coin: b.currency, equity: dec(b.equity), walletBalance: dec(b.equity), availableToWithdraw: dec(b.available),
        unrealisedPnl: dec(b.upl),
      })),
    }];
  }

  handle(req, res, body) {
    const url = new URL(req.url, 'http://stand-in');
    const p = url.pathname;
    const q = url.searchParams;
    if (p === '/v5/market/tickers') {
      const symbol = q.get('symbol');
      const names = symbol === null ? [...this.books.keys()] : this.books.has(symbol) ? [symbol] : [];
      sendJson(res, 200, this.ok({ category: q.get('category'), list: names.map((s) => this.tickerOf(s)) }));
      return true;
    }
    if (p === '/v5/market/instruments-info') {
      const symbol = q.get('symbol');
      const list = [];
      if (q.get('status') === null) {
        for (const [name, i] of this.instruments) {
          if (symbol !== null && name !== symbol) continue;
          list.push({
            symbol: name, contractType: 'LinearPerpetual', status: 'Trading', deliveryTime: i.delivery ? String(i.delivery) : '0',
            fundingInterval: (i.fundingIntervalMinutes || 480), upperFundingRate: '0.02', lowerFundingRate: '-0.02',
            lotSizeFilter: { minOrderQty: dec(i.minOrderQty), qtyStep: dec(i.qtyStep), minNotionalValue: dec(i.minNotionalValue) },
          });
        }
      }
      sendJson(res, 200, this.ok({ category: 'linear', list, nextPageCursor: '' }));
      return true;
    }
    if (p.startsWith('/v5/market/')) {
      sendJson(res, 200, this.ok({ category: q.get('category'), list: [] }));
      return true;
    }
    if (!p.startsWith('/v5/')) return false;
    const signed = this.signedAccount(req, req.method === 'GET' ? url.search.slice(1) : body);
    if (signed === null) {
      sendJson(res, 401, this.refusal(10003, 'API key is invalid.'));
      return true;
    }
    if (p === '/v5/account/wallet-balance') {
      sendJson(res, 200, this.ok({ list: this.walletRows(signed.account) }));
    } else if (p === '/v5/position/list') {
      sendJson(res, 200, this.ok({ category: 'linear', list: signed.account.positions.map((x) => this.positionRow(x)), nextPageCursor: '' }));
    } else if (p === '/v5/position/set-leverage') {
      sendJson(res, 200, this.refusal(110043, 'leverage not modified'));
    } else if (p === '/v5/order/create') {
      const o = JSON.parse(body);
      const taken = this.takeOrder(signed.key, {
        symbol: o.symbol, buy: o.side === 'Buy', quantity: Number(o.qty), reduceOnly: o.reduceOnly === true, body: o,
      });
      if (taken.refused) sendJson(res, taken.refused.status, taken.refused.body);
      else sendJson(res, 200, this.ok({ orderId: taken.order.id, orderLinkId: '' }));
    } else if (p === '/v5/execution/list') {
      const order = this.orders.find((o) => o.id === q.get('orderId') && !o.refused);
      const list = order ? [{ execPrice: dec(order.price), execQty: dec(order.quantity), execFee: dec(order.price * order.quantity * 0.00055), feeCurrency: 'USDT' }] : [];
      sendJson(res, 200, this.ok({ category: 'linear', list, nextPageCursor: '' }));
    } else {
      sendJson(res, 200, this.ok({ list: [] }));
    }
    return true;
  }

  // The linear stream pushes tickers, the spot stream the first level of the book.
  marketFrames(symbol, peer) {
    if (peer !== undefined && peer.kind === 'spot') {
      const b = this.books.get(symbol);
      const data = { s: symbol, b: b.bid === undefined ? [] : [[dec(b.bid), dec(b.bidSize)]], a: b.ask === undefined ? [] : [[dec(b.ask), dec(b.askSize)]], u: 1 };
      return [JSON.stringify({ topic: `orderbook.1.${symbol}`, type: 'snapshot', data, ts: Date.now() })];
    }
    return [JSON.stringify({ topic: `tickers.${symbol}`, type: 'snapshot', data: this.tickerOf(symbol), cs: 1, ts: Date.now() })];
  }

  upgrade(req, socket, head) {
    const p = new URL(req.url, 'http://stand-in').pathname;
    if (p === '/v5/public/linear' || p === '/v5/public/spot') {
      const peer = acceptUpgrade(req, socket, head);
      if (peer === null) return true;
      this.addPeer(peer);
      peer.kind = p === '/v5/public/spot' ? 'spot' : 'linear';
      peer.on('text', (text) => {
        const m = JSON.parse(text);
        if (m.op === 'ping') {
          peer.send(JSON.stringify({ op: 'pong', success: true, ret_msg: 'pong' }));
          return;
        }
        for (const topic of m.args || []) {
          const symbol = String(topic).replace(/^(tickers|orderbook\.1)\./, '');
          if (m.op === 'subscribe') peer.symbols.add(symbol);
          if (m.op === 'unsubscribe') peer.symbols.delete(symbol);
        }
        peer.send(JSON.stringify({ op: m.op, success: true, ret_msg: '', conn_id: 'stand-in' }));
      });
      return true;
    }
    if (p === '/v5/private') {
      const peer = acceptUpgrade(req, socket, head);
      if (peer === null) return true;
      peer.on('text', (text) => this.privateText(peer, JSON.parse(text)));
      peer.on('close', () => {
        for (const [key, peers] of this.privatePeers) peers.delete(peer);
      });
      return true;
    }
    return false;
  }

  privateText(peer, m) {
    if (m.op === 'ping') {
      peer.send(JSON.stringify({ op: 'pong', success: true }));
    } else if (m.op === 'auth') {
      const [key, expires, signature] = m.args || [];
      const account = this.accounts.get(key);
      const ok = account !== undefined && hmac(account.secret, `GET/realtime${expires}`, 'hex') === signature;
      peer.send(JSON.stringify({ op: 'auth', success: ok, ret_msg: ok ? '' : 'Invalid apikey', conn_id: 'stand-in' }));
      if (ok) peer.key = key;
    } else if (m.op === 'subscribe' && peer.key !== undefined) {
      peer.send(JSON.stringify({ op: 'subscribe', success: true, ret_msg: '', conn_id: 'stand-in' }));
      if (!this.privatePeers.has(peer.key)) this.privatePeers.set(peer.key, new Set());
      this.privatePeers.get(peer.key).add(peer);
      this.pushAccount(peer, this.accounts.get(peer.key));
    }
  }

  pushAccount(peer, account) {
    peer.send(JSON.stringify({ topic: 'wallet', creationTime: Date.now(), data: this.walletRows(account) }));
    const rows = account.positions.map((x) => this.positionRow(x));
    for (const gone of account.closed || []) rows.push({ ...this.positionRow(gone), size: '0' });
    peer.send(JSON.stringify({ topic: 'position', creationTime: Date.now(), data: rows }));
  }

  accountChanged(apiKey) {
    const peers = this.privatePeers.get(apiKey);
    if (!peers) return;
    for (const peer of peers) this.pushAccount(peer, this.accounts.get(apiKey));
  }
}

// ---- OKX v5 ----

class Okx extends Venue {
  constructor(options) {
    super('okx', options);
  }

  ok(data) {
    return { code: '0', msg: '', data };
  }

  signedAccount(req, url, body) {
    const key = req.headers['ok-access-key'];
    const account = this.accounts.get(key);
    if (!account || req.headers['ok-access-passphrase'] !== account.passphrase) return null;
    const expected = hmac(account.secret, `${req.headers['ok-access-timestamp']}${req.method}${url.pathname}${url.search}${body}`, 'base64');
    return expected === req.headers['ok-access-sign'] ? { key, account } : null;
  }

  instrumentOf(symbol) {
    const i = this.instruments.get(symbol) || { ctVal: 1, lotSz: 1, minSz: 1 };
    return { instId: symbol, instType: 'SWAP', ctVal: dec(i.ctVal), lotSz: dec(i.lotSz), minSz: dec(i.minSz), state: 'live' };
  }

  contractValue(symbol) {
    return Number(this.instrumentOf(symbol).ctVal) || 1;
  }

  handle(req, res, body) {
    const url = new URL(req.url, 'http://stand-in');
    const p = url.pathname;
    const q = url.searchParams;
    if (!p.startsWith('/api/v5/')) return false;
    if (p === '/api/v5/public/instruments') {
      const id = q.get('instId');
      const list = id !== null ? (this.instruments.has(id) ? [this.instrumentOf(id)] : [])
        : [...this.instruments.keys()].map((s) => this.instrumentOf(s));
      sendJson(res, 200, this.ok(list));
      return true;
    }
    if (p === '/api/v5/public/funding-rate') {
      const id = q.get('instId');
      const f = this.fundings.get(id);
      sendJson(res, 200, this.ok(f ? [{
        instId: id, instType: 'SWAP', fundingRate: dec(f.rate), fundingTime: dec(f.next),
        nextFundingTime: dec((f.next || 0) + (f.intervalHours || 8) * 3600000), maxFundingRate: '0.015', minFundingRate: '-0.015',
      }] : []));
      return true;
    }
    if (p === '/api/v5/public/open-interest') {
      const id = q.get('instId');
      const b = this.books.get(id);
      sendJson(res, 200, this.ok(b ? [{ instId: id, oi: '0', oiCcy: dec(b.openInterest), oiUsd: dec(b.openInterestValue) }] : []));
      return true;
    }
    if (p === '/api/v5/market/tickers') {
      sendJson(res, 200, this.ok([...this.books.keys()].map((id) => {
        const b = this.books.get(id);
        return { instId: id, instType: 'SWAP', bidPx: dec(b.bid), bidSz: dec(b.bidSize), askPx: dec(b.ask), askSz: dec(b.askSize) };
      })));
      return true;
    }
    if (p.startsWith('/api/v5/public/') || p.startsWith('/api/v5/market/')) {
      sendJson(res, 200, this.ok([]));
      return true;
    }
    const signed = this.signedAccount(req, url, req.method === 'GET' ? '' : body);
    if (signed === null) {
      sendJson(res, 401, { code: '50113', msg: 'Invalid Sign', data: [] });
      return true;
    }
    const account = signed.account;
    if (p === '/api/v5/account/balance') {
      sendJson(res, 200, this.ok([{
        totalEq: '0', details: account.balances.map((b) => ({ ccy: b.currency, eq: dec(b.equity), availBal: dec(b.available), upl: dec(b.upl) })),
      }]));
    } else if (p === '/api/v5/account/positions') {
      sendJson(res, 200, this.ok(account.positions.map((x) => ({
        instId: x.symbol, instType: 'SWAP', posSide: 'net', mgnMode: 'cross',
        pos: dec((x.side === 'long' ? 1 : -1) * x.size / this.contractValue(x.symbol)), avgPx: dec(x.entry), upl: dec(x.upl),
        realizedPnl: dec(x.realized), lever: dec(x.leverage || 5), liqPx: dec(x.liq),
      }))));
    } else if (p === '/api/v5/account/config') {
      sendJson(res, 200, this.ok([{ acctLv: '2', posMode: 'net_mode', uid: 'stand-in' }]));
    } else if (p === '/api/v5/account/set-leverage') {
      sendJson(res, 200, this.ok([{ lever: '5', mgnMode: 'cross' }]));
    } else if (p === '/api/v5/trade/order') {
      const o = JSON.parse(body);
      const taken = this.takeOrder(signed.key, {
        symbol: o.instId, buy: o.side === 'buy', quantity: Number(o.sz) * this.contractValue(o.instId), body: o,
      });
      if (taken.refused) sendJson(res, taken.refused.status, taken.refused.body);
      else sendJson(res, 200, this.ok([{ ordId: taken.order.id, clOrdId: '', sCode: '0', sMsg: 'Order placed', tag: '' }]));
    } else if (p === '/api/v5/trade/fills') {
      const order = this.orders.find((o) => o.id === q.get('ordId') && !o.refused);
      sendJson(res, 200, this.ok(order ? [{
        ordId: order.id, fillPx: dec(order.price), fillSz: dec(order.quantity / this.contractValue(order.symbol)),
        fee: dec(-order.price * order.quantity * 0.0005),
      }] : []));
    } else {
      sendJson(res, 200, this.ok([]));
    }
    return true;
  }

  marketFrames(symbol) {
    const b = this.books.get(symbol);
    const levels = (list) => (list || []).map(([price, size]) => [dec(price), dec(size), '0', '1']);
    const ts = String(Date.now());
    const frames = [];
    if (Array.isArray(b.bids) || Array.isArray(b.asks)) {
      frames.push(JSON.stringify({ arg: { channel: 'books', instId: symbol }, action: 'snapshot',
        data: [{ asks: levels(b.asks), bids: levels(b.bids), ts, checksum: 0 }] }));
    } else {
      frames.push(JSON.stringify({ arg: { channel: 'tickers', instId: symbol },
        data: [{ instId: symbol, bidPx: dec(b.bid), bidSz: dec(b.bidSize), askPx: dec(b.ask), askSz: dec(b.askSize), ts }] }));
    }
    if (b.mark !== undefined)
      frames.push(JSON.stringify({ arg: { channel: 'mark-price', instId: symbol }, data: [{ instId: symbol, markPx: dec(b.mark), ts }] }));
    return frames;
  }

  upgrade(req, socket, head) {
    const p = new URL(req.url, 'http://stand-in').pathname;
    if (p !== '/ws/v5/public') return false;
    const peer = acceptUpgrade(req, socket, head);
    if (peer === null) return true;
    this.addPeer(peer);
    peer.on('text', (text) => {
      if (text === 'ping') {
        peer.send('pong');
        return;
      }
      const m = JSON.parse(text);
      for (const arg of m.args || []) {
        if (m.op === 'subscribe') peer.symbols.add(arg.instId);
        if (m.op === 'unsubscribe') peer.symbols.delete(arg.instId);
        peer.send(JSON.stringify({ event: m.op, arg, connId: 'stand-in' }));
      }
    });
    return true;
  }
}

// ---- Binance USD-M: the public market and the restriction tables of exchangeInfo ----

// Accounts are not modelled here: a Binance account's polls are answered 404, which the server
// records as its fetch error.
class Binance extends Venue {
  constructor(options) {
    super('binance', options);
    this.riskControl = new Map();
  }

  // The POSITION_RISK_CONTROL side of a symbol ("LONG", "SHORT", ...).
  setRiskControl(symbol, side) {
    this.riskControl.set(symbol, side);
  }

  bookTicker(symbol) {
    const b = this.books.get(symbol);
    return { symbol, bidPrice: dec(b.bid), bidQty: dec(b.bidSize), askPrice: dec(b.ask), askQty: dec(b.askSize), time: Date.now() };
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    const p = url.pathname;
    if (p === '/fapi/v1/exchangeInfo') {
      const names = new Set([...this.books.keys(), ...this.riskControl.keys()]);
      const symbols = [...names].map((symbol) => ({
        symbol, status: 'TRADING', contractType: 'PERPETUAL', deliveryDate: 4133404800000,
        filters: this.riskControl.has(symbol)
          ? [{ filterType: 'POSITION_RISK_CONTROL', positionControlSide: this.riskControl.get(symbol) }] : [],
      }));
      sendJson(res, 200, { timezone: 'UTC', serverTime: Date.now(), symbols });
      return true;
    }
    if (p === '/fapi/v1/ticker/bookTicker') {
      const symbol = url.searchParams.get('symbol');
      if (!this.books.has(symbol) || this.silent.has(symbol)) sendJson(res, 400, { code: -1121, msg: 'Invalid symbol.' });
      else sendJson(res, 200, this.bookTicker(symbol));
      return true;
    }
    if (p === '/fapi/v1/klines') {
      // One-minute candles at the book's mid, the newest ending now: the divergence chart's series.
      const symbol = url.searchParams.get('symbol');
      const limit = Math.min(Number(url.searchParams.get('limit')) || 60, 60);
      if (!this.books.has(symbol)) {
        sendJson(res, 400, { code: -1121, msg: 'Invalid symbol.' });
        return true;
      }
      const b = this.books.get(symbol);
      const mid = dec((b.bid + b.ask) / 2);
      const last = Math.floor(Date.now() / 60000) * 60000;
      const rows = [];
      for (let i = limit - 1; i >= 0; i--) {
        const t = last - i * 60000;
        rows.push([t, mid, mid, mid, mid, '1', t + 59999, mid, 1, '0', '0', '0']);
      }
      sendJson(res, 200, rows);
      return true;
    }
    return false;
  }

  marketFrames(symbol, peer) {
    const b = this.books.get(symbol);
    const stream = symbol.toLowerCase();
    if (peer.kind === 'book') {
      return [JSON.stringify({ stream: `${stream}@bookTicker`, data: {
        e: 'bookTicker', u: 1, s: symbol, b: dec(b.bid), B: dec(b.bidSize), a: dec(b.ask), A: dec(b.askSize), T: Date.now(), E: Date.now(),
      } })];
    }
    const f = this.fundings.get(symbol) || {};
    return [JSON.stringify({ stream: `${stream}@markPrice@1s`, data: {
      e: 'markPriceUpdate', E: Date.now(), s: symbol, p: dec(b.mark), i: dec(b.index), r: dec(f.rate), T: f.next || 0,
    } })];
  }

  // The combined streams name their symbols in the address and in SUBSCRIBE frames.
  upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://stand-in');
    const kind = url.pathname === '/public/stream' ? 'book' : url.pathname === '/market/stream' ? 'mark' : null;
    if (kind === null) return false;
    const peer = acceptUpgrade(req, socket, head);
    if (peer === null) return true;
    this.addPeer(peer);
    peer.kind = kind;
    const symbolOf = (stream) => String(stream).split('@')[0].toUpperCase();
    for (const stream of (url.searchParams.get('streams') || '').split('/')) if (stream) peer.symbols.add(symbolOf(stream));
    peer.on('text', (text) => {
      const m = JSON.parse(text);
      for (const stream of m.params || []) {
        if (m.method === 'SUBSCRIBE') peer.symbols.add(symbolOf(stream));
        if (m.method === 'UNSUBSCRIBE') peer.symbols.delete(symbolOf(stream));
      }
      peer.send(JSON.stringify({ result: null, id: m.id }));
    });
    return true;
  }
}

// ---- the files a trader's machine holds ----

// The encrypted credential store of the data folder ".tolvek" under `home` with a fresh key:
// AES-256-GCM over {"accounts": {id: {id, exchange, label, fields}}}, nonce first, tag last.
function writeAccounts(home, accounts) {
  const dir = path.join(home, '.tolvek');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const key = crypto.randomBytes(32);
  fs.writeFileSync(path.join(dir, 'master.key'), key, { mode: 0o600 });
  const doc = { accounts: {} };
  for (const a of accounts) doc.accounts[a.id] = { id: a.id, exchange: a.exchange, label: a.label, fields: a.fields };
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const sealed = Buffer.concat([cipher.update(JSON.stringify(doc), 'utf8'), cipher.final()]);
  fs.writeFileSync(path.join(dir, 'credentials.enc'), Buffer.concat([nonce, sealed, cipher.getAuthTag()]), { mode: 0o600 });
}

// The configuration file of the working folder; `config` holds the members to write (tabs as
// TabConfig records, settings).
function writeConfig(work, config) {
  fs.writeFileSync(path.join(work, 'tolvek_config.json'), JSON.stringify(config, null, 2));
}

// ---- the set of stand-ins of one server ----

function createVenues({ pushMs = 200 } = {}) {
  const bybit = new Bybit({ pushMs });
  const okx = new Okx({ pushMs });
  const binance = new Binance({ pushMs });
  for (const v of [bybit, okx, binance]) v.start();
  const venues = {
    bybit,
    okx,
    binance,
    // Every order any venue received, in arrival order.
    get orders() {
      return bybit.orders.concat(okx.orders).sort((x, y) => x.at - y.at);
    },
    // The USD/JPY quote of the FX service's REST ticker (the server reads it once at start); null
    // leaves the rate unknown.
    usdjpy: null,
    hooks() {
      const fx = (req, res) => {
        if (venues.usdjpy === null || new URL(req.url, 'http://stand-in').pathname !== '/public/v1/ticker') return false;
        const quote = String(venues.usdjpy);
        sendJson(res, 200, { status: 0, data: [{ symbol: 'USD_JPY', ask: quote, bid: quote, timestamp: new Date().toISOString() }] });
        return true;
      };
      return {
        handle: (req, res, body) => fx(req, res) || bybit.handle(req, res, body) || okx.handle(req, res, body) || binance.handle(req, res),
        upgrade: (req, socket, head) =>
          bybit.upgrade(req, socket, head) || okx.upgrade(req, socket, head) || binance.upgrade(req, socket, head),
      };
    },
    // A prepare function for startServer: the accounts ({id, exchange, label, fields}) and the
    // configuration members.
    prepare({ accounts = [], config = null } = {}) {
      return ({ home, work }) => {
        if (accounts.length > 0) writeAccounts(home, accounts);
        if (config !== null) writeConfig(work, config);
      };
    },
    stop() {
      for (const v of [bybit, okx, binance]) v.stop();
    },
  };
  return venues;
}

module.exports = { createVenues, writeAccounts, writeConfig, acceptUpgrade };
