// The trading status of every KuCoin futures contract from the unified market API
// (/api/ua/v1/market/instrument?tradeType=FUTURES on the spot and unified host). Status "1" is
// the open state; every other status is a restriction the order checks look at. One unsigned GET on
// the caller's client; the body is read as JSON whatever the HTTP status.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinUnifiedInstrumentPath = "/api/ua/v1/market/instrument";
inline constexpr std::string_view kKucoinOpenTradingStatus = "1";

// symbol -> status of every instrument whose status is present, not empty and not "1". The
// instruments are `data.list`, else `data` when that is itself an array, else none; the symbol is
// `symbol` when it is a text (an empty text skips the instrument), else `instrument`; the status is
// `tradingStatus` as text, or an integer written in decimal. A later instrument of a symbol wins.
// Fails with the decoding error, or "KuCoin unified instrument error: code={} msg={}" ("unknown
// error" without a `msg` text) when `code` is a text other than "200000".
std::expected<std::map<std::string, std::string>, std::string> parse_kucoin_symbol_statuses(std::string_view body);

// The GET and the parse; on success logs "Fetched KuCoin non-open symbol statuses: {count}" (info,
// tolvek_core::kucoin).
boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>> fetch_kucoin_symbol_statuses(
    net::HttpClient client);

}  // namespace tolvek
