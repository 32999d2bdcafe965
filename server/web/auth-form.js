// What the two password pages (login.html and setup-password.html) share, under the page-wide name
// TolvekAuth. These pages are served before a session exists, so they load only theme.js and this
// file, the scripts the access gate hands out without one.
var TolvekAuth = (function () {
  'use strict';

  function showError(box, text) {
    box.textContent = text;
    box.classList.add('shown');
  }

  // The form posts {password} as JSON to o.url (within the pages' request deadline) and goes to
  // o.next when the answer says ok; otherwise the answer's `error` (else o.failText) or, when the
  // server was not reached in time, 通信エラー shows in the error box. o.check(password) runs first:
  // undefined lets the request go, '' stops it quietly, any other text stops it and shows.
  function passwordForm(o) {
    var form = document.getElementById(o.form);
    var field = document.getElementById('password');
    var button = document.getElementById('submit');
    var errorBox = document.getElementById('error');
    field.focus();
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      errorBox.classList.remove('shown');
      var password = field.value;
      var problem = o.check(password);
      if (problem !== undefined) {
        if (problem !== '') showError(errorBox, problem);
        return;
      }
      button.disabled = true;
      var init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: password }) };
      TolvekPage.fetchWithin(o.url, init, function (r) {
        return r.json().catch(function () {
          return {};
        });
      })
        .then(function (answer) {
          if (answer.ok === true) {
            window.location.href = o.next;
            return;
          }
          showError(errorBox, typeof answer.error === 'string' ? answer.error : o.failText);
        })
        .catch(function () {
          showError(errorBox, '通信エラー');
        })
        .then(function () {
          button.disabled = false;
        });
    });
  }

  // The host names of this machine and of the private networks, where the server may let the
  // browser in without the password.
  function isLocalHost(host) {
    if (host === 'localhost' || host === '127.0.0.1' || host === '::1' || host === '[::1]') return true;
    if (host.indexOf('10.') === 0 || host.indexOf('192.168.') === 0) return true;
    var m = /^172\.(\d+)\./.exec(host);
    return m !== null && Number(m[1]) >= 16 && Number(m[1]) <= 31;
  }

  // On a local host name, asks the server for the pass without the password; when granted, the
  // card says so and the main page follows a second later.
  function localLogin(card) {
    if (!isLocalHost(window.location.hostname)) return;
    TolvekPage.fetchWithin('/api/auth/local-login', { method: 'POST' }, function (r) {
      return r.json();
    })
      .then(function (answer) {
        if (answer.ok !== true) return;
        card.innerHTML = '';
        var h = document.createElement('h1');
        h.textContent = 'Tolvek';
        var p = document.createElement('p');
        p.className = 'subtitle ok';
        p.textContent = 'ローカルネットワーク接続…パスワード認証スキップ';
        card.appendChild(h);
        card.appendChild(p);
        window.setTimeout(function () {
          window.location.href = '/';
        }, 1000);
      })
      .catch(function () {});
  }

  return { passwordForm: passwordForm, localLogin: localLogin };
})();
