// The accounts page (accounts.html): the venue accounts with their keys, balances and checks.
(function () {
  'use strict';
  var BINANCE_KEY_VENUES = TolvekPage.VENUES.BINANCE_KEYS;
  var PEM_BEGIN = '-----BEGIN PRIVATE KEY-----';
  var PEM_END = '-----END PRIVATE KEY-----';
  var TOAST_MS = 3000;

  var accounts = [];
  var exchangeTypes = [];
  var warnings = {};
  var fetchErrors = {};
  var openCards = {};

  var el = TolvekRecords.el;
  var getJson = TolvekRecords.getJson;

  // One message at a time, green (ok) or red, for TOAST_MS.
  function notify(text, ok) {
    TolvekPage.toast(text, { ok: ok, ms: TOAST_MS });
  }


  // The answer's `error`, or the fallback text; a request that never reached the server or never
  // ended within the deadline: 通信エラー.
  function send(method, url, body, fallback) {
    var init = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return TolvekRecords.fetchWithin(url, init, function (r) {
      // A body that stops arriving fails the request; one that is no JSON reads as {}.
      return r.text().then(function (text) {
        var data;
        try {
          data = JSON.parse(text);
        } catch (e) {
          data = {};
        }
        if (r.ok) return { ok: true, data: data };
        return { ok: false, error: (data && typeof data.error === 'string' && data.error) || fallback };
      });
    }).catch(function () { return { ok: false, error: '通信エラー' }; });
  }

  function hhmmss(ms) {
    var d = new Date(ms);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function load() {
    return Promise.all([getJson('/api/accounts'), getJson('/api/state')]).then(function (answers) {
      var list = answers[0];
      var state = answers[1];
      accounts = list.accounts || [];
      exchangeTypes = list.exchange_types || [];
      warnings = list.position_mode_warnings || {};
      fetchErrors = {};
      (state.accounts || []).forEach(function (a) {
        if (a.fetch_error) fetchErrors[a.account_id] = { text: a.fetch_error, ms: a.fetch_error_ms };
      });
      render();
    }, function () {
      notify('データ取得に失敗しました', false);
    });
  }

  function pemWrapped(value) {
    return PEM_BEGIN + '\n' + value + '\n' + PEM_END;
  }

  // A password input holds one line, so a pasted key block arrives with its line breaks gone
  // (and could never be read as a key); they are put back around the key body.
  function pemRestored(value) {
    var body = value.slice(PEM_BEGIN.length);
    var end = body.indexOf(PEM_END);
    if (end >= 0) body = body.slice(0, end);
    return pemWrapped(body.replace(/\s+/g, ''));
  }

  function saveAccount(account, card) {
    var fields = {};
    var binance = BINANCE_KEY_VENUES.indexOf(account.exchange) >= 0;
    var ed25519 = binance && card.querySelector('input.key-type-choice[value="ed25519"]').checked;
    card.querySelectorAll('input[data-field]').forEach(function (input) {
      var value = input.value.trim();
      if (value === '') return;
      var key = input.getAttribute('data-field');
      if (ed25519 && key === 'secret_key') {
        if (value.indexOf(PEM_BEGIN) === 0) value = pemRestored(value);
        else if (value.indexOf('-----BEGIN') !== 0) value = pemWrapped(value);
      }
      fields[key] = value;
    });
    var label = card.querySelector('input.label-input').value.trim();
    var body = { id: account.id, exchange: account.exchange, fields: fields };
    var labelChanged = label !== '' && label !== account.label;
    if (labelChanged) body.label = label;
    if (Object.keys(fields).length === 0 && !labelChanged) {
      notify('変更するフィールドを入力してください', false);
      return;
    }
    send('POST', '/api/accounts', body, '保存に失敗しました').then(function (r) {
      if (!r.ok) {
        notify(r.error, false);
        return;
      }
      notify('保存しました', true);
      card.querySelectorAll('input[data-field]').forEach(function (input) { input.value = ''; });
      load();
    });
  }

  function deleteAccount(account) {
    if (!window.confirm('「' + account.label + '」を削除しますか？')) return;
    send('DELETE', '/api/accounts/' + encodeURIComponent(account.id), undefined, '削除に失敗しました').then(function (r) {
      if (!r.ok) {
        notify(r.error, false);
        return;
      }
      notify('削除しました', true);
      load();
    });
  }

  function renderCard(account) {
    var card = el('div', 'account-card' + (openCards[account.id] ? ' open' : ''));
    card.setAttribute('data-id', account.id);
    var header = el('div', 'card-header');
    header.appendChild(el('span', 'badge venue-badge ' + account.exchange, account.exchange_name));
    header.appendChild(el('span', 'label', account.label));
    if (fetchErrors[account.id]) header.appendChild(el('span', 'err-mark', '⚠ エラー'));
    if (Object.prototype.hasOwnProperty.call(warnings, account.id)) header.appendChild(el('span', 'hedge-mark', '⚠ hedge mode'));
    header.appendChild(el('span', 'arrow', '▼'));
    header.addEventListener('click', function () {
      openCards[account.id] = !openCards[account.id];
      card.classList.toggle('open', !!openCards[account.id]);
    });
    card.appendChild(header);

    var body = el('div', 'card-body');
    var labelField = el('div', 'field');
    labelField.appendChild(el('label', '', 'ラベル'));
    var labelInput = el('input', 'label-input');
    labelInput.type = 'text';
    labelInput.placeholder = '口座名';
    labelInput.value = account.label;
    labelField.appendChild(labelInput);
    body.appendChild(labelField);

    if (BINANCE_KEY_VENUES.indexOf(account.exchange) >= 0) {
      var keyType = el('div', 'field key-type');
      keyType.appendChild(el('label', '', '認証方式'));
      [['hmac', 'HMAC'], ['ed25519', 'Ed25519']].forEach(function (choice) {
        var option = el('label', 'choice');
        option.style.display = 'inline-block';
        option.style.marginRight = '14px';
        var radio = el('input');
        radio.type = 'radio';
        radio.name = 'key-type-' + account.id;
        radio.className = 'key-type-choice';
        radio.value = choice[0];
        radio.checked = (account.key_type === 'ed25519') === (choice[0] === 'ed25519');
        option.appendChild(radio);
        option.appendChild(document.createTextNode(' ' + choice[1]));
        keyType.appendChild(option);
      });
      body.appendChild(keyType);
    }

    (account.fields || []).forEach(function (f) {
      var field = el('div', 'field');
      field.appendChild(el('label', '', f.label));
      var input = el('input');
      input.type = 'password';
      input.autocomplete = 'off';
      input.setAttribute('data-field', f.key);
      input.placeholder = f.has_value ? '(設定済み - 変更する場合のみ入力)' : '未設定';
      field.appendChild(input);
      field.appendChild(el('div', f.has_value ? 'has-value' : 'no-value', f.has_value ? '設定済み' : '未設定'));
      body.appendChild(field);
    });

    var actions = el('div', 'actions');
    var save = el('button', 'save', '保存');
    save.type = 'button';
    save.addEventListener('click', function () { saveAccount(account, card); });
    var remove = el('button', 'danger delete', '削除');
    remove.type = 'button';
    remove.addEventListener('click', function () { deleteAccount(account); });
    actions.appendChild(save);
    actions.appendChild(remove);
    body.appendChild(actions);

    if (Object.prototype.hasOwnProperty.call(warnings, account.id))
      body.appendChild(el('div', 'hedge-box', '⚠ ' + warnings[account.id]));
    var error = fetchErrors[account.id];
    if (error) body.appendChild(el('div', 'error-box', hhmmss(error.ms) + ' ' + error.text));
    card.appendChild(body);
    return card;
  }

  function render() {
    var list = document.getElementById('account-list');
    list.replaceChildren();
    if (accounts.length === 0) {
      list.appendChild(el('div', 'empty', '登録済みの口座がありません。下から追加してください。'));
    } else {
      var groups = {};
      accounts.forEach(function (a) {
        (groups[a.exchange] = groups[a.exchange] || []).push(a);
      });
      Object.keys(groups).sort().forEach(function (exchange) {
        var group = el('div', 'account-group');
        groups[exchange].forEach(function (a) { group.appendChild(renderCard(a)); });
        list.appendChild(group);
      });
    }
    var select = document.getElementById('add-exchange');
    var chosen = select.value;
    select.replaceChildren();
    exchangeTypes.forEach(function (t) {
      var option = el('option', '', t.name);
      option.value = t.id;
      select.appendChild(option);
    });
    if (chosen && exchangeTypes.some(function (t) { return t.id === chosen; })) select.value = chosen;
  }

  document.getElementById('add-button').addEventListener('click', function () {
    var exchange = document.getElementById('add-exchange').value;
    send('POST', '/api/accounts', { exchange: exchange, fields: {} }, '追加に失敗しました').then(function (r) {
      if (!r.ok) {
        notify(r.error, false);
        return;
      }
      notify('口座を追加しました', true);
      var id = r.data.id;
      load().then(function () {
        setTimeout(function () {
          openCards[id] = true;
          var card = document.querySelector('.account-card[data-id="' + CSS.escape(id) + '"]');
          if (card) card.classList.add('open');
        }, 50);
      });
    });
  });

  load();
})();
