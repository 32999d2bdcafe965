// Restrictions read from Bybit's public linear instrument list (/v5/market/instruments-info):
// the USDT perpetuals that carry a delivery time (scheduled delistings, every page), the symbols
// in pre-launch status, and the price-limit ratios of each instrument. Unsigned GETs on the
// caller's client; the body is read whatever the HTTP status.
#pragma once

#include "delisting/records.hpp"
#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBybitInstrumentsPath = "/v5/market/instruments-info";
// A delisting fetch sends at most this many pages.
inline constexpr int kBybitInstrumentsMaxPages = 50;

// One page of the perpetual delisting read: its pairs in answer order and the next page's cursor
// (empty: last page).
struct BybitDelistingPage {
    std::vector<DelistingPair> pairs;
    std::string next_cursor;

    bool operator==(const BybitDelistingPage&) const = default;
};

// A page of category=linear&settleCoin=USDT: elements with `contractType` "LinearPerpetual", a
// `deliveryTime` text holding a signed decimal above 0 and a text `symbol`. Fails with the decoding
// error or "Bybit instruments-info error: code={} msg={}" for an integer `retCode` other than 0; a
// page without `result.list` adds nothing.
std::expected<BybitDelistingPage, std::string> parse_bybit_perp_delisting_page(std::string_view body);

// The symbols of a pre-launch list reply (text `symbol`s). Fails with the decoding error, the
// `retCode` error above, or "Bybit instruments-info: missing result.list".
std::expected<std::set<std::string>, std::string> parse_bybit_prelaunch_symbols(std::string_view body);

// The price-limit ratios of an instrument list reply: `riskParameters.priceLimitRatioX` and `Y`
// given as text and both above 0; a later element of a symbol replaces the earlier one. Fails as
// parse_bybit_prelaunch_symbols.
std::expected<std::map<std::string, BybitPriceLimit>, std::string> parse_bybit_price_limits(std::string_view body);

// Every page of the USDT perpetuals (category=linear&settleCoin=USDT&limit=1000, then &cursor=...),
// the pairs of all pages in order. A page's failure fails the whole read, and so does a 50th page
// that still names a next one ("Bybit instruments-info pagination loop exceeded 50").
boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bybit_perp_delistings(
    net::HttpClient client);

// One GET of category=linear&status=PreLaunch&limit=1000 (no paging).
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_bybit_prelaunch_symbols(
    net::HttpClient client);

// One GET of category=linear&limit=1000 (no paging); logs "Fetched Bybit PriceLimit ratios for {}
// symbols" on success.
boost::asio::awaitable<std::expected<std::map<std::string, BybitPriceLimit>, std::string>> fetch_bybit_price_limits(
    net::HttpClient client);

}  // namespace tolvek
