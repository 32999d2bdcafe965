// The token information page (token-info.html), on the analysis kit.
(function () {
  'use strict';
  var A = TolvekAnalysis;
  var el = A.el;
  var num = A.num;
  var text = A.text;

  var TOAST_MS = 3000;
  var SPOT_IDS = TolvekPage.VENUES.SPOT;

  var venues = [];
  var venuesReady = TolvekAnalysis.loadVenues(['bitget', 'binance_pm']).then(function (list) { venues = list; });
  var accounts = null;
  // The accounts read at load; the coin status of a search waits for them, so that a search made
  // before they arrive still names each venue's account.
  var accountsReady = A.fetchAccounts().then(function (list) { accounts = list; }).catch(function () { accounts = []; });
  var currentToken = '';
  var searched = false;
  var unreachable = false;  // the last search reached none of the venues
  var activeTab = 'single';
  var singles = [];
  var pairRows = [];
  var coinStatus = {};
  var singleSort = { key: 'label', dir: 1, abs: false };
  var pairSort = { key: 'edge1', dir: -1, abs: true };

  function $(id) { return document.getElementById(id); }
  function isSpot(id) { return A.isSpotId(id, SPOT_IDS); }
  function baseId(id) {
    if (id === 'bybit_spot') return 'bybit';
    if (id === 'bitget_uta_spot' || id === 'bitget_uta_usdc') return 'bitget_uta';
    return id;
  }

  // ---- search ----

  function sideOf(r, p, side) {
    var v = side === 'a' ? p.a : p.b;
    return {
      id: v.id,
      label: v.label,
      symbol: text(r['symbol_' + side]),
      bid: num(r['bid_' + side]),
      ask: num(r['ask_' + side]),
      fr: num(r['fr_' + side]),
      fr8: num(r['fr_' + side + '_8h']),
      interval: num(r['interval_hours_' + side]),
      next: num(r['next_settlement_' + side]),
      capLower: num(r['fr_cap_lower_' + side]),
      capUpper: num(r['fr_cap_upper_' + side]),
      spot: isSpot(v.id)
    };
  }

  function buildSingles(kept) {
    var seen = {};
    var out = [];
    kept.forEach(function (k) {
      ['a', 'b'].forEach(function (side) {
        var s = sideOf(k.row, k.pair, side);
        if (seen[s.id]) return;
        seen[s.id] = true;
        out.push(s);
      });
    });
    return out;
  }

  // The spot side as Leg1; two sides of one kind with the cheaper one first, edges then computed
  // again from the exchanged prices.
  function orient(k) {
    var r = k.row;
    var a = sideOf(r, k.pair, 'a');
    var b = sideOf(r, k.pair, 'b');
    var swap;
    if (a.spot !== b.spot) {
      swap = b.spot;
    } else {
      var midA = (a.ask + a.bid) / 2;
      var midB = (b.ask + b.bid) / 2;
      swap = midB > 0 && midB < midA;
    }
    var edge1 = num(r.edge1);
    var edge2 = num(r.edge2);
    if (swap) {
      var t = a;
      a = b;
      b = t;
      edge1 = b.bid > 0 ? (1 - a.ask / b.bid) * 100 : 0;
      edge2 = b.ask > 0 ? (a.bid / b.ask - 1) * 100 : 0;
    }
    return {
      a: a,
      b: b,
      pairLabel: a.label + ' - ' + b.label,
      type: a.spot && b.spot ? 'spot-spot' : a.spot || b.spot ? 'spot-perp' : 'perp-perp',
      edge1: edge1,
      edge2: edge2,
      edge_diff: Math.abs(edge1 + edge2),
      fr_a_8h: a.fr8,
      fr_b_8h: b.fr8,
      fr_diff: a.fr8 - b.fr8
    };
  }

  function fetchCoinStatus(token) {
    if (singles.length === 0) return Promise.resolve({});
    var ids = [];
    singles.forEach(function (s) {
      var base = baseId(s.id);
      if (ids.indexOf(base) < 0) ids.push(base);
    });
    return accountsReady.then(function () {
      var known = accounts || [];
      var accountIds = ids.map(function (id) { return A.accountFor(known, [id]); });
      var q = 'coin=' + encodeURIComponent(token) + '&exchanges=' + ids.map(encodeURIComponent).join(',') +
        '&accounts=' + accountIds.map(encodeURIComponent).join(',');
      return A.getJson('/api/coin-status?' + q);
    })
      .then(function (s) { return s && typeof s === 'object' ? s : {}; })
      .catch(function () { return {}; });
  }

  function search(token) {
    if (token === '') return;
    currentToken = token;
    var button = $('search');
    button.disabled = true;
    button.textContent = '検索中...';
    $('status').textContent = token + ' を検索中...';
    venuesReady.then(function () {
      return Promise.all(A.pairsOf(venues, function () { return true; }).map(function (p) {
        return A.fetchCompareChecked(p.a.id, p.b.id).then(function (answer) {
          return { failed: answer.failed, rows: answer.rows.filter(function (r) { return text(r.underlying).toUpperCase() === token; })
            .map(function (r) { return { row: r, pair: p }; }) };
        });
      }));
    }).then(function (answers) {
      // No pair could be compared: the search did not run, whatever the token.
      unreachable = answers.length > 0 && answers.every(function (a) { return a.failed; });
      var kept = [].concat.apply([], answers.map(function (a) { return a.rows; }));
      singles = buildSingles(kept);
      pairRows = kept.map(orient);
      searched = true;
      return fetchCoinStatus(token);
    }).then(function (status) {
      coinStatus = status;
      $('reload').hidden = false;
      $('status').textContent = token + ' — ' + singles.length + ' 取引所、' + pairRows.length + ' ペア — ' +
        new Date().toLocaleString('ja-JP');
      draw();
    }).catch(function (e) {
      $('status').textContent = A.errorStatus(e);
    }).then(function () {
      button.disabled = false;
      button.textContent = '検索';
    });
  }

  // ---- tables ----

  function flagCell(tr, value) {
    A.cell(tr, value === true ? '○' : value === false ? '×' : '-', value === true ? 'green' : value === false ? 'red' : '');
  }
  function rateClass(v) { return v > 0.00001 ? 'green' : v < -0.00001 ? 'red' : ''; }
  function edgeClass(v) { return v > 0.0001 ? 'green' : v < -0.0001 ? 'red' : ''; }
  function capText(s) {
    if (s.capLower === 0 && s.capUpper === 0) return '-';
    if (Math.abs(s.capLower + s.capUpper) < 1e-10) return '±' + A.fmtPct(s.capUpper * 100, 2);
    return A.fmtPct(s.capLower * 100, 2) + ' ~ ' + A.fmtPct(s.capUpper * 100, 2);
  }
  function statusOf(id) {
    var s = coinStatus[baseId(id)];
    return s && typeof s === 'object' ? s : {};
  }
  function emptyNote(textWhenSearched) {
    $('area').appendChild(el('div', 'empty', searched ? textWhenSearched : 'トークン名を入力して検索してください'));
  }
  function tableWith(columns, sort, onSort) {
    var table = el('table', 'records');
    var head = el('tr');
    A.drawHead(head, columns, sort, onSort);
    table.appendChild(el('thead')).appendChild(head);
    var body = el('tbody');
    table.appendChild(body);
    $('area').appendChild(table);
    return body;
  }

  function drawSingles() {
    var shown = singles.filter(function (s) { return s.spot ? $('show-spot').checked : $('show-perp').checked; });
    $('single-count').textContent = shown.length + ' / ' + singles.length + ' 取引所表示';
    if (singles.length === 0) {
      emptyNote(unreachable ? '取引所に接続できません' : '該当するトークンが見つかりませんでした');
      return;
    }
    var body = tableWith([
      { key: 'label', title: '取引所' }, { title: 'タイプ' }, { title: 'シンボル' },
      { key: 'bid', title: 'BestBid' }, { key: 'ask', title: 'BestAsk' },
      { title: 'Spot取扱' }, { title: '出金' }, { title: '入金' },
      { key: 'fr', title: '次回FR' }, { title: 'FR上限' }, { title: 'FR間隔' }
    ], singleSort, function (key) {
      A.toggleSort(singleSort, key, function (k) { return k === 'label' ? 1 : -1; }, function () { return false; });
      draw();
    });
    A.sortRows(shown, singleSort, function (s, k) { return s[k]; }).forEach(function (s) {
      var tr = el('tr');
      var name = el('td', '');
      name.appendChild(el('b', '', s.label));
      tr.appendChild(name);
      var type = el('td', '');
      type.appendChild(el('span', 'badge', s.spot ? 'Spot' : 'Perp'));
      tr.appendChild(type);
      A.cell(tr, s.symbol, '');
      A.cell(tr, A.fmtPrice(s.bid), 'num');
      A.cell(tr, A.fmtPrice(s.ask), 'num');
      var st = statusOf(s.id);
      if (s.spot) A.cell(tr, '-', '');
      else flagCell(tr, st.spot_available);
      if (s.spot || st.spot_available === true) flagCell(tr, st.withdraw_enabled);
      else A.cell(tr, '-', '');
      flagCell(tr, st.deposit_enabled);
      if (s.spot) {
        A.cell(tr, '-', 'num');
        A.cell(tr, '-', 'num');
        A.cell(tr, '-', 'num');
      } else {
        A.cell(tr, A.fmtPct(s.fr * 100, 4), 'num ' + rateClass(s.fr));
        A.cell(tr, capText(s), 'num');
        A.cell(tr, s.interval > 0 ? s.interval + 'h' : '-', 'num');
      }
      body.appendChild(tr);
    });
  }

  function pairShown(p) {
    if (p.type === 'spot-spot') return $('show-spot-spot').checked;
    if (p.type === 'spot-perp') return $('show-spot-perp').checked;
    return $('show-perp-perp').checked;
  }

  function drawPairs() {
    var shown = pairRows.filter(pairShown);
    $('pair-count').textContent = shown.length + ' / ' + pairRows.length + ' ペア表示';
    if (pairRows.length === 0) {
      emptyNote('ペアデータがありません（2つ以上の取引所に上場が必要です）');
      return;
    }
    var body = tableWith([
      { key: 'pairLabel', title: 'ペア' }, { title: 'Leg1 Ask / Bid' }, { title: 'Leg2 Ask / Bid' },
      { key: 'edge1', title: 'Edge1(%)' }, { key: 'edge2', title: 'Edge2(%)' }, { key: 'edge_diff', title: 'Edge差(%)' },
      { key: 'fr_a_8h', title: 'Leg1 FR/8h' }, { key: 'fr_b_8h', title: 'Leg2 FR/8h' }, { key: 'fr_diff', title: 'FR差(A-B)' },
      { title: '' }
    ], pairSort, function (key) {
      A.toggleSort(pairSort, key, function () { return -1; }, function (k) { return k === 'edge1' || k === 'edge2'; });
      draw();
    });
    A.sortRows(shown, pairSort, function (p, k) { return p[k]; }).forEach(function (p) {
      var tr = el('tr');
      A.cell(tr, p.pairLabel, 'bold');
      A.cell(tr, A.fmtPrice(p.a.ask) + ' / ' + A.fmtPrice(p.a.bid), 'num');
      A.cell(tr, A.fmtPrice(p.b.ask) + ' / ' + A.fmtPrice(p.b.bid), 'num');
      [p.edge1, p.edge2, p.edge_diff].forEach(function (v) { A.cell(tr, A.fmtPct(v, 4), 'num ' + edgeClass(v)); });
      [p.fr_a_8h, p.fr_b_8h, p.fr_diff].forEach(function (v) { A.cell(tr, A.fmtPct(v * 100, 4), 'num ' + rateClass(v)); });
      var add = el('button', 'add', '+');
      add.type = 'button';
      add.title = 'duzazeda にタブを追加';
      add.addEventListener('click', function () { createTabFor(p); });
      var last = el('td', '');
      last.appendChild(add);
      tr.appendChild(last);
      body.appendChild(tr);
    });
  }

  function draw() {
    $('area').textContent = '';
    $('tab-single').classList.toggle('active', activeTab === 'single');
    $('tab-pair').classList.toggle('active', activeTab === 'pair');
    $('single-filters').hidden = activeTab !== 'single';
    $('pair-filters').hidden = activeTab !== 'pair';
    if (activeTab === 'single') drawSingles();
    else drawPairs();
  }

  // ---- tab creation ----

  function createTabFor(p) {
    var token = currentToken;
    accountsReady.then(function () {
      if (accounts !== null && accounts.length > 0) return undefined;
      return A.fetchAccounts().then(function (list) { accounts = list; }).catch(function () { accounts = []; });
    }).then(function () {
      return A.createTab({
        name: token,
        account_id_a: A.accountFor(accounts, [baseId(p.a.id), p.a.id]),
        account_id_b: A.accountFor(accounts, [baseId(p.b.id), p.b.id]),
        product_type_a: A.productType(p.a.id, SPOT_IDS),
        product_type_b: A.productType(p.b.id, SPOT_IDS),
        exchange_a: p.a.id,
        exchange_b: p.b.id
      }, token);
    }).then(function (result) {
      A.tabToast(result, '✓ ' + token + ' (' + p.a.id + '-' + p.b.id + ') のタブを作成しました', TOAST_MS);
    });
  }

  // ---- start ----

  $('search').addEventListener('click', function () { search($('token').value.trim().toUpperCase()); });
  $('token').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') search($('token').value.trim().toUpperCase());
  });
  $('reload').addEventListener('click', function () { search(currentToken); });
  $('tab-single').addEventListener('click', function () { activeTab = 'single'; draw(); });
  $('tab-pair').addEventListener('click', function () { activeTab = 'pair'; draw(); });
  ['show-spot', 'show-perp', 'show-spot-spot', 'show-spot-perp', 'show-perp-perp'].forEach(function (id) {
    $(id).addEventListener('change', draw);
  });
  draw();

})();
