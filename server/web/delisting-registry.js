// The browser's copy of the server's delisting sources: per source key of
// symbol-blocks.pending_delistings its display name, the venue ids it covers and its product kind,
// and the lookup the trading pages warn with. Only these two names are page-wide.
var DELISTING_REGISTRY = [
  { key: 'kucoin', name: 'KuCoin', venues: ['kucoin', 'kucoin_perp'], kind: 'perp' },
  { key: 'binance_spot', name: 'Binance Spot', venues: ['binance_spot', 'binance_pm'], kind: 'spot' },
  { key: 'binance_perp', name: 'Binance USD-M Perp', venues: TolvekPage.VENUES.BINANCE_FUTURES, kind: 'perp' },
  { key: 'bybit_perp', name: 'Bybit USDT Perp', venues: ['bybit'], kind: 'perp' },
  { key: 'bybit_spot', name: 'Bybit Spot', venues: ['bybit_spot'], kind: 'spot' },
  { key: 'bitget_perp', name: 'Bitget Perp', venues: ['bitget', 'bitget_uta', 'bitget_uta_usdc'], kind: 'perp' },
  { key: 'bitget_spot', name: 'Bitget Spot', venues: ['bitget_uta_spot'], kind: 'spot' },
  { key: 'okx_perp', name: 'OKX Perp', venues: ['okx'], kind: 'perp' },
  { key: 'hyperliquid_perp', name: 'Hyperliquid Perp', venues: ['hyperliquid'], kind: 'perp' }
];

// The PendingDelisting of the symbol for a tab side (the venue id of its account and its product
// type), or null. The spot side of a bybit, bitget or bitget_uta account is also looked up under
// the comparison ids bybit_spot and bitget_uta_spot, as the order pipeline does, so that the pages
// warn wherever an order would be refused.
function lookupDelistingInfoFromState(symbolBlocks, venueId, symbol, productType) {
  if (!symbol || !symbolBlocks || !symbolBlocks.pending_delistings) return null;
  var kind = productType === 'SPOT' ? 'spot' : 'perp';
  var ids = [venueId];
  if (kind === 'spot' && venueId === 'bybit') ids.push('bybit_spot');
  if (kind === 'spot' && (venueId === 'bitget' || venueId === 'bitget_uta')) ids.push('bitget_uta_spot');
  var pending = symbolBlocks.pending_delistings;
  for (var i = 0; i < DELISTING_REGISTRY.length; i++) {
    var entry = DELISTING_REGISTRY[i];
    if (entry.kind !== kind) continue;
    if (!ids.some(function (id) { return entry.venues.indexOf(id) >= 0; })) continue;
    var table = Object.prototype.hasOwnProperty.call(pending, entry.key) ? pending[entry.key] : null;
    if (table && Object.prototype.hasOwnProperty.call(table, symbol)) return table[symbol];
  }
  return null;
}
