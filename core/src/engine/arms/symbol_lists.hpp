// The USDT perpetuals a venue lists, as the canonical symbols the funding-rate history stores
// (BTCUSDT): read from the venue's funding board (Bybit, Bitget UTA, Binance USD-M, KuCoin,
// Hyperliquid) or from its instrument list (OKX, GRVT, BingX). One table of venue arms: a new
// connector adds one row in symbol_lists.cpp.
#pragma once

#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tolvek {

using SymbolListResult = std::expected<std::vector<std::string>, std::string>;
using SymbolListTask = boost::asio::awaitable<SymbolListResult> (*)(net::HttpClient client);

struct SymbolListRow {
    std::vector<ExchangeType> venues;
    SymbolListTask task = nullptr;
};

const std::vector<SymbolListRow>& symbol_list_arms();

// The venue's USDT perpetuals in the answer's order, duplicates kept; unsigned, one read (a board
// may take two requests at once). Errors are the venue read's texts; a venue without a row fails
// with "{venue} symbol list is not built yet".
boost::asio::awaitable<SymbolListResult> fetch_usdt_perpetual_symbols(ExchangeType exchange, net::HttpClient client);

}  // namespace tolvek
