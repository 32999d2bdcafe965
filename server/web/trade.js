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
  var setText = K.setText;
  var setHtml = K.setHtml;
  var refreshOptions = K.refreshOptions;
  var setSwitch = K.setSwitch;
  var esc = K.esc;
  var num = K.num;
  var typedNumber = K.typedNumber;
  var signed = K.signed;
  var getJson = K.getJson;
  var sendJson = K.sendJson;
  var quietly = K.quietly;
  var putConfig = K.putConfig;
  var showToast = K.showToast;

  var MAX_STATUS_LOGS = 50;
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

  var userTokens = {};
  var tradeDefaults = { size_jpy: 0, threshold: 0, max_pv_jpy: 0, delta_lim: 0 };
  var defaultsApplied = {};
  var minCommitted = {};
  var tokenCandidates = {};
  var tokenSearch = '';
  var closedLetters = {};

  function $(id) {
    return document.getElementById(id);
  }
  function rate() {
    return S.state ? num(S.state.usdjpy_rate) : 0;
  }

  function defaultLocal() {
    return {
      auto1: false, auto2: false, close1: false, close2: false, balancer: false, size1: '', size2: '', threshold1: '',
      threshold2: '', maxPv: '0', deltaLim: '0', symA: '', symB: ''
    };
  }
  // The local copy's settings and the snapshot fields they follow.
  var MIRRORED = [
    ['auto1', 'auto_trade1_enabled', K.isTrue], ['auto2', 'auto_trade2_enabled', K.isTrue],
    ['close1', 'auto_trade1_close_only', K.isTrue], ['close2', 'auto_trade2_close_only', K.isTrue],
    ['balancer', 'auto_balancer_enabled', K.isTrue], ['size1', 'order_size1', K.numberText], ['size2', 'order_size2', K.numberText],
    ['threshold1', 'auto_trade1_threshold', K.numberText], ['threshold2', 'auto_trade2_threshold', K.numberText],
    ['maxPv', 'max_pos_value', K.numberText], ['deltaLim', 'delta_limit_multiplier', function (v) {
      return String(num(v));
    }]
  ];

  // The page state and what the two trading screens do with it; this page's own parts are handed in.
  var S = K.createScreen({
    kitOptions: {
      tokenRule: K.simpleToken, baseRule: K.simpleBase, unknownVenue: '', maxStatusLogs: MAX_STATUS_LOGS,
      copyButtons: false, breakerCount: false, skipReasons: ['percent_price_reason', 'price_limit_reason']
    },
    isMine: function (tab) {
      return tab.page === 'trade';
    },
    activeKey: KEY_ACTIVE_TAB,
    defaults: defaultLocal,
    mirrored: MIRRORED,
    lockFlags: ['auto1', 'auto2', 'close1', 'close2', 'balancer'],
    renderContent: renderContent, updateContent: updateContentData, renderTabBar: renderTabBar, syncToggles: syncToggles,
    addTab: addTab,
    switching: loadSpreadHistory,
    switched: function () {
      renderTokenPanel(true);
    }
  });
  var kit = S.kit;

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
    return r > 0 ? Math.round(typedNumber(S.local(tab.id)['size' + dir]) * r) : 0;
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
    var size = typedNumber(S.local(tab.id)['size' + dir]);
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
    var size = typedNumber(S.local(tab.id)['size' + dir]);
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
    (S.state && Array.isArray(S.state.tabs) ? S.state.tabs : []).forEach(function (t) {
      if (t.id === exceptId) return;
      var token = kit.sideToken(t).toUpperCase();
      if (token !== '') used[token] = true;
    });
    return used;
  }

  // ---- requests ----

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
    var first = S.intake(next);
    S.absorbTabs(applyDefaults);
    S.render();
    if (first !== null) {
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
      S.local(tab.id).maxPv = String(d.max_pv_jpy);
      putConfig(tab.id, { max_pos_value: d.max_pv_jpy });
    }
    if (d.delta_lim > 0 && num(tab.delta_limit_multiplier) === 0) {
      S.local(tab.id).deltaLim = String(d.delta_lim);
      putConfig(tab.id, { delta_limit_multiplier: d.delta_lim });
    }
  }

  // ---- rendering ----


  function autoMark(lc, dir) {
    if (lc['auto' + dir]) return '⭕';
    if (lc['close' + dir]) return '🔶';
    return 'ー';
  }
  function tabLabel(tab) {
    var lc = S.local(tab.id);
    return '[' + kit.sideToken(tab) + '] ' + autoMark(lc, 1) + '/' + (lc.balancer ? '⭕' : 'ー') + '/' + autoMark(lc, 2);
  }
  function renderTabBar() {
    var bar = $('tab-bar');
    var tabs = S.tabs();
    var closable = tabs.length > 1;
    S.tabButtons(bar, tabs, closable, tabLabel, '新タブ', function (button, tab, active) {
      button.classList.toggle('hedged', !active && holds(tab, 'a') && holds(tab, 'b'));
      var sub = '';
      var fa = kit.sideFunding(tab, 'a');
      var fb = kit.sideFunding(tab, 'b');
      // Both funding records present and one next settlement known; a spot side's rate counts 0.
      if (tab.funding_a && tab.funding_b && (num(fa.next_settlement_ms) > 0 || num(fb.next_settlement_ms) > 0)) {
        var diff = -kit.nextDiff(tab).diff;
        sub = '<span class="' + (diff >= 0 ? 'pos' : 'neg') + '">' + esc('FR ' + signed(diff, 4) + '%') + '</span>';
      }
      var node = button.lastChild;
      if (node.innerHTML !== sub) node.innerHTML = sub;
    });
  }

  function accountOptions(tab, side) {
    var selected = kit.sideAccountId(tab, side);
    var html = '<option value="">未選択</option>';
    S.accountList.slice().sort(function (x, y) {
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
    S.renderedKey = K.structureKey(tab);
    kit.logOf(tab.id).shown = -1;
    $('tab-name').value = String(tab.name === undefined ? '' : tab.name);
    $('token-input').value = shownToken(tab);
    updateContentData(tab);
  }

  function edgeHtml(label, v) {
    var cls = v > 0 ? 'pos' : v < 0 ? 'neg' : 'muted';
    return '<span class="' + cls + '">' + esc(label + signed(v, 3) + '%') + '</span>';
  }

  function updateContentData(tab) {
    var lc = S.local(tab.id);
    var locked = S.isLocked(tab.id);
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
        K.setInput('size-' + dir, String(yenSize(tab, dir)));
        K.setInput('threshold-' + dir, lc['threshold' + dir]);
      }
      raiseToMinimum(tab, dir, minimum);
    });
    if (!blocked) {
      K.setInput('maxpv', lc.maxPv);
      K.setInput('deltalim', lc.deltaLim);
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
    K.lockControls(locked);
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
    K.setInput('size-' + dir, String(minimum));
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
    return !!(S.symbolBlocks && S.symbolBlocks.block_announced_delisting === true &&
      (kit.delistingOf(tab, 'a') || kit.delistingOf(tab, 'b')));
  }
  function syncToggles(tab, risk) {
    var lc = S.local(tab.id);
    if (!risk) risk = kit.riskControl(tab);
    var blocks = { 1: delistingBlock(tab) || risk.dir1, 2: risk.dir2 };
    [1, 2].forEach(function (dir) {
      var auto = lc['auto' + dir];
      setSwitch('auto-' + dir, auto, blocks[dir] && !auto, '自動売買 ON', '自動売買 OFF');
      setSwitch('close-' + dir, lc['close' + dir], false);
    });
    setSwitch('auto-balancer', lc.balancer, false);
  }

  // ---- actions ----

  // Typing into a size or threshold switches the direction's automation off on the page; the
  // commit that follows switches it off on the server.
  function stopOnPage(tab, dir) {
    if (!S.stopDirection(tab, dir)) return;
    tab['auto_trade' + dir + '_enabled'] = false;
    tab['auto_trade' + dir + '_close_only'] = false;
    S.afterSwitch(tab);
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
    var lc = S.local(tab.id);
    lc['size' + dir] = String(usdt);
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    var body = {};
    body['order_size' + dir] = usdt;
    if (!unblocked) S.blockPress();
    putConfig(tab.id, stopBody(dir, body));
  }
  function commitThreshold(tab, dir, text, unblocked) {
    var lc = S.local(tab.id);
    lc['threshold' + dir] = text;
    lc['auto' + dir] = false;
    lc['close' + dir] = false;
    var body = {};
    body['auto_trade' + dir + '_threshold'] = typedNumber(text);
    if (!unblocked) S.blockPress();
    putConfig(tab.id, stopBody(dir, body));
  }

  function switchChanged(tab, box) {
    var lc = S.local(tab.id);
    var on = box.checked;
    var m = /^(auto|close)-(\d)$/.exec(box.id);
    var body = {};
    if (m !== null) {
      var dir = Number(m[2]);
      if (S.refuseConflict(tab, dir, box)) return;
      var key = 'auto_trade' + dir + (m[1] === 'auto' ? '_enabled' : '_close_only');
      if (m[1] === 'auto') kit.blockRender(SWITCH_BLOCK_MS);
      lc[m[1] + dir] = on;
      tab[key] = on;
      body[key] = on;
    } else if (box.id === 'auto-balancer') {
      kit.blockRender(SWITCH_BLOCK_MS);
      S.balancerSwitched(tab, on, body);
    } else {
      return;
    }
    S.sendSwitches(tab, body);
  }

  function withOverlay(work) {
    S.loading = true;
    $('overlay').hidden = false;
    return work().then(function () {
      S.loading = false;
      $('overlay').hidden = true;
      S.render();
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
      return putConfig(tab.id, body).then(S.fetchState).then(function () {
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
      return putConfig(tab.id, body).then(S.fetchState).then(function () {
        renderTokenPanel(true);
      });
    });
  }

  function addTab() {
    return quietly(sendJson('POST', '/api/tabs', { page: 'trade' })).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      S.activateCreated(answer.tab_id);
      return S.fetchState().then(function () {
        loadSpreadHistory();
        renderTokenPanel(true);
      });
    });
  }
  // ---- the token panel ----

  // A side without a product type counts with the first this page offers on its venue.
  function candidateKey(tab) {
    return S.candidateKey(tab, function (side, venue) {
      var list = side === 'a' ? spotTypes(venue) : futuresTypes(venue);
      return list.length > 0 ? list[0][0] : K.productTypesOf(venue)[0][0];
    });
  }
  function loadCandidates(tab) {
    var k = candidateKey(tab);
    if (k === null || tokenCandidates[k.key]) return;
    tokenCandidates[k.key] = { list: [], loading: true };
    getJson(S.commonTokensUrl(k)).then(function (list) {
      tokenCandidates[k.key] = { list: Array.isArray(list) ? list.map(String) : [], loading: false };
      renderTokenPanel(false);
    }, function () {
      tokenCandidates[k.key] = { list: [], loading: false };
      renderTokenPanel(false);
    });
  }
  function renderTokenPanel(fetch) {
    var box = $('token-list');
    var tab = S.activeTab();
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
    putConfig(tab.id, { token: upper }).then(S.fetchState).then(function () {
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
      S.activateCreated(id);
      return S.fetchState().then(function () {
        return putConfig(id, { token: upper });
      }).then(function () {
        userTokens[id] = upper;
        return S.fetchState();
      }).then(function () {
        loadSpreadHistory();
        renderTokenPanel(true);
      });
    });
  }
  function setPanelCollapsed(collapsed) {
    $('token-panel').hidden = collapsed;
    $('token-panel-open').hidden = !collapsed;
    K.storageSet(KEY_PANEL_COLLAPSED, collapsed ? 'true' : 'false');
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
    var tab = S.activeTab();
    if (spread.chart === null || tab === null) return;
    var key = spreadKeyOf(tab);
    spread.key = key;
    spread.tabId = tab.id;
    var seq = ++spread.seq;
    spread.chart.clear();
    getJson('/api/spread-history?' + key + '&minutes=60').then(function (rows) {
      var current = S.activeTab();
      if (seq !== spread.seq || current === null || current.id !== tab.id) return;
      spread.chart.load((Array.isArray(rows) ? rows : []).map(function (r) {
        return { timestamp_ms: r && r.timestamp_ms, edge1: r && r.edge1, edge2: r && r.edge2 };
      }));
    }, function () {});
  }
  function decorateChart(tab) {
    if (spread.chart === null) return;
    var lc = S.local(tab.id);
    spread.chart.thresholds(parsedThreshold(lc.threshold1), parsedThreshold(lc.threshold2));
  }
  function addSpreadPoint() {
    var tab = S.activeTab();
    if (spread.chart === null || tab === null) return;
    if (spreadKeyOf(tab) !== spread.key || tab.id !== spread.tabId) {
      loadSpreadHistory();
      return;
    }
    var point = window.SpreadChart.pointFromBooks(tab.book_a, tab.book_b, null);
    if (point !== null) spread.chart.append({ t: point.t, edge1: point.edge1, edge2: point.edge2 });
  }

  // ---- events ----

  function wireEvents() {
    S.wireTabBar();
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
      var tab = S.activeTab();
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
      if (t.closest('button') !== null || t.closest('.switch') !== null) S.blockPress();
    });
    document.addEventListener('click', function (event) {
      var tab = S.controlTab();
      var t = event.target;
      if (tab === null || !(t instanceof Element)) return;
      if (t.closest('#reset-last') !== null) putConfig(tab.id, { reset_last_trade: true });
    });
    document.addEventListener('change', function (event) {
      var t = event.target;
      var tab = S.controlTab();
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
        S.local(tab.id).maxPv = t.value;
        S.blockPress();
        putConfig(tab.id, { max_pos_value: typedNumber(t.value) });
      } else if (t.id === 'deltalim') {
        S.local(tab.id).deltaLim = t.value;
        S.blockPress();
        putConfig(tab.id, { delta_limit_multiplier: typedNumber(t.value) });
      }
    });
    document.addEventListener('input', function (event) {
      var tab = S.controlTab();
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
      S.fetchSymbolBlocks();
      S.fetchState().then(feed.connect);
    });
  }

  // ---- start-up ----

  function start() {
    wireEvents();
    setPanelCollapsed(K.storageGet(KEY_PANEL_COLLAPSED) === 'true');
    S.fetchAccounts().then(S.fetchSymbolBlocks).then(fetchDefaults).then(S.fetchState).then(function () {
      if (S.state !== null && S.tabs().length === 0) return addTab();
    }).then(function () {
      createChart();
      feed.connect();
    });
    S.startPolls();
  }

  window.applyState = applyState;
  window.render = S.render;
  window.blockRender = kit.blockRender;
  window.showToast = showToast;
  window.switchToTab = S.switchToTab;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
