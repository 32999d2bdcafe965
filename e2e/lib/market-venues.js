// Stand-ins for the venues' public market-data REST answers, in each venue's own wire format, for
// the harness's stand-in (`startServer({standIn: {handle: venues.handle}})`): the funding boards
// and tickers of Bybit (linear and spot), Bitget (the mix product types and spot) and Hyperliquid
// (perpetual contexts and mids), and the settled funding history of Bybit and Bitget (classic and
// unified account). A test lists each venue's markets once; every other request is left to the
// harness (404).
//
// A market: { symbol, fr, next, interval, bid, ask, lower, upper } (rates as fractions, `next` in
// Unix ms, `interval` in hours; missing numbers are left out of the answer); a Bybit market may add
// `mark`, `index` and `premium` ([{ t, v }] oldest first: the 1-minute premium-index closes).
// A settlement list: [{ ms, rate }], newest first; `pageSize` caps what one answer carries, so that
// a page reads further back only by asking again.
'use strict';

function json(res, body) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
  return true;
}

function str(v) { return v === undefined || v === null ? undefined : String(v); }

function createMarketVenues() {
  const markets = {
    bybit: [],
    bybitSpot: [],
    bitget: { 'USDT-FUTURES': [], 'USDC-FUTURES': [] },
    bitgetSpot: [],
    hyperliquid: [],
  };
  // Settled funding per venue key ("bybit", "bitget", "bitget_uta") and symbol.
  const history = { bybit: {}, bitget: {}, bitget_uta: {} };
  const historyPageSize = { bybit: 100, bitget: 100, bitget_uta: 100 };

  // The markets of a list, or only the asked symbol's when the request names one.
  const only = (list, symbol) => (symbol ? list.filter((m) => m.symbol === symbol) : list);
  function bybitLinear(category, symbol) {
    if (category === 'spot') {
      return { retCode: 0, result: { list: only(markets.bybitSpot, symbol).map((m) => ({ symbol: m.symbol, bid1Price: str(m.bid),
        ask1Price: str(m.ask) })) } };
    }
    return {
      retCode: 0,
      result: {
        list: only(markets.bybit, symbol).map((m) => ({
          symbol: m.symbol, fundingRate: str(m.fr), nextFundingTime: str(m.next), bid1Price: str(m.bid), ask1Price: str(m.ask),
          markPrice: str(m.mark), indexPrice: str(m.index),
        })),
      },
    };
  }
  // The newest `limit` premium closes of a symbol, newest first, as [start, open, high, low, close].
  function bybitPremiumKlines(symbol, limit) {
    const m = markets.bybit.find((x) => x.symbol === symbol);
    if (m === undefined) return { retCode: 10001, retMsg: 'symbol invalid', result: {} };
    const points = (m.premium || []).slice(-Math.max(1, limit || 200)).reverse();
    return { retCode: 0, retMsg: 'OK', result: { symbol, category: 'linear',
      list: points.map((p) => [String(p.t), String(p.v), String(p.v), String(p.v), String(p.v)]) } };
  }
  function bybitInstruments(symbol) {
    return {
      retCode: 0,
      result: {
        list: only(markets.bybit, symbol).map((m) => ({
          symbol: m.symbol,
          fundingInterval: m.interval === undefined ? undefined : String(m.interval * 60),
          lowerFundingRate: str(m.lower),
          upperFundingRate: str(m.upper),
        })),
      },
    };
  }
  function bitgetFunding(productType) {
    return {
      code: '00000',
      data: (markets.bitget[productType] || []).map((m) => ({
        symbol: m.symbol, fundingRate: str(m.fr), nextUpdate: str(m.next), fundingRateInterval: str(m.interval),
        minFundingRate: str(m.lower), maxFundingRate: str(m.upper),
      })),
    };
  }
  function bitgetTickers(list) {
    return { code: '00000', data: list.map((m) => ({ symbol: m.symbol, bidPr: str(m.bid), askPr: str(m.ask) })) };
  }
  function hyperliquidInfo(body) {
    let query;
    try {
      query = JSON.parse(body);
    } catch (e) {
      return undefined;
    }
    if (query.type === 'metaAndAssetCtxs') {
      return [
        { universe: markets.hyperliquid.map((m) => ({ name: m.symbol })) },
        markets.hyperliquid.map((m) => ({ funding: str(m.fr), impactPxs: [str(m.bid), str(m.ask)] })),
      ];
    }
    if (query.type === 'allMids') {
      const mids = {};
      for (const m of markets.hyperliquid) mids[m.symbol] = String((m.bid + m.ask) / 2);
      return mids;
    }
    if (query.type === 'fundingHistory') return [];
    return undefined;
  }

  // One page of a venue's settlements: those before `endMs` (0: all), at most `limit` and the
  // venue's page size, newest first.
  function settlements(venue, symbol, { endMs = 0, limit = 100, page = 1 } = {}) {
    const all = (history[venue][symbol] || []).filter((s) => endMs === 0 || s.ms <= endMs);
    const size = Math.min(limit, historyPageSize[venue]);
    return all.slice((page - 1) * size, page * size);
  }

  function handle(req, res, body) {
    const url = new URL(req.url, 'http://stand-in');
    const q = url.searchParams;
    switch (`${req.method} ${url.pathname}`) {
      case 'GET /v5/market/tickers':
        return json(res, bybitLinear(q.get('category'), q.get('symbol')));
      case 'GET /v5/market/instruments-info':
        return json(res, bybitInstruments(q.get('symbol')));
      case 'GET /v5/market/premium-index-price-kline':
        return json(res, bybitPremiumKlines(q.get('symbol'), Number(q.get('limit'))));
      case 'GET /api/v2/mix/market/current-fund-rate':
        return json(res, bitgetFunding(q.get('productType')));
      case 'GET /api/v2/mix/market/tickers':
        return json(res, bitgetTickers(markets.bitget[q.get('productType')] || []));
      case 'GET /api/v2/spot/market/tickers':
        return json(res, bitgetTickers(markets.bitgetSpot));
      case 'POST /info': {
        const answer = hyperliquidInfo(body);
        return answer === undefined ? false : json(res, answer);
      }
      case 'GET /v5/market/funding/history': {
        const list = settlements('bybit', q.get('symbol'), { endMs: Number(q.get('endTime') || 0), limit: Number(q.get('limit')) });
        return json(res, {
          retCode: 0,
          retMsg: 'OK',
          result: { list: list.map((s) => ({ symbol: q.get('symbol'), fundingRate: String(s.rate), fundingRateTimestamp: String(s.ms) })) },
        });
      }
      case 'GET /api/v2/mix/market/history-fund-rate': {
        const list = settlements('bitget', q.get('symbol'), { limit: Number(q.get('pageSize')), page: Number(q.get('pageNo')) });
        // The classic history lists a page oldest first.
        return json(res, {
          code: '00000',
          msg: 'success',
          data: list.slice().reverse().map((s) => ({ symbol: q.get('symbol'), fundingRate: String(s.rate), fundingTime: String(s.ms) })),
        });
      }
      case 'GET /api/v3/market/history-fund-rate': {
        const list = settlements('bitget_uta', q.get('symbol'), { limit: Number(q.get('limit')), page: Number(q.get('cursor')) });
        return json(res, {
          code: '00000',
          data: { resultList: list.map((s) => ({ symbol: q.get('symbol'), fundingRate: String(s.rate), fundingRateTimestamp: String(s.ms) })) },
        });
      }
      default:
        return false;
    }
  }

  return {
    handle,
    markets,
    // Settlements of a symbol on a venue ("bybit", "bitget", "bitget_uta"), newest first.
    setHistory(venue, symbol, list, { pageSize } = {}) {
      history[venue][symbol] = list.slice().sort((a, b) => b.ms - a.ms);
      if (pageSize !== undefined) historyPageSize[venue] = pageSize;
    },
  };
}

module.exports = { createMarketVenues };
