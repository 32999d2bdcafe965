// The main trading screen (DuzazEda): the tabs of the "pro" page, the live state of the active tab
// from GET /api/state and the /ws/state feed, its controls (accounts, symbols, orders, automation,
// balancer, memo) and its warnings.
//
// The mechanisms the screen shares with the simple trading page and the mobile view (requests,
// formats, token rules, the reading of a tab's sides, the risk-control and delisting rules, the
// banners, the status log, render blocks and the feed) are those of trading-kit.js, loaded first;
// the page state, the snapshot intake, rendering and the tab bar's tabs are its shared screen
// (TradingKit.createScreen), to which this file hands its own parts.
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
  var ORDER_FLASH_MS = 400;
  var MEMO_DELAY_MS = 500;
  var MAX_TOKEN_CANDIDATES = 50;

  var KEY_ACTIVE_TAB = 'tolvek_pro_activeTab';
  var KEY_GROUP_FILTER = 'tolvek_pro_groupFilter';
  var KEY_GROUPS = 'tolvek_portfolio_groups';
  var KEY_MANUAL_ORDER = 'tolvek_manual_order_enabled';
  var KEY_FR_PERIOD = 'tolvek_duzazeda_fr_period';
  var KEY_FR_VIEW = 'tolvek_duzazeda_fr_view';

  var OTHER_GROUP = '__other__';
  var DIRECTIONS = { 1: 'a_long_b_short', 2: 'a_short_b_long' };
  var BINANCE_FUTURES = window.TradingKit.BINANCE_FUTURES;
  var ORDER_LOCK_REASONS = [
    'data_stale_reason', 'delta_limit_reason', 'oi_cap_reason', 'prelaunch_reason', 'percent_price_reason',
    'price_limit_reason', 'binance_symbol_status_reason', 'bitget_symbol_status_reason', 'kucoin_symbol_status_reason'
  ];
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

  // ---- the shared helpers of the trading pages (trading-kit.js) ----

  var K = window.TradingKit;
  var numberText = K.numberText;
  var isTrue = K.isTrue;
  var setText = K.setText;
  var setHtml = K.setHtml;
  var refreshOptions = K.refreshOptions;
  var setSwitch = K.setSwitch;
  var storageGet = K.storageGet;
  var storageSet = K.storageSet;
  var getJson = K.getJson;
  var sendJson = K.sendJson;
  var quietly = K.quietly;
  var putConfig = K.putConfig;
  var esc = K.esc;
  var num = K.num;
  var typedNumber = K.typedNumber;
  var signed = K.signed;
  var fmtPrice = K.fmtPrice;
  var fmtTrimmed = K.fmtTrimmed;
  var fmtBal = K.fmtBal;
  var fmtPos = K.fmtPos;
  var fmtSize = K.fmtSize;
  var clockJst = K.clockJst;
  var countdown = K.countdown;
  var hourMinute = K.hourMinute;
  var fiatText = K.fiatText;
  var extractToken = K.extractToken;
  var baseCurrency = K.baseCurrency;
  var productTypesOf = K.productTypesOf;
  var isDepthVenue = K.isDepthVenue;
  var calcUnrealizedPnl = K.calcUnrealizedPnl;
  var mid = K.mid;
  var calcFrDiffNext = K.calcFrDiffNext;
  var stepDecimals = K.stepDecimals;
  var structureKey = K.structureKey;
  var copyText = K.copyText;
  var JPY_VENUES = K.JPY_VENUES;
  var TWD_VENUES = K.TWD_VENUES;


  // ---- page state ----

  var userTokens = {};
  var depthOpen = {};
  var groupFilter = '';
  var flashUntil = {};
  var tokenCandidates = {};
  var tokenHighlight = -1;
  var memoTimer = null;
  var pendingLink = null;
  var linkReady = false;

  function $(id) {
    return document.getElementById(id);
  }

  function defaultLocal() {
    return {
      auto1: false, auto2: false, close1: false, close2: false, rstop1: false, rstop2: false, balancer: false,
      maxPv: '400', size1: '', size2: '', threshold1: '0.3', threshold2: '0.3', rstopThresh1: '0', rstopThresh2: '0',
      symA: '', symB: ''
    };
  }
  // The local copy's settings and the snapshot fields they follow.
  var MIRRORED = [
    ['auto1', 'auto_trade1_enabled', isTrue], ['auto2', 'auto_trade2_enabled', isTrue],
    ['close1', 'auto_trade1_close_only', isTrue], ['close2', 'auto_trade2_close_only', isTrue],
    ['rstop1', 'reverse_stop1_enabled', isTrue], ['rstop2', 'reverse_stop2_enabled', isTrue],
    ['balancer', 'auto_balancer_enabled', isTrue], ['size1', 'order_size1', numberText], ['size2', 'order_size2', numberText],
    ['threshold1', 'auto_trade1_threshold', numberText], ['threshold2', 'auto_trade2_threshold', numberText],
    ['rstopThresh1', 'reverse_stop1_threshold', numberText], ['rstopThresh2', 'reverse_stop2_threshold', numberText],
    ['maxPv', 'max_pos_value', function (v) {
      return v === undefined || v === null ? undefined : String(v);
    }]
  ];

  // The page state and what the two trading screens do with it; this screen's own parts are
  // handed in. Its snapshot readers are S.kit.
  var S = K.createScreen({
    kitOptions: { maxStatusLogs: MAX_STATUS_LOGS, copyButtons: true, breakerCount: true },
    isMine: function (tab) {
      return !tab.page || tab.page === 'pro';
    },
    activeKey: KEY_ACTIVE_TAB,
    defaults: defaultLocal,
    mirrored: MIRRORED,
    lockFlags: ['auto1', 'auto2', 'close1', 'close2', 'rstop1', 'rstop2', 'balancer'],
    renderContent: renderContent, updateContent: updateContentData, renderTabBar: renderTabBar, syncToggles: syncToggles,
    addTab: addTab,
    afterRender: function (tab) {
      runHook('renderPanels', tab);
    },
    switching: tabActivated,
    createdActive: tabActivated
  });
  var kit = S.kit;
  var statusLogs = kit.data.statusLogs;
  var blockRender = kit.blockRender;
  var renderBlocked = kit.renderBlocked;
  var refuseLocked = kit.refuseLocked;
  var listedAccount = kit.listedAccount;
  var snapshotAccount = kit.snapshotAccount;
  var sideAccountId = kit.sideAccountId;
  var sideSymbol = kit.sideSymbol;
  var sideProduct = kit.sideProduct;
  var isSpot = kit.isSpot;
  var sideBook = kit.sideBook;
  var sideVenue = kit.sideVenue;
  var sideExchange = kit.sideExchange;
  var sideToken = kit.sideToken;
  var sidePositions = kit.sidePositions;
  var sideSize = kit.sideSize;
  var sideDirection = kit.sideDirection;
  var paneHasPosition = kit.paneHasPosition;
  var panePnl = kit.panePnl;
  var shownBalances = kit.shownBalances;
  var edges = kit.edges;
  var settlementRate = kit.settlementRate;
  var intervalHours = kit.intervalHours;
  var nextDiff = kit.nextDiff;
  var periodDiff = kit.periodDiff;
  var hasFunding = kit.hasFunding;
  var riskControl = kit.riskControl;
  var delistingOf = kit.delistingOf;

  // ---- order block state ----

  function manualOrderEnabled() {
    return storageGet(KEY_MANUAL_ORDER) === 'true';
  }
  function calcDisabledState(tab) {
    var venues = [sideVenue(tab, 'a'), sideVenue(tab, 'b')];
    var breakers = (S.state && Array.isArray(S.state.circuit_breakers) ? S.state.circuit_breakers : []).filter(function (b) {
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
      delistingBlock: !!(S.symbolBlocks && S.symbolBlocks.block_announced_delisting === true &&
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
  function quantityPreview(tab, dir) {
    var a = sideBook(tab, 'a');
    var price = num(dir === 1 ? a.best_ask_price : a.best_bid_price);
    // What the Size field shows: the stored size, or what the user is typing into it.
    var field = $('size-' + dir);
    var size = typedNumber(field !== null ? field.value : S.local(tab.id)['size' + dir]);
    if (!(price > 0) || !(size > 0)) return '';
    var q = size / price;
    var step = Math.max(num(tab.qty_step_a), num(tab.qty_step_b));
    if (step > 0) q = Number((Math.floor(q / step + 1e-9) * step).toFixed(Math.min(stepDecimals(step), 20)));
    return q > 0 ? '≈' + fmtSize(q) : '';
  }

  // ---- toasts, loading, render blocks ----

  function showToast(message) {
    K.showToast(message);
  }
  function showLoading() {
    S.loading = true;
    S.renderedKey = null;
    $('content').innerHTML = '<div class="placeholder">読み込み中...</div>';
  }
  function hideLoading() {
    S.loading = false;
    S.render();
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
    next.frPeriod = S.state ? S.state.frPeriod : storedFrPeriod();
    next.frView = S.state ? S.state.frView : storedFrView();
    var first = S.intake(next);
    if (first !== null) {
      var stored = storageGet(KEY_GROUP_FILTER);
      if (stored) groupFilter = stored;
      runHook('tabActivated', first.id);
    }
    S.absorbTabs();
    S.render();
    if (first !== null) runHook('firstLoad', first);
    runHook('stateApplied', S.state);
    if (linkReady && pendingLink !== null) applyLink();
  }

  // ---- live feed ----

  var feed = K.createFeed({
    coalesce: true,
    onState: function (next) {
      window.applyState(next);
      runHook('feedApplied', S.state);
    }
  });
  var connectFeed = feed.connect;
  var dropFeed = feed.drop;

  function fetchGroups() {
    return getJson('/api/asset-notify/settings').then(function (settings) {
      if (settings && Array.isArray(settings.groups) && settings.groups.length > 0) {
        storageSet(KEY_GROUPS, JSON.stringify(settings.groups));
        S.tabBarKey = null;
        if (S.state) S.render();
      }
    }, function () {});
  }

  // ---- rendering ----


  // ---- tab bar and group filter ----

  function autoMark(lc, dir) {
    if (lc['auto' + dir]) return '⭕';
    if (lc['close' + dir]) return '🔶';
    if (lc['rstop' + dir]) return '🔻';
    return 'ー';
  }
  function tabLabel(tab) {
    var lc = S.local(tab.id);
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
    var all = S.tabs();
    var groups = loadGroups();
    if (groupFilter !== '' && groupFilter !== OTHER_GROUP && !groups.some(function (g) {
      return String(g.id) === groupFilter;
    })) groupFilter = '';
    renderGroupFilter(all, groups);
    var tabs = visibleTabs(all, groups);
    if (S.activeTabId !== null && S.activeTabId !== S.awaitedTabId && tabs.length > 0 && !tabs.some(function (t) {
      return t.id === S.activeTabId;
    })) {
      S.activeTabId = tabs[0].id;
      storageSet(KEY_ACTIVE_TAB, String(S.activeTabId));
      runHook('tabActivated', S.activeTabId);
    }
    var closable = all.length > 1;
    S.tabButtons(bar, tabs, closable, tabLabel, '', function (button, tab) {
      fillSubLabel(button.lastChild, tab);
    });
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

  function tabActivated(id) {
    runHook('tabActivated', id);
  }

  // ---- the content area ----

  function optionsHtml(list, selected) {
    return list.map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (o[0] === selected ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
    }).join('');
  }
  function accountOption(account, prefix, selected) {
    return K.accountOptionHtml(account, prefix, account.id === selected);
  }
  function accountOptionsHtml(tab, side) {
    var selected = sideAccountId(tab, side);
    var html = '<option value="">-- 口座を選択 --</option>';
    var groups = loadGroups();
    if (groups.length === 0) {
      return html + S.accountList.map(function (a) {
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
      var members = S.accountList.filter(function (a) {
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
    var rest = S.accountList.filter(function (a) {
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
      '<div class="invalid-symbol" hidden></div>' +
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
    S.renderedKey = structureKey(tab);
    kit.logOf(tab.id).shown = -1;
    var lc = S.local(tab.id);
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

  function setClass(node, cls, on) {
    if (node !== null) node.classList.toggle(cls, on);
  }
  // A text input shows the local value unless the user is in it.
  function colourHtml(text, positive, extra) {
    return '<span class="' + (positive ? 'pos' : 'neg') + '">' + esc(text) + '</span>' + (extra || '');
  }

  // A select's options follow the account list unless the user is in it.

  function updateContentData(tab, full) {
    var content = $('content');
    var lc = S.local(tab.id);
    var locked = S.isLocked(tab.id);
    var disabled = calcDisabledState(tab);
    refreshOptions($('account-a'), accountOptionsHtml(tab, 'a'));
    refreshOptions($('account-b'), accountOptionsHtml(tab, 'b'));
    refreshOptions($('product-a'), productOptionsHtml(tab, 'a'));
    refreshOptions($('product-b'), productOptionsHtml(tab, 'b'));
    K.setInput('symbol-a', lc.symA);
    K.setInput('symbol-b', lc.symB);
    ['a', 'b'].forEach(function (side) {
      updateSidePanel(tab, side, content.querySelector('.side-panel[data-side="' + side + '"]'));
      updatePane(tab, side, content.querySelector('.pane[data-side="' + side + '"]'));
    });
    var e = edges(tab);
    var venueA = sideVenue(tab, 'a');
    var venueB = sideVenue(tab, 'b');
    var effHtml = function (value, dir) {
      if (typeof value === 'number' && isFinite(value)) return ' (eff: ' + esc(signed(value, 3)) + '%)';
      if (depthShortOfOrder(tab, dir, venueA, venueB)) return ' <span class="orange">(eff: 板深度超過)</span>';
      return '';
    };
    var edge1Html = colourHtml('Edge1: ' + signed(e.edge1, 3) + '%', e.edge1 >= 0, effHtml(tab.edge1_eff, 1));
    var edge2Html = colourHtml('Edge2: ' + signed(e.edge2, 3) + '%', e.edge2 >= 0, effHtml(tab.edge2_eff, 2));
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
    K.lockControls(locked);
    updateHighlight(tab, content.querySelector('.tab-content'));
    if (!full) runHook('partialUpdate', tab);
  }

  // The server walks the received levels of a KuCoin leg only (every other leg is priced at its
  // touch, whatever depth its venue sends) and leaves a direction's effective edge out when such a
  // leg holds less than the order's quantity. Only that case is a depth warning; an edge left out
  // for any other reason (no size, no price) is not. Direction 1 buys A at its asks and sells B
  // at its bids, direction 2 the reverse; the quantity is the size at A's touch, cut to the step.
  function depthWalked(venue) {
    return String(venue || '').indexOf('kucoin') === 0;
  }
  function levelsSize(levels) {
    var sum = 0;
    (Array.isArray(levels) ? levels : []).forEach(function (level) { sum += num(level[1]); });
    return sum;
  }
  function depthShortOfOrder(tab, dir, venueA, venueB) {
    var walkedA = depthWalked(venueA);
    var walkedB = depthWalked(venueB);
    if (!walkedA && !walkedB) return false;
    var bookA = tab.book_a || {};
    var bookB = tab.book_b || {};
    var touchA = num(dir === 1 ? bookA.best_ask_price : bookA.best_bid_price);
    var size = num(dir === 1 ? tab.order_size1 : tab.order_size2);
    if (!(touchA > 0) || !(size > 0)) return false;
    var q = size / touchA;
    var step = Math.max(num(tab.qty_step_a), num(tab.qty_step_b));
    if (step > 0) q = Math.floor(q / step + 1e-9) * step;
    if (!(q > 0)) return false;
    var need = q - 1e-12;
    if (walkedA && levelsSize(dir === 1 ? bookA.depth_asks : bookA.depth_bids) < need) return true;
    return walkedB && levelsSize(dir === 1 ? bookB.depth_bids : bookB.depth_asks) < need;
  }

  function bookLine(label, price, size, venue) {
    var fiat = '';
    if (JPY_VENUES.indexOf(venue) >= 0) fiat = fiatText(price, num(S.state.usdjpy_rate), '¥');
    else if (TWD_VENUES.indexOf(venue) >= 0) fiat = fiatText(price, num(S.state.usdtwd_rate), 'NT$');
    return label + fmtPrice(price) + (fiat !== '' ? ' (' + fiat + ')' : '') + ' (size: ' + num(size).toFixed(4) + ')';
  }
  function depthCount() {
    var n = parseInt(S.state ? S.state.kucoin_depth_display_count : NaN, 10);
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
    var check = K.symbolCheckText(tab, side);
    var invalid = panel.querySelector('.invalid-symbol');
    setText(invalid, check);
    invalid.hidden = check === '';
    var book = sideBook(tab, side);
    var venue = sideExchange(tab, side);
    setText(panel.querySelector('.best-ask'), bookLine('BestAsk: ', num(book.best_ask_price), book.best_ask_size, venue));
    setText(panel.querySelector('.best-bid'), bookLine('BestBid: ', num(book.best_bid_price), book.best_bid_size, venue));
    setText(panel.querySelector('.book-time'), clockJst(book.updated_ms));
    var fx = panel.querySelector('.fx-line');
    var fxText = '';
    if (JPY_VENUES.indexOf(venue) >= 0 && num(S.state.usdjpy_rate) > 0)
      fxText = 'USD/JPY: ' + num(S.state.usdjpy_rate).toFixed(3) + ' ' + clockJst(S.state.usdjpy_updated_ms);
    else if (TWD_VENUES.indexOf(venue) >= 0 && num(S.state.usdtwd_rate) > 0)
      fxText = 'USD/TWD: ' + num(S.state.usdtwd_rate).toFixed(3) + ' ' + clockJst(S.state.usdtwd_updated_ms);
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

  function updateBanners(tab, disabled) {
    kit.updateBanners($('banners'), tab, disabled.risk);
  }
  function updateStatusLog(tab) {
    kit.updateStatusLog($('status-log'), tab.id);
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
      K.setInput('size-' + dir, lc['size' + dir]);
      K.setInput('threshold-' + dir, lc['threshold' + dir]);
      K.setInput('rstop-thresh-' + dir, lc['rstopThresh' + dir]);
      setText($('preview-' + dir), quantityPreview(tab, dir));
    });
    K.setInput('maxpv', lc.maxPv);
    K.setInput('deltalim', String(num(tab.delta_limit_multiplier)));
    var balancer = $('balancer-btn');
    if (balancer !== null) {
      setText(balancer, 'バランサー Δ' + fmtPos(sideSize(tab, 'a') - sideSize(tab, 'b')));
      balancer.disabled = disabled.balancerDisabled || Date.now() < (flashUntil[tab.id + ':balancer'] || 0);
    }
  }

  function syncToggles(tab, disabled) {
    var lc = S.local(tab.id);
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

  function updateHighlight(tab, node) {
    if (node === null) return;
    var a = sideDirection(tab, 'a');
    var b = sideDirection(tab, 'b');
    var mark = a === 'long' || b === 'short' ? 'buy' : a === 'short' || b === 'long' ? 'sell' : '';
    if (node.getAttribute('data-highlight') !== mark) node.setAttribute('data-highlight', mark);
  }

  // ---- actions ----

  function stopDirection(tab, dir) {
    if (!S.stopDirection(tab, dir)) return;
    var body = {};
    body['auto_trade' + dir + '_enabled'] = false;
    body['auto_trade' + dir + '_close_only'] = false;
    putConfig(tab.id, body);
    S.afterSwitch(tab);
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
    S.local(tab.id)['size' + dir] = String(value);
    var body = {};
    body['order_size' + dir] = value;
    S.blockPress();
    putConfig(tab.id, body);
  }

  function commitField(tab, id, value) {
    var lc = S.local(tab.id);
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
    S.blockPress();
    putConfig(tab.id, body);
  }

  function switchChanged(tab, box) {
    var lc = S.local(tab.id);
    var on = box.checked;
    S.blockPress();
    var body = {};
    var m = /^(auto|close|rstop)-(\d)$/.exec(box.id);
    if (m !== null) {
      var kind = m[1];
      var dir = Number(m[2]);
      if (kind === 'rstop') {
        lc['rstop' + dir] = on;
        body['reverse_stop' + dir + '_enabled'] = on;
      } else {
        if (S.refuseConflict(tab, dir, box)) return;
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
      S.balancerSwitched(tab, on, body);
    } else {
      return;
    }
    S.sendSwitches(tab, body);
  }

  function flash(tab, key) {
    flashUntil[tab.id + ':' + key] = Date.now() + ORDER_FLASH_MS;
    var button = $(key === 'balancer' ? 'balancer-btn' : key);
    if (button !== null) button.disabled = true;
    setTimeout(function () {
      var current = S.activeTab();
      if (current !== null && S.renderedKey !== null && !S.loading) updateOrderBlock(current, S.local(current.id), calcDisabledState(current));
    }, ORDER_FLASH_MS);
  }
  function placeOrder(tab, dir, closeOnly) {
    flash(tab, (closeOnly ? 'reduce-' : 'build-') + dir);
    S.blockPress();
    quietly(sendJson('POST', '/api/tabs/' + encodeURIComponent(tab.id) + '/order', {
      direction: DIRECTIONS[dir], max_pos_value: typedNumber(S.local(tab.id).maxPv), close_only: closeOnly
    }));
  }
  function startBalancer(tab) {
    flash(tab, 'balancer');
    quietly(sendJson('POST', '/api/tabs/' + encodeURIComponent(tab.id) + '/balance'));
  }

  function addTab() {
    quietly(sendJson('POST', '/api/tabs', {})).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      S.activateCreated(answer.tab_id);
      return S.fetchState();
    });
  }

  // Changes that take the page through a loading state and a fresh snapshot.
  function reloadingChange(tab, body) {
    tokenCandidates = {};
    runHook('sidesChanging', tab.id);
    showLoading();
    return putConfig(tab.id, body).then(S.fetchState).then(function () {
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
    if (S.isLocked(tab.id)) return;
    var a = $('symbol-a').value.trim();
    var b = $('symbol-b').value.trim();
    if (a === '' || b === '') return;
    putConfig(tab.id, { symbol_a: a, symbol_b: b });
  }

  // ---- the token drop-down ----

  // A side without a product type counts with its venue's first.
  function candidateKey(tab) {
    return S.candidateKey(tab, function (side, venue) {
      return venue !== '' ? productTypesOf(venue)[0][0] : '';
    });
  }
  function loadTokenCandidates(tab) {
    var k = candidateKey(tab);
    if (k === null || tokenCandidates[k.key]) return;
    tokenCandidates[k.key] = [];
    getJson(S.commonTokensUrl(k)).then(function (list) {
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
    if (link === null || S.state === null) return;
    pendingLink = null;
    window.history.replaceState(null, '', window.location.pathname + window.location.hash);
    var accounts = Array.isArray(S.state.accounts) ? S.state.accounts : [];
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
        S.activateCreated(id);
        showLoading();
        return S.fetchState().then(function () {
          return putConfig(id, { token: link.token });
        }).then(function () {
          userTokens[id] = link.token;
          return S.fetchState();
        }).then(function () {
          showToast('タブ作成: ' + link.token + ' (' + link.exA + ' / ' + link.exB + ')');
          hideLoading();
        });
      });
  }

  // ---- events ----

  function inBlockArea(node) {
    return node.closest('#content') !== null || node.closest('#order-block-host') !== null;
  }

  function wireEvents() {
    S.wireTabBar();
    $('group-filter').addEventListener('click', function (event) {
      var button = event.target.closest('.group-btn');
      if (button === null) return;
      groupFilter = button.getAttribute('data-group') || '';
      storageSet(KEY_GROUP_FILTER, groupFilter);
      S.render();
    });

    document.addEventListener('pointerdown', function (event) {
      var t = event.target;
      if (!(t instanceof Element)) return;
      if (t.closest('.token-wrap') === null) closeTokenList();
      if (!inBlockArea(t)) return;
      if (t.closest('button') !== null || t.closest('.switch') !== null || (t.tagName === 'INPUT' && t.type === 'checkbox'))
        S.blockPress();
    });

    document.addEventListener('click', function (event) {
      var t = event.target;
      if (!(t instanceof Element)) return;
      var tab = S.controlTab();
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
      var tab = S.controlTab();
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
      var tab = S.controlTab();
      if (tab === null || !(t instanceof Element)) return;
      var m = /^(size|threshold)-(\d)$/.exec(t.id);
      if (m !== null) {
        stopDirection(tab, Number(m[2]));
        if (m[1] === 'size') setText($('preview-' + m[2]), quantityPreview(tab, Number(m[2])));
      } else if (t.id === 'token-input') {
        showTokenList(tab, t.value);
      } else if (t.id === 'memo') {
        if (memoTimer !== null) clearTimeout(memoTimer);
        memoTimer = setTimeout(function () {
          memoTimer = null;
          var current = S.activeTab();
          if (current !== null)
            quietly(sendJson('PUT', '/api/tabs/' + encodeURIComponent(current.id) + '/memo', { memo: $('memo').value }));
        }, MEMO_DELAY_MS);
      }
    });

    document.addEventListener('focusin', function (event) {
      var tab = S.controlTab();
      if (tab !== null && event.target.id === 'token-input') {
        loadTokenCandidates(tab);
        showTokenList(tab, event.target.value);
      }
    });

    document.addEventListener('keydown', function (event) {
      var t = event.target;
      var tab = S.controlTab();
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
      S.fetchSymbolBlocks();
      S.fetchState().then(connectFeed);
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
    Promise.all(runHook('beforeAccounts')).catch(function () {}).then(S.fetchAccounts).then(S.fetchSymbolBlocks)
      .then(function () {
        runHook('startTimers');
        return S.fetchState();
      })
      .then(function () {
        connectFeed();
        linkReady = true;
        applyLink();
      });
    S.startPolls();
  }

  // The names the markup and the other parts of the screen call.
  window.applyState = applyState;
  window.render = S.render;
  window.renderContent = renderContent;
  window.updateContentData = updateContentData;
  window.calcDisabledState = calcDisabledState;
  window.blockRender = blockRender;
  window.showLoading = showLoading;
  window.hideLoading = hideLoading;
  window.showToast = showToast;
  window.switchToTab = S.switchToTab;
  window.DuzazEda = {
    on: on,
    provide: provide,
    hooks: HOOKS,
    esc: esc,
    getState: function () {
      return S.state;
    },
    getActiveTab: S.activeTab,
    getSymbolBlocks: function () {
      return S.symbolBlocks;
    },
    getAccountList: function () {
      return S.accountList;
    },
    fetchState: S.fetchState,
    putConfig: putConfig,
    sendJson: sendJson,
    // The local settings of a tab (thresholds as typed), the token typed for it, and a tab the
    // server just created made active before any snapshot has it.
    localOf: S.local,
    rememberToken: function (tabId, token) {
      userTokens[tabId] = token;
    },
    activateCreated: S.activateCreated,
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
