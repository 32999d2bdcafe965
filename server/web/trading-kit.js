// The mechanisms the trading pages share (the main trading screen, the simple trading page and the
// mobile view): requests, escaping, number and time formats, the token rules, the venues' product
// types, the reading of a tab's sides out of the snapshot (accounts, books, positions, balances,
// edges, funding), the Binance risk-control and delisting rules, the warning banners, the status
// log, render blocks and the /ws/state feed.
//
// Pure helpers hang on window.TradingKit directly; what reads the page's snapshot comes from
// TradingKit.create(options), whose `data` the page keeps current (state, accountList,
// symbolBlocks). The two trading screens (duzazeda.js and trade.js) are each built on
// TradingKit.createScreen(parts), which holds their page state and what they do alike with it
// (snapshot intake, reads, rendering, the tab bar and its tabs), each handing in its own parts.
(function () {
  'use strict';

  var RECONNECT_MS = 2000;
  var CONNECT_DEADLINE_MS = 10000;
  var DEFAULT_BLOCK_MS = 600;
  var TOAST_MS = 3000;
  var TOAST_FADE_MS = 300;
  var COPIED_MS = 800;
  var SETTLE_TOLERANCE_MS = 60000;

  var KEY_BAL_DIGITS = 'tolvek_balDigits';
  var KEY_POS_DIGITS = 'tolvek_posDigits';

  var BINANCE_FUTURES = window.TolvekPage.VENUES.BINANCE_FUTURES;
  var JPY_VENUES = window.TolvekPage.VENUES.JPY;
  var TWD_VENUES = window.TolvekPage.VENUES.TWD;
  var REASON_PREFIXES = [
    ['data_stale_reason', '⚠ '], ['delta_limit_reason', '⚠ '], ['oi_cap_reason', '⚠ OI Cap: '],
    ['prelaunch_reason', '⚠ PreLaunch: '], ['percent_price_reason', '⚠ PERCENT_PRICE: '],
    ['price_limit_reason', '⚠ PriceLimit: ']
  ];
  var FUTURES_ONLY = [['USDT-FUTURES', 'USDT-F']];
  var PRODUCT_TYPES = {
    grvt: FUTURES_ONLY, binance: FUTURES_ONLY, binance_perp: FUTURES_ONLY, kucoin_perp: FUTURES_ONLY,
    coinw: FUTURES_ONLY, bingx: FUTURES_ONLY,
    bitget: [['USDT-FUTURES', 'USDT-F'], ['USDC-FUTURES', 'USDC-F'], ['SPOT', 'Spot']],
    bitget_uta: [['USDT-FUTURES', 'USDT-F'], ['USDC-FUTURES', 'USDC-F'], ['COIN-FUTURES', 'COIN-F'], ['SPOT', 'Spot']],
    bybit: [['USDT-FUTURES', 'USDT-F'], ['SPOT', 'Spot']],
    binance_pm: [['USDT-FUTURES', 'USDT-F'], ['SPOT', 'Spot']],
    hyperliquid: [['USDT-FUTURES', 'Perp'], ['SPOT', 'Spot']],
    binance_spot: [['SPOT', 'Spot']],
    bitopro: [['SPOT', 'Spot (TWD)']],
    bitbank: [['SPOT', 'Spot (JPY)']],
    binance_japan: [['SPOT', 'Spot (JPY)']]
  };

  // ---- storage and requests ----

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // storage refused: the page goes on with its memory copy
    }
  }

  // The page-wide requests of theme.js. A refusal fails with the answer's `error` text, else
  // "HTTP {status}"; the deadline is the browser's own timer (platformTimer), as these pages'
  // requests have always been bounded.
  var P = window.TolvekPage;
  function getAnswer(url) {
    return P.getJson(url, { refusal: 'answer', platformTimer: true });
  }
  // A JSON request; resolves with the parsed answer (null for an empty or unreadable body), and
  // rejects on a status outside 2xx with the answer's error text.
  function sendJson(method, url, body) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return P.fetchWithin(url, init, function (r) {
      if (!r.ok) return P.refuse(r);
      return r.text().then(function (text) {
        try {
          return text === '' ? null : JSON.parse(text);
        } catch (e) {
          return null;
        }
      });
    }, undefined, true);
  }
  // A query string of the parameters, each part percent-encoded.
  function queryText(params) {
    return Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + '=' + encodeURIComponent(String(params[k]));
    }).join('&');
  }
  // Keeps a cache object at `max` entries at most: the oldest made go first.
  function boundCache(map, max) {
    var keys = Object.keys(map);
    for (var i = 0; i < keys.length - max; i++) delete map[keys[i]];
  }
  // Failed requests are not reported: the next snapshot shows what the server holds.
  function quietly(promise) {
    return promise.catch(function () {
      return null;
    });
  }
  // The settings of each tab that a write is under way for, and when the last write of each ended.
  // Until WRITE_SETTLE_MS after its write has ended, a snapshot may have been built before the
  // server took the change in, so the page keeps its own value of such a setting
  // (configWriteHeld) however long the server takes to answer; every other setting follows the
  // snapshot. Entries go once they are over, so the table holds only settings written lately.
  var WRITE_SETTLE_MS = 500;
  var configWrites = {};
  function writeKey(tabId, field) {
    return String(tabId) + '\n' + field;
  }
  function configWriteHeld(tabId, field) {
    var key = writeKey(tabId, field);
    var w = configWrites[key];
    if (w === undefined) return false;
    if (w.pending > 0 || Date.now() < w.endedAt + WRITE_SETTLE_MS) return true;
    delete configWrites[key];
    return false;
  }
  function putConfig(tabId, body) {
    var keys = Object.keys(body || {}).map(function (field) {
      return writeKey(tabId, field);
    });
    keys.forEach(function (key) {
      var w = configWrites[key] || (configWrites[key] = { pending: 0, endedAt: -Infinity });
      w.pending += 1;
    });
    var ended = function () {
      var now = Date.now();
      keys.forEach(function (key) {
        var w = configWrites[key];
        if (w === undefined) return;
        w.pending -= 1;
        w.endedAt = now;
      });
    };
    var sent;
    try {
      sent = sendJson('PUT', '/api/tabs/' + encodeURIComponent(tabId) + '/config', body);
    } catch (e) {
      sent = Promise.reject(e);
    }
    return quietly(sent.then(function (answer) {
      ended();
      return answer;
    }, function (error) {
      ended();
      throw error;
    }));
  }

  // ---- text and numbers ----

  var ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(text) {
    return String(text === undefined || text === null ? '' : text).replace(/[&<>"']/g, function (c) {
      return ESCAPES[c];
    });
  }

  function num(v) {
    var n = typeof v === 'number' ? v : parseFloat(v);
    return isFinite(n) ? n : 0;
  }
  // A typed value as sent: text that is not a number is 0.
  function typedNumber(text) {
    var n = Number(String(text === undefined || text === null ? '' : text).trim());
    return isFinite(n) ? n : 0;
  }
  function signed(v, decimals) {
    var text = v.toFixed(decimals);
    return (v >= 0 && text.charAt(0) !== '-' ? '+' : '') + text;
  }
  function fmtPrice(p) {
    p = num(p);
    var a = Math.abs(p);
    return p.toFixed(a >= 1000 ? 2 : a >= 1 ? 4 : a >= 0.01 ? 6 : 8);
  }
  // Fixed decimals with the trailing zeros and a trailing point removed; 0 prints "0".
  function fmtTrimmed(v, decimals) {
    v = num(v);
    if (v === 0) return '0';
    var text = v.toFixed(decimals);
    if (decimals > 0) text = text.replace(/0+$/, '').replace(/\.$/, '');
    return text;
  }
  function storedDigits(key) {
    var n = parseInt(storageGet(key), 10);
    return isFinite(n) && n >= 0 && n <= 20 ? n : 8;
  }
  function fmtBal(v) {
    return fmtTrimmed(v, storedDigits(KEY_BAL_DIGITS));
  }
  function fmtPos(v) {
    return fmtTrimmed(v, storedDigits(KEY_POS_DIGITS));
  }
  function fmtSize(v) {
    return fmtTrimmed(v, 8);
  }
  function pad(n, width) {
    var s = String(n);
    while (s.length < width) s = '0' + s;
    return s;
  }
  // Japan time, whatever the browser's zone.
  function clockJst(ms) {
    ms = num(ms);
    if (ms === 0) return '--:--:--.---';
    var d = new Date(ms + 9 * 3600000);
    return pad(d.getUTCHours(), 2) + ':' + pad(d.getUTCMinutes(), 2) + ':' + pad(d.getUTCSeconds(), 2) + '.' +
      pad(d.getUTCMilliseconds(), 3);
  }
  // The browser's local time.
  function localStamp(ms) {
    var d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2) + ' ' + pad(d.getHours(), 2) +
      ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' + pad(d.getMilliseconds(), 3);
  }
  function countdown(ms, now) {
    ms = num(ms);
    if (ms === 0) return '--';
    var left = Math.floor((ms - now) / 1000);
    if (left <= 0) return 'now';
    return pad(Math.floor(left / 3600), 2) + ':' + pad(Math.floor(left / 60) % 60, 2) + ':' + pad(left % 60, 2);
  }
  function hourMinute(ms) {
    return new Date(ms).toLocaleTimeString('ja-JP', { hour: '2-digit', minute: '2-digit' });
  }
  // A USDT price in yen or NT$; empty while the rate is unknown.
  function fiatText(usdt, rate, prefix) {
    if (!(rate > 0)) return '';
    var v = usdt * rate;
    var a = Math.abs(v);
    var d = a >= 100000 ? 0 : a >= 1000 ? 1 : a >= 1 ? 3 : a >= 0.01 ? 5 : 8;
    return prefix + v.toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d });
  }

  function extractToken(venue, symbol) {
    var s = String(symbol || '');
    if (s === '') return '';
    var t;
    if (venue === 'grvt') t = s.split('_')[0];
    else if (venue === 'bitbank' || venue === 'bitopro') t = s.split('_')[0].toUpperCase();
    else if (venue === 'okx' || venue === 'bingx') t = s.split('-')[0];
    else if (venue === 'binance_japan') t = s.replace(/JPY$/, '');
    else t = s.replace(/(USDTM|USDT|USDC|PERP)$/, '');
    return t === '' ? s : t;
  }
  function baseCurrency(symbol) {
    var s = String(symbol || '');
    if (s.indexOf('_') >= 0) return s.split('_')[0].toUpperCase();
    return s.replace(/(USDT|USDC|JPY)$/, '').toUpperCase();
  }
  // The token rule of the simple trading page and the mobile view: the venue's quote part cut off.
  function simpleToken(venue, symbol) {
    var s = String(symbol || '');
    if (s === '') return '';
    var m;
    if (venue === 'grvt') {
      m = /^(.*?)[-_]USD/.exec(s);
      return m ? m[1] : s;
    }
    if (venue === 'bitbank') return s.replace(/_jpy$/i, '').toUpperCase();
    if (venue === 'bitopro') return s.replace(/_twd$/i, '').toUpperCase();
    if (venue === 'binance_japan') return s.replace(/JPY$/, '');
    return s.replace(/(_USDT_Perp|_USD_Perp|-USDT-SWAP|USDTM|USDT|USDC|USD)$/i, '').toUpperCase();
  }
  // The base currency by that rule: the symbol without any of its quote endings, upper case.
  function simpleBase(symbol) {
    return String(symbol || '').replace(/(-USD.*|_USD.*|_jpy|_twd|USDTM|USDT|USDC|USD)$/i, '').toUpperCase();
  }
  function productTypesOf(venue) {
    return Object.prototype.hasOwnProperty.call(PRODUCT_TYPES, venue) ? PRODUCT_TYPES[venue] : FUTURES_ONLY;
  }
  function isDepthVenue(venue) {
    return venue === 'okx' || String(venue || '').indexOf('kucoin') === 0;
  }
  function quoteCurrencies(venue) {
    if (TWD_VENUES.indexOf(venue) >= 0) return ['TWD'];
    if (JPY_VENUES.indexOf(venue) >= 0) return ['JPY'];
    return ['USDT', 'USD', 'USDC'];
  }

  // A long closes at the best bid, a short at the best ask; the venue's figure without a price.
  function calcUnrealizedPnl(position, book) {
    var entry = num(position.entry_price);
    var size = num(position.size);
    var long = position.side === 'long';
    var price = book ? num(long ? book.best_bid_price : book.best_ask_price) : 0;
    if (!(entry > 0) || !book || !(price > 0)) return num(position.unrealized_pnl);
    return long ? (price - entry) * size : (entry - price) * size;
  }
  function mid(book) {
    var ask = num(book.best_ask_price);
    var bid = num(book.best_bid_price);
    return (ask + bid) / 2;
  }
  // Which sides count for the next settlement: the one that settles first, both when their times
  // lie within a minute of each other; neither when both are unknown (0).
  function settlingSides(nextA, nextB) {
    if (nextA === 0 && nextB === 0) return { a: false, b: false };
    if (nextA === 0 || (nextB > 0 && nextB < nextA - SETTLE_TOLERANCE_MS)) return { a: false, b: true };
    if (nextB === 0 || nextA < nextB - SETTLE_TOLERANCE_MS) return { a: true, b: false };
    return { a: true, b: true };
  }
  function calcFrDiffNext(rateA, nextA, rateB, nextB) {
    var s = settlingSides(nextA, nextB);
    if (!s.a && !s.b) return { diff: 0, time: 0 };
    return {
      diff: ((s.a ? rateA : 0) - (s.b ? rateB : 0)) * 100,
      time: s.a && s.b ? Math.min(nextA, nextB) : s.a ? nextA : nextB
    };
  }
  var DELISTING_FORMATS = {};
  function delistingDate(ms, zone) {
    if (typeof ms !== 'number' || !isFinite(ms) || ms <= 0) return '日付不明';
    var format = DELISTING_FORMATS[zone];
    if (!format) {
      try {
        format = new Intl.DateTimeFormat('en-US', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit',
          hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZoneName: 'short' });
      } catch (e) {
        return zone === 'Asia/Tokyo' ? '日付不明' : delistingDate(ms, 'Asia/Tokyo');
      }
      DELISTING_FORMATS[zone] = format;
    }
    var parts = {};
    format.formatToParts(new Date(ms)).forEach(function (p) {
      parts[p.type] = p.value;
    });
    return parts.year + '/' + parts.month + '/' + parts.day + ' ' + parts.hour + ':' + parts.minute + '(' + parts.timeZoneName + ')';
  }
  function statusBanner(text) {
    return { text: text, cls: text.indexOf('⛔') === 0 ? 'red' : 'orange' };
  }

  function stepDecimals(step) {
    var text = String(step);
    if (text.indexOf('e-') >= 0) return parseInt(text.split('e-')[1], 10);
    var dot = text.indexOf('.');
    return dot < 0 ? 0 : text.length - dot - 1;
  }
  // Switching on an automatic entry (or close-only) of one direction is refused while the two
  // thresholds sum below 0 and the other direction's automation is on.
  function directionConflict(threshold1, threshold2, otherOn) {
    return otherOn && typedNumber(threshold1) + typedNumber(threshold2) < 0;
  }
  // The parts of a tab whose change rebuilds the page's content.
  function structureKey(tab) {
    return [tab.id, tab.account_id_a, tab.account_id_b, tab.symbol_a, tab.symbol_b, tab.product_type_a,
      tab.product_type_b, tab.symbol_a_valid, tab.symbol_b_valid, tab.symbol_a_unreachable === true,
      tab.symbol_b_unreachable === true].join(':');
  }
  // What a side whose symbol check failed says: a symbol the venue does not list, or a check that
  // could not reach the venue at all (no network, the venue down), which says nothing of the
  // symbol. Empty for a checked, listed symbol.
  function symbolCheckText(tab, side) {
    if ((side === 'a' ? tab.symbol_a_valid : tab.symbol_b_valid) !== false) return '';
    return (side === 'a' ? tab.symbol_a_unreachable : tab.symbol_b_unreachable) === true ? '取引所に接続できません'
      : 'この銘柄はありません';
  }

  // A message box at the bottom centre, in the page's #toasts, for `ms` (TOAST_MS unless given),
  // faded out over TOAST_FADE_MS.
  function showToast(message, ms) {
    P.toast(message, { place: 'stack', id: 'toasts', ms: ms === undefined ? TOAST_MS : ms, fadeMs: TOAST_FADE_MS });
  }

  // ---- copying a text ----

  // Copies the text and shows "✅" on the button for COPIED_MS.
  function copyText(text, button) {
    var done = function () {
      button.textContent = '✅';
      setTimeout(function () {
        button.textContent = '📋';
      }, COPIED_MS);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () {
        legacyCopy(text);
        done();
      });
      return;
    }
    legacyCopy(text);
    done();
  }
  function legacyCopy(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand('copy');
    } catch (e) {
      // nothing more to try
    }
    document.body.removeChild(area);
  }

  // ---- live feed ----

  // The /ws/state feed of a page: `onState(snapshot)` takes each parsed message, at once, or with
  // `coalesce` once per animation frame with the newest of the messages that came within it (so
  // that messages arriving while the tab is in the background collapse into one). A closed socket
  // is reopened after RECONNECT_MS (one pending timer at most); an error closes the socket; a
  // successful open cancels a pending reconnect. `onStatus(name)`, when given, hears
  // "connecting", "connected" and "reconnecting".
  function createFeed(options) {
    var onState = options.onState;
    var coalesce = options.coalesce === true;
    var onStatus = options.onStatus || function () {};
    var socket = null;
    var reconnectTimer = null;
    var pendingState = null;
    var frameScheduled = false;

    function feedUrl() {
      return (window.location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + window.location.host + '/ws/state';
    }
    function connectFeed() {
      if (socket !== null && (socket.readyState === WebSocket.CONNECTING || socket.readyState === WebSocket.OPEN)) return;
      var ws = new WebSocket(feedUrl());
      socket = ws;
      onStatus('connecting');
      // A socket that does not open within CONNECT_DEADLINE_MS is closed, and so reopened later.
      var opening = setTimeout(function () {
        if (ws.readyState === WebSocket.CONNECTING) ws.close();
      }, CONNECT_DEADLINE_MS);
      ws.onopen = function () {
        clearTimeout(opening);
        if (reconnectTimer !== null) {
          clearTimeout(reconnectTimer);
          reconnectTimer = null;
        }
        onStatus('connected');
      };
      ws.onmessage = function (event) {
        var parsed;
        try {
          parsed = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        if (!coalesce) {
          onState(parsed);
          return;
        }
        pendingState = parsed;
        if (!frameScheduled) {
          frameScheduled = true;
          requestAnimationFrame(applyPending);
        }
      };
      ws.onclose = function () {
        clearTimeout(opening);
        if (socket === ws) socket = null;
        onStatus('reconnecting');
        scheduleReconnect();
      };
      ws.onerror = function () {
        ws.close();
      };
    }
    function scheduleReconnect() {
      if (reconnectTimer !== null) return;
      reconnectTimer = setTimeout(function () {
        reconnectTimer = null;
        connectFeed();
      }, RECONNECT_MS);
    }
    // Messages that came within one frame (or while the tab was in the background) collapse into
    // the newest.
    function applyPending() {
      frameScheduled = false;
      var next = pendingState;
      pendingState = null;
      if (next === null) return;
      onState(next);
    }
    function dropFeed() {
      pendingState = null;
      if (socket !== null) {
        socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
        socket.close();
        socket = null;
      }
      if (reconnectTimer !== null) {
        clearTimeout(reconnectTimer);
        reconnectTimer = null;
      }
    }

    return { connect: connectFeed, drop: dropFeed };
  }

  // ---- a tab the page has just created ----

  // A page makes the tab it has just created active before any snapshot holds it. The feed may
  // still bring snapshots built before the creation (one read from the socket ahead of the page's
  // own state request, or one held for the next animation frame), and a state request sent before
  // the creation may still be answered without the tab: neither may take the new tab away. The
  // feed's messages come in the order the server built them, so once a feed snapshot holds the
  // tab every later one is newer than the creation; a state request sent after the creation's
  // answer is newer too, so its answer without the tab means that the tab is gone.
  // `sent()` numbers each state request as it goes out and `answer(number, apply)` applies its
  // answer; any other snapshot counts as a feed message. `expect(id)` names the created tab, and
  // `observe(holds)`, called with each snapshot before the page looks for its active tab (`holds`
  // tells whether the snapshot has a tab id), gives the tab still awaited, or null.
  function createTabAwait() {
    var awaited = null;
    var requests = 0;
    var sentBefore = 0;
    var answering = null;
    return {
      sent: function () {
        requests += 1;
        return requests;
      },
      answer: function (number, apply) {
        var outer = answering;
        answering = number;
        try {
          return apply();
        } finally {
          answering = outer;
        }
      },
      expect: function (id) {
        awaited = id;
        sentBefore = requests;
      },
      observe: function (holds) {
        if (awaited === null) return null;
        var held = holds(awaited);
        if (answering === null ? held : answering > sentBefore && !held) awaited = null;
        return awaited;
      }
    };
  }

  // ---- what reads the page's snapshot ----

  // options: tokenRule(venue, symbol) and baseRule(symbol) (the main screen's by default),
  // unknownVenue (the venue the token rule assumes for a side without one, GRVT by default),
  // maxStatusLogs, copyButtons (status log lines), breakerCount (the failure count in the breaker
  // banner), skipReasons (reason keys without a banner on the page), isLocked(tabId) for the
  // guarded changes.
  function create(options) {
    var opts = {
      tokenRule: extractToken, baseRule: baseCurrency, unknownVenue: 'grvt', maxStatusLogs: 100, copyButtons: true,
      breakerCount: true, skipReasons: [], isLocked: function () {
        return false;
      }
    };
    Object.keys(options || {}).forEach(function (k) {
      opts[k] = options[k];
    });
    var data = { state: null, accountList: [], symbolBlocks: { pending_delistings: {} }, statusLogs: {} };
    var renderBlockUntil = 0;

    function blockRender(ms) {
      renderBlockUntil = Date.now() + (ms === undefined ? DEFAULT_BLOCK_MS : ms);
    }
    // The deadline alone (the snapshot intake); renderBlocked adds a select box with the focus.
    function blockActive() {
      return Date.now() < renderBlockUntil;
    }
    function renderBlocked() {
      var focused = document.activeElement;
      return Date.now() < renderBlockUntil || (focused !== null && focused.tagName === 'SELECT');
    }
    // A guarded change refuses while the tab is locked.
    function refuseLocked(tabId, label) {
      if (!opts.isLocked(tabId)) return false;
      showToast(label + 'を変更するには、自動注文トグルと自動バランサートグルをオフにしてください');
      return true;
    }

    // ---- accounts, venues, positions ----

    function listedAccount(id) {
      for (var i = 0; i < data.accountList.length; i++) if (data.accountList[i].id === id) return data.accountList[i];
      return null;
    }
    function snapshotAccount(id) {
      var list = data.state && Array.isArray(data.state.accounts) ? data.state.accounts : [];
      for (var i = 0; i < list.length; i++) if (list[i].account_id === id) return list[i];
      return null;
    }
    function sideAccountId(tab, side) {
      return String((side === 'a' ? tab.account_id_a : tab.account_id_b) || '');
    }
    function sideSymbol(tab, side) {
      return String((side === 'a' ? tab.symbol_a : tab.symbol_b) || '');
    }
    function sideProduct(tab, side) {
      return String((side === 'a' ? tab.product_type_a : tab.product_type_b) || '');
    }
    function isSpot(tab, side) {
      return sideProduct(tab, side) === 'SPOT';
    }
    function sideBook(tab, side) {
      return (side === 'a' ? tab.book_a : tab.book_b) || {};
    }
    function sideFunding(tab, side) {
      return (side === 'a' ? tab.funding_a : tab.funding_b) || {};
    }
    // The venue by the account list, else the tab's configured exchange.
    function sideVenue(tab, side) {
      var account = listedAccount(sideAccountId(tab, side));
      if (account && account.exchange) return String(account.exchange);
      return String((side === 'a' ? tab.exchange_type_a : tab.exchange_type_b) || '');
    }
    // The exchange shown for a side: that of its account in the snapshot, else its venue.
    function sideExchange(tab, side) {
      var account = snapshotAccount(sideAccountId(tab, side));
      return account && account.exchange ? String(account.exchange) : sideVenue(tab, side);
    }
    function sideToken(tab) {
      var venue = sideVenue(tab, 'a');
      return opts.tokenRule(venue === '' ? opts.unknownVenue : venue, tab.symbol_a);
    }
    function sidePositions(tab, side) {
      if (isSpot(tab, side)) return [];
      var account = snapshotAccount(sideAccountId(tab, side));
      var symbol = sideSymbol(tab, side);
      var list = account && Array.isArray(account.positions) ? account.positions : [];
      return list.filter(function (p) {
        return p && p.symbol === symbol;
      });
    }
    function sideBalances(tab, side) {
      var account = snapshotAccount(sideAccountId(tab, side));
      return account && Array.isArray(account.balances) ? account.balances : [];
    }
    function baseEquity(tab, side) {
      var base = opts.baseRule(sideSymbol(tab, side));
      var balances = sideBalances(tab, side);
      var split = balances.some(function (b) {
        return /_SPOT$/.test(String(b.currency || ''));
      });
      for (var i = 0; i < balances.length; i++) {
        var c = String(balances[i].currency || '').toUpperCase();
        if (split ? c === base + '_SPOT' : c === base) return num(balances[i].equity);
      }
      return 0;
    }
    // A spot side's size is its base-currency equity, a perpetual side's its first position's size.
    function sideSize(tab, side) {
      if (isSpot(tab, side)) return baseEquity(tab, side);
      var positions = sidePositions(tab, side);
      return positions.length > 0 ? num(positions[0].size) : 0;
    }
    function sideDirection(tab, side) {
      if (isSpot(tab, side)) return Math.abs(baseEquity(tab, side)) > 0.000001 ? 'long' : '';
      var positions = sidePositions(tab, side);
      return positions.length > 0 ? String(positions[0].side || '') : '';
    }
    function paneHasPosition(tab, side) {
      return sidePositions(tab, side).length > 0;
    }
    function panePnl(tab, side) {
      var book = sideBook(tab, side);
      return sidePositions(tab, side).reduce(function (sum, p) {
        return sum + num(p.realized_pnl) + calcUnrealizedPnl(p, book);
      }, 0);
    }

    // The balances a pane shows: those of the token and the quote currencies; with split spot and
    // futures balances only the side's kind.
    function shownBalances(tab, side) {
      var balances = sideBalances(tab, side);
      var split = balances.some(function (b) {
        return /_SPOT$/.test(String(b.currency || ''));
      });
      if (split) {
        var spot = isSpot(tab, side);
        balances = balances.filter(function (b) {
          return /_SPOT$/.test(String(b.currency || '')) === spot;
        });
      }
      var venue = sideVenue(tab, side);
      if (sideSymbol(tab, side) === '' || venue === '') return balances;
      var wanted = quoteCurrencies(venue).concat([sideToken(tab).toUpperCase()]);
      return balances.filter(function (b) {
        return wanted.indexOf(String(b.currency || '').replace(/_SPOT$/, '').toUpperCase()) >= 0;
      });
    }
    // ---- edges and funding ----

    function edges(tab) {
      var a = sideBook(tab, 'a');
      var b = sideBook(tab, 'b');
      var bidB = num(b.best_bid_price);
      var askB = num(b.best_ask_price);
      return {
        edge1: bidB > 0 ? (1 - num(a.best_ask_price) / bidB) * 100 : 0,
        edge2: askB > 0 ? (num(a.best_bid_price) / askB - 1) * 100 : 0
      };
    }
    function settlementRate(tab, side) {
      return isSpot(tab, side) ? 0 : num(sideFunding(tab, side).rate);
    }
    function settlementTime(tab, side) {
      return isSpot(tab, side) ? 0 : num(sideFunding(tab, side).next_settlement_ms);
    }
    function intervalHours(tab, side) {
      var f = sideFunding(tab, side);
      return f.interval_hours === undefined || f.interval_hours === null ? 8 : num(f.interval_hours);
    }
    function nextDiff(tab) {
      return calcFrDiffNext(settlementRate(tab, 'a'), settlementTime(tab, 'a'), settlementRate(tab, 'b'),
        settlementTime(tab, 'b'));
    }
    function periodDiff(tab, hours) {
      var diff = 0;
      ['a', 'b'].forEach(function (side) {
        var interval = intervalHours(tab, side);
        var factor = interval > 0 ? hours / interval : 0;
        diff += (side === 'a' ? 1 : -1) * settlementRate(tab, side) * 100 * factor;
      });
      return diff;
    }
    function hasFunding(tab, side) {
      if (isSpot(tab, side)) return false;
      var f = sideFunding(tab, side);
      return num(f.next_settlement_ms) > 0 || num(f.rate) !== 0;
    }

    function riskControl(tab) {
      var table = data.symbolBlocks && data.symbolBlocks.binance_position_risk_control;
      var out = { dir1: false, dir2: false, warnings: [] };
      if (!table || typeof table !== 'object') return out;
      ['a', 'b'].forEach(function (side) {
        if (BINANCE_FUTURES.indexOf(sideVenue(tab, side)) < 0 || isSpot(tab, side)) return;
        var symbol = sideSymbol(tab, side);
        if (!Object.prototype.hasOwnProperty.call(table, symbol)) return;
        var value = String(table[symbol] || '').toUpperCase();
        if (value === '' || value === 'NONE') return;
        // Dir1 is A long / B short, Dir2 A short / B long.
        var longDir = side === 'a' ? 'dir1' : 'dir2';
        var shortDir = side === 'a' ? 'dir2' : 'dir1';
        var detail;
        if (value === 'SHORT') {
          out[shortDir] = true;
          detail = 'SHORT発注不可、reduce-onlyのみ';
        } else if (value === 'LONG') {
          out[longDir] = true;
          detail = 'LONG発注不可、reduce-onlyのみ';
        } else {
          out.dir1 = out.dir2 = true;
          detail = value + '（未知値。保守的に両方向ブロック、reduce-onlyのみ）';
        }
        var text = symbol + ': Binance Position Risk Control（' + detail + '）';
        if (out.warnings.indexOf(text) < 0) out.warnings.push(text);
      });
      return out;
    }
    function delistingOf(tab, side) {
      if (typeof lookupDelistingInfoFromState !== 'function') return null;
      return lookupDelistingInfoFromState(data.symbolBlocks, sideVenue(tab, side), sideSymbol(tab, side), sideProduct(tab, side));
    }


    function logOf(tabId) {
      return data.statusLogs[tabId] || (data.statusLogs[tabId] = { entries: [], keys: Object.create(null), grown: false });
    }
    function absorbStatus(tab) {
      var log = logOf(tab.id);
      var history = Array.isArray(tab.status_history) ? tab.status_history : [];
      if (history.length > 0) {
        for (var i = 0; i < history.length; i++)
          if (history[i]) addLog(log, num(history[i].ms), String(history[i].text === undefined ? '' : history[i].text));
      } else if (num(tab.status_updated_ms) > 0) {
        var last = log.entries[log.entries.length - 1];
        var text = String(tab.status === undefined ? '' : tab.status);
        if (!last || last.text !== text) addLog(log, num(tab.status_updated_ms), text);
      }
    }
    function addLog(log, ms, text) {
      var key = ms + '\n' + text;
      if (log.keys[key]) return;
      log.keys[key] = true;
      log.entries.push({ ms: ms, stamp: localStamp(ms), text: text });
      log.grown = true;
      while (log.entries.length > opts.maxStatusLogs) {
        var old = log.entries.shift();
        delete log.keys[old.ms + '\n' + old.text];
      }
    }

    // The banners of a tab, in their order: open breakers (with their failure count unless the page
    // leaves it out), the reasons, the venues' symbol states, the risk-control lines and the pending
    // delistings. `risk` is riskControl(tab).
    function bannerList(tab, risk) {
      var list = [];
      (Array.isArray(data.state.circuit_breakers) ? data.state.circuit_breakers : []).forEach(function (b) {
        if (b && b.is_open === true)
          list.push({ text: '⚡ サーキットブレーカー発動中: ' + b.exchange + (opts.breakerCount
            ? ' (' + num(b.failure_count) + '回失敗 / 30秒毎ヘルスチェック中)' : ''), cls: 'breaker' });
      });
      REASON_PREFIXES.forEach(function (r) {
        if (opts.skipReasons.indexOf(r[0]) >= 0) return;
        if (typeof tab[r[0]] === 'string' && tab[r[0]] !== '') list.push({ text: r[1] + tab[r[0]], cls: 'warning' });
      });
      if (typeof tab.binance_symbol_status_reason === 'string' && tab.binance_symbol_status_reason !== '')
        list.push(statusBanner(tab.binance_symbol_status_reason));
      risk.warnings.forEach(function (w) {
        list.push({ text: '⚠ ' + w, cls: 'orange' });
      });
      ['bitget_symbol_status_reason', 'kucoin_symbol_status_reason'].forEach(function (key) {
        if (typeof tab[key] === 'string' && tab[key] !== '') list.push(statusBanner(tab[key]));
      });
      var blocks = data.symbolBlocks;
      var zone = blocks && typeof blocks.display_timezone === 'string' && blocks.display_timezone !== ''
        ? blocks.display_timezone : 'Asia/Tokyo';
      ['a', 'b'].forEach(function (side) {
        var entry = delistingOf(tab, side);
        if (!entry) return;
        var account = listedAccount(sideAccountId(tab, side));
        var venueName = account && account.exchange_name ? String(account.exchange_name) : sideVenue(tab, side);
        var date = delistingDate(entry.delisting_at_ms, zone);
        var tail = ' (' + venueName + ' ' + sideSymbol(tab, side) + ')';
        list.push({
          text: data.symbolBlocks.block_announced_delisting === true
            ? '⚠ 上場廃止予定（' + date + '）銘柄です。ポジション構築するには、設定画面で「上場廃止銘柄をブロックする」トグルをオフにしてください。' + tail
            : '⚠ 上場廃止予定（' + date + '）銘柄です。取引には十分注意してください。' + tail,
          cls: 'delisting'
        });
      });
      return list;
    }
    // The banners into their box, rebuilt only when their text changed since the box was filled.
    var bannerTexts = typeof WeakMap === 'function' ? new WeakMap() : null;
    function updateBanners(box, tab, risk) {
      if (box === null) return;
      var list = bannerList(tab, risk);
      var text = JSON.stringify(list);
      if (bannerTexts !== null && bannerTexts.get(box) === text) return;
      if (bannerTexts !== null) bannerTexts.set(box, text);
      box.innerHTML = list.map(function (b) {
        return '<div class="banner ' + b.cls + '">' + esc(b.text) + '</div>';
      }).join('');
    }

    // The log of a tab into its box; the lines carry a copy button where the page has them.
    function updateStatusLog(box, tabId) {
      var log = data.statusLogs[tabId];
      if (box === null || !log) return;
      if (log.shown === log.entries.length && !log.grown) return;
      var grew = log.grown || log.shown !== log.entries.length;
      log.grown = false;
      log.shown = log.entries.length;
      box.innerHTML = log.entries.length === 0 ? '<div class="muted">--</div>' : log.entries.map(function (e, i) {
        return '<div class="log-line"><span class="stamp">' + esc(e.stamp) + '</span> <span class="text">' + esc(e.text) +
          '</span>' + (opts.copyButtons ? ' <button type="button" class="copy" data-log="' + i + '">📋</button>' : '') +
          '</div>';
      }).join('');
      if (grew) box.scrollTop = box.scrollHeight;
    }

    // GET /api/accounts and GET /api/symbol-blocks: a good answer goes into `data` and then to
    // `changed` (the page re-renders); a failed read keeps what was there until the next poll.
    function loadAccounts(changed) {
      return getAnswer('/api/accounts').then(function (answer) {
        if (answer && Array.isArray(answer.accounts)) {
          data.accountList = answer.accounts;
          changed(answer.accounts);
        }
      }, function () {});
    }
    function loadSymbolBlocks(changed) {
      return getAnswer('/api/symbol-blocks').then(function (blocks) {
        if (blocks && typeof blocks === 'object') {
          if (!blocks.pending_delistings || typeof blocks.pending_delistings !== 'object') blocks.pending_delistings = {};
          data.symbolBlocks = blocks;
          changed(blocks);
        }
      }, function () {});
    }

    return {
      data: data, options: opts, loadAccounts: loadAccounts, loadSymbolBlocks: loadSymbolBlocks,
      blockRender: blockRender, blockActive: blockActive, renderBlocked: renderBlocked, refuseLocked: refuseLocked,
      listedAccount: listedAccount, snapshotAccount: snapshotAccount, sideAccountId: sideAccountId, sideSymbol: sideSymbol,
      sideProduct: sideProduct, isSpot: isSpot, sideBook: sideBook, sideFunding: sideFunding, sideVenue: sideVenue,
      sideExchange: sideExchange, sideToken: sideToken, sidePositions: sidePositions, sideBalances: sideBalances,
      baseEquity: baseEquity, sideSize: sideSize, sideDirection: sideDirection, paneHasPosition: paneHasPosition,
      panePnl: panePnl, edges: edges, settlementRate: settlementRate, settlementTime: settlementTime,
      intervalHours: intervalHours, nextDiff: nextDiff, periodDiff: periodDiff, hasFunding: hasFunding,
      riskControl: riskControl, delistingOf: delistingOf, bannerList: bannerList, updateBanners: updateBanners,
      logOf: logOf, absorbStatus: absorbStatus, updateStatusLog: updateStatusLog, shownBalances: shownBalances
    };
  }

  // ---- what the two trading screens (duzazeda.js and trade.js) share ----

  function numberText(v) {
    return v === undefined || v === null ? '' : String(v);
  }
  function isTrue(v) {
    return v === true;
  }
  // Writes only a changed text or markup, so that an unchanged node is left alone (its selection,
  // focus and the browser's layout work).
  function setText(node, text) {
    if (node !== null && node.textContent !== text) node.textContent = text;
  }
  function setHtml(node, html) {
    if (node !== null && node.innerHTML !== html) node.innerHTML = html;
  }
  // A select box's options, rebuilt only when they changed and never while it has the focus (the
  // user is choosing). The first call only records them: the box was built with them.
  function refreshOptions(select, html) {
    if (select === null || document.activeElement === select) return;
    if (select.dataset.options === undefined) {
      select.dataset.options = html;
    } else if (select.dataset.options !== html) {
      select.dataset.options = html;
      select.innerHTML = html;
    }
  }
  // A switch (checkbox #id) and the text of the label after it.
  function setSwitch(id, checked, disabled, onText, offText) {
    var box = document.getElementById(id);
    if (box === null) return;
    box.checked = checked;
    box.disabled = disabled;
    if (onText !== undefined) setText(box.nextSibling, checked ? onText : offText);
  }
  // The screen's three reads: GET /api/state through the page's awaited tab creation (o.created)
  // into window.applyState, o.stateFailed when it fails; the accounts and symbol blocks through the
  // page's kit (o.kit) to o.accounts(list) and o.blocks(blocks).
  function screenRequests(o) {
    return {
      fetchState: function () {
        var request = o.created.sent();
        return getAnswer('/api/state').then(function (s) {
          o.created.answer(request, function () {
            window.applyState(s);
          });
        }, o.stateFailed);
      },
      fetchAccounts: function () {
        return o.kit.loadAccounts(o.accounts);
      },
      fetchSymbolBlocks: function () {
        return o.kit.loadSymbolBlocks(o.blocks);
      }
    };
  }

  // An account's option: its label (after `prefix`) and venue, or, disabled, the settings it still
  // lacks.
  function accountOptionHtml(account, prefix, selected) {
    var fields = Array.isArray(account.fields) ? account.fields : [];
    var missing = fields.filter(function (f) {
      return f && f.has_value !== true;
    }).map(function (f) {
      return String(f.label);
    });
    var label = String(account.label === undefined ? '' : account.label);
    var text = missing.length === 0 ? prefix + label + ' (' + String(account.exchange_name || account.exchange || '') + ')'
      : prefix + label + ' — 未設定: ' + missing.join(', ');
    return '<option value="' + esc(account.id) + '"' + (missing.length > 0 ? ' disabled' : '') + (selected ? ' selected' : '') +
      '>' + esc(text) + '</option>';
  }
  // A field's value, written unless the user is in it or it already shows it.
  function setInput(id, value) {
    var field = document.getElementById(id);
    if (field !== null && document.activeElement !== field && field.value !== value) field.value = value;
  }
  // The controls that change a tab's sides are disabled while its automation runs.
  function lockControls(locked) {
    var lockable = document.querySelectorAll('.locked-control');
    for (var i = 0; i < lockable.length; i++) lockable[i].disabled = locked;
  }

  // ---- the trading screen both pages are built on ----

  var ACCOUNTS_POLL_MS = 30000;
  var BLOCKS_POLL_MS = 30000;
  // How long a press on a control holds snapshots back from the controls it changes.
  var PRESS_BLOCK_MS = 500;

  // One trading screen: its page state (the snapshot, the active tab, the local copy of each tab's
  // settings, what the content area and the tab bar last showed) and what both screens do with it
  // (the snapshot intake, the three reads, rendering, the tab bar's buttons, switching, creating
  // and closing tabs, the locked controls). The page hands in what is its own:
  //   kitOptions          the options of its TradingKit.create() readers (its isLocked is this one)
  //   isMine(tab)         whether a snapshot tab is one of this page's
  //   activeKey           the storage key of the remembered active tab
  //   defaults()          a new local copy of a tab's settings
  //   mirrored            [local name, snapshot field, conversion] rows: the settings that follow the
  //                       snapshot; a conversion that gives undefined keeps the local value
  //   lockFlags           the local switches that lock a tab's sides while one is on
  //   renderContent(tab), updateContent(tab)   a full render and an in-place update of #content
  //   renderTabBar()      the page's tab bar (built on tabButtons)
  //   syncToggles(tab)    the page's switches
  //   addTab()            the tab bar's add button
  //   afterRender(tab)    after every render, with the active tab or null (optional)
  //   switching(id), switched(id)   a tab the user picked, before and after its render (optional)
  //   createdActive(id)   a tab the server just created became active (optional)
  function createScreen(o) {
    var none = function () {};
    var s = {
      state: null, activeTabId: null, awaitedTabId: null, localConfig: {}, accountList: [],
      symbolBlocks: { pending_delistings: {} }, renderedKey: null, tabBarKey: null, loading: false,
      created: createTabAwait()
    };
    var kitOptions = {};
    Object.keys(o.kitOptions || {}).forEach(function (k) {
      kitOptions[k] = o.kitOptions[k];
    });
    kitOptions.isLocked = function (tabId) {
      return s.isLocked(tabId);
    };
    var kit = create(kitOptions);
    s.kit = kit;

    function content() {
      return document.getElementById('content');
    }
    s.tabs = function () {
      return s.state && Array.isArray(s.state.tabs) ? s.state.tabs.filter(o.isMine) : [];
    };
    s.findTab = function (id) {
      var tabs = s.tabs();
      for (var i = 0; i < tabs.length; i++) if (tabs[i].id === id) return tabs[i];
      return null;
    };
    s.activeTab = function () {
      return s.activeTabId === null ? null : s.findTab(s.activeTabId);
    };
    // The active tab once the content area shows it, for the handlers of its controls.
    s.controlTab = function () {
      return s.renderedKey === null ? null : s.activeTab();
    };

    // ---- the local copy of the settings ----

    s.local = function (tabId) {
      return s.localConfig[tabId] || (s.localConfig[tabId] = o.defaults());
    };
    // The snapshot's settings into the local copy; during a render block only the symbols, and
    // never a setting whose write the server may not have taken in yet, so that a change the user
    // made a moment ago is not overwritten by a snapshot taken before it arrived.
    s.mirror = function (tab, blocked) {
      var lc = s.local(tab.id);
      lc.symA = String(tab.symbol_a || '');
      lc.symB = String(tab.symbol_b || '');
      if (blocked) return;
      o.mirrored.forEach(function (m) {
        if (configWriteHeld(tab.id, m[1])) return;
        var value = m[2](tab[m[1]]);
        if (value !== undefined) lc[m[0]] = value;
      });
    };
    s.isLocked = function (tabId) {
      var lc = s.local(tabId);
      return o.lockFlags.some(function (flag) {
        return lc[flag];
      });
    };

    // ---- the snapshot ----

    // Takes a snapshot in: a vanished active tab is let go (unless it is the tab just created,
    // which a snapshot built before its creation does not have yet), and without an active tab the
    // remembered one, else the first, is chosen and returned (null when none was chosen).
    s.intake = function (next) {
      s.state = next;
      kit.data.state = next;
      s.awaitedTabId = s.created.observe(function (id) {
        return s.findTab(id) !== null;
      });
      if (s.activeTabId !== null && s.activeTabId !== s.awaitedTabId && s.findTab(s.activeTabId) === null) {
        s.activeTabId = null;
        s.renderedKey = null;
        if (!s.loading) content().textContent = '';
      }
      var tabs = s.tabs();
      if (s.activeTabId !== null || tabs.length === 0) return null;
      var wanted = storageGet(o.activeKey);
      var first = tabs.filter(function (t) {
        return String(t.id) === wanted;
      })[0] || tabs[0];
      s.activeTabId = first.id;
      return first;
    };
    // Each tab's settings, status lines and what the page adds (each(tab)) from the snapshot.
    s.absorbTabs = function (each) {
      var blocked = kit.blockActive();
      s.tabs().forEach(function (tab) {
        s.mirror(tab, blocked);
        kit.absorbStatus(tab);
        if (each) each(tab);
      });
    };

    var requests = screenRequests({
      kit: kit,
      created: s.created,
      stateFailed: function () {
        if (s.loading) return;
        s.renderedKey = null;
        content().innerHTML = '<div class="placeholder error">サーバーに接続できません</div>';
      },
      accounts: function (list) {
        s.accountList = list;
        if (s.state) s.render();
      },
      blocks: function (blocks) {
        s.symbolBlocks = blocks;
        if (s.state) s.render();
      }
    });
    s.fetchState = requests.fetchState;
    s.fetchAccounts = requests.fetchAccounts;
    s.fetchSymbolBlocks = requests.fetchSymbolBlocks;
    // The accounts and the symbol blocks are read again every half minute.
    s.startPolls = function () {
      setInterval(s.fetchAccounts, ACCOUNTS_POLL_MS);
      setInterval(s.fetchSymbolBlocks, BLOCKS_POLL_MS);
    };

    // ---- rendering ----

    // The content area is built again when the tab's structure changed (and no render block or
    // open select box stands in the way), else updated in place.
    s.render = function () {
      o.renderTabBar();
      var tab = s.activeTab();
      if (tab !== null && !s.loading) {
        var key = structureKey(tab);
        if (key !== s.renderedKey && !kit.renderBlocked()) o.renderContent(tab);
        else if (s.renderedKey !== null) o.updateContent(tab);
      }
      (o.afterRender || none)(tab);
    };
    // The tab bar's buttons for `tabs` (rebuilt only when a label or a close mark changed), each
    // then handed to each(button, tab, active) with its active mark set.
    s.tabButtons = function (bar, tabs, closable, label, addTitle, each) {
      var rows = tabs.map(function (t) {
        return [t.id, label(t), closable && !s.isLocked(t.id)];
      });
      var key = JSON.stringify(rows);
      if (key !== s.tabBarKey) {
        s.tabBarKey = key;
        bar.innerHTML = rows.map(function (r) {
          return '<button type="button" class="tab-btn" data-id="' + esc(r[0]) + '"><span class="tab-label">' + esc(r[1]) +
            '</span>' + (r[2] ? '<span class="tab-close" data-close="' + esc(r[0]) + '">×</span>' : '') +
            '<span class="tab-sub"></span></button>';
        }).join('') + '<button type="button" class="tab-add"' + (addTitle ? ' title="' + esc(addTitle) + '"' : '') + '>+</button>';
      }
      var buttons = bar.querySelectorAll('.tab-btn');
      for (var i = 0; i < buttons.length; i++) {
        var active = tabs[i].id === s.activeTabId;
        buttons[i].classList.toggle('active', active);
        each(buttons[i], tabs[i], active);
      }
    };
    s.blockPress = function () {
      kit.blockRender(PRESS_BLOCK_MS);
    };
    // A direction's automation and close-only switches off in the local copy; false when neither
    // was on. A snapshot taken before the server got the change must not switch them back on.
    s.stopDirection = function (tab, dir) {
      var lc = s.local(tab.id);
      if (!lc['auto' + dir] && !lc['close' + dir]) return false;
      s.blockPress();
      lc['auto' + dir] = false;
      lc['close' + dir] = false;
      return true;
    };
    // The balancer switch into the local copy, the tab and the write's body.
    s.balancerSwitched = function (tab, on, body) {
      s.local(tab.id).balancer = on;
      tab.auto_balancer_enabled = on;
      body.auto_balancer_enabled = on;
    };
    // A switch's write: the page shows the new switches at once, the server gets the body.
    s.sendSwitches = function (tab, body) {
      s.afterSwitch(tab);
      putConfig(tab.id, body);
    };
    // After a switch changed: the switches, the tab bar (its labels show them) and the locked
    // controls.
    s.afterSwitch = function (tab) {
      o.syncToggles(tab);
      o.renderTabBar();
      lockControls(s.isLocked(tab.id));
    };
    // A direction's switch turned on while the other direction runs, with thresholds that add up
    // below zero, is refused and turned off again.
    s.refuseConflict = function (tab, dir, box) {
      var lc = s.local(tab.id);
      var other = dir === 1 ? 2 : 1;
      if (!box.checked || !directionConflict(lc.threshold1, lc.threshold2, lc['auto' + other] || lc['close' + other]))
        return false;
      showToast('A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません');
      box.checked = false;
      s.afterSwitch(tab);
      return true;
    };

    // ---- the tabs ----

    s.switchToTab = function (id) {
      if (id === s.activeTabId) return;
      s.activeTabId = id;
      storageSet(o.activeKey, String(id));
      (o.switching || none)(id);
      s.render();
      (o.switched || none)(id);
    };
    // Makes a tab that the server just created active; the snapshots catch up with it.
    s.activateCreated = function (id) {
      s.activeTabId = id;
      s.awaitedTabId = id;
      s.created.expect(id);
      storageSet(o.activeKey, String(id));
      (o.createdActive || none)(id);
    };
    s.closeTab = function (id) {
      if (s.isLocked(id)) return;
      quietly(sendJson('DELETE', '/api/tabs/' + encodeURIComponent(id))).then(function () {
        if (s.activeTabId === id) {
          s.activeTabId = null;
          s.renderedKey = null;
          content().textContent = '';
        }
        delete s.localConfig[id];
        return s.fetchState();
      });
    };
    // The tab bar acts on the press itself, so that a render between press and release does not
    // lose the click.
    s.wireTabBar = function () {
      document.getElementById('tab-bar').addEventListener('pointerdown', function (event) {
        var close = event.target.closest('.tab-close');
        if (close !== null) {
          s.closeTab(Number(close.getAttribute('data-close')));
          return;
        }
        if (event.target.closest('.tab-add') !== null) {
          o.addTab();
          return;
        }
        var button = event.target.closest('.tab-btn');
        if (button !== null) s.switchToTab(Number(button.getAttribute('data-id')));
      });
    };

    // The venues and product types of a tab's two sides, the key of their common tokens; a side
    // without a product type takes product(side, venue). Null while a side has no venue.
    s.candidateKey = function (tab, product) {
      var part = function (side) {
        var account = kit.snapshotAccount(kit.sideAccountId(tab, side));
        var venue = account ? String(account.exchange || '') : '';
        return { venue: venue, product: kit.sideProduct(tab, side) || product(side, venue) };
      };
      var a = part('a');
      var b = part('b');
      if (a.venue === '' || b.venue === '') return null;
      return { key: [a.venue, a.product, b.venue, b.product].join(':'), a: a, b: b };
    };
    // The common tokens of that key's two sides.
    s.commonTokensUrl = function (k) {
      return '/api/common-tokens?' + queryText({
        exchange_a: k.a.venue, exchange_b: k.b.venue, product_type_a: k.a.product, product_type_b: k.b.product
      });
    };
    return s;
  }

  window.TradingKit = {
    RECONNECT_MS: RECONNECT_MS, SETTLE_TOLERANCE_MS: SETTLE_TOLERANCE_MS, BINANCE_FUTURES: BINANCE_FUTURES,
    JPY_VENUES: JPY_VENUES, TWD_VENUES: TWD_VENUES, PRODUCT_TYPES: PRODUCT_TYPES,
    storageGet: storageGet, storageSet: storageSet, getJson: getAnswer, sendJson: sendJson, quietly: quietly,
    queryText: queryText, boundCache: boundCache,
    putConfig: putConfig, configWriteHeld: configWriteHeld, esc: esc, num: num, typedNumber: typedNumber, signed: signed, fmtPrice: fmtPrice,
    fmtTrimmed: fmtTrimmed, fmtBal: fmtBal, fmtPos: fmtPos, fmtSize: fmtSize, pad: pad, clockJst: clockJst,
    localStamp: localStamp, countdown: countdown, hourMinute: hourMinute, fiatText: fiatText,
    extractToken: extractToken, baseCurrency: baseCurrency, simpleToken: simpleToken, simpleBase: simpleBase,
    directionConflict: directionConflict, productTypesOf: productTypesOf, isDepthVenue: isDepthVenue,
    symbolCheckText: symbolCheckText,
    quoteCurrencies: quoteCurrencies, calcUnrealizedPnl: calcUnrealizedPnl, mid: mid, calcFrDiffNext: calcFrDiffNext,
    settlingSides: settlingSides,
    stepDecimals: stepDecimals, structureKey: structureKey, showToast: showToast, copyText: copyText,
    delistingDate: delistingDate, createFeed: createFeed, createTabAwait: createTabAwait, create: create,
    numberText: numberText, isTrue: isTrue, setText: setText, setHtml: setHtml, refreshOptions: refreshOptions,
    setSwitch: setSwitch, setInput: setInput, lockControls: lockControls, accountOptionHtml: accountOptionHtml,
    screenRequests: screenRequests, createScreen: createScreen
  };
})();
