// The edge monitor page (edge-monitor.html): its settings, rules and alerts.
(function () {
  'use strict';

  var METRICS = {
    edge1: { label: 'Edge1 (A買→B売)', unit: '%' },
    edge2: { label: 'Edge2 (B買→A売)', unit: '%' },
    fr_diff_pct: { label: '次回FR差 (A−B)', unit: '%' },
    fr_diff_remaining_min: { label: '次回決済まで', unit: '分' },
    interval_hours_min: { label: 'FR間隔の短い方', unit: '時間' }
  };
  var OPS = { gt: '>', gte: '≥', lt: '<', lte: '≤' };
  var TOAST_MS = 3000;
  var sounds = TolvekSounds;

  var state = null;
  var dirty = false;
  var $ = function (id) { return document.getElementById(id); };

  function has(table, key) { return typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key); }
  function freshId() { return 'rule-' + Date.now() + '-' + Math.floor(Math.random() * 1000); }
  function newCondition() { return { metric: 'edge1', op: 'gt', value: 5 }; }
  function newRule() { return { id: freshId(), name: '新規ルール', enabled: true, logic: 'or', conditions: [newCondition()] }; }

  // The integer prefix, the fallback when that is missing, not a number or 0, then at least 1.
  function normInterval(value, fallback) {
    var n = parseInt(value, 10);
    if (isNaN(n) || n === 0) n = fallback;
    return Math.max(1, n);
  }
  function text(value) { return typeof value === 'string' ? value : ''; }

  function normCondition(c) {
    c = c && typeof c === 'object' ? c : {};
    var value = Number(c.value);
    return {
      metric: has(METRICS, c.metric) ? c.metric : 'edge1',
      op: has(OPS, c.op) ? c.op : 'gt',
      value: isFinite(value) ? value : 0
    };
  }
  function normRule(r, i) {
    r = r && typeof r === 'object' ? r : {};
    var id = typeof r.id === 'string' ? r.id.trim() : '';
    var name = typeof r.name === 'string' ? r.name.trim() : '';
    var conditions = Array.isArray(r.conditions) ? r.conditions.map(normCondition) : [];
    if (conditions.length === 0) conditions.push(newCondition());
    return {
      id: id !== '' ? id : freshId() + '-' + i,
      name: name !== '' ? name : 'ルール' + (i + 1),
      enabled: r.enabled !== false,
      logic: r.logic === 'and' ? 'and' : 'or',
      conditions: conditions
    };
  }
  function normalize(s) {
    s = s && typeof s === 'object' ? s : {};
    return {
      enabled: !!s.enabled,
      webhook_url: text(s.webhook_url),
      check_interval_sec: normInterval(s.check_interval_sec, 60),
      webui_notify_enabled: s.webui_notify_enabled !== false,
      webui_poll_interval_sec: normInterval(s.webui_poll_interval_sec, 1),
      webui_sound_enabled: s.webui_sound_enabled !== false,
      webui_sound_file: text(s.webui_sound_file),
      base_url: text(s.base_url),
      muted_tokens: Array.isArray(s.muted_tokens) ? s.muted_tokens.map(function (t) { return String(t); }) : [],
      alert_rules: Array.isArray(s.alert_rules) ? s.alert_rules.map(normRule) : []
    };
  }

  // The page's #toast box for TOAST_MS, red when isError.
  function notify(message, isError) {
    TolvekPage.toast(message, { place: 'box', id: 'toast', className: isError ? 'error' : '', display: true, ms: TOAST_MS });
  }

  function setDirty(value) {
    dirty = value;
    $('save').textContent = dirty ? '保存 *' : '保存';
  }

  // ---- the form ----

  function fillForm() {
    $('enabled').checked = state.enabled;
    $('webhook_url').value = state.webhook_url;
    $('check_interval_sec').value = String(state.check_interval_sec);
    $('base_url').value = state.base_url;
    $('muted_tokens').value = state.muted_tokens.join(', ');
    $('webui_notify_enabled').checked = state.webui_notify_enabled;
    $('webui_poll_interval_sec').value = String(state.webui_poll_interval_sec);
    $('webui_sound_enabled').checked = state.webui_sound_enabled;
    $('webui_sound_file').value = state.webui_sound_file;
  }

  function el(tag, props, children) {
    var node = document.createElement(tag);
    if (props) for (var k in props) if (Object.prototype.hasOwnProperty.call(props, k)) node[k] = props[k];
    (children || []).forEach(function (c) { node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c); });
    return node;
  }

  function renderRules() {
    var list = $('rules');
    list.textContent = '';
    if (state.alert_rules.length === 0) {
      list.appendChild(el('div', { className: 'empty-rules', textContent: 'ルールがありません。「+ ルール追加」から作成してください。' }));
      return;
    }
    state.alert_rules.forEach(function (rule, index) { list.appendChild(ruleCard(rule, index)); });
  }

  function moveRule(index, delta) {
    var other = index + delta;
    var rules = state.alert_rules;
    var tmp = rules[index];
    rules[index] = rules[other];
    rules[other] = tmp;
    setDirty(true);
    renderRules();
  }

  function ruleCard(rule, index) {
    var count = state.alert_rules.length;
    var enabled = el('input', { type: 'checkbox', checked: rule.enabled, className: 'rule-enabled' });
    enabled.addEventListener('change', function () { rule.enabled = enabled.checked; setDirty(true); });
    var name = el('input', { type: 'text', value: rule.name, placeholder: 'ルール名', className: 'rule-name' });
    name.addEventListener('input', function () { rule.name = name.value; setDirty(true); });
    var up = el('button', { type: 'button', textContent: '↑', disabled: index === 0, className: 'rule-up' });
    up.addEventListener('click', function () { moveRule(index, -1); });
    var down = el('button', { type: 'button', textContent: '↓', disabled: index === count - 1, className: 'rule-down' });
    down.addEventListener('click', function () { moveRule(index, 1); });
    var del = el('button', { type: 'button', textContent: '🗑', className: 'rule-delete' });
    del.addEventListener('click', function () {
      state.alert_rules.splice(index, 1);
      setDirty(true);
      renderRules();
    });
    var head = el('div', { className: 'head' }, [el('label', {}, [enabled, '有効']), name, up, down, del]);

    var group = 'logic-' + index + '-' + Math.floor(Math.random() * 1e9);
    var logic = el('div', { className: 'row' }, ['結合:']);
    ['or', 'and'].forEach(function (value) {
      var radio = el('input', { type: 'radio', name: group, value: value, checked: rule.logic === value, className: 'logic-' + value });
      radio.addEventListener('change', function () { if (radio.checked) { rule.logic = value; setDirty(true); } });
      logic.appendChild(el('label', {}, [radio, value.toUpperCase()]));
    });

    var box = el('div', { className: 'conditions' }, [el('div', { className: 'note', textContent: '条件' })]);
    rule.conditions.forEach(function (condition, ci) { box.appendChild(conditionRow(rule, condition, ci)); });
    var add = el('button', { type: 'button', textContent: '+ 条件追加', className: 'add-condition' });
    add.addEventListener('click', function () {
      rule.conditions.push(newCondition());
      setDirty(true);
      renderRules();
    });
    box.appendChild(add);
    return el('div', { className: 'rule' }, [head, logic, box]);
  }

  function conditionRow(rule, condition, ci) {
    var metric = el('select', { className: 'metric' });
    Object.keys(METRICS).forEach(function (key) {
      metric.appendChild(el('option', { value: key, textContent: METRICS[key].label, selected: key === condition.metric }));
    });
    var op = el('select', { className: 'op' });
    Object.keys(OPS).forEach(function (key) {
      op.appendChild(el('option', { value: key, textContent: OPS[key], selected: key === condition.op }));
    });
    var value = el('input', { type: 'number', step: 'any', value: String(condition.value), className: 'value' });
    var unit = el('span', { className: 'unit', textContent: METRICS[condition.metric].unit });
    var remove = el('button', { type: 'button', textContent: '×', className: 'remove-condition' });
    metric.addEventListener('change', function () {
      condition.metric = metric.value;
      unit.textContent = METRICS[condition.metric].unit;
      setDirty(true);
    });
    op.addEventListener('change', function () { condition.op = op.value; setDirty(true); });
    value.addEventListener('input', function () { condition.value = value.value; setDirty(true); });
    remove.addEventListener('click', function () {
      rule.conditions.splice(ci, 1);
      if (rule.conditions.length === 0) rule.conditions.push(newCondition());
      setDirty(true);
      renderRules();
    });
    return el('div', { className: 'condition' }, [metric, op, value, unit, remove]);
  }

  // ---- sounds ----

  function rebuildSoundSelect() {
    var select = $('sound_preset');
    var current = $('webui_sound_file').value;
    select.textContent = '';
    select.appendChild(el('option', { value: 'default', textContent: 'デフォルト（ビープ音）' }));
    var chosen = null;
    sounds.names().forEach(function (name) {
      select.appendChild(el('option', { value: name, textContent: name }));
      if (chosen === null && current !== '' && sounds.data(name) === current) chosen = name;
    });
    if (chosen === null && current !== '') {
      select.appendChild(el('option', { value: '__manual__', textContent: '現在設定（URL/パス）' }));
      chosen = '__manual__';
    }
    select.value = chosen === null ? 'default' : chosen;
  }

  function setSoundField(value) {
    $('webui_sound_file').value = value;
    setDirty(true);
    rebuildSoundSelect();
  }

  function renderSoundList() {
    var list = $('sound_list');
    list.textContent = '';
    var names = sounds.names();
    if (names.length === 0) {
      list.appendChild(el('div', { className: 'note', textContent: 'アップロード済み音源はありません' }));
      return;
    }
    names.forEach(function (name) {
      var use = el('button', { type: 'button', textContent: '使用', className: 'sound-use' });
      use.addEventListener('click', function () { setSoundField(sounds.data(name) || ''); });
      var del = el('button', { type: 'button', textContent: '削除', className: 'sound-delete' });
      del.addEventListener('click', function () {
        var data = sounds.data(name);
        try {
          sounds.remove(name);
        } catch (e) {
          // storage refused: the list below shows what is still stored
        }
        if (data !== null && $('webui_sound_file').value === data) setSoundField('');
        else rebuildSoundSelect();
        renderSoundList();
        notify(name + ' を削除しました');
      });
      list.appendChild(el('div', { className: 'sound-row' }, [el('span', { className: 'name', textContent: name }), use, del]));
    });
  }

  function upload(file) {
    var chooser = $('upload_file');
    chooser.value = '';
    sounds.upload(file).then(function (stored) {
      setSoundField(stored.data);
      renderSoundList();
      notify(file.name + ' をアップロードしました');
    }, function (e) {
      var texts = { size: 'ファイルサイズは1MB以下にしてください', read: '音源を読み込めませんでした' };
      notify(texts[e.reason] || '音源をブラウザに保存できませんでした', true);
    });
  }

  function testSound() {
    var src = $('webui_sound_file').value;
    if (src === '') {
      try { sounds.beep(); } catch (e) { notify('サウンド再生に失敗しました', true); }
      return;
    }
    try {
      var audio = new Audio(src);
      audio.volume = 0.5;
      audio.play().catch(function () { notify('サウンド再生に失敗しました', true); });
    } catch (e) {
      notify('サウンド再生に失敗しました', true);
    }
  }

  // ---- saving ----

  function body() {
    return {
      enabled: $('enabled').checked,
      webhook_url: $('webhook_url').value.trim(),
      check_interval_sec: normInterval($('check_interval_sec').value, 60),
      webui_notify_enabled: $('webui_notify_enabled').checked,
      webui_poll_interval_sec: normInterval($('webui_poll_interval_sec').value, 1),
      webui_sound_enabled: $('webui_sound_enabled').checked,
      webui_sound_file: $('webui_sound_file').value.trim(),
      base_url: $('base_url').value.trim(),
      muted_tokens: $('muted_tokens').value.split(',')
        .map(function (t) { return t.trim().toUpperCase(); })
        .filter(function (t) { return t !== ''; }),
      alert_rules: state.alert_rules.map(function (rule, i) {
        var n = normRule(rule, i);
        return { id: n.id, name: n.name, enabled: n.enabled, logic: n.logic, conditions: n.conditions };
      })
    };
  }

  function save() {
    var button = $('save');
    button.disabled = true;
    var sent = body();
    TolvekRecords.fetchWithin('/api/edge-monitor/settings', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(sent)
    }, function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
    }).then(function () {
      state = normalize(sent);
      fillForm();
      renderRules();
      rebuildSoundSelect();
      setDirty(false);
      notify('Edge監視設定を保存しました');
    }).catch(function () {
      notify('保存に失敗しました', true);
    }).then(function () {
      button.disabled = false;
    });
  }

  // ---- wiring ----

  ['enabled', 'webui_notify_enabled', 'webui_sound_enabled'].forEach(function (id) {
    $(id).addEventListener('change', function () { setDirty(true); });
  });
  ['webhook_url', 'base_url', 'muted_tokens', 'check_interval_sec', 'webui_poll_interval_sec'].forEach(function (id) {
    $(id).addEventListener('input', function () { setDirty(true); });
  });
  $('check_interval_sec').addEventListener('blur', function () {
    this.value = String(normInterval(this.value, 60));
  });
  $('webui_poll_interval_sec').addEventListener('blur', function () {
    this.value = String(normInterval(this.value, 1));
  });
  $('webui_sound_file').addEventListener('input', function () { setDirty(true); rebuildSoundSelect(); });
  $('sound_preset').addEventListener('change', function () {
    var v = this.value;
    if (v === '__manual__') return;
    setSoundField(v === 'default' ? '' : (sounds.data(v) || ''));
  });
  $('sound_test').addEventListener('click', testSound);
  $('upload_link').addEventListener('click', function () { $('upload_file').click(); });
  $('upload_file').addEventListener('change', function () {
    if (this.files && this.files.length > 0) upload(this.files[0]);
  });
  $('add_rule').addEventListener('click', function () {
    state.alert_rules.push(newRule());
    setDirty(true);
    renderRules();
  });
  $('save').addEventListener('click', save);

  state = normalize({});
  fillForm();
  renderRules();
  rebuildSoundSelect();
  renderSoundList();
  TolvekRecords.getJson('/api/edge-monitor/settings')
    .then(function (settings) {
      state = normalize(settings);
      fillForm();
      renderRules();
      rebuildSoundSelect();
      setDirty(false);
      $('page').dataset.state = 'ready';
    })
    .catch(function () {
      $('page').dataset.state = 'failed';
      notify('Edge監視設定の読み込みに失敗しました', true);
    });
})();
