// The portfolio page (portfolio.html): the tabs by group with their positions.
(function () {
  'use strict';

  var GROUPS_KEY = 'tolvek_portfolio_groups';
  var POLL_MS = 2000;
  var FIAT_CURRENCIES = ['USDT', 'USDC', 'USD', 'JPY', 'TWD', 'EUR', 'BUSD', 'DAI', 'TUSD', 'FDUSD'];
  var VENUE_NAMES = {
    grvt: 'GRVT', bitget: 'Bitget', bitget_uta: 'Bitget UTA', bybit: 'Bybit', bitbank: 'bitbank',
    kucoin_perp: 'KuCoin', binance_perp: 'Binance', binance_japan: 'Binance JP', hyperliquid: 'Hyperliquid', okx: 'OKX'
  };
  var COLOURED = ['grvt', 'bitget', 'bitget_uta', 'bybit', 'bitbank'];

  var snapshot = null;
  var activeGroupId = '_all';
  var $ = function (id) { return document.getElementById(id); };

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  // 0 prints "0"; by default 2 decimals from 100 up, 4 from 1 up, 8 below; trailing zeros dropped.
  function fmtNum(n, decimals) {
    n = num(n);
    if (n === 0) return '0';
    var a = Math.abs(n);
    var d = decimals !== undefined ? decimals : (a >= 100 ? 2 : a >= 1 ? 4 : 8);
    return n.toLocaleString('en-US', { minimumFractionDigits: 0, maximumFractionDigits: d });
  }
  window.fmtNum = fmtNum;

  function el(tag, props, children) {
    var node = document.createElement(tag);
    if (props) for (var k in props) if (Object.prototype.hasOwnProperty.call(props, k)) node[k] = props[k];
    (children || []).forEach(function (c) {
      node.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
    });
    return node;
  }

  function loadGroups() {
    try {
      var groups = JSON.parse(window.localStorage.getItem(GROUPS_KEY));
      return Array.isArray(groups) ? groups : [];
    } catch (e) {
      return [];
    }
  }
  function storeGroups(groups) {
    try {
      window.localStorage.setItem(GROUPS_KEY, JSON.stringify(groups));
    } catch (e) {
      // storage refused: the server copy below is still sent
    }
  }
  function groupAccounts(group) { return group && Array.isArray(group.accounts) ? group.accounts : []; }

  function isFiat(currency) { return FIAT_CURRENCIES.indexOf(String(currency || '').toUpperCase()) >= 0; }
  function venueName(id) { return Object.prototype.hasOwnProperty.call(VENUE_NAMES, id) ? VENUE_NAMES[id] : String(id); }
  function badge(exchange) {
    return el('span', { className: 'badge' + (COLOURED.indexOf(exchange) >= 0 ? ' ' + exchange : ''), textContent: venueName(exchange) });
  }
  function accountsOf(state) { return state && Array.isArray(state.accounts) ? state.accounts : []; }

  function chosenAccounts() {
    var all = accountsOf(snapshot);
    var groups = loadGroups();
    var group = null;
    if (activeGroupId !== '_all') {
      group = groups.filter(function (g) { return g && g.id === activeGroupId; })[0] || null;
      if (group === null) activeGroupId = '_all';
    }
    var chosen = group === null ? all.slice() : all.filter(function (a) { return groupAccounts(group).indexOf(a.account_id) >= 0; });
    // Stable: accounts of one venue keep the snapshot's order.
    return chosen.map(function (a, i) { return { a: a, i: i }; })
      .sort(function (x, y) { return String(x.a.exchange).localeCompare(String(y.a.exchange)) || x.i - y.i; })
      .map(function (x) { return x.a; });
  }

  function signed(value, decimals, suffix) {
    var v = num(value);
    return el('span', { className: v >= 0 ? 'pos' : 'neg', textContent: (v >= 0 ? '+' : '') + fmtNum(v, decimals) + (suffix || '') });
  }
  function pnlCell(value) {
    var v = num(value);
    if (v === 0) return el('td', { textContent: '--' });
    return el('td', { className: v > 0 ? 'pos' : 'neg', textContent: (v > 0 ? '+' : '') + fmtNum(v) });
  }

  function renderTabs() {
    var tabs = $('tabs');
    tabs.textContent = '';
    var all = [{ id: '_all', name: '全体' }].concat(loadGroups().filter(function (g) { return g && typeof g.id === 'string'; }));
    all.forEach(function (g) {
      var b = el('button', { type: 'button', textContent: String(g.name), className: g.id === activeGroupId ? 'active' : '' });
      b.addEventListener('click', function () {
        activeGroupId = g.id;
        render();
      });
      tabs.appendChild(b);
    });
    var edit = el('button', { type: 'button', textContent: '編集', className: 'edit' });
    edit.addEventListener('click', openEditor);
    tabs.appendChild(edit);
  }

  function renderSummary(accounts) {
    var usdjpy = num(snapshot.usdjpy_rate);
    var usdtwd = num(snapshot.usdtwd_rate);
    var total = 0, pnl = 0, usdt = 0, jpy = 0, twd = 0, positions = 0;
    accounts.forEach(function (a) {
      (Array.isArray(a.balances) ? a.balances : []).forEach(function (b) {
        var c = String(b.currency || '').toUpperCase();
        var eq = num(b.equity);
        if (c === 'USDT') { total += eq; pnl += num(b.unrealized_pnl); usdt += eq; }
        else if (c === 'USD') { total += eq; pnl += num(b.unrealized_pnl); }
        else if (c === 'JPY') { jpy += eq; if (usdjpy > 0) total += eq / usdjpy; }
        else if (c === 'TWD') { twd += eq; if (usdtwd > 0) total += eq / usdtwd; }
      });
      positions += Array.isArray(a.positions) ? a.positions.length : 0;
    });
    var summary = $('summary');
    summary.textContent = '';
    function item(label, content) {
      summary.appendChild(el('div', {}, [el('span', { className: 'label', textContent: label }), content]));
    }
    item('総資産（概算）:', el('span', { className: 'total', textContent: fmtNum(total, 2) + ' USDT' + (usdjpy > 0 ? ' / ¥' + fmtNum(total * usdjpy, 0) : '') }));
    item('JPY:', el('span', { textContent: '¥' + fmtNum(jpy, 0) }));
    if (twd > 0) item('TWD:', el('span', { textContent: 'NT$' + fmtNum(twd, 0) }));
    item('USDT:', el('span', { textContent: fmtNum(usdt, 2) }));
    item('未実現損益:', signed(pnl, 2, ' USDT'));
    item('ポジション数:', el('span', { textContent: String(positions) }));
    item('口座数:', el('span', { textContent: String(accounts.length) }));
  }

  function table(headers, rows) {
    return el('table', {}, [
      el('thead', {}, [el('tr', {}, headers.map(function (h) { return el('th', { textContent: h }); }))]),
      el('tbody', {}, rows)
    ]);
  }

  function card(a) {
    var balances = Array.isArray(a.balances) ? a.balances : [];
    var fiat = balances.filter(function (b) { return isFiat(b.currency); });
    var spot = balances.filter(function (b) { return !isFiat(b.currency) && num(b.equity) > 0; });
    var positions = Array.isArray(a.positions) ? a.positions : [];
    var parts = [el('div', { className: 'card-head' }, [badge(a.exchange), el('span', { className: 'label', textContent: String(a.label || '') })])];

    parts.push(el('h3', { textContent: '残高' }));
    parts.push(fiat.length === 0 ? el('div', { className: 'none', textContent: '残高なし' }) :
      table(['通貨', '資産額', '利用可能', '未実現損益'], fiat.map(function (b) {
        return el('tr', {}, [el('td', { textContent: String(b.currency) }), el('td', { textContent: fmtNum(b.equity) }),
          el('td', { textContent: fmtNum(b.available) }), pnlCell(b.unrealized_pnl)]);
      })));

    parts.push(el('h3', { textContent: '現物' }));
    parts.push(spot.length === 0 ? el('div', { className: 'none', textContent: '現物なし' }) :
      table(['通貨', '数量', '利用可能'], spot.map(function (b) {
        return el('tr', {}, [el('td', { textContent: String(b.currency) }), el('td', { textContent: fmtNum(b.equity) }),
          el('td', { textContent: fmtNum(b.available) })]);
      })));

    parts.push(el('h3', { textContent: 'ポジション' }));
    parts.push(positions.length === 0 ? el('div', { className: 'none', textContent: 'ポジションなし' }) :
      table(['銘柄', '方向', '数量', '参入価格', '実現PnL', '未実現PnL', '合計PnL', '清算価格', 'レバレッジ'], positions.map(function (p) {
        var realized = num(p.realized_pnl);
        var unrealized = num(p.unrealized_pnl);
        var totalCell = pnlCell(realized + unrealized);
        totalCell.style.fontWeight = 'bold';
        var long = p.side === 'long';
        var leverage = num(p.leverage);
        return el('tr', {}, [
          el('td', { textContent: String(p.symbol) }),
          el('td', { className: long ? 'pos' : 'neg', textContent: long ? 'Long' : 'Short' }),
          el('td', { textContent: fmtNum(p.size) }),
          el('td', { textContent: fmtNum(p.entry_price) }),
          pnlCell(realized), pnlCell(unrealized), totalCell,
          el('td', { textContent: num(p.liquidation_price) > 0 ? fmtNum(p.liquidation_price) : '--' }),
          el('td', { textContent: (leverage !== 0 ? String(leverage) : '--') + 'x' })
        ]);
      })));
    return el('div', { className: 'card' }, parts);
  }

  function render() {
    renderTabs();
    if (snapshot === null) return;
    var accounts = chosenAccounts();
    renderTabs();  // the active group may have fallen back to 全体
    renderSummary(accounts);
    var cards = $('cards');
    cards.textContent = '';
    if (accounts.length === 0) {
      cards.appendChild(el('div', { className: 'none', textContent: activeGroupId === '_all' ?
        '口座が登録されていません。口座管理画面で口座を追加してください。' :
        'このグループに口座が割り当てられていません。「編集」から口座を追加してください。' }));
      return;
    }
    accounts.forEach(function (a) { cards.appendChild(card(a)); });
  }

  function refresh() {
    TolvekRecords.getJson('/api/state')
      .then(function (state) {
        snapshot = state;
        render();
      })
      .catch(function () {
        var cards = $('cards');
        cards.textContent = '';
        cards.appendChild(el('div', { className: 'error', textContent: 'サーバーに接続できません' }));
      });
  }

  // ---- the group editor ----

  function openEditor() {
    var working = JSON.parse(JSON.stringify(loadGroups())).filter(function (g) { return g && typeof g === 'object'; });
    working.forEach(function (g) { if (!Array.isArray(g.accounts)) g.accounts = []; });
    var overlay = $('editor');
    function close() {
      overlay.className = '';
      overlay.textContent = '';
    }
    function draw() {
      overlay.textContent = '';
      var list = el('div', { className: 'groups' });
      working.forEach(function (g, gi) {
        var name = el('input', { type: 'text', value: typeof g.name === 'string' ? g.name : '', placeholder: 'グループ名', className: 'group-name' });
        name.addEventListener('input', function () { g.name = name.value; });
        var del = el('button', { type: 'button', textContent: '削除', className: 'group-delete' });
        del.addEventListener('click', function () {
          working.splice(gi, 1);
          draw();
        });
        var chips = el('div', { className: 'chips' });
        var accounts = accountsOf(snapshot);
        if (accounts.length === 0) chips.appendChild(el('span', { className: 'none', textContent: '口座なし' }));
        accounts.forEach(function (a) {
          var on = g.accounts.indexOf(a.account_id) >= 0;
          var chip = el('button', { type: 'button', className: 'chip' + (on ? ' on' : '') }, [badge(a.exchange), ' ', String(a.label || '')]);
          chip.dataset.account = String(a.account_id);
          chip.addEventListener('click', function () {
            var at = g.accounts.indexOf(a.account_id);
            if (at >= 0) g.accounts.splice(at, 1);
            else g.accounts.push(a.account_id);
            draw();
          });
          chips.appendChild(chip);
        });
        list.appendChild(el('div', { className: 'group-edit' }, [el('div', { className: 'row' }, [name, del]), chips]));
      });
      var add = el('button', { type: 'button', textContent: '+ グループ追加', className: 'group-add' });
      add.addEventListener('click', function () {
        working.push({ id: 'g' + Date.now(), name: '', accounts: [] });
        draw();
        setTimeout(function () {
          var names = overlay.querySelectorAll('input.group-name');
          if (names.length > 0) names[names.length - 1].focus();
        }, 50);
      });
      var cancel = el('button', { type: 'button', textContent: 'キャンセル', className: 'cancel' });
      cancel.addEventListener('click', close);
      var save = el('button', { type: 'button', textContent: '保存', className: 'save' });
      save.addEventListener('click', function () {
        var kept = working.filter(function (g) { return typeof g.name === 'string' && g.name.trim() !== ''; });
        storeGroups(kept);
        TolvekRecords.fetchWithin('/api/asset-notify/settings', {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ groups: kept })
        }, function () {}).catch(function () {});
        close();
        if (!kept.some(function (g) { return g.id === activeGroupId; })) activeGroupId = '_all';
        render();
      });
      var dialog = el('div', { className: 'dialog' }, [el('h2', { textContent: '資産グループ編集' }), list, add,
        el('div', { className: 'actions' }, [cancel, save])]);
      overlay.appendChild(dialog);
    }
    overlay.onclick = function (e) { if (e.target === overlay) close(); };
    overlay.className = 'open';
    draw();
  }

  renderTabs();
  TolvekRecords.getJson('/api/asset-notify/settings')
    .then(function (settings) {
      if (settings && Array.isArray(settings.groups) && settings.groups.length > 0) storeGroups(settings.groups);
    })
    .catch(function () {})
    .then(function () {
      renderTabs();
      refresh();
      setInterval(refresh, POLL_MS);
    });
})();
