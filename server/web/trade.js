// The simple trading page (ZOZIruz): one kind of hedge, side A holding the coin on a spot market
// and side B the opposite position on a futures market, for the tabs of the "trade" page. The user
// works in yen: sizes, the position limit and the cash flows are shown and typed in JPY and
// converted with the snapshot's USD/JPY rate. There are no manual order buttons; orders come from
// the server's automatic entries and balancer.
//
// State intake, the feed, render blocks, the banners, the status log, the formats and the
// risk-control and delisting rules are those of trading-kit.js. Every text from the server, a
// venue or the user goes into the page as textContent or through esc().
(function () {
  'use strict';

  var K = window.TradingKit;
  var numberText = K.numberText;
  var isTrue = K.isTrue;
  var setText = K.setText;
  var setHtml = K.setHtml;
  var refreshOptions = K.refreshOptions;
  var setSwitch = K.setSwitch;
  var esc = K.esc;
  var num = K.num;
  var typedNumber = K.typedNumber;
  var signed = K.signed;
  var storageGet = K.storageGet;
  var storageSet = K.storageSet;
  var getJson = K.getJson;
  var sendJson = K.sendJson;
  var quietly = K.quietly;
  var putConfig = K.putConfig;
  var showToast = K.showToast;

  var MAX_STATUS_LOGS = 50;
  var ACCOUNTS_POLL_MS = 30000;
  var BLOCKS_POLL_MS = 30000;
  var PRESS_BLOCK_MS = 500;
  var SWITCH_BLOCK_MS = 1500;
  var HELD_EPSILON = 0.000001;

  var KEY_ACTIVE_TAB = 'tolvek_trade_activeTab';
  var KEY_PANEL_COLLAPSED = 'tokenPanelCollapsed';

  // The product types this page offers per venue: the shared table without the venues it does not
  // trade, and OKX's swaps.
  var PRODUCT_TYPES = {};
  Object.keys(K.PRODUCT_TYPES).forEach(function (venue) {
    if (venue !== 'binance' && venue !== 'coinw' && venue !== 'bingx') PRODUCT_TYPES[venue] = K.PRODUCT_TYPES[venue];
  });
  PRODUCT_TYPES.okx = [['USDT-FUTURES', 'USDT-F']];

  function productTypes(venue) {
    return Object.prototype.hasOwnProperty.call(PRODUCT_TYPES, venue) ? PRODUCT_TYPES[venue] : [];
  }
  function spotTypes(venue) {
    return productTypes(venue).filter(function (p) {
      return p[0] === 'SPOT';
    });
  }
  function futuresTypes(venue) {
    return productTypes(venue).filter(function (p) {
      return p[0] !== 'SPOT';
    });
  }

  // ---- page state ----

  var state = null;
  var activeTabId = null;
  var created = K.createTabAwait();
  var awaitedTabId = null;
  var localConfig = {};
  var userTokens = {};
  var accountList = [];
  var symbolBlocks = { pending_delistings: {} };
  var tradeDefaults = { size_jpy: 0, threshold: 0, max_pv_jpy: 0, delta_lim: 0 };
  var defaultsApplied = {};
  var minCommitted = {};
  var renderedKey = null;
  var tabBarKey = null;
  var loading = false;
  var tokenCandidates = {};
  var tokenSearch = '';
  var closedLetters = {};

  var kit = K.create({
    tokenRule: K.simpleToken, baseRule: K.simpleBase, unknownVenue: '', maxStatusLogs: MAX_STATUS_LOGS,
    copyButtons: false, breakerCount: false, skipReasons: ['percent_price_reason', 'price_limit_reason'],
    isLocked: function (tabId) {
      return isLocked(tabId);
    }
  });

  function $(id) {
    return document.getElementById(id);
  }
  function isTradeTab(tab) {
    return tab.page === 'trade';
  }
  function tradeTabs() {
    return state && Array.isArray(state.tabs) ? state.tabs.filter(isTradeTab) : [];
  }
  function findTab(id) {
    var tabs = tradeTabs();
    for (var i = 0; i < tabs.length; i++) if (tabs[i].id === id) return tabs[i];
    return null;
  }
  function activeTab() {
    return activeTabId === null ? null : findTab(activeTabId);
  }
  function rate() {
    return state ? num(state.usdjpy_rate) : 0;
  }

  function defaultLocal() {
    return {
      auto1: false, auto2: false, close1: false, close2: false, balancer: false, size1: '', size2: '', threshold1: '',
      threshold2: '', maxPv: '0', deltaLim: '0', symA: '', symB: ''
    };
  }
  function local(tabId) {
    return localConfig[tabId] || (localConfig[tabId] = defaultLocal());
  }
  // The local copy's settings and the snapshot fields they follow.
  var MIRRORED = [
    ['auto1', 'auto_trade1_enabled', isTrue], ['auto2', 'auto_trade2_enabled', isTrue],
    ['close1', 'auto_trade1_close_only', isTrue], ['close2', 'auto_trade2_close_only', isTrue],
    ['balancer', 'auto_balancer_enabled', isTrue], ['size1', 'order_size1', numberText], ['size2', 'order_size2', numberText],
    ['threshold1', 'auto_trade1_threshold', numberText], ['threshold2', 'auto_trade2_threshold', numberText],
    ['maxPv', 'max_pos_value', numberText], ['deltaLim', 'delta_limit_multiplier', function (v) {
      return String(num(v));
    }]
  ];
  // The snapshot's settings into the local copy; during a render block only the symbols, and never
  // a setting whose write the server may not have taken in yet.
  function mirror(tab, blocked) {
    var lc = local(tab.id);
    lc.symA = String(tab.symbol_a || '');
    lc.symB = String(tab.symbol_b || '');
    if (blocked) return;
    MIRRORED.forEach(function (m) {
      if (!K.configWriteHeld(tab.id, m[1])) lc[m[0]] = m[2](tab[m[1]]);
    });
  }
  function isLocked(tabId) {
    var lc = local(tabId);
    return lc.auto1 || lc.auto2 || lc.close1 || lc.close2 || lc.balancer;
  }

  // ---- figures ----

  // Prices with 6 significant digits; "--" when not positive.
  function price6(v) {
    v = num(v);
    if (!(v > 0)) return '--';
    var text = v.toPrecision(6);
    return text.indexOf('e') >= 0 ? String(Number(text)) : text;
  }
  function yenText(v) {
    return Math.round(v).toLocaleString('en-US');
  }
  function signedYen(v) {
    var r = Math.round(v);
    return (r > 0 ? '+' : '') + r.toLocaleString('en-US');
  }
  function yenSize(tab, dir) {
    var r = rate();
    return r > 0 ? Math.round(typedNumber(local(tab.id)['size' + dir]) * r) : 0;
  }
  function referencePrice(tab, dir) {
    var a = kit.sideBook(tab, 'a');
    return num(dir === 1 ? a.best_ask_price : a.best_bid_price);
  }
  function qtyStep(tab) {
    return Math.max(num(tab.qty_step_a), num(tab.qty_step_b));
  }
  function cutToStep(q, step) {
    if (!(step > 0)) return q;
    return Number((Math.floor(q / step + 1e-9) * step).toFixed(Math.min(K.stepDecimals(step), 20)));
  }
  function quantityPreview(tab, dir) {
    var price = referencePrice(tab, dir);
    var size = typedNumber(local(tab.id)['size' + dir]);
    if (!(price > 0) || !(size > 0)) return '';
    var q = cutToStep(size / price, qtyStep(tab));
    if (!(q > 0)) return '';
    return '≈' + K.fmtTrimmed(q, 6) + ' ' + tokenOf(tab);
  }
  // The smallest order of a direction in yen: the larger minimum quantity of the two sides at side
  // A's reference price, raised to a whole step, its value raised to the next cent, plus 100 yen.
  function minimumYen(tab, dir) {
    var r = rate();
    var price = referencePrice(tab, dir);
    if (!(r > 0)) return 0;
    var sideMin = function (side) {
      var qty = num(tab['min_order_qty_' + side]);
      var notional = num(tab['min_notional_' + side]);
      return price > 0 && notional > 0 ? Math.max(qty, notional / price) : qty;
    };
    var q = Math.max(sideMin('a'), sideMin('b'));
    var step = qtyStep(tab);
    if (step > 0) q = Number((Math.ceil(q / step - 1e-9) * step).toFixed(Math.min(K.stepDecimals(step), 20)));
    if (!(q > 0) || !(price > 0)) return 0;
    var usdt = Math.ceil(q * price * 100 - 1e-7) / 100;
    return Math.round(usdt * r) + 100;
  }
  function cashFlow(tab, dir) {
    var a = kit.sideBook(tab, 'a');
    var b = kit.sideBook(tab, 'b');
    var r = rate();
    var size = typedNumber(local(tab.id)['size' + dir]);
    var ref = referencePrice(tab, dir);
    if (!(ref > 0) || !(size > 0)) return null;
    var q = size / ref;
    var inflow = dir === 1 ? num(b.best_bid_price) * q * r : num(a.best_bid_price) * q * r;
    var outflow = dir === 1 ? num(a.best_ask_price) * q * r : num(b.best_ask_price) * q * r;
    return { inflow: inflow, outflow: outflow, diff: inflow - outflow };
  }
  function tokenOf(tab) {
    var token = kit.sideToken(tab);
    return token !== '' ? token : String(tab.name === undefined ? '' : tab.name).toUpperCase();
  }
  function shownToken(tab) {
    return userTokens[tab.id] || String(tab.name === undefined ? '' : tab.name).toUpperCase();
  }
  // Whether a side holds something: a spot side its base currency, a perpetual side a position.
  function holds(tab, side) {
    if (kit.isSpot(tab, side)) return Math.abs(kit.baseEquity(tab, side)) > HELD_EPSILON;
    return kit.sidePositions(tab, side).some(function (p) {
      return Math.abs(num(p.size)) > HELD_EPSILON;
    });
  }
  function usedTokens(exceptId) {
    var used = {};
    (state && Array.isArray(state.tabs) ? state.tabs : []).forEach(function (t) {
      if (t.id === exceptId) return;
      var token = kit.sideToken(t).toUpperCase();
      if (token !== '') used[token] = true;
    });
    return used;
  }

  // ---- requests ----

  var requests = K.screenRequests({
    kit: kit,
    created: created,
    stateFailed: function () {
      if (loading) return;
      renderedKey = null;
      $('content').innerHTML = '<div class="placeholder error">サーバーに接続できません</div>';
    },
    accounts: function (list) {
      accountList = list;
      if (state) render();
    },
    blocks: function (blocks) {
      symbolBlocks = blocks;
      if (state) render();
    }
  });
  var fetchState = requests.fetchState;
  var fetchAccounts = requests.fetchAccounts;
  var fetchSymbolBlocks = requests.fetchSymbolBlocks;
  function fetchDefaults() {
    return getJson('/api/config/settings').then(function (settings) {
      var d = settings && settings.trade_defaults && typeof settings.trade_defaults === 'object' ? settings.trade_defaults : {};
      tradeDefaults = {
        size_jpy: num(d.size_jpy), threshold: num(d.threshold), max_pv_jpy: num(d.max_pv_jpy), delta_lim: num(d.delta_lim)
      };
    }, function () {});
  }

  var feed = K.createFeed({
    coalesce: false,
    onState: function (next) {
      window.applyState(next);
      addSpreadPoint();
    }
  });

  // ---- state intake ----

  function applyState(next) {
    if (!next || typeof next !== 'object') return;
    state = next;
    kit.data.state = next;
    var tabs = tradeTabs();
    awaitedTabId = created.observe(function (id) {
      return findTab(id) !== null;
    });
    if (activeTabId !== null && activeTabId !== awaitedTabId && findTab(activeTabId) === null) {
      activeTabId = null;
      renderedKey = null;
      if (!loading) $('content').textContent = '';
    }
    var first = false;
    if (activeTabId === null && tabs.length > 0) {
      var wanted = storageGet(KEY_ACTIVE_TAB);
      activeTabId = (tabs.filter(function (t) {
        return String(t.id) === wanted;
      })[0] || tabs[0]).id;
      first = true;
    }
    var blocked = kit.blockActive();
    tabs.forEach(function (tab) {
      mirror(tab, blocked);
      kit.absorbStatus(tab);
      applyDefaults(tab);
    });
    render();
    if (first) {
      loadSpreadHistory();
      renderTokenPanel(true);
    }
  }

  // The settings' trade defaults fill a tab's empty sizes, thresholds and limits, once per tab and
  // page load.
  function applyDefaults(tab) {
    if (defaultsApplied[tab.id]) return;
    defaultsApplied[tab.id] = true;
    var d = tradeDefaults;
    [1, 2].forEach(function (dir) {
      if (d.size_jpy > 0 && num(tab['order_size' + dir]) === 0) commitSize(tab, dir, d.size_jpy, true);
    });
    [1, 2].forEach(function (dir) {
      if (d.threshold !== 0 && num(tab['auto_trade' + dir + '_threshold']) === 0) commitThreshold(tab, dir, String(d.threshold), true);
    });
    if (d.max_pv_jpy > 0 && num(tab.max_pos_value) === 0) {
      local(tab.id).maxPv = String(d.max_pv_jpy);
      putConfig(tab.id, { max_pos_value: d.max_pv_jpy });
    }
    if (d.delta_lim > 0 && num(tab.delta_limit_multiplier) === 0) {
      local(tab.id).deltaLim = String(d.delta_lim);
      putConfig(tab.id, { delta_limit_multiplier: d.delta_lim });
    }
  }

  // ---- rendering ----

  function render() {
    renderTabBar();
    var tab = activeTab();
    if (tab !== null && !loading) {
      var key = K.structureKey(tab);
      if (key !== renderedKey && !kit.renderBlocked()) renderContent(tab);
      else if (renderedKey !== null) updateContentData(tab);
    }
  }

  function autoMark(lc, dir) {
    if (lc['auto' + dir]) return '⭕';
    if (lc['close' + dir]) return '🔶';
    return 'ー';
  }
  function tabLabel(tab) {
    var lc = local(tab.id);
    return '[' + kit.sideToken(tab) + '] ' + autoMark(lc, 1) + '/' + (lc.balancer ? '⭕' : 'ー') + '/' + autoMark(lc, 2);
  }
  function renderTabBar() {
    var bar = $('tab-bar');
    var tabs = tradeTabs();
    var closable = tabs.length > 1;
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
      }).join('') + '<button type="button" class="tab-add" title="新タブ">+</button>';
    }
    var buttons = bar.querySelectorAll('.tab-btn');
    for (var i = 0; i < buttons.length; i++) {
      var tab = tabs[i];
      var active = tab.id === activeTabId;
      buttons[i].classList.toggle('active', active);
      buttons[i].classList.toggle('hedged', !active && holds(tab, 'a') && holds(tab, 'b'));
      var sub = '';
      var fa = kit.sideFunding(tab, 'a');
      var fb = kit.sideFunding(tab, 'b');
      // Both funding records present and one next settlement known; a spot side's rate counts 0.
      if (tab.funding_a && tab.funding_b && (num(fa.next_settlement_ms) > 0 || num(fb.next_settlement_ms) > 0)) {
        var diff = -kit.nextDiff(tab).diff;
        sub = '<span class="' + (diff >= 0 ? 'pos' : 'neg') + '">' + esc('FR ' + signed(diff, 4) + '%') + '</span>';
      }
      var node = buttons[i].lastChild;
      if (node.innerHTML !== sub) node.innerHTML = sub;
    }
  }

  function accountOptions(tab, side) {
    var selected = kit.sideAccountId(tab, side);
    var html = '<option value="">未選択</option>';
    accountList.slice().sort(function (x, y) {
      var a = String(x.label === undefined ? '' : x.label);
      var b = String(y.label === undefined ? '' : y.label);
      return a < b ? -1 : a > b ? 1 : 0;
    }).forEach(function (a) {
      var venue = String(a.exchange || '');
      var offered = side === 'a' ? spotTypes(venue).length > 0 : futuresTypes(venue).length > 0;
      if (!offered) return;
      html += '<option value="' + esc(a.id) + '"' + (String(a.id) === selected ? ' selected' : '') + '>' +
        esc(String(a.label === undefined ? '' : a.label)) + '</option>';
    });
    return html;
  }
  function productOptions(tab, side) {
    var venue = kit.sideVenue(tab, side);
    var list = side === 'a' ? spotTypes(venue) : futuresTypes(venue);
    var selected = kit.sideProduct(tab, side);
    return list.map(function (p) {
      return '<option value="' + esc(p[0]) + '"' + (p[0] === selected ? ' selected' : '') + '>' + esc(p[1]) + '</option>';
    }).join('');
  }
  function accountLabel(tab, side) {
    var id = kit.sideAccountId(tab, side);
    var account = kit.listedAccount(id);
    return id === '' ? '未選択' : account ? String(account.label) : id;
  }

  function configSideHtml(tab, side) {
    var symbol = kit.sideSymbol(tab, side);
    var check = K.symbolCheckText(tab, side);
    return '<span class="config-side" data-side="' + side + '"><label for="account-' + side + '">' +
      (side === 'a' ? '口座A(現物):' : '口座B(先物):') + '</label>' +
      '<select id="account-' + side + '" class="locked-control">' + accountOptions(tab, side) + '</select>' +
      '<select id="product-' + side + '" class="locked-control">' + productOptions(tab, side) + '</select>' +
      '<span class="symbol">' + esc(symbol === '' ? '--' : symbol) + '</span>' +
      (check === '' ? '' : '<span class="invalid-symbol">' + esc(check) + '</span>') + '</span>';
  }
  function tradeSettingsHtml(dir) {
    return '<div class="trade-settings" data-dir="' + dir + '">' +
      '<div class="settings-title">トレード設定 (' + (dir === 1 ? 'A買B売' : 'A売B買') + ')</div>' +
      '<label class="switch"><input type="checkbox" id="auto-' + dir + '"><span class="switch-text"></span></label>' +
      '<label class="switch" hidden><input type="checkbox" id="close-' + dir + '"><span class="switch-text"></span></label>' +
      '<div class="row">取引金額: <input type="text" class="numeric-input size-input" id="size-' + dir +
      '" inputmode="numeric"> JPY <span class="qty-preview" id="preview-' + dir + '"></span></div>' +
      '<div class="row">実行条件 <input type="text" class="numeric-input threshold-input" id="threshold-' + dir +
      '" inputmode="decimal"> %</div>' +
      '<div class="min-yen muted" id="min-' + dir + '"></div></div>';
  }
  function sideColumnHtml(dir) {
    var side = dir === 1 ? 'a' : 'b';
    return '<div class="grid-col dir-col" data-dir="' + dir + '">' +
      '<div class="direction ' + (dir === 1 ? 'pos' : 'neg') + '"><span class="dir-letter">' + (dir === 1 ? 'A' : 'B') +
      '</span> <span class="dir-text" id="dir-text-' + dir + '"></span></div>' +
      '<div class="edge-box" id="edge-box-' + dir + '"><span id="edge-' + dir + '"></span></div>' +
      '<div class="prices" id="prices-' + dir + '"></div>' +
      '<div class="cash-flow" id="cf-' + dir + '"></div>' +
      '<div class="pane" data-side="' + side + '"></div>' + tradeSettingsHtml(dir) + '</div>';
  }
  function contentHtml(tab) {
    return '<div class="tab-content" data-tab="' + esc(tab.id) + '">' +
      '<div id="config-bar">' + configSideHtml(tab, 'a') + configSideHtml(tab, 'b') +
      '<input type="text" id="tab-name" hidden><input type="text" id="token-input" hidden></div>' +
      '<div id="banners"></div>' +
      '<div class="grid">' + sideColumnHtml(1) +
      '<div class="grid-col centre">' +
      '<div class="big-token" id="big-token"></div><div class="delta" id="delta"></div>' +
      '<label class="switch"><input type="checkbox" id="auto-balancer"><span class="switch-text">自動バランサー</span></label>' +
      '<div class="last-trade"><span id="last-trade"></span> <button type="button" id="reset-last">リセット</button></div>' +
      '<div class="status-log-box"><div id="status-log"></div></div>' +
      '<div class="risk"><div class="risk-title">リスク設定</div>' +
      '<div class="row">投資上限額: <input type="text" class="numeric-input" id="maxpv" inputmode="numeric"> JPY</div>' +
      '<div class="row">許容ズレ幅: <input type="number" id="deltalim" step="0.1"> x</div></div></div>' +
      sideColumnHtml(2) + '</div></div>';
  }

  function renderContent(tab) {
    $('content').innerHTML = contentHtml(tab);
    renderedKey = K.structureKey(tab);
    kit.logOf(tab.id).shown = -1;
    $('tab-name').value = String(tab.name === undefined ? '' : tab.name);
    $('token-input').value = shownToken(tab);
    updateContentData(tab);
  }

  function setInput(id, value) {
    var field = $(id);
    if (field !== null && document.activeElement !== field && field.value !== value) field.value = value;
  }
  function edgeHtml(label, v) {
    var cls = v > 0 ? 'pos' : v < 0 ? 'neg' : 'muted';
    return '<span class="' + cls + '">' + esc(label + signed(v, 3) + '%') + '</span>';
  }

  function updateContentData(tab) {
    var lc = local(tab.id);
    var locked = isLocked(tab.id);
    var risk = kit.riskControl(tab);
    var blocked = kit.blockActive();
    refreshOptions($('account-a'), accountOptions(tab, 'a'));
    refreshOptions($('account-b'), accountOptions(tab, 'b'));
    refreshOptions($('product-a'), productOptions(tab, 'a'));
    refreshOptions($('product-b'), productOptions(tab, 'b'));
    var labelA = accountLabel(tab, 'a');
    var labelB = accountLabel(tab, 'b');
    setText($('dir-text-1'), labelA + '買い / ' + labelB + '売り');
    setText($('dir-text-2'), labelA + '売り / ' + labelB + '買い');
    var e = kit.edges(tab);
    var a = kit.sideBook(tab, 'a');
    var b = kit.sideBook(tab, 'b');
    setHtml($('edge-1'), edgeHtml('EdgeA: ', e.edge1));
    setHtml($('edge-2'), edgeHtml('EdgeB: ', e.edge2));
    setText($('prices-1'), 'A Ask: ' + price6(a.best_ask_price) + ' / B Bid: ' + price6(b.best_bid_price));
    setText($('prices-2'), 'A Bid: ' + price6(a.best_bid_price) + ' / B Ask: ' + price6(b.best_ask_price));
    [1, 2].forEach(function (dir) {
      var edge = dir === 1 ? e.edge1 : e.edge2;
      var threshold = lc['threshold' + dir];
      var reached = String(threshold).trim() !== '' && isFinite(Number(threshold)) && edge >= Number(threshold);
      $('edge-box-' + dir).classList.toggle('reached', reached);
      var cf = cashFlow(tab, dir);
      setHtml($('cf-' + dir), cf === null ? 'CF: --' : esc('CF: ' + yenText(cf.inflow) + ' - ' + yenText(cf.outflow) + ' = ') +
        '<span class="' + (cf.diff >= 0 ? 'pos' : 'neg') + '">' + esc(signedYen(cf.diff) + ' JPY') + '</span>');
      setText($('preview-' + dir), quantityPreview(tab, dir));
      var minimum = minimumYen(tab, dir);
      setText($('min-' + dir), minimum > 0 ? '（最低注文額: ' + minimum + ' JPY）' : '');
      if (!blocked) {
        setInput('size-' + dir, String(yenSize(tab, dir)));
        setInput('threshold-' + dir, lc['threshold' + dir]);
      }
      raiseToMinimum(tab, dir, minimum);
    });
    if (!blocked) {
      setInput('maxpv', lc.maxPv);
      setInput('deltalim', lc.deltaLim);
    }
    updatePane(tab, 'a', document.querySelector('.pane[data-side="a"]'));
    updatePane(tab, 'b', document.querySelector('.pane[data-side="b"]'));
    setText($('big-token'), shownToken(tab));
    setText($('delta'), 'Δ' + K.fmtPos(kit.sideSize(tab, 'a') - kit.sideSize(tab, 'b')));
    var last = num(tab.last_trade_ms);
    setText($('last-trade'), 'last_trade: ' + (last > 0 ? new Date(last).toLocaleString('ja-JP') : 'なし'));
    kit.updateBanners($('banners'), tab, risk);
    kit.updateStatusLog($('status-log'), tab.id);
    syncToggles(tab, risk);
    decorateChart(tab);
    var lockable = document.querySelectorAll('.locked-control');
    for (var i = 0; i < lockable.length; i++) lockable[i].disabled = locked;
  }

  // A size below the minimum is raised to it, once per minimum (a snapshot that still shows the
  // old size does not send it again).
  function raiseToMinimum(tab, dir, minimum) {
    var key = tab.id + ':' + dir;
    if (!(minimum > 0) || yenSize(tab, dir) >= minimum) {
      delete minCommitted[key];
      return;
    }
    if (minCommitted[key] === minimum) return;
    minCommitted[key] = minimum;
    commitSize(tab, dir, minimum);
    setInput('size-' + dir, String(minimum));
  }

  function updatePane(tab, side, pane) {
    if (pane === null) return;
    var account = kit.snapshotAccount(kit.sideAccountId(tab, side));
    var balTag = account ? (account.bal_from_ws === true ? '[WS]' : '[REST]') : '';
    var posTag = account ? (account.pos_from_ws === true ? '[WS]' : '[REST]') : '';
    var balances = kit.shownBalances(tab, side);
    var html = '<div class="pane-head">' + esc(accountLabel(tab, side) + ' — Balance') + ' <span class="src">' + esc(balTag) +
      '</span></div><div class="balances">' + (balances.length === 0 ? '<div class="muted">--</div>' : balances.map(function (bal) {
      var currency = String(bal.currency || '').replace(/_SPOT$/, ' (Spot)');
      return '<div class="balance-line">' + esc(currency + ': ' + K.fmtBal(bal.equity) + ' (avail: ' + K.fmtBal(bal.available) +
        ')') + '</div>';
    }).join('')) + '</div>';
    var base = K.simpleBase(kit.sideSymbol(tab, side));
    if (kit.isSpot(tab, side)) {
      var equity = kit.baseEquity(tab, side);
      html += '<div class="pane-head">Balance <span class="src">' + esc(balTag) + '</span></div>';
      if (equity > 0) {
        var venue = kit.sideVenue(tab, side);
        var m = K.mid(kit.sideBook(tab, side));
        var value = K.JPY_VENUES.indexOf(venue) >= 0 ? equity * m : K.TWD_VENUES.indexOf(venue) >= 0 ? 0 : equity * m * rate();
        html += '<div class="spot-held">' + esc('現物 ' + K.fmtBal(equity) + ' ' + base + (value > 0 ? ' (' + yenText(value) +
          ' JPY)' : '')) + '</div>';
      } else {
        html += '<div class="muted">--</div>';
      }
    } else {
      html += '<div class="pane-head">Position <span class="src">' + esc(posTag) + '</span></div>';
      if (side === 'b') html += '<div class="funding-line">' + esc(fundingLine(tab)) + '</div>';
      var positions = kit.sidePositions(tab, side);
      if (positions.length === 0) {
        html += '<div class="muted">--</div>';
      } else {
        html += positions.map(function (p) {
          var long = p.side === 'long';
          var expected = side === 'a' ? long : !long;
          return '<div class="position ' + (expected ? 'pos' : 'neg') + '">' + esc((long ? 'Long' : 'Short') + ' ' +
            K.fmtPos(p.size) + ' ' + base + ' @ ' + K.fmtPrice(p.entry_price)) + '</div>';
        }).join('');
      }
    }
    setHtml(pane, html);
  }
  // "FR: {rate}% ({countdown}後) [{elapsed}/{total}]", the minutes of the funding interval passed.
  function fundingLine(tab) {
    var f = kit.sideFunding(tab, 'b');
    var now = Date.now();
    var next = num(f.next_settlement_ms);
    var total = Math.round(kit.intervalHours(tab, 'b') * 60);
    var elapsed = next > now ? Math.max(1, total - Math.ceil((next - now) / 60000)) : total;
    return 'FR: ' + (num(f.rate) * 100).toFixed(4) + '% (' + K.countdown(next, now) + '後) [' + elapsed + '/' + total + ']';
  }

  function delistingBlock(tab) {
    return !!(symbolBlocks && symbolBlocks.block_announced_delisting === true &&
      (kit.delistingOf(tab, 'a') || kit.delistingOf(tab, 'b')));
  }
  function syncToggles(tab, risk) {
    var lc = local(tab.id);
    if (!risk) risk = kit.riskControl(tab);
    var blocks = { 1: delistingBlock(tab) || risk.dir1, 2: risk.dir2 };
    [1, 2].forEach(function (dir) {
      var auto = lc['auto' + dir];
      setSwitch('auto-' + dir, auto, blocks[dir] && !auto, '自動売買 ON', '自動売買 OFF');
      setSwitch('close-' + dir, lc['close' + dir], false);
    });
    setSwitch('auto-balancer', lc.balancer, false);
  }
  function afterSwitch(tab) {
    syncToggles(tab);
    renderTabBar();
    var locked = isLocked(tab.id);
    var lockable = document.querySelectorAll('.locked-control');
    for (var i = 0; i < lockable.length; i++) lockable[i].disabled = locked;
  }

  // ---- actions ----

  // Typing into a size or threshold switches the direction's automation off on the page; the
  // commit that follows switches it off on the server.
  function stopOnPage(tab, dir) {
    var lc = local(tab.id);
    if (!lc['auto' + dir] && !lc['close' + dir]) return;
    kit.blockRender(PRESS_BLOCK_MS);
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    tab['auto_trade' + dir + '_enabled'] = false;
    tab['auto_trade' + dir + '_close_only'] = false;
    afterSwitch(tab);
  }
  function stopBody(dir, body) {
    body['auto_trade' + dir + '_enabled'] = false;
    body['auto_trade' + dir + '_close_only'] = false;
    return body;
  }
  // A size in yen: sent in USDT at the snapshot's rate (0 without one), with the direction's
  // automation switched off.
  // `unblocked`: a default filled in at load, which must not hold back the first render.
  function commitSize(tab, dir, yen, unblocked) {
    var r = rate();
    var usdt = r > 0 ? yen / r : 0;
    var lc = local(tab.id);
    lc['size' + dir] = String(usdt);
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    var body = {};
    body['order_size' + dir] = usdt;
    if (!unblocked) kit.blockRender(PRESS_BLOCK_MS);
    putConfig(tab.id, stopBody(dir, body));
  }
  function commitThreshold(tab, dir, text, unblocked) {
    var lc = local(tab.id);
    lc['threshold' + dir] = text;
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    var body = {};
    body['auto_trade' + dir + '_threshold'] = typedNumber(text);
    if (!unblocked) kit.blockRender(PRESS_BLOCK_MS);
    putConfig(tab.id, stopBody(dir, body));
  }

  function switchChanged(tab, box) {
    var lc = local(tab.id);
    var on = box.checked;
    var m = /^(auto|close)-(\d)$/.exec(box.id);
    var body = {};
    if (m !== null) {
      var dir = Number(m[2]);
      var other = dir === 1 ? 2 : 1;
      if (on && K.directionConflict(lc.threshold1, lc.threshold2, lc['auto' + other] || lc['close' + other])) {
        showToast('A買B売とA売B買のThreshold合計が0未満のため、両方向を同時にONにはできません');
        box.checked = false;
        afterSwitch(tab);
        return;
      }
      var key = 'auto_trade' + dir + (m[1] === 'auto' ? '_enabled' : '_close_only');
      if (m[1] === 'auto') kit.blockRender(SWITCH_BLOCK_MS);
      lc[m[1] + dir] = on;
      tab[key] = on;
      body[key] = on;
    } else if (box.id === 'auto-balancer') {
      kit.blockRender(SWITCH_BLOCK_MS);
      lc.balancer = on;
      tab.auto_balancer_enabled = on;
      body.auto_balancer_enabled = on;
    } else {
      return;
    }
    afterSwitch(tab);
    putConfig(tab.id, body);
  }

  function withOverlay(work) {
    loading = true;
    $('overlay').hidden = false;
    return work().then(function () {
      loading = false;
      $('overlay').hidden = true;
      render();
    });
  }
  function knownToken(tab) {
    return userTokens[tab.id] || kit.sideToken(tab);
  }
  function accountChanged(tab, side, select) {
    if (kit.refuseLocked(tab.id, '口座')) {
      select.value = kit.sideAccountId(tab, side);
      return;
    }
    tokenCandidates = {};
    select.blur();
    var body = {};
    body['account_id_' + side] = select.value;
    var token = knownToken(tab);
    if (token !== '') body.token = token;
    if (side === 'a') {
      body.product_type_a = 'SPOT';
    } else {
      var account = kit.listedAccount(select.value);
      var futures = futuresTypes(account ? String(account.exchange || '') : '');
      if (futures.length > 0) body.product_type_b = futures[0][0];
    }
    withOverlay(function () {
      return putConfig(tab.id, body).then(fetchState).then(function () {
        renderTokenPanel(true);
      });
    });
  }
  function productChanged(tab, side, select) {
    if (kit.refuseLocked(tab.id, 'ProductType')) {
      select.value = kit.sideProduct(tab, side);
      return;
    }
    tokenCandidates = {};
    select.blur();
    var body = {};
    body['product_type_' + side] = select.value;
    var token = knownToken(tab);
    if (token !== '') body.token = token;
    withOverlay(function () {
      return putConfig(tab.id, body).then(fetchState).then(function () {
        renderTokenPanel(true);
      });
    });
  }

  function activateCreated(id) {
    activeTabId = id;
    awaitedTabId = id;
    created.expect(id);
    storageSet(KEY_ACTIVE_TAB, String(id));
  }
  function addTab() {
    return quietly(sendJson('POST', '/api/tabs', { page: 'trade' })).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      activateCreated(answer.tab_id);
      return fetchState().then(function () {
        loadSpreadHistory();
        renderTokenPanel(true);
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
  function switchToTab(id) {
    if (id === activeTabId) return;
    activeTabId = id;
    storageSet(KEY_ACTIVE_TAB, String(id));
    loadSpreadHistory();
    render();
    renderTokenPanel(true);
  }

  // ---- the token panel ----

  function candidateKey(tab) {
    var part = function (side) {
      var account = kit.snapshotAccount(kit.sideAccountId(tab, side));
      var venue = account ? String(account.exchange || '') : '';
      var list = side === 'a' ? spotTypes(venue) : futuresTypes(venue);
      var product = kit.sideProduct(tab, side) || (list.length > 0 ? list[0][0] : K.productTypesOf(venue)[0][0]);
      return { venue: venue, product: product };
    };
    var a = part('a');
    var b = part('b');
    if (a.venue === '' || b.venue === '') return null;
    return { key: [a.venue, a.product, b.venue, b.product].join(':'), a: a, b: b };
  }
  function loadCandidates(tab) {
    var k = candidateKey(tab);
    if (k === null || tokenCandidates[k.key]) return;
    tokenCandidates[k.key] = { list: [], loading: true };
    var query = 'exchange_a=' + encodeURIComponent(k.a.venue) + '&exchange_b=' + encodeURIComponent(k.b.venue) +
      '&product_type_a=' + encodeURIComponent(k.a.product) + '&product_type_b=' + encodeURIComponent(k.b.product);
    getJson('/api/common-tokens?' + query).then(function (list) {
      tokenCandidates[k.key] = { list: Array.isArray(list) ? list.map(String) : [], loading: false };
      renderTokenPanel(false);
    }, function () {
      tokenCandidates[k.key] = { list: [], loading: false };
      renderTokenPanel(false);
    });
  }
  function renderTokenPanel(fetch) {
    var box = $('token-list');
    var tab = activeTab();
    if (tab === null) {
      box.textContent = '';
      return;
    }
    var k = candidateKey(tab);
    if (k === null) {
      box.innerHTML = '<div class="muted">口座を選択してください</div>';
      return;
    }
    if (fetch) loadCandidates(tab);
    var entry = tokenCandidates[k.key] || { list: [] };
    var needle = tokenSearch.toUpperCase();
    var list = entry.list.filter(function (t) {
      return t.toUpperCase().indexOf(needle) >= 0;
    }).sort();
    if (list.length === 0) {
      box.innerHTML = entry.loading ? '' : '<div class="muted">該当なし</div>';
      return;
    }
    var used = usedTokens(tab.id);
    var current = kit.sideToken(tab).toUpperCase();
    var groups = {};
    list.forEach(function (t) {
      var letter = t.charAt(0).toUpperCase();
      (groups[letter] = groups[letter] || []).push(t);
    });
    box.innerHTML = Object.keys(groups).sort().map(function (letter) {
      var items = groups[letter];
      var closed = closedLetters[letter] === true;
      return '<div class="letter-group"><div class="letter-head" data-letter="' + esc(letter) + '">' +
        esc(letter + ' (' + items.length + ')') + '</div>' + (closed ? '' : items.map(function (t) {
        var upper = t.toUpperCase();
        var isUsed = used[upper] === true;
        return '<div class="token-row' + (isUsed ? ' used' : '') + (upper === current ? ' current' : '') + '" data-token="' +
          esc(t) + '"><span class="token-name">' + esc(t) + '</span>' + (isUsed ? '<span class="used-mark">使用中</span>' : '') +
          '<button type="button" class="token-add" title="新タブ"' + (isUsed || upper === current ? ' disabled' : '') +
          '>+</button></div>';
      }).join('')) + '</div>';
    }).join('');
  }
  function chooseToken(tab, token) {
    var upper = token.toUpperCase();
    if (usedTokens(tab.id)[upper]) return;
    if (kit.refuseLocked(tab.id, '通貨')) return;
    userTokens[tab.id] = upper;
    putConfig(tab.id, { token: upper }).then(fetchState).then(function () {
      renderTokenPanel(false);
    });
  }
  function newTabFor(tab, token) {
    var upper = token.toUpperCase();
    if (usedTokens(null)[upper]) return;
    quietly(sendJson('POST', '/api/tabs', {
      page: 'trade', account_id_a: kit.sideAccountId(tab, 'a'), account_id_b: kit.sideAccountId(tab, 'b'),
      product_type_a: kit.sideProduct(tab, 'a'), product_type_b: kit.sideProduct(tab, 'b'), name: upper
    })).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      var id = answer.tab_id;
      activateCreated(id);
      return fetchState().then(function () {
        return putConfig(id, { token: upper });
      }).then(function () {
        userTokens[id] = upper;
        return fetchState();
      }).then(function () {
        loadSpreadHistory();
        renderTokenPanel(true);
      });
    });
  }
  function setPanelCollapsed(collapsed) {
    $('token-panel').hidden = collapsed;
    $('token-panel-open').hidden = !collapsed;
    storageSet(KEY_PANEL_COLLAPSED, collapsed ? 'true' : 'false');
  }

  // ---- the spread chart ----

  // The spread chart of spread-chart.js: EdgeA and EdgeB with the threshold lines, without the
  // Edge_mark series and the watermark; its history holds only the two edges.
  var spread = { chart: null, key: null, tabId: null, seq: 0 };

  function spreadKeyOf(tab) {
    var venue = function (side) {
      var account = kit.snapshotAccount(kit.sideAccountId(tab, side));
      return account ? String(account.exchange || '') : '';
    };
    return window.SpreadChart.historyQuery({
      exchange_a: venue('a'), product_type_a: kit.sideProduct(tab, 'a'), exchange_b: venue('b'),
      product_type_b: kit.sideProduct(tab, 'b'), symbol_a: kit.sideSymbol(tab, 'a'), symbol_b: kit.sideSymbol(tab, 'b')
    });
  }
  function parsedThreshold(text) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    var n = s === '' ? NaN : Number(s);
    return isFinite(n) ? n : null;
  }
  function createChart() {
    var host = $('spread-chart-host');
    if (!window.SpreadChart || host === null) return;
    host.innerHTML = '<div class="chart-title">スプレッド [%]</div>';
    var box = document.createElement('div');
    box.className = 'spread-box';
    host.appendChild(box);
    spread.chart = window.SpreadChart.create(box, { labels: ['EdgeA (A買B売)', 'EdgeB (A売B買)'], edgeMark: false });
    loadSpreadHistory();
  }
  function loadSpreadHistory() {
    var tab = activeTab();
    if (spread.chart === null || tab === null) return;
    var key = spreadKeyOf(tab);
    spread.key = key;
    spread.tabId = tab.id;
    var seq = ++spread.seq;
    spread.chart.clear();
    getJson('/api/spread-history?' + key + '&minutes=60').then(function (rows) {
      var current = activeTab();
      if (seq !== spread.seq || current === null || current.id !== tab.id) return;
      spread.chart.load((Array.isArray(rows) ? rows : []).map(function (r) {
        return { timestamp_ms: r && r.timestamp_ms, edge1: r && r.edge1, edge2: r && r.edge2 };
      }));
    }, function () {});
  }
  function decorateChart(tab) {
    if (spread.chart === null) return;
    var lc = local(tab.id);
    spread.chart.thresholds(parsedThreshold(lc.threshold1), parsedThreshold(lc.threshold2));
  }
  function addSpreadPoint() {
    var tab = activeTab();
    if (spread.chart === null || tab === null) return;
    if (spreadKeyOf(tab) !== spread.key || tab.id !== spread.tabId) {
      loadSpreadHistory();
      return;
    }
    var point = window.SpreadChart.pointFromBooks(tab.book_a, tab.book_b, null);
    if (point !== null) spread.chart.append({ t: point.t, edge1: point.edge1, edge2: point.edge2 });
  }

  // ---- events ----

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
    $('token-panel-close').addEventListener('click', function () {
      setPanelCollapsed(true);
    });
    $('token-panel-open').addEventListener('click', function () {
      setPanelCollapsed(false);
    });
    $('token-search').addEventListener('input', function (event) {
      tokenSearch = event.target.value;
      renderTokenPanel(false);
    });
    $('token-list').addEventListener('click', function (event) {
      var tab = activeTab();
      if (tab === null) return;
      var head = event.target.closest('.letter-head');
      if (head !== null) {
        var letter = head.getAttribute('data-letter');
        closedLetters[letter] = !closedLetters[letter];
        renderTokenPanel(false);
        return;
      }
      var row = event.target.closest('.token-row');
      if (row === null) return;
      var token = row.getAttribute('data-token');
      if (event.target.closest('.token-add') !== null) newTabFor(tab, token);
      else chooseToken(tab, token);
    });
    document.addEventListener('pointerdown', function (event) {
      var t = event.target;
      if (!(t instanceof Element) || t.closest('.grid') === null) return;
      if (t.closest('button') !== null || t.closest('.switch') !== null) kit.blockRender(PRESS_BLOCK_MS);
    });
    document.addEventListener('click', function (event) {
      var tab = controlTab();
      var t = event.target;
      if (tab === null || !(t instanceof Element)) return;
      if (t.closest('#reset-last') !== null) putConfig(tab.id, { reset_last_trade: true });
    });
    document.addEventListener('change', function (event) {
      var t = event.target;
      var tab = controlTab();
      if (tab === null || !(t instanceof Element) || t.closest('#content') === null) return;
      var m = /^(size|threshold)-(\d)$/.exec(t.id);
      if (t.type === 'checkbox') {
        switchChanged(tab, t);
      } else if (t.id === 'account-a' || t.id === 'account-b') {
        accountChanged(tab, t.id.slice(-1), t);
      } else if (t.id === 'product-a' || t.id === 'product-b') {
        productChanged(tab, t.id.slice(-1), t);
      } else if (m !== null && m[1] === 'size') {
        commitSize(tab, Number(m[2]), typedNumber(t.value));
      } else if (m !== null) {
        commitThreshold(tab, Number(m[2]), t.value);
      } else if (t.id === 'maxpv') {
        local(tab.id).maxPv = t.value;
        kit.blockRender(PRESS_BLOCK_MS);
        putConfig(tab.id, { max_pos_value: typedNumber(t.value) });
      } else if (t.id === 'deltalim') {
        local(tab.id).deltaLim = t.value;
        kit.blockRender(PRESS_BLOCK_MS);
        putConfig(tab.id, { delta_limit_multiplier: typedNumber(t.value) });
      }
    });
    document.addEventListener('input', function (event) {
      var tab = controlTab();
      var m = /^(size|threshold)-(\d)$/.exec(event.target.id || '');
      if (tab !== null && m !== null) stopOnPage(tab, Number(m[2]));
    });
    document.addEventListener('keydown', function (event) {
      var t = event.target;
      if (event.key === 'Enter' && t instanceof Element && /^(size|threshold)-\d$|^maxpv$|^deltalim$/.test(t.id)) t.blur();
    });
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState !== 'visible') return;
      feed.drop();
      fetchSymbolBlocks();
      fetchState().then(feed.connect);
    });
  }

  // ---- start-up ----

  function start() {
    wireEvents();
    setPanelCollapsed(storageGet(KEY_PANEL_COLLAPSED) === 'true');
    fetchAccounts().then(fetchSymbolBlocks).then(fetchDefaults).then(fetchState).then(function () {
      if (state !== null && tradeTabs().length === 0) return addTab();
    }).then(function () {
      createChart();
      feed.connect();
    });
    setInterval(fetchAccounts, ACCOUNTS_POLL_MS);
    setInterval(fetchSymbolBlocks, BLOCKS_POLL_MS);
  }

  window.applyState = applyState;
  window.render = render;
  window.blockRender = kit.blockRender;
  window.showToast = showToast;
  window.switchToTab = switchToTab;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
