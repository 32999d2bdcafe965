// The funding-rate comparison page (fr-compare.html), on the analysis kit.
(function () {
  'use strict';
  var A = TolvekAnalysis;
  var el = A.el;
  var num = A.num;
  var text = A.text;

  var REFRESH_MS = 10000;
  var TOAST_MS = 3000;
  var HOUR_MS = 3600000;
  var MAX_ALIGN_LOADS = 20;
  var ALL = '__all__';
  var ALL_SPOT = '__all_spot__';

  var venues = [];
  var pairs = [];
  var accounts = null;
  var rows = [];
  var combined = false;
  var shownPair = null;
  var sort = { key: 'annual_diff_pct', dir: -1, abs: true };
  var fetchSeq = 0;
  var fetching = false;
  // Per leg (venue id and symbol): settlements newest first, whether older pages ran out, the next
  // Bitget page.
  var historyCache = {};
  var selected = null;
  var historyQueue = Promise.resolve();
  var historyLoads = 0;

  function $(id) { return document.getElementById(id); }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function isSpot(id) { return A.isSpotId(id, TolvekPage.VENUES.SPOT); }
  function baseId(id) { return id.replace(/_(spot|usdc)$/, ''); }
  function productType(id) { return A.productType(id, ['bitbank']); }
  function bothPerp(a, b) { return !isSpot(a.id) && !isSpot(b.id); }
  function notBothSpot(a, b) { return !(isSpot(a.id) && isSpot(b.id)); }
  function always() { return true; }
  function combinedPairs(value) {
    if (value === ALL) return A.pairsOf(venues, bothPerp);
    return value === ALL_SPOT ? A.pairsOf(venues, always) : null;
  }
  function rowKey(r) { return r.pair.value + '|' + text(r.underlying) + '|' + text(r.symbol_a) + '|' + text(r.symbol_b); }

  // ---- data ----

  function setStatus(message) { $('status').textContent = message; }

  function fetchData() {
    var seq = ++fetchSeq;
    var value = $('pair').value;
    var button = $('refresh');
    fetching = true;
    button.disabled = true;
    button.textContent = '取得中...';
    A.fetchView(value, pairs, combinedPairs, {
      combined: function (list) {
        return A.sortRows(list, { key: 'annual_diff_pct', dir: -1, abs: true }, function (r, k) { return r[k]; });
      }
    }).then(function (view) {
      if (seq !== fetchSeq) return;
      rows = view.rows;
      shownPair = view.pair;
      combined = view.pair === null;
      setStatus(A.viewStatus(view));
      draw();
    }).catch(function (e) {
      if (seq === fetchSeq) setStatus(A.errorStatus(e));
    }).then(function () {
      if (seq !== fetchSeq) return;
      fetching = false;
      button.disabled = false;
      button.textContent = '更新';
    });
  }

  // ---- table ----

  function nextSettlement(r) {
    var a = num(r.next_settlement_a);
    var b = num(r.next_settlement_b);
    if (a > 0 && b > 0) return Math.min(a, b);
    return a > 0 ? a : b;
  }
  function countdown(ms) {
    if (!(ms > 0)) return '-';
    var minutes = Math.round((ms - Date.now()) / 60000);
    if (minutes <= 0) return '決済中';
    if (minutes < 60) return minutes + '分後';
    return Math.floor(minutes / 60) + 'h' + pad2(minutes % 60) + 'm';
  }
  function direction(r) { return r.pair.a.label + (num(r.annual_diff_pct) >= 0 ? ' Short' : ' Long'); }
  function sortValue(r, key) {
    if (key === 'direction') return direction(r);
    if (key === 'next') return nextSettlement(r);
    if (key === 'underlying') return text(r.underlying);
    return r[key];
  }
  function onSort(key) {
    A.toggleSort(sort, key,
      function (k) { return k === 'underlying' || k === 'direction' ? 1 : -1; },
      function (k) { return k === 'annual_diff_pct'; });
    draw();
  }

  function frCell(tr, rate8h, interval) {
    var hours = num(interval);
    var label = A.fmtPct(num(rate8h) * 100, 4) + (hours !== 8 ? ' (' + hours + 'h)' : '');
    A.cell(tr, label, 'num ' + (num(rate8h) >= 0 ? 'red' : 'green'));
  }

  function visibleRows() {
    var filter = $('filter').value.trim().toLowerCase();
    var hideZero = $('hide-zero').checked;
    return rows.filter(function (r) {
      if (filter !== '' && text(r.underlying).toLowerCase().indexOf(filter) < 0) return false;
      return !hideZero || Math.abs(num(r.annual_diff_pct)) >= 0.01;
    });
  }

  function draw() {
    var labelA = combined || !shownPair ? 'Leg1' : shownPair.a.label;
    var labelB = combined || !shownPair ? 'Leg2' : shownPair.b.label;
    A.drawHead($('head'), [
      { key: 'underlying', title: '銘柄' },
      { key: 'fr_a_8h', title: labelA + ' FR/8h' },
      { key: 'fr_b_8h', title: labelB + ' FR/8h' },
      { key: 'annual_diff_pct', title: '差(年率)' },
      { key: 'direction', title: '有利方向' },
      { key: 'next', title: '次回決済' },
      { title: '' }
    ], sort, onSort);
    var shown = A.sortRows(visibleRows(), sort, sortValue);
    var body = $('rows');
    body.textContent = '';
    var selectedKey = selected ? selected.key : null;
    shown.forEach(function (r) {
      var tr = el('tr');
      if (rowKey(r) === selectedKey) tr.className = 'selected';
      var name = el('td', '');
      name.appendChild(el('b', '', text(r.underlying)));
      if (combined) name.appendChild(el('span', 'pair-tag', r.pair.label));
      tr.appendChild(name);
      frCell(tr, r.fr_a_8h, r.interval_hours_a);
      frCell(tr, r.fr_b_8h, r.interval_hours_b);
      var diff = num(r.annual_diff_pct);
      A.cell(tr, A.fmtPct(diff, 2), 'num ' + (diff > 0.01 ? 'red' : diff < -0.01 ? 'green' : 'grey'));
      var dir = el('td', '');
      dir.appendChild(el('span', 'badge ' + (diff >= 0 ? 'red' : 'green'), direction(r)));
      tr.appendChild(dir);
      A.cell(tr, countdown(nextSettlement(r)), 'num');
      var add = el('button', 'add', '+');
      add.type = 'button';
      add.title = text(r.underlying) + 'のタブを作成';
      add.addEventListener('click', function (e) {
        e.stopPropagation();
        createTabFor(r);
      });
      var last = el('td', '');
      last.appendChild(add);
      tr.appendChild(last);
      tr.addEventListener('click', function () { openHistory(r); });
      body.appendChild(tr);
    });
    $('count').textContent = shown.length + ' / ' + rows.length + ' ペア表示';
  }

  // ---- history panel ----

  function legOf(id, symbol) {
    var s = text(symbol);
    return { id: id, symbol: s, spot: isSpot(id), key: id + ':' + s };
  }
  function cacheOf(leg) {
    if (!Object.prototype.hasOwnProperty.call(historyCache, leg.key))
      historyCache[leg.key] = { entries: [], exhausted: false, page: 1 };
    return historyCache[leg.key];
  }
  function oldest(c) { return c.entries[c.entries.length - 1].settlement_ms; }
  function done(leg) { return leg.spot || cacheOf(leg).exhausted; }

  // Merges one answer into the cache; an answer that adds nothing also ends the leg.
  function merge(c, list) {
    var seen = {};
    c.entries.forEach(function (e) { seen[e.settlement_ms] = true; });
    var added = 0;
    list.forEach(function (e) {
      var ms = num(e && e.settlement_ms);
      if (seen[ms]) return;
      seen[ms] = true;
      c.entries.push({ settlement_ms: ms, rate: num(e.rate) });
      added += 1;
    });
    c.entries.sort(function (x, y) { return y.settlement_ms - x.settlement_ms; });
    return added;
  }

  function loadLeg(leg) {
    if (leg.spot) return Promise.resolve();
    var c = cacheOf(leg);
    if (c.exhausted) return Promise.resolve();
    var base = baseId(leg.id);
    var bitget = base === 'bitget' || base === 'bitget_uta';
    var q = 'symbol_a=' + encodeURIComponent(leg.symbol) + '&symbol_b=_&exchange_a=' + encodeURIComponent(base) +
      '&exchange_b=grvt&before_ms_b=1';
    if (/_usdc$/.test(leg.id)) q += '&product_type_a=USDC-FUTURES';
    if (bitget) {
      q += '&page_a=' + c.page;
    } else if (c.entries.length > 0) {
      var before = oldest(c) - 1;
      if (before <= 1) {
        c.exhausted = true;
        return Promise.resolve();
      }
      q += '&before_ms_a=' + before;
    }
    return A.getJson('/api/fr-history?' + q).then(function (answer) {
      var list = answer && Array.isArray(answer.history_a) ? answer.history_a : [];
      if (list.length === 0 || merge(c, list) === 0) {
        c.exhausted = true;
        return;
      }
      if (bitget) c.page += 1;
    });
  }

  // Loads older pages of the leg that ends later until both legs reach back alike.
  function align(sel) {
    var loads = 0;
    function step() {
      if (loads >= MAX_ALIGN_LOADS || sel.a.spot || sel.b.spot) return Promise.resolve();
      var ca = cacheOf(sel.a);
      var cb = cacheOf(sel.b);
      if (ca.entries.length === 0 || cb.entries.length === 0) return Promise.resolve();
      var oa = oldest(ca);
      var ob = oldest(cb);
      if (Math.abs(oa - ob) < HOUR_MS) return Promise.resolve();
      var leg = oa > ob ? sel.a : sel.b;
      if (cacheOf(leg).exhausted) return Promise.resolve();
      loads += 1;
      return loadLeg(leg).then(step);
    }
    return step();
  }

  // Runs history loads one after another; each redraws the panel when its row is still selected.
  function runHistory(sel, job) {
    historyLoads += 1;
    drawHistory();
    historyQueue = historyQueue.then(function () {
      if (selected !== sel) return undefined;
      sel.error = '';
      return job().catch(function (e) { sel.error = e && e.message ? e.message : String(e); });
    }).then(function () {
      historyLoads -= 1;
      if (selected === sel) drawHistory();
    });
  }

  function openHistory(r) {
    var sel = {
      key: rowKey(r),
      row: r,
      a: legOf(r.pair.a.id, r.symbol_a),
      b: legOf(r.pair.b.id, r.symbol_b),
      ia: num(r.interval_hours_a) || 8,
      ib: num(r.interval_hours_b) || 8,
      error: '',
      loaded: false
    };
    selected = sel;
    $('history').hidden = false;
    $('history-title').textContent = text(r.underlying) + ' FR履歴';
    draw();
    var cached = cacheOf(sel.a).entries.length > 0 || cacheOf(sel.b).entries.length > 0;
    sel.loaded = cached;
    runHistory(sel, function () {
      var first = cached ? Promise.resolve() : loadLeg(sel.a).then(function () { return loadLeg(sel.b); });
      return first.then(function () {
        sel.loaded = true;
        return align(sel);
      });
    });
  }

  function closeHistory() {
    selected = null;
    $('history').hidden = true;
    draw();
  }

  function fmtTime(ms) {
    var d = new Date(ms);
    return pad2(d.getMonth() + 1) + '/' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function rateCell(tr, rate, spot) {
    if (rate === null) {
      A.cell(tr, '--', 'num grey');
      return;
    }
    A.cell(tr, A.fmtPct(rate * 100, 4), 'num ' + (spot ? 'grey' : rate > 0 ? 'red' : rate < 0 ? 'green' : ''));
  }

  // The settlements of both legs on one time grid (the shorter interval), newest first.
  function historyRows(sel) {
    var step = Math.min(sel.ia, sel.ib) * HOUR_MS;
    function byTime(leg) {
      var m = {};
      if (leg.spot) return m;
      cacheOf(leg).entries.forEach(function (e) {
        var t = Math.round(e.settlement_ms / step) * step;
        if (!Object.prototype.hasOwnProperty.call(m, t)) m[t] = e.rate;
      });
      return m;
    }
    var ma = byTime(sel.a);
    var mb = byTime(sel.b);
    var times = {};
    Object.keys(ma).concat(Object.keys(mb)).forEach(function (t) { times[t] = true; });
    return Object.keys(times).map(Number).sort(function (x, y) { return y - x; }).map(function (t) {
      var has = function (m) { return Object.prototype.hasOwnProperty.call(m, t); };
      return {
        t: t,
        a: sel.a.spot ? 0 : has(ma) ? ma[t] : null,
        b: sel.b.spot ? 0 : has(mb) ? mb[t] : null
      };
    });
  }

  function drawHistory() {
    var sel = selected;
    var box = $('history-body');
    box.textContent = '';
    if (sel === null) return;
    if (!sel.loaded && historyLoads > 0) {
      box.appendChild(el('div', 'note', '取得中...'));
      return;
    }
    if (sel.error) box.appendChild(el('div', 'red', 'エラー: ' + sel.error));
    var list = historyRows(sel);
    if (list.length > 0) {
      var table = el('table', 'records');
      var head = el('tr');
      var pair = sel.row.pair;
      A.drawHead(head, [{ title: '日時' }, { title: pair.a.label }, { title: pair.b.label }, { title: '差(年率)' }], {}, null);
      table.appendChild(el('thead')).appendChild(head);
      var body = el('tbody');
      list.forEach(function (h) {
        var tr = el('tr');
        A.cell(tr, fmtTime(h.t), '');
        rateCell(tr, h.a, sel.a.spot);
        rateCell(tr, h.b, sel.b.spot);
        var diff = ((h.a || 0) * 8760 / sel.ia - (h.b || 0) * 8760 / sel.ib) * 100;
        A.cell(tr, (diff >= 0 ? '+' : '') + diff.toFixed(2) + '%', 'num ' + (diff > 0.01 ? 'red' : diff < -0.01 ? 'green' : 'grey'));
        body.appendChild(tr);
      });
      table.appendChild(body);
      box.appendChild(table);
    }
    if (done(sel.a) && done(sel.b)) {
      box.appendChild(el('div', 'note', 'これ以上データがありません'));
      return;
    }
    var more = el('button', '', historyLoads > 0 ? '読み込み中...' : 'さらに読み込む');
    more.id = 'history-more';
    more.type = 'button';
    more.disabled = historyLoads > 0;
    more.addEventListener('click', function () {
      runHistory(sel, function () { return loadLeg(sel.a).then(function () { return loadLeg(sel.b); }); });
    });
    box.appendChild(more);
  }

  // ---- tab creation ----

  function createTabFor(r) {
    var underlying = text(r.underlying);
    var pair = r.pair;
    var ready = accounts !== null && accounts.length > 0
      ? Promise.resolve()
      : A.fetchAccounts().then(function (list) { accounts = list; }).catch(function () { accounts = accounts || []; });
    ready.then(function () {
      return A.createTab({
        name: underlying,
        account_id_a: A.accountFor(accounts, [baseId(pair.a.id), pair.a.id]),
        account_id_b: A.accountFor(accounts, [baseId(pair.b.id), pair.b.id]),
        product_type_a: productType(pair.a.id),
        product_type_b: productType(pair.b.id),
        exchange_a: pair.a.id,
        exchange_b: pair.b.id
      }, underlying);
    }).then(function (result) {
      A.tabToast(result, '✓ ' + underlying + ' のタブを作成しました', TOAST_MS);
    });
  }

  // ---- start ----

  $('pair').addEventListener('change', function () {
    closeHistory();
    fetchData();
  });
  $('refresh').addEventListener('click', fetchData);
  $('filter').addEventListener('input', draw);
  $('hide-zero').addEventListener('change', draw);
  $('history-close').addEventListener('click', closeHistory);
  $('history-reload').addEventListener('click', function () {
    historyCache = {};
    if (selected !== null) openHistory(selected.row);
  });

  A.fetchAccounts().then(function (list) { accounts = list; }).catch(function () { accounts = null; });
  A.loadVenues(['bitget']).then(function (list) {
    venues = list;
    pairs = A.pairsOf(venues, notBothSpot);
    A.fillPairSelect($('pair'), [[ALL, 'All（年率TOP30）'], [ALL_SPOT, 'All（年率TOP30、Spotあり）']], pairs);
    fetchData();
    setInterval(function () { if (!fetching) fetchData(); }, REFRESH_MS);
  });
})();
