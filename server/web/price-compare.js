// The full price-comparison page (price-compare.html), on price-compare-kit.js.
(function () {
  'use strict';
  var A = TolvekAnalysis;
  var P = TolvekPriceCompare;
  var el = A.el;
  var text = A.text;

  var ALL = '__all__';
  var ALL_SPOT = '__all_spot__';

  var SPOT_IDS = TolvekPage.VENUES.SPOT;
  function isSpot(id) { return A.isSpotId(id, SPOT_IDS); }

  P.start({
    refreshMs: 10000,
    sort: { key: 'best_edge', dir: -1, abs: true },
    absKeys: ['edge1', 'edge2', 'best_edge'],
    legLabels: ['Leg1', 'Leg2'],
    setup: function () {
      return Promise.all([A.loadVenues(['bitget']), A.fetchAccounts().catch(function () { return []; })])
        .then(function (loaded) {
          var venues = loaded[0];
          var pairs = A.pairsOf(venues, function () { return true; });
          return {
            accounts: loaded[1],
            pairs: pairs,
            combined: [[ALL, 'All（Edge TOP30）'], [ALL_SPOT, 'All（Edge TOP30、Spotあり）']],
            combinedPairs: function (value) {
              if (value === ALL) return A.pairsOf(venues, function (a, b) { return !isSpot(a.id) && !isSpot(b.id); });
              return value === ALL_SPOT ? pairs : null;
            }
          };
        });
    },
    columns: function (labelA, labelB) {
      return [
        { key: 'underlying', title: '銘柄' },
        { key: 'bid_a', title: labelA + ' Bid' },
        { key: 'ask_a', title: labelA + ' Ask' },
        { key: 'bid_b', title: labelB + ' Bid' },
        { key: 'ask_b', title: labelB + ' Ask' },
        { key: 'edge1', title: 'Edge1(%)' },
        { key: 'edge2', title: 'Edge2(%)' },
        { key: 'edge_diff', title: 'Edge差(%)' },
        { key: 'direction', title: '有利方向' },
        { title: '' }
      ];
    },
    drawRow: function (tr, r, combinedView) {
      var name = el('td', '');
      name.appendChild(el('b', '', text(r.underlying)));
      if (combinedView) name.appendChild(el('span', 'pair-tag', r.pair.label));
      tr.appendChild(name);
      ['bid_a', 'ask_a', 'bid_b', 'ask_b'].forEach(function (k) { A.cell(tr, A.fmtPrice(r[k]), 'num'); });
      P.edgeCells(tr, r);
      A.cell(tr, A.fmtPct(r.edge_diff, 4), 'num');
      P.directionCell(tr, r);
    },
    tabName: function (r) { return A.stripQuote(text(r.underlying), ['USDTM', 'USDT', 'USDC', 'USD', '-USDT-SWAP']); },
    productType: function (id) { return A.productType(id, ['bitbank']); }
  });
})();
