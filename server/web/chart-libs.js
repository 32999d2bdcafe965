// The chart libraries of every page that draws charts, from the public CDN, each at one exact
// version with its integrity digest: the browser runs a file only when its bytes are the ones
// published, so a changed CDN copy never runs on a page that places orders. Pages call
// loadChartLibs() and draw once its promise resolves. The files load one after another, each only
// once the one before it ran: the adapter and the plug-in need Chart.js, and would fail on a page
// whose Chart.js was refused.
(function () {
  var CHART_LIBS = [
    {
      src: 'https://cdn.jsdelivr.net/npm/chart.js@4.5.1/dist/chart.umd.min.js',
      integrity: 'sha384-jb8JQMbMoBUzgWatfe6COACi2ljcDdZQ2OxczGA3bGNeWe+6DChMTBJemed7ZnvJ'
    },
    {
      src: 'https://cdn.jsdelivr.net/npm/chartjs-adapter-date-fns@3.0.0/dist/chartjs-adapter-date-fns.bundle.min.js',
      integrity: 'sha384-cVMg8E3QFwTvGCDuK+ET4PD341jF3W8nO1auiXfuZNQkzbUUiBGLsIQUE+b1mxws'
    },
    {
      src: 'https://cdn.jsdelivr.net/npm/chartjs-plugin-annotation@3.1.0/dist/chartjs-plugin-annotation.min.js',
      integrity: 'sha384-3N9GHhCtN3CQef6tNfqgZlv7sQLYIkcChN+uaTZ7xVdzKYp/SjBNPxa92+hM7EAY'
    }
  ];
  var loading = null;

  function load(lib) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = lib.src;
      s.integrity = lib.integrity;
      s.crossOrigin = 'anonymous';
      s.onload = function () {
        resolve();
      };
      s.onerror = function () {
        reject(new Error('failed to load ' + lib.src));
      };
      document.head.appendChild(s);
    });
  }

  // A chart area whose libraries could not be loaded (no network, a refused copy) says so instead
  // of staying blank. Once per area.
  function showChartUnavailable(box) {
    if (!box || box.querySelector('.chart-unavailable')) return;
    var note = document.createElement('div');
    note.className = 'chart-unavailable';
    note.textContent = 'チャートを読み込めませんでした';
    note.style.cssText = 'padding:12px 4px;text-align:center;font-size:12px;color:var(--text-muted,#888)';
    var canvases = box.querySelectorAll('canvas');
    for (var i = 0; i < canvases.length; i++) canvases[i].style.display = 'none';
    box.appendChild(note);
  }

  window.TOLVEK_CHART_LIBS = CHART_LIBS;
  window.showChartUnavailable = showChartUnavailable;
  window.loadChartLibs = function () {
    if (!loading)
      loading = CHART_LIBS.reduce(function (previous, lib) {
        return previous.then(function () {
          return load(lib);
        });
      }, Promise.resolve());
    return loading;
  };
})();
