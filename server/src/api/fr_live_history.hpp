// GET /api/fr-history: the settled funding rates of the two sides of a pair, read live from each
// venue's public REST API at the moment of the request (nothing stored, nothing cached). A side
// pages backwards either by page number (the two Bitget venues) or by an end time; `before_ms` 1
// switches a side off, which the pages use to ask for one side at a time.
#pragma once

#include "app_state.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "json/record_fields.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolvek {

// Entries per side at most; a larger `limit` is cut to this.
inline constexpr std::uint64_t kFrHistoryLimitCap = 100;
// `before_ms` of a side that is switched off.
inline constexpr std::uint64_t kFrHistorySideOff = 1;

struct FrHistoryQuery {
    std::string symbol_a;
    std::string symbol_b;
    std::uint64_t before_ms_a = 0;
    std::uint64_t before_ms_b = 0;
    std::uint32_t page_a = 1;
    std::uint32_t page_b = 1;
    std::optional<std::string> exchange_a;
    std::optional<std::string> exchange_b;
    std::string product_type_a = "USDT-FUTURES";
    std::string product_type_b = "USDT-FUTURES";
    std::uint64_t limit = 24;
};

// The query keys in their documented order, each with its member and what an absent key means.
inline constexpr auto fr_history_query_field = std::tuple{
    json::field("symbol_a", &FrHistoryQuery::symbol_a).required(),
    json::field("symbol_b", &FrHistoryQuery::symbol_b).required(),
    json::field("before_ms_a", &FrHistoryQuery::before_ms_a),
    json::field("before_ms_b", &FrHistoryQuery::before_ms_b),
    json::field("page_a", &FrHistoryQuery::page_a),
    json::field("page_b", &FrHistoryQuery::page_b),
    json::field("exchange_a", &FrHistoryQuery::exchange_a),
    json::field("exchange_b", &FrHistoryQuery::exchange_b),
    json::field("product_type_a", &FrHistoryQuery::product_type_a),
    json::field("product_type_b", &FrHistoryQuery::product_type_b),
    json::field("limit", &FrHistoryQuery::limit),
};

template <>
struct json::Record<FrHistoryQuery> {
    static constexpr std::string_view name = "FrHistoryQuery";
    static constexpr auto fields = fr_history_query_field;
};

// One settlement of the answer.
struct FundingHistDto {
    std::uint64_t settlement_ms = 0;
    double rate = 0.0;
    bool operator==(const FundingHistDto&) const = default;
};

// The answer: each side's settlements in the order its fetch produced them (newest first for every
// venue but BingX, which keeps the venue's order).
struct FrHistoryResponse {
    std::vector<FundingHistDto> history_a;
    std::vector<FundingHistDto> history_b;
};

// The venue of one side and whether it is a spot market (which has no funding).
struct FrHistoryVenue {
    ExchangeType venue;
    bool spot = false;
    bool operator==(const FrHistoryVenue&) const = default;
};

// The exchange id compared exactly: absent or empty, and an id that names no venue, take the venue
// from the symbol (GRVT when it holds '_', else Bitget); "binance_spot", "binance_japan",
// "bitget_uta_spot" and any other id ending in "_spot" are spot; "bitget_uta_usdc" is Bitget UTA.
FrHistoryVenue resolve_fr_history_exchange(const std::optional<std::string>& exchange_id, std::string_view symbol);

// One side's settlements. `before_ms` 1 gives none without a request; on the Bitget venues a
// `page` above 0 asks that page (the unified account's v3 history, or the classic one). Never
// fails: a failure is logged at error level ("FR history fetch error for {} ({}): {}") and gives an
// empty list. CoinW, the spot venues and BitoPro give an empty list without a request.
boost::asio::awaitable<std::vector<FundingSettlement>> fetch_live_fr_history(net::HttpClient client, ExchangeType venue,
                                                                             std::string symbol,
                                                                             std::string product_type,
                                                                             std::uint64_t before_ms,
                                                                             std::uint32_t page, std::uint32_t limit);

// {"history_a":[{"settlement_ms","rate"}...],"history_b":[...]}.
std::string fr_history_response_json(const FrHistoryResponse& response);

// Both sides fetched at once within the request; always 200.
boost::asio::awaitable<net::HttpResponse> get_fr_history(AppStateHandle state, FrHistoryQuery query);
// The route: the query read into its record (a refusal is the answer), then the handler.
boost::asio::awaitable<net::HttpResponse> fr_live_history_route(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
