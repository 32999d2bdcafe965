// The colour theme of every page, set before the first paint: the attribute data-theme on the
// document element from the local storage key tolvek_theme ("dark" when absent). Loaded as the
// first script of each page's head, before the style sheets apply.
(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem('tolvek_theme');
  } catch (e) {
    theme = null;
  }
  document.documentElement.setAttribute('data-theme', theme === null ? 'dark' : theme);
})();

// The request and message helpers of every page, under the page-wide name TolvekPage. They live in
// this file because it is the one script that every page loads, before any other: the page kits
// (records.js, trading-kit.js) and the sidebar hand these on instead of keeping copies.
var TolvekPage = (function () {
  'use strict';

  // Every request of the pages ends by REQUEST_DEADLINE_MS: a server that never answers fails the
  // request, as a refused one does, instead of holding it (and whatever waits for it) open. The
  // failure is a TimeoutError "signal timed out".
  var REQUEST_DEADLINE_MS = 30000;

  // fetch(url, init) and then read(response), both within the deadline (REQUEST_DEADLINE_MS unless
  // deadlineMs is given): the answer's body is read under the same signal, so a body that stops
  // arriving fails too. The timer is the page's own setTimeout, so that it keeps running while the
  // tab sleeps in the background and a test's page clock moves it; with platformTimer the signal is
  // the browser's own AbortSignal.timeout instead, which a page clock leaves alone (the trading
  // pages' requests, whose tests move the page clock by minutes while requests are under way).
  function fetchWithin(url, init, read, deadlineMs, platformTimer) {
    var ms = deadlineMs || REQUEST_DEADLINE_MS;
    var options = {};
    Object.keys(init || {}).forEach(function (k) { options[k] = init[k]; });
    if (platformTimer) {
      if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function')
        options.signal = AbortSignal.timeout(ms);
      return fetch(url, options).then(read);
    }
    var abort = new AbortController();
    var timer = setTimeout(function () {
      abort.abort(new DOMException('signal timed out', 'TimeoutError'));
    }, ms);
    options.signal = abort.signal;
    return fetch(url, options).then(read).then(function (value) {
      clearTimeout(timer);
      return value;
    }, function (e) {
      clearTimeout(timer);
      throw e;
    });
  }

  // The answer's `error` text when it is JSON that carries one, else "HTTP {status}".
  function refusalText(status, body) {
    try {
      var answer = JSON.parse(body);
      if (answer && typeof answer.error === 'string' && answer.error !== '') return answer.error;
    } catch (e) {
      // not JSON: the status names the failure
    }
    return 'HTTP ' + status;
  }

  // Fails with the refused answer's `error` text, else with "HTTP {status}".
  function refuse(r) {
    return r.text().then(function (body) { throw new Error(refusalText(r.status, body)); });
  }

  // The JSON answer of a GET. How a status outside 2xx fails is options.refusal:
  //   'status' (the default): "HTTP {status}";
  //   'answer': the answer's `error` text, else "HTTP {status}";
  //   a function(status, statusText, body): the Error it returns, where body is the parsed answer
  //   or null; with it an answer that is no JSON resolves as null instead of failing.
  // options.init adds fetch options (the Accept header is always sent unless options.init sets
  // headers), options.platformTimer is fetchWithin's.
  function getJson(url, options) {
    var o = options || {};
    var init = { headers: { Accept: 'application/json' } };
    Object.keys(o.init || {}).forEach(function (k) { init[k] = o.init[k]; });
    var refusal = o.refusal || 'status';
    return fetchWithin(url, init, function (r) {
      if (typeof refusal === 'function') {
        return r.text().then(function (text) {
          var body = null;
          try { body = JSON.parse(text); } catch (e) { body = null; }
          if (!r.ok) throw refusal(r.status, r.statusText, body);
          return body;
        });
      }
      if (r.ok) return r.json();
      if (refusal === 'status') throw new Error('HTTP ' + r.status);
      return refuse(r);
    }, undefined, o.platformTimer);
  }

  // The groups of venue ids the pages sort venues by, kept here once for every page.
  var SPOT_VENUES = ['bitbank', 'bitopro'];
  var VENUES = {
    // The spot venues whose ids do not end in "_spot".
    SPOT: SPOT_VENUES,
    // The same with Binance Japan: the simple price-comparison page pairs it as a spot venue too.
    SPOT_WITH_BINANCE_JAPAN: SPOT_VENUES.concat(['binance_japan']),
    // The ids that the simple price-comparison page gives a new tab's spot product type by.
    SPOT_PRODUCT_LITE: ['bitbank', 'binance_japan'],
    BINANCE_FUTURES: ['binance', 'binance_perp', 'binance_pm'],
    // The venues that one Binance API key serves.
    BINANCE_KEYS: ['binance_spot', 'binance_japan', 'binance_perp', 'binance_pm'],
    BITGET_UTA: ['bitget_uta', 'bitget_uta_usdc', 'bitget_uta_spot'],
    // The venues quoted in yen and in Taiwan dollars.
    JPY: ['bitbank', 'binance_japan'],
    TWD: ['bitopro']
  };

  var toastTimers = {};
  // Shows a message for options.ms and takes it away again, in one of the pages' three ways
  // (options.place):
  //   'single' (the default): a new element at the end of the body, in place of the one before;
  //     its class "toast ok" or "toast error" (options.ok), role "status" with options.role;
  //   'box': the page's own element options.id, its class options.className while it shows and
  //     options.idleClass (when given) after; with options.display it is also shown and hidden
  //     through its display style;
  //   'stack': a new element of class "toast" added to the container options.id, given the class
  //     "fading" when its time is up and removed options.fadeMs later; several may show at once.
  // A 'single' or 'box' message cuts the time of the one it replaces.
  function toast(message, options) {
    var o = options || {};
    var place = o.place || 'single';
    var node;
    if (place === 'stack') {
      node = document.createElement('div');
      node.className = 'toast';
      node.textContent = String(message);
      document.getElementById(o.id).appendChild(node);
      setTimeout(function () {
        node.classList.add('fading');
        setTimeout(function () {
          if (node.parentNode) node.parentNode.removeChild(node);
        }, o.fadeMs);
      }, o.ms);
      return;
    }
    var hide;
    if (place === 'box') {
      node = document.getElementById(o.id);
      node.textContent = message;
      node.className = o.className;
      if (o.display) node.style.display = 'block';
      hide = function () {
        if (o.idleClass !== undefined) node.className = o.idleClass;
        if (o.display) node.style.display = 'none';
      };
    } else {
      var old = document.querySelector('.toast');
      if (old) old.remove();
      node = document.createElement('div');
      node.className = 'toast ' + (o.ok ? 'ok' : 'error');
      node.textContent = message;
      if (o.role) node.setAttribute('role', 'status');
      document.body.appendChild(node);
      hide = function () { node.remove(); };
    }
    if (toastTimers[place]) clearTimeout(toastTimers[place]);
    toastTimers[place] = setTimeout(function () {
      toastTimers[place] = null;
      hide();
    }, o.ms);
  }

  return { VENUES: VENUES, fetchWithin: fetchWithin, getJson: getJson, refuse: refuse, toast: toast, REQUEST_DEADLINE_MS: REQUEST_DEADLINE_MS };
})();
