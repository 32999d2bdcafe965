// What the two price-comparison pages share, under the one page-wide name TolvekPriceCompare: the
// fetch of one pair or of a combined view, the usable rows with their best edge and edge
// difference, the filters, sorting and counter, the edge and direction cells and the creation of a
// tab from a row. Each page hands in its venue set-up, columns, leading cells and its own rules.
var TolvekPriceCompare = (function () {
  'use strict';
  var A = TolvekAnalysis;
  var el = A.el;
  var num = A.num;
  var text = A.text;

  var TOAST_MS = 2500;

  function $(id) { return document.getElementById(id); }

  // Four non-zero prices, two real spreads, and not both edges against the trader.
  function usable(r) {
    var prices = [r.bid_a, r.ask_a, r.bid_b, r.ask_b].map(num);
    if (prices.some(function (p) { return p === 0; })) return false;
    if (prices[0] === prices[1] || prices[2] === prices[3]) return false;
    return !(num(r.edge1) < 0 && num(r.edge2) < 0);
  }
  function derive(r) {
    var e1 = num(r.edge1);
    var e2 = num(r.edge2);
    r.best_edge = Math.max(Math.abs(e1), Math.abs(e2));
    r.edge_diff = Math.abs(e1 + e2);
    return r;
  }

  function edgeClass(v) { return v > 0.0001 ? 'green' : v < -0.0001 ? 'red' : 'grey'; }
  function edgeCells(tr, r) {
    [num(r.edge1), num(r.edge2)].forEach(function (v) { A.cell(tr, A.fmtPct(v, 4), 'num ' + edgeClass(v)); });
  }
  function directionText(r) {
    var a = r.pair.a.label;
    var b = r.pair.b.label;
    if (num(r.edge1) > 0) return a + '買 ' + b + '売';
    if (num(r.edge2) > 0) return a + '売 ' + b + '買';
    return '--';
  }
  function directionCell(tr, r) {
    var td = el('td', '');
    var label = directionText(r);
    var kind = num(r.edge1) > 0 ? 'badge green' : num(r.edge2) > 0 ? 'badge red' : 'grey';
    td.appendChild(el('span', kind, label));
    tr.appendChild(td);
  }

  // The account of a venue id: the id itself, else the id of its account kind.
  function accountIds(id) {
    return [id, id.replace('_uta_usdc', '_uta').replace(/_(usdc|spot)$/, '')];
  }

  function start(page) {
    var setup = null;
    var rows = [];
    var shownPair = null;
    var combinedView = false;
    var sort = { key: page.sort.key, dir: page.sort.dir, abs: page.sort.abs };
    var fetchSeq = 0;

    function setStatus(message) { $('status').textContent = message; }
    function setBusy(on) {
      var button = $('refresh');
      button.disabled = on;
      button.textContent = on ? '取得中...' : '更新';
      if (page.busy) page.busy(on);
    }

    function fetchData() {
      var seq = ++fetchSeq;
      var value = $('pair').value;
      setBusy(true);
      var job = A.fetchView(value, setup.pairs, setup.combinedPairs, {
        combined: function (list) {
          return A.sortRows(list.filter(usable).map(derive), { key: 'best_edge', dir: -1, abs: false }, function (r, k) { return r[k]; });
        },
        each: derive
      });
      var extra = page.alongside ? page.alongside() : Promise.resolve();
      Promise.all([job, extra]).then(function (done) {
        if (seq !== fetchSeq) return;
        rows = done[0].rows;
        shownPair = done[0].pair;
        combinedView = shownPair === null;
        setStatus(A.viewStatus(done[0]));
        draw();
      }).catch(function (e) {
        if (seq === fetchSeq) setStatus(A.errorStatus(e));
      }).then(function () {
        if (seq === fetchSeq) setBusy(false);
      });
    }

    function visibleRows() {
      var filter = $('filter').value.trim().toLowerCase();
      var hideZero = $('hide-zero').checked;
      return rows.filter(function (r) {
        if (!usable(r)) return false;
        if (filter !== '' && text(r.underlying).toLowerCase().indexOf(filter) < 0) return false;
        if (hideZero && r.best_edge < 0.001) return false;
        return !(page.hidden && page.hidden(r));
      });
    }

    function onSort(key) {
      A.toggleSort(sort, key,
        function (k) { return k === 'underlying' || k === 'direction' ? 1 : -1; },
        function (k) { return page.absKeys.indexOf(k) >= 0; });
      draw();
    }

    function draw() {
      var labels = combinedView || shownPair === null ? page.legLabels : [shownPair.a.label, shownPair.b.label];
      A.drawHead($('head'), page.columns(labels[0], labels[1]), sort, onSort);
      var shown = A.sortRows(visibleRows(), sort, function (r, k) {
        if (k === 'direction') return directionText(r);
        if (k === 'underlying') return text(r.underlying);
        return r[k];
      });
      var body = $('rows');
      body.textContent = '';
      shown.forEach(function (r) {
        var tr = el('tr');
        page.drawRow(tr, r, combinedView);
        var add = el('button', 'add', '+');
        add.type = 'button';
        add.title = text(r.underlying) + 'のタブを作成';
        add.addEventListener('click', function () { createTabFor(r); });
        var last = el('td', '');
        last.appendChild(add);
        tr.appendChild(last);
        body.appendChild(tr);
      });
      $('count').textContent = shown.length + ' / ' + rows.filter(usable).length + ' ペア表示';
    }

    function createTabFor(r) {
      var underlying = text(r.underlying);
      var pair = r.pair;
      var check = page.precheck ? page.precheck(r) : Promise.resolve(true);
      check.then(function (go) {
        if (!go) return undefined;
        var known = setup.accounts.length > 0 ? Promise.resolve(setup.accounts) : A.fetchAccounts().catch(function () { return []; });
        return known.then(function (accounts) {
          setup.accounts = accounts;
          var idA = A.accountFor(accounts, accountIds(pair.a.id));
          var idB = A.accountFor(accounts, accountIds(pair.b.id));
          if (idA === '' || idB === '') {
            var missing = [];
            if (idA === '') missing.push('口座A(' + pair.a.id + ')');
            if (idB === '') missing.push('口座B(' + pair.b.id + ')');
            A.toast('✗ 口座未解決: ' + missing.join(', ') + ' - 該当する登録口座がありません', false, TOAST_MS);
            return undefined;
          }
          var body = {
            name: page.tabName(r),
            symbol_a: text(r.symbol_a),
            symbol_b: text(r.symbol_b),
            account_id_a: idA,
            account_id_b: idB,
            product_type_a: page.productType(pair.a.id),
            product_type_b: page.productType(pair.b.id),
            exchange_a: pair.a.id,
            exchange_b: pair.b.id
          };
          if (page.tabPage) body.page = page.tabPage;
          return A.createTab(body).then(function (result) {
            A.tabToast(result, '✓ ' + underlying + ' のタブを作成しました', TOAST_MS);
          });
        });
      });
    }

    $('pair').addEventListener('change', fetchData);
    $('refresh').addEventListener('click', fetchData);
    $('filter').addEventListener('input', draw);
    $('hide-zero').addEventListener('change', draw);
    if (page.onControls) page.onControls(draw);
    page.setup().then(function (s) {
      setup = s;
      A.fillPairSelect($('pair'), s.combined, s.pairs);
      fetchData();
      setInterval(function () { if (!page.skipRefresh || !page.skipRefresh()) fetchData(); }, page.refreshMs);
    });
  }

  return { start: start, usable: usable, edgeCells: edgeCells, directionCell: directionCell };
})();
