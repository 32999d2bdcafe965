// The DOM and request helpers shared by the accounts, trade-log and delistings pages and the
// analysis pages (through analysis.js), under the one page-wide name TolvekRecords. Every text goes
// in as text (textContent), never as HTML.
var TolvekRecords = (function () {
  'use strict';
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  // The JSON answer of a GET; a status outside 2xx fails with "HTTP {status}".
  function getJson(url) {
    return fetch(url, { headers: { Accept: 'application/json' } }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }
  return { el: el, getJson: getJson };
})();
