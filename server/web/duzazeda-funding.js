// The funding figures of the main trading screen: the funding block of each perpetual side
// (rate, cap, countdown, prediction, theoretical rate, a small funding chart, open interest, mark
// price, premium index with its small chart), the premium-index and live-sample requests behind
// them, and the funding-rate history panel of the right column (chart or list, 7/30/90 days).
// Plugs into duzazeda.js through DuzazEda.on and DuzazEda.provide; the arithmetic is funding-calc.js.
(function () {
  'use strict';

  var D = window.DuzazEda;
  var FC = window.FundingCalc;
  if (!D || !FC || !window.TradingKit) return;

  var PREMIUM_POLL_MS = 10000;
  var PREMIUM_FIRST_MS = 2000;
  var PREMIUM_FRESH_MS = 8000;
  var FR_RT_CACHE_TTL_MS = 30000;
  var FR_REFRESH_INTERVAL_MS = 300000;
  var DAY_MS = 86400000;
  var FALLBACK_LIMIT = 20;
  var KEY_FR_PERIOD = 'tolvek_duzazeda_fr_period';
  var KEY_FR_VIEW = 'tolvek_duzazeda_fr_view';
  var CAP_NEAR = 0.95;
  var CAP_WARNING = '⚠ Cap到達 (次回1h化の可能性)';

  var esc = D.esc;
  var F = D.format;

  var num = window.TradingKit.num;
  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }
  function pct(v, decimals) {
    return (v * 100).toFixed(decimals) + '%';
  }
  function signedPct(v, decimals) {
    return F.signed(v * 100, decimals) + '%';
  }
  function signClass(v) {
    return v > 0 ? 'pos' : v < 0 ? 'neg' : 'muted';
  }
  var storageGet = window.TradingKit.storageGet;
  var storageSet = window.TradingKit.storageSet;
  var getJson = window.TradingKit.getJson;
  // The caches keep at most MAX_KEYS entries each; the oldest made goes first.
  var MAX_KEYS = 200;
  function bounded(map) {
    window.TradingKit.boundCache(map, MAX_KEYS);
  }
  var query = window.TradingKit.queryText;
  function pad(n) {
    return window.TradingKit.pad(n, 2);
  }
  function jst(ms) {
    return new Date(ms + 9 * 3600000);
  }
  function hhmmJst(ms) {
    var d = jst(ms);
    return pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes());
  }
  function amount(v) {
    var a = Math.abs(v);
    if (a >= 1e9) return (v / 1e9).toFixed(2) + 'B';
    if (a >= 1e6) return (v / 1e6).toFixed(2) + 'M';
    if (a >= 1e3) return (v / 1e3).toFixed(1) + 'K';
    return v.toFixed(0);
  }

  // ---- sides ----

  function sideOf(tab, side) {
    var type = String((side === 'a' ? tab.exchange_type_a : tab.exchange_type_b) || '');
    var venue = type !== '' ? type : D.sideVenue(tab, side);
    return {
      tab: tab,
      side: side,
      type: venue.toLowerCase(),
      venue: D.sideVenue(tab, side),
      symbol: String((side === 'a' ? tab.symbol_a : tab.symbol_b) || ''),
      product: String((side === 'a' ? tab.product_type_a : tab.product_type_b) || ''),
      spot: String((side === 'a' ? tab.product_type_a : tab.product_type_b) || '') === 'SPOT',
      funding: (side === 'a' ? tab.funding_a : tab.funding_b) || {},
      book: (side === 'a' ? tab.book_a : tab.book_b) || {},
      oi: num(side === 'a' ? tab.oi_a : tab.oi_b),
      oiQty: num(side === 'a' ? tab.oi_qty_a : tab.oi_qty_b)
    };
  }
  function fundingHours(s) {
    var h = s.funding.interval_hours;
    return h === undefined || h === null ? 0 : num(h);
  }

  // ---- premium-index data ----

  var premium = {};  // "{type}:{symbol}" -> {answer, points, at, inFlight}
  function premiumKey(s) {
    return s.type + ':' + s.symbol;
  }
  function premiumOf(s) {
    var entry = premium[premiumKey(s)];
    return entry && entry.answer ? entry : null;
  }
  function fetchPremium(s) {
    if (s.spot || s.symbol === '' || !FC.isPremiumVenue(s.type)) return;
    var key = premiumKey(s);
    if (!premium[key]) {
      premium[key] = { answer: null, points: [], at: 0, inFlight: false };
      bounded(premium);
    }
    var entry = premium[key];
    if (entry.inFlight || (entry.answer && Date.now() - entry.at < PREMIUM_FRESH_MS)) return;
    var params = { symbol: s.symbol, interval_hours: fundingHours(s) };
    if (s.type.indexOf('bitget') === 0) params.category = s.product !== '' ? s.product : 'USDT-FUTURES';
    entry.inFlight = true;
    getJson(FC.premiumEndpoint(s.type) + '?' + query(params)).then(function (answer) {
      entry.inFlight = false;
      if (!answer || typeof answer !== 'object') return;
      entry.answer = answer;
      entry.points = FC.premiumPoints(answer);
      entry.at = Date.now();
      var tab = D.getActiveTab();
      if (tab !== null && shownKey(tab, s.side) === key) updateBlock(tab, s.side);
    }, function () {
      entry.inFlight = false;
    });
  }
  function shownKey(tab, side) {
    var s = sideOf(tab, side);
    return premiumKey(s);
  }
  function pollPremium() {
    var tab = D.getActiveTab();
    if (tab === null) return;
    fetchPremium(sideOf(tab, 'a'));
    fetchPremium(sideOf(tab, 'b'));
  }

  // ---- live funding samples ----

  var samples = {};  // "{tab}:{side}:{venue}:{SYMBOL}" -> {list, at, inFlight}
  function sampleKey(s) {
    return s.tab.id + ':' + s.side + ':' + s.type + ':' + s.symbol.toUpperCase();
  }
  function samplesOf(s) {
    var entry = samples[sampleKey(s)];
    return entry ? entry.list : [];
  }
  function fetchSamples(s) {
    if (s.spot || s.symbol === '' || s.type === '') return;
    var key = sampleKey(s);
    if (!samples[key]) {
      samples[key] = { list: [], at: 0, inFlight: false };
      bounded(samples);
    }
    var entry = samples[key];
    if (entry.inFlight || (entry.at > 0 && Date.now() - entry.at < FR_RT_CACHE_TTL_MS)) return;
    entry.inFlight = true;
    getJson('/api/fr-realtime-history?' + query({ exchange: s.type, symbol: s.symbol, since_ms: Date.now() - DAY_MS }))
      .then(function (list) {
        entry.inFlight = false;
        entry.at = Date.now();
        entry.list = (Array.isArray(list) ? list : []).map(function (x) {
          var theo = x ? x.theoretical_fr : null;
          var t = typeof theo === 'number' ? theo : typeof theo === 'string' && theo.trim() !== '' ? Number(theo) : NaN;
          var out = {
            timestamp_ms: num(x && x.timestamp_ms), rate: x ? Number(x.rate) : NaN,
            next_settlement_ms: num(x && x.next_settlement_ms), interval_hours: num(x && x.interval_hours)
          };
          if (isFinite(t)) out.theoretical_fr = t;
          return out;
        }).sort(function (a, b) { return a.timestamp_ms - b.timestamp_ms; });
        var tab = D.getActiveTab();
        if (tab !== null && tab.id === s.tab.id) {
          var now = sideOf(tab, s.side);
          if (sampleKey(now) === key) updateBlock(tab, s.side);
        }
      }, function () {
        entry.inFlight = false;
      });
  }

  // ---- predictions ----

  function predictionOf(s, member) {
    if (s.spot) return null;
    var entry = premiumOf(s);
    return FC.predictNextFrUnified(s.type, s.symbol, samplesOf(s), entry ? entry.points : [], s.funding, member);
  }
  function frPredictionText(tab) {
    var a = sideOf(tab, 'a');
    var b = sideOf(tab, 'b');
    var side = function (s) {
      return { spot: s.spot, rate: num(s.funding.rate), next: num(s.funding.next_settlement_ms), prediction: predictionOf(s) };
    };
    return FC.buildFrDiffPredictedStr(side(a), side(b));
  }
  function premiumIndexFigures(tab) {
    var a = premiumOf(sideOf(tab, 'a'));
    var b = premiumOf(sideOf(tab, 'b'));
    if (!a || !b) return null;
    return {
      index_a: num(a.answer.index_price), index_b: num(b.answer.index_price),
      premium_a: num(FC.currentPremium(a.answer)), premium_b: num(FC.currentPremium(b.answer))
    };
  }

  // ---- funding block ----

  function blockHtml(s) {
    var pi = FC.isPremiumVenue(s.type);
    return '<div class="fb-line fb-fr"></div>' + (pi ? '' : '<div class="fb-line fb-cap-warn"></div>') +
      '<div class="fb-line fb-pred"></div>' + (pi ? '<div class="fb-line fb-theo"></div>' : '') +
      '<div class="fb-line fb-hist-title">FR履歴 <span class="fb-hist-count"></span></div>' +
      '<div class="fb-chart-box"><div class="fb-legend">決済値 ◯ / リアルタイム ─ / 理論FR ─ (直近6h)</div>' +
      '<canvas class="fb-fr-chart" height="62"></canvas><div class="fb-tip" hidden></div></div>' +
      '<div class="fb-line fb-oi"></div><div class="fb-line fb-mark"></div>' +
      (pi ? '<div class="fb-pi"><div class="fb-line fb-pi-line"></div><div class="fb-line fb-index"></div>' +
        '<div class="fb-line fb-avg"></div><div class="fb-chart-box"><canvas class="fb-pi-chart" height="50"></canvas>' +
        '<div class="fb-tip" hidden></div></div><div class="fb-line fb-trend"></div></div>' : '');
  }
  function blockOf(side) {
    return document.querySelector('#content .funding-block[data-side="' + side + '"]');
  }
  function setHtml(node, html) {
    if (node && node.innerHTML !== html) node.innerHTML = html;
  }
  function srcTag(fromWs) {
    return '<span class="src">' + (fromWs ? '[WS]' : '[REST]') + '</span>';
  }
  function capRatio(rate, f) {
    var upper = num(f.cap_upper);
    var lowerCap = num(f.cap_lower);
    if (rate >= 0 && upper > 0) return rate / upper;
    if (rate < 0 && lowerCap < 0) return rate / lowerCap;
    return 0;
  }
  function progressMark(s) {
    var entry = premiumOf(s);
    if (entry && entry.points.length > 0) {
      var p = FC.intervalProgress(entry.answer);
      return ' [' + p.elapsed + '/' + p.total + ']';
    }
    var next = num(s.funding.next_settlement_ms);
    if (next <= 0) return '';
    var hours = s.funding.interval_hours === undefined || s.funding.interval_hours === null ? 8 : num(s.funding.interval_hours);
    var total = Math.max(1, hours) * 60;
    var remaining = Math.max(0, Math.ceil((next - Date.now()) / 60000));
    var elapsed = Math.min(total, Math.max(0, total - remaining));
    return ' [' + elapsed + '/' + total + ']';
  }
  function badgeHtml(p) {
    var b = FC.badge(p.method);
    return ' <span class="fr-badge" title="' + esc(b.tip) + '">' + esc(b.text) + '</span>';
  }

  function updateBlock(tab, side) {
    var block = blockOf(side);
    if (block === null) return;
    var s = sideOf(tab, side);
    if (s.spot) return;
    var shape = s.type + ':' + (FC.isPremiumVenue(s.type) ? 'pi' : 'plain');
    if (block.dataset.shape !== shape) {
      block.innerHTML = blockHtml(s);
      block.dataset.shape = shape;
    }
    var f = s.funding;
    var rate = num(f.rate);
    var q = function (cls) {
      return block.querySelector('.' + cls);
    };
    // the rate, its cap and the countdown
    var ratio = capRatio(rate, f);
    var near = ratio >= CAP_NEAR;
    var upper = num(f.cap_upper);
    var lowerCap = num(f.cap_lower);
    var cap = '';
    if (upper !== 0 || lowerCap !== 0) {
      var capText = Math.abs(Math.abs(upper) - Math.abs(lowerCap)) < 1e-9 ? 'Cap: ±' + (Math.abs(upper) * 100).toFixed(3) + '%'
        : 'Cap: ' + (lowerCap * 100).toFixed(3) + '%/+' + (upper * 100).toFixed(3) + '%';
      cap = ' <span class="fb-cap' + (near ? ' neg cap-near' : '') + '">' + esc(capText) + '</span>';
    }
    setHtml(q('fb-fr'), '<span class="' + signClass(rate) + '">' + esc('FR: ' + pct(rate, 4)) + '</span>' + cap + ' ' +
      esc('(' + F.countdown(f.next_settlement_ms, Date.now()) + '後' + progressMark(s) + ')') + ' ' + srcTag(f.from_ws === true));
    // prediction
    var p = predictionOf(s);
    setHtml(q('fb-pred'), p === null ? '予測FR: --' : '<span class="' + signClass(p.value) + '">' +
      esc('予測FR: ' + signedPct(p.value, 4)) + (p.clamped ? ' (Cap到達)' : '') + '</span>' + badgeHtml(p));
    var warning = near ? ' <span class="neg cap-warning">' + esc(CAP_WARNING) + '</span>' : '';
    var entry = premiumOf(s);
    if (FC.isPremiumVenue(s.type)) {
      var avg = entry ? FC.averagePremium(s.type, s.symbol, entry.answer) : null;
      var theo = avg ? FC.calcTheoreticalFr(s.type, s.symbol, avg.value, fundingHours(s) > 0 ? fundingHours(s) : num(entry.answer.interval_hours)) : null;
      setHtml(q('fb-theo'), (theo === null ? '理論FR: --' : '<span class="' + signClass(theo) + '">' + esc('理論FR: ' + pct(theo, 4)) +
        '</span>') + warning);
      updatePremiumSection(block, s, entry, avg);
    } else {
      setHtml(q('fb-cap-warn'), warning);
    }
    // settled history and the small chart
    var settled = settledOf(s);
    setText(q('fb-hist-count'), settled.length + '件');
    drawFrChart(q('fb-fr-chart'), s, settled);
    // open interest and mark
    var qty = s.oiQty > 0 ? amount(s.oiQty) : '-';
    var usd = s.oi > 0 ? amount(s.oi) : '-';
    var oiText = s.oiQty <= 0 && s.oi <= 0 ? 'OI: -' : 'OI: ' + qty + '枚 ($' + usd + ')';
    var oiMs = num(s.book.oi_updated_ms);
    setHtml(q('fb-oi'), esc(oiText) + ' ' + srcTag(s.book.oi_from_ws === true) + ' <span class="muted">' +
      esc(oiMs > 0 ? F.clockJst(oiMs) : '-') + '</span>');
    var bookMark = num(s.book.mark_price);
    var markFromWs = s.book.mark_price_from_ws === true;
    var mark = bookMark;
    var markWs = markFromWs;
    if (!markFromWs && entry && num(entry.answer.mark_price) > 0) {
      mark = num(entry.answer.mark_price);
      markWs = false;
    }
    setHtml(q('fb-mark'), mark > 0 ? esc('Mark: ' + F.price(mark)) + ' <span class="' + (markWs ? 'cyan' : 'orange') + '">' +
      (markWs ? '[WS]' : '[REST]') + '</span>' : 'Mark: --');
  }
  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  function updatePremiumSection(block, s, entry, avg) {
    var q = function (cls) {
      return block.querySelector('.' + cls);
    };
    if (!entry) {
      setHtml(q('fb-pi-line'), 'Premium Index: --');
      setHtml(q('fb-index'), 'Index: --');
      setHtml(q('fb-avg'), (FC.isKucoinOld(s.type, s.symbol) ? '平均PI' : '加重平均PI') + ': --');
      setHtml(q('fb-trend'), '');
      drawPiChart(q('fb-pi-chart'), [], 0, null);
      return;
    }
    var a = entry.answer;
    var cur = FC.currentPremium(a);
    var bookMark = num(s.book.mark_price);
    var markP = bookMark > 0 ? bookMark : num(a.mark_price);
    var index = num(a.index_price);
    // The price format's thresholds go by the signed value, so a negative difference has 8 decimals.
    var gap = markP - index;
    var diff = markP > 0 && index > 0 ? ' (' + (gap >= 0 ? '+' : '') + gap.toFixed(gap >= 1000 ? 2 : gap >= 1 ? 4 : gap >= 0.01 ? 6 : 8) +
      ')' : '';
    setHtml(q('fb-pi-line'), finite(cur) ? '<span class="' + signClass(cur) + '">' + esc('Premium Index: ' + pct(cur, 4)) +
      '</span>' + esc(diff) : 'Premium Index: --');
    setHtml(q('fb-index'), esc('Index: ' + (index > 0 ? F.price(index) : '--')));
    var label = FC.isKucoinOld(s.type, s.symbol) ? '平均PI' : '加重平均PI';
    setHtml(q('fb-avg'), avg ? esc(label + ': ') + '<span class="' + signClass(avg.value) + '">' + esc(pct(avg.value, 4)) +
      '</span>' + (avg.label ? ' ' + esc(avg.label) : '') : esc(label + ': --'));
    var values = entry.points.map(function (p) { return p.v; });
    var trend = FC.premiumTrend(values);
    var last = entry.points.length > 0 ? entry.points[entry.points.length - 1].t : 0;
    setHtml(q('fb-trend'), trend === '' ? '' : esc(trend) + ' <span class="muted">' + esc(last > 0 ? F.clockJst(last) : '') + '</span>');
    var hours = num(a.interval_hours) > 0 ? num(a.interval_hours) : 8;
    var prevSettle = num(a.next_funding_time) > 0 ? num(a.next_funding_time) - hours * 3600000 : null;
    drawPiChart(q('fb-pi-chart'), entry.points, finite(cur) ? cur : 0, prevSettle);
  }

  // ---- small charts (plain canvas: they are redrawn on every update) ----

  // The drawn width of a small chart, read once per canvas (and again after the window or the
  // canvas's own box changed size): reading it after the block's texts changed would lay the page
  // out on every update. A width kept from a wider box would draw the chart wider than it shows,
  // scaled down with all its text.
  var widthEpoch = 0;
  window.addEventListener('resize', function () {
    widthEpoch += 1;
  });
  var resized = typeof window.ResizeObserver === 'function' ? new window.ResizeObserver(function (entries) {
    entries.forEach(function (entry) {
      entry.target._width = 0;
    });
  }) : null;
  function canvasWidth(canvas) {
    if (canvas._epoch !== widthEpoch || !canvas._width) {
      if (resized !== null && !canvas._observed) {
        canvas._observed = true;
        resized.observe(canvas);
      }
      canvas._width = canvas.clientWidth || 200;
      canvas._epoch = widthEpoch;
    }
    return canvas._width;
  }
  function prepareCanvas(canvas) {
    if (!canvas) return null;
    var w = canvasWidth(canvas);
    var h = Number(canvas.getAttribute('height')) || 60;
    var ratio = window.devicePixelRatio || 1;
    // Setting a size reallocates the bitmap: only when it changed.
    if (canvas.width !== Math.round(w * ratio)) canvas.width = Math.round(w * ratio);
    if (canvas.height !== Math.round(h * ratio)) canvas.height = Math.round(h * ratio);
    if (canvas.style.height !== h + 'px') canvas.style.height = h + 'px';
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return { ctx: ctx, w: w, h: h };
  }
  function timeLabels(ctx, t0, t1, x, h, count) {
    ctx.fillStyle = '#888';
    ctx.font = '9px sans-serif';
    ctx.textBaseline = 'bottom';
    for (var i = 0; i < count; i++) {
      var t = t0 + (t1 - t0) * i / (count - 1);
      ctx.textAlign = i === 0 ? 'left' : i === count - 1 ? 'right' : 'center';
      ctx.fillText(hhmmJst(t), x(t), h);
    }
  }

  function drawPiChart(canvas, points, current, prevSettle) {
    if (!canvas) return;
    var last = points.length ? points[points.length - 1] : null;
    var sig = [canvasWidth(canvas), points.length, last ? last.t + ':' + last.v : '', current >= 0, prevSettle].join('|');
    if (canvas._sig === sig) return;
    canvas._sig = sig;
    var c = prepareCanvas(canvas);
    if (c === null) return;
    canvas._points = points;
    if (points.length < 2) return;
    var ctx = c.ctx;
    var values = points.map(function (p) { return finite(p.v) ? p.v : 0; });
    var lo = Math.min.apply(null, values.concat([-0.00001]));
    var hi = Math.max.apply(null, values.concat([0.00001]));
    var plotH = c.h - 10;
    var x = function (i) { return (i / (points.length - 1)) * (c.w - 2) + 1; };
    var y = function (v) { return plotH - ((v - lo) / (hi - lo)) * (plotH - 2) - 1; };
    var colour = current >= 0 ? '#22c55e' : '#ef4444';
    ctx.beginPath();
    ctx.moveTo(x(0), y(0));
    for (var i = 0; i < points.length; i++) ctx.lineTo(x(i), y(values[i]));
    ctx.lineTo(x(points.length - 1), y(0));
    ctx.closePath();
    ctx.fillStyle = current >= 0 ? 'rgba(34,197,94,0.15)' : 'rgba(239,68,68,0.15)';
    ctx.fill();
    ctx.beginPath();
    for (var j = 0; j < points.length; j++) {
      if (j === 0) ctx.moveTo(x(j), y(values[j]));
      else ctx.lineTo(x(j), y(values[j]));
    }
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.setLineDash([3, 3]);
    ctx.strokeStyle = '#888';
    ctx.beginPath();
    ctx.moveTo(0, y(0));
    ctx.lineTo(c.w, y(0));
    ctx.stroke();
    var t0 = points[0].t;
    var t1 = points[points.length - 1].t;
    if (prevSettle !== null && prevSettle >= t0 && prevSettle <= t1) {
      var k = 0;
      while (k < points.length - 1 && points[k].t < prevSettle) k++;
      ctx.beginPath();
      ctx.moveTo(x(k), 0);
      ctx.lineTo(x(k), plotH);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = '#aaa';
      ctx.font = '9px sans-serif';
      ctx.textAlign = 'left';
      ctx.textBaseline = 'top';
      ctx.fillText('FR決済', x(k) + 2, 0);
    }
    ctx.setLineDash([]);
    var n = Math.max(2, Math.min(5, Math.floor(c.w / 60)));
    ctx.fillStyle = '#888';
    ctx.font = '9px sans-serif';
    ctx.textBaseline = 'bottom';
    for (var m = 0; m < n; m++) {
      var idx = Math.round((points.length - 1) * m / (n - 1));
      ctx.textAlign = m === 0 ? 'left' : m === n - 1 ? 'right' : 'center';
      ctx.fillText(hhmmJst(points[idx].t), x(idx), c.h);
    }
  }

  // The series of the small funding chart in percent, with the window it shows.
  function frChartData(s, settled) {
    var rt = samplesOf(s).filter(function (x) { return x.timestamp_ms > 0 && finite(x.rate); })
      .map(function (x) { return { t: x.timestamp_ms, v: x.rate * 100 }; });
    var theo = samplesOf(s).filter(function (x) { return x.timestamp_ms > 0 && finite(x.theoretical_fr); })
      .map(function (x) { return { t: x.timestamp_ms, v: x.theoretical_fr * 100 }; });
    var st = settled.map(function (e) { return { t: e.settlement_ms, v: e.rate * 100 }; });
    return { rt: rt, theo: theo, settled: st };
  }
  function drawFrChart(canvas, s, settled) {
    if (!canvas) return;
    var box = canvas.parentNode;
    var list = samplesOf(s);
    var lastSample = list.length ? list[list.length - 1] : null;
    var pred = predictionOf(s);
    var predTheo = predictionOf(s, 'theoretical_fr');
    var lastSettled = settled.length ? settled[settled.length - 1] : null;
    // Redrawn only when what it shows changed: a book update alone leaves it as it is.
    var sig = [canvasWidth(canvas), list.length, lastSample ? lastSample.timestamp_ms + ':' + lastSample.rate : '',
      settled.length, lastSettled ? lastSettled.settlement_ms : '', num(s.funding.next_settlement_ms),
      pred ? pred.value + pred.method : '', predTheo ? predTheo.value + predTheo.method : ''].join('|');
    if (canvas._sig === sig) return;
    canvas._sig = sig;
    var c = prepareCanvas(canvas);
    if (c === null) return;
    var data = frChartData(s, settled);
    canvas._series = null;
    var all = data.rt.concat(data.theo, data.settled);
    var ctx = c.ctx;
    if (all.length === 0) {
      ctx.fillStyle = '#888';
      ctx.font = '11px sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('FR履歴データなし', c.w / 2, c.h / 2);
      if (box) box.dataset.empty = 'true';
      return;
    }
    if (box) box.dataset.empty = 'false';
    var newest = Math.max.apply(null, all.map(function (p) { return p.t; }));
    var next = num(s.funding.next_settlement_ms);
    var tEnd = Math.max(newest, next);
    var tStart = newest - 6 * 3600000;
    var inWindow = all.filter(function (p) { return p.t >= tStart && p.t <= tEnd; });
    if (inWindow.length === 0) {
      tStart = Math.min.apply(null, all.map(function (p) { return p.t; }));
      inWindow = all;
    }
    if (tEnd - tStart <= 0) {
      tStart -= 1800000;
      tEnd += 1800000;
    }
    if (!(next > newest)) {
      pred = null;
      predTheo = null;
    }
    var values = inWindow.map(function (p) { return p.v; });
    if (pred) values.push(pred.value * 100);
    if (predTheo) values.push(predTheo.value * 100);
    var lo = Math.min.apply(null, values.concat([-0.0001]));
    var hi = Math.max.apply(null, values.concat([0.0001]));
    if (hi - lo < 0.0002) {
      var midV = (hi + lo) / 2;
      lo = midV - 0.0001;
      hi = midV + 0.0001;
    }
    // The legend is the box's own text above the canvas, in type that stays readable.
    var plotTop = 2;
    var plotH = c.h - 10;
    var x = function (t) { return ((t - tStart) / (tEnd - tStart)) * (c.w - 4) + 2; };
    var y = function (v) { return plotH - ((v - lo) / (hi - lo)) * (plotH - plotTop) ; };
    ctx.setLineDash([3, 3]);
    ctx.strokeStyle = '#666';
    ctx.beginPath();
    ctx.moveTo(0, y(0));
    ctx.lineTo(c.w, y(0));
    ctx.stroke();
    ctx.setLineDash([]);
    var line = function (pts, colour, dash) {
      var shown = pts.filter(function (p) { return p.t >= tStart && p.t <= tEnd; });
      if (shown.length === 0) return;
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.setLineDash(dash || []);
      if (shown.length === 1) {
        ctx.beginPath();
        ctx.arc(x(shown[0].t), y(shown[0].v), 2, 0, Math.PI * 2);
        ctx.fill();
      } else {
        ctx.beginPath();
        shown.forEach(function (p, i) {
          if (i === 0) ctx.moveTo(x(p.t), y(p.v));
          else ctx.lineTo(x(p.t), y(p.v));
        });
        ctx.stroke();
      }
      ctx.setLineDash([]);
    };
    line(data.rt, '#7dd3fc');
    line(data.theo, '#f59e0b');
    line(data.settled, '#9ca3af', [1, 2]);
    data.settled.forEach(function (p) {
      if (p.t < tStart || p.t > tEnd) return;
      ctx.fillStyle = p.v >= 0 ? '#22c55e' : '#ef4444';
      ctx.beginPath();
      ctx.arc(x(p.t), y(p.v), 2, 0, Math.PI * 2);
      ctx.fill();
    });
    var predLine = function (from, p, colour, label) {
      if (!p || !from) return;
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.setLineDash([3, 2]);
      ctx.beginPath();
      ctx.moveTo(x(from.t), y(from.v));
      ctx.lineTo(x(next), y(p.value * 100));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.beginPath();
      ctx.arc(x(next), y(p.value * 100), 2, 0, Math.PI * 2);
      ctx.fill();
      ctx.font = '8px sans-serif';
      ctx.textAlign = 'right';
      ctx.textBaseline = 'bottom';
      ctx.fillText(label + ' ' + signedPct(p.value, 4) + (p.clamped ? ' (Cap到達)' : ''), c.w - 2, y(p.value * 100) - 1);
    };
    predLine(data.rt[data.rt.length - 1], pred, pred && pred.clamped ? '#f97316' : '#fb923c', '予測');
    predLine(data.theo[data.theo.length - 1], predTheo, '#22c55e', '理論予測');
    timeLabels(ctx, tStart, tEnd, x, c.h, Math.max(2, Math.min(4, Math.floor(c.w / 70))));
    var latest = data.rt.length ? data.rt[data.rt.length - 1] : data.theo.length ? data.theo[data.theo.length - 1] :
      data.settled[data.settled.length - 1];
    ctx.fillStyle = latest.v >= 0 ? '#22c55e' : '#ef4444';
    ctx.font = 'bold 9px sans-serif';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'top';
    ctx.fillText(F.signed(latest.v, 4) + '%', c.w - 2, 0);
    canvas._series = { data: data, x: x, y: y, tStart: tStart, tEnd: tEnd };
  }
  // Hover over a small funding chart: the point nearest the pointer among the three series.
  function frChartHover(event) {
    var canvas = event.target;
    var tip = canvas.parentNode.querySelector('.fb-tip');
    var info = canvas._series;
    if (!info || !tip) return;
    var rect = canvas.getBoundingClientRect();
    var px = event.clientX - rect.left;
    var py = event.clientY - rect.top;
    var best = null;
    [['settled', '決済'], ['theo', '理論FR'], ['rt', 'リアルタイム']].forEach(function (k) {
      info.data[k[0]].forEach(function (p) {
        if (p.t < info.tStart || p.t > info.tEnd) return;
        var d = Math.pow(info.x(p.t) - px, 2) + Math.pow(info.y(p.v) - py, 2);
        if (best === null || d < best.d) best = { d: d, p: p, kind: k[1] };
      });
    });
    if (best === null) return;
    tip.hidden = false;
    tip.textContent = hhmmJst(best.p.t) + ' ' + best.kind + '  ' + F.signed(best.p.v, 4) + '%';
  }

  // ---- settled history (shared by the small charts and the history panel) ----

  var legs = {};  // leg key -> {entries, fetched, fallback, inFlight, failed}
  function period() {
    var st = D.getState();
    var p = st && (st.frPeriod === 30 || st.frPeriod === 90) ? st.frPeriod : st && st.frPeriod === 7 ? 7 : storedPeriod();
    return p;
  }
  function storedPeriod() {
    var n = parseInt(storageGet(KEY_FR_PERIOD), 10);
    return n === 30 || n === 90 ? n : 7;
  }
  function view() {
    var st = D.getState();
    if (st && (st.frView === 'list' || st.frView === 'chart')) return st.frView;
    return storageGet(KEY_FR_VIEW) === 'list' ? 'list' : 'chart';
  }
  function legVenue(s) {
    var v = s.venue.toLowerCase();
    return v === 'binance_pm' ? 'binance_perp' : v;
  }
  function legKey(s, days) {
    return legVenue(s) + ':' + (s.product !== '' ? s.product : 'USDT-FUTURES') + ':' + s.symbol + ':' + days + 'd';
  }
  function legOf(s) {
    if (s.spot || s.symbol === '') return null;
    return legs[legKey(s, period())] || null;
  }
  function settledOf(s) {
    var leg = legOf(s);
    return leg && leg.fetched ? leg.entries : [];
  }
  function sortedUnique(list) {
    var seen = {};
    return list.filter(function (e) {
      if (seen[e.settlement_ms]) return false;
      seen[e.settlement_ms] = true;
      return true;
    }).sort(function (a, b) { return a.settlement_ms - b.settlement_ms; });
  }
  function readEntries(list) {
    return (Array.isArray(list) ? list : []).map(function (e) {
      return { settlement_ms: num(e && e.settlement_ms), rate: num(e && e.rate) };
    }).filter(function (e) { return e.settlement_ms > 0; });
  }
  function loadLeg(s, days) {
    var key = legKey(s, days);
    if (!legs[key]) {
      legs[key] = { entries: [], fetched: false, fallback: false, inFlight: null };
      bounded(legs);
    }
    var leg = legs[key];
    if (leg.fetched) return Promise.resolve(leg);
    if (leg.inFlight) return leg.inFlight;
    var venue = legVenue(s);
    var now = Date.now();
    if (venue === '') return Promise.reject(new Error('no venue'));
    leg.inFlight = getJson('/api/fr-history/by-symbol?' + query({
      exchange: venue, symbol: FC.historySymbol(venue, s.symbol), start_ms: now - days * DAY_MS, end_ms: now
    })).then(function (answer) {
      if (answer && answer.db_supported === false) {
        return getJson('/api/fr-history?' + query({
          symbol_a: s.symbol, symbol_b: '_', exchange_a: venue, exchange_b: 'grvt', before_ms_b: 1, limit: FALLBACK_LIMIT,
          product_type_a: s.product !== '' ? s.product : 'USDT-FUTURES'
        })).then(function (fb) {
          leg.fallback = true;
          leg.entries = sortedUnique(readEntries(fb && fb.history_a)).slice(-FALLBACK_LIMIT);
          leg.fetched = true;
          return leg;
        });
      }
      leg.fallback = false;
      leg.entries = sortedUnique(readEntries(answer && answer.entries));
      leg.fetched = true;
      return leg;
    }).then(function (l) {
      leg.inFlight = null;
      return l;
    }, function (e) {
      leg.inFlight = null;
      throw e;
    });
    return leg.inFlight;
  }

  // ---- the history panel ----

  var panel = { built: false, seq: 0, done: null, loadingPrint: null, renders: 0, chart: null };
  function fingerprint(tab, a, b) {
    var part = function (s) {
      if (!s) return '-';
      var leg = legOf(s);
      if (!leg) return legKey(s, period()) + ':none';
      var e = leg.entries;
      return legKey(s, period()) + ':' + e.length + ':' + (e.length ? e[0].settlement_ms + ':' + e[e.length - 1].settlement_ms : '') +
        ':' + leg.fallback + ':' + leg.fetched;
    };
    return [tab.id, part(a), part(b), period(), view()].join('|');
  }
  function buildPanel() {
    var host = document.getElementById('fr-history-panel');
    if (!host || panel.built) return host;
    host.innerHTML = '<div class="frh-head"><span class="panel-title">FR履歴</span> <span class="frh-badge" ' +
      'title="DB未対応のため取引所APIから取得（やや遅い）" hidden></span><span class="frh-buttons">' +
      '<button type="button" class="frh-view" data-view="chart">グラフ</button>' +
      '<button type="button" class="frh-view" data-view="list">リスト</button> ' +
      '<button type="button" class="frh-period" data-days="7">7日</button>' +
      '<button type="button" class="frh-period" data-days="30">30日</button>' +
      '<button type="button" class="frh-period" data-days="90">90日</button></span></div>' +
      '<div class="frh-body"><div class="frh-chart-box"><canvas id="frh-chart"></canvas></div><div class="frh-list" hidden></div></div>' +
      '<div class="frh-meta muted"></div>';
    host.addEventListener('click', function (event) {
      var b = event.target.closest('button');
      if (!b) return;
      var st = D.getState();
      if (b.classList.contains('frh-period')) {
        var days = Number(b.getAttribute('data-days'));
        storageSet(KEY_FR_PERIOD, String(days));
        if (st) st.frPeriod = days;
      } else if (b.classList.contains('frh-view')) {
        var v = b.getAttribute('data-view');
        storageSet(KEY_FR_VIEW, v);
        if (st) st.frView = v;
      } else {
        return;
      }
      renderPanel(D.getActiveTab());
    });
    panel.built = true;
    return host;
  }
  function renderPanel(tab) {
    var host = buildPanel();
    if (!host || !tab) return;
    var a = sideOf(tab, 'a');
    var b = sideOf(tab, 'b');
    var sa = a.spot || a.symbol === '' ? null : a;
    var sb = b.spot || b.symbol === '' ? null : b;
    var days = period();
    var buttons = host.querySelectorAll('.frh-period, .frh-view');
    for (var i = 0; i < buttons.length; i++) {
      var btn = buttons[i];
      var on = btn.classList.contains('frh-period') ? Number(btn.getAttribute('data-days')) === days : btn.getAttribute('data-view') === view();
      btn.classList.toggle('active', on);
    }
    var print = fingerprint(tab, sa, sb);
    if (print === panel.done || print === panel.loadingPrint) return;
    var seq = ++panel.seq;
    panel.loadingPrint = print;
    var need = [sa, sb].filter(function (s) {
      var leg = s ? legOf(s) : null;
      return s && !(leg && leg.fetched);
    });
    var meta = host.querySelector('.frh-meta');
    if (need.length > 0) meta.textContent = '履歴取得中...';
    var failed = false;
    Promise.all(need.map(function (s) {
      return loadLeg(s, days).catch(function () {
        failed = true;
      });
    })).then(function () {
      if (seq !== panel.seq) return;
      panel.loadingPrint = null;
      var current = D.getActiveTab();
      if (current === null || current.id !== tab.id) return;
      drawPanel(host, tab, sa, sb, days, failed);
      var la = sa ? legOf(sa) : null;
      var lb = sb ? legOf(sb) : null;
      if ((!sa || (la && la.fetched)) && (!sb || (lb && lb.fetched))) panel.done = fingerprint(tab, sa, sb);
      if (need.length > 0) {
        updateBlock(tab, 'a');
        updateBlock(tab, 'b');
      }
    });
  }
  function drawPanel(host, tab, sa, sb, days, failed) {
    panel.renders += 1;
    host.dataset.renders = String(panel.renders);
    var la = sa ? legOf(sa) : null;
    var lb = sb ? legOf(sb) : null;
    var ea = la && la.fetched ? la.entries : [];
    var eb = lb && lb.fetched ? lb.entries : [];
    var labelA = FC.venueLabel(sa ? legVenue(sa) : D.sideVenue(tab, 'a'));
    var labelB = FC.venueLabel(sb ? legVenue(sb) : D.sideVenue(tab, 'b'));
    var fellBack = [];
    if (la && la.fallback) fellBack.push(labelA);
    if (lb && lb.fallback) fellBack.push(labelB);
    var badge = host.querySelector('.frh-badge');
    badge.hidden = fellBack.length === 0;
    badge.textContent = fellBack.length === 0 ? '' : '[DB対応外: ' + fellBack.join(', ') + ']';
    var meta = host.querySelector('.frh-meta');
    meta.textContent = failed ? 'FR履歴の取得に失敗しました' : '期間 ' + days + '日 / サンプル数: A=' + ea.length + ' B=' + eb.length +
      (fellBack.length > 0 ? ' ※ DB対応外は最大20件のみ' : '');
    var listBox = host.querySelector('.frh-list');
    var chartBox = host.querySelector('.frh-chart-box');
    if (view() === 'list') {
      chartBox.hidden = true;
      listBox.hidden = false;
      listBox.innerHTML = listHtml(ea, eb, labelA, labelB);
    } else {
      listBox.hidden = true;
      chartBox.hidden = false;
      drawHistoryChart(host, ea, eb, labelA, labelB);
    }
  }
  function rateCell(e) {
    if (!e) return '<td class="muted">—</td>';
    var v = e.rate;
    return '<td class="' + (v > 0 ? 'neg' : v < 0 ? 'pos' : 'muted') + '">' + esc(signedPct(v, 4)) + '</td>';
  }
  function listHtml(ea, eb, labelA, labelB) {
    var rows = {};
    var put = function (list, k) {
      list.forEach(function (e) {
        var m = Math.floor(e.settlement_ms / 60000) * 60000;
        var row = rows[m] || (rows[m] = { minute: m, a: null, b: null });
        if (!row[k] || row[k].settlement_ms <= e.settlement_ms) row[k] = e;
      });
    };
    put(ea, 'a');
    put(eb, 'b');
    var list = Object.keys(rows).map(function (k) { return rows[k]; }).sort(function (x, y) { return y.minute - x.minute; });
    if (list.length === 0) return '<div class="muted">データなし</div>';
    return '<table class="frh-table"><thead><tr><th>決済時刻 (JST)</th><th>' + esc(labelA + ' FR') + '</th><th>' +
      esc(labelB + ' FR') + '</th><th>差分 (A-B)</th></tr></thead><tbody>' + list.map(function (r) {
      var t = r.a ? r.a.settlement_ms : r.b.settlement_ms;
      var d = jst(t);
      var when = pad(d.getUTCMonth() + 1) + '/' + pad(d.getUTCDate()) + ' ' + pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes());
      var diff = r.a || r.b ? (r.a ? r.a.rate : 0) - (r.b ? r.b.rate : 0) : null;
      return '<tr><td>' + esc(when) + '</td>' + rateCell(r.a) + rateCell(r.b) +
        (diff === null ? '<td class="muted">—</td>' : rateCell({ rate: diff })) + '</tr>';
    }).join('') + '</tbody></table>';
  }
  function cumulative(ea, eb) {
    var times = sortedUnique(ea.concat(eb).map(function (e) { return { settlement_ms: e.settlement_ms }; }))
      .map(function (e) { return e.settlement_ms; });
    var ia = 0;
    var ib = 0;
    var sa = 0;
    var sb = 0;
    return times.map(function (t) {
      while (ia < ea.length && ea[ia].settlement_ms <= t) sa += ea[ia++].rate;
      while (ib < eb.length && eb[ib].settlement_ms <= t) sb += eb[ib++].rate;
      return { x: t, y: (sa - sb) * 100 };
    });
  }
  function drawHistoryChart(host, ea, eb, labelA, labelB) {
    if (!window.SpreadChart || !window.SpreadChart.ready()) {
      var libs = window.SpreadChart ? window.SpreadChart.whenReady() : null;
      if (libs && !panel.waiting) {
        panel.waiting = true;
        libs.then(function () {
          panel.waiting = false;
          panel.done = null;
          renderPanel(D.getActiveTab());
        }, function () {
          if (typeof window.showChartUnavailable === 'function') window.showChartUnavailable(host.querySelector('.frh-chart-box'));
        });
      }
      return;
    }
    var datasets = [
      { label: 'A: ' + labelA + ' FR', data: ea.map(function (e) { return { x: e.settlement_ms, y: e.rate * 100 }; }),
        borderColor: '#3b82f6', backgroundColor: '#3b82f6', borderWidth: 1, pointRadius: 1.5, yAxisID: 'y' },
      { label: 'B: ' + labelB + ' FR', data: eb.map(function (e) { return { x: e.settlement_ms, y: e.rate * 100 }; }),
        borderColor: '#22c55e', backgroundColor: '#22c55e', borderWidth: 1, pointRadius: 1.5, yAxisID: 'y' },
      { label: '累積差分 (A-B)', data: cumulative(ea, eb), borderColor: '#ef4444', borderDash: [5, 3], borderWidth: 1,
        pointRadius: 0, yAxisID: 'y1' }
    ];
    if (panel.chart) {
      panel.chart.data.datasets = datasets;
      panel.chart.update('none');
      return;
    }
    panel.chart = new window.Chart(host.querySelector('#frh-chart'), {
      type: 'line',
      data: { datasets: datasets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'x', intersect: false },
        plugins: { legend: { labels: { boxWidth: 10, font: { size: 10 } } } },
        scales: {
          x: { type: 'time', time: { unit: 'day', displayFormats: { day: 'MM/dd' } }, ticks: { font: { size: 9 } } },
          y: { position: 'left', title: { display: true, text: '生FR' },
            ticks: { font: { size: 9 }, callback: function (v) { return Number(v).toFixed(4) + '%'; } } },
          y1: { position: 'right', title: { display: true, text: '累積差分(A-B)' }, grid: { drawOnChartArea: false },
            ticks: { font: { size: 9 }, callback: function (v) { return Number(v).toFixed(3); } } }
        }
      }
    });
  }

  var refreshTimer = null;
  function startRefresh() {
    if (refreshTimer !== null) return;
    refreshTimer = setInterval(function () {
      Object.keys(legs).forEach(function (k) {
        legs[k].fetched = false;
      });
      panel.done = null;
      renderPanel(D.getActiveTab());
    }, FR_REFRESH_INTERVAL_MS);
  }
  function stopRefresh() {
    if (refreshTimer !== null) clearInterval(refreshTimer);
    refreshTimer = null;
  }

  // ---- wiring ----

  D.on('beforeAccounts', function () {
    return getJson('/api/kucoin-new-algo-list').then(function (answer) {
      FC.setKucoinAlgoList(answer);
    }, function () {
      FC.setKucoinAlgoList(null);
    });
  });
  D.on('startTimers', function () {
    startRefresh();
    setTimeout(pollPremium, PREMIUM_FIRST_MS);
    setInterval(pollPremium, PREMIUM_POLL_MS);
  });
  D.on('tabActivated', function () {
    setTimeout(pollPremium, 0);
  });
  D.on('fullRender', function (tab) {
    ['a', 'b'].forEach(function (side) {
      var block = blockOf(side);
      if (block) delete block.dataset.shape;
      updateBlock(tab, side);
      var canvas = block ? block.querySelector('.fb-fr-chart') : null;
      if (canvas) {
        canvas.addEventListener('mousemove', frChartHover);
        canvas.addEventListener('mouseleave', function () {
          var tip = canvas.parentNode.querySelector('.fb-tip');
          if (tip) tip.hidden = true;
        });
      }
    });
  });
  D.on('partialUpdate', function (tab) {
    ['a', 'b'].forEach(function (side) {
      var s = sideOf(tab, side);
      fetchSamples(s);
      updateBlock(tab, side);
    });
  });
  D.on('renderPanels', function (tab) {
    renderPanel(tab);
  });
  D.on('hidden', stopRefresh);
  D.on('visible', startRefresh);
  D.provide('premiumIndex', premiumIndexFigures);
  D.provide('frPrediction', frPredictionText);

  window.DuzazEdaFunding = {
    premiumOf: function (tab, side) {
      return premiumOf(sideOf(tab, side));
    },
    samplesOf: function (tab, side) {
      return samplesOf(sideOf(tab, side));
    },
    // when the side's premium-index answer last arrived (0: never)
    premiumAt: function (tab, side) {
      var entry = premium[premiumKey(sideOf(tab, side))];
      return entry ? entry.at : 0;
    },
    // when the side's samples last arrived (0: never, -1: a request is in flight)
    samplesAt: function (tab, side) {
      var entry = samples[sampleKey(sideOf(tab, side))];
      if (!entry) return 0;
      return entry.inFlight ? -1 : entry.at;
    },
    legOf: function (tab, side) {
      return legOf(sideOf(tab, side));
    },
    historyRenders: function () {
      return panel.renders;
    },
    pollPremium: pollPremium
  };
})();
