// Funding-rate arithmetic of the trading pages, free of the page: the theoretical (pre-cap) rate
// by each venue's published formula, the average premium of the current interval, the two
// predictions of the next settled rate (a linear fit of the live samples, and the premium held
// to the settlement), the combined prediction with its method badge, the predicted difference
// of two sides, the premium trend, the funding-history database's symbol form and venue labels.
//
// Rates are decimals per funding interval (0.0001 = 0.01 %). Every function takes `now` (ms) as
// its last argument where time matters, defaulting to Date.now().
//
// On window.FundingCalc; calcTheoreticalFr, predictNextFr, predictP2PiHold, predictNextFrUnified
// and buildFrDiffPredictedStr are also global names of the page.
(function () {
  'use strict';

  var DEFAULT_KUCOIN_PHASE2_TS_MS = 1780300800000;  // 2026-06-01 08:00 UTC
  var P2_CACHE_TTL_MS = 10000;
  var SETTLE_TOLERANCE_MS = 60000;
  var P0_WINDOW_MS = 600000;
  var P0_MIN_SAMPLES = 5;
  var P0_MIN_REMAINING_MS = 60000;
  var BINANCE_ZERO_INTEREST_SYMBOLS = ['BNBUSDT', 'ETHBTC'];
  var P2_VENUES = ['bybit', 'binance', 'binance_perp', 'binance_pm', 'bitget', 'bitget_uta', 'kucoin', 'kucoin_perp'];
  var TIME_KEYS = ['t', 'timestamp', 'ts', 'timestamp_ms', 'timePoint', 'time'];
  var VALUE_KEYS = ['v', 'premium_index', 'pi', 'value', 'close'];
  var BADGES = {
    P2: { text: 'P2', tip: '予測手法: P2_pi_hold (PI継続仮定+公式式)' },
    P0_fallback: { text: 'P0!', tip: '予測手法: P2失敗のためP0へフォールバック' },
    P0: { text: 'P0', tip: '予測手法: P0_linear_fr (線形外挿)' }
  };
  var VENUE_LABELS = {
    bybit: 'Bybit', bitget_uta: 'Bitget UTA', bitget: 'Bitget Classic', binance_perp: 'Binance', binance_pm: 'Binance PM',
    kucoin: 'KuCoin', kucoin_perp: 'KuCoin', hyperliquid: 'Hyperliquid', okx: 'OKX', grvt: 'GRVT', coinw: 'CoinW',
    bingx: 'BingX', binance_spot: 'Binance Spot', binance_japan: 'Binance JP', bitopro: 'BitoPro', bitbank: 'bitbank'
  };

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }
  function toNumber(v) {
    if (typeof v === 'number') return v;
    if (typeof v === 'string' && v.trim() !== '') return Number(v);
    return NaN;
  }
  function nowOr(now) {
    return finite(now) ? now : Date.now();
  }
  function lower(v) {
    return String(v === undefined || v === null ? '' : v).toLowerCase();
  }
  function begins(text, prefix) {
    return text.indexOf(prefix) === 0;
  }
  function clamp(x) {
    return Math.min(0.0005, Math.max(-0.0005, x));
  }
  function positiveOr(v, fallback) {
    var n = toNumber(v);
    return finite(n) && n > 0 ? n : fallback;
  }

  // ---- the KuCoin algorithm list ----

  var kucoin = { phase1: [], phase2: [], phase2Ts: DEFAULT_KUCOIN_PHASE2_TS_MS };
  function upperList(list) {
    return Array.isArray(list) ? list.map(function (s) { return String(s).toUpperCase(); }) : [];
  }
  // The answer of GET /api/kucoin-new-algo-list; null (a failed load) leaves empty lists.
  function setKucoinAlgoList(answer) {
    answer = answer && typeof answer === 'object' ? answer : {};
    var ts = toNumber(answer.phase2_ts_ms);
    kucoin = {
      phase1: upperList(answer.phase1),
      phase2: upperList(answer.phase2),
      phase2Ts: finite(ts) && ts > 0 ? ts : DEFAULT_KUCOIN_PHASE2_TS_MS
    };
  }
  function kucoinNewAlgo(symbol, now) {
    var s = String(symbol || '').toUpperCase();
    if (kucoin.phase1.indexOf(s) >= 0) return true;
    return nowOr(now) >= kucoin.phase2Ts && kucoin.phase2.indexOf(s) >= 0;
  }
  function isKucoinOld(venue, symbol, now) {
    return begins(lower(venue), 'kucoin') && !kucoinNewAlgo(symbol, now);
  }

  // ---- venue groups ----

  function isPremiumVenue(venue) {
    var v = lower(venue);
    if (['bybit', 'bitget', 'kucoin', 'okx', 'coinw'].some(function (p) { return begins(v, p); })) return true;
    if (begins(v, 'binance') && v.indexOf('spot') < 0) return true;
    return v === 'hyperliquid' || v === 'bingx';
  }
  function isP2Venue(venue) {
    return P2_VENUES.indexOf(lower(venue)) >= 0;
  }
  function isBinanceFutures(venue) {
    var v = lower(venue);
    return begins(v, 'binance') && v.indexOf('spot') < 0 && v.indexOf('japan') < 0;
  }
  // The path of the venue's premium-index endpoint, or '' for a venue without one.
  function premiumEndpoint(venue) {
    var v = lower(venue);
    if (!isPremiumVenue(v)) return '';
    if (begins(v, 'bybit')) return '/api/premium-index-kline';
    if (begins(v, 'binance')) return '/api/binance-premium-index-kline';
    if (begins(v, 'kucoin')) return '/api/kucoin-premium-index-kline';
    if (begins(v, 'okx')) return '/api/okx-premium-index-kline';
    if (begins(v, 'coinw')) return '/api/coinw-premium-index-kline';
    if (begins(v, 'bitget')) return '/api/bitget-premium-index-kline';
    if (v === 'hyperliquid') return '/api/hyperliquid-premium-index-kline';
    if (v === 'bingx') return '/api/bingx-premium-index-kline';
    return '';
  }

  // ---- the theoretical rate ----

  // The rate before the venue's cap for an average premium P over an interval of N hours; null
  // for a venue without a published formula or a P that is not a finite number.
  function calcTheoreticalFr(venue, symbol, premium, intervalHours, now) {
    var P = toNumber(premium);
    if (!finite(P)) return null;
    var v = lower(venue);
    var N = positiveOr(intervalHours, 8);
    if (begins(v, 'bybit')) return P + clamp(0.0003 - P);
    if (begins(v, 'kucoin')) {
      var ik = 0.0003 / (24 / N);
      return kucoinNewAlgo(symbol, now) ? P + clamp(ik - P) : P + ik;
    }
    if (isBinanceFutures(v)) {
      var ib = BINANCE_ZERO_INTEREST_SYMBOLS.indexOf(String(symbol || '').toUpperCase()) >= 0 ? 0 : 0.0001;
      return (P + clamp(ib - P)) / (8 / N);
    }
    if (begins(v, 'bitget')) return (P + clamp(0.0001 - P)) / (8 / N);
    if (v === 'bingx') return P + clamp(0.0001 / (8 / N) - P);
    return null;
  }

  // ---- premium-index answers ----

  function firstNumber(obj, keys) {
    for (var i = 0; i < keys.length; i++) {
      if (obj[keys[i]] !== undefined && obj[keys[i]] !== null) {
        var n = toNumber(obj[keys[i]]);
        if (finite(n)) return n;
      }
    }
    return NaN;
  }
  // The points of an answer as {t, v} in time order; a point without a time is left out.
  function premiumPoints(answer) {
    var data = answer && Array.isArray(answer.data) ? answer.data : [];
    var out = [];
    for (var i = 0; i < data.length; i++) {
      var p = data[i];
      if (!p || typeof p !== 'object') continue;
      var t = firstNumber(p, TIME_KEYS);
      if (!finite(t)) continue;
      out.push({ t: t, v: firstNumber(p, VALUE_KEYS) });
    }
    out.sort(function (a, b) { return a.t - b.t; });
    return out;
  }
  // The current premium: `premium_current`, or `current_pi` (the BingX answer's name for it).
  function currentPremium(answer) {
    if (!answer) return NaN;
    var n = toNumber(answer.premium_current);
    if (finite(n)) return n;
    return toNumber(answer.current_pi);
  }
  function linearWeighted(values) {
    var sum = 0;
    var weights = 0;
    for (var i = 0; i < values.length; i++) {
      sum += values[i] * (i + 1);
      weights += i + 1;
    }
    return weights > 0 ? sum / weights : NaN;
  }
  function plainMean(values) {
    if (values.length === 0) return NaN;
    var sum = 0;
    for (var i = 0; i < values.length; i++) sum += values[i];
    return sum / values.length;
  }
  // Minutes of the current interval that have passed, by the answer: {elapsed, total}.
  function intervalProgress(answer, now) {
    var total = positiveOr(answer && answer.interval_hours, 8) * 60;
    var next = toNumber(answer && answer.next_funding_time);
    var t = nowOr(now);
    var elapsed = total;
    if (finite(next) && next > t) elapsed = Math.max(1, total - Math.ceil((next - t) / 60000));
    return { elapsed: elapsed, total: total };
  }
  // The average premium of the side and how it was taken; null when it cannot be.
  function averagePremium(venue, symbol, answer, now) {
    if (!answer) return null;
    var twap = toNumber(answer.twap_1s_avg_p);
    if (isBinanceFutures(venue) && finite(twap)) return { value: twap, label: '(1s)' };
    var points = premiumPoints(answer);
    var progress = intervalProgress(answer, now);
    if (isKucoinOld(venue, symbol, now)) {
      var recent = points.slice(Math.max(0, points.length - progress.total)).map(function (p) { return p.v; }).filter(finite);
      return recent.length >= 2 ? { value: plainMean(recent), label: '' } : null;
    }
    var current = points.slice(Math.max(0, points.length - progress.elapsed));
    if (current.length < 2) return null;
    var values = current.map(function (p) { return p.v; }).filter(finite);
    return values.length >= 2 ? { value: linearWeighted(values), label: '' } : null;
  }
  // "↗ 収束傾向", "↘ 拡大傾向" or "→ 横ばい" over the last 20 values; '' with fewer than 10.
  function premiumTrend(values) {
    values = (values || []).filter(finite);
    if (values.length < 10) return '';
    var newer = plainMean(values.slice(values.length - 10));
    var older = values.length > 10 ? plainMean(values.slice(Math.max(0, values.length - 20), values.length - 10)) : newer;
    if (Math.abs(newer - older) > 0.00005) return Math.abs(newer) < Math.abs(older) ? '↗ 収束傾向' : '↘ 拡大傾向';
    return '→ 横ばい';
  }

  // ---- predictions ----

  function capped(value, funding) {
    var upper = toNumber(funding && funding.cap_upper);
    var lowerCap = toNumber(funding && funding.cap_lower);
    if (finite(upper) && upper > 0 && value > upper) return { value: upper, clamped: true };
    if (finite(lowerCap) && lowerCap < 0 && value < lowerCap) return { value: lowerCap, clamped: true };
    return { value: value, clamped: false };
  }

  // P0: the live samples' rate (or `member`) extrapolated linearly to the next settlement.
  function predictNextFr(samples, funding, member) {
    var next = toNumber(funding && funding.next_settlement_ms);
    if (!finite(next) || next <= 0) return null;
    var key = member || 'rate';
    var list = (Array.isArray(samples) ? samples : []).map(function (s) {
      return { t: toNumber(s && s.timestamp_ms), r: toNumber(s && s[key]) };
    }).filter(function (s) {
      return finite(s.t) && s.t > 0 && finite(s.r);
    }).sort(function (a, b) { return a.t - b.t; });
    if (list.length < P0_MIN_SAMPLES) return null;
    var last = list[list.length - 1];
    var remaining = next - last.t;
    if (remaining <= P0_MIN_REMAINING_MS) return null;
    var recent = list.filter(function (s) { return s.t >= last.t - P0_WINDOW_MS; });
    if (recent.length < P0_MIN_SAMPLES) return null;
    var meanT = plainMean(recent.map(function (s) { return s.t; }));
    var meanR = plainMean(recent.map(function (s) { return s.r; }));
    var sxx = 0;
    var sxy = 0;
    for (var i = 0; i < recent.length; i++) {
      sxx += (recent[i].t - meanT) * (recent[i].t - meanT);
      sxy += (recent[i].t - meanT) * (recent[i].r - meanR);
    }
    if (!(sxx > 0)) return null;
    var c = capped(last.r + (sxy / sxx) * remaining, funding);
    return { value: c.value, clamped: c.clamped, method: 'P0' };
  }

  // P2: the current premium held until the settlement, put through the venue's formula.
  function predictP2PiHold(venue, symbol, points, funding, now) {
    points = Array.isArray(points) ? points : [];
    var next = toNumber(funding && funding.next_settlement_ms);
    var hours = toNumber(funding && funding.interval_hours);
    if (points.length < 2 || !finite(next) || next <= 0 || !finite(hours) || hours <= 0) return null;
    var t = nowOr(now);
    var current = points[points.length - 1].v;
    var total = hours * 3600000;
    var previous = next - total;
    var remaining = Math.max(0, Math.floor((next - t) / 60000));
    var values;
    var P;
    if (isKucoinOld(venue, symbol, t)) {
      values = points.filter(function (p) { return p.t >= t - total && p.t <= t; }).map(function (p) { return p.v; });
      values = values.slice(Math.max(0, values.length - Math.floor(total / 60000)));
      for (var i = 0; i < remaining; i++) values.push(current);
      values = values.filter(finite);
      if (values.length < 2) return null;
      P = plainMean(values);
    } else {
      values = points.filter(function (p) { return p.t >= previous && p.t <= t; }).map(function (p) { return p.v; });
      for (var j = 0; j < remaining; j++) values.push(current);
      values = values.filter(finite);
      if (values.length < 2) return null;
      P = linearWeighted(values);
    }
    if (!isP2Venue(venue)) return null;
    var F = calcTheoreticalFr(venue, symbol, P, hours, t);
    if (F === null || !finite(F)) return null;
    var c = capped(F, funding);
    return { value: c.value, clamped: c.clamped, method: 'P2' };
  }

  var p2Memory = {};
  // P2 for the P2 venues (a success is remembered for 10 s and stands in for a failure within
  // them), else P0; a P2 venue that falls back to P0 is marked "P0_fallback".
  function predictNextFrUnified(venue, symbol, samples, points, funding, member, now) {
    var t = nowOr(now);
    if (isP2Venue(venue)) {
      var key = lower(venue) + ':' + String(symbol || '');
      var p2 = predictP2PiHold(venue, symbol, points, funding, t);
      if (p2 !== null) {
        if (!p2Memory[key] && Object.keys(p2Memory).length >= 200) p2Memory = {};
        p2Memory[key] = { result: p2, at: t };
        return p2;
      }
      var kept = p2Memory[key];
      if (kept && t - kept.at < P2_CACHE_TTL_MS) return kept.result;
      var p0 = predictNextFr(samples, funding, member);
      return p0 === null ? null : { value: p0.value, clamped: p0.clamped, method: 'P0_fallback' };
    }
    return predictNextFr(samples, funding, member);
  }
  function badge(method) {
    return BADGES[method] || BADGES.P0;
  }

  // The predicted next-settlement difference A - B as " (予測: {+x.xxxx}%{badges})"; '' when
  // neither side has a prediction. A side: {spot, rate, next (ms, 0 unknown), prediction}.
  function buildFrDiffPredictedStr(sideA, sideB) {
    var pa = sideA && !sideA.spot ? sideA.prediction || null : null;
    var pb = sideB && !sideB.spot ? sideB.prediction || null : null;
    if (pa === null && pb === null) return '';
    var nextA = sideA && !sideA.spot ? toNumber(sideA.next) || 0 : 0;
    var nextB = sideB && !sideB.spot ? toNumber(sideB.next) || 0 : 0;
    var rateA = sideA && !sideA.spot ? toNumber(sideA.rate) || 0 : 0;
    var rateB = sideB && !sideB.spot ? toNumber(sideB.rate) || 0 : 0;
    var onlyB = nextA === 0 || (nextB > 0 && nextB < nextA - SETTLE_TOLERANCE_MS);
    var onlyA = !onlyB && (nextB === 0 || nextA < nextB - SETTLE_TOLERANCE_MS);
    if (nextA === 0 && nextB === 0) {
      onlyA = false;
      onlyB = false;
    }
    var rA;
    var rB;
    var badges;
    if (onlyB) {
      rA = 0;
      rB = pb !== null ? pb.value : rateB;
      badges = pb !== null ? ' ' + badge(pb.method).text : '';
    } else if (onlyA) {
      rA = pa !== null ? pa.value : rateA;
      rB = 0;
      badges = pa !== null ? ' ' + badge(pa.method).text : '';
    } else {
      rA = pa !== null ? pa.value : rateA;
      rB = pb !== null ? pb.value : rateB;
      if (pa !== null && pb !== null) {
        badges = pa.method === pb.method ? ' ' + badge(pa.method).text
          : ' A' + badge(pa.method).text + ' B' + badge(pb.method).text;
      } else {
        badges = pa !== null ? ' A' + badge(pa.method).text : ' B' + badge(pb.method).text;
      }
    }
    var d = (rA - rB) * 100;
    var text = d.toFixed(4);
    return ' (予測: ' + (d >= 0 && text.charAt(0) !== '-' ? '+' : '') + text + '%' + badges + ')';
  }

  // ---- the funding-history database ----

  function historySymbol(venue, symbol) {
    var v = lower(venue);
    var s = String(symbol || '');
    if (v === 'okx') return s.replace(/-USDT-SWAP$/, 'USDT');
    if (v === 'grvt') return s.replace(/_USDT_Perp$/, 'USDT');
    if (v === 'bingx') return s.replace(/-USDT$/, 'USDT').replace(/-USDC$/, 'USDC');
    if (v === 'kucoin' || v === 'kucoin_perp') return s.toUpperCase().replace(/USDTM$/, 'USDT').replace(/^XBT/, 'BTC');
    return s;
  }
  function venueLabel(venue) {
    var v = String(venue === undefined || venue === null ? '' : venue);
    return Object.prototype.hasOwnProperty.call(VENUE_LABELS, v) ? VENUE_LABELS[v] : v;
  }

  window.FundingCalc = {
    DEFAULT_KUCOIN_PHASE2_TS_MS: DEFAULT_KUCOIN_PHASE2_TS_MS,
    P2_CACHE_TTL_MS: P2_CACHE_TTL_MS,
    BADGES: BADGES,
    setKucoinAlgoList: setKucoinAlgoList,
    kucoinNewAlgo: kucoinNewAlgo,
    isKucoinOld: isKucoinOld,
    isPremiumVenue: isPremiumVenue,
    isP2Venue: isP2Venue,
    isBinanceFutures: isBinanceFutures,
    premiumEndpoint: premiumEndpoint,
    calcTheoreticalFr: calcTheoreticalFr,
    premiumPoints: premiumPoints,
    currentPremium: currentPremium,
    intervalProgress: intervalProgress,
    averagePremium: averagePremium,
    premiumTrend: premiumTrend,
    predictNextFr: predictNextFr,
    predictP2PiHold: predictP2PiHold,
    predictNextFrUnified: predictNextFrUnified,
    badge: badge,
    buildFrDiffPredictedStr: buildFrDiffPredictedStr,
    historySymbol: historySymbol,
    venueLabel: venueLabel,
    forgetP2: function () {
      p2Memory = {};
    }
  };
  window.calcTheoreticalFr = calcTheoreticalFr;
  window.predictNextFr = predictNextFr;
  window.predictP2PiHold = predictP2PiHold;
  window.predictNextFrUnified = predictNextFrUnified;
  window.buildFrDiffPredictedStr = buildFrDiffPredictedStr;
})();
