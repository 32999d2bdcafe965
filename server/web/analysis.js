// The helpers the analysis pages share (funding-rate comparison and screener, the two price
// comparisons, the token page) under the one page-wide name TolvekAnalysis: the venue list of the
// comparison selectors, the comparison requests, number formats, sortable headers, toasts and the
// creation of a trading tab. Built on TolvekRecords (records.js); every venue or server text goes
// into the page as text, never as HTML, and a refused request reports the answer's `error` text.
var TolvekAnalysis = (function () {
  'use strict';
  var el = TolvekRecords.el;
  // Rows a combined view keeps.
  var TOP_N = 30;

  // The selector list when the venue list cannot be read.
  var FALLBACK_VENUES = [
    { id: 'bitbank', label: 'bitbank' },
    { id: 'bybit', label: 'Bybit' },
    { id: 'bybit_spot', label: 'Bybit Spot' },
    { id: 'bitget_uta', label: 'Bitget USDT-F' },
    { id: 'bitget_uta_usdc', label: 'Bitget USDC-F' },
    { id: 'bitget_uta_spot', label: 'Bitget Spot' },
    { id: 'grvt', label: 'Grvt' },
    { id: 'okx', label: 'OKX' }
  ];

  // The JSON answer of a GET; a status outside 2xx fails with the answer's `error` text, else
  // with "HTTP {status}".
  function getAnswer(url) {
    return TolvekPage.getJson(url, { refusal: 'answer' });
  }

  function text(v) { return typeof v === 'string' ? v : ''; }
  function num(v) {
    var n = Number(v);
    return typeof v === 'number' || (typeof v === 'string' && v !== '') ? (isFinite(n) ? n : 0) : 0;
  }

  // The venues of /api/exchanges without the ids in `drop`: the unified Bitget account becomes its
  // three markets, and Bybit is followed by its spot market.
  function venueList(exchanges, drop) {
    var out = [];
    (Array.isArray(exchanges) ? exchanges : []).forEach(function (v) {
      if (!v || typeof v.id !== 'string' || drop.indexOf(v.id) >= 0) return;
      var label = typeof v.label === 'string' ? v.label : v.id;
      if (v.id === 'bitget_uta') {
        out.push({ id: 'bitget_uta', label: 'Bitget USDT-F' }, { id: 'bitget_uta_usdc', label: 'Bitget USDC-F' },
          { id: 'bitget_uta_spot', label: 'Bitget Spot' });
        return;
      }
      out.push({ id: v.id, label: label });
      if (v.id === 'bybit') out.push({ id: 'bybit_spot', label: label + ' Spot' });
    });
    return out;
  }

  // The venue list, or the fixed fallback list when /api/exchanges fails.
  function loadVenues(drop) {
    return getAnswer('/api/exchanges')
      .then(function (list) {
        if (!Array.isArray(list)) throw new Error('no venue list');
        return venueList(list, drop);
      })
      .catch(function () { return FALLBACK_VENUES.slice(); });
  }

  // The accounts of /api/accounts (`id`, `exchange`); a failure rejects.
  function fetchAccounts() {
    return getAnswer('/api/accounts').then(function (a) { return a && Array.isArray(a.accounts) ? a.accounts : []; });
  }

  // The id of the first account whose venue is one of the ids; '' for none.
  function accountFor(accounts, ids) {
    for (var i = 0; i < accounts.length; i++) {
      var a = accounts[i];
      if (a && typeof a.id === 'string' && ids.indexOf(a.exchange) >= 0) return a.id;
    }
    return '';
  }

  // Whether a venue id is a spot market: an id ending in "_spot", or one of the page's spot ids.
  function isSpotId(id, spotIds) { return /_spot$/.test(id) || spotIds.indexOf(id) >= 0; }
  // The product type of a tab side: spot ids (as isSpotId) "SPOT", "_usdc" ids "USDC-FUTURES".
  function productType(id, spotIds) {
    if (isSpotId(id, spotIds)) return 'SPOT';
    return /_usdc$/.test(id) ? 'USDC-FUTURES' : 'USDT-FUTURES';
  }

  // Every pair of list entries i < j that `accept` takes, as {a, b, label}.
  function pairsOf(venues, accept) {
    var pairs = [];
    for (var i = 0; i < venues.length; i++) {
      for (var j = i + 1; j < venues.length; j++) {
        if (accept(venues[i], venues[j])) pairs.push(makePair(venues[i], venues[j]));
      }
    }
    return pairs;
  }
  function makePair(a, b) { return { a: a, b: b, value: a.id + '-' + b.id, label: a.label + '-' + b.label }; }

  function compareUrl(a, b) {
    return '/api/fr-compare?exchange_a=' + encodeURIComponent(a) + '&exchange_b=' + encodeURIComponent(b);
  }
  // The rows of a comparison answer; an answer that is no list throws.
  function compareRows(rows) {
    if (!Array.isArray(rows)) throw new Error('unexpected answer');
    return rows.filter(function (r) { return r !== null && typeof r === 'object'; });
  }

  // The comparison rows of two venue ids; a failed request or an answer that is no list rejects.
  function fetchCompare(a, b) {
    return getAnswer(compareUrl(a, b)).then(compareRows);
  }

  // The rows of one pair and whether the server could ask the venues for them: `failed` when its
  // answer is a stored or empty list from a failed fetch (its X-Tolvek-Fetch-Failed header) or the
  // request itself failed, so that an empty list of venues nobody could reach is not taken for a
  // comparison without the token.
  function fetchCompareChecked(a, b) {
    return TolvekRecords.fetchWithin(compareUrl(a, b), { headers: { Accept: 'application/json' } }, function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      var failed = r.headers.get('X-Tolvek-Fetch-Failed') === '1';
      return r.json().then(function (rows) { return { rows: compareRows(rows), failed: failed }; });
    }).catch(function () { return { rows: [], failed: true }; });
  }

  // The rows of every pair at once, each tagged with its pair (`pair`); a failed pair gives none.
  function fetchPairs(pairs) {
    return Promise.all(pairs.map(function (p) {
      return fetchCompare(p.a.id, p.b.id)
        .then(function (rows) { rows.forEach(function (r) { r.pair = p; }); return rows; })
        .catch(function () { return []; });
    })).then(function (lists) { return [].concat.apply([], lists); });
  }

  // The rows of a selector value. `combinedPairs(value)` gives the pairs of a combined view (null
  // for one pair): their rows, tagged, go through `shape.combined` and are cut to 30. One pair's
  // rows are tagged with it and passed to `shape.each`. Resolves to {rows, pair} (pair null for a
  // combined view); a failed single request rejects.
  function fetchView(value, pairs, combinedPairs, shape) {
    var many = combinedPairs(value);
    if (many !== null) {
      return fetchPairs(many).then(function (list) { return { rows: shape.combined(list).slice(0, TOP_N), pair: null }; });
    }
    var pair = pairs.filter(function (p) { return p.value === value; })[0];
    if (pair === undefined) return Promise.resolve({ rows: [], pair: null });
    return fetchCompare(pair.a.id, pair.b.id).then(function (list) {
      list.forEach(function (r) {
        r.pair = pair;
        if (shape.each) shape.each(r);
      });
      return { rows: list, pair: pair };
    });
  }
  // The status line of a fetched view.
  function viewStatus(view) {
    var time = localTime();
    if (view.pair === null) return '最終更新: ' + time + ' — 全ペア統合 — TOP ' + view.rows.length;
    return '最終更新: ' + time + ' — ' + view.pair.a.label + ' vs ' + view.pair.b.label + ' — ' + view.rows.length + ' ペア取得';
  }
  function errorStatus(e) { return 'エラー: ' + (e && e.message ? e.message : String(e)); }

  // Fills a pair selector: the combined views first ([value, text]), then one option per pair.
  function fillPairSelect(select, combined, pairs) {
    select.textContent = '';
    combined.forEach(function (c) { select.appendChild(option(c[0], c[1])); });
    pairs.forEach(function (p) { select.appendChild(option(p.value, p.a.label + ' - ' + p.b.label)); });
  }
  function option(value, label) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  // "-" for 0 or missing, 2 decimals from 1000 up, 4 from 1 up, else 6.
  function fmtPrice(v) {
    var n = num(v);
    if (n === 0) return '-';
    var a = Math.abs(n);
    return n.toFixed(a >= 1000 ? 2 : a >= 1 ? 4 : 6);
  }
  function fmtPct(v, decimals) { return num(v).toFixed(decimals) + '%'; }
  function localTime() { return new Date().toLocaleTimeString('ja-JP'); }

  // A cell of text with an optional class.
  function cell(tr, value, className) {
    var td = el('td', className || '', value);
    tr.appendChild(td);
    return td;
  }

  // Header cells; a sortable column (`key`) takes clicks and shows ▲ or ▼ while it sorts the table.
  function drawHead(tr, columns, sort, onSort) {
    tr.textContent = '';
    columns.forEach(function (c) {
      var th = el('th', c.key ? 'sortable' : '', c.title);
      if (c.hint) th.title = c.hint;
      if (c.key) {
        th.dataset.key = c.key;
        if (sort.key === c.key) th.appendChild(el('span', 'arrow', sort.dir > 0 ? ' ▲' : ' ▼'));
        th.addEventListener('click', function () { onSort(c.key); });
      }
      tr.appendChild(th);
    });
  }

  // A click on a header: the current column reverses, another one starts with firstDir(key)
  // (1 ascending, -1 descending) and absFor(key).
  function toggleSort(sort, key, firstDir, absFor) {
    if (sort.key === key) {
      sort.dir = -sort.dir;
      return;
    }
    sort.key = key;
    sort.dir = firstDir(key);
    sort.abs = absFor(key);
  }

  // Sorts in place by value(row, key): texts by the locale's collation, numbers (missing as 0)
  // optionally by their absolute value. Stable.
  function sortRows(rows, sort, value) {
    var indexed = rows.map(function (r, i) { return { r: r, i: i }; });
    indexed.sort(function (x, y) {
      var a = value(x.r, sort.key);
      var b = value(y.r, sort.key);
      var c;
      if (typeof a === 'string' || typeof b === 'string') {
        c = String(a === undefined || a === null ? '' : a).localeCompare(String(b === undefined || b === null ? '' : b));
      } else {
        a = num(a);
        b = num(b);
        if (sort.abs) {
          a = Math.abs(a);
          b = Math.abs(b);
        }
        c = a < b ? -1 : a > b ? 1 : 0;
      }
      return c * sort.dir || x.i - y.i;
    });
    for (var i = 0; i < indexed.length; i++) rows[i] = indexed[i].r;
    return rows;
  }

  // One toast at a time, green or red, gone after `ms`.
  function notify(message, ok, ms) {
    TolvekPage.toast(message, { ok: ok, ms: ms, role: true });
  }

  // A JSON request: {status, data} (data null when the body is no JSON); a network failure rejects.
  function sendJson(method, url, body) {
    return TolvekRecords.fetchWithin(url, {
      method: method,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body)
    }, function (r) {
      return r.text().then(function (t) {
        var data = null;
        try {
          data = t === '' ? null : JSON.parse(t);
        } catch (e) {
          data = null;
        }
        return { ok: r.ok, status: r.status, data: data };
      });
    });
  }

  // POST /api/tabs with the body; with a `token`, then PUT its config {token} so that the server
  // sets both symbols. Resolves to {kind: 'created' | 'duplicate' | 'failed' | 'network', message}.
  function createTab(body, token) {
    return sendJson('POST', '/api/tabs', body)
      .then(function (r) {
        if (!r.ok) {
          if (r.data && r.data.error === 'duplicate') return { kind: 'duplicate', message: text(r.data.message) };
          return { kind: 'failed', message: '' };
        }
        var id = r.data ? r.data.tab_id : undefined;
        if (token === undefined || id === undefined || id === null) return { kind: 'created', message: '' };
        return sendJson('PUT', '/api/tabs/' + encodeURIComponent(String(id)) + '/config', { token: token })
          .then(function (c) { return c.ok ? { kind: 'created', message: '' } : { kind: 'failed', message: '' }; });
      })
      .catch(function (e) { return { kind: 'network', message: e && e.message ? e.message : String(e) }; });
  }

  // The toast of a creation's outcome.
  function tabToast(result, createdText, ms) {
    if (result.kind === 'created') notify(createdText, true, ms);
    else if (result.kind === 'duplicate') notify(result.message, false, ms);
    else if (result.kind === 'network') notify('✗ タブ作成失敗: ' + result.message, false, ms);
    else notify('✗ タブ作成失敗', false, ms);
  }

  // The value of the symbol of a tab or row without its quote ending, upper-cased.
  function stripQuote(value, endings) {
    var s = text(value);
    var upper = s.toUpperCase();
    for (var i = 0; i < endings.length; i++) {
      if (upper.length > endings[i].length && upper.slice(-endings[i].length) === endings[i].toUpperCase())
        return s.slice(0, s.length - endings[i].length);
    }
    return s;
  }

  return {
    FALLBACK_VENUES: FALLBACK_VENUES,
    el: el,
    getJson: getAnswer,
    num: num,
    text: text,
    venueList: venueList,
    loadVenues: loadVenues,
    fetchAccounts: fetchAccounts,
    accountFor: accountFor,
    isSpotId: isSpotId,
    productType: productType,
    pairsOf: pairsOf,
    makePair: makePair,
    fetchCompare: fetchCompare,
    fetchCompareChecked: fetchCompareChecked,
    fetchPairs: fetchPairs,
    fetchView: fetchView,
    viewStatus: viewStatus,
    errorStatus: errorStatus,
    fillPairSelect: fillPairSelect,
    fmtPrice: fmtPrice,
    fmtPct: fmtPct,
    localTime: localTime,
    cell: cell,
    drawHead: drawHead,
    toggleSort: toggleSort,
    sortRows: sortRows,
    toast: notify,
    sendJson: sendJson,
    createTab: createTab,
    tabToast: tabToast,
    stripQuote: stripQuote
  };
})();
