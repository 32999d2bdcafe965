// The read-only endpoints of the funding-rate history under /api/fr-history/: the fixed venue
// pairs, the statistics matrix of one pair or of all pairs, one symbol's series on a pair, one
// venue's stored settlements of a symbol, and the collection progress of a pair. Every object of
// an answer is written with its keys in ascending byte order; errors are {"error": text}.
#pragma once

#include "app_state.hpp"
#include "engine/fr_compare.hpp"
#include "http/request_readers.hpp"
#include "http/router.hpp"
#include "json/record_fields.hpp"
#include "net/http_types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

struct FrHistoryPair {
    std::string_view exchange_a;
    std::string_view exchange_b;
    std::string_view label;
};

// The 28 venue pairs of the history, in the order of every answer listed by pair.
inline constexpr std::array<FrHistoryPair, 28> FR_HISTORY_PAIRS{{
    {"bybit", "bitget_uta", "Bybit × Bitget UTA"},
    {"bybit", "binance_perp", "Bybit × Binance"},
    {"bitget_uta", "binance_perp", "Bitget UTA × Binance"},
    {"bybit", "kucoin", "Bybit × KuCoin"},
    {"bitget_uta", "kucoin", "Bitget UTA × KuCoin"},
    {"binance_perp", "kucoin", "Binance × KuCoin"},
    {"bybit", "hyperliquid", "Bybit × Hyperliquid"},
    {"bitget_uta", "hyperliquid", "Bitget UTA × Hyperliquid"},
    {"binance_perp", "hyperliquid", "Binance × Hyperliquid"},
    {"kucoin", "hyperliquid", "KuCoin × Hyperliquid"},
    {"bybit", "okx", "Bybit × OKX"},
    {"bitget_uta", "okx", "Bitget UTA × OKX"},
    {"binance_perp", "okx", "Binance × OKX"},
    {"kucoin", "okx", "KuCoin × OKX"},
    {"okx", "hyperliquid", "OKX × Hyperliquid"},
    {"bybit", "grvt", "Bybit × GRVT"},
    {"bitget_uta", "grvt", "Bitget UTA × GRVT"},
    {"binance_perp", "grvt", "Binance × GRVT"},
    {"kucoin", "grvt", "KuCoin × GRVT"},
    {"okx", "grvt", "OKX × GRVT"},
    {"grvt", "hyperliquid", "GRVT × Hyperliquid"},
    {"bybit", "bingx", "Bybit × BingX"},
    {"bitget_uta", "bingx", "Bitget UTA × BingX"},
    {"binance_perp", "bingx", "Binance × BingX"},
    {"kucoin", "bingx", "KuCoin × BingX"},
    {"okx", "bingx", "OKX × BingX"},
    {"grvt", "bingx", "GRVT × BingX"},
    {"bingx", "hyperliquid", "BingX × Hyperliquid"},
}};

// The venue ids of the history database.
inline constexpr std::array<std::string_view, 8> kFrHistoryVenues{"bybit",       "bitget_uta", "binance_perp", "kucoin",
                                                                  "hyperliquid", "okx",        "grvt",         "bingx"};

inline constexpr std::uint32_t kFrHistoryMaxDays = 3650;
inline constexpr std::uint32_t kFrBySymbolMaxLimit = 100;

// Whether (a, b) or (b, a) is a pair of the table, the names compared in ASCII lower case.
bool is_supported_pair(std::string_view a, std::string_view b);

struct MatrixAllQuery {
    std::uint32_t days = 30;
};

struct MatrixQuery {
    std::string exchange_a = "bybit";
    std::string exchange_b = "bitget_uta";
    std::uint32_t days = 30;
};

struct DetailQuery {
    std::string exchange_a = "bybit";
    std::string exchange_b = "bitget_uta";
    std::string symbol;
    std::optional<std::uint64_t> start_ms;
    std::optional<std::uint64_t> end_ms;
};

struct BySymbolQuery {
    std::string exchange;
    std::string symbol;
    std::optional<std::uint64_t> before_ms;
    std::optional<std::uint64_t> start_ms;
    std::optional<std::uint64_t> end_ms;
    std::uint32_t limit = 20;
};

// The sync-status query is the shared two-venue record, with this route's own defaults.
using SyncStatusQuery = ExchangePairQuery;
inline constexpr std::string_view kSyncStatusDefaultExchangeA = "bybit";
inline constexpr std::string_view kSyncStatusDefaultExchangeB = "bitget_uta";

template <>
struct json::Record<MatrixAllQuery> {
    static constexpr std::string_view name = "MatrixAllQuery";
    static constexpr auto fields = std::tuple{json::field("days", &MatrixAllQuery::days)};
};

template <>
struct json::Record<MatrixQuery> {
    static constexpr std::string_view name = "MatrixQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &MatrixQuery::exchange_a),
        json::field("exchange_b", &MatrixQuery::exchange_b),
        json::field("days", &MatrixQuery::days),
    };
};

template <>
struct json::Record<DetailQuery> {
    static constexpr std::string_view name = "DetailQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &DetailQuery::exchange_a),
        json::field("exchange_b", &DetailQuery::exchange_b),
        json::field("symbol", &DetailQuery::symbol).required(),
        json::field("start_ms", &DetailQuery::start_ms),
        json::field("end_ms", &DetailQuery::end_ms),
    };
};

template <>
struct json::Record<BySymbolQuery> {
    static constexpr std::string_view name = "BySymbolQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange", &BySymbolQuery::exchange).required(),
        json::field("symbol", &BySymbolQuery::symbol).required(),
        json::field("before_ms", &BySymbolQuery::before_ms),
        json::field("start_ms", &BySymbolQuery::start_ms),
        json::field("end_ms", &BySymbolQuery::end_ms),
        json::field("limit", &BySymbolQuery::limit),
    };
};

// The handlers; `db` null means the history is off for this run. `now` is now_ms().
net::HttpResponse fr_history_pairs();
net::HttpResponse fr_history_matrix_all(FrHistoryDb* db, const MatrixAllQuery& query, std::uint64_t now);
net::HttpResponse fr_history_matrix(FrHistoryDb* db, const MatrixQuery& query, std::uint64_t now);
net::HttpResponse fr_history_detail(FrHistoryDb* db, const DetailQuery& query, std::uint64_t now);
net::HttpResponse fr_history_by_symbol(FrHistoryDb* db, const BySymbolQuery& query, std::uint64_t now);
net::HttpResponse fr_history_sync_status(FrHistoryDb* db, const SyncStatusQuery& query);

// The handler of a history route answered from its query: the query read from the request's
// query string (its refusal is the answer when it does not read), then `answer(db, query)`.
template <class Query, class Answer>
RouteHandler fr_history_query_route(const AppStateHandle& state, Answer answer) {
    return [state, answer](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> {
        auto query = read_query<Query>(r.request);
        if (!query) co_return std::move(query.error());
        co_return answer(state->fr_history_db.get(), *query);
    };
}

}  // namespace tolvek
