// The helpers shared by the settings and administrator-settings pages, under the page-wide name
// TolvekSettings: the toast and the JSON requests to the page's own server (through records.js,
// which both pages load first).
var TolvekSettings = (function () {
  'use strict';
  var TOAST_MS = 3000;

  // Shows the text in the page's #toast element for 3 seconds, green or (isError) red.
  function notify(text, isError) {
    TolvekPage.toast(text, {
      place: 'box', id: 'toast', className: 'toast shown ' + (isError ? 'error' : 'success'), idleClass: 'toast', ms: TOAST_MS
    });
  }

  // Sends the body (when given) as JSON; resolves with the answer whatever its status, rejects only
  // when the request could not be sent or did not end within the pages' request deadline. The
  // answer's body is read within that deadline too and handed on as a whole.
  function send(method, url, body) {
    var options = { method: method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return TolvekRecords.fetchWithin(url, options, function (r) {
      return r.text().then(function (text) {
        return new Response(text === '' ? null : text, { status: r.status, statusText: r.statusText, headers: r.headers });
      });
    });
  }

  // A change saved on the server, confirmed by a toast: the success text once the server has taken
  // it, the failure text when it could not be sent or was refused. Resolves with whether it was saved.
  function save(method, url, body, doneText, failText) {
    return send(method, url, body)
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        notify(doneText, false);
        return true;
      })
      .catch(function () {
        notify(failText, true);
        return false;
      });
  }

  // The integer of a field's text in base 10; not a number gives the fallback.
  function intOf(text, fallback) {
    var n = parseInt(text, 10);
    return isNaN(n) ? fallback : n;
  }

  // The decimal of a field's text; not a number gives the fallback.
  function decimalOf(text, fallback) {
    var v = parseFloat(text);
    return isFinite(v) ? v : fallback;
  }

  // Local storage that may be missing (a privacy mode): reads give null, writes are dropped.
  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // the setting then holds for this page only
    }
  }

  function clamp(v, lo, hi) {
    return Math.min(hi, Math.max(lo, v));
  }

  return {
    toast: notify, send: send, save: save, intOf: intOf, decimalOf: decimalOf, clamp: clamp,
    storageGet: storageGet, storageSet: storageSet
  };
})();
