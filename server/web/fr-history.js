// The funding-rate history page (fr-history.html): the collected history, its charts and the bias finder.
(function () {
  'use strict';

  var DAY = 86400000;
  var PRESETS = { '7d': 7, '30d': 30, '90d': 90, all: 3650 };
  var VENUES = [
    ['bybit', 'Bybit'], ['bitget_uta', 'Bitget UTA'], ['binance_perp', 'Binance'], ['kucoin', 'KuCoin'],
    ['hyperliquid', 'Hyperliquid'], ['okx', 'OKX'], ['grvt', 'GRVT'], ['bingx', 'BingX']
  ];
  var VENUE_IDS = VENUES.map(function (v) { return v[0]; });
  var VENUE_LABELS = {};
  VENUES.forEach(function (v) { VENUE_LABELS[v[0]] = v[1]; });
  // The server's table of pairs, in its order and with its labels.
  var PAIRS = [
    ['bybit', 'bitget_uta', 'Bybit × Bitget UTA'], ['bybit', 'binance_perp', 'Bybit × Binance'],
    ['bitget_uta', 'binance_perp', 'Bitget UTA × Binance'], ['bybit', 'kucoin', 'Bybit × KuCoin'],
    ['bitget_uta', 'kucoin', 'Bitget UTA × KuCoin'], ['binance_perp', 'kucoin', 'Binance × KuCoin'],
    ['bybit', 'hyperliquid', 'Bybit × Hyperliquid'], ['bitget_uta', 'hyperliquid', 'Bitget UTA × Hyperliquid'],
    ['binance_perp', 'hyperliquid', 'Binance × Hyperliquid'], ['kucoin', 'hyperliquid', 'KuCoin × Hyperliquid'],
    ['bybit', 'okx', 'Bybit × OKX'], ['bitget_uta', 'okx', 'Bitget UTA × OKX'], ['binance_perp', 'okx', 'Binance × OKX'],
    ['kucoin', 'okx', 'KuCoin × OKX'], ['okx', 'hyperliquid', 'OKX × Hyperliquid'], ['bybit', 'grvt', 'Bybit × GRVT'],
    ['bitget_uta', 'grvt', 'Bitget UTA × GRVT'], ['binance_perp', 'grvt', 'Binance × GRVT'],
    ['kucoin', 'grvt', 'KuCoin × GRVT'], ['okx', 'grvt', 'OKX × GRVT'], ['grvt', 'hyperliquid', 'GRVT × Hyperliquid'],
    ['bybit', 'bingx', 'Bybit × BingX'], ['bitget_uta', 'bingx', 'Bitget UTA × BingX'],
    ['binance_perp', 'bingx', 'Binance × BingX'], ['kucoin', 'bingx', 'KuCoin × BingX'], ['okx', 'bingx', 'OKX × BingX'],
    ['grvt', 'bingx', 'GRVT × BingX'], ['bingx', 'hyperliquid', 'BingX × Hyperliquid']
  ];
  var PROGRESS_PAIRS = VENUE_IDS.slice(1).map(function (v) { return ['bybit', v]; });
  var KEY_FILTERS = 'tolvek_fr_history_filters';
  var KEY_MIN_MONO = 'tolvek_fr_history_min_monotonicity';
  var KEY_MONO_ON = 'tolvek_fr_history_mono_filter_enabled';
  var AUTO_REFRESH_MS = 60000;
  var DISABLED_TEXT = 'FR履歴機能が無効化されています（fr_history.enabled=false）。';
  var COLUMNS = [
    { head: '銘柄', key: 'symbol', text: true },
    { head: 'ペア', key: 'pair_label', text: true },
    { head: 'A累積FR', key: 'cum_a_pct' },
    { head: 'B累積FR', key: 'cum_b_pct' },
    { head: '差分(A-B)', key: 'cum_diff_pct_abs' },
    { head: '単調性(日次)', key: 'monotonicity',
      title: '日次集計ベースで計算したSignal-to-Noise比。日内のジグザグは反映されません。1.0=日次粒度で完全単調、0.0=完全往復' },
    { head: '総合スコア', key: 'composite_score' },
    { head: '偏り方向', key: 'bias_direction' },
    { head: '件数 A/B', key: 'sample_count_pair' },
    { head: 'A最古', key: 'earliest_ms_a' },
    { head: 'B最古', key: 'earliest_ms_b' }
  ];

  var state = {
    venueFilter: {},
    required: '',
    minMono: 1.0,
    monoOn: false,
    matrixPeriod: '30d',
    detailPeriod: '30d',
    rows: [],
    loaded: false,
    sortKey: 'cum_diff_pct_abs',
    sortDesc: true,
    selected: null,
    accounts: [],
    charts: [],
    autoTimer: null,
    matrixSeq: 0,
    detailSeq: 0
  };
  VENUE_IDS.forEach(function (v) { state.venueFilter[v] = true; });

  function $(id) { return document.getElementById(id); }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function venueLabel(id) { return Object.prototype.hasOwnProperty.call(VENUE_LABELS, id) ? VENUE_LABELS[id] : id; }
  function pairLabel(a, b) {
    for (var i = 0; i < PAIRS.length; i++) if (PAIRS[i][0] === a && PAIRS[i][1] === b) return PAIRS[i][2];
    return venueLabel(a) + ' × ' + venueLabel(b);
  }
  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function localDate(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }
  var jstFormat = new Intl.DateTimeFormat('ja-JP', {
    timeZone: 'Asia/Tokyo', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
    second: '2-digit', hour12: false
  });
  function jst(ms) { return jstFormat.format(new Date(ms)); }
  function utcDate(ms) {
    var d = new Date(ms);
    return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
  }
  function ageDays(ms) { return Math.max(0, Math.floor((Date.now() - ms) / DAY)); }
  function signedPct(v) { return isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(3) + '%' : '—'; }
  function signClass(v) { return !isNum(v) || v === 0 ? 'muted' : v > 0 ? 'pos' : 'neg'; }

  // ---- errors and server calls ----
  function showError(text) {
    var box = $('error-box');
    box.classList.remove('ok');
    box.textContent = text;
    box.hidden = !text;
  }
  function clearError() { showError(''); }
  function showOk(text) {
    var box = $('error-box');
    box.textContent = text;
    box.classList.add('ok');
    box.hidden = false;
    setTimeout(function () {
      if (box.classList.contains('ok') && box.textContent === text) clearError();
    }, 3000);
  }
  function apiError(status, statusText, body) {
    var message = body && typeof body === 'object' && typeof body.error === 'string' ? body.error : status + ' ' + statusText;
    if (status === 503 && message.indexOf('fr_history is disabled') >= 0) return new Error(DISABLED_TEXT);
    return new Error('APIエラー (' + status + '): ' + message);
  }
  // The JSON answer of a GET of the history API with the query params; a refusal is apiError's.
  // No Accept header, as the history API has always been asked.
  function getHistory(path, params) {
    var url = path + (params ? '?' + new URLSearchParams(params).toString() : '');
    return TolvekPage.getJson(url, { init: { credentials: 'same-origin', headers: {} }, refusal: apiError });
  }

  // ---- stored filters ----
  function loadStored() {
    try {
      var f = JSON.parse(localStorage.getItem(KEY_FILTERS));
      if (f && typeof f === 'object') {
        VENUE_IDS.forEach(function (v) { if (typeof f[v] === 'boolean') state.venueFilter[v] = f[v]; });
        if (typeof f.__required === 'string' && (f.__required === '' || VENUE_IDS.indexOf(f.__required) >= 0))
          state.required = f.__required;
      }
    } catch (e) { /* defaults */ }
    var min = parseFloat(localStorage.getItem(KEY_MIN_MONO));
    state.minMono = isFinite(min) ? min : 1.0;
    state.monoOn = localStorage.getItem(KEY_MONO_ON) === '1';
  }
  function storeFilters() {
    var f = {};
    VENUE_IDS.forEach(function (v) { f[v] = state.venueFilter[v]; });
    f.__required = state.required;
    localStorage.setItem(KEY_FILTERS, JSON.stringify(f));
  }

  // ---- controls ----
  function buildVenueControls() {
    var req = $('required-venues');
    var filters = $('venue-filters');
    [['', 'なし']].concat(VENUES).forEach(function (v) {
      var label = el('label');
      var input = el('input');
      input.type = 'radio';
      input.name = 'required-venue';
      input.value = v[0];
      label.appendChild(input);
      label.appendChild(document.createTextNode(' ' + v[1]));
      req.appendChild(label);
    });
    VENUES.forEach(function (v) {
      var label = el('label');
      var input = el('input');
      input.type = 'checkbox';
      input.dataset.venue = v[0];
      label.appendChild(input);
      label.appendChild(document.createTextNode(' ' + v[1]));
      filters.appendChild(label);
    });
  }
  function syncVenueControls() {
    if (state.required) state.venueFilter[state.required] = true;
    document.querySelectorAll('input[name="required-venue"]').forEach(function (r) { r.checked = r.value === state.required; });
    document.querySelectorAll('#venue-filters input').forEach(function (c) {
      var v = c.dataset.venue;
      c.checked = state.venueFilter[v];
      c.disabled = v === state.required;
    });
  }
  function syncMonoControls() {
    $('mono-enabled').checked = state.monoOn;
    $('mono-slider').value = String(state.minMono);
    $('mono-value').textContent = state.minMono.toFixed(2);
  }
  function markPeriod(containerId, period) {
    document.querySelectorAll('#' + containerId + ' button[data-period]').forEach(function (b) {
      b.classList.toggle('active', b.dataset.period === period);
    });
  }
  // The local-date range of two date fields, or null when it cannot be used.
  function customRange(startId, endId) {
    var s = $(startId).value;
    var e = $(endId).value;
    if (!/^\d{4}-\d{2}-\d{2}$/.test(s) || !/^\d{4}-\d{2}-\d{2}$/.test(e)) return null;
    var sp = s.split('-').map(Number);
    var ep = e.split('-').map(Number);
    var start = new Date(sp[0], sp[1] - 1, sp[2], 0, 0, 0, 0).getTime();
    var end = new Date(ep[0], ep[1] - 1, ep[2], 23, 59, 59, 999).getTime();
    if (!isFinite(start) || !isFinite(end) || end < start) return null;
    return { start: start, end: end };
  }
  function presetDays(period) { return Object.prototype.hasOwnProperty.call(PRESETS, period) ? PRESETS[period] : 30; }
  function matrixDays() {
    if (state.matrixPeriod !== 'custom') return presetDays(state.matrixPeriod);
    var r = customRange('matrix-start', 'matrix-end');
    if (!r) return null;
    return Math.min(3650, Math.max(1, Math.ceil((r.end - r.start + 1) / DAY)));
  }

  // ---- matrix ----
  function compositeScore(r) { return isNum(r.monotonicity) && isNum(r.cum_diff_pct) ? r.monotonicity * Math.abs(r.cum_diff_pct) : null; }
  function bias(r) {
    var d = r.cum_diff_pct;
    if (!isNum(d)) return { text: '—', rank: 0, cls: 'muted' };
    if (d > 0) return { text: '↑ ' + venueLabel(r.exchange_b) + '優位', rank: 1, cls: 'pos' };
    if (d < 0) return { text: '↓ ' + venueLabel(r.exchange_a) + '優位', rank: -1, cls: 'neg' };
    return { text: '→ 中立', rank: 0, cls: 'muted' };
  }
  function sortValue(r, key) {
    switch (key) {
      case 'cum_diff_pct_abs': return isNum(r.cum_diff_pct) ? Math.abs(r.cum_diff_pct) : null;
      case 'composite_score': return compositeScore(r);
      case 'bias_direction': return bias(r).rank;
      default: return r[key];
    }
  }
  function present(v) { return v !== null && v !== undefined && !(typeof v === 'number' && isNaN(v)); }
  function comparePrimary(x, y, desc) {
    var px = present(x);
    var py = present(y);
    if (!px || !py) return px === py ? 0 : px ? -1 : 1;
    var c = typeof x === 'string' || typeof y === 'string' ? String(x).localeCompare(String(y)) : x < y ? -1 : x > y ? 1 : 0;
    return desc ? -c : c;
  }
  function compareRows(a, b) {
    var c;
    if (state.sortKey === 'sample_count_pair') {
      c = comparePrimary(a.sample_count_a, b.sample_count_a, state.sortDesc);
      if (c === 0) c = comparePrimary(a.sample_count_b, b.sample_count_b, state.sortDesc);
    } else {
      c = comparePrimary(sortValue(a, state.sortKey), sortValue(b, state.sortKey), state.sortDesc);
    }
    if (c !== 0) return c;
    c = String(a.symbol).localeCompare(String(b.symbol));
    if (c !== 0) return c;
    c = a.pair_label < b.pair_label ? -1 : a.pair_label > b.pair_label ? 1 : 0;
    return c !== 0 ? c : a.position - b.position;
  }
  function visibleRows() {
    var search = $('search').value.trim().toUpperCase();
    return state.rows.filter(function (r) {
      if (state.venueFilter[r.exchange_a] === false || state.venueFilter[r.exchange_b] === false) return false;
      if (state.required && r.exchange_a !== state.required && r.exchange_b !== state.required) return false;
      if (search && String(r.symbol).toUpperCase().indexOf(search) < 0) return false;
      if (state.monoOn && !(isNum(r.monotonicity) && r.monotonicity >= state.minMono)) return false;
      return true;
    }).sort(compareRows);
  }
  function isSelected(r) {
    var s = state.selected;
    return s !== null && s.symbol === r.symbol && s.exchange_a === r.exchange_a && s.exchange_b === r.exchange_b;
  }
  function drawHead() {
    var head = $('matrix-head');
    head.textContent = '';
    COLUMNS.forEach(function (col) {
      var th = el('th', col.head + (state.sortKey === col.key ? (state.sortDesc ? ' ▼' : ' ▲') : ''), col.text ? 'text' : '');
      th.dataset.key = col.key;
      if (col.title) th.title = col.title;
      th.addEventListener('click', function () {
        if (state.sortKey === col.key) state.sortDesc = !state.sortDesc;
        else {
          state.sortKey = col.key;
          state.sortDesc = !(col.key === 'symbol' || col.key === 'pair_label');
        }
        drawTable();
      });
      head.appendChild(th);
    });
  }
  function cell(tr, text, cls, title) {
    var td = el('td', text, cls);
    if (title) td.title = title;
    tr.appendChild(td);
    return td;
  }
  function grade(v, strong, middle) { return !isNum(v) ? 'muted' : v >= strong ? 'grade-strong' : v >= middle ? 'grade-middle' : 'grade-weak'; }
  function earliestCell(tr, ms) {
    if (isNum(ms)) cell(tr, ageDays(ms) + '日前', '', jst(ms));
    else cell(tr, '—', 'muted');
  }
  function drawTable() {
    drawHead();
    var rows = visibleRows();
    var body = $('matrix-body');
    body.textContent = '';
    $('row-count').textContent = rows.length + ' / ' + state.rows.length + ' 行';
    var notice = $('empty-notice');
    if (rows.length === 0) {
      notice.textContent = state.rows.length === 0 ? 'データがまだ十分蓄積されていません' : '検索条件に一致する行がありません';
      notice.hidden = false;
      $('matrix-table').hidden = state.rows.length === 0;
    } else {
      notice.hidden = true;
      $('matrix-table').hidden = false;
    }
    if (state.selected !== null && !rows.some(isSelected)) closeDetail();
    rows.forEach(function (r) {
      var tr = el('tr');
      if (isSelected(r)) tr.className = 'selected';
      cell(tr, r.symbol ? r.symbol : '—', 'text');
      cell(tr, r.pair_label, 'text');
      cell(tr, signedPct(r.cum_a_pct), signClass(r.cum_a_pct));
      cell(tr, signedPct(r.cum_b_pct), signClass(r.cum_b_pct));
      var d = r.cum_diff_pct;
      var weight = isNum(d) && Math.abs(d) >= 1.0 ? ' very-strong-diff' : isNum(d) && Math.abs(d) >= 0.5 ? ' strong-diff' : '';
      cell(tr, signedPct(d), signClass(d) + weight);
      cell(tr, isNum(r.monotonicity) ? r.monotonicity.toFixed(2) : '—', grade(r.monotonicity, 0.8, 0.6));
      var score = compositeScore(r);
      cell(tr, isNum(score) ? score.toFixed(3) : '—', grade(score, 1.0, 0.3));
      var b = bias(r);
      cell(tr, b.text, 'text ' + b.cls);
      cell(tr, r.sample_count_a + ' / ' + r.sample_count_b);
      earliestCell(tr, r.earliest_ms_a);
      earliestCell(tr, r.earliest_ms_b);
      tr.addEventListener('click', function () { selectRow(r); });
      body.appendChild(tr);
    });
  }
  function loadMatrix() {
    var days = matrixDays();
    if (days === null) return Promise.reject(new Error('カスタム期間が不正です。開始日と終了日を確認してください。'));
    var seq = ++state.matrixSeq;
    return getHistory('/api/fr-history/matrix-all', { days: days }).then(function (answer) {
      if (seq !== state.matrixSeq) return;
      var pairs = answer && Array.isArray(answer.pairs) ? answer.pairs : [];
      var rows = [];
      pairs.forEach(function (p) {
        var label = pairLabel(p.exchange_a, p.exchange_b);
        (Array.isArray(p.rows) ? p.rows : []).forEach(function (r) {
          var row = Object.assign({}, r);
          row.exchange_a = p.exchange_a;
          row.exchange_b = p.exchange_b;
          row.pair_label = label;
          row.position = rows.length;
          rows.push(row);
        });
      });
      state.rows = rows;
      state.loaded = true;
      var now = new Date();
      $('status-bar').textContent = '最終更新: ' + now.toLocaleTimeString() + ' | ' + pairs.length + 'ペア | 期間: ' + days +
        '日 | ' + rows.length + '行';
      $('last-updated').textContent = '最終更新: ' + jst(now.getTime());
      drawTable();
    });
  }

  // ---- progress ----
  function buildProgressRows() {
    var box = $('progress-rows');
    VENUES.forEach(function (v) {
      var row = el('div', null, 'progress-row');
      row.dataset.venue = v[0];
      row.appendChild(el('span', '-', 'progress-label'));
      var bar = el('div', null, 'progress-bar');
      bar.appendChild(el('div', null, 'progress-fill'));
      row.appendChild(bar);
      row.appendChild(el('span', '-', 'progress-depth'));
      box.appendChild(row);
    });
  }
  function loadProgress() {
    var calls = PROGRESS_PAIRS.map(function (p) {
      return getHistory('/api/fr-history/sync-status', { exchange_a: p[0], exchange_b: p[1] }).then(
        function (a) { return a; }, function () { return null; });
    });
    return Promise.all(calls).then(function (answers) {
      var ok = answers.filter(function (a) { return a !== null; });
      if (ok.length === 0) throw new Error('進捗情報の取得に失敗しました');
      var merged = {};
      ok.forEach(function (a) {
        var per = a && a.per_exchange && typeof a.per_exchange === 'object' ? a.per_exchange : {};
        Object.keys(per).forEach(function (v) {
          var c = per[v] || {};
          var m = merged[v] || (merged[v] = { done: 0, total: 0, earliest: null });
          if (isNum(c.done)) m.done = Math.max(m.done, c.done);
          if (isNum(c.total)) m.total = Math.max(m.total, c.total);
          if (isNum(c.earliest_ms_global) && (m.earliest === null || c.earliest_ms_global < m.earliest)) m.earliest = c.earliest_ms_global;
        });
      });
      var parts = [];
      VENUES.forEach(function (v) {
        var m = merged[v[0]] || { done: 0, total: 0, earliest: null };
        var pct = m.total > 0 ? (m.done / m.total) * 100 : 0;
        var row = document.querySelector('.progress-row[data-venue="' + v[0] + '"]');
        row.querySelector('.progress-label').textContent = v[1] + ': ' + m.done + '/' + m.total + ' (' + pct.toFixed(1) + '%)';
        var fill = row.querySelector('.progress-fill');
        fill.style.width = Math.min(100, Math.max(0, pct)) + '%';
        fill.classList.toggle('done', m.total > 0 && m.done >= m.total);
        row.querySelector('.progress-depth').textContent = m.earliest !== null
          ? '過去' + ageDays(m.earliest) + '日まで取得済み（' + utcDate(m.earliest) + ' UTC）'
          : '過去-日まで取得済み';
        parts.push(v[1] + ' ' + m.done + '/' + m.total);
      });
      $('progress-summary').textContent = VENUES.length + '取引所進捗: ' + parts.join(' | ');
    });
  }

  // ---- refresh ----
  function refreshAll(keepError) {
    if (!keepError) clearError();
    var btn = $('refresh-btn');
    btn.disabled = true;
    btn.textContent = '更新中...';
    var failed = function (e) { return e; };
    var none = function () { return null; };
    // The matrix's failure is named before the progress's, whichever came back first.
    return Promise.all([loadMatrix().then(none, failed), loadProgress().then(none, failed)]).then(function (errors) {
      var first = errors[0] || errors[1];
      if (first) showError(first.message);
      btn.disabled = false;
      btn.textContent = '更新';
    });
  }
  function startAuto() {
    stopAuto();
    state.autoTimer = setInterval(function () { refreshAll(); }, AUTO_REFRESH_MS);
  }
  function stopAuto() {
    if (state.autoTimer !== null) clearInterval(state.autoTimer);
    state.autoTimer = null;
  }

  // ---- detail ----
  function selectRow(r) {
    state.selected = { symbol: r.symbol, exchange_a: r.exchange_a, exchange_b: r.exchange_b, pair_label: r.pair_label };
    $('detail-placeholder').hidden = true;
    $('detail-body').hidden = false;
    drawTable();
    loadDetail().catch(function (e) { showError(e.message); });
  }
  function destroyCharts() {
    state.charts.forEach(function (c) { c.destroy(); });
    state.charts = [];
  }
  function closeDetail() {
    state.selected = null;
    state.detailSeq++;
    destroyCharts();
    $('detail-title').textContent = '詳細';
    $('detail-meta').textContent = '';
    $('detail-note').textContent = '';
    $('detail-placeholder').hidden = false;
    $('detail-body').hidden = true;
  }
  function detailRange() {
    if (state.detailPeriod === 'custom') return customRange('detail-start', 'detail-end');
    var now = Date.now();
    return { start: now - presetDays(state.detailPeriod) * DAY, end: now };
  }
  function loadDetail() {
    var sel = state.selected;
    if (sel === null) return Promise.resolve();
    var range = detailRange();
    if (range === null) return Promise.reject(new Error('詳細のカスタム期間が不正です。開始日と終了日を確認してください。'));
    var seq = ++state.detailSeq;
    $('detail-title').textContent = '詳細: ' + sel.symbol + ' (' + sel.pair_label + ')';
    $('detail-meta').textContent = '取得中...';
    return getHistory('/api/fr-history/detail', {
      exchange_a: sel.exchange_a, exchange_b: sel.exchange_b, symbol: sel.symbol, start_ms: range.start, end_ms: range.end
    }).then(function (d) {
      if (seq !== state.detailSeq || state.selected !== sel) return;
      var fa = Array.isArray(d.fr_a) ? d.fr_a : [];
      var fb = Array.isArray(d.fr_b) ? d.fr_b : [];
      var la = venueLabel(sel.exchange_a);
      var lb = venueLabel(sel.exchange_b);
      $('detail-meta').textContent = sel.pair_label + ' | 期間: ' + jst(d.start_ms) + ' 〜 ' + jst(d.end_ms) + ' | ' + la + ' ' +
        fa.length + '件 / ' + lb + ' ' + fb.length + '件';
      $('detail-note').textContent = '表示時刻は JST。FRは%表示（APIのrateは小数値を%換算）。';
      return drawCharts(seq, sel, d, la, lb);
    });
  }
  function cssVar(name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }
  function tooltipLabel(ctx) {
    var v = ctx.parsed.y;
    return ctx.dataset.label + ': ' + (isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(3) + '%' : '—');
  }
  function chartOptions(extraScales) {
    var grid = cssVar('--chart-grid', 'rgba(255,255,255,0.05)');
    var text = cssVar('--text-dim', '#b0b8cc');
    var scales = {
      x: {
        type: 'time',
        time: { displayFormats: { hour: 'MM/dd HH:mm', day: 'MM/dd' } },
        ticks: { maxTicksLimit: 10, color: text },
        grid: { color: grid }
      },
      y: {
        ticks: { color: text, callback: function (v) { return Number(v).toFixed(3) + '%'; } },
        grid: { color: grid }
      }
    };
    Object.keys(extraScales || {}).forEach(function (k) { scales[k] = extraScales[k]; });
    return {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { labels: { color: text } },
        tooltip: { callbacks: { title: function (items) { return items.length ? jst(items[0].parsed.x) : ''; }, label: tooltipLabel } }
      },
      scales: scales
    };
  }
  function series(points, valueKey, scale) {
    return (points || []).map(function (p) { return { x: p.ts, y: isNum(p[valueKey]) ? p[valueKey] * scale : null }; });
  }
  function drawCharts(seq, sel, d, la, lb) {
    return window.loadChartLibs().then(function () {
      if (seq !== state.detailSeq || state.selected !== sel) return;
      destroyCharts();
      var colorA = cssVar('--blue', '#64b5f6');
      var colorB = cssVar('--pink', '#e94560');
      var colorDiff = cssVar('--green-bright', '#00e676');
      var text = cssVar('--text-dim', '#b0b8cc');
      var grid = cssVar('--chart-grid', 'rgba(255,255,255,0.05)');
      var zero = cssVar('--text-muted', '#888888');
      var line = function (label, data, color, extra) {
        var ds = { label: label, data: data, borderColor: color, backgroundColor: color, borderWidth: 1, pointRadius: 1.5, spanGaps: true };
        Object.keys(extra || {}).forEach(function (k) { ds[k] = extra[k]; });
        return ds;
      };
      state.charts.push(new window.Chart($('chart-fr'), {
        type: 'line',
        data: { datasets: [line(la + ' FR', series(d.fr_a, 'rate', 100), colorA), line(lb + ' FR', series(d.fr_b, 'rate', 100), colorB)] },
        options: chartOptions()
      }));
      var cumOptions = chartOptions({
        y2: {
          position: 'right',
          ticks: { color: text, callback: function (v) { return Number(v).toFixed(3) + '%'; } },
          grid: { drawOnChartArea: false, color: grid }
        }
      });
      cumOptions.scales.y.grid = {
        color: function (c) { return c.tick && c.tick.value === 0 ? zero : grid; },
        lineWidth: function (c) { return c.tick && c.tick.value === 0 ? 2 : 1; }
      };
      state.charts.push(new window.Chart($('chart-cum'), {
        type: 'line',
        data: {
          datasets: [
            line(la + ' 累積FR', series(d.cum_a, 'cum_pct', 1), colorA, { yAxisID: 'y' }),
            line(lb + ' 累積FR', series(d.cum_b, 'cum_pct', 1), colorB, { yAxisID: 'y' }),
            line('差分(A-B)', series(d.cum_diff, 'diff_pct', 1), colorDiff, { yAxisID: 'y2', borderDash: [6, 4], pointRadius: 0 })
          ]
        },
        options: cumOptions
      }));
    }, function () {
      if (seq !== state.detailSeq || state.selected !== sel) return;
      ['chart-fr', 'chart-cum'].forEach(function (id) { window.showChartUnavailable($(id).parentNode); });
    });
  }

  // ---- trading tab ----
  function loadAccounts() {
    return getHistory('/api/accounts').then(function (a) {
      var list = Array.isArray(a) ? a : a && Array.isArray(a.accounts) ? a.accounts : [];
      state.accounts = list;
    }, function () { state.accounts = []; });
  }
  function normalizeExchange(ex) {
    var e = String(ex || '').toLowerCase();
    if (/_uta_usdc$/.test(e)) return e.replace(/_uta_usdc$/, '_uta');
    return e.replace(/(_usdc|_spot)$/, '');
  }
  function findAccount(venue) {
    var v = venue.toLowerCase();
    if (v === 'binance_perp') {
      var pm = state.accounts.find(function (a) { return String(a.exchange || '').toLowerCase() === 'binance_pm'; });
      if (pm) return { account: pm, exchange: 'binance_pm' };
    }
    var found = state.accounts.find(function (a) {
      var e = String(a.exchange || '').toLowerCase();
      return e === v || normalizeExchange(e) === v;
    });
    return found ? { account: found, exchange: venue } : null;
  }
  function venueSymbol(venue, symbol) {
    switch (venue) {
      case 'okx': return symbol.replace(/USDT$/, '-USDT-SWAP');
      case 'grvt': return symbol.replace(/USDT$/, '') + '_USDT_Perp';
      case 'kucoin': {
        var s = symbol.toUpperCase().replace(/^BTC/, 'XBT');
        return /(USDT|USDC)$/.test(s) ? s + 'M' : s;
      }
      case 'hyperliquid': return symbol.replace(/USDT$/, '');
      case 'bingx': return symbol.replace(/USDT$/, '-USDT');
      default: return symbol;
    }
  }
  function openTab() {
    var sel = state.selected;
    if (sel === null) return Promise.resolve();
    var ready = state.accounts.length === 0 ? loadAccounts() : Promise.resolve();
    return ready.then(function () {
      var a = findAccount(sel.exchange_a);
      var b = findAccount(sel.exchange_b);
      var missing = [];
      if (!a) missing.push('A側(' + sel.exchange_a + ')');
      if (!b) missing.push('B側(' + sel.exchange_b + ')');
      if (missing.length) {
        showError('✗ 口座未解決: ' + missing.join(', ') + ' - 該当する登録口座がありません');
        return;
      }
      var name = sel.symbol.replace(/(USDTM|USDT|USDC)$/i, '');
      var body = {
        name: name,
        symbol_a: venueSymbol(sel.exchange_a, sel.symbol),
        symbol_b: venueSymbol(sel.exchange_b, sel.symbol),
        account_id_a: a.account.id,
        account_id_b: b.account.id,
        product_type_a: 'USDT-FUTURES',
        product_type_b: 'USDT-FUTURES',
        exchange_a: a.exchange,
        exchange_b: b.exchange
      };
      return TolvekRecords.fetchWithin('/api/tabs', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body)
      }, function (r) {
        return r.text().then(function (text) {
          var answer = null;
          try { answer = JSON.parse(text); } catch (e) { answer = null; }
          if (r.ok) showOk('✓ ' + name + ' のタブを作成しました');
          else if (answer && typeof answer.message === 'string') showError('✗ ' + answer.message);
          else showError('✗ タブ作成失敗 (HTTP ' + r.status + ')');
        });
      }).catch(function (e) { showError('✗ タブ作成失敗: ' + e.message); });
    });
  }

  // ---- binding ----
  function bind() {
    $('refresh-btn').addEventListener('click', function () {
      refreshAll().then(function () {
        if (state.selected !== null) return loadDetail().catch(function (e) { showError(e.message); });
      });
    });
    $('auto-refresh').addEventListener('change', function (e) { if (e.target.checked) startAuto(); else stopAuto(); });
    document.querySelectorAll('#matrix-period button[data-period]').forEach(function (b) {
      b.addEventListener('click', function () {
        state.matrixPeriod = b.dataset.period;
        markPeriod('matrix-period', state.matrixPeriod);
        if (b.dataset.period !== 'custom') refreshAll();
      });
    });
    $('matrix-apply').addEventListener('click', function () {
      state.matrixPeriod = 'custom';
      markPeriod('matrix-period', 'custom');
      refreshAll();
    });
    document.querySelectorAll('#detail-period button[data-period]').forEach(function (b) {
      b.addEventListener('click', function () {
        state.detailPeriod = b.dataset.period;
        markPeriod('detail-period', state.detailPeriod);
        if (b.dataset.period !== 'custom' && state.selected !== null) {
          clearError();
          loadDetail().catch(function (e) { showError(e.message); });
        }
      });
    });
    $('detail-apply').addEventListener('click', function () {
      state.detailPeriod = 'custom';
      markPeriod('detail-period', 'custom');
      if (state.selected !== null) {
        clearError();
        loadDetail().catch(function (e) { showError(e.message); });
      }
    });
    document.querySelectorAll('input[name="required-venue"]').forEach(function (r) {
      r.addEventListener('change', function () {
        state.required = r.value;
        syncVenueControls();
        storeFilters();
        if (state.loaded) drawTable();
      });
    });
    document.querySelectorAll('#venue-filters input').forEach(function (c) {
      c.addEventListener('change', function () {
        state.venueFilter[c.dataset.venue] = c.checked;
        syncVenueControls();
        storeFilters();
        if (state.loaded) drawTable();
      });
    });
    $('search').addEventListener('input', function () { if (state.loaded) drawTable(); });
    $('mono-enabled').addEventListener('change', function (e) {
      state.monoOn = e.target.checked;
      localStorage.setItem(KEY_MONO_ON, state.monoOn ? '1' : '0');
      if (state.loaded) drawTable();
    });
    $('mono-slider').addEventListener('input', function (e) {
      var v = parseFloat(e.target.value);
      state.minMono = isFinite(v) ? v : 1.0;
      $('mono-value').textContent = state.minMono.toFixed(2);
      localStorage.setItem(KEY_MIN_MONO, String(state.minMono));
      if (state.loaded) drawTable();
    });
    $('close-btn').addEventListener('click', function () {
      closeDetail();
      if (state.loaded) drawTable();
    });
    $('tab-btn').addEventListener('click', function () { openTab(); });
    var resizeTimer = null;
    window.addEventListener('resize', function () {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(function () { state.charts.forEach(function (c) { c.resize(); }); }, 150);
    });
  }

  function start() {
    var today = new Date();
    var before = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 30);
    ['matrix-start', 'detail-start'].forEach(function (id) { $(id).value = localDate(before); });
    ['matrix-end', 'detail-end'].forEach(function (id) { $(id).value = localDate(today); });
    buildVenueControls();
    buildProgressRows();
    loadStored();
    syncVenueControls();
    syncMonoControls();
    bind();
    markPeriod('matrix-period', state.matrixPeriod);
    markPeriod('detail-period', state.detailPeriod);
    drawHead();
    Promise.all([refreshAll(), loadAccounts()]).then(function () {
      if ($('auto-refresh').checked) startAuto();
    }).catch(function (e) {
      showError(e && e.message ? e.message : String(e));
      $('status-bar').textContent = '初期化エラー';
      $('refresh-btn').disabled = false;
      $('refresh-btn').textContent = '更新';
    });
  }

  start();
})();
