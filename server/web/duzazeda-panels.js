// The parts of the main trading screen that look beyond the active tab's own figures: the
// collapsible left panel (tokens of the venue pair, rate-limit usage, the best funding
// differences over all venue pairs, and the pairs whose funding and price edge agree), the coin
// status of both venues, the index constituents, the price-divergence, spread and open-interest
// charts, the edge-alert banner with its sound, and the Edge_mark alarm.
// Plugs into duzazeda.js through DuzazEda.on; the spread and OI charts are spread-chart.js.
(function () {
  'use strict';

  var D = window.DuzazEda;
  if (!D || !window.TradingKit) return;

  var TOKEN_LIST_POLL_MS = 60000;
  var RATE_LIMIT_POLL_MS = 5000;
  var COIN_STATUS_TTL_MS = 300000;
  var INDEX_POLL_MS = 60000;
  var ALERT_EXPIRY_S = 300;
  var MAX_DIVERGENCE = 1000;
  var TOP_ROWS = 30;
  var SETTLE_TOLERANCE_MS = 60000;
  var KEY_COLLAPSED = 'tokenPanelCollapsedPro';
  var KEY_FILTER_FR = 'tolvek_tp_fredge_filter_fr';
  var KEY_FILTER_EDGE = 'tolvek_tp_fredge_filter_edge';
  var KEY_ALARM = 'tolvek_edge_mark_alert';
  var KEY_ALARM_THRESHOLD = 'tolvek_edge_mark_threshold';
  var KEY_ALARM_SOUND = 'tolvek_edge_mark_sound';
  var SOUND_PREFIX = 'tolvek_sound_';
  var SPOT_IDS = TolvekPage.VENUES.SPOT;
  var FR_EDGE_NOTE = 'FR差マイナス×Edge1プラス、または FR差プラス×Edge2プラスの銘柄（FR受取方向とアービトラージ方向が一致）。' +
    '次回FRのみ計算（決済時刻が違う場合は早い方のみ採用）。スコア=|FR差|+対応Edgeで降順';

  var esc = D.esc;
  var F = D.format;

  var num = window.TradingKit.num;
  function $(id) {
    return document.getElementById(id);
  }
  var storageGet = window.TradingKit.storageGet;
  var storageSet = window.TradingKit.storageSet;
  var getJson = window.TradingKit.getJson;
  // The caches keep at most MAX_KEYS entries each; the oldest made goes first.
  var MAX_KEYS = 200;
  function bounded(map) {
    window.TradingKit.boundCache(map, MAX_KEYS);
  }
  var query = window.TradingKit.queryText;
  function signCls(v) {
    return v > 0 ? 'pos' : v < 0 ? 'neg' : 'muted';
  }
  function pad(n) {
    return window.TradingKit.pad(n, 2);
  }
  function localClock(ms) {
    var d = new Date(ms);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  // ---- venues of the tab ----

  function snapshotAccount(id) {
    var st = D.getState();
    var list = st && Array.isArray(st.accounts) ? st.accounts : [];
    for (var i = 0; i < list.length; i++) if (list[i] && list[i].account_id === id) return list[i];
    return null;
  }
  function accountId(tab, side) {
    return String((side === 'a' ? tab.account_id_a : tab.account_id_b) || '');
  }
  function product(tab, side) {
    return String((side === 'a' ? tab.product_type_a : tab.product_type_b) || '');
  }
  function symbol(tab, side) {
    return String((side === 'a' ? tab.symbol_a : tab.symbol_b) || '');
  }
  // The venue of a side by the snapshot's accounts, else by the account list.
  function snapshotVenue(tab, side) {
    var account = snapshotAccount(accountId(tab, side));
    if (account && account.exchange) return String(account.exchange);
    return D.sideVenue(tab, side);
  }
  function comparisonId(venue, productType) {
    if (productType === 'SPOT') return venue + '_spot';
    if (venue === 'bitget_uta' && productType === 'USDC-FUTURES') return 'bitget_uta_usdc';
    return venue;
  }
  function isSpotId(id) {
    return /_spot$/.test(id) || SPOT_IDS.indexOf(id) >= 0;
  }
  function fromComparisonId(id) {
    if (id === 'bitget_uta_usdc') return { venue: 'bitget_uta', product: 'USDC-FUTURES' };
    if (/_spot$/.test(id)) return { venue: id.replace(/_spot$/, ''), product: 'SPOT' };
    if (SPOT_IDS.indexOf(id) >= 0) return { venue: id, product: 'SPOT' };
    return { venue: id, product: D.productTypesOf(id)[0][0] };
  }
  function firstAccountOf(venue) {
    var st = D.getState();
    var list = st && Array.isArray(st.accounts) ? st.accounts : [];
    for (var i = 0; i < list.length; i++) if (list[i] && list[i].exchange === venue) return list[i];
    return null;
  }

  // ---- creating and switching tabs from a list ----

  function switchToken(tab, token, label) {
    if (D.refuseLocked(tab.id, label)) return Promise.resolve();
    D.rememberToken(tab.id, token);
    return D.putConfig(tab.id, { token: token }).then(D.fetchState);
  }
  function createTab(body, token) {
    return D.sendJson('POST', '/api/tabs', body).catch(function () {
      return null;
    }).then(function (answer) {
      if (!answer || answer.tab_id === undefined || answer.tab_id === null) return null;
      var id = answer.tab_id;
      D.activateCreated(id);
      window.showLoading();
      return D.fetchState().then(function () {
        return D.putConfig(id, { token: token });
      }).then(function () {
        D.rememberToken(id, token);
        return D.fetchState();
      }).then(function () {
        window.hideLoading();
        return id;
      });
    });
  }

  // ---- left panel ----

  var panel = {
    shown: 'tokens', tokenRows: [], tokenKey: null, tokenSort: 'annual_diff_pct', tokenDesc: true, filter: '',
    venues: null, topRows: [], topSort: 'abs', topDesc: true, edgeRows: [], loadingTop: false, loadingEdge: false,
    topStatus: '', edgeStatus: '', rateTimer: null, tokenSeq: 0
  };

  function buildLeftPanel() {
    var host = $('left-panel');
    if (!host) return;
    host.innerHTML = '<div class="lp-head"><button type="button" class="lp-tab" data-list="tokens">通貨一覧</button>' +
      '<button type="button" class="lp-tab" data-list="ratelimit">Rate Limit</button>' +
      '<button type="button" class="lp-tab" data-list="frtop">FR TOP</button>' +
      '<button type="button" class="lp-tab" data-list="fredge">FR×Edge</button>' +
      '<button type="button" class="lp-collapse" title="閉じる">◀</button></div>' +
      '<div class="lp-list" data-list="tokens"><input type="text" class="lp-filter" placeholder="フィルタ" autocomplete="off">' +
      '<div class="lp-body" id="lp-tokens"></div></div>' +
      '<div class="lp-list" data-list="ratelimit" hidden><div class="lp-body" id="lp-ratelimit"></div></div>' +
      '<div class="lp-list" data-list="frtop" hidden><div class="lp-bar"><button type="button" class="lp-refresh" data-list="frtop">更新</button>' +
      ' <span class="lp-status" id="lp-frtop-status"></span></div><div class="lp-body" id="lp-frtop"></div></div>' +
      '<div class="lp-list" data-list="fredge" hidden><div class="lp-bar"><button type="button" class="lp-refresh" data-list="fredge">更新</button>' +
      ' <label><input type="checkbox" id="lp-filter-fr"> |FR差|≥0.4%</label> <label><input type="checkbox" id="lp-filter-edge"> Edge≥1%</label>' +
      ' <span class="lp-status" id="lp-fredge-status"></span></div><div class="lp-note muted">' + esc(FR_EDGE_NOTE) + '</div>' +
      '<div class="lp-body" id="lp-fredge"></div></div>';
    var opener = document.createElement('button');
    opener.type = 'button';
    opener.id = 'left-panel-open';
    opener.textContent = '▶';
    var main = $('main-column');
    if (main) main.insertBefore(opener, main.firstChild);
    $('lp-filter-fr').checked = storageGet(KEY_FILTER_FR) !== '0';
    $('lp-filter-edge').checked = storageGet(KEY_FILTER_EDGE) !== '0';
    setCollapsed(storageGet(KEY_COLLAPSED) === 'true');
    host.addEventListener('click', leftPanelClick);
    host.addEventListener('dblclick', function (event) {
      var row = event.target.closest('.lp-token-row');
      var tab = D.getActiveTab();
      if (row && tab && !event.target.closest('.lp-add')) switchToken(tab, row.getAttribute('data-token'), '通貨');
    });
    host.addEventListener('input', function (event) {
      if (event.target.classList.contains('lp-filter')) {
        panel.filter = event.target.value;
        drawTokens();
      }
    });
    host.addEventListener('change', function (event) {
      if (event.target.id === 'lp-filter-fr') storageSet(KEY_FILTER_FR, event.target.checked ? '1' : '0');
      else if (event.target.id === 'lp-filter-edge') storageSet(KEY_FILTER_EDGE, event.target.checked ? '1' : '0');
      else return;
      drawEdge();
    });
    opener.addEventListener('click', function () {
      setCollapsed(false);
    });
    showList('tokens');
  }
  function setCollapsed(collapsed) {
    var host = $('left-panel');
    host.classList.toggle('collapsed', collapsed);
    var opener = $('left-panel-open');
    if (opener) opener.hidden = !collapsed;
    storageSet(KEY_COLLAPSED, collapsed ? 'true' : 'false');
  }
  function showList(name) {
    panel.shown = name;
    var host = $('left-panel');
    var lists = host.querySelectorAll('.lp-list');
    for (var i = 0; i < lists.length; i++) lists[i].hidden = lists[i].getAttribute('data-list') !== name;
    var tabs = host.querySelectorAll('.lp-tab');
    for (var j = 0; j < tabs.length; j++) tabs[j].classList.toggle('active', tabs[j].getAttribute('data-list') === name);
    if (panel.rateTimer !== null) {
      clearInterval(panel.rateTimer);
      panel.rateTimer = null;
    }
    if (name === 'ratelimit') {
      loadRateLimits();
      panel.rateTimer = setInterval(loadRateLimits, RATE_LIMIT_POLL_MS);
    } else if (name === 'frtop' && panel.topRows.length === 0 && !panel.loadingTop) {
      loadTop();
    } else if (name === 'fredge' && panel.edgeRows.length === 0 && !panel.loadingEdge) {
      loadEdge();
    }
  }
  function leftPanelClick(event) {
    var t = event.target;
    var tab = D.getActiveTab();
    var b = t.closest('button');
    if (b && b.classList.contains('lp-tab')) return showList(b.getAttribute('data-list'));
    if (b && b.classList.contains('lp-collapse')) return setCollapsed(true);
    if (b && b.classList.contains('lp-refresh')) return b.getAttribute('data-list') === 'frtop' ? loadTop() : loadEdge();
    var head = t.closest('[data-sort]');
    if (head) {
      var list = head.getAttribute('data-table');
      var key = head.getAttribute('data-sort');
      if (list === 'tokens') {
        panel.tokenDesc = panel.tokenSort === key ? !panel.tokenDesc : true;
        panel.tokenSort = key;
        drawTokens();
      } else {
        panel.topDesc = panel.topSort === key ? !panel.topDesc : true;
        panel.topSort = key;
        drawTop();
      }
      return;
    }
    if (tab === null) return;
    var tokenRow = t.closest('.lp-token-row');
    if (tokenRow) {
      var token = tokenRow.getAttribute('data-token');
      if (b && b.classList.contains('lp-add')) {
        createTab({ name: token, account_id_a: accountId(tab, 'a'), account_id_b: accountId(tab, 'b'),
          product_type_a: product(tab, 'a'), product_type_b: product(tab, 'b') }, token);
      } else if (t.closest('.lp-name')) {
        switchToken(tab, token, '通貨');
      }
      return;
    }
    var pairRow = t.closest('.lp-pair-row');
    if (pairRow) pairRowPressed(tab, pairRow, !!(b && b.classList.contains('lp-add')));
  }

  // -- token list --

  function tokenKeyOf(tab) {
    var va = snapshotVenue(tab, 'a');
    var vb = snapshotVenue(tab, 'b');
    if (va === '' || vb === '') return null;
    return va + ':' + (product(tab, 'a') || 'USDT-FUTURES') + ':' + vb + ':' + (product(tab, 'b') || 'USDT-FUTURES');
  }
  function loadTokens(force) {
    var tab = D.getActiveTab();
    var box = $('lp-tokens');
    if (!box || tab === null) return;
    var key = tokenKeyOf(tab);
    if (key === null) {
      panel.tokenKey = null;
      panel.tokenRows = [];
      box.innerHTML = '<div class="muted">口座を選択してください</div>';
      return;
    }
    if (!force && key === panel.tokenKey && panel.tokenRows.length > 0) {
      drawTokens();
      return;
    }
    var seq = ++panel.tokenSeq;
    var ids = key.split(':');
    getJson('/api/fr-compare?' + query({ exchange_a: comparisonId(ids[0], ids[1]), exchange_b: comparisonId(ids[2], ids[3]) }))
      .catch(function () {
        return [];
      }).then(function (rows) {
        if (seq !== panel.tokenSeq) return;
        panel.tokenKey = key;
        panel.tokenRows = Array.isArray(rows) ? rows.filter(function (r) { return r && typeof r === 'object'; }) : [];
        drawTokens();
      });
  }
  function pctCell(v, decimals) {
    return '<td class="' + signCls(v) + '">' + esc(F.signed(v, decimals) + '%') + '</td>';
  }
  function drawTokens() {
    var box = $('lp-tokens');
    var tab = D.getActiveTab();
    if (!box || tab === null || panel.tokenKey === null) return;
    var filter = panel.filter.toLowerCase();
    var key = panel.tokenSort;
    var rows = panel.tokenRows.filter(function (r) {
      return String(r.underlying || '').toLowerCase().indexOf(filter) >= 0;
    }).sort(function (x, y) {
      return (panel.tokenDesc ? -1 : 1) * (num(x[key]) - num(y[key]));
    });
    var arrow = function (k) {
      return panel.tokenSort === k ? (panel.tokenDesc ? '▼' : '▲') : '';
    };
    var active = D.extractToken(snapshotVenue(tab, 'a') || 'grvt', symbol(tab, 'a')).toUpperCase();
    var html = '<table class="lp-table"><thead><tr><th>銘柄</th><th data-table="tokens" data-sort="annual_diff_pct">FR差(年率)' +
      arrow('annual_diff_pct') + '</th><th data-table="tokens" data-sort="edge1">Edge1' + arrow('edge1') +
      '</th><th data-table="tokens" data-sort="edge2">Edge2' + arrow('edge2') + '</th><th></th></tr></thead><tbody>';
    if (rows.length === 0) {
      html += '<tr><td colspan="5" class="muted">該当なし</td></tr>';
    } else {
      html += rows.map(function (r) {
        var u = String(r.underlying || '');
        return '<tr class="lp-token-row" data-token="' + esc(u) + '"><td class="lp-name' +
          (u.toUpperCase() === active ? ' lp-active' : '') + '">' + esc(u) + '</td>' + pctCell(num(r.annual_diff_pct), 1) +
          pctCell(num(r.edge1), 3) + pctCell(num(r.edge2), 3) +
          '<td><button type="button" class="lp-add" title="新タブ">+</button></td></tr>';
      }).join('');
    }
    box.innerHTML = html + '</tbody></table>';
  }

  // -- rate limits --

  function ageText(ms, now) {
    var s = Math.max(0, Math.floor((now - ms) / 1000));
    if (s < 5) return 'now';
    if (s < 60) return s + 's ago';
    if (s < 3600) return Math.floor(s / 60) + 'm ago';
    return Math.floor(s / 3600) + 'h ago';
  }
  function loadRateLimits() {
    getJson('/api/ratelimit').then(drawRateLimits, function () {
      var box = $('lp-ratelimit');
      if (box) box.innerHTML = '<div class="neg">取得失敗</div>';
    });
  }
  function drawRateLimits(answer) {
    var box = $('lp-ratelimit');
    if (!box) return;
    var venues = answer && typeof answer === 'object' ? Object.keys(answer) : [];
    if (venues.length === 0) {
      box.innerHTML = '<div class="muted">データなし</div>';
      return;
    }
    var now = Date.now();
    box.innerHTML = venues.map(function (v) {
      var list = Array.isArray(answer[v]) ? answer[v].slice() : [];
      var share = function (c) {
        var limit = num(c.limit);
        return limit === 0 ? 1 : num(c.remaining) / limit;
      };
      list.sort(function (x, y) { return share(x) - share(y); });
      var body = list.length === 0 ? '<div class="muted">データなし</div>' : list.map(function (c) {
        var endpoint = String(c.endpoint || '');
        if (endpoint.length > 30) endpoint = '…' + endpoint.slice(-28);
        var p = share(c) * 100;
        var colour = p > 50 ? 'green' : p > 20 ? 'amber' : 'red';
        return '<div class="rl-row"><div class="rl-line"><span class="rl-endpoint">' + esc(endpoint) + '</span> <span class="rl-age muted">' +
          esc(ageText(num(c.updated_at_ms), now)) + '</span></div><div class="rl-line"><span class="rl-count">' +
          esc(num(c.remaining) + ' / ' + num(c.limit)) + '</span> <span class="rl-pct">' + esc(p.toFixed(0) + '%') + '</span></div>' +
          '<div class="rl-bar"><div class="rl-fill rl-' + colour + '" style="width:' + Math.max(0, Math.min(100, p)).toFixed(0) +
          '%"></div></div></div>';
      }).join('');
      return '<div class="rl-venue"><div class="rl-head">' + esc(v.toUpperCase()) + '</div>' + body + '</div>';
    }).join('');
  }

  // -- FR TOP and FR×Edge --

  function loadVenues() {
    if (panel.venues !== null) return Promise.resolve(panel.venues);
    return getJson('/api/exchanges').then(function (list) {
      var out = [];
      (Array.isArray(list) ? list : []).forEach(function (e) {
        if (!e || e.id === 'bitget' || e.id === 'binance_perp') return;
        if (e.id === 'bitget_uta') {
          out.push({ id: 'bitget_uta', label: 'Bitget USDT-F' }, { id: 'bitget_uta_usdc', label: 'Bitget USDC-F' });
        } else {
          out.push({ id: String(e.id), label: String(e.label === undefined ? e.id : e.label) });
        }
      });
      panel.venues = out;
      return out;
    });
  }
  // Every pair of non-spot venues, fetched at once; a failed pair gives nothing.
  function loadPairs() {
    return loadVenues().then(function (venues) {
      var perp = venues.filter(function (v) { return !isSpotId(v.id); });
      var pairs = [];
      for (var i = 0; i < perp.length; i++) for (var j = i + 1; j < perp.length; j++) pairs.push([perp[i], perp[j]]);
      return Promise.all(pairs.map(function (p) {
        return getJson('/api/fr-compare?' + query({ exchange_a: p[0].id, exchange_b: p[1].id })).then(function (rows) {
          return (Array.isArray(rows) ? rows : []).filter(function (r) { return r && typeof r === 'object'; }).map(function (r) {
            return { row: r, label: p[0].label + '-' + p[1].label, idA: p[0].id, idB: p[1].id };
          });
        }, function () {
          return [];
        });
      }));
    }).then(function (lists) {
      return [].concat.apply([], lists);
    });
  }
  function refreshButton(list, busy) {
    var b = document.querySelector('.lp-refresh[data-list="' + list + '"]');
    if (!b) return;
    b.disabled = busy;
    b.textContent = busy ? '取得中...' : '更新';
  }
  function loadTop() {
    panel.loadingTop = true;
    refreshButton('frtop', true);
    loadPairs().then(function (all) {
      all.sort(function (x, y) { return Math.abs(num(y.row.annual_diff_pct)) - Math.abs(num(x.row.annual_diff_pct)); });
      panel.topRows = all.slice(0, TOP_ROWS);
      panel.topStatus = localClock(Date.now());
      drawTop();
    }, function (e) {
      panel.topStatus = 'エラー: ' + (e && e.message ? e.message : String(e));
      drawTop();
    }).then(function () {
      panel.loadingTop = false;
      refreshButton('frtop', false);
    });
  }
  function drawTop() {
    var box = $('lp-frtop');
    var status = $('lp-frtop-status');
    if (!box) return;
    status.textContent = panel.topStatus;
    status.classList.toggle('neg', panel.topStatus.indexOf('エラー') === 0);
    var key = panel.topSort;
    var value = function (r) {
      return key === 'leg1' ? num(r.row.fr_a_8h) : key === 'leg2' ? num(r.row.fr_b_8h) : Math.abs(num(r.row.annual_diff_pct));
    };
    var rows = panel.topRows.slice().sort(function (x, y) { return (panel.topDesc ? -1 : 1) * (value(x) - value(y)); });
    var arrow = function (k) {
      return panel.topSort === k ? (panel.topDesc ? '▼' : '▲') : '';
    };
    if (rows.length === 0) {
      box.innerHTML = '<div class="muted">データなし</div>';
      return;
    }
    box.innerHTML = '<table class="lp-table"><thead><tr><th>銘柄</th><th data-table="top" data-sort="leg1">Leg1' + arrow('leg1') +
      '</th><th data-table="top" data-sort="leg2">Leg2' + arrow('leg2') + '</th><th data-table="top" data-sort="abs">FR差(年率)' +
      arrow('abs') + '</th><th></th></tr></thead><tbody>' + rows.map(function (r, i) {
      var a = num(r.row.fr_a_8h) * 100;
      var b = num(r.row.fr_b_8h) * 100;
      return '<tr class="lp-pair-row" data-list="top" data-index="' + panel.topRows.indexOf(r) + '"><td>' + esc(r.row.underlying) +
        '<div class="lp-pair muted">' + esc(r.label) + '</div></td><td class="' + signCls(a) + '">' + esc(a.toFixed(3)) +
        '</td><td class="' + signCls(b) + '">' + esc(b.toFixed(3)) + '</td>' + pctCell(num(r.row.annual_diff_pct), 1) +
        '<td><button type="button" class="lp-add" title="新タブ">+</button></td></tr>';
    }).join('') + '</tbody></table>';
  }
  // The funding difference of the next settlement only, in percent; null when neither side settles.
  function nextSettlementDiff(row) {
    var na = num(row.next_settlement_a);
    var nb = num(row.next_settlement_b);
    if (na === 0 && nb === 0) return null;
    var r = D.calcFrDiffNext(num(row.fr_a), na, num(row.fr_b), nb);
    return r.diff;
  }
  function edgeCandidates(all) {
    var out = [];
    all.forEach(function (r) {
      var diff = nextSettlementDiff(r.row);
      if (diff === null) return;
      var e1 = num(r.row.edge1);
      var e2 = num(r.row.edge2);
      if (diff < 0 && e1 > 0) out.push({ base: r, diff: diff, side: 'E1', edge: e1, score: Math.abs(diff) + e1 });
      else if (diff > 0 && e2 > 0) out.push({ base: r, diff: diff, side: 'E2', edge: e2, score: diff + e2 });
    });
    out.sort(function (x, y) { return y.score - x.score; });
    return out.slice(0, TOP_ROWS);
  }
  function loadEdge() {
    panel.loadingEdge = true;
    refreshButton('fredge', true);
    loadPairs().then(function (all) {
      panel.edgeRows = edgeCandidates(all);
      panel.edgeStatus = localClock(Date.now());
      drawEdge();
    }, function (e) {
      panel.edgeStatus = 'エラー: ' + (e && e.message ? e.message : String(e));
      drawEdge();
    }).then(function () {
      panel.loadingEdge = false;
      refreshButton('fredge', false);
    });
  }
  function drawEdge() {
    var box = $('lp-fredge');
    if (!box) return;
    var status = $('lp-fredge-status');
    status.textContent = panel.edgeStatus;
    status.classList.toggle('neg', panel.edgeStatus.indexOf('エラー') === 0);
    var byFr = $('lp-filter-fr').checked;
    var byEdge = $('lp-filter-edge').checked;
    var rows = panel.edgeRows.filter(function (r) {
      return !(byFr && Math.abs(r.diff) < 0.4) && !(byEdge && r.edge < 1.0);
    });
    if (rows.length === 0) {
      box.innerHTML = '<div class="muted">条件を満たす銘柄なし</div>';
      return;
    }
    box.innerHTML = '<table class="lp-table"><thead><tr><th>銘柄</th><th>次回FR差</th><th>Edge</th><th>スコア</th><th></th></tr></thead><tbody>' +
      rows.map(function (r) {
        return '<tr class="lp-pair-row" data-list="edge" data-index="' + panel.edgeRows.indexOf(r) + '"><td>' +
          esc(r.base.row.underlying) + '<div class="lp-pair muted">' + esc(r.base.label) + '</div></td>' + pctCell(r.diff, 3) +
          '<td class="' + signCls(r.edge) + '">' + esc(r.side + ': ' + F.signed(r.edge, 3) + '%') + '</td><td>' +
          esc(r.score.toFixed(3)) + '</td><td><button type="button" class="lp-add" title="新タブ">+</button></td></tr>';
      }).join('') + '</tbody></table>';
  }
  function pairRowPressed(tab, tr, add) {
    var index = Number(tr.getAttribute('data-index'));
    var entry = tr.getAttribute('data-list') === 'top' ? panel.topRows[index] : (panel.edgeRows[index] || {}).base;
    if (!entry) return;
    var a = fromComparisonId(entry.idA);
    var b = fromComparisonId(entry.idB);
    var token = String(entry.row.underlying || '');
    if (!add && D.refuseLocked(tab.id, 'FR TOP')) return;
    var accA = firstAccountOf(a.venue);
    var accB = firstAccountOf(b.venue);
    if (accA === null || accB === null) {
      window.showToast('該当する口座がありません');
      return;
    }
    if (add) {
      createTab({ name: token, account_id_a: accA.account_id, account_id_b: accB.account_id, product_type_a: a.product,
        product_type_b: b.product }, token);
      return;
    }
    D.rememberToken(tab.id, token);
    D.putConfig(tab.id, { account_id_a: accA.account_id, account_id_b: accB.account_id, product_type_a: a.product,
      product_type_b: b.product, token: token }).then(D.fetchState).then(function () {
      panel.tokenKey = null;
      loadTokens(true);
    });
  }

  // ---- coin status ----

  var coin = { shown: null, cache: {} };
  function coinStatus(tab) {
    var box = $('coin-status');
    if (!box) return;
    var venueA = snapshotVenue(tab, 'a');
    var venueB = snapshotVenue(tab, 'b');
    var token = D.extractToken(venueA || 'grvt', symbol(tab, 'a'));
    var key = token + ':' + venueA + ':' + venueB;
    if (key === coin.shown && box.dataset.key === key) return;
    coin.shown = key;
    box.dataset.key = key;
    if (token === '' || venueA === '' || venueB === '') {
      box.innerHTML = '';
      return;
    }
    var cached = coin.cache[key];
    var draw = function (answer, at) {
      box.innerHTML = coinHalf(tab, 'A', venueA, answer, 'a') + coinHalf(tab, 'B', venueB, answer, 'b', at);
    };
    if (cached && Date.now() - cached.at < COIN_STATUS_TTL_MS) {
      draw(cached.answer, cached.at);
      return;
    }
    box.innerHTML = '<div class="cs-half">読み込み中…</div><div class="cs-half">読み込み中…</div>';
    getJson('/api/coin-status?' + query({ coin: token, exchanges: venueA + ',' + venueB,
      accounts: accountId(tab, 'a') + ',' + accountId(tab, 'b') })).then(function (answer) {
      var at = Date.now();
      coin.cache[key] = { answer: answer, at: at };
      bounded(coin.cache);
      if (coin.shown === key && box.isConnected) draw(answer, at);
    }, function () {
      if (coin.shown === key && box.isConnected) {
        box.innerHTML = '<div class="cs-half neg">取得失敗</div><div class="cs-half neg">取得失敗</div>';
      }
      coin.shown = null;
    });
  }
  function coinHalf(tab, letter, venue, answer, side, at) {
    var entry = answer && typeof answer === 'object' ? answer[venue] : null;
    var html = '<div class="cs-half"><span class="cs-title">' + esc(letter + ' (' + venue + ')') + '</span> ';
    if (!entry || typeof entry !== 'object') {
      html += '<span class="muted">データなし</span>';
    } else {
      if (product(tab, side) !== 'SPOT') {
        html += entry.spot_available === true ? '<span class="pos">Spot: 有</span> ' : '<span>Spot: 無</span> ';
      }
      if (entry.withdraw_enabled === true) html += '<span class="pos">出金: ○</span> ';
      else if (entry.withdraw_enabled === false) html += '<span class="neg">出金: ×</span> ';
      if (entry.deposit_enabled === true) html += '<span class="pos">入金: ○</span> ';
      else if (entry.deposit_enabled === false) html += '<span class="neg">入金: ×</span> ';
    }
    if (at) html += '<span class="muted cs-time">' + esc(localClock(at)) + '</span>';
    return html + '</div>';
  }

  // ---- index constituents ----

  var indexes = { open: { a: false, b: false }, answers: {}, timer: null };
  function drawIndexToggles(tab) {
    var host = $('index-toggles');
    if (!host) return;
    host.innerHTML = '<button type="button" class="idx-toggle" data-side="a">[A Index構成]</button>' +
      '<button type="button" class="idx-toggle" data-side="b">[B Index構成]</button>' +
      '<div class="idx-list" data-side="a" hidden></div><div class="idx-list" data-side="b" hidden></div>';
    ['a', 'b'].forEach(function (side) {
      if (indexes.open[side]) showIndex(tab, side, false);
    });
  }
  function indexKey(tab, side) {
    var type = String((side === 'a' ? tab.exchange_type_a : tab.exchange_type_b) || '') || D.sideVenue(tab, side);
    return { type: type, symbol: symbol(tab, side) };
  }
  function showIndex(tab, side, fetchNow) {
    var list = document.querySelector('.idx-list[data-side="' + side + '"]');
    if (!list) return;
    list.hidden = false;
    var k = indexKey(tab, side);
    if (k.type === '' || k.symbol === '') {
      list.textContent = '取引所未設定';
      return;
    }
    var cacheKey = k.type + ':' + k.symbol;
    if (indexes.answers[cacheKey] && !fetchNow) {
      list.innerHTML = indexHtml(indexes.answers[cacheKey]);
      return;
    }
    if (!indexes.answers[cacheKey]) list.textContent = '読み込み中...';
    getJson('/api/index-constituents?' + query({ exchange: k.type, symbol: k.symbol })).then(function (answer) {
      answer = answer && typeof answer === 'object' ? answer : {};
      answer.fetchedAt = Date.now();
      indexes.answers[cacheKey] = answer;
      bounded(indexes.answers);
      if (indexes.open[side] && list.isConnected) list.innerHTML = indexHtml(answer);
    }, function () {
      if (indexes.open[side] && list.isConnected) list.innerHTML = '<span class="neg">取得失敗</span>';
    });
  }
  function indexHtml(answer) {
    if (!answer || typeof answer !== 'object') return '<span class="muted">データなし</span>';
    if (answer.error) return '<span class="neg">' + esc(answer.error) + '</span>';
    var list = Array.isArray(answer.constituents) ? answer.constituents.slice() : [];
    if (list.length === 0) return '<span class="muted">データなし</span>';
    list.sort(function (x, y) { return num(y.weight) - num(x.weight); });
    var d = new Date(answer.fetchedAt || Date.now());
    return '<div>Index: $' + esc(num(answer.index_price).toFixed(6)) + '</div><table class="idx-table"><thead><tr><th>取引所</th>' +
      '<th>価格</th><th>Weight</th></tr></thead><tbody>' + list.map(function (c) {
      return '<tr><td>' + esc(c.exchange) + '</td><td>$' + esc(num(c.price).toFixed(6)) + '</td><td>' +
        esc((num(c.weight) * 100).toFixed(1) + '%') + '</td></tr>';
    }).join('') + '</tbody></table><div class="muted">更新: ' + esc(pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' +
      pad(d.getSeconds())) + '</div>';
  }
  function indexTimer() {
    var any = indexes.open.a || indexes.open.b;
    if (any && indexes.timer === null) {
      indexes.timer = setInterval(function () {
        var tab = D.getActiveTab();
        if (tab === null) return;
        ['a', 'b'].forEach(function (side) {
          if (indexes.open[side]) showIndex(tab, side, true);
        });
      }, INDEX_POLL_MS);
    } else if (!any && indexes.timer !== null) {
      clearInterval(indexes.timer);
      indexes.timer = null;
    }
  }

  // ---- divergence chart ----

  var div = { key: null, interval: '1m', series: [], chart: null, loading: false, seq: 0, enlarge: null };
  function divergenceKey(tab) {
    return [D.sideVenue(tab, 'a'), symbol(tab, 'a'), product(tab, 'a'), D.sideVenue(tab, 'b'), symbol(tab, 'b'),
      product(tab, 'b'), div.interval].join(':');
  }
  function buildDivergence() {
    var host = $('divergence-chart-host');
    if (!host) return;
    host.innerHTML = '<div class="chart-title">価格乖離率 (A/B - 1) × 100 [%]</div><div class="div-buttons">' +
      ['1m', '5m', '15m', '1h'].map(function (i) {
        return '<button type="button" class="div-interval" data-interval="' + i + '">' + i + '</button>';
      }).join('') + '</div><div class="div-loading muted" hidden>読み込み中...</div>' +
      '<div class="div-chart-box" hidden><canvas id="divergence-chart"></canvas></div>';
    host.addEventListener('click', function (event) {
      var b = event.target.closest('.div-interval');
      if (!b) return;
      div.interval = b.getAttribute('data-interval');
      div.key = null;
      var tab = D.getActiveTab();
      if (tab) updateDivergence(tab);
    });
    div.enlarge = window.SpreadChart ? window.SpreadChart.hoverCopy(host.querySelector('.div-chart-box'), function (canvas) {
      return new window.Chart(canvas, divergenceConfig(true));
    }) : null;
  }
  function divergenceConfig(large) {
    var s = div.series;
    var axisUnit = div.interval === '1h' ? 'day' : 'hour';
    return {
      type: 'line',
      data: {
        datasets: [
          { label: '乖離率', data: s.map(function (p) { return { x: p.t, y: p.d }; }), borderColor: '#3b82f6', borderWidth: 1,
            pointRadius: 0, yAxisID: 'y' },
          { label: 'A価格', data: s.map(function (p) { return { x: p.t, y: p.a }; }), borderColor: '#22c55e', borderWidth: 1,
            pointRadius: 0, yAxisID: 'price' },
          { label: 'B価格', data: s.map(function (p) { return { x: p.t, y: p.b }; }), borderColor: '#ef4444', borderWidth: 1,
            pointRadius: 0, yAxisID: 'price' },
          { label: 'FR差(A-B) %', data: s.filter(function (p) { return p.fr !== undefined && p.fr !== null; })
            .map(function (p) { return { x: p.t, y: p.fr }; }), borderColor: '#f59e0b', borderDash: [4, 3], borderWidth: 1,
            pointRadius: 0, yAxisID: 'y' }
        ]
      },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        plugins: {
          legend: { display: large, labels: { boxWidth: 10, font: { size: 10 } } },
          tooltip: {
            callbacks: {
              title: function (items) {
                var d = new Date(items.length ? items[0].parsed.x : 0);
                return (d.getMonth() + 1) + '/' + d.getDate() + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
              },
              label: function (c) {
                if (c.datasetIndex === 0) return '乖離率: ' + c.parsed.y.toFixed(4) + '%';
                if (c.datasetIndex === 3) return 'FR差(A-B): ' + c.parsed.y.toFixed(4) + '%';
                return c.dataset.label + ': ' + Number(c.parsed.y.toPrecision(6));
              }
            }
          }
        },
        scales: {
          x: { type: 'time', time: { unit: axisUnit, displayFormats: { hour: 'MM/dd HH:mm', day: 'MM/dd' } },
            ticks: { maxTicksLimit: large ? 10 : 4, maxRotation: 0, font: { size: 9 } } },
          y: { ticks: { font: { size: 9 }, callback: function (v) { return Number(v).toFixed(4) + '%'; } } },
          price: { display: false }
        }
      }
    };
  }
  function drawDivergence() {
    var host = $('divergence-chart-host');
    if (!host) return;
    var box = host.querySelector('.div-chart-box');
    var buttons = host.querySelectorAll('.div-interval');
    for (var i = 0; i < buttons.length; i++) buttons[i].classList.toggle('active', buttons[i].getAttribute('data-interval') === div.interval);
    host.querySelector('.div-loading').hidden = !div.loading;
    box.hidden = div.loading || div.series.length === 0;
    if (!window.SpreadChart || !window.SpreadChart.ready()) {
      if (window.SpreadChart && !div.waiting) {
        div.waiting = true;
        window.SpreadChart.whenReady().then(drawDivergence, function () {
          if (typeof window.showChartUnavailable === 'function') window.showChartUnavailable(box);
        });
      }
      return;
    }
    var config = divergenceConfig(false);
    if (div.chart === null) {
      div.chart = new window.Chart(host.querySelector('#divergence-chart'), config);
    } else {
      for (var k = 0; k < 4; k++) div.chart.data.datasets[k].data = config.data.datasets[k].data;
      div.chart.options.scales.x.time.unit = config.options.scales.x.time.unit;
      div.chart.update('none');
    }
    var copy = div.enlarge ? div.enlarge.current() : null;
    if (copy) {
      for (var m = 0; m < 4; m++) copy.data.datasets[m].data = config.data.datasets[m].data;
      copy.update('none');
    }
  }
  function round4(v) {
    return Math.round(v * 10000) / 10000;
  }
  function updateDivergence(tab) {
    var key = divergenceKey(tab);
    if (D.sideVenue(tab, 'a') === '' || D.sideVenue(tab, 'b') === '' || symbol(tab, 'a') === '' || symbol(tab, 'b') === '') {
      if (div.key !== key) {
        div.key = key;
        div.series = [];
        div.loading = false;
        drawDivergence();
      }
      return;
    }
    if (key !== div.key) {
      div.key = key;
      div.series = [];
      div.loading = true;
      var seq = ++div.seq;
      drawDivergence();
      getJson('/api/kline-divergence?' + query({
        exchange_a: D.sideVenue(tab, 'a'), exchange_b: D.sideVenue(tab, 'b'), symbol_a: symbol(tab, 'a'),
        symbol_b: symbol(tab, 'b'), product_type_a: product(tab, 'a'), product_type_b: product(tab, 'b'), interval: div.interval
      })).then(function (answer) {
        if (seq !== div.seq) return;
        var data = answer && Array.isArray(answer.data) ? answer.data : [];
        div.series = data.filter(function (p) { return p && isFinite(Number(p.t)); }).map(function (p) {
          var out = { t: Number(p.t), d: num(p.d), a: num(p.a), b: num(p.b) };
          if (p.fr !== undefined && p.fr !== null && isFinite(Number(p.fr))) out.fr = Number(p.fr);
          return out;
        }).slice(-MAX_DIVERGENCE);
      }, function () {}).then(function () {
        if (seq !== div.seq) return;
        div.loading = false;
        drawDivergence();
      });
      return;
    }
    if (div.loading) return;
    var bookA = tab.book_a || {};
    var bookB = tab.book_b || {};
    var rate = function (side) {
      return product(tab, side) === 'SPOT' ? 0 : num(((side === 'a' ? tab.funding_a : tab.funding_b) || {}).rate);
    };
    var fr = (rate('a') - rate('b')) * 100;
    var minute = Math.floor(Date.now() / 60000) * 60000;
    var last = div.series[div.series.length - 1];
    if ((!last || minute > last.t) && num(bookA.best_ask_price) > 0 && num(bookB.best_ask_price) > 0) {
      var midA = (num(bookA.best_ask_price) + num(bookA.best_bid_price)) / 2;
      var midB = (num(bookB.best_ask_price) + num(bookB.best_bid_price)) / 2;
      div.series.push({ t: minute, d: round4((midA / midB - 1) * 100), a: midA, b: midB, fr: round4(fr) });
      while (div.series.length > MAX_DIVERGENCE) div.series.shift();
      drawDivergence();
    } else if (last && last.fr !== round4(fr)) {
      last.fr = round4(fr);
      drawDivergence();
    }
  }

  // ---- spread and OI charts ----

  var spread = { chart: null, oi: null, oiBox: null, key: null, tabId: null, seq: 0 };
  function spreadKeyOf(tab) {
    return {
      exchange_a: snapshotVenue(tab, 'a'), product_type_a: product(tab, 'a'), exchange_b: snapshotVenue(tab, 'b'),
      product_type_b: product(tab, 'b'), symbol_a: symbol(tab, 'a'), symbol_b: symbol(tab, 'b')
    };
  }
  function buildSpread() {
    var host = $('spread-chart-host');
    if (!host || !window.SpreadChart) return;
    host.innerHTML = '<div class="chart-title">スプレッド (Edge1/Edge2) [%]</div>';
    var box = document.createElement('div');
    box.className = 'spread-host-box';
    host.appendChild(box);
    spread.chart = window.SpreadChart.create(box, { enlarge: true });
    spread.oiBox = document.createElement('div');
    spread.oiBox.className = 'oi-host-box';
    spread.oi = window.SpreadChart.createOi(spread.oiBox);
  }
  function loadSpread(tab) {
    if (!spread.chart || tab === null) return;
    var key = window.SpreadChart.historyQuery(spreadKeyOf(tab));
    spread.key = key;
    spread.tabId = tab.id;
    var seq = ++spread.seq;
    spread.chart.clear();
    spread.oi.update([]);
    getJson('/api/spread-history?' + key + '&minutes=60').then(function (rows) {
      var current = D.getActiveTab();
      if (seq !== spread.seq || current === null || current.id !== tab.id) return;
      spread.chart.load(rows);
      spread.oi.update(spread.chart.points());
    }, function () {});
  }
  function thresholdsOf(tab) {
    var lc = D.localOf(tab.id);
    var parse = function (text) {
      var s = String(text === undefined || text === null ? '' : text).trim();
      var n = s === '' ? NaN : Number(s);
      return isFinite(n) ? n : null;
    };
    return [parse(lc.threshold1), parse(lc.threshold2)];
  }
  function holdingOf(tab) {
    if (product(tab, 'a') === 'SPOT') {
      var account = snapshotAccount(accountId(tab, 'a'));
      var base = D.baseCurrency(symbol(tab, 'a'));
      var balances = account && Array.isArray(account.balances) ? account.balances : [];
      var split = balances.some(function (b) { return /_SPOT$/.test(String(b.currency || '')); });
      var eq = 0;
      balances.forEach(function (b) {
        var c = String(b.currency || '').toUpperCase();
        if (split ? c === base + '_SPOT' : c === base) eq = num(b.equity);
      });
      return eq > 1e-12 ? 'long' : '';
    }
    var acc = snapshotAccount(accountId(tab, 'a'));
    var positions = acc && Array.isArray(acc.positions) ? acc.positions : [];
    for (var i = 0; i < positions.length; i++) {
      var p = positions[i];
      if (p && p.symbol === symbol(tab, 'a') && Math.abs(num(p.size)) > 1e-12) return p.side === 'short' ? 'short' : 'long';
    }
    return '';
  }
  function decorateSpread(tab) {
    if (!spread.chart || tab === null) return;
    var t = thresholdsOf(tab);
    spread.chart.thresholds(t[0], t[1]);
    spread.chart.holding(holdingOf(tab));
  }
  function feedPoint(tab) {
    if (!spread.chart || tab === null) return;
    var key = window.SpreadChart.historyQuery(spreadKeyOf(tab));
    if (key !== spread.key || tab.id !== spread.tabId) {
      loadSpread(tab);
      return;
    }
    var point = window.SpreadChart.pointFromBooks(tab.book_a, tab.book_b,
      typeof tab.edge_mark === 'number' ? tab.edge_mark : null);
    if (point === null) return;
    spread.chart.append(point);
    spread.oi.update(spread.chart.points());
  }
  function placeOi() {
    var host = $('oi-chart-host');
    if (host && spread.oiBox && spread.oiBox.parentNode !== host) host.appendChild(spread.oiBox);
  }

  // ---- edge-alert banner and its sound ----

  var alerts = {
    settings: { webui_notify_enabled: true, webui_poll_interval_sec: 1, webui_sound_enabled: true, webui_sound_file: '' },
    lastSeen: 0, list: [], timer: null, polled: 0
  };
  var audio = { ctx: null };
  function audioContext() {
    if (audio.ctx === null) {
      var Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return null;
      try {
        audio.ctx = new Ctx();
      } catch (e) {
        return null;
      }
    }
    if (audio.ctx.state === 'suspended' && typeof audio.ctx.resume === 'function') {
      audio.ctx.resume().catch(function () {});
    }
    return audio.ctx;
  }
  // A sound address of this page's own origin (a path or a data URL); null for any other.
  function ownSound(text) {
    var s = String(text || '').trim();
    if (s === '') return null;
    if (/^data:audio\//i.test(s)) return s;
    try {
      var u = new URL(s, window.location.href);
      return u.origin === window.location.origin ? u.href : null;
    } catch (e) {
      return null;
    }
  }
  function beeps() {
    var ctx = audioContext();
    if (ctx === null) return;
    for (var i = 0; i < 3; i++) {
      var start = ctx.currentTime + i * 0.25;
      var osc = ctx.createOscillator();
      var gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = 880;
      gain.gain.value = 0.3;
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.15);
    }
  }
  function playAlertSound() {
    var s = alerts.settings;
    if (s.webui_sound_enabled === false) return;
    var file = s.webui_sound_file ? ownSound(s.webui_sound_file) : null;
    if (file !== null) {
      var a;
      try {
        a = new Audio(file);
      } catch (e) {
        beeps();
        return;
      }
      a.volume = 0.5;
      var played = a.play();
      if (played && typeof played.catch === 'function') played.catch(function () {});
      return;
    }
    beeps();
  }
  function loadAlertSettings() {
    getJson('/api/edge-monitor/settings').then(function (s) {
      if (!s || typeof s !== 'object') return;
      var st = alerts.settings;
      if (typeof s.webui_notify_enabled === 'boolean') st.webui_notify_enabled = s.webui_notify_enabled;
      if (isFinite(Number(s.webui_poll_interval_sec))) st.webui_poll_interval_sec = Number(s.webui_poll_interval_sec);
      if (typeof s.webui_sound_enabled === 'boolean') st.webui_sound_enabled = s.webui_sound_enabled;
      if (typeof s.webui_sound_file === 'string') st.webui_sound_file = s.webui_sound_file;
      if (!st.webui_notify_enabled) {
        hideBanner();
        return;
      }
      pollAlerts();
      alerts.timer = setInterval(pollAlerts, Math.max(1, st.webui_poll_interval_sec) * 1000);
    }, function () {});
  }
  function hideBanner() {
    var banner = $('edge-alert-banner');
    if (!banner) return;
    banner.hidden = true;
    banner.classList.remove('active');
    banner.textContent = '';
  }
  function pollAlerts() {
    getJson('/api/edge-alerts').then(function (answer) {
      alerts.polled += 1;
      var list = answer && Array.isArray(answer.alerts) ? answer.alerts : [];
      var ts = num(answer && answer.timestamp);
      var nowS = Date.now() / 1000;
      if (list.length === 0 || nowS - ts > ALERT_EXPIRY_S) {
        alerts.list = [];
        hideBanner();
        return;
      }
      if (ts > alerts.lastSeen) {
        alerts.lastSeen = ts;
        playAlertSound();
      }
      alerts.list = list;
      drawBanner();
    }, function () {});
  }
  function alertMetric(a) {
    var hasEdge = typeof a.has_edge_condition === 'boolean' ? a.has_edge_condition : a.reason !== 'fr_diff';
    if (hasEdge) {
      var e1 = num(a.edge1);
      var e2 = num(a.edge2);
      var v = Math.max(e1, e2);
      return { label: (e1 >= e2 ? 'Edge1: ' : 'Edge2: ') + F.signed(v, 2) + '%', value: v };
    }
    var fr = num(a.fr_diff_pct);
    return { label: 'FRdiff: ' + F.signed(fr, 3) + '%', value: fr };
  }
  function drawBanner() {
    var banner = $('edge-alert-banner');
    if (!banner) return;
    banner.hidden = false;
    banner.classList.add('active');
    banner.innerHTML = '<span class="ea-title">Edge Monitor Alert</span> ' + alerts.list.map(function (a, i) {
      var m = alertMetric(a);
      return '<span class="ea-item" data-index="' + i + '">' + esc(String(a.symbol || '') + ' ' + String(a.exchange_a || '') + ' / ' +
        String(a.exchange_b || '') + ' ') + '<span class="' + (m.value >= 0 ? 'pos' : 'neg') + '">' + esc(m.label) + '</span></span>';
    }).join(' ');
  }
  function openAlert(a) {
    var token = String(a.symbol || '').replace(/USDT/g, '').toUpperCase();
    var venueA = String(a.exchange_a_id || a.exchange_a || '');
    var venueB = String(a.exchange_b_id || a.exchange_b || '');
    var st = D.getState();
    var tabs = st && Array.isArray(st.tabs) ? st.tabs.filter(function (t) { return !t.page || t.page === 'pro'; }) : [];
    var clean = function (s) {
      return String(s || '').replace(/_/g, '').replace(/Perp/g, '').toUpperCase();
    };
    for (var i = 0; i < tabs.length; i++) {
      var t = tabs[i];
      if ((clean(t.symbol_a).indexOf(token) >= 0 || clean(t.symbol_b).indexOf(token) >= 0) &&
          snapshotVenue(t, 'a') === venueA && snapshotVenue(t, 'b') === venueB) {
        window.switchToTab(t.id);
        return;
      }
    }
    var accA = firstAccountOf(venueA);
    var accB = firstAccountOf(venueB);
    if (accA === null || accB === null) {
      window.showToast('アカウントが見つかりません: ' + (accA === null ? venueA : venueB));
      return;
    }
    createTab({ name: token, account_id_a: accA.account_id, account_id_b: accB.account_id }, token).then(function (id) {
      if (id !== null) window.showToast('タブ作成: ' + token + ' (' + venueA + ' / ' + venueB + ')');
    });
  }

  // ---- Edge_mark alarm ----

  var alarm = { on: false, osc: null, sound: null };
  function alarmThreshold() {
    var raw = storageGet(KEY_ALARM_THRESHOLD);
    var n = raw === null || String(raw).trim() === '' ? NaN : Number(raw);
    return isFinite(n) ? n : 1.0;
  }
  function startAlarm() {
    var choice = storageGet(KEY_ALARM_SOUND);
    if (choice === null || choice === '' || choice === 'default') {
      var ctx = audioContext();
      if (ctx === null) return;
      var osc = ctx.createOscillator();
      var gain = ctx.createGain();
      osc.type = 'square';
      osc.frequency.value = 880;
      var t0 = ctx.currentTime;
      gain.gain.setValueAtTime(0, t0);
      // 0.3 s on, 0.3 s off, 600 times
      for (var i = 0; i < 600; i++) {
        gain.gain.setValueAtTime(0.25, t0 + i * 0.6);
        gain.gain.setValueAtTime(0, t0 + i * 0.6 + 0.3);
      }
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t0);
      osc.stop(t0 + 600 * 0.6);
      alarm.osc = osc;
      return;
    }
    var data = storageGet(SOUND_PREFIX + choice);
    var src = data ? ownSound(data) : null;
    if (src === null) return;
    try {
      alarm.sound = new Audio(src);
      alarm.sound.loop = true;
      var p = alarm.sound.play();
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (e) {
      alarm.sound = null;
    }
  }
  function stopAlarm() {
    if (alarm.osc) {
      try {
        alarm.osc.stop();
      } catch (e) {
        // already ended
      }
      alarm.osc = null;
    }
    if (alarm.sound) {
      alarm.sound.pause();
      alarm.sound = null;
    }
  }
  function feedAlarm(deviation) {
    var on = storageGet(KEY_ALARM) === 'true' && typeof deviation === 'number' && deviation >= alarmThreshold();
    if (on === alarm.on) return;
    alarm.on = on;
    if (on) startAlarm();
    else stopAlarm();
  }

  // ---- wiring ----

  function gesture() {
    audioContext();
  }
  ['click', 'keydown', 'touchstart'].forEach(function (name) {
    document.addEventListener(name, gesture, { capture: true, passive: true });
  });

  D.on('startTimers', function () {
    buildLeftPanel();
    buildDivergence();
    buildSpread();
    setInterval(function () {
      loadTokens(true);
    }, TOKEN_LIST_POLL_MS);
    loadAlertSettings();
    var banner = $('edge-alert-banner');
    if (banner) {
      banner.hidden = true;
      banner.addEventListener('click', function (event) {
        var item = event.target.closest('.ea-item');
        if (item) openAlert(alerts.list[Number(item.getAttribute('data-index'))] || {});
        else if (alerts.list.length === 1) openAlert(alerts.list[0]);
      });
    }
    document.addEventListener('click', function (event) {
      var b = event.target.closest ? event.target.closest('.idx-toggle') : null;
      var tab = D.getActiveTab();
      if (!b || tab === null) return;
      var side = b.getAttribute('data-side');
      indexes.open[side] = !indexes.open[side];
      var list = document.querySelector('.idx-list[data-side="' + side + '"]');
      if (indexes.open[side]) showIndex(tab, side, true);
      else if (list) list.hidden = true;
      indexTimer();
    });
  });
  D.on('firstLoad', function (tab) {
    loadSpread(tab);
    loadTokens(true);
  });
  D.on('tabActivated', function () {
    // the tab's figures are in the state by the next render
    setTimeout(function () {
      var tab = D.getActiveTab();
      if (tab === null) return;
      loadSpread(tab);
      loadTokens(true);
    }, 0);
  });
  D.on('sidesChanging', function () {
    panel.tokenKey = null;
    panel.tokenRows = [];
  });
  D.on('sidesChanged', function () {
    loadTokens(true);
  });
  D.on('fullRender', function (tab) {
    placeOi();
    drawIndexToggles(tab);
    coinStatus(tab);
    updateDivergence(tab);
    decorateSpread(tab);
  });
  D.on('partialUpdate', function (tab) {
    updateDivergence(tab);
    decorateSpread(tab);
  });
  D.on('feedApplied', function () {
    feedPoint(D.getActiveTab());
  });
  D.on('edgeMark', function (deviation) {
    feedAlarm(deviation);
  });

  window.DuzazEdaPanels = {
    divergence: function () {
      return div.series.slice();
    },
    spreadChart: function () {
      return spread.chart;
    },
    oiChart: function () {
      return spread.oi;
    },
    alarmOn: function () {
      return alarm.on;
    },
    // how many alert lists have been taken in
    alertPolls: function () {
      return alerts.polled;
    },
    edgeCandidates: edgeCandidates,
    comparisonId: comparisonId,
    fromComparisonId: fromComparisonId
  };
})();
