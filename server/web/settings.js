// The settings page (settings.html), on settings-kit.js.
(function () {
  'use strict';
  var el = TolvekRecords.el;
  var getJson = TolvekRecords.getJson;
  var kit = TolvekSettings;
  var toast = kit.toast;
  var $ = function (id) { return document.getElementById(id); };

  var TIMEZONES = [
    ['Asia/Tokyo', '日本 (JST, UTC+9)'],
    ['UTC', 'UTC'],
    ['Asia/Seoul', '韓国 (KST, UTC+9)'],
    ['Asia/Shanghai', '中国 (CST, UTC+8)'],
    ['Asia/Singapore', 'シンガポール (SGT, UTC+8)'],
    ['Asia/Hong_Kong', '香港 (HKT, UTC+8)'],
    ['Asia/Taipei', '台湾 (CST, UTC+8)'],
    ['Asia/Dubai', 'UAE (GST, UTC+4)'],
    ['Europe/London', 'イギリス (GMT/BST)'],
    ['Europe/Paris', '中央欧州 (CET/CEST)'],
    ['America/New_York', '米国東部 (EST/EDT)'],
    ['America/Los_Angeles', '米国西部 (PST/PDT)'],
    ['Australia/Sydney', 'シドニー (AEST/AEDT)'],
    ['__custom__', 'その他（手動入力）…']
  ];
  var CUSTOM_ZONE = '__custom__';
  var DEFAULT_ZONE = 'Asia/Tokyo';
  var DEFAULT_DIGITS = '8';
  var SERVER_INFO_MS = 30000;
  var RESTART_POLL_MS = 2000;
  // A poll that gets no answer is given up, so that the next one can go out.
  var POLL_DEADLINE_MS = 10000;
  var SETTINGS_URL = '/api/config/settings';
  var REPORT_URL = '/api/asset-notify/settings';

  var storageGet = kit.storageGet;
  var storageSet = kit.storageSet;

  function saveSettings(body, doneText) {
    return kit.save('PUT', SETTINGS_URL, body, doneText, '保存に失敗しました');
  }

  // Controls whose read failed stay disabled: a paired save (both webhooks, the four trade
  // defaults, the report switch with its address) would otherwise overwrite the values the page
  // never saw with the blanks it shows.
  function enable(className, on) {
    Array.prototype.forEach.call(document.querySelectorAll('.' + className), function (node) {
      node.disabled = !on;
    });
  }

  // ---- appearance and digits (this browser only) ----

  function loadLocal() {
    $('dark_mode').checked = (storageGet('tolvek_theme') || 'dark') === 'dark';
    $('bal_digits').value = storageGet('tolvek_balDigits') || DEFAULT_DIGITS;
    $('pos_digits').value = storageGet('tolvek_posDigits') || DEFAULT_DIGITS;
  }

  $('dark_mode').addEventListener('change', function () {
    var theme = this.checked ? 'dark' : 'light';
    storageSet('tolvek_theme', theme);
    document.documentElement.setAttribute('data-theme', theme);
    toast(this.checked ? 'ダークモードに切り替えました' : 'ライトモードに切り替えました', false);
  });

  function saveDigits() {
    var bal = kit.clamp(kit.intOf($('bal_digits').value, 0), 0, 12);
    var pos = kit.clamp(kit.intOf($('pos_digits').value, 0), 0, 12);
    storageSet('tolvek_balDigits', String(bal));
    storageSet('tolvek_posDigits', String(pos));
    $('bal_digits').value = String(bal);
    $('pos_digits').value = String(pos);
    toast('表示桁数を保存しました', false);
  }
  $('bal_digits').addEventListener('change', saveDigits);
  $('pos_digits').addEventListener('change', saveDigits);

  // ---- server settings ----

  function fillTimezones() {
    var select = $('tz_preset');
    TIMEZONES.forEach(function (zone) {
      var option = el('option', null, zone[1]);
      option.value = zone[0];
      select.appendChild(option);
    });
  }

  function showZone(zone) {
    $('tz_name').value = zone;
    var preset = TIMEZONES.some(function (z) { return z[0] === zone && z[0] !== CUSTOM_ZONE; });
    $('tz_preset').value = preset ? zone : CUSTOM_ZONE;
  }

  function fillSettings(s) {
    var text = function (v) { return typeof v === 'string' ? v : ''; };
    var number = function (v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; };
    $('webhook_url').value = text(s.webhook_url);
    $('error_webhook_url').value = text(s.error_webhook_url);
    $('restore_auto_on_restart').checked = s.restore_auto_on_restart === true;
    $('block_announced_delisting').checked = s.block_announced_delisting !== false;
    $('single_side_abort_count').value = String(number(s.single_side_abort_count, 3));
    showZone(typeof s.display_timezone === 'string' && s.display_timezone !== '' ? s.display_timezone : DEFAULT_ZONE);
    var d = s.trade_defaults && typeof s.trade_defaults === 'object' ? s.trade_defaults : {};
    ['size_jpy', 'threshold', 'max_pv_jpy', 'delta_lim'].forEach(function (key) {
      $(key).value = String(number(d[key], 0));
    });
  }

  function saveWebhooks() {
    saveSettings({
      webhook_url: $('webhook_url').value.trim(),
      error_webhook_url: $('error_webhook_url').value.trim()
    }, 'Webhook URLを保存しました');
  }
  $('webhook_url').addEventListener('change', saveWebhooks);
  $('error_webhook_url').addEventListener('change', saveWebhooks);

  $('restore_auto_on_restart').addEventListener('change', function () {
    saveSettings({ restore_auto_on_restart: this.checked },
      this.checked ? '復元を有効にしました' : '復元を無効にしました');
  });
  $('block_announced_delisting').addEventListener('change', function () {
    saveSettings({ block_announced_delisting: this.checked },
      this.checked ? '上場廃止ブロックを有効にしました' : '上場廃止ブロックを無効にしました');
  });
  $('single_side_abort_count').addEventListener('change', function () {
    var n = Math.max(0, kit.intOf(this.value, 0));
    this.value = String(n);
    saveSettings({ single_side_abort_count: n }, '連続片側約定検出異常停止回数を' + n + '回に設定しました');
  });

  // A zone name the browser's own date formatting accepts.
  function knownZone(tz) {
    try {
      new Intl.DateTimeFormat('en-US', { timeZone: tz }).format(0);
      return true;
    } catch (e) {
      return false;
    }
  }

  function saveZone() {
    var tz = $('tz_name').value.trim();
    if (tz === '') tz = DEFAULT_ZONE;
    if (!knownZone(tz)) {
      toast('無効なタイムゾーン: ' + tz, true);
      return;
    }
    kit.save('PUT', SETTINGS_URL, { display_timezone: tz }, 'タイムゾーンを ' + tz + ' に変更しました',
      'タイムゾーンの保存に失敗しました')
      .then(function (saved) { if (saved) showZone(tz); });
  }
  $('tz_preset').addEventListener('change', function () {
    if (this.value === CUSTOM_ZONE) {
      $('tz_name').focus();
      return;
    }
    $('tz_name').value = this.value;
    saveZone();
  });
  $('tz_name').addEventListener('change', saveZone);

  function saveTradeDefaults() {
    var value = function (id) { return kit.decimalOf($(id).value, 0); };
    saveSettings({
      trade_defaults: {
        size_jpy: value('size_jpy'),
        threshold: value('threshold'),
        max_pv_jpy: value('max_pv_jpy'),
        delta_lim: value('delta_lim')
      }
    }, '取引ページの初期設定を保存しました');
  }
  Array.prototype.forEach.call(document.querySelectorAll('.trade-default'), function (input) {
    input.addEventListener('change', saveTradeDefaults);
  });

  // ---- the daily asset report ----

  function showGroups(groups) {
    var box = $('report_groups');
    box.textContent = '';
    var list = Array.isArray(groups) ? groups : [];
    if (list.length === 0) {
      box.textContent = 'グループ未設定（ポートフォリオ画面でグループを作成してください）';
      return;
    }
    list.forEach(function (group) {
      var name = group && typeof group.name === 'string' ? group.name : '';
      var count = group && Array.isArray(group.accounts) ? group.accounts.length : 0;
      box.appendChild(el('div', null, '• ' + name + '（' + count + '口座）'));
    });
  }

  function saveReport() {
    kit.save('PUT', REPORT_URL, {
      enabled: $('report_enabled').checked,
      webhook_url: $('report_webhook_url').value.trim()
    }, '資産通知設定を保存しました', '保存に失敗しました');
  }
  $('report_enabled').addEventListener('change', saveReport);
  $('report_webhook_url').addEventListener('change', saveReport);
  $('report_test').addEventListener('click', function () {
    kit.save('POST', '/api/asset-notify/test', undefined, 'テスト送信しました', 'テスト送信に失敗しました');
  });

  function loadServerSettings() {
    enable('server-setting', false);
    enable('report-setting', false);
    return getJson(SETTINGS_URL)
      .then(function (s) {
        fillSettings(s && typeof s === 'object' ? s : {});
        enable('server-setting', true);
      })
      .catch(function () {
        toast('設定の読み込みに失敗しました', true);
      })
      .then(function () { return getJson(REPORT_URL); })
      .then(function (r) {
        r = r && typeof r === 'object' ? r : {};
        $('report_enabled').checked = r.enabled === true;
        $('report_webhook_url').value = typeof r.webhook_url === 'string' ? r.webhook_url : '';
        showGroups(r.groups);
        enable('report-setting', true);
      })
      .catch(function () {
        // the report controls keep what they show and stay disabled; the group line says 読み込み中...
      });
  }

  // ---- server information and restart ----

  // A GET with a deadline, for the polls that repeat.
  function poll(url) {
    return TolvekRecords.fetchWithin(url, { headers: { Accept: 'application/json' } }, function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }, POLL_DEADLINE_MS);
  }

  var infoTimer = null;
  var restarting = false;

  function showInfo(h) {
    var box = $('server_info');
    var up = typeof h.uptime_secs === 'number' ? Math.max(0, Math.floor(h.uptime_secs)) : 0;
    var fixed = function (v, digits) { return (typeof v === 'number' ? v : 0).toFixed(digits); };
    var lines = [
      'Version: ' + h.version,
      'Uptime: ' + Math.floor(up / 3600) + 'h' + Math.floor((up % 3600) / 60) + 'm',
      'Tabs: ' + h.tabs,
      'Accounts: ' + h.accounts,
      'WS: ' + h.ws_connections,
      'Tick: ' + fixed(h.tick_ms, 2) + 'ms',
      'Memory: ' + fixed(h.memory_mb, 1) + 'MB'
    ];
    box.className = '';
    box.textContent = '';
    lines.forEach(function (line) { box.appendChild(el('div', null, line)); });
  }

  function loadInfo() {
    poll('/api/health')
      .then(function (h) { if (!restarting) showInfo(h && typeof h === 'object' ? h : {}); })
      .catch(function () {
        if (restarting) return;
        var box = $('server_info');
        box.className = 'failed';
        box.textContent = '読み込みに失敗しました';
      });
  }

  // After the restart request: the page reloads once a new process answers. With the uptime read
  // before the request, that is a health answer with a smaller uptime (the old process, which keeps
  // serving when the new one fails to start, only ever counts up); without it, any version answer.
  // Each poll has its deadline, so at most a few are ever open at once.
  function awaitNewProcess(uptimeBefore) {
    var timer = setInterval(function () {
      var check = uptimeBefore === null
        ? poll('/api/version').then(function () { return true; })
        : poll('/api/health').then(function (h) {
          return h && typeof h.uptime_secs === 'number' && h.uptime_secs < uptimeBefore;
        });
      check.then(function (isNew) {
        if (!isNew || timer === null) return;
        clearInterval(timer);
        timer = null;
        window.location.reload();
      }, function () {
        // not answering yet
      });
    }, RESTART_POLL_MS);
  }

  $('restart').addEventListener('click', function () {
    if (restarting) return;
    if (!window.confirm('サーバーを再起動しますか？（アップデートがあれば適用されます）')) return;
    restarting = true;
    clearInterval(infoTimer);
    $('restart').disabled = true;
    var box = $('server_info');
    box.className = 'restarting';
    box.textContent = '再起動中... ページが自動的にリロードされます';
    poll('/api/health')
      .then(function (h) {
        return h && typeof h.uptime_secs === 'number' ? h.uptime_secs : null;
      }, function () {
        return null;
      })
      .then(function (uptimeBefore) {
        return kit.send('POST', '/api/restart').then(function () {}, function () {})
          .then(function () { awaitNewProcess(uptimeBefore); });
      });
  });

  fillTimezones();
  showZone(DEFAULT_ZONE);
  loadLocal();
  loadServerSettings();
  loadInfo();
  infoTimer = setInterval(loadInfo, SERVER_INFO_MS);
})();
