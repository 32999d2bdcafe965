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
