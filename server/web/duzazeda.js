// The main trading screen (DuzazEda): the tabs of the "pro" page, the live state of the active tab
// from GET /api/state and the /ws/state feed, its controls (accounts, symbols, orders, automation,
// balancer, memo) and its warnings.
//
// Every text from the server, a venue or the user goes into the page either as textContent or
// through esc(); markup is only ever built from this file's own literals.
//
// The funding analytics, the left token panel, the charts, the coin status, the index lists and
// the alerts live in named containers of duzazeda.html and plug in through DuzazEda.on(hook, fn):
// the hooks are listed in HOOKS below, with what each one is handed.
(function () {
  'use strict';

  // ---- constants ----

  var MAX_STATUS_LOGS = 100;
  var RECONNECT_MS = 2000;
  var ACCOUNTS_POLL_MS = 30000;
  var BLOCKS_POLL_MS = 30000;
  var DEFAULT_BLOCK_MS = 600;
  var PRESS_BLOCK_MS = 500;
  var ORDER_FLASH_MS = 400;
  var MEMO_DELAY_MS = 500;
  var TOAST_MS = 3000;
  var TOAST_FADE_MS = 300;
  var COPIED_MS = 800;
  var SETTLE_TOLERANCE_MS = 60000;
  var MAX_TOKEN_CANDIDATES = 50;

  var KEY_ACTIVE_TAB = 'tolvek_pro_activeTab';
  var KEY_GROUP_FILTER = 'tolvek_pro_groupFilter';
  var KEY_GROUPS = 'tolvek_portfolio_groups';
  var KEY_BAL_DIGITS = 'tolvek_balDigits';
  var KEY_POS_DIGITS = 'tolvek_posDigits';
  var KEY_MANUAL_ORDER = 'tolvek_manual_order_enabled';
  var KEY_FR_PERIOD = 'tolvek_duzazeda_fr_period';
  var KEY_FR_VIEW = 'tolvek_duzazeda_fr_view';

  var OTHER_GROUP = '__other__';
  var DIRECTIONS = { 1: 'a_long_b_short', 2: 'a_short_b_long' };
  var BINANCE_FUTURES = ['binance', 'binance_perp', 'binance_pm'];
  var JPY_VENUES = ['bitbank', 'binance_japan'];
  var TWD_VENUES = ['bitopro'];
  var REASON_PREFIXES = [
    ['data_stale_reason', '⚠ '], ['delta_limit_reason', '⚠ '], ['oi_cap_reason', '⚠ OI Cap: '],
    ['prelaunch_reason', '⚠ PreLaunch: '], ['percent_price_reason', '⚠ PERCENT_PRICE: '],
    ['price_limit_reason', '⚠ PriceLimit: ']
  ];
  var ORDER_LOCK_REASONS = [
    'data_stale_reason', 'delta_limit_reason', 'oi_cap_reason', 'prelaunch_reason', 'percent_price_reason',
    'price_limit_reason', 'binance_symbol_status_reason', 'bitget_symbol_status_reason', 'kucoin_symbol_status_reason'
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
  var REALIZED_TIPS = [
    [BINANCE_FUTURES, 'Binance: 現ポジション建玉以降の Funding Fee + Trading Fee 累計（60秒更新）'],
    [['bybit'], 'Bybit: curRealisedPnl（ポジション単位の累計実現損益）'],
    [['bitget', 'bitget_uta'], 'Bitget: achievedProfits（ポジション単位の累計実現損益）']
  ];

  // ---- the plug-in points of the rest of the screen ----

  // Hook name -> what it is handed. Handlers run in registration order; a failing handler is
  // reported on the console and does not stop the others.
  var HOOKS = {
    beforeAccounts: 'start-up, before the accounts are fetched; a returned promise is waited for',
    startTimers: 'start-up, after the symbol blocks (the refresh timers of the other blocks)',
    firstLoad: 'the first snapshot that selected a tab (tab)',
    stateApplied: 'every applied snapshot (state)',
    feedApplied: 'every snapshot applied from the feed, after applyState (state)',
    tabActivated: 'a tab became active (tab id)',
    fullRender: 'after every full render of the content area (tab)',
    partialUpdate: 'after every in-place update of the content area (tab)',
    renderPanels: 'after every render, for the panels outside the content area (tab or null)',
    edgeMark: 'every partial update: the Edge_mark deviation in percent (number, tab)',
    sidesChanging: 'an account or product type of a tab is about to change: drop what depends on it (tab id)',
    sidesChanged: 'the changed sides are in the state (tab id)',
    visible: 'the page became visible again',
    hidden: 'the page was hidden or is being unloaded'
  };
  var handlers = {};
  var providers = {};

  function on(name, fn) {
    if (!Object.prototype.hasOwnProperty.call(HOOKS, name)) throw new Error('unknown hook ' + name);
    (handlers[name] = handlers[name] || []).push(fn);
  }
  function runHook(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var list = handlers[name] || [];
    var results = [];
    for (var i = 0; i < list.length; i++) {
      try {
        results.push(list[i].apply(null, args));
      } catch (e) {
        console.error(e);
      }
    }
    return results;
  }
  // Values the other parts supply: premiumIndex(tab) -> {index_a, index_b, premium_a, premium_b}
  // or null; frPrediction(tab) -> a text after the next-settlement difference, or ''.
  function provide(name, fn) {
    providers[name] = fn;
  }
  function provided(name, fallback) {
    var fn = providers[name];
    if (!fn) return fallback;
    try {
      var v = fn.apply(null, Array.prototype.slice.call(arguments, 2));
      return v === undefined ? fallback : v;
    } catch (e) {
      console.error(e);
      return fallback;
    }
  }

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

  function getJson(url) {
    return fetch(url, { headers: { Accept: 'application/json' } }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }
  // A JSON request; resolves with the parsed answer (null for an empty or unreadable body), and
  // rejects on a status outside 2xx.
  function sendJson(method, url, body) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(url, init).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.text().then(function (text) {
        try {
          return text === '' ? null : JSON.parse(text);
        } catch (e) {
          return null;
        }
      });
    });
  }
  // Failed requests are not reported: the next snapshot shows what the server holds.
  function quietly(promise) {
    return promise.catch(function () {
      return null;
    });
  }
  function putConfig(tabId, body) {
    return quietly(sendJson('PUT', '/api/tabs/' + encodeURIComponent(tabId) + '/config', body));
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

  // ---- page state ----

  var state = null;
  var activeTabId = null;
  var localConfig = {};
  var statusLogs = {};
  var userTokens = {};
  var accountList = [];
  var symbolBlocks = { pending_delistings: {} };
  var renderBlockUntil = 0;
  var loading = false;
  var depthOpen = {};
  var renderedKey = null;
  var tabBarKey = null;
  var groupFilter = '';
  var bannerText = null;
  var flashUntil = {};
  var tokenCandidates = {};
  var tokenHighlight = -1;
  var memoTimer = null;
  var pendingLink = null;
  var linkReady = false;
  // A tab this page just created: it is active before any snapshot has it, and a snapshot sent
  // before its creation must not take that away.
  var awaitedTabId = null;

  function $(id) {
    return document.getElementById(id);
  }
  function isProTab(tab) {
    return !tab.page || tab.page === 'pro';
  }
  function proTabs() {
    return state && Array.isArray(state.tabs) ? state.tabs.filter(isProTab) : [];
  }
  function findTab(id) {
    var tabs = proTabs();
    for (var i = 0; i < tabs.length; i++) if (tabs[i].id === id) return tabs[i];
    return null;
  }
  function activeTab() {
    return activeTabId === null ? null : findTab(activeTabId);
  }

  function defaultLocal() {
    return {
      auto1: false, auto2: false, close1: false, close2: false, rstop1: false, rstop2: false, balancer: false,
      maxPv: '400', size1: '', size2: '', threshold1: '0.3', threshold2: '0.3', rstopThresh1: '0', rstopThresh2: '0',
      symA: '', symB: ''
    };
  }
  function local(tabId) {
    return localConfig[tabId] || (localConfig[tabId] = defaultLocal());
  }
  function numberText(v) {
    return v === undefined || v === null ? '' : String(v);
  }
  // The snapshot's settings into the local copy; during a render block only the symbols, so that
  // a change the user made a moment ago is not overwritten by a snapshot taken before it arrived.
  function mirror(tab, blocked) {
    var lc = local(tab.id);
    lc.symA = String(tab.symbol_a || '');
    lc.symB = String(tab.symbol_b || '');
    if (blocked) return;
    lc.auto1 = tab.auto_trade1_enabled === true;
    lc.auto2 = tab.auto_trade2_enabled === true;
    lc.close1 = tab.auto_trade1_close_only === true;
    lc.close2 = tab.auto_trade2_close_only === true;
    lc.rstop1 = tab.reverse_stop1_enabled === true;
    lc.rstop2 = tab.reverse_stop2_enabled === true;
    lc.balancer = tab.auto_balancer_enabled === true;
    lc.size1 = numberText(tab.order_size1);
    lc.size2 = numberText(tab.order_size2);
    lc.threshold1 = numberText(tab.auto_trade1_threshold);
    lc.threshold2 = numberText(tab.auto_trade2_threshold);
    lc.rstopThresh1 = numberText(tab.reverse_stop1_threshold);
    lc.rstopThresh2 = numberText(tab.reverse_stop2_threshold);
    if (tab.max_pos_value !== undefined && tab.max_pos_value !== null) lc.maxPv = String(tab.max_pos_value);
  }
  function isLocked(tabId) {
    var lc = local(tabId);
    return lc.auto1 || lc.auto2 || lc.close1 || lc.close2 || lc.rstop1 || lc.rstop2 || lc.balancer;
  }

  // ---- accounts, venues, positions ----

  function listedAccount(id) {
    for (var i = 0; i < accountList.length; i++) if (accountList[i].id === id) return accountList[i];
    return null;
  }
  function snapshotAccount(id) {
    var list = state && Array.isArray(state.accounts) ? state.accounts : [];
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
    return extractToken(venue === '' ? 'grvt' : venue, tab.symbol_a);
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
    var base = baseCurrency(sideSymbol(tab, side));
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
  // A long closes at the best bid, a short at the best ask; the venue's figure without a price.
  function calcUnrealizedPnl(position, book) {
    var entry = num(position.entry_price);
    var size = num(position.size);
    var long = position.side === 'long';
    var price = book ? num(long ? book.best_bid_price : book.best_ask_price) : 0;
    if (!(entry > 0) || !book || !(price > 0)) return num(position.unrealized_pnl);
    return long ? (price - entry) * size : (entry - price) * size;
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
  function mid(book) {
    var ask = num(book.best_ask_price);
    var bid = num(book.best_bid_price);
    return (ask + bid) / 2;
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
  // Which side settles next: both when their times lie within a minute of each other.
  function calcFrDiffNext(rateA, nextA, rateB, nextB) {
    if (nextA === 0 && nextB === 0) return { diff: 0, time: 0 };
    if (nextA === 0 || (nextB > 0 && nextB < nextA - SETTLE_TOLERANCE_MS)) return { diff: (0 - rateB) * 100, time: nextB };
    if (nextB === 0 || nextA < nextB - SETTLE_TOLERANCE_MS) return { diff: rateA * 100, time: nextA };
    return { diff: (rateA - rateB) * 100, time: Math.min(nextA, nextB) };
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

  // ---- order block state ----

  function manualOrderEnabled() {
    return storageGet(KEY_MANUAL_ORDER) === 'true';
  }
  function riskControl(tab) {
    var table = symbolBlocks && symbolBlocks.binance_position_risk_control;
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
    return lookupDelistingInfoFromState(symbolBlocks, sideVenue(tab, side), sideSymbol(tab, side), sideProduct(tab, side));
  }
  function calcDisabledState(tab) {
    var venues = [sideVenue(tab, 'a'), sideVenue(tab, 'b')];
    var breakers = (state && Array.isArray(state.circuit_breakers) ? state.circuit_breakers : []).filter(function (b) {
      return b && b.is_open === true && venues.indexOf(String(b.exchange)) >= 0;
    });
    var risk = riskControl(tab);
    var reasons = ORDER_LOCK_REASONS.some(function (key) {
      return typeof tab[key] === 'string' && tab[key] !== '';
    });
    var stale = typeof tab.data_stale_reason === 'string' && tab.data_stale_reason !== '';
    var ordersDisabled = !manualOrderEnabled() || tab.is_placing === true || reasons || breakers.length > 0;
    return {
      openBreakers: breakers,
      risk: risk,
      ordersDisabled: ordersDisabled,
      build1Disabled: ordersDisabled || risk.dir1,
      build2Disabled: ordersDisabled || risk.dir2,
      balancerDisabled: tab.is_placing === true || stale || breakers.length > 0,
      delistingBlock: !!(symbolBlocks && symbolBlocks.block_announced_delisting === true &&
        (delistingOf(tab, 'a') || delistingOf(tab, 'b')))
    };
  }
  // The build and reduce-only roles of the two directions by the held legs.
  function roles(tab) {
    if (sideSize(tab, 'a') === 0 || sideSize(tab, 'b') === 0) return { build: 0, close: 0 };
    var aLong = isSpot(tab, 'a') || sideDirection(tab, 'a') === 'long';
    var bLong = isSpot(tab, 'b') || sideDirection(tab, 'b') === 'long';
    if (aLong && !bLong) return { build: 1, close: 2 };
    if (!aLong && bLong) return { build: 2, close: 1 };
    return { build: 0, close: 0 };
  }
  function minNotional(tab) {
    var m = Math.max(num(tab.effective_min_notional_a_usdt), num(tab.effective_min_notional_b_usdt));
    // Raised to the next cent; the small allowance keeps 5.2 from becoming 5.21.
    return m > 0 ? Math.ceil(m * 100 - 1e-7) / 100 : 0;
  }
  function stepDecimals(step) {
    var text = String(step);
    if (text.indexOf('e-') >= 0) return parseInt(text.split('e-')[1], 10);
    var dot = text.indexOf('.');
    return dot < 0 ? 0 : text.length - dot - 1;
  }
  function quantityPreview(tab, dir) {
    var a = sideBook(tab, 'a');
    var price = num(dir === 1 ? a.best_ask_price : a.best_bid_price);
    var size = typedNumber(local(tab.id)['size' + dir]);
    if (!(price > 0) || !(size > 0)) return '';
    var q = size / price;
    var step = Math.max(num(tab.qty_step_a), num(tab.qty_step_b));
    if (step > 0) q = Number((Math.floor(q / step + 1e-9) * step).toFixed(Math.min(stepDecimals(step), 20)));
    return q > 0 ? '≈' + fmtSize(q) : '';
  }

  // ---- toasts, loading, render blocks ----

  function showToast(message) {
    var box = $('toasts');
    var toast = document.createElement('div');
    toast.className = 'toast';
    toast.textContent = String(message);
    box.appendChild(toast);
    setTimeout(function () {
      toast.classList.add('fading');
      setTimeout(function () {
        if (toast.parentNode) toast.parentNode.removeChild(toast);
      }, TOAST_FADE_MS);
    }, TOAST_MS);
  }
  function blockRender(ms) {
    renderBlockUntil = Date.now() + (ms === undefined ? DEFAULT_BLOCK_MS : ms);
  }
  function showLoading() {
    loading = true;
    renderedKey = null;
    $('content').innerHTML = '<div class="placeholder">読み込み中...</div>';
  }
  function hideLoading() {
    loading = false;
    render();
  }
  function renderBlocked() {
    var focused = document.activeElement;
    return Date.now() < renderBlockUntil || (focused !== null && focused.tagName === 'SELECT');
  }
  // A guarded change refuses while the tab is locked.
  function refuseLocked(tabId, label) {
    if (!isLocked(tabId)) return false;
    showToast(label + 'を変更するには、自動注文トグルと自動バランサートグルをオフにしてください');
    return true;
  }

  // ---- state intake ----

  function storedFrPeriod() {
    var n = parseInt(storageGet(KEY_FR_PERIOD), 10);
    return n === 30 || n === 90 ? n : 7;
  }
  function storedFrView() {
    return storageGet(KEY_FR_VIEW) === 'list' ? 'list' : 'chart';
  }
  function loadGroups() {
    try {
      var groups = JSON.parse(storageGet(KEY_GROUPS));
      return Array.isArray(groups) ? groups.filter(function (g) {
        return g && typeof g === 'object';
      }) : [];
    } catch (e) {
      return [];
    }
  }
  function groupAccounts(group) {
    return Array.isArray(group.accounts) ? group.accounts.map(String) : [];
  }

  function applyState(next) {
    if (!next || typeof next !== 'object') return;
    next.frPeriod = state ? state.frPeriod : storedFrPeriod();
    next.frView = state ? state.frView : storedFrView();
    state = next;
    var tabs = proTabs();
    if (awaitedTabId !== null && findTab(awaitedTabId) !== null) awaitedTabId = null;
    if (activeTabId !== null && activeTabId !== awaitedTabId && findTab(activeTabId) === null) {
      activeTabId = null;
      renderedKey = null;
      if (!loading) $('content').textContent = '';
    }
    var first = null;
    if (activeTabId === null && tabs.length > 0) {
      var stored = storageGet(KEY_GROUP_FILTER);
      if (stored) groupFilter = stored;
      var wanted = storageGet(KEY_ACTIVE_TAB);
      first = tabs.filter(function (t) {
        return String(t.id) === wanted;
      })[0] || tabs[0];
      activeTabId = first.id;
      runHook('tabActivated', first.id);
    }
    var blocked = Date.now() < renderBlockUntil;
    for (var i = 0; i < tabs.length; i++) {
      mirror(tabs[i], blocked);
      absorbStatus(tabs[i]);
    }
    render();
    if (first !== null) runHook('firstLoad', first);
    runHook('stateApplied', state);
    if (linkReady && pendingLink !== null) applyLink();
  }

  function absorbStatus(tab) {
    var log = statusLogs[tab.id] || (statusLogs[tab.id] = { entries: [], keys: Object.create(null), grown: false });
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
    while (log.entries.length > MAX_STATUS_LOGS) {
      var old = log.entries.shift();
      delete log.keys[old.ms + '\n' + old.text];
    }
  }

  // ---- live feed ----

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
    ws.onopen = function () {
      if (reconnectTimer !== null) {
        clearTimeout(reconnectTimer);
        reconnectTimer = null;
      }
    };
    ws.onmessage = function (event) {
      var parsed;
      try {
        parsed = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      pendingState = parsed;
      if (!frameScheduled) {
        frameScheduled = true;
        requestAnimationFrame(applyPending);
      }
    };
    ws.onclose = function () {
      if (socket === ws) socket = null;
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
    window.applyState(next);
    runHook('feedApplied', state);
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

  function fetchState() {
    return getJson('/api/state').then(function (s) {
      window.applyState(s);
    }, function () {
      if (loading) return;
      renderedKey = null;
      $('content').innerHTML = '<div class="placeholder error">サーバーに接続できません</div>';
    });
  }
  function fetchAccounts() {
    return getJson('/api/accounts').then(function (answer) {
      if (answer && Array.isArray(answer.accounts)) {
        accountList = answer.accounts;
        if (state) render();
      }
    }, function () {});
  }
  function fetchSymbolBlocks() {
    return getJson('/api/symbol-blocks').then(function (blocks) {
      if (blocks && typeof blocks === 'object') {
        if (!blocks.pending_delistings || typeof blocks.pending_delistings !== 'object') blocks.pending_delistings = {};
        symbolBlocks = blocks;
        if (state) render();
      }
    }, function () {});
  }
  function fetchGroups() {
    return getJson('/api/asset-notify/settings').then(function (settings) {
      if (settings && Array.isArray(settings.groups) && settings.groups.length > 0) {
        storageSet(KEY_GROUPS, JSON.stringify(settings.groups));
        tabBarKey = null;
        if (state) render();
      }
    }, function () {});
  }

  // ---- rendering ----

  function structureKey(tab) {
    return [tab.id, tab.account_id_a, tab.account_id_b, tab.symbol_a, tab.symbol_b, tab.product_type_a,
      tab.product_type_b, tab.symbol_a_valid, tab.symbol_b_valid].join(':');
  }

  function render() {
    renderTabBar();
    var tab = activeTab();
    if (tab !== null && !loading) {
      var key = structureKey(tab);
      if (key !== renderedKey && !renderBlocked()) {
        renderContent(tab);
      } else if (renderedKey !== null) {
        updateContentData(tab);
      }
    }
    runHook('renderPanels', tab);
  }

  // ---- tab bar and group filter ----

  function autoMark(lc, dir) {
    if (lc['auto' + dir]) return '⭕';
    if (lc['close' + dir]) return '🔶';
    if (lc['rstop' + dir]) return '🔻';
    return 'ー';
  }
  function tabLabel(tab) {
    var lc = local(tab.id);
    var token = sideToken(tab);
    return String(tab.name === undefined ? '' : tab.name) + (token !== '' ? '[' + token + ']' : '') + ' ' +
      autoMark(lc, 1) + '/' + (lc.balancer ? '⭕' : 'ー') + '/' + autoMark(lc, 2);
  }
  function visibleTabs(tabs, groups) {
    if (groupFilter === '') return tabs;
    var inGroup = function (tab, group) {
      var ids = groupAccounts(group);
      return ids.indexOf(sideAccountId(tab, 'a')) >= 0 || ids.indexOf(sideAccountId(tab, 'b')) >= 0;
    };
    if (groupFilter === OTHER_GROUP) {
      return tabs.filter(function (t) {
        return !groups.some(function (g) {
          return inGroup(t, g);
        });
      });
    }
    var group = groups.filter(function (g) {
      return String(g.id) === groupFilter;
    })[0];
    if (!group) return tabs;
    return tabs.filter(function (t) {
      return inGroup(t, group);
    });
  }
  function renderGroupFilter(tabs, groups) {
    var bar = $('group-filter');
    if (groups.length === 0) {
      bar.hidden = true;
      bar.textContent = '';
      return;
    }
    var inAny = function (tab) {
      return groups.some(function (g) {
        var ids = groupAccounts(g);
        return ids.indexOf(sideAccountId(tab, 'a')) >= 0 || ids.indexOf(sideAccountId(tab, 'b')) >= 0;
      });
    };
    var items = [['', '全体', tabs.length]];
    groups.forEach(function (g) {
      var ids = groupAccounts(g);
      var n = tabs.filter(function (t) {
        return ids.indexOf(sideAccountId(t, 'a')) >= 0 || ids.indexOf(sideAccountId(t, 'b')) >= 0;
      }).length;
      items.push([String(g.id), String(g.name === undefined ? '' : g.name), n]);
    });
    var others = tabs.filter(function (t) {
      return !inAny(t);
    }).length;
    if (others > 0) items.push([OTHER_GROUP, 'その他', others]);
    var html = items.map(function (item) {
      return '<button type="button" class="group-btn' + (item[0] === groupFilter ? ' active' : '') + '" data-group="' +
        esc(item[0]) + '">' + esc(item[1] + '(' + item[2] + ')') + '</button>';
    }).join('');
    if (bar.innerHTML !== html) bar.innerHTML = html;
    bar.hidden = false;
  }

  function renderTabBar() {
    var bar = $('tab-bar');
    var all = proTabs();
    var groups = loadGroups();
    if (groupFilter !== '' && groupFilter !== OTHER_GROUP && !groups.some(function (g) {
      return String(g.id) === groupFilter;
    })) groupFilter = '';
    renderGroupFilter(all, groups);
    var tabs = visibleTabs(all, groups);
    if (activeTabId !== null && activeTabId !== awaitedTabId && tabs.length > 0 && !tabs.some(function (t) {
      return t.id === activeTabId;
    })) {
      activeTabId = tabs[0].id;
      storageSet(KEY_ACTIVE_TAB, String(activeTabId));
      runHook('tabActivated', activeTabId);
    }
    var closable = all.length > 1;
    var rows = tabs.map(function (t) {
      return [t.id, tabLabel(t), closable && !isLocked(t.id)];
    });
    var key = JSON.stringify(rows);
    if (key !== tabBarKey) {
      tabBarKey = key;
      bar.innerHTML = rows.map(function (r) {
        return '<button type="button" class="tab-btn" data-id="' + esc(r[0]) + '"><span class="tab-label">' + esc(r[1]) +
          '</span>' + (r[2] ? '<span class="tab-close" data-close="' + esc(r[0]) + '">×</span>' : '') +
          '<span class="tab-sub"></span></button>';
      }).join('') + '<button type="button" class="tab-add">+</button>';
    }
    var buttons = bar.querySelectorAll('.tab-btn');
    for (var i = 0; i < buttons.length; i++) {
      var tab = tabs[i];
      buttons[i].classList.toggle('active', tab.id === activeTabId);
      fillSubLabel(buttons[i].lastChild, tab);
    }
  }

  function fillSubLabel(node, tab) {
    var html = '';
    var perpHeld = (!isSpot(tab, 'a') && paneHasPosition(tab, 'a')) || (!isSpot(tab, 'b') && paneHasPosition(tab, 'b'));
    if (perpHeld) {
      var pnl = panePnl(tab, 'a') + panePnl(tab, 'b');
      html += '<span class="' + (pnl >= 0 ? 'pos' : 'neg') + '">' + esc(signed(pnl, 2)) + '</span>';
    }
    if (hasFunding(tab, 'a') && hasFunding(tab, 'b')) {
      var yearly = function (side) {
        var interval = intervalHours(tab, side);
        return settlementRate(tab, side) * 100 * (365 * 24 / (interval > 0 ? interval : 8));
      };
      var annual = yearly('a') - yearly('b');
      var next = nextDiff(tab).diff;
      var positions = sidePositions(tab, 'a');
      var mark;
      if (positions.length > 0 && annual !== 0) {
        var good = positions[0].side === (annual > 0 ? 'short' : 'long');
        mark = '<span class="' + (good ? 'pos' : 'neg') + '">' + (good ? 'FR〇' : 'FR✗') +
          (next !== 0 ? ' ' + esc(signed(next, 4)) + '%' : '') + '</span>';
      } else {
        var cls = Math.abs(next) >= 0.2 ? (next >= 0 ? 'pos' : 'neg') : 'muted';
        mark = '<span class="' + cls + '">' + esc(signed(next, 4)) + '%</span>';
      }
      html += (html === '' ? '' : ' ') + mark;
    }
    if (node.innerHTML !== html) node.innerHTML = html;
  }

  function switchToTab(id) {
    if (id === activeTabId) return;
    activeTabId = id;
    storageSet(KEY_ACTIVE_TAB, String(id));
    runHook('tabActivated', id);
    render();
  }

  // ---- the content area ----

  function optionsHtml(list, selected) {
    return list.map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (o[0] === selected ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
    }).join('');
  }
  function accountOption(account, prefix, selected) {
    var fields = Array.isArray(account.fields) ? account.fields : [];
    var missing = fields.filter(function (f) {
      return f && f.has_value !== true;
    }).map(function (f) {
      return String(f.label);
    });
    var label = String(account.label === undefined ? '' : account.label);
    var text = missing.length === 0 ? prefix + label + ' (' + String(account.exchange_name || account.exchange || '') + ')'
      : prefix + label + ' — 未設定: ' + missing.join(', ');
    return '<option value="' + esc(account.id) + '"' + (missing.length > 0 ? ' disabled' : '') +
      (account.id === selected ? ' selected' : '') + '>' + esc(text) + '</option>';
  }
  function accountOptionsHtml(tab, side) {
    var selected = sideAccountId(tab, side);
    var html = '<option value="">-- 口座を選択 --</option>';
    var groups = loadGroups();
    if (groups.length === 0) {
      return html + accountList.map(function (a) {
        return accountOption(a, '', selected);
      }).join('');
    }
    var order = groups.slice();
    var starred = null;
    if (side === 'b') {
      var idA = sideAccountId(tab, 'a');
      starred = groups.filter(function (g) {
        return groupAccounts(g).indexOf(idA) >= 0;
      })[0] || null;
      if (starred) order = [starred].concat(groups.filter(function (g) {
        return g !== starred;
      }));
    }
    var grouped = {};
    order.forEach(function (g) {
      var ids = groupAccounts(g);
      var members = accountList.filter(function (a) {
        return ids.indexOf(String(a.id)) >= 0;
      });
      members.forEach(function (a) {
        grouped[a.id] = true;
      });
      if (members.length === 0) return;
      var name = String(g.name === undefined ? '' : g.name);
      html += '<optgroup label="' + esc(g === starred ? '★ ' + name : name) + '">' + members.map(function (a) {
        return accountOption(a, '[' + name + '] ', selected);
      }).join('') + '</optgroup>';
    });
    var rest = accountList.filter(function (a) {
      return !grouped[a.id];
    });
    if (rest.length > 0) {
      html += '<optgroup label="その他">' + rest.map(function (a) {
        return accountOption(a, '', selected);
      }).join('') + '</optgroup>';
    }
    return html;
  }
  function productOptionsHtml(tab, side) {
    return optionsHtml(productTypesOf(sideVenue(tab, side)), sideProduct(tab, side));
  }
  function tokenShown(tab) {
    if (userTokens[tab.id]) return userTokens[tab.id];
    var token = sideToken(tab);
    return token !== '' ? token : String(tab.name === undefined ? '' : tab.name);
  }

  function sidePanelHtml(side) {
    var upper = side.toUpperCase();
    return '<div class="side-panel" data-side="' + side + '">' +
      '<div class="side-title"><span class="account-label"></span>:' +
      ' <input type="text" id="symbol-' + side + '" class="symbol-input locked-control" autocomplete="off"></div>' +
      '<div class="invalid-symbol" hidden>この銘柄はありません</div>' +
      '<div class="best-ask"></div><div class="best-bid"></div><div class="book-time muted"></div>' +
      '<div class="fx-line muted" hidden></div>' +
      '<button type="button" class="depth-toggle" data-side="' + upper + '"></button>' +
      '<div class="depth" hidden></div></div>';
  }
  function paneHtml(side, dir) {
    return '<div class="pane-col" data-side="' + side + '"><div class="pane" data-side="' + side + '">' +
      '<div class="pane-head">Balance <span class="src bal-src"></span></div><div class="balances"></div>' +
      '<div class="position-area"></div></div>' +
      '<div class="dir-card dir' + dir + '"><div class="dir-card-title">' + (dir === 1 ? 'Dir1: A買B売' : 'Dir2: A売B買') +
      '</div><div class="dir-card-edge"></div></div></div>';
  }
  function dirColumnHtml(dir) {
    return '<div class="dir-col" data-dir="' + dir + '">' +
      '<div class="dir-title">' + (dir === 1 ? 'Dir1: A買B売' : 'Dir2: A売B買') + '</div>' +
      '<div class="order-buttons"><button type="button" class="build-btn" id="build-' + dir + '"></button>' +
      '<button type="button" class="reduce-btn" id="reduce-' + dir + '"></button></div>' +
      '<div class="min-notional" id="min-' + dir + '"></div>' +
      '<div class="row">Size: <input type="text" class="numeric-input size-input" id="size-' + dir + '" inputmode="decimal">' +
      ' USDT <span class="qty-preview" id="preview-' + dir + '"></span></div>' +
      '<div class="row">T: <input type="text" class="numeric-input threshold-input" id="threshold-' + dir +
      '" inputmode="decimal"> %</div>' +
      '<label class="switch"><input type="checkbox" id="auto-' + dir + '"><span class="switch-text"></span></label>' +
      '<label class="switch"><input type="checkbox" id="close-' + dir + '"><span class="switch-text"></span></label>' +
      '<div class="row rstop-row">Edge' + dir + ' &lt; <input type="text" class="numeric-input rstop-input" id="rstop-thresh-' +
      dir + '" inputmode="decimal"> % で解消 <label class="switch"><input type="checkbox" id="rstop-' + dir +
      '"><span class="switch-text"></span></label></div></div>';
  }
  function contentHtml(tab) {
    return '<div class="tab-content" data-tab="' + esc(tab.id) + '">' +
      '<div class="tab-head">' +
      '<div class="head-cell"><label for="tab-name">タブ名:</label><input type="text" id="tab-name" autocomplete="off"></div>' +
      '<div class="head-cell"><label for="account-a">口座A:</label><select id="account-a" class="locked-control">' +
      accountOptionsHtml(tab, 'a') + '</select><select id="product-a" class="locked-control">' + productOptionsHtml(tab, 'a') +
      '</select></div>' +
      '<div class="head-cell"><label for="token-input">トークン:</label><span class="token-wrap">' +
      '<input type="text" id="token-input" class="locked-control" autocomplete="off"><div id="token-dropdown" hidden></div>' +
      '</span><button type="button" id="token-apply" class="locked-control">反映</button></div>' +
      '<div class="head-cell"><label for="account-b">口座B:</label><select id="account-b" class="locked-control">' +
      accountOptionsHtml(tab, 'b') + '</select><select id="product-b" class="locked-control">' + productOptionsHtml(tab, 'b') +
      '</select></div></div>' +
      '<div id="banners"></div>' +
      '<div class="rate-row">' + sidePanelHtml('a') +
      '<div class="edge-panel"><div class="edge-line" id="edge1"></div><div class="edge-line" id="edge2"></div>' +
      '<div class="edge-sub" id="edge-idx"></div><div class="edge-sub" id="pi-diff"></div><div class="edge-sub" id="edge-mark"></div>' +
      '<button type="button" id="symbols-apply" class="locked-control">変更</button></div>' +
      sidePanelHtml('b') + '</div>' +
      '<div class="funding-row"><div class="funding-block" data-side="a"></div>' +
      '<div class="funding-center"><div id="coin-status"></div><div id="oi-chart-host"></div></div>' +
      '<div class="funding-block" data-side="b"></div></div>' +
      '<div id="index-toggles"></div>' +
      '<div class="balance-row">' + paneHtml('a', 1) +
      '<div class="fr-diff-panel"><div class="panel-title">FR差 (A - B)</div><div id="fr-next"></div><div id="fr-24h"></div>' +
      '<div id="fr-1y"></div><div id="fr-direction"></div><div id="fr-pnl"></div><div id="fr-edge0"></div>' +
      '<div id="fr-edge-avg"></div><div id="fr-edge-pos"></div></div>' +
      paneHtml('b', 2) + '</div>' +
      '<div id="order-row"><div id="order-block" class="order-block">' + dirColumnHtml(1) +
      '<div class="balancer-col"><button type="button" class="balancer-btn" id="balancer-btn"></button>' +
      '<div class="row">MaxPV: <input type="text" class="numeric-input" id="maxpv" inputmode="decimal"> USDT</div>' +
      '<div class="row">DeltaLim: <input type="text" class="numeric-input" id="deltalim" inputmode="decimal"> x</div>' +
      '<label class="switch"><input type="checkbox" id="auto-balancer"><span class="switch-text">自動バランサー</span></label>' +
      '</div>' + dirColumnHtml(2) + '</div></div>' +
      '<div class="status-log-box"><div class="panel-title">ステータスログ</div><div id="status-log"></div></div></div>';
  }

  function renderContent(tab) {
    var focused = document.activeElement;
    var keep = null;
    if (focused && focused.id && focused.tagName === 'INPUT' && focused.type === 'text') {
      keep = { id: focused.id, value: focused.value, start: focused.selectionStart, end: focused.selectionEnd };
    }
    var content = $('content');
    content.innerHTML = contentHtml(tab);
    renderedKey = structureKey(tab);
    bannerText = null;
    statusLogs[tab.id] = statusLogs[tab.id] || { entries: [], keys: Object.create(null), grown: false };
    statusLogs[tab.id].shown = -1;
    var lc = local(tab.id);
    $('tab-name').value = String(tab.name === undefined ? '' : tab.name);
    $('token-input').value = tokenShown(tab);
    $('symbol-a').value = lc.symA;
    $('symbol-b').value = lc.symB;
    $('deltalim').value = String(num(tab.delta_limit_multiplier));
    ['a', 'b'].forEach(function (side) {
      var block = content.querySelector('.funding-block[data-side="' + side + '"]');
      if (isSpot(tab, side)) block.innerHTML = '<div class="spot-funding">Spot (FR: 0%)</div>';
    });
    // The order row lives in the right column.
    var host = $('order-block-host');
    host.textContent = '';
    host.appendChild($('order-row'));
    var memo = $('memo');
    if (document.activeElement !== memo) memo.value = String(tab.memo === undefined ? '' : tab.memo);
    if (keep !== null) {
      var field = $(keep.id);
      if (field !== null) {
        field.value = keep.value;
        field.focus();
        try {
          field.setSelectionRange(keep.start, keep.end);
        } catch (e) {
          // a field without a caret
        }
      }
    }
    updateContentData(tab, true);
    runHook('fullRender', tab);
  }

  function setText(node, text) {
    if (node !== null && node.textContent !== text) node.textContent = text;
  }
  function setHtml(node, html) {
    if (node !== null && node.innerHTML !== html) node.innerHTML = html;
  }
  function setClass(node, cls, on) {
    if (node !== null) node.classList.toggle(cls, on);
  }
  // A text input shows the local value unless the user is in it.
  function setInput(id, value) {
    var field = $(id);
    if (field !== null && document.activeElement !== field && field.value !== value) field.value = value;
  }
  function colourHtml(text, positive, extra) {
    return '<span class="' + (positive ? 'pos' : 'neg') + '">' + esc(text) + '</span>' + (extra || '');
  }

  // A select's options follow the account list unless the user is in it.
  function refreshOptions(select, html) {
    if (select === null || document.activeElement === select) return;
    if (select.dataset.options === undefined) {
      select.dataset.options = html;
    } else if (select.dataset.options !== html) {
      select.dataset.options = html;
      select.innerHTML = html;
    }
  }

  function updateContentData(tab, full) {
    var content = $('content');
    var lc = local(tab.id);
    var locked = isLocked(tab.id);
    var disabled = calcDisabledState(tab);
    refreshOptions($('account-a'), accountOptionsHtml(tab, 'a'));
    refreshOptions($('account-b'), accountOptionsHtml(tab, 'b'));
    refreshOptions($('product-a'), productOptionsHtml(tab, 'a'));
    refreshOptions($('product-b'), productOptionsHtml(tab, 'b'));
    setInput('symbol-a', lc.symA);
    setInput('symbol-b', lc.symB);
    ['a', 'b'].forEach(function (side) {
      updateSidePanel(tab, side, content.querySelector('.side-panel[data-side="' + side + '"]'));
      updatePane(tab, side, content.querySelector('.pane[data-side="' + side + '"]'));
    });
    var e = edges(tab);
    var venueA = sideVenue(tab, 'a');
    var venueB = sideVenue(tab, 'b');
    var effHtml = function (value) {
      if (typeof value === 'number' && isFinite(value)) return ' (eff: ' + esc(signed(value, 3)) + '%)';
      if (isDepthVenue(venueA) || isDepthVenue(venueB)) return ' <span class="orange">(eff: 板深度超過)</span>';
      return '';
    };
    var edge1Html = colourHtml('Edge1: ' + signed(e.edge1, 3) + '%', e.edge1 >= 0, effHtml(tab.edge1_eff));
    var edge2Html = colourHtml('Edge2: ' + signed(e.edge2, 3) + '%', e.edge2 >= 0, effHtml(tab.edge2_eff));
    setHtml($('edge1'), edge1Html);
    setHtml($('edge2'), edge2Html);
    setHtml(content.querySelector('.dir1 .dir-card-edge'), edge1Html);
    setHtml(content.querySelector('.dir2 .dir-card-edge'), edge2Html);
    var premium = provided('premiumIndex', null, tab);
    var idxHtml = 'Edge_idx: --';
    var piHtml = 'PI差: --';
    if (premium && num(premium.index_a) > 0 && num(premium.index_b) > 0) {
      var edgeIdx = (1 - num(premium.index_a) / num(premium.index_b)) * 100;
      var piDiff = (num(premium.premium_a) - num(premium.premium_b)) * 100;
      idxHtml = colourHtml('Edge_idx: ' + signed(edgeIdx, 3) + '%', edgeIdx >= 0);
      piHtml = colourHtml('PI差: ' + signed(piDiff, 4) + '%', piDiff >= 0);
    }
    setHtml($('edge-idx'), idxHtml);
    setHtml($('pi-diff'), piHtml);
    var hasMark = typeof tab.edge_mark === 'number' && isFinite(tab.edge_mark);
    setHtml($('edge-mark'), hasMark ? colourHtml('Edge_mark: ' + signed(tab.edge_mark, 3) + '%', tab.edge_mark >= 0)
      : 'Edge_mark: --');
    runHook('edgeMark', hasMark ? Math.abs(tab.edge_mark - (e.edge1 - e.edge2) / 2) : 0, tab);
    updateFrDiff(tab);
    updateBanners(tab, disabled);
    updateStatusLog(tab);
    updateOrderBlock(tab, lc, disabled);
    syncToggles(tab, disabled);
    var lockable = document.querySelectorAll('.locked-control');
    for (var i = 0; i < lockable.length; i++) lockable[i].disabled = locked;
    updateHighlight(tab, content.querySelector('.tab-content'));
    if (!full) runHook('partialUpdate', tab);
  }

  function bookLine(label, price, size, venue) {
    var fiat = '';
    if (JPY_VENUES.indexOf(venue) >= 0) fiat = fiatText(price, num(state.usdjpy_rate), '¥');
    else if (TWD_VENUES.indexOf(venue) >= 0) fiat = fiatText(price, num(state.usdtwd_rate), 'NT$');
    return label + fmtPrice(price) + (fiat !== '' ? ' (' + fiat + ')' : '') + ' (size: ' + num(size).toFixed(4) + ')';
  }
  function depthCount() {
    var n = parseInt(state ? state.kucoin_depth_display_count : NaN, 10);
    if (!isFinite(n)) return 25;
    return Math.min(50, Math.max(1, n));
  }
  function depthLinesHtml(levels, count, bestLast) {
    var shown = (Array.isArray(levels) ? levels : []).slice(0, count);
    var lines = shown.map(function (level, i) {
      var marker = i === 0 ? ' <span class="bbo">BBO</span>' : '';
      if (shown.length > 1 && i === shown.length - 1) marker += ' <span class="deepest">' + shown.length + '枚目</span>';
      return '<div class="depth-line">' + esc(fmtPrice(num(level[0])) + ' (size ' + fmtSize(num(level[1])) + ')') + marker +
        '</div>';
    });
    if (bestLast) lines.reverse();
    return lines.join('');
  }
  function updateSidePanel(tab, side, panel) {
    if (panel === null) return;
    var accountId = sideAccountId(tab, side);
    var account = listedAccount(accountId);
    setText(panel.querySelector('.account-label'), accountId === '' ? '未選択' : account ? String(account.label) : accountId);
    var valid = (side === 'a' ? tab.symbol_a_valid : tab.symbol_b_valid) !== false;
    panel.querySelector('.invalid-symbol').hidden = valid;
    var book = sideBook(tab, side);
    var venue = sideExchange(tab, side);
    setText(panel.querySelector('.best-ask'), bookLine('BestAsk: ', num(book.best_ask_price), book.best_ask_size, venue));
    setText(panel.querySelector('.best-bid'), bookLine('BestBid: ', num(book.best_bid_price), book.best_bid_size, venue));
    setText(panel.querySelector('.book-time'), clockJst(book.updated_ms));
    var fx = panel.querySelector('.fx-line');
    var fxText = '';
    if (JPY_VENUES.indexOf(venue) >= 0 && num(state.usdjpy_rate) > 0)
      fxText = 'USD/JPY: ' + num(state.usdjpy_rate).toFixed(3) + ' ' + clockJst(state.usdjpy_updated_ms);
    else if (TWD_VENUES.indexOf(venue) >= 0 && num(state.usdtwd_rate) > 0)
      fxText = 'USD/TWD: ' + num(state.usdtwd_rate).toFixed(3) + ' ' + clockJst(state.usdtwd_updated_ms);
    setText(fx, fxText);
    fx.hidden = fxText === '';
    var count = depthCount();
    var open = depthOpen[tab.id] === true;
    setText(panel.querySelector('.depth-toggle'), (open ? '▼' : '▶') + ' 板（' + count + '枚）');
    var depth = panel.querySelector('.depth');
    depth.hidden = !open;
    if (!open) return;
    var asks = Array.isArray(book.depth_asks) ? book.depth_asks : [];
    var bids = Array.isArray(book.depth_bids) ? book.depth_bids : [];
    var html;
    if (asks.length === 0 && bids.length === 0) {
      html = '<div class="depth-empty muted">' +
        (isDepthVenue(sideVenue(tab, side)) ? '板情報なし（取得待ち）' : '板情報なし（この取引所は未対応）') + '</div>';
    } else {
      html = '<div class="depth-label">Ask</div><div class="depth-asks">' + depthLinesHtml(asks, count, true) + '</div>' +
        '<div class="depth-sep"></div><div class="depth-label">Bid</div><div class="depth-bids">' +
        depthLinesHtml(bids, count, false) + '</div>';
    }
    setHtml(depth, html);
  }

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
  function realizedTip(venue) {
    for (var i = 0; i < REALIZED_TIPS.length; i++) if (REALIZED_TIPS[i][0].indexOf(venue) >= 0) return REALIZED_TIPS[i][1];
    return '取引所から取得した実現損益';
  }
  function leverageText(v) {
    return Number.isInteger(v) ? String(v) : v.toFixed(1);
  }
  function positionHtml(tab, side, p) {
    var book = sideBook(tab, side);
    var size = num(p.size);
    var long = p.side === 'long';
    var expected = side === 'a' ? long : !long;
    var leverage = num(p.leverage);
    var value = size * mid(book);
    var oi = num(side === 'a' ? tab.oi_a : tab.oi_b);
    var realized = num(p.realized_pnl);
    var live = calcUnrealizedPnl(p, book);
    var total = realized + live;
    var liq = num(p.liquidation_price);
    return '<div class="position">' +
      '<div class="pos-symbol">' + esc(p.symbol) + '</div>' +
      '<div class="pos-side ' + (expected ? 'pos' : 'neg') + '">' + esc((long ? 'Long' : 'Short') +
        (leverage > 0 ? ' (' + leverageText(leverage) + 'x)' : '') + ' ' + fmtPos(size) + ' @ ' + fmtPrice(p.entry_price)) + '</div>' +
      '<div class="pos-value">' + esc('Value: ' + value.toFixed(2) + (oi > 0 ? ' (OI: ' + (value / oi * 100).toFixed(2) + '%)' : '')) +
      '</div>' +
      '<div class="pos-realized" title="' + esc(realizedTip(sideVenue(tab, side))) + '">' + esc('実現PnL: ' + fmtPos(realized)) +
      '</div>' +
      '<div class="pos-unrealized">' + esc('未実現PnL: ' + fmtPos(live)) + '</div>' +
      '<div class="pos-total ' + (total >= 0 ? 'pos' : 'neg') + '">' + esc('合計PnL: ' + fmtPos(total)) + '</div>' +
      '<div class="pos-liq">' + esc('Liq: ' + (liq > 0 ? fmtPrice(liq) : '--')) + '</div></div>';
  }
  function updatePane(tab, side, pane) {
    if (pane === null) return;
    var account = snapshotAccount(sideAccountId(tab, side));
    setText(pane.querySelector('.bal-src'), account ? (account.bal_from_ws === true ? '[WS]' : '[REST]') : '');
    var balances = shownBalances(tab, side);
    setHtml(pane.querySelector('.balances'), balances.length === 0 ? '<div class="muted">--</div>' : balances.map(function (b) {
      var currency = String(b.currency || '').replace(/_SPOT$/, ' (Spot)');
      return '<div class="balance-line">' + esc(currency + ': ' + fmtBal(b.equity) + ' (avail: ' + fmtBal(b.available) + ')') +
        '</div>';
    }).join(''));
    var area = pane.querySelector('.position-area');
    if (isSpot(tab, side)) {
      setHtml(area, '');
      return;
    }
    var positions = sidePositions(tab, side);
    var html = '<div class="pane-head">Position <span class="src">' +
      (account ? (account.pos_from_ws === true ? '[WS]' : '[REST]') : '') + '</span></div>';
    if (positions.length === 0) {
      var leverages = account && account.symbol_leverages ? account.symbol_leverages : {};
      var lev = num(leverages[sideSymbol(tab, side)]);
      html += '<div class="muted">' + (lev > 0 ? esc('Leverage: ' + leverageText(lev) + 'x') : '--') + '</div>';
    } else {
      html += positions.map(function (p) {
        return positionHtml(tab, side, p);
      }).join('');
    }
    setHtml(area, html);
  }

  function updateFrDiff(tab) {
    var next = nextDiff(tab);
    var colour = function (label, v, decimals, extra) {
      return '<span class="' + (v <= 0 ? 'pos' : 'neg') + '">' + esc(label + signed(v, decimals) + '%') + '</span>' + (extra || '');
    };
    var prediction = provided('frPrediction', '', tab);
    setHtml($('fr-next'), colour('次回FR(' + (next.time > 0 ? hourMinute(next.time) : '--') + '): ', next.diff, 4,
      prediction ? esc(prediction) : ''));
    setHtml($('fr-24h'), colour('24hFR: ', periodDiff(tab, 24), 4));
    setHtml($('fr-1y'), colour('1YFR: ', periodDiff(tab, 8760), 3));
    var positionsA = sidePositions(tab, 'a');
    var positionsB = sidePositions(tab, 'b');
    var direction = '-';
    if (positionsA.length > 0 && next.diff !== 0) {
      var good = positionsA[0].side === (next.diff > 0 ? 'short' : 'long');
      direction = colourHtml(good ? 'ポジション方向一致' : 'ポジション方向不一致', good);
    }
    setHtml($('fr-direction'), direction);
    var held = positionsA.length > 0 || positionsB.length > 0;
    var pnl = panePnl(tab, 'a') + panePnl(tab, 'b');
    setHtml($('fr-pnl'), held ? colourHtml('PnL: ' + signed(pnl, 4) + ' USDT', pnl >= 0) : 'PnL: -');
    var midA = mid(sideBook(tab, 'a'));
    var midB = mid(sideBook(tab, 'b'));
    var edge0 = $('fr-edge0');
    if (held && midA > 0 && midB > 0) {
      var p = (midA + midB) / 2;
      var value = positionsA.concat(positionsB).reduce(function (sum, pos) {
        var entry = num(pos.entry_price);
        var size = num(pos.size);
        var move = entry > 0 ? (pos.side === 'long' ? (p - entry) * size : (entry - p) * size) : 0;
        return sum + num(pos.realized_pnl) + move;
      }, 0);
      setHtml(edge0, colourHtml('Edge0%時: ' + signed(value, 4) + ' USDT', value >= 0));
      edge0.hidden = false;
    } else {
      edge0.hidden = true;
    }
    var avgHtml = '';
    var posHtml = '';
    if (positionsA.length > 0 && positionsB.length > 0) {
      var first = [positionsA[0], positionsB[0]];
      var sideA = first[0].side;
      var sideB = first[1].side;
      var mark = function (label, v) {
        var text = label + signed(v, 4) + '%';
        if (sideA === 'long' && sideB === 'short') return '<span class="pos">' + esc(text) + ' ▲</span>';
        if (sideA === 'short' && sideB === 'long') return '<span class="neg">' + esc(text) + ' ▼</span>';
        return esc(text);
      };
      var entryA = num(first[0].entry_price);
      var entryB = num(first[1].entry_price);
      if (entryA > 0 && entryB > 0) {
        avgHtml = mark('Edge_avg: ', (entryA / entryB - 1) * 100);
        var sizeA = Math.abs(num(first[0].size));
        var sizeB = Math.abs(num(first[1].size));
        if (sizeA > 0 && sizeB > 0) {
          var adjusted = function (pos, entry, size) {
            return pos.side === 'long' ? entry - num(pos.realized_pnl) / size : entry + num(pos.realized_pnl) / size;
          };
          var adjA = adjusted(first[0], entryA, sizeA);
          var adjB = adjusted(first[1], entryB, sizeB);
          if (adjB !== 0) posHtml = mark('Edge_pos: ', (adjA / adjB - 1) * 100);
        }
      }
    }
    setHtml($('fr-edge-avg'), avgHtml);
    setHtml($('fr-edge-pos'), posHtml);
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
  function updateBanners(tab, disabled) {
    var list = [];
    (Array.isArray(state.circuit_breakers) ? state.circuit_breakers : []).forEach(function (b) {
      if (b && b.is_open === true)
        list.push({ text: '⚡ サーキットブレーカー発動中: ' + b.exchange + ' (' + num(b.failure_count) + '回失敗 / 30秒毎ヘルスチェック中)',
          cls: 'breaker' });
    });
    REASON_PREFIXES.forEach(function (r) {
      if (typeof tab[r[0]] === 'string' && tab[r[0]] !== '') list.push({ text: r[1] + tab[r[0]], cls: 'warning' });
    });
    if (typeof tab.binance_symbol_status_reason === 'string' && tab.binance_symbol_status_reason !== '')
      list.push(statusBanner(tab.binance_symbol_status_reason));
    disabled.risk.warnings.forEach(function (w) {
      list.push({ text: '⚠ ' + w, cls: 'orange' });
    });
    ['bitget_symbol_status_reason', 'kucoin_symbol_status_reason'].forEach(function (key) {
      if (typeof tab[key] === 'string' && tab[key] !== '') list.push(statusBanner(tab[key]));
    });
    var zone = symbolBlocks && typeof symbolBlocks.display_timezone === 'string' && symbolBlocks.display_timezone !== ''
      ? symbolBlocks.display_timezone : 'Asia/Tokyo';
    ['a', 'b'].forEach(function (side) {
      var entry = delistingOf(tab, side);
      if (!entry) return;
      var account = listedAccount(sideAccountId(tab, side));
      var venueName = account && account.exchange_name ? String(account.exchange_name) : sideVenue(tab, side);
      var date = delistingDate(entry.delisting_at_ms, zone);
      var tail = ' (' + venueName + ' ' + sideSymbol(tab, side) + ')';
      list.push({
        text: symbolBlocks.block_announced_delisting === true
          ? '⚠ 上場廃止予定（' + date + '）銘柄です。ポジション構築するには、設定画面で「上場廃止銘柄をブロックする」トグルをオフにしてください。' + tail
          : '⚠ 上場廃止予定（' + date + '）銘柄です。取引には十分注意してください。' + tail,
        cls: 'delisting'
      });
    });
    var text = JSON.stringify(list);
    if (text === bannerText) return;
    bannerText = text;
    $('banners').innerHTML = list.map(function (b) {
      return '<div class="banner ' + b.cls + '">' + esc(b.text) + '</div>';
    }).join('');
  }

  function updateStatusLog(tab) {
    var box = $('status-log');
    var log = statusLogs[tab.id];
    if (box === null || !log) return;
    if (log.shown === log.entries.length && !log.grown) return;
    var grew = log.grown || log.shown !== log.entries.length;
    log.grown = false;
    log.shown = log.entries.length;
    box.innerHTML = log.entries.length === 0 ? '<div class="muted">--</div>' : log.entries.map(function (e, i) {
      return '<div class="log-line"><span class="stamp">' + esc(e.stamp) + '</span> <span class="text">' + esc(e.text) +
        '</span> <button type="button" class="copy" data-log="' + i + '">📋</button></div>';
    }).join('');
    if (grew) box.scrollTop = box.scrollHeight;
  }

  function updateOrderBlock(tab, lc, disabled) {
    var r = roles(tab);
    [1, 2].forEach(function (dir) {
      var build = $('build-' + dir);
      var reduce = $('reduce-' + dir);
      if (build === null) return;
      var flashing = Date.now() < (flashUntil[tab.id + ':build-' + dir] || 0);
      setText(build, r.build === dir ? '構築' : r.close === dir ? '構築/解消' : '--');
      build.disabled = flashing || disabled['build' + dir + 'Disabled'];
      var usable = r.close === dir && !disabled.ordersDisabled;
      setText(reduce, r.build === dir ? '解消のみ(無効)' : r.close === dir ? '解消のみ' : '--');
      reduce.disabled = !usable || Date.now() < (flashUntil[tab.id + ':reduce-' + dir] || 0);
      setClass(reduce, 'unusable', !usable);
      var minimum = minNotional(tab);
      setText($('min-' + dir), '最低注文額: ' + (minimum > 0 ? minimum.toFixed(2) + ' USDT' : '取得待ち'));
      setInput('size-' + dir, lc['size' + dir]);
      setInput('threshold-' + dir, lc['threshold' + dir]);
      setInput('rstop-thresh-' + dir, lc['rstopThresh' + dir]);
      setText($('preview-' + dir), quantityPreview(tab, dir));
    });
    setInput('maxpv', lc.maxPv);
    setInput('deltalim', String(num(tab.delta_limit_multiplier)));
    var balancer = $('balancer-btn');
    if (balancer !== null) {
      setText(balancer, 'バランサー Δ' + fmtPos(sideSize(tab, 'a') - sideSize(tab, 'b')));
      balancer.disabled = disabled.balancerDisabled || Date.now() < (flashUntil[tab.id + ':balancer'] || 0);
    }
  }

  function setSwitch(id, checked, disabled, onText, offText) {
    var box = $(id);
    if (box === null) return;
    box.checked = checked;
    box.disabled = disabled;
    if (onText !== undefined) setText(box.nextSibling, checked ? onText : offText);
  }
  function syncToggles(tab, disabled) {
    var lc = local(tab.id);
    if (!disabled) disabled = calcDisabledState(tab);
    [1, 2].forEach(function (dir) {
      var blocked = disabled.delistingBlock || disabled.risk['dir' + dir];
      var auto = lc['auto' + dir];
      setSwitch('auto-' + dir, auto, lc['close' + dir] || (blocked && !auto), '自動 ON', '自動 OFF');
      setSwitch('close-' + dir, lc['close' + dir], auto && !disabled.delistingBlock, '決済注文 ON', '決済注文 OFF');
      setSwitch('rstop-' + dir, lc['rstop' + dir], false, '逆指値 ON', '逆指値 OFF');
    });
    setSwitch('auto-balancer', lc.balancer, false);
  }
  // After a switch change: the switches, the tab bar (its labels show them) and the locked
  // controls.
  function afterSwitch(tab) {
    syncToggles(tab);
    renderTabBar();
    var locked = isLocked(tab.id);
    var lockable = document.querySelectorAll('.locked-control');
    for (var i = 0; i < lockable.length; i++) lockable[i].disabled = locked;
  }

  function updateHighlight(tab, node) {
    if (node === null) return;
    var a = sideDirection(tab, 'a');
    var b = sideDirection(tab, 'b');
    var mark = a === 'long' || b === 'short' ? 'buy' : a === 'short' || b === 'long' ? 'sell' : '';
    if (node.getAttribute('data-highlight') !== mark) node.setAttribute('data-highlight', mark);
  }

  // ---- actions ----

  function stopDirection(tab, dir) {
    var lc = local(tab.id);
    if (!lc['auto' + dir] && !lc['close' + dir]) return;
    // A snapshot taken before the server got the change must not switch it back on.
    blockRender(PRESS_BLOCK_MS);
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    var body = {};
    body['auto_trade' + dir + '_enabled'] = false;
    body['auto_trade' + dir + '_close_only'] = false;
    putConfig(tab.id, body);
    afterSwitch(tab);
  }

  function commitSize(tab, dir, field) {
    stopDirection(tab, dir);
    var value = typedNumber(field.value);
    var minimum = minNotional(tab);
    if (minimum > 0) {
      var target = Math.ceil(minimum + 1);
      if (!(value > 0) || value < target) {
        value = target;
        field.value = String(target);
        showToast('Size' + dir + ' を ' + target + ' USDT に補正(最低注文額+1)');
      }
    }
    local(tab.id)['size' + dir] = String(value);
    var body = {};
    body['order_size' + dir] = value;
    blockRender(PRESS_BLOCK_MS);
    putConfig(tab.id, body);
  }

  function commitField(tab, id, value) {
    var lc = local(tab.id);
    var body = {};
    var m = /^(threshold|rstop-thresh)-(\d)$/.exec(id);
    if (m !== null) {
      var dir = m[2];
      if (m[1] === 'threshold') {
        stopDirection(tab, dir);
        lc['threshold' + dir] = value;
        body['auto_trade' + dir + '_threshold'] = typedNumber(value);
      } else {
        lc['rstopThresh' + dir] = value;
        body['reverse_stop' + dir + '_threshold'] = typedNumber(value);
      }
    } else if (id === 'maxpv') {
      lc.maxPv = value;
      body.max_pos_value = typedNumber(value);
    } else if (id === 'deltalim') {
      body.delta_limit_multiplier = typedNumber(value);
    } else {
      return;
    }
    blockRender(PRESS_BLOCK_MS);
    putConfig(tab.id, body);
  }

  function switchChanged(tab, box) {
    var lc = local(tab.id);
    var on = box.checked;
    blockRender(PRESS_BLOCK_MS);
    var body = {};
    var m = /^(auto|close|rstop)-(\d)$/.exec(box.id);
    if (m !== null) {
      var kind = m[1];
      var dir = Number(m[2]);
      var other = dir === 1 ? 2 : 1;
      if (kind === 'rstop') {
        lc['rstop' + dir] = on;
        body['reverse_stop' + dir + '_enabled'] = on;
      } else {
        if (on && typedNumber(lc.threshold1) + typedNumber(lc.threshold2) < 0 && (lc['auto' + other] || lc['close' + other])) {
          showToast('A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません');
          box.checked = false;
          afterSwitch(tab);
          return;
        }
        var mine = kind === 'auto' ? 'auto' : 'close';
        var theirs = kind === 'auto' ? 'close' : 'auto';
        lc[mine + dir] = on;
        body['auto_trade' + dir + (kind === 'auto' ? '_enabled' : '_close_only')] = on;
        if (on) {
          lc[theirs + dir] = false;
          body['auto_trade' + dir + (kind === 'auto' ? '_close_only' : '_enabled')] = false;
        }
      }
    } else if (box.id === 'auto-balancer') {
      lc.balancer = on;
      tab.auto_balancer_enabled = on;
      body.auto_balancer_enabled = on;
    } else {
      return;
    }
    afterSwitch(tab);
    putConfig(tab.id, body);
  }

  function flash(tab, key) {
    flashUntil[tab.id + ':' + key] = Date.now() + ORDER_FLASH_MS;
    var button = $(key === 'balancer' ? 'balancer-btn' : key);
    if (button !== null) button.disabled = true;
    setTimeout(function () {
      var current = activeTab();
      if (current !== null && renderedKey !== null && !loading) updateOrderBlock(current, local(current.id), calcDisabledState(current));
    }, ORDER_FLASH_MS);
  }
  function placeOrder(tab, dir, closeOnly) {
    flash(tab, (closeOnly ? 'reduce-' : 'build-') + dir);
    blockRender(PRESS_BLOCK_MS);
    quietly(sendJson('POST', '/api/tabs/' + encodeURIComponent(tab.id) + '/order', {
      direction: DIRECTIONS[dir], max_pos_value: typedNumber(local(tab.id).maxPv), close_only: closeOnly
    }));
  }
  function startBalancer(tab) {
    flash(tab, 'balancer');
    quietly(sendJson('POST', '/api/tabs/' + encodeURIComponent(tab.id) + '/balance'));
  }

  // Makes a tab that the server just created active; the snapshots catch up with it.
  function activateCreated(id) {
    activeTabId = id;
    awaitedTabId = id;
    storageSet(KEY_ACTIVE_TAB, String(id));
    runHook('tabActivated', id);
  }
  function addTab() {
    quietly(sendJson('POST', '/api/tabs', {})).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      activateCreated(answer.tab_id);
      return fetchState().then(function () {
        awaitedTabId = null;
      });
    });
  }
  function closeTab(id) {
    if (isLocked(id)) return;
    quietly(sendJson('DELETE', '/api/tabs/' + encodeURIComponent(id))).then(function () {
      if (activeTabId === id) {
        activeTabId = null;
        renderedKey = null;
        $('content').textContent = '';
      }
      delete localConfig[id];
      return fetchState();
    });
  }

  // Changes that take the page through a loading state and a fresh snapshot.
  function reloadingChange(tab, body) {
    tokenCandidates = {};
    runHook('sidesChanging', tab.id);
    showLoading();
    return putConfig(tab.id, body).then(fetchState).then(function () {
      runHook('sidesChanged', tab.id);
      hideLoading();
    });
  }
  function accountChanged(tab, side, select) {
    if (refuseLocked(tab.id, '口座')) {
      select.value = sideAccountId(tab, side);
      return;
    }
    var body = {};
    body['account_id_' + side] = select.value;
    var typed = userTokens[tab.id] || String($('token-input').value || '').trim().toUpperCase();
    if (typed !== '') body.token = typed;
    reloadingChange(tab, body);
  }
  function productChanged(tab, select) {
    if (refuseLocked(tab.id, 'ProductType')) {
      select.value = sideProduct(tab, select.id === 'product-a' ? 'a' : 'b');
      return;
    }
    reloadingChange(tab, {
      product_type_a: $('product-a').value || 'USDT-FUTURES',
      product_type_b: $('product-b').value || 'USDT-FUTURES'
    });
  }
  function applyToken(tab, text) {
    if (refuseLocked(tab.id, 'トークン')) return;
    var token = String(text || '').trim().toUpperCase();
    if (token === '') return;
    userTokens[tab.id] = token;
    $('token-input').value = token;
    closeTokenList();
    putConfig(tab.id, { token: token });
  }
  function applySymbols(tab) {
    if (isLocked(tab.id)) return;
    var a = $('symbol-a').value.trim();
    var b = $('symbol-b').value.trim();
    if (a === '' || b === '') return;
    putConfig(tab.id, { symbol_a: a, symbol_b: b });
  }

  // ---- the token drop-down ----

  function candidateKey(tab) {
    var part = function (side) {
      var account = snapshotAccount(sideAccountId(tab, side));
      var venue = account ? String(account.exchange || '') : '';
      var product = sideProduct(tab, side) || (venue !== '' ? productTypesOf(venue)[0][0] : '');
      return { venue: venue, product: product };
    };
    var a = part('a');
    var b = part('b');
    if (a.venue === '' || b.venue === '') return null;
    return { key: [a.venue, a.product, b.venue, b.product].join(':'), a: a, b: b };
  }
  function loadTokenCandidates(tab) {
    var k = candidateKey(tab);
    if (k === null || tokenCandidates[k.key]) return;
    tokenCandidates[k.key] = [];
    var query = 'exchange_a=' + encodeURIComponent(k.a.venue) + '&exchange_b=' + encodeURIComponent(k.b.venue) +
      '&product_type_a=' + encodeURIComponent(k.a.product) + '&product_type_b=' + encodeURIComponent(k.b.product);
    getJson('/api/common-tokens?' + query).then(function (list) {
      tokenCandidates[k.key] = Array.isArray(list) ? list.map(String) : [];
      var field = $('token-input');
      if (field !== null && document.activeElement === field) showTokenList(tab, field.value);
    }, function () {
      delete tokenCandidates[k.key];
    });
  }
  function matchingTokens(tab, typed) {
    var k = candidateKey(tab);
    var list = k === null ? [] : tokenCandidates[k.key] || [];
    var needle = String(typed || '').toUpperCase();
    return list.filter(function (t) {
      return t.toUpperCase().indexOf(needle) >= 0;
    }).slice(0, MAX_TOKEN_CANDIDATES);
  }
  function showTokenList(tab, typed) {
    var box = $('token-dropdown');
    if (box === null) return;
    var matches = matchingTokens(tab, typed);
    tokenHighlight = -1;
    if (matches.length === 0 || (matches.length === 1 && matches[0] === typed)) {
      closeTokenList();
      return;
    }
    box.innerHTML = matches.map(function (t, i) {
      return '<div class="token-option" data-index="' + i + '">' + esc(t) + '</div>';
    }).join('');
    box.hidden = false;
  }
  function closeTokenList() {
    var box = $('token-dropdown');
    tokenHighlight = -1;
    if (box !== null) {
      box.hidden = true;
      box.textContent = '';
    }
  }
  function moveHighlight(step) {
    var options = document.querySelectorAll('#token-dropdown .token-option');
    if (options.length === 0) return;
    tokenHighlight = Math.max(0, Math.min(options.length - 1, tokenHighlight + step));
    for (var i = 0; i < options.length; i++) options[i].classList.toggle('highlight', i === tokenHighlight);
  }

  // ---- the status log's copy button ----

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

  // ---- the link of the edge monitor's notifications ----

  function readLink() {
    var q = new URLSearchParams(window.location.search);
    var token = q.get('token');
    var exA = q.get('exA');
    var exB = q.get('exB');
    return token && exA && exB ? { token: token, exA: exA, exB: exB } : null;
  }
  function applyLink() {
    var link = pendingLink;
    if (link === null || state === null) return;
    pendingLink = null;
    window.history.replaceState(null, '', window.location.pathname + window.location.hash);
    var accounts = Array.isArray(state.accounts) ? state.accounts : [];
    var firstOf = function (venue) {
      return accounts.filter(function (a) {
        return a && a.exchange === venue;
      })[0] || null;
    };
    var a = firstOf(link.exA);
    var b = firstOf(link.exB);
    if (a === null || b === null) {
      showToast('アカウントが見つかりません: ' + (a === null ? link.exA : link.exB));
      return;
    }
    quietly(sendJson('POST', '/api/tabs', { name: link.token, account_id_a: a.account_id, account_id_b: b.account_id }))
      .then(function (answer) {
        if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
        var id = answer.tab_id;
        activateCreated(id);
        showLoading();
        return fetchState().then(function () {
          return putConfig(id, { token: link.token });
        }).then(function () {
          userTokens[id] = link.token;
          return fetchState();
        }).then(function () {
          awaitedTabId = null;
          showToast('タブ作成: ' + link.token + ' (' + link.exA + ' / ' + link.exB + ')');
          hideLoading();
        });
      });
  }

  // ---- events ----

  function inBlockArea(node) {
    return node.closest('#content') !== null || node.closest('#order-block-host') !== null;
  }
  function controlTab() {
    return renderedKey === null ? null : activeTab();
  }

  function wireEvents() {
    $('tab-bar').addEventListener('pointerdown', function (event) {
      var close = event.target.closest('.tab-close');
      if (close !== null) {
        closeTab(Number(close.getAttribute('data-close')));
        return;
      }
      if (event.target.closest('.tab-add') !== null) {
        addTab();
        return;
      }
      var button = event.target.closest('.tab-btn');
      if (button !== null) switchToTab(Number(button.getAttribute('data-id')));
    });
    $('group-filter').addEventListener('click', function (event) {
      var button = event.target.closest('.group-btn');
      if (button === null) return;
      groupFilter = button.getAttribute('data-group') || '';
      storageSet(KEY_GROUP_FILTER, groupFilter);
      render();
    });

    document.addEventListener('pointerdown', function (event) {
      var t = event.target;
      if (!(t instanceof Element)) return;
      if (t.closest('.token-wrap') === null) closeTokenList();
      if (!inBlockArea(t)) return;
      if (t.closest('button') !== null || t.closest('.switch') !== null || (t.tagName === 'INPUT' && t.type === 'checkbox'))
        blockRender(PRESS_BLOCK_MS);
    });

    document.addEventListener('click', function (event) {
      var t = event.target;
      if (!(t instanceof Element)) return;
      var tab = controlTab();
      if (tab === null) return;
      var button = t.closest('button');
      if (button === null) {
        var option = t.closest('.token-option');
        if (option !== null) applyToken(tab, option.textContent);
        return;
      }
      if (button.disabled) return;
      var m = /^(build|reduce)-(\d)$/.exec(button.id);
      if (m !== null) {
        placeOrder(tab, Number(m[2]), m[1] === 'reduce');
      } else if (button.id === 'balancer-btn') {
        startBalancer(tab);
      } else if (button.id === 'token-apply') {
        applyToken(tab, $('token-input').value);
      } else if (button.id === 'symbols-apply') {
        applySymbols(tab);
      } else if (button.classList.contains('depth-toggle')) {
        depthOpen[tab.id] = !depthOpen[tab.id];
        updateContentData(tab);
      } else if (button.classList.contains('copy')) {
        var entry = (statusLogs[tab.id] || { entries: [] }).entries[Number(button.getAttribute('data-log'))];
        if (entry) copyText(entry.stamp + ' ' + entry.text, button);
      }
    });

    document.addEventListener('change', function (event) {
      var t = event.target;
      var tab = controlTab();
      if (tab === null || !(t instanceof Element) || !inBlockArea(t)) return;
      if (t.type === 'checkbox') {
        switchChanged(tab, t);
      } else if (t.id === 'tab-name') {
        putConfig(tab.id, { name: t.value });
      } else if (t.id === 'account-a' || t.id === 'account-b') {
        accountChanged(tab, t.id === 'account-a' ? 'a' : 'b', t);
      } else if (t.id === 'product-a' || t.id === 'product-b') {
        productChanged(tab, t);
      } else if (t.id === 'size-1' || t.id === 'size-2') {
        commitSize(tab, Number(t.id.slice(-1)), t);
      } else if (t.id !== 'token-input' && t.id !== 'symbol-a' && t.id !== 'symbol-b') {
        commitField(tab, t.id, t.value);
      }
    });

    document.addEventListener('input', function (event) {
      var t = event.target;
      var tab = controlTab();
      if (tab === null || !(t instanceof Element)) return;
      var m = /^(size|threshold)-(\d)$/.exec(t.id);
      if (m !== null) {
        stopDirection(tab, Number(m[2]));
      } else if (t.id === 'token-input') {
        showTokenList(tab, t.value);
      } else if (t.id === 'memo') {
        if (memoTimer !== null) clearTimeout(memoTimer);
        memoTimer = setTimeout(function () {
          memoTimer = null;
          var current = activeTab();
          if (current !== null)
            quietly(sendJson('PUT', '/api/tabs/' + encodeURIComponent(current.id) + '/memo', { memo: $('memo').value }));
        }, MEMO_DELAY_MS);
      } else if (t.id === 'size-1' || t.id === 'size-2') {
        setText($('preview-' + t.id.slice(-1)), quantityPreview(tab, Number(t.id.slice(-1))));
      }
    });

    document.addEventListener('focusin', function (event) {
      var tab = controlTab();
      if (tab !== null && event.target.id === 'token-input') {
        loadTokenCandidates(tab);
        showTokenList(tab, event.target.value);
      }
    });

    document.addEventListener('keydown', function (event) {
      var t = event.target;
      var tab = controlTab();
      if (tab === null || !(t instanceof Element)) return;
      if (t.id === 'token-input') {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          moveHighlight(event.key === 'ArrowDown' ? 1 : -1);
          event.preventDefault();
        } else if (event.key === 'Escape') {
          closeTokenList();
        } else if (event.key === 'Enter') {
          var options = document.querySelectorAll('#token-dropdown .token-option');
          applyToken(tab, tokenHighlight >= 0 && tokenHighlight < options.length ? options[tokenHighlight].textContent : t.value);
        }
      } else if (event.key === 'Enter') {
        if (t.id === 'symbol-a' || t.id === 'symbol-b') applySymbols(tab);
        else if (/^(size|threshold|rstop-thresh)-\d$/.test(t.id)) t.blur();
      }
    });

    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'hidden') {
        runHook('hidden');
        return;
      }
      dropFeed();
      runHook('visible');
      fetchSymbolBlocks();
      fetchState().then(connectFeed);
    });
    window.addEventListener('pagehide', function () {
      runHook('hidden');
    });
  }

  // ---- start-up ----

  function start() {
    pendingLink = readLink();
    wireEvents();
    // The chart libraries for the charts of the screen; a refused or unreachable CDN leaves the
    // rest of the screen working (the promise is handled here, its users see the rejection).
    if (typeof window.loadChartLibs === 'function') {
      window.DuzazEda.chartLibs = window.loadChartLibs();
      window.DuzazEda.chartLibs.catch(function () {});
    }
    fetchGroups();
    Promise.all(runHook('beforeAccounts')).catch(function () {}).then(fetchAccounts).then(fetchSymbolBlocks)
      .then(function () {
        runHook('startTimers');
        return fetchState();
      })
      .then(function () {
        connectFeed();
        linkReady = true;
        applyLink();
      });
    setInterval(fetchAccounts, ACCOUNTS_POLL_MS);
    setInterval(fetchSymbolBlocks, BLOCKS_POLL_MS);
  }

  // The names the markup and the other parts of the screen call.
  window.applyState = applyState;
  window.render = render;
  window.renderContent = renderContent;
  window.updateContentData = updateContentData;
  window.calcDisabledState = calcDisabledState;
  window.blockRender = blockRender;
  window.showLoading = showLoading;
  window.hideLoading = hideLoading;
  window.showToast = showToast;
  window.switchToTab = switchToTab;
  window.DuzazEda = {
    on: on,
    provide: provide,
    hooks: HOOKS,
    esc: esc,
    getState: function () {
      return state;
    },
    getActiveTab: activeTab,
    getSymbolBlocks: function () {
      return symbolBlocks;
    },
    getAccountList: function () {
      return accountList;
    },
    fetchState: fetchState,
    putConfig: putConfig,
    sendJson: sendJson,
    // The local settings of a tab (thresholds as typed), the token typed for it, and a tab the
    // server just created made active before any snapshot has it.
    localOf: local,
    rememberToken: function (tabId, token) {
      userTokens[tabId] = token;
    },
    activateCreated: activateCreated,
    createdSettled: function () {
      awaitedTabId = null;
    },
    refuseLocked: refuseLocked,
    format: {
      price: fmtPrice, trimmed: fmtTrimmed, size: fmtSize, signed: signed, clockJst: clockJst, countdown: countdown,
      fiat: fiatText
    },
    extractToken: extractToken,
    baseCurrency: baseCurrency,
    productTypesOf: productTypesOf,
    sideVenue: sideVenue,
    calcFrDiffNext: calcFrDiffNext,
    calcUnrealizedPnl: calcUnrealizedPnl,
    chartLibs: null
  };

  // Scripts placed after this one register their hooks before the start.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
