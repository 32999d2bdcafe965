// The USDT perpetuals a venue lists, as the canonical symbols the funding-rate history stores
// (BTCUSDT): read from the venue's funding board (Bybit, Bitget UTA, Binance USD-M, KuCoin,
// Hyperliquid) or from its instrument list (OKX, GRVT, BingX), and the other way, the venue's own
// form of a canonical symbol. One table of venue arms: a new connector adds one row in
// symbol_lists.cpp.
#pragma once

#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

using SymbolListResult = std::expected<std::vector<std::string>, std::string>;
using SymbolListTask = boost::asio::awaitable<SymbolListResult> (*)(net::HttpClient client);
using VenueSymbolOf = std::optional<std::string> (*)(std::string_view canonical);

struct SymbolListRow {
    std::vector<ExchangeType> venues;
    SymbolListTask task = nullptr;
    VenueSymbolOf venue_symbol = nullptr;  // null: the venue is asked with the canonical symbol
};

const std::vector<SymbolListRow>& symbol_list_arms();

// The venue's USDT perpetuals in the answer's order, duplicates kept; unsigned, one read (a board
// may take two requests at once). Errors are the venue read's texts; a venue without a row fails
// with "{venue} symbol list is not built yet".
boost::asio::awaitable<SymbolListResult> fetch_usdt_perpetual_symbols(ExchangeType exchange, net::HttpClient client);

// The symbol a venue's funding-history reads are asked with for a canonical symbol (KuCoin
// XBTUSDTM, GRVT BTC_USDT_Perp, Hyperliquid BTC); none when the venue has no form for it (GRVT
// without a trailing USDT). A venue that no row converts for: the canonical symbol as it is.
std::optional<std::string> venue_symbol_of(ExchangeType exchange, std::string_view canonical);

}  // namespace tolvek
