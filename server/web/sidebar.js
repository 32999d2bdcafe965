// The navigation sidebar of every page: the entries of NAV_ITEMS (the administrator-only ones only
// while tolvek_admin_mode is "true"), the current page's entry marked, and the version line with a
// notice of an available update. Run as the first element of the body.
(function () {
  var NAV_ITEMS = [
    { href: '/trade.html', icon: 0x1f4b9, label: '取引', admin: false },
    { href: '/duzazeda.html', icon: 0x1f4ca, label: '取引Pro', admin: true },
    { href: '/price-compare-lite.html', icon: 0x1f4b1, label: '価格差', admin: false },
    { href: '/price-compare.html', icon: 0x1f4b1, label: '価格差Pro', admin: true },
    { href: '/fr-compare.html', icon: 0x1f4c8, label: 'FR', admin: true },
    { href: '/fr-screener.html', icon: 0x1f50d, label: 'FR抽出', admin: true },
    { href: '/fr-history.html', icon: 0x1f4c9, label: 'FR履歴', admin: true },
    { href: '/token-info.html', icon: 0x1fa99, label: 'トークン', admin: true },
    { href: '/delistings.html', icon: 0x26a0, label: '上場廃止', admin: false },
    { href: '/trades.html', icon: 0x1f4dd, label: '取引履歴', admin: false },
    { href: '/portfolio.html', icon: 0x1f4b0, label: '資産', admin: false },
    { href: '/accounts.html', icon: 0x1f511, label: '口座', admin: false },
    { href: '/edge-monitor.html', icon: 0x1f514, label: 'Edge監視', admin: true },
    { href: '/manual.html', icon: 0x1f4d6, label: 'マニュアル', admin: true },
    { href: '/settings.html', icon: 0x2699, label: '設定', admin: false },
    { href: '/admin-settings.html', icon: 0x1f6e0, label: '管理者設定', admin: false }
  ];
  var UPDATE_CHECK_MS = 300000;

  var admin = false;
  try {
    admin = window.localStorage.getItem('tolvek_admin_mode') === 'true';
  } catch (e) {
    admin = false;
  }
  var path = window.location.pathname;
  var inManual = path.indexOf('/manual-') === 0;

  var nav = document.createElement('nav');
  nav.className = 'sidebar';
  NAV_ITEMS.forEach(function (item) {
    if (item.admin && !admin) return;
    var link = document.createElement('a');
    link.href = item.href;
    if (item.href === path || (inManual && item.href === '/manual.html')) link.className = 'active';
    var icon = document.createElement('span');
    icon.className = 'icon';
    icon.textContent = String.fromCodePoint(item.icon);
    var label = document.createElement('span');
    label.textContent = item.label;
    link.appendChild(icon);
    link.appendChild(label);
    nav.appendChild(link);
  });
  var version = document.createElement('div');
  version.className = 'version';
  nav.appendChild(version);
  document.body.insertBefore(nav, document.body.firstChild);

  // The page-wide GET of theme.js, which every page loads first: an update check that never
  // answers is given up by the request deadline instead of held open until the next one.
  var getJson = TolvekPage.getJson;

  // The two reads run side by side and either may answer first: the plain version line never
  // replaces an update notice already shown.
  var updateShown = false;
  getJson('/api/version')
    .then(function (v) {
      if (typeof v.version === 'string' && !updateShown) version.textContent = 'v' + v.version;
    })
    .catch(function () {});

  function checkUpdate() {
    getJson('/api/update-check')
      .then(function (u) {
        if (u.update_available !== true) return;
        updateShown = true;
        version.textContent = 'v' + u.current;
        var notice = document.createElement('span');
        notice.className = 'update';
        notice.textContent = 'Update: v' + u.latest;
        version.appendChild(notice);
      })
      .catch(function () {});
  }
  checkUpdate();
  window.setInterval(checkUpdate, UPDATE_CHECK_MS);
})();
