// The simple price-comparison page (price-compare-lite.html), on price-compare-kit.js.
(function () {
  'use strict';
  var A = TolvekAnalysis;
  var P = TolvekPriceCompare;
  var el = A.el;
  var text = A.text;

  var ALL = '__all__';
  var HIDE_BLOCKED_KEY = 'tolvek_pclite_hide_blocked';
  var SPOT_IDS = TolvekPage.VENUES.SPOT_WITH_BINANCE_JAPAN;
  var TOKEN_ENDINGS = ['USDTM', 'USDT', 'USDC', 'USD', '_USDT_Perp', '_USD_Perp', '-USDT-SWAP'];
  var TOAST_MS = 2500;
  var BITGET_UTA_IDS = TolvekPage.VENUES.BITGET_UTA;

  // The last restrictions answer; null hides nothing.
  var blocks = null;

  function $(id) { return document.getElementById(id); }
  function isSpot(id) { return A.isSpotId(id, SPOT_IDS); }
  function tokenOf(value) { return A.stripQuote(value, TOKEN_ENDINGS).toUpperCase(); }
  function has(list, value) { return Array.isArray(list) && list.indexOf(value) >= 0; }
  function hasKey(map, key) {
    return map !== null && typeof map === 'object' && Object.prototype.hasOwnProperty.call(map, key);
  }

  function sideRestricted(id, symbol, underlying) {
    var b = blocks;
    if (id.indexOf('hyperliquid') >= 0 && has(b.hyperliquid_oi_capped, underlying.toUpperCase())) return true;
    if (id.indexOf('bybit') >= 0 && (has(b.bybit_prelaunch, symbol) || has(b.bybit_price_limit, symbol))) return true;
    if (id.indexOf('binance') >= 0 && (hasKey(b.binance_blocked, symbol) || has(b.binance_percent_price, symbol))) return true;
    if (id.indexOf('bitget') >= 0 && hasKey(b.bitget_blocked, symbol)) return true;
    return id.indexOf('kucoin') >= 0 && hasKey(b.kucoin_blocked, symbol);
  }
  function restricted(r) {
    if (blocks === null || typeof blocks !== 'object') return false;
    var u = text(r.underlying);
    return sideRestricted(r.pair.a.id, text(r.symbol_a), u) || sideRestricted(r.pair.b.id, text(r.symbol_b), u);
  }

  function delistingDate(ms) {
    var zone = blocks && typeof blocks.display_timezone === 'string' && blocks.display_timezone ? blocks.display_timezone : 'Asia/Tokyo';
    var options = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false, timeZoneName: 'short' };
    var format;
    try {
      format = new Intl.DateTimeFormat('ja-JP', Object.assign({ timeZone: zone }, options));
    } catch (e) {
      format = new Intl.DateTimeFormat('ja-JP', Object.assign({ timeZone: 'Asia/Tokyo' }, options));
    }
    var parts = {};
    format.formatToParts(new Date(ms)).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + '/' + parts.month + '/' + parts.day + ' ' + parts.hour + ':' + parts.minute + ' ' + parts.timeZoneName;
  }
  // The distinct dates of the announced delistings of both sides.
  function delistingNotes(r) {
    var notes = [];
    [[r.pair.a.id, r.symbol_a], [r.pair.b.id, r.symbol_b]].forEach(function (side) {
      var info = lookupDelistingInfoFromState(blocks, side[0], text(side[1]), isSpot(side[0]) ? 'SPOT' : 'USDT-FUTURES');
      if (!info) return;
      var at = Number(info.delisting_at_ms);
      var note = '※上場廃止予定（' + (at > 0 ? delistingDate(at) : '日付不明') + '）';
      if (notes.indexOf(note) < 0) notes.push(note);
    });
    return notes;
  }

  // Refuses a second simple-page tab of the token; a failed check lets the creation go on.
  function precheck(r) {
    var token = tokenOf(text(r.underlying));
    return A.getJson('/api/state').then(function (state) {
      var tabs = state && Array.isArray(state.tabs) ? state.tabs : [];
      var taken = tabs.some(function (t) {
        if (!t || (typeof t.page === 'string' ? t.page : 'pro') !== 'trade') return false;
        var own = tokenOf(text(t.symbol_a));
        if (own === '') own = text(t.name).toUpperCase();
        return own === token;
      });
      if (taken) A.toast(token + ' は既にタブが存在します', false, TOAST_MS);
      return !taken;
    }).catch(function () { return true; });
  }

  var hideBlocked = $('hide-blocked');
  try {
    hideBlocked.checked = window.localStorage.getItem(HIDE_BLOCKED_KEY) !== '0';
  } catch (e) {
    hideBlocked.checked = true;
  }

  P.start({
    refreshMs: 20000,
    sort: { key: 'edge1', dir: -1, abs: false },
    absKeys: ['best_edge'],
    legLabels: ['Spot', 'Futures'],
    setup: function () {
      return Promise.all([A.fetchAccounts(), A.getJson('/api/exchanges')]).then(function (loaded) {
        var accounts = loaded[0];
        var owned = function (id) { return accounts.some(function (a) { return a && a.exchange === id; }); };
        var venues = A.venueList(loaded[1], ['bitget', 'bitopro']).filter(function (v) {
          if (BITGET_UTA_IDS.indexOf(v.id) >= 0) return owned('bitget_uta');
          if (v.id === 'bybit_spot') return owned('bybit');
          return owned(v.id);
        });
        return { accounts: accounts, venues: venues };
      }).catch(function () {
        return { accounts: [], venues: [] };
      }).then(function (s) {
        var pairs = [];
        for (var i = 0; i < s.venues.length; i++) {
          for (var j = i + 1; j < s.venues.length; j++) {
            var a = s.venues[i];
            var b = s.venues[j];
            if (isSpot(a.id) === isSpot(b.id)) continue;
            pairs.push(isSpot(a.id) ? A.makePair(a, b) : A.makePair(b, a));
          }
        }
        return {
          accounts: s.accounts,
          pairs: pairs,
          combined: [[ALL, 'All（Edge TOP30）']],
          combinedPairs: function (value) { return value === ALL ? pairs : null; }
        };
      });
    },
    alongside: function () {
      return A.getJson('/api/symbol-blocks')
        .then(function (b) { blocks = b && typeof b === 'object' ? b : null; })
        .catch(function () { blocks = null; });
    },
    busy: function (on) {
      $('pair').disabled = on;
      $('wrap').classList.toggle('loading', on);
    },
    skipRefresh: function () {
      var focused = document.activeElement;
      return focused !== null && focused.tagName === 'SELECT';
    },
    hidden: function (r) { return hideBlocked.checked && restricted(r); },
    onControls: function (draw) {
      hideBlocked.addEventListener('change', function () {
        try {
          window.localStorage.setItem(HIDE_BLOCKED_KEY, hideBlocked.checked ? '1' : '0');
        } catch (e) {
          // storage refused: the choice holds for this visit
        }
        draw();
      });
    },
    columns: function (labelA, labelB) {
      return [
        { key: 'underlying', title: '銘柄' },
        { key: 'edge1', title: 'Edge1(%)', hint: labelA + '買 ' + labelB + '売' },
        { key: 'edge2', title: 'Edge2(%)', hint: labelA + '売 ' + labelB + '買' },
        { key: 'direction', title: '有利方向' },
        { title: '' }
      ];
    },
    drawRow: function (tr, r, combinedView) {
      var name = el('td', '');
      name.appendChild(el('b', '', text(r.underlying)));
      if (combinedView) name.appendChild(el('span', 'pair-tag', r.pair.label));
      delistingNotes(r).forEach(function (note) { name.appendChild(el('span', 'delisting-note', note)); });
      tr.appendChild(name);
      P.edgeCells(tr, r);
      P.directionCell(tr, r);
    },
    precheck: precheck,
    tabName: function (r) { return tokenOf(text(r.underlying)); },
    tabPage: 'trade',
    productType: function (id) { return A.productType(id, TolvekPage.VENUES.SPOT_PRODUCT_LITE); }
  });
})();
