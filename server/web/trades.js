// The trade history page (trades.html): the stored trades, page by page.
(function () {
  'use strict';
  var PAGE_SIZE = 100;
  var REFRESH_MS = 10000;
  var COLUMNS = [
    { title: '日時', sort: 'date' }, { title: 'トークン', sort: 'token' }, { title: '取引所' },
    { title: '方向', sort: 'direction' }, { title: '注文数量', sort: 'order_size' }, { title: '約定数量' },
    { title: '注文価格' }, { title: '約定価格' }, { title: '注文Edge%', sort: 'order_edge' },
    { title: '約定Edge%', sort: 'fill_edge' }, { title: '手数料' }, { title: '損益(USDT)', sort: 'pnl_usdt' },
    { title: '損益(JPY)', sort: 'pnl_jpy' }, { title: 'エラー' }, { title: '状態' }
  ];
  var DIRECTIONS = {
    a_buy_b_sell: ['A買 B売', 'buy'],
    a_sell_b_buy: ['A売 B買', 'sell'],
    balancer_a_buy: ['バランサー A買', 'balancer'],
    balancer_a_sell: ['バランサー A売', 'balancer'],
    balancer_b_buy: ['バランサー B買', 'balancer'],
    balancer_b_sell: ['バランサー B売', 'balancer']
  };

  var rows = [];
  var total = 0;
  var page = 1;
  var sortKey = 'date';
  var sortDesc = true;
  var mode = 'all';
  try { mode = window.localStorage.getItem('tolvek_pnl_calc_mode') || 'all'; } catch (e) { mode = 'all'; }
  var allMode = mode === 'all';

  var el = TolvekRecords.el;
  var getJson = TolvekRecords.getJson;
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function tokenOf(r) { return r.token || r.tab_name || ''; }
  function pnlUsdt(r) { return num(allMode ? r.pnl_usdt_all : r.pnl_usdt); }
  function pnlJpy(r) { return num(allMode ? r.pnl_jpy_all : r.pnl_jpy); }
  function isBalancer(r) { return String(r.direction || '').indexOf('balancer') === 0; }
  function size(v) { return num(v).toFixed(10).replace(/\.?0+$/, '') || '0'; }
  function signed(v, digits) { return (v > 0 ? '+' : '') + v.toFixed(digits); }
  function tone(v) { return v > 0.001 ? 'pos' : v < -0.001 ? 'neg' : ''; }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function dateText(ms) {
    var d = new Date(ms);
    return two(d.getMonth() + 1) + '/' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' +
      two(d.getSeconds());
  }

  // A leg's order price, with the yen price as received for a bitbank leg.
  function orderPrice(r, leg) {
    var value = num(r['order_price_' + leg]);
    var raw = num(r['order_price_' + leg + '_raw']);
    if (r['exchange_' + leg] === 'bitbank' && raw !== 0 && raw !== value)
      return value.toFixed(2) + ' (¥' + raw.toFixed(0) + ')';
    return value.toFixed(2);
  }
  // A bitbank leg's fill price or fee is in yen: shown in USD with the yen value beside it.
  function yenAware(r, leg, value, digits) {
    value = num(value);
    var usdjpy = num(r.usdjpy);
    if (r['exchange_' + leg] === 'bitbank' && usdjpy > 0 && value !== 0)
      return (value / usdjpy).toFixed(digits) + ' (¥' + value.toFixed(0) + ')';
    return value.toFixed(digits);
  }
  function pair(a, b) { return 'A: ' + a + ' / B: ' + b; }

  function filtered() {
    var token = document.getElementById('token-filter').value;
    var period = Number(document.getElementById('period-filter').value || 0);
    var since = period > 0 ? Date.now() - period : null;
    return rows.filter(function (r) {
      if (token !== '' && tokenOf(r) !== token) return false;
      if (since !== null && num(r.timestamp_ms) < since) return false;
      return true;
    });
  }

  function sortValue(r) {
    switch (sortKey) {
      case 'token': return tokenOf(r);
      case 'direction': return String(r.direction || '');
      case 'order_size': return num(r.order_size);
      case 'order_edge': return num(r.order_edge_pct);
      case 'fill_edge': return num(r.fill_edge_pct);
      case 'pnl_usdt': return pnlUsdt(r);
      case 'pnl_jpy': return pnlJpy(r);
      default: return num(r.timestamp_ms);
    }
  }
  function sorted(list) {
    var copy = list.slice();
    copy.sort(function (x, y) {
      var a = sortValue(x);
      var b = sortValue(y);
      var c = typeof a === 'string' ? a.localeCompare(b) : a - b;
      return sortDesc ? -c : c;
    });
    return copy;
  }

  function renderHead() {
    var head = document.getElementById('trade-head');
    head.replaceChildren();
    COLUMNS.forEach(function (col) {
      var th = el('th', col.sort ? 'sortable' : '', col.title + (col.sort === sortKey ? (sortDesc ? ' ▼' : ' ▲') : ''));
      if (col.sort) {
        th.setAttribute('data-sort', col.sort);
        th.addEventListener('click', function () {
          if (sortKey === col.sort) {
            sortDesc = !sortDesc;
          } else {
            sortKey = col.sort;
            sortDesc = col.sort !== 'direction';
          }
          render();
        });
      }
      head.appendChild(th);
    });
  }

  function copyError(cell, text) {
    var shown = cell.textContent;
    function note(message, failed) {
      cell.textContent = message;
      cell.classList.toggle('neg', failed);
      setTimeout(function () {
        cell.textContent = shown;
        cell.classList.remove('neg');
      }, 1500);
    }
    var clip = navigator.clipboard;
    if (!clip) return note('コピーに失敗しました', true);
    clip.writeText(text).then(function () { note('コピーしました', false); }, function () { note('コピーに失敗しました', true); });
  }

  function rowElement(r) {
    var tr = el('tr');
    function td(text, className) {
      var cell = el('td', className || '', text);
      tr.appendChild(cell);
      return cell;
    }
    td(dateText(num(r.timestamp_ms)));
    td(tokenOf(r));
    td((r.exchange_a || '') + ' ↔ ' + (r.exchange_b || ''));
    var dirCell = td('');
    var dir = DIRECTIONS[r.direction];
    if (dir) dirCell.appendChild(el('span', 'badge ' + dir[1], dir[0]));
    else dirCell.textContent = r.direction || '';
    td(size(r.order_size));
    var fillCell = td(pair(size(r.fill_size_a), size(r.fill_size_b)));
    var fa = num(r.fill_size_a);
    var fb = num(r.fill_size_b);
    if (!isBalancer(r) && fa > 0 && fb > 0 && fa !== fb)
      fillCell.appendChild(el('span', 'warn hedged', ' (hedged: ' + size(Math.min(fa, fb)) + ')'));
    td(pair(orderPrice(r, 'a'), orderPrice(r, 'b')));
    td(pair(yenAware(r, 'a', r.fill_price_a, 2), yenAware(r, 'b', r.fill_price_b, 2)));
    td(num(r.order_edge_pct).toFixed(4) + '%');
    td(num(r.fill_edge_pct).toFixed(4) + '%');
    td(pair(yenAware(r, 'a', r.fee_a, 4), yenAware(r, 'b', r.fee_b, 4)));
    td(signed(pnlUsdt(r), 4), tone(pnlUsdt(r)));
    td(signed(pnlJpy(r), 0), tone(pnlJpy(r)));
    var error = r.error || '';
    var errCell = td(error, 'error-cell');
    if (error !== '') {
      errCell.title = 'クリックでコピー';
      errCell.style.cursor = 'pointer';
      errCell.addEventListener('click', function () { copyError(errCell, error); });
    }
    td(r.pending ? '未完了' : '確定', r.pending ? 'warn' : 'pos');
    return tr;
  }

  function render() {
    renderHead();
    var list = sorted(filtered());
    var filtering = document.getElementById('token-filter').value !== '' || document.getElementById('period-filter').value !== '';
    document.getElementById('filter-count').textContent = filtering ? '(' + list.length + '/' + rows.length + '件)' : '';
    var usdt = 0;
    var jpy = 0;
    list.forEach(function (r) { usdt += pnlUsdt(r); jpy += pnlJpy(r); });
    var sumUsdt = document.getElementById('sum-usdt');
    sumUsdt.textContent = signed(usdt, 4) + ' USDT';
    sumUsdt.className = tone(usdt);
    var sumJpy = document.getElementById('sum-jpy');
    sumJpy.textContent = signed(jpy, 0) + ' JPY';
    sumJpy.className = tone(jpy);
    document.getElementById('sum-count').textContent = String(list.length);

    var pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    if (page > pages) page = pages;
    if (page < 1) page = 1;
    var body = document.querySelector('#trades tbody');
    body.replaceChildren();
    list.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE).forEach(function (r) { body.appendChild(rowElement(r)); });
    document.getElementById('page-info').textContent = page + ' / ' + pages;
    document.getElementById('prev').disabled = page <= 1;
    document.getElementById('next').disabled = page >= pages;
    return list.length;
  }

  function rebuildTokens() {
    var select = document.getElementById('token-filter');
    var chosen = select.value;
    var seen = {};
    rows.forEach(function (r) { seen[tokenOf(r)] = true; });
    var tokens = Object.keys(seen).sort();
    select.replaceChildren();
    var all = el('option', '', 'すべて');
    all.value = '';
    select.appendChild(all);
    tokens.forEach(function (t) {
      var option = el('option', '', t);
      option.value = t;
      select.appendChild(option);
    });
    select.value = tokens.indexOf(chosen) >= 0 ? chosen : '';
  }

  function load() {
    var button = document.getElementById('refresh');
    button.disabled = true;
    button.textContent = '取得中...';
    return getJson('/api/trades?limit=100000&offset=0')
      .then(function (data) {
        rows = Array.isArray(data.trades) ? data.trades : [];
        total = typeof data.total === 'number' ? data.total : rows.length;
        rebuildTokens();
        var shown = render();
        document.getElementById('status').textContent =
          '最終更新: ' + new Date().toLocaleString() + ' — ' + shown + '件表示 / 全' + total + '件';
      }, function (e) {
        document.getElementById('status').textContent = 'エラー: ' + e.message;
      })
      .then(function () {
        button.disabled = false;
        button.textContent = '更新';
      });
  }

  document.getElementById('pnl-mode').textContent = allMode ? '全取引計算' : 'ヘッジのみ';
  document.getElementById('refresh').addEventListener('click', load);
  ['token-filter', 'period-filter'].forEach(function (id) {
    document.getElementById(id).addEventListener('change', function () {
      page = 1;
      render();
    });
  });
  document.getElementById('prev').addEventListener('click', function () { page -= 1; render(); });
  document.getElementById('next').addEventListener('click', function () { page += 1; render(); });
  renderHead();
  load();
  setInterval(load, REFRESH_MS);
})();
