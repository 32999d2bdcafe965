// The phone view of the main trading screen: the same "pro" tabs in one narrow column, without the
// sidebar, charts, warnings, status log or manual order buttons. Every change is saved at once and
// shown before the next snapshot confirms it; the feed and the formats are those of
// trading-kit.js. Every text from the server, a venue or the user goes into the page as
// textContent or through esc().
(function () {
  'use strict';

  var K = window.TradingKit;
  var esc = K.esc;
  var num = K.num;
  var typedNumber = K.typedNumber;
  var signed = K.signed;

  var ACCOUNTS_POLL_MS = 30000;
  var TOAST_MS = 2800;
  var MAX_SUGGESTIONS = 200;
  var KEY_ACTIVE_TAB = 'tolvek_m_duzazeda_active_tab';
  var WS_TEXTS = {
    connecting: ['WS: connecting', 'muted'],
    connected: ['WS: connected', 'pos'],
    reconnecting: ['WS: reconnecting', 'neg']
  };

  var state = null;
  var activeTabId = null;
  // A tab this page just created: it is active before any snapshot has it, and a snapshot sent
  // before its creation must not take that away.
  var created = K.createTabAwait();
  var awaitedTabId = null;
  var localConfig = {};
  var typedTokens = {};
  var accountList = [];
  var suggestions = {};
  var renderedKey = null;
  var saving = 0;

  var kit = K.create({ tokenRule: K.simpleToken, baseRule: K.simpleBase, unknownVenue: '' });

  function $(id) {
    return document.getElementById(id);
  }
  function notify(message) {
    K.showToast(message, TOAST_MS);
  }
  function proTabs() {
    return state && Array.isArray(state.tabs) ? state.tabs.filter(function (t) {
      return !t.page || t.page === 'pro';
    }) : [];
  }
  function findTab(id) {
    var tabs = proTabs();
    for (var i = 0; i < tabs.length; i++) if (tabs[i].id === id) return tabs[i];
    return null;
  }
  function activeTab() {
    return activeTabId === null ? null : findTab(activeTabId);
  }
  function local(tabId) {
    return localConfig[tabId] || (localConfig[tabId] = {
      auto1: false, auto2: false, balancer: false, size1: '', size2: '', threshold1: '', threshold2: ''
    });
  }
  // Locked while an automatic entry or the balancer is on in the snapshot.
  function isLocked(tab) {
    return tab.auto_trade1_enabled === true || tab.auto_trade2_enabled === true || tab.auto_balancer_enabled === true;
  }
  function tokenOf(tab) {
    var token = kit.sideToken(tab);
    return token !== '' ? token : String(tab.name === undefined ? '' : tab.name).toUpperCase();
  }
  function textOf(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // ---- figures ----

  function percentHtml(v) {
    if (v === null) return '<span>--</span>';
    return '<span class="' + (v >= 0 ? 'pos' : 'neg') + '">' + esc(signed(v, 3) + '%') + '</span>';
  }
  function money(v) {
    return (v < 0 ? '-' : '+') + '$' + Math.abs(v).toFixed(2);
  }
  function moneyHtml(v) {
    return '<span class="' + (v >= 0 ? 'pos' : 'neg') + '">' + esc(money(v)) + '</span>';
  }
  function fixed4(v) {
    var text = v.toFixed(4);
    return text === '-0.0000' ? '0.0000' : text;
  }
  // The live unrealized PnL of the main screen; the entry may come from avg_price, and a position
  // without a positive size keeps the venue's figure.
  function unrealized(p, book) {
    if (!(num(p.size) > 0)) return num(p.unrealized_pnl);
    var entry = num(p.entry_price) > 0 ? p.entry_price : p.avg_price;
    return K.calcUnrealizedPnl({ entry_price: entry, size: p.size, side: p.side, unrealized_pnl: p.unrealized_pnl }, book);
  }
  function pnl(tab) {
    var realized = 0;
    var live = 0;
    ['a', 'b'].forEach(function (side) {
      var book = kit.sideBook(tab, side);
      kit.sidePositions(tab, side).forEach(function (p) {
        realized += num(p.realized_pnl);
        live += unrealized(p, book);
      });
    });
    return { realized: realized, unrealized: live, total: realized + live };
  }
  // A perpetual side's held quantity with its sign (long +, short -); a spot side's base currency.
  function signedSize(tab, side) {
    if (kit.isSpot(tab, side)) return kit.baseEquity(tab, side);
    return kit.sidePositions(tab, side).reduce(function (sum, p) {
      var s = String(p.side || '').toLowerCase();
      return sum + num(p.size) * (s === 'long' || s === 'buy' ? 1 : s === 'short' || s === 'sell' ? -1 : 0);
    }, 0);
  }
  function edgeIdx(tab) {
    var markA = num(kit.sideBook(tab, 'a').mark_price);
    var markB = num(kit.sideBook(tab, 'b').mark_price);
    return markA > 0 && markB > 0 ? (1 - markA / markB) * 100 : null;
  }
  function fundingBadge(tab) {
    var fa = kit.sideFunding(tab, 'a');
    var fb = kit.sideFunding(tab, 'b');
    var rateA = num(fa.rate);
    var rateB = num(fb.rate);
    var intA = kit.intervalHours(tab, 'a') || 8;
    var intB = kit.intervalHours(tab, 'b') || 8;
    var annual = rateA * 100 * 8760 / intA - rateB * 100 * 8760 / intB;
    var s = K.settlingSides(num(fa.next_settlement_ms), num(fb.next_settlement_ms));
    var next = ((s.a ? rateA : 0) * 8760 / intA - (s.b ? rateB : 0) * 8760 / intB) * 100;
    var positions = kit.sidePositions(tab, 'a');
    var size = signedSize(tab, 'a');
    var direction = positions.length > 0 ? String(positions[0].side || '') : size > 0 ? 'long' : size < 0 ? 'short' : '';
    var figure = signed(next, 3) + '%';
    if (direction !== '' && annual !== 0) {
      var good = direction === (annual > 0 ? 'short' : 'long');
      return '<span class="' + (good ? 'pos' : 'neg') + '">' + esc((good ? 'FR〇 ' : 'FR✗ ') + figure) + '</span>';
    }
    return '<span class="muted">' + esc('FR-- ' + figure) + '</span>';
  }

  // ---- requests ----

  function fetchState() {
    var request = created.sent();
    return K.getJson('/api/state').then(function (s) {
      created.answer(request, function () {
        window.applyState(s);
      });
    }, function (e) {
      notify('state取得失敗: ' + e.message);
      if (state === null) $('content').innerHTML = '<div class="placeholder error">サーバーに接続できません</div>';
    });
  }
  function fetchAccounts() {
    return kit.loadAccounts(function (list) {
      accountList = list;
      if (state) render();
    });
  }
  function setSaving(delta) {
    saving += delta;
    $('saving').hidden = saving === 0;
  }
  // Saves the changed keys; after success they go into the snapshot's tab (the keys it has) and,
  // with `refresh`, the state is fetched again.
  function save(tab, body, refresh) {
    setSaving(1);
    return K.sendJson('PUT', '/api/tabs/' + encodeURIComponent(tab.id) + '/config', body).then(function () {
      var current = findTab(tab.id);
      if (current !== null) {
        Object.keys(body).forEach(function (k) {
          if (Object.prototype.hasOwnProperty.call(current, k)) current[k] = body[k];
        });
      }
      setSaving(-1);
      render();
      if (refresh) return fetchState();
    }, function (e) {
      setSaving(-1);
      notify('保存失敗: ' + e.message);
    });
  }
  function loadSuggestions(tab, force) {
    var part = function (side) {
      var account = kit.snapshotAccount(kit.sideAccountId(tab, side));
      return { venue: account ? String(account.exchange || '') : '', product: kit.sideProduct(tab, side) || 'USDT-FUTURES' };
    };
    var a = part('a');
    var b = part('b');
    if (a.venue === '' || b.venue === '') return;
    var key = [a.venue, a.product, b.venue, b.product].join(':');
    if (!force && suggestions[key]) {
      fillSuggestions(suggestions[key]);
      return;
    }
    var query = 'exchange_a=' + encodeURIComponent(a.venue) + '&exchange_b=' + encodeURIComponent(b.venue) +
      '&product_type_a=' + encodeURIComponent(a.product) + '&product_type_b=' + encodeURIComponent(b.product);
    K.getJson('/api/common-tokens?' + query).then(function (list) {
      suggestions[key] = Array.isArray(list) ? list.slice(0, MAX_SUGGESTIONS).map(String) : [];
      fillSuggestions(suggestions[key]);
    }, function () {
      fillSuggestions([]);
    });
  }
  function fillSuggestions(list) {
    var box = $('token-suggestions');
    if (box === null) return;
    box.innerHTML = list.map(function (t) {
      return '<option value="' + esc(t) + '"></option>';
    }).join('');
  }

  var feed = K.createFeed({
    onState: function (next) {
      window.applyState(next);
    },
    onStatus: function (name) {
      var node = $('ws-status');
      node.textContent = WS_TEXTS[name][0];
      node.className = WS_TEXTS[name][1];
    }
  });

  // ---- state intake and rendering ----

  function applyState(next) {
    if (!next || typeof next !== 'object') return;
    state = next;
    kit.data.state = next;
    var tabs = proTabs();
    var ids = {};
    tabs.forEach(function (tab) {
      ids[tab.id] = true;
      mirror(tab);
    });
    Object.keys(localConfig).forEach(function (id) {
      if (!ids[id]) delete localConfig[id];
    });
    awaitedTabId = created.observe(function (id) {
      return findTab(id) !== null;
    });
    if (activeTab() === null && (activeTabId === null || activeTabId !== awaitedTabId)) {
      var stored = K.storageGet(KEY_ACTIVE_TAB);
      var chosen = tabs.filter(function (t) {
        return String(t.id) === stored;
      })[0] || tabs[0] || null;
      activeTabId = chosen === null ? null : chosen.id;
      if (chosen !== null) K.storageSet(KEY_ACTIVE_TAB, String(chosen.id));
    }
    render();
  }
  // The snapshot's settings into the local copy, except a field of the active tab being edited.
  function mirror(tab) {
    var lc = local(tab.id);
    lc.auto1 = tab.auto_trade1_enabled === true;
    lc.auto2 = tab.auto_trade2_enabled === true;
    lc.balancer = tab.auto_balancer_enabled === true;
    var focused = tab.id === activeTabId && document.activeElement ? document.activeElement.id : '';
    [['size1', 'order_size1', 'size-1'], ['size2', 'order_size2', 'size-2'],
      ['threshold1', 'auto_trade1_threshold', 'thresh-1'], ['threshold2', 'auto_trade2_threshold', 'thresh-2']]
      .forEach(function (f) {
        if (focused !== f[2]) lc[f[0]] = textOf(tab[f[1]]);
      });
  }
  function structureKey(tab) {
    if (tab === null) return 'empty';
    return [tab.id, tab.account_id_a, tab.account_id_b, tab.product_type_a, tab.product_type_b, tab.symbol_a,
      tab.symbol_b].join(':');
  }

  function render() {
    renderTabBar();
    var tab = activeTab();
    var key = structureKey(tab);
    if (key !== renderedKey) {
      renderedKey = key;
      renderContent(tab);
      if (tab !== null) loadSuggestions(tab, true);
    }
    if (tab !== null) updateContent(tab);
  }

  // Rebuilt from every snapshot; the buttons are replaced only when their markup changed, so that
  // a tap is not lost to a snapshot arriving between its press and its release.
  function renderTabBar() {
    var bar = $('tab-bar');
    var html = '<button type="button" class="tab-new">+ 新規</button>' + proTabs().map(function (tab) {
      return '<button type="button" class="tab-btn' + (tab.id === activeTabId ? ' active' : '') + '" data-id="' + esc(tab.id) +
        '"><span class="tab-token">' + esc(tokenOf(tab)) + '</span><span class="tab-sub">' + fundingBadge(tab) + ' ' +
        moneyHtml(pnl(tab).total) + '</span></button>';
    }).join('');
    if (bar.innerHTML !== html) bar.innerHTML = html;
  }

  function accountOptions(tab, side) {
    var selected = kit.sideAccountId(tab, side);
    var html = '<option value="">' + (accountList.length === 0 ? '口座なし' : '-- 口座を選択 --') + '</option>';
    return html + accountList.map(function (account) {
      return K.accountOptionHtml(account, '', String(account.id) === selected);
    }).join('');
  }
  function directionCardHtml(dir) {
    return '<section class="card" id="dir-card-' + dir + '"><div class="card-title">' + (dir === 1 ? 'Buy側' : 'Sell側') +
      '</div><div class="controls"><label class="switch"><input type="checkbox" id="auto-' + dir + '"> Auto</label>' +
      '<label class="field">Size<input type="number" id="size-' + dir + '" inputmode="decimal"></label>' +
      '<label class="field">Thresh<input type="number" id="thresh-' + dir + '" step="0.01" inputmode="decimal"></label>' +
      '</div></section>';
  }
  function renderContent(tab) {
    var content = $('content');
    if (tab === null) {
      if (state !== null) content.innerHTML = '<div class="placeholder">タブがありません。<br>「+ 新規」から作成してください。</div>';
      return;
    }
    content.innerHTML = '<div class="tab-content" data-tab="' + esc(tab.id) + '">' +
      '<section class="card"><div class="card-title">Edge</div>' +
      '<div>Edge1: <span id="edge1"></span></div><div>Edge2: <span id="edge2"></span></div>' +
      '<div>Edge_mark: <span id="edge-mark"></span></div><div>Edge_idx: <span id="edge-idx"></span></div></section>' +
      '<section class="card"><div class="card-title">ポジション・損益</div>' +
      '<div>総PnL <span id="pnl-total"></span></div><div>実現: <span id="pnl-realized"></span></div>' +
      '<div>未実現: <span id="pnl-unrealized"></span></div><div id="position-line"></div></section>' +
      directionCardHtml(1) + directionCardHtml(2) +
      '<section class="card"><div class="card-title">Balancer</div>' +
      '<label class="switch"><input type="checkbox" id="balancer"> 自動バランサー</label></section>' +
      '<section class="card"><div class="card-title">設定</div>' +
      '<label class="field">口座A<select id="account-a"></select></label>' +
      '<label class="field">口座B<select id="account-b"></select></label>' +
      '<div class="field">トークン<div class="token-row"><input type="text" id="token" list="token-suggestions" autocomplete="off">' +
      '<button type="button" id="token-apply">反映</button></div><datalist id="token-suggestions"></datalist></div>' +
      '<div class="hint" id="hint"></div><button type="button" id="delete-tab">タブ削除</button></section></div>';
    $('token').value = typedTokens[tab.id] !== undefined ? typedTokens[tab.id] : tokenOf(tab);
  }

  function setHtml(id, html) {
    var node = $(id);
    if (node !== null && node.innerHTML !== html) node.innerHTML = html;
  }
  function setField(id, value) {
    var field = $(id);
    if (field !== null && document.activeElement !== field && field.value !== value) field.value = value;
  }
  function setSelect(select, html, value) {
    if (select === null || document.activeElement === select) return;
    if (select.dataset.options !== html) {
      select.dataset.options = html;
      select.innerHTML = html;
    }
    select.value = value;
  }

  function updateContent(tab) {
    var lc = local(tab.id);
    var locked = isLocked(tab);
    var e = kit.edges(tab);
    setHtml('edge1', percentHtml(e.edge1));
    setHtml('edge2', percentHtml(e.edge2));
    setHtml('edge-mark', percentHtml(typeof tab.edge_mark === 'number' && isFinite(tab.edge_mark) ? tab.edge_mark : null));
    setHtml('edge-idx', percentHtml(edgeIdx(tab)));
    var p = pnl(tab);
    setHtml('pnl-total', moneyHtml(p.total));
    setHtml('pnl-realized', moneyHtml(p.realized));
    setHtml('pnl-unrealized', moneyHtml(p.unrealized));
    var a = signedSize(tab, 'a');
    var b = signedSize(tab, 'b');
    var line = $('position-line');
    var text = 'A: ' + fixed4(a) + '  B: ' + fixed4(b) + '  Δ' + fixed4(a + b);
    if (line.textContent !== text) line.textContent = text;
    [1, 2].forEach(function (dir) {
      $('auto-' + dir).checked = lc['auto' + dir];
      setField('size-' + dir, lc['size' + dir]);
      setField('thresh-' + dir, lc['threshold' + dir]);
    });
    $('balancer').checked = lc.balancer;
    setSelect($('account-a'), accountOptions(tab, 'a'), kit.sideAccountId(tab, 'a'));
    setSelect($('account-b'), accountOptions(tab, 'b'), kit.sideAccountId(tab, 'b'));
    var token = $('token');
    if (document.activeElement !== token && typedTokens[tab.id] === undefined) setField('token', tokenOf(tab));
    ['account-a', 'account-b', 'token', 'token-apply'].forEach(function (id) {
      $(id).disabled = locked;
    });
    $('hint').textContent = locked ? '自動売買/バランサーON中は 口座・トークン 変更不可' : '';
    // Marked disabled rather than disabled, so that a press still says why nothing happens.
    var del = $('delete-tab');
    del.setAttribute('aria-disabled', locked ? 'true' : 'false');
    del.classList.toggle('disabled', locked);
    del.title = locked ? '自動トグルON中は削除できません' : '';
  }

  // ---- actions ----

  function autoChanged(tab, dir, box) {
    var lc = local(tab.id);
    var other = dir === 1 ? 2 : 1;
    if (box.checked && K.directionConflict(lc.threshold1, lc.threshold2, lc['auto' + other])) {
      notify('Threshold合計が0未満のため両方向を同時にONにできません');
      box.checked = false;
      return;
    }
    lc['auto' + dir] = box.checked;
    var body = {};
    body['auto_trade' + dir + '_enabled'] = box.checked;
    save(tab, body, false);
  }
  function accountChanged(tab, side, select) {
    if (isLocked(tab)) {
      notify('自動ON中は口座変更できません');
      select.value = kit.sideAccountId(tab, side);
      return;
    }
    suggestions = {};
    var body = {};
    body['account_id_' + side] = select.value;
    var typed = String($('token').value || '').trim();
    var token = (typed !== '' ? typed : tokenOf(tab)).toUpperCase();
    if (token !== '') body.token = token;
    save(tab, body, true);
  }
  function applyToken(tab) {
    if (isLocked(tab)) {
      notify('自動ON中はトークン変更できません');
      return;
    }
    var token = String($('token').value || '').trim().toUpperCase();
    if (token === '') return;
    delete typedTokens[tab.id];
    save(tab, { token: token }, true);
  }
  function addTab() {
    K.sendJson('POST', '/api/tabs', { page: 'pro' }).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return;
      activeTabId = answer.tab_id;
      awaitedTabId = answer.tab_id;
      created.expect(answer.tab_id);
      K.storageSet(KEY_ACTIVE_TAB, String(answer.tab_id));
      suggestions = {};
      return fetchState();
    }, function (e) {
      notify('タブ作成失敗: ' + e.message);
    });
  }
  function deleteTab(tab) {
    if (isLocked(tab)) {
      notify('自動売買ON中は削除できません');
      return;
    }
    K.sendJson('DELETE', '/api/tabs/' + encodeURIComponent(tab.id)).then(function () {
      delete localConfig[tab.id];
      delete typedTokens[tab.id];
      activeTabId = null;
      return fetchState();
    }, function (e) {
      notify('タブ削除失敗: ' + e.message);
    });
  }

  function wireEvents() {
    $('tab-bar').addEventListener('click', function (event) {
      if (event.target.closest('.tab-new') !== null) {
        addTab();
        return;
      }
      var button = event.target.closest('.tab-btn');
      if (button === null) return;
      activeTabId = Number(button.getAttribute('data-id'));
      K.storageSet(KEY_ACTIVE_TAB, String(activeTabId));
      suggestions = {};
      render();
    });
    $('content').addEventListener('click', function (event) {
      var tab = activeTab();
      if (tab === null) return;
      if (event.target.closest('#token-apply') !== null) applyToken(tab);
      else if (event.target.closest('#delete-tab') !== null) deleteTab(tab);
    });
    $('content').addEventListener('change', function (event) {
      var tab = activeTab();
      var t = event.target;
      if (tab === null) return;
      var m = /^(auto|size|thresh)-(\d)$/.exec(t.id);
      if (m !== null && m[1] === 'auto') {
        autoChanged(tab, Number(m[2]), t);
      } else if (m !== null) {
        var key = m[1] === 'size' ? 'order_size' + m[2] : 'auto_trade' + m[2] + '_threshold';
        local(tab.id)[(m[1] === 'size' ? 'size' : 'threshold') + m[2]] = t.value;
        var body = {};
        body[key] = typedNumber(t.value);
        save(tab, body, false);
      } else if (t.id === 'balancer') {
        local(tab.id).balancer = t.checked;
        save(tab, { auto_balancer_enabled: t.checked }, false);
      } else if (t.id === 'account-a' || t.id === 'account-b') {
        accountChanged(tab, t.id.slice(-1), t);
      } else if (t.id === 'token' && typedTokens[tab.id] !== undefined) {
        applyToken(tab);
      }
    });
    $('content').addEventListener('input', function (event) {
      var tab = activeTab();
      var t = event.target;
      if (tab === null) return;
      var m = /^(size|thresh)-(\d)$/.exec(t.id);
      if (m !== null) {
        local(tab.id)[(m[1] === 'size' ? 'size' : 'threshold') + m[2]] = t.value;
      } else if (t.id === 'token') {
        var start = t.selectionStart;
        t.value = t.value.toUpperCase();
        try {
          t.setSelectionRange(start, start);
        } catch (e) {
          // a field without a caret
        }
        typedTokens[tab.id] = t.value;
      }
    });
    $('content').addEventListener('keydown', function (event) {
      var tab = activeTab();
      if (tab === null || event.key !== 'Enter') return;
      if (event.target.id === 'token') applyToken(tab);
      else if (/^(size|thresh)-\d$/.test(event.target.id)) event.target.blur();
    });
    $('content').addEventListener('focusin', function (event) {
      var tab = activeTab();
      if (tab !== null && event.target.id === 'token') loadSuggestions(tab, false);
    });
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState !== 'visible') return;
      feed.drop();
      fetchState().then(feed.connect);
    });
  }

  function start() {
    wireEvents();
    fetchAccounts().then(fetchState).then(feed.connect);
    setInterval(fetchAccounts, ACCOUNTS_POLL_MS);
  }

  window.applyState = applyState;
  window.render = render;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
