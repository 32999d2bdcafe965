// The delisting notices page (delistings.html): the symbols the venues announced to delist.
(function () {
  'use strict';
  var REFRESH_MS = 30000;
  var SOON_MS = 6 * 3600000;
  var items = [];
  var zone = 'Asia/Tokyo';
  var loaded = false;

  var el = TolvekRecords.el;
  var getJson = TolvekRecords.getJson;
  function hasTime(item) { return typeof item.entry.delisting_at_ms === 'number' && isFinite(item.entry.delisting_at_ms); }

  function validZone(z) {
    try {
      new Intl.DateTimeFormat('en-US', { timeZone: z });
      return true;
    } catch (e) {
      return false;
    }
  }

  // YYYY/MM/DD HH:mm(zone) in the page's zone, 24-hour clock.
  function timeText(ms) {
    var d = new Date(ms);
    if (!isFinite(d.getTime())) return '日付不明';
    var parts = {};
    new Intl.DateTimeFormat('en-US', {
      timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
      hourCycle: 'h23', timeZoneName: 'short'
    }).formatToParts(d).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + '/' + parts.month + '/' + parts.day + ' ' + parts.hour + ':' + parts.minute + '(' + parts.timeZoneName + ')';
  }

  function remaining(ms, now) {
    var diff = ms - now;
    var minute = 60000;
    var hour = 3600000;
    var day = 86400000;
    if (diff < 0) {
      var ago = -diff;
      if (ago < hour) return Math.floor(ago / minute) + '分前';
      if (ago < day) return Math.floor(ago / hour) + '時間前';
      return Math.floor(ago / day) + '日前';
    }
    if (diff < minute) return 'まもなく';
    if (diff < hour) return Math.floor(diff / minute) + '分後';
    if (diff < day) return Math.floor(diff / hour) + '時間' + Math.floor((diff % hour) / minute) + '分後';
    return Math.floor(diff / day) + '日' + Math.floor((diff % day) / hour) + '時間後';
  }

  function webAddress(url) {
    if (typeof url !== 'string' || url === '') return null;
    try {
      var u = new URL(url);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  function render() {
    var source = document.getElementById('source-filter').value;
    var search = document.getElementById('search').value.toLowerCase();
    var hidePast = document.getElementById('hide-past').checked;
    var now = Date.now();
    var body = document.querySelector('#delistings tbody');
    body.replaceChildren();
    var shown = items.filter(function (item) {
      if (source !== '' && item.key !== source) return false;
      if (search !== '' && item.symbol.toLowerCase().indexOf(search) < 0) return false;
      if (hidePast && hasTime(item) && item.entry.delisting_at_ms < now) return false;
      return true;
    });
    shown.forEach(function (item) {
      var tr = el('tr');
      tr.appendChild(el('td', '', item.name));
      tr.appendChild(el('td', 'symbol', item.symbol));
      var when = hasTime(item) ? item.entry.delisting_at_ms : null;
      var tone = when === null ? '' : when < now ? 'muted' : when - now < SOON_MS ? 'soon' : '';
      tr.appendChild(el('td', 'time ' + tone, when === null ? '日付不明' : timeText(when)));
      tr.appendChild(el('td', 'remaining ' + tone, when === null ? '-' : remaining(when, now)));
      var link = el('td', 'announcement');
      var href = webAddress(item.entry.url);
      if (href !== null) {
        var a = el('a', '', item.entry.title === '上場廃止投票' ? '上場廃止投票' : '公式アナウンス');
        a.href = href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        link.appendChild(a);
      }
      tr.appendChild(link);
      body.appendChild(tr);
    });
    if (loaded) document.getElementById('empty').textContent = shown.length === 0 ? '該当する廃止予告銘柄はありません' : '';
  }

  function renderSummary(counts, autoBlock) {
    var summary = document.getElementById('summary');
    summary.replaceChildren();
    function item(label, value, className) {
      var span = el('span', 'item', label);
      span.appendChild(el('b', className || '', value));
      summary.appendChild(span);
    }
    item('合計:', String(items.length));
    DELISTING_REGISTRY.forEach(function (entry) { item(entry.name + ':', String(counts[entry.key] || 0)); });
    item('自動ブロック:', autoBlock ? 'ON' : 'OFF', autoBlock ? 'pos' : '');
    item('タイムゾーン:', zone);
  }

  function rebuildSources() {
    var select = document.getElementById('source-filter');
    var chosen = select.value;
    select.replaceChildren();
    var all = el('option', '', 'すべて');
    all.value = '';
    select.appendChild(all);
    DELISTING_REGISTRY.forEach(function (entry) {
      var option = el('option', '', entry.name);
      option.value = entry.key;
      select.appendChild(option);
    });
    select.value = DELISTING_REGISTRY.some(function (e) { return e.key === chosen; }) ? chosen : '';
  }

  function load() {
    return getJson('/api/symbol-blocks')
      .then(function (blocks) {
        var pending = blocks.pending_delistings || {};
        var next = [];
        var counts = {};
        DELISTING_REGISTRY.forEach(function (entry) {
          var table = Object.prototype.hasOwnProperty.call(pending, entry.key) ? pending[entry.key] : null;
          var symbols = table ? Object.keys(table) : [];
          counts[entry.key] = symbols.length;
          symbols.forEach(function (symbol) {
            next.push({ key: entry.key, name: entry.name, symbol: symbol, entry: table[symbol] || {} });
          });
        });
        next.sort(function (x, y) {
          var a = hasTime(x) ? x.entry.delisting_at_ms : -Infinity;
          var b = hasTime(y) ? y.entry.delisting_at_ms : -Infinity;
          return a === b ? 0 : a < b ? -1 : 1;
        });
        items = next;
        var z = blocks.display_timezone || 'Asia/Tokyo';
        zone = validZone(z) ? z : 'Asia/Tokyo';
        loaded = true;
        renderSummary(counts, !!blocks.block_announced_delisting);
        rebuildSources();
        render();
        document.getElementById('updated').textContent = '最終更新: ' + new Date().toLocaleString();
      }, function () {
        document.getElementById('empty').textContent = '読み込みに失敗しました';
      });
  }

  rebuildSources();
  ['source-filter', 'search', 'hide-past'].forEach(function (id) {
    var node = document.getElementById(id);
    node.addEventListener('input', render);
    node.addEventListener('change', render);
  });
  load();
  setInterval(load, REFRESH_MS);
})();
