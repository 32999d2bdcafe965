// The spread chart of the trading pages: how far side A's price lies above side B's, three ways
// (the entry edge of each direction and the mark-price edge), with the automation thresholds as
// lines, plus the open-interest chart drawn from the same points. A standalone module on
// window.SpreadChart, drawn with Chart.js (loaded by chart-libs.js); until the libraries have run
// a chart keeps its points and draws them once they have.
//
//   var chart = SpreadChart.create(host, options)
//     host     an element; the chart's canvas goes inside it
//     options  { maxPoints: 7200, title: text above the chart, tooltipDecimals: 3,
//                enlarge: true for a larger copy centred on the window while the pointer is over it }
//   chart.load(rows)        replaces the series with spread-history rows
//                           ({timestamp_ms, edge1, edge2, edge_mark, oi_a, oi_b}), newest maxPoints kept
//   chart.append(point)     adds {t, edge1, edge2, edge_mark, oi_a, oi_b} (edges in percent as the
//                           trading screen computes them); the oldest beyond maxPoints is dropped
//   chart.thresholds(t1, t2) lines at -t1 (green) and +t2 (red); a value that is not a finite
//                           number leaves its line out
//   chart.holding(side)     watermark: 'long' (side A holds a long), 'short' or '' (none)
//   chart.points()          the series as drawn: [{label, e1, e2, em, oiA, oiB}]
//   chart.clear(), chart.destroy()
//
//   var oi = SpreadChart.createOi(host)  the "OI (USDT)" chart of the same points:
//   oi.update(points)       redraws from chart.points(); oi.destroy()
//
//   SpreadChart.pointFromBooks(bookA, bookB, edgeMark) -> {t, edge1, edge2, edge_mark, oi_a, oi_b}, or
//                           null while either best ask is not positive
//   SpreadChart.historyQuery(key) -> the query of GET /api/spread-history for
//                           {exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b}
//   SpreadChart.whenReady() -> a promise of Chart.js being usable
(function () {
  'use strict';

  var MAX_SPREAD_DATA = 7200;
  var CLOSE_DELAY_MS = 150;
  var GREEN = '#22c55e';
  var RED = '#ef4444';
  var ORANGE = '#f59e0b';
  var KEY_ORDER = ['exchange_a', 'product_type_a', 'exchange_b', 'product_type_b', 'symbol_a', 'symbol_b'];

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }
  function num(v) {
    var n = typeof v === 'number' ? v : parseFloat(v);
    return isFinite(n) ? n : 0;
  }
  function pad(n) {
    return n < 10 ? '0' + n : String(n);
  }
  function clockLabel(ms) {
    var d = new Date(ms);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  var ready = null;
  var libsReady = false;
  function unavailable(box) {
    if (typeof window.showChartUnavailable === 'function') window.showChartUnavailable(box);
  }
  function whenReady() {
    if (ready === null) {
      // Chart.js alone is not enough: the adapter and the plug-in load after it.
      if (typeof window.loadChartLibs === 'function') ready = window.loadChartLibs();
      else if (typeof window.Chart === 'function') ready = Promise.resolve();
      else ready = Promise.reject(new Error('no chart library'));
      ready = ready.then(function () {
        libsReady = true;
        var plugin = window['chartjs-plugin-annotation'];
        if (plugin && window.Chart && typeof window.Chart.register === 'function') window.Chart.register(plugin);
      });
      ready.catch(function () {});
    }
    return ready;
  }

  // One spread-history row, or one point taken from the books, as drawn: the premium of A over B.
  function toPoint(t, edge1, edge2, edgeMark, oiA, oiB) {
    return {
      t: t,
      label: clockLabel(t),
      e1: -num(edge1),
      e2: num(edge2),
      em: finite(edgeMark) ? -edgeMark : null,
      oiA: finite(oiA) && oiA > 0 ? oiA : null,
      oiB: finite(oiB) && oiB > 0 ? oiB : null
    };
  }

  function pointFromBooks(bookA, bookB, edgeMark) {
    bookA = bookA || {};
    bookB = bookB || {};
    var askA = num(bookA.best_ask_price);
    var askB = num(bookB.best_ask_price);
    if (!(askA > 0) || !(askB > 0)) return null;
    var bidA = num(bookA.best_bid_price);
    var bidB = num(bookB.best_bid_price);
    return {
      t: Date.now(),
      edge1: bidB > 0 ? (1 - askA / bidB) * 100 : 0,
      edge2: (bidA / askB - 1) * 100,
      edge_mark: finite(edgeMark) ? edgeMark : null,
      oi_a: num(bookA.open_interest_usdt),
      oi_b: num(bookB.open_interest_usdt)
    };
  }

  function historyQuery(key) {
    return KEY_ORDER.map(function (k) {
      return k + '=' + encodeURIComponent(key && key[k] !== undefined && key[k] !== null ? String(key[k]) : '');
    }).join('&');
  }

  // The watermark of the held direction, in the middle of the plot.
  var watermark = {
    id: 'tolvekHolding',
    afterDatasetsDraw: function (chart, args, opts) {
      if (!opts || (opts.side !== 'long' && opts.side !== 'short')) return;
      var area = chart.chartArea;
      var ctx = chart.ctx;
      ctx.save();
      ctx.globalAlpha = 0.18;
      ctx.fillStyle = opts.side === 'long' ? GREEN : RED;
      ctx.font = 'bold ' + Math.max(24, Math.round((area.bottom - area.top) * 0.6)) + 'px sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(opts.side === 'long' ? '↗' : '↘', (area.left + area.right) / 2, (area.top + area.bottom) / 2);
      ctx.restore();
    }
  };

  // `look`: the series labels of the two edges and whether the Edge_mark series is drawn.
  function spreadConfig(series, state, decimals, large, look) {
    var fmt = function (v) {
      return v === null || v === undefined || !isFinite(v) ? 'N/A' : v.toFixed(decimals) + '%';
    };
    var annotations = {};
    if (finite(state.t1)) {
      annotations.threshold1 = { type: 'line', yMin: -state.t1, yMax: -state.t1, borderColor: GREEN, borderWidth: 1, borderDash: [4, 4] };
    }
    if (finite(state.t2)) {
      annotations.threshold2 = { type: 'line', yMin: state.t2, yMax: state.t2, borderColor: RED, borderWidth: 1, borderDash: [4, 4] };
    }
    return {
      type: 'line',
      data: {
        datasets: [
          { label: look.labels[0], data: series.map(function (p) { return { x: p.t, y: p.e1 }; }), borderColor: GREEN, borderWidth: 1,
            pointRadius: 0, order: 2 },
          { label: look.labels[1], data: series.map(function (p) { return { x: p.t, y: p.e2 }; }), borderColor: RED, borderWidth: 1,
            pointRadius: 0, order: 3 }
        ].concat(look.edgeMark ? [
          { label: 'Edge_mark', data: series.map(function (p) { return { x: p.t, y: p.em }; }), borderColor: ORANGE, borderWidth: 1,
            borderDash: [5, 3],
            pointRadius: 0, spanGaps: true, order: 1 }
        ] : [])
      },
      options: {
        // Points are read as they are (no parsing) and thinned to the pixels for drawing, so that
        // a full hour of points costs little per appended point.
        animation: false,
        parsing: false,
        normalized: true,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        plugins: {
          decimation: { enabled: true, algorithm: 'min-max' },
          legend: { display: large, labels: { boxWidth: 10, font: { size: 10 } } },
          title: { display: !!state.title, text: state.title || '' },
          tooltip: {
            callbacks: {
              title: function (items) { return items.length ? clockLabel(items[0].parsed.x) : ''; },
              label: function (c) { return c.dataset.label + ': ' + fmt(c.raw ? c.raw.y : null); }
            }
          },
          annotation: { annotations: annotations },
          tolvekHolding: { side: state.side }
        },
        scales: {
          x: { type: 'linear', ticks: { maxTicksLimit: large ? 10 : 4, maxRotation: 0, font: { size: 9 },
            callback: function (v) { return clockLabel(v); } } },
          y: { ticks: { font: { size: 9 }, callback: function (v) { return Number(v).toFixed(3) + '%'; } } }
        }
      },
      plugins: [watermark]
    };
  }

  // A larger copy of a chart centred on the window while the pointer is over the small one or the
  // copy; it closes CLOSE_DELAY_MS after the pointer has left both. `build(canvas)` draws the copy
  // and returns its Chart (or null); `refresh(copy)` is called by the owner when data changes.
  function hoverCopy(host, build) {
    var overlay = null;
    var copy = null;
    var closeTimer = null;
    var cancelClose = function () {
      if (closeTimer !== null) {
        clearTimeout(closeTimer);
        closeTimer = null;
      }
    };
    var close = function () {
      closeTimer = null;
      if (copy) copy.destroy();
      copy = null;
      if (overlay && overlay.parentNode) overlay.parentNode.removeChild(overlay);
      overlay = null;
    };
    var laterClose = function () {
      cancelClose();
      closeTimer = setTimeout(close, CLOSE_DELAY_MS);
    };
    var open = function () {
      cancelClose();
      if (overlay !== null || !libsReady) return;
      overlay = document.createElement('div');
      overlay.className = 'chart-enlarged';
      overlay.style.cssText = 'position:fixed;left:20vw;top:25vh;width:60vw;height:50vh;z-index:1000;' +
        'background:var(--panel-bg, #111827);border:1px solid #555;border-radius:6px;padding:8px;box-sizing:border-box';
      var canvas = document.createElement('canvas');
      overlay.appendChild(canvas);
      overlay.addEventListener('mouseenter', cancelClose);
      overlay.addEventListener('mouseleave', laterClose);
      document.body.appendChild(overlay);
      copy = build(canvas);
    };
    host.addEventListener('mouseenter', open);
    host.addEventListener('mouseleave', laterClose);
    return {
      current: function () {
        return copy;
      },
      isOpen: function () {
        return overlay !== null;
      },
      destroy: function () {
        cancelClose();
        close();
        host.removeEventListener('mouseenter', open);
        host.removeEventListener('mouseleave', laterClose);
      }
    };
  }

  function create(host, options) {
    options = options || {};
    var maxPoints = options.maxPoints > 0 ? options.maxPoints : MAX_SPREAD_DATA;
    var decimals = options.tooltipDecimals >= 0 ? options.tooltipDecimals : 3;
    var series = [];
    var state = { t1: null, t2: null, side: '', title: options.title || '' };
    // options.labels: the two edges' series names; options.edgeMark false leaves that series out.
    var look = { labels: options.labels || ['Edge1 (A買B売)', 'Edge2 (A売B買)'], edgeMark: options.edgeMark !== false };
    var chart = null;
    var destroyed = false;
    var canvas = document.createElement('canvas');
    var box = document.createElement('div');
    box.className = 'spread-chart-box';
    box.style.position = 'relative';
    box.style.height = '100%';
    box.appendChild(canvas);
    host.appendChild(box);

    var enlarged = options.enlarge ? hoverCopy(box, function (c) {
      return new window.Chart(c, spreadConfig(series, { t1: state.t1, t2: state.t2, side: state.side,
        title: 'スプレッド (Edge1/Edge2/Edge_mark) [%]' }, 4, true, look));
    }) : null;

    function fill(target, large) {
      var config = spreadConfig(series, large ? { t1: state.t1, t2: state.t2, side: state.side,
        title: 'スプレッド (Edge1/Edge2/Edge_mark) [%]' } : state, large ? 4 : decimals, large, look);
      for (var i = 0; i < config.data.datasets.length; i++) target.data.datasets[i].data = config.data.datasets[i].data;
      target.options.plugins.annotation = config.options.plugins.annotation;
      target.options.plugins.tolvekHolding = { side: state.side };
      target.update('none');
    }
    function draw() {
      if (destroyed) return;
      if (chart === null) {
        if (!libsReady) return;
        chart = new window.Chart(canvas, spreadConfig(series, state, decimals, false, look));
      } else {
        fill(chart, false);
      }
      var copy = enlarged ? enlarged.current() : null;
      if (copy) fill(copy, true);
    }
    whenReady().then(draw, function () { unavailable(box); });

    // Appending keeps the drawn arrays in step with the series instead of rebuilding them, so
    // that a feed message costs the same with 7200 points as with 10.
    function pushDrawn(target, p, dropped) {
      var sets = target.data.datasets;
      if (dropped > 0) for (var i = 0; i < sets.length; i++) sets[i].data.splice(0, dropped);
      sets[0].data.push({ x: p.t, y: p.e1 });
      sets[1].data.push({ x: p.t, y: p.e2 });
      if (sets.length > 2) sets[2].data.push({ x: p.t, y: p.em });
      later(target);
    }

    return {
      load: function (rows) {
        series = (Array.isArray(rows) ? rows : []).filter(function (r) {
          return r && finite(r.timestamp_ms);
        }).map(function (r) {
          return toPoint(r.timestamp_ms, r.edge1, r.edge2, r.edge_mark, r.oi_a, r.oi_b);
        });
        if (series.length > maxPoints) series = series.slice(series.length - maxPoints);
        draw();
      },
      append: function (point) {
        if (!point) return;
        var p = toPoint(finite(point.t) ? point.t : Date.now(), point.edge1, point.edge2, point.edge_mark, point.oi_a, point.oi_b);
        series.push(p);
        var dropped = 0;
        while (series.length > maxPoints) {
          series.shift();
          dropped += 1;
        }
        if (destroyed) return;
        if (chart === null) {
          draw();
          return;
        }
        pushDrawn(chart, p, dropped);
        var copy = enlarged ? enlarged.current() : null;
        if (copy) pushDrawn(copy, p, dropped);
      },
      thresholds: function (t1, t2) {
        var a = finite(t1) ? t1 : null;
        var b = finite(t2) ? t2 : null;
        if (a === state.t1 && b === state.t2) return;
        state.t1 = a;
        state.t2 = b;
        draw();
      },
      holding: function (side) {
        side = side === 'long' || side === 'short' ? side : '';
        if (side === state.side) return;
        state.side = side;
        draw();
      },
      points: function () {
        return series.slice();
      },
      lastPoints: function (n) {
        return series.slice(Math.max(0, series.length - n));
      },
      size: function () {
        return series.length;
      },
      thresholdLines: function () {
        return { lower: state.t1 === null ? null : -state.t1, upper: state.t2 };
      },
      chart: function () {
        return chart;
      },
      clear: function () {
        series = [];
        draw();
      },
      destroy: function () {
        destroyed = true;
        if (enlarged) enlarged.destroy();
        if (chart) chart.destroy();
        chart = null;
        if (box.parentNode) box.parentNode.removeChild(box);
      }
    };
  }

  // Points arrive with every feed message; a chart is redrawn at most every REDRAW_MS, in a frame,
  // with all the points that came meanwhile.
  var REDRAW_MS = 250;
  function later(target) {
    if (target.$tolvekPending) return;
    target.$tolvekPending = true;
    var wait = Math.max(0, (target.$tolvekDrawn || 0) + REDRAW_MS - Date.now());
    setTimeout(function () {
      requestAnimationFrame(function () {
        target.$tolvekPending = false;
        target.$tolvekDrawn = Date.now();
        if (target.canvas) target.update('none');
      });
    }, wait);
  }

  // Percentage change of each side's open interest from its first value among the points.
  function oiSeries(points) {
    var firstA = null;
    var firstB = null;
    var out = { labels: [], t: [], a: [], b: [], rawA: [], rawB: [] };
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      if (p.oiA === null && p.oiB === null) continue;
      if (firstA === null && p.oiA !== null) firstA = p.oiA;
      if (firstB === null && p.oiB !== null) firstB = p.oiB;
      out.labels.push(p.label);
      out.t.push(p.t);
      out.a.push(p.oiA !== null && firstA !== null ? (p.oiA / firstA - 1) * 100 : null);
      out.b.push(p.oiB !== null && firstB !== null ? (p.oiB / firstB - 1) * 100 : null);
      out.rawA.push(p.oiA);
      out.rawB.push(p.oiB);
    }
    return out;
  }

  function createOi(host) {
    var canvas = document.createElement('canvas');
    var box = document.createElement('div');
    box.className = 'oi-chart-box';
    box.style.position = 'relative';
    box.style.height = '100%';
    box.appendChild(canvas);
    host.appendChild(box);
    var chart = null;
    var last = { labels: [], t: [], a: [], b: [], rawA: [], rawB: [] };
    var xy = function (values) {
      return values.map(function (v, i) { return { x: last.t[i], y: v }; });
    };
    var destroyed = false;
    function draw() {
      if (destroyed || !libsReady) return;
      if (chart === null) {
        chart = new window.Chart(canvas, {
          type: 'line',
          data: {
            datasets: [
              { label: 'OI A', data: xy(last.a), borderColor: '#3b82f6', borderWidth: 1, pointRadius: 0, spanGaps: true },
              { label: 'OI B', data: xy(last.b), borderColor: '#a855f7', borderWidth: 1, pointRadius: 0, spanGaps: true }
            ]
          },
          options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            interaction: { mode: 'index', intersect: false },
            parsing: false,
            normalized: true,
            plugins: {
              decimation: { enabled: true, algorithm: 'min-max' },
              legend: { labels: { boxWidth: 10, font: { size: 10 } } },
              title: { display: true, text: 'OI (USDT)', font: { size: 10 } },
              tooltip: {
                callbacks: {
                  label: function (c) {
                    var raw = c.datasetIndex === 0 ? last.rawA[c.dataIndex] : last.rawB[c.dataIndex];
                    var v = c.raw ? c.raw.y : null;
                    if (v === null || raw === null) return c.dataset.label + ': N/A';
                    return c.dataset.label + ': ' + v.toFixed(2) + '% (' + (raw / 1000).toFixed(0) + 'K USDT)';
                  }
                }
              }
            },
            scales: {
              x: { type: 'linear', ticks: { maxTicksLimit: 4, maxRotation: 0, font: { size: 9 },
                callback: function (v) { return clockLabel(v); } } },
              y: { ticks: { font: { size: 9 }, callback: function (v) { return Number(v).toFixed(1) + '%'; } } }
            }
          }
        });
        return;
      }
      chart.data.datasets[0].data = xy(last.a);
      chart.data.datasets[1].data = xy(last.b);
      later(chart);
    }
    whenReady().then(draw, function () { unavailable(box); });
    return {
      update: function (points) {
        last = oiSeries(Array.isArray(points) ? points : []);
        draw();
      },
      series: function () {
        return last;
      },
      chart: function () {
        return chart;
      },
      destroy: function () {
        destroyed = true;
        if (chart) chart.destroy();
        chart = null;
        if (box.parentNode) box.parentNode.removeChild(box);
      }
    };
  }

  window.SpreadChart = {
    MAX_SPREAD_DATA: MAX_SPREAD_DATA,
    create: create,
    createOi: createOi,
    oiSeries: oiSeries,
    pointFromBooks: pointFromBooks,
    historyQuery: historyQuery,
    hoverCopy: hoverCopy,
    whenReady: whenReady,
    ready: function () {
      return libsReady;
    }
  };
})();
