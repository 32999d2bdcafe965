// The funding-rate screener page (fr-screener.html), on the analysis kit.
(function () {
  'use strict';
  var A = TolvekAnalysis;
  var el = A.el;
  var num = A.num;
  var text = A.text;

  var REFRESH_MS = 10000;
  var DEFAULT_THRESHOLD = 90;

  var rows = [];
  var fetchedAt = '';
  var fetchedVenue = '';
  var sort = { key: 'cap_a', dir: 1, abs: false };
  var fetchSeq = 0;

  function $(id) { return document.getElementById(id); }

  function threshold() {
    var raw = $('threshold').value.trim();
    var v = Number(raw);
    return raw === '' || !isFinite(v) ? DEFAULT_THRESHOLD : v;
  }

  // Where a rate stands against its lower cap, in percent: 0 without a negative cap.
  function capRatio(rate, cap) {
    var c = num(cap);
    return cap !== undefined && cap !== null && c < 0 ? num(rate) / c * 100 : 0;
  }

  function derive(r) {
    var diff = num(r.fr_a) - num(r.fr_b);
    return {
      row: r,
      underlying: text(r.underlying),
      fr_a: num(r.fr_a),
      fr_b: num(r.fr_b),
      cap_lower_a: r.fr_cap_lower_a,
      cap_lower_b: r.fr_cap_lower_b,
      cap_a: capRatio(r.fr_a, r.fr_cap_lower_a),
      cap_b: capRatio(r.fr_b, r.fr_cap_lower_b),
      interval_a: num(r.interval_hours_a),
      interval_b: num(r.interval_hours_b),
      fr_diff: diff,
      edge1: num(r.edge1),
      edge2: num(r.edge2),
      opportunity: diff * 100 - num(r.edge1)
    };
  }

  function setStatus(message) { $('status').textContent = message; }

  function fetchData() {
    var seq = ++fetchSeq;
    var venue = $('venue-b').value;
    setStatus('取得中...');
    A.fetchCompare('bybit', venue).then(function (list) {
      if (seq !== fetchSeq) return;
      rows = list.map(derive);
      fetchedAt = A.localTime();
      fetchedVenue = venue;
      draw();
    }).catch(function (e) {
      if (seq === fetchSeq) setStatus(A.errorStatus(e));
    });
  }

  function signCell(tr, value) { A.cell(tr, A.fmtPct(value * 100, 4), 'num ' + (value < 0 ? 'red' : 'green')); }
  function edgeCell(tr, value) { A.cell(tr, A.fmtPct(value, 4), 'num ' + (value < 0 ? 'red' : 'green')); }
  function capCell(tr, cap) {
    A.cell(tr, cap === undefined || cap === null ? '--' : A.fmtPct(num(cap) * 100, 3), 'num');
  }
  function ratioCell(tr, ratio, limit) {
    A.cell(tr, ratio.toFixed(1), 'num ' + (ratio >= 100 ? 'cap-full' : ratio >= limit ? 'cap-near' : ''));
  }

  function onSort(key) {
    A.toggleSort(sort, key, function () { return 1; }, function () { return false; });
    draw();
  }

  function draw() {
    var limit = threshold();
    $('threshold-text').textContent = String(limit);
    var showAll = $('show-all').checked;
    var shown = rows.filter(function (d) { return showAll || (d.cap_a >= limit && d.fr_diff * 100 < d.edge1); });
    var status = '最終更新: ' + fetchedAt + ' | ' + rows.length + '銘柄取得 | B=' + fetchedVenue;
    if (!showAll) status += ' | ' + shown.length + '/' + rows.length + '銘柄がフィルタ条件に合致';
    if (fetchedAt !== '') setStatus(status);
    A.drawHead($('head'), [
      { key: 'underlying', title: '銘柄' },
      { key: 'fr_a', title: 'A FR(次回)' },
      { key: 'cap_lower_a', title: 'A Cap' },
      { key: 'cap_a', title: 'A Cap比率' },
      { key: 'interval_a', title: '間隔A' },
      { key: 'fr_b', title: 'B FR(次回)' },
      { key: 'cap_lower_b', title: 'B Cap' },
      { key: 'cap_b', title: 'B Cap比率' },
      { key: 'interval_b', title: '間隔B' },
      { key: 'fr_diff', title: 'FR差(次回)' },
      { key: 'edge1', title: 'Edge1(A買B売)' },
      { key: 'edge2', title: 'Edge2(A売B買)' },
      { key: 'opportunity', title: '機会' }
    ], sort, onSort);
    A.sortRows(shown, sort, function (d, k) { return d[k]; });
    var body = $('rows');
    body.textContent = '';
    shown.forEach(function (d) {
      var tr = el('tr');
      var name = el('td', '');
      name.appendChild(el('b', '', d.underlying));
      tr.appendChild(name);
      signCell(tr, d.fr_a);
      capCell(tr, d.cap_lower_a);
      ratioCell(tr, d.cap_a, limit);
      A.cell(tr, d.interval_a + 'h', 'num');
      signCell(tr, d.fr_b);
      capCell(tr, d.cap_lower_b);
      ratioCell(tr, d.cap_b, limit);
      A.cell(tr, d.interval_b + 'h', 'num');
      signCell(tr, d.fr_diff);
      edgeCell(tr, d.edge1);
      edgeCell(tr, d.edge2);
      edgeCell(tr, d.opportunity);
      body.appendChild(tr);
    });
  }

  $('venue-b').addEventListener('change', fetchData);
  $('threshold').addEventListener('input', draw);
  $('show-all').addEventListener('change', draw);
  $('refresh').addEventListener('click', fetchData);
  draw();
  fetchData();
  setInterval(fetchData, REFRESH_MS);
})();
