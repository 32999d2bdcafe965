// The administrator settings page (admin-settings.html).
(function () {
  'use strict';
  var el = TolvekRecords.el;
  var getJson = TolvekRecords.getJson;
  var kit = TolvekSettings;
  var sounds = TolvekSounds;
  var toast = kit.toast;
  var $ = function (id) { return document.getElementById(id); };

  var ORDER_SETTINGS_MATRIX = [
    { label: 'Bybit', id: 'bybit', ioc: true, rows: [
      ['USDT-FUTURES', 'Linear (USDT-Margined)'], ['USDC-FUTURES', 'Linear (USDC-Margined)'], ['SPOT', 'Spot']] },
    { label: 'Hyperliquid', id: 'hyperliquid', ioc: true, rows: [['USDT-FUTURES', 'Perp'], ['SPOT', 'Spot']] },
    { label: 'GRVT', id: 'grvt', ioc: false, rows: [['USDT-FUTURES', 'Perp']] },
    { label: 'Bitget Classic', id: 'bitget', ioc: false, rows: [
      ['SPOT', 'Spot'], ['USDT-FUTURES', 'Mix USDT-Futures'], ['USDC-FUTURES', 'Mix USDC-Futures'],
      ['COIN-FUTURES', 'Mix Coin-Futures']] },
    { label: 'Bitget UTA', id: 'bitget_uta', ioc: false, rows: [
      ['SPOT', 'Spot'], ['USDT-FUTURES', 'USDT-Futures'], ['USDC-FUTURES', 'USDC-Futures'],
      ['COIN-FUTURES', 'Coin-Futures']] },
    { label: 'Binance Perp', id: 'binance_perp', ioc: true, rows: [['USDT-FUTURES', 'USDS-M Perp']] },
    { label: 'Binance PM', id: 'binance_pm', ioc: true, rows: [
      ['USDT-FUTURES', 'UM (USDT-FUTURES)'], ['SPOT', 'Margin Spot']] },
    { label: 'Binance Spot', id: 'binance_spot', ioc: true, rows: [['SPOT', 'Spot']] },
    { label: 'Binance Japan', id: 'binance_japan', ioc: true, rows: [['SPOT', 'Spot']] },
    { label: 'OKX', id: 'okx', ioc: false, rows: [['USDT-FUTURES', 'SWAP']] },
    { label: 'KuCoin Perp', id: 'kucoin_perp', ioc: true, rows: [['USDT-FUTURES', 'Futures']] },
    { label: 'CoinW', id: 'coinw', ioc: false, rows: [['USDT-FUTURES', 'Perp']] },
    { label: 'BitoPro', id: 'bitopro', ioc: false, rows: [['SPOT', 'Spot']] },
    { label: 'bitbank', id: 'bitbank', ioc: false, rows: [['SPOT', 'Spot']] }
  ];
  var DEFAULT_SOUND = 'default';
  var DEFAULT_THRESHOLD = 1.0;
  var MIN_THRESHOLD = 0.1;
  var DEFAULT_DEPTH = 25;
  var ADMIN_RELOAD_MS = 500;
  var PNL_LABELS = { all: '片側約定も含め全て計算', hedged: 'ヘッジ数量のみ計算' };

  var storageGet = kit.storageGet;
  var storageSet = kit.storageSet;

  // ---- tabs ----

  Array.prototype.forEach.call(document.querySelectorAll('.tabs button'), function (button) {
    button.addEventListener('click', function () {
      Array.prototype.forEach.call(document.querySelectorAll('.tabs button'), function (b) {
        b.classList.toggle('active', b === button);
        $(b.dataset.panel).classList.toggle('shown', b === button);
      });
    });
  });

  // ---- switches kept in this browser ----

  function bindSwitch(id, key, onText, offText, after) {
    var input = $(id);
    input.checked = storageGet(key) === 'true';
    input.addEventListener('change', function () {
      storageSet(key, input.checked ? 'true' : 'false');
      toast(input.checked ? onText : offText, false);
      if (after) after();
    });
  }
  bindSwitch('manual_order_enabled', 'tolvek_manual_order_enabled', '手動発注ボタンを有効にしました', '手動発注ボタンを無効にしました');
  bindSwitch('edge_mark_alert', 'tolvek_edge_mark_alert', 'Edge_mark乖離アラートを有効にしました', 'Edge_mark乖離アラートを無効にしました');
  // The sidebar is drawn at page load: a reload shows the new set of entries.
  bindSwitch('admin_mode', 'tolvek_admin_mode', '管理者モードを有効にしました', '管理者モードを無効にしました', function () {
    setTimeout(function () { window.location.reload(); }, ADMIN_RELOAD_MS);
  });

  // A percentage as the field and the key hold it: whole numbers keep one decimal ("1.0").
  function percentText(v) {
    return Number.isInteger(v) ? v.toFixed(1) : String(v);
  }
  $('edge_mark_threshold').value = percentText(kit.decimalOf(storageGet('tolvek_edge_mark_threshold'), DEFAULT_THRESHOLD));
  $('edge_mark_threshold').addEventListener('change', function () {
    var v = percentText(Math.max(MIN_THRESHOLD, kit.decimalOf(this.value, DEFAULT_THRESHOLD)));
    storageSet('tolvek_edge_mark_threshold', v);
    this.value = v;
    toast('しきい値を ' + v + '% に設定しました', false);
  });

  // ---- sounds ----

  function chosenSound() {
    var key = storageGet('tolvek_edge_mark_sound');
    return key === null || key === '' ? DEFAULT_SOUND : key;
  }

  function rebuildSounds() {
    var select = $('edge_mark_sound');
    var names = sounds.names();
    select.textContent = '';
    var beep = el('option', null, 'デフォルト（ビープ音）');
    beep.value = DEFAULT_SOUND;
    select.appendChild(beep);
    names.forEach(function (key) {
      var option = el('option', null, key);
      option.value = key;
      select.appendChild(option);
    });
    var chosen = chosenSound();
    select.value = names.indexOf(chosen) >= 0 ? chosen : DEFAULT_SOUND;

    var list = $('sound_list');
    list.textContent = '';
    names.forEach(function (key) {
      var del = el('button', 'sound-delete', '削除');
      del.type = 'button';
      del.addEventListener('click', function () { deleteSound(key); });
      var row = el('div', 'sound-row');
      row.dataset.key = key;
      row.appendChild(el('span', 'name', key));
      row.appendChild(del);
      list.appendChild(row);
    });
  }

  function deleteSound(key) {
    try {
      sounds.remove(key);
    } catch (e) {
      toast('保存に失敗しました', true);
      return;
    }
    if (chosenSound() === key) storageSet('tolvek_edge_mark_sound', DEFAULT_SOUND);
    rebuildSounds();
    toast(key + ' を削除しました', false);
  }

  $('edge_mark_sound').addEventListener('change', function () {
    storageSet('tolvek_edge_mark_sound', this.value);
    toast('アラート音源を変更しました', false);
  });

  $('sound_test').addEventListener('click', function () {
    var key = $('edge_mark_sound').value;
    if (key === DEFAULT_SOUND) {
      try {
        sounds.beep();
      } catch (e) {
        // a browser without audio plays nothing
      }
      return;
    }
    var data = sounds.data(key);
    if (data === null) return;
    try {
      new Audio(data).play().catch(function () {});
    } catch (e) {
      // a refused playback is not an error of the settings
    }
  });

  $('upload_link').addEventListener('click', function () { $('upload_file').click(); });
  $('upload_file').addEventListener('change', function () {
    var chooser = this;
    var file = chooser.files && chooser.files.length > 0 ? chooser.files[0] : null;
    if (file === null) return;
    // Reset at once, so that the same file can be chosen again.
    chooser.value = '';
    sounds.upload(file).then(function (stored) {
      storageSet('tolvek_edge_mark_sound', stored.key);
      rebuildSounds();
      toast(file.name + ' をアップロードしました', false);
    }, function (e) {
      toast(e.reason === 'size' ? 'ファイルサイズは1MB以下にしてください' : '保存に失敗しました', true);
    });
  });

  // ---- server settings ----

  function loadDepth() {
    getJson('/api/config/settings')
      .then(function (s) {
        var n = s && typeof s.kucoin_depth_display_count === 'number' ? s.kucoin_depth_display_count : DEFAULT_DEPTH;
        $('kucoin_depth').value = String(kit.clamp(Math.floor(n), 1, 50));
      })
      .catch(function () {
        $('kucoin_depth').value = String(DEFAULT_DEPTH);
        toast('KuCoin板表示枚数の読み込みに失敗しました', true);
      });
  }
  $('kucoin_depth').addEventListener('change', function () {
    var v = kit.clamp(kit.intOf(this.value, DEFAULT_DEPTH), 1, 50);
    this.value = String(v);
    kit.save('PUT', '/api/config/settings', { kucoin_depth_display_count: v },
      'KuCoin板表示枚数を ' + v + ' に設定しました', '保存に失敗しました');
  });

  var savedPnlMode = 'all';
  function showPnlMode(mode) {
    savedPnlMode = mode === 'hedged' ? 'hedged' : 'all';
    $('pnl_calc_mode').value = savedPnlMode;
  }
  function loadPnlMode() {
    getJson('/api/settings/pnl-calc-mode')
      .then(function (r) {
        showPnlMode(r && typeof r.mode === 'string' ? r.mode : 'all');
        storageSet('tolvek_pnl_calc_mode', savedPnlMode);
      })
      .catch(function () {
        showPnlMode(storageGet('tolvek_pnl_calc_mode'));
      });
  }
  $('pnl_calc_mode').addEventListener('change', function () {
    var mode = this.value;
    kit.save('PUT', '/api/settings/pnl-calc-mode', { mode: mode }, '損益計算: ' + PNL_LABELS[mode], '保存に失敗しました')
      .then(function (saved) {
        // A refused save leaves the trade-log page's copy and this list at the server's value.
        if (!saved) {
          showPnlMode(savedPnlMode);
          return;
        }
        showPnlMode(mode);
        storageSet('tolvek_pnl_calc_mode', mode);
      });
  });

  // ---- order types ----

  function orderSelect(key, ioc, value) {
    var select = el('select');
    select.dataset.key = key;
    var market = el('option', null, 'Market');
    market.value = 'market';
    select.appendChild(market);
    if (ioc) {
      var limit = el('option', null, 'Limit + IOC');
      limit.value = 'limit_ioc';
      select.appendChild(limit);
    } else {
      select.disabled = true;
    }
    select.value = ioc ? value : 'market';
    var saved = select.value;
    select.addEventListener('change', function () {
      var value = select.value;
      kit.send('PUT', '/api/config/order-settings', { key: key, value: value })
        .then(function (r) {
          if (r.ok) return null;
          return r.json().then(function (body) {
            return body && typeof body.error === 'string' && body.error !== '' ? body.error : 'HTTP ' + r.status;
          }, function () {
            return 'HTTP ' + r.status;
          });
        }, function (e) {
          return e && e.message ? e.message : String(e);
        })
        .then(function (failure) {
          if (failure === null) {
            saved = value;
            toast('発注設定を保存しました', false);
            return;
          }
          select.value = saved;
          toast('保存に失敗しました: ' + failure, true);
        });
    });
    return select;
  }

  function buildOrderPanel(current) {
    var box = $('order_matrix');
    box.textContent = '';
    ORDER_SETTINGS_MATRIX.forEach(function (venue) {
      var block = el('div', 'venue');
      block.appendChild(el('h3', null, venue.label));
      venue.rows.forEach(function (row) {
        var key = venue.id + ':' + row[0];
        var line = el('div', 'order-row');
        line.appendChild(el('span', 'label', row[1]));
        line.appendChild(orderSelect(key, venue.ioc, current[key] === 'limit_ioc' ? 'limit_ioc' : 'market'));
        block.appendChild(line);
      });
      box.appendChild(block);
    });
  }

  function loadOrderPanel() {
    getJson('/api/config/order-settings')
      .then(function (map) {
        buildOrderPanel(map && typeof map === 'object' ? map : {});
      })
      .catch(function () {
        toast('発注設定の読み込みに失敗しました', true);
        buildOrderPanel({});
      });
  }

  loadPnlMode();
  rebuildSounds();
  loadDepth();
  loadOrderPanel();
})();
