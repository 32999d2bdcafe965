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

  // The requests are the page-wide ones of theme.js (every page loads it first), handed on here
  // under the names these pages use.
  var P = TolvekPage;
  return { el: el, getJson: P.getJson, fetchWithin: P.fetchWithin, toast: P.toast, REQUEST_DEADLINE_MS: P.REQUEST_DEADLINE_MS };
})();
