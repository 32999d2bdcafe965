// The DOM and request helpers shared by the accounts, trade-log and delistings pages, the analysis
// pages (through analysis.js) and the settings pages (through settings-kit.js), under the one
// page-wide name TolvekRecords. Every text goes in as text (textContent), never as HTML.
var TolvekRecords = (function () {
  'use strict';
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Every request of these pages ends by REQUEST_DEADLINE_MS: a server that never answers fails the
  // request, as a refused one does, instead of holding it (and whatever waits for it) open. The
  // failure is a TimeoutError "signal timed out", the one the trading pages' requests end with.
  // The timer is the page's own setTimeout, so that it keeps running while the tab sleeps in the
  // background and a test's page clock moves it.
  var REQUEST_DEADLINE_MS = 30000;
  // fetch(url, init) and then read(response), both within the deadline (REQUEST_DEADLINE_MS
  // unless deadlineMs is given): the answer's body is read under the same signal, so a body that
  // stops arriving fails too.
  function fetchWithin(url, init, read, deadlineMs) {
    var abort = new AbortController();
    var timer = setTimeout(function () {
      abort.abort(new DOMException('signal timed out', 'TimeoutError'));
    }, deadlineMs || REQUEST_DEADLINE_MS);
    var options = {};
    Object.keys(init || {}).forEach(function (k) { options[k] = init[k]; });
    options.signal = abort.signal;
    return fetch(url, options).then(read).then(function (value) {
      clearTimeout(timer);
      return value;
    }, function (e) {
      clearTimeout(timer);
      throw e;
    });
  }

  // The JSON answer of a GET; a status outside 2xx fails with "HTTP {status}".
  function getJson(url) {
    return fetchWithin(url, { headers: { Accept: 'application/json' } }, function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }
  return { el: el, getJson: getJson, fetchWithin: fetchWithin, REQUEST_DEADLINE_MS: REQUEST_DEADLINE_MS };
})();
