// The market-data routes of the analysis pages: the funding-rate comparison of two venues (with a
// short cache of answers), the base assets two tab sides share, and the fixed list of venues.
#pragma once

#include "app_state.hpp"
#include "engine/fr_compare.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

// A stored comparison younger than this (in whole seconds) is answered again without a request.
inline constexpr std::uint64_t kFrCompareFreshSeconds = 9;
// A full cache first forgets the answers older than this.
inline constexpr std::uint64_t kFrCompareStaleMs = 10'000;

struct CommonTokensQuery {
    std::string exchange_a;
    std::string exchange_b;
    std::string product_type_a;
    std::string product_type_b;
};

template <>
struct json::Record<CommonTokensQuery> {
    static constexpr std::string_view name = "CommonTokensQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &CommonTokensQuery::exchange_a).required(),
        json::field("exchange_b", &CommonTokensQuery::exchange_b).required(),
        json::field("product_type_a", &CommonTokensQuery::product_type_a).when_absent("USDT-FUTURES"),
        json::field("product_type_b", &CommonTokensQuery::product_type_b).when_absent("USDT-FUTURES"),
    };
};

// The cache key of a pair of query texts (unambiguous whatever the texts hold).
std::string fr_compare_cache_key(std::string_view exchange_a, std::string_view exchange_b);

// Stores the answer under the key at `now_ms`. A store of a new key into a full cache first drops
// the entries older than kFrCompareStaleMs, then, while it is still full, the oldest ones.
void store_fr_compare_answer(FrCompareCache& cache, const std::string& key, std::string body, std::uint64_t now_ms);

// The header of a comparison answer that comes from a failed fetch ("1"): the pages tell an empty
// list of venues that could not be asked from an empty comparison.
inline constexpr std::string_view kFetchFailedHeader = "X-Tolvek-Fetch-Failed";

// GET /api/fr-compare: 200 with the rows as a bare array; the stored answer of the pair while it
// is fresh and not empty; on a failed fetch the stored answer whatever its age, else [], both
// with kFetchFailedHeader.
boost::asio::awaitable<net::HttpResponse> get_fr_compare(AppStateHandle state, ExchangePairQuery query);

// GET /api/common-tokens: the sorted intersection of the two sides' base assets; [] on a failure.
boost::asio::awaitable<net::HttpResponse> get_common_tokens(AppStateHandle state, CommonTokensQuery query);

// The two routes: the query read into its record (a refusal is the answer), then the handler.
boost::asio::awaitable<net::HttpResponse> fr_compare_route(AppStateHandle state, net::ServerRequest request);
boost::asio::awaitable<net::HttpResponse> common_tokens_route(AppStateHandle state, net::ServerRequest request);

// GET /api/exchanges: the fifteen venues in the order of the pages' selectors.
net::HttpResponse get_exchanges();

}  // namespace tolvek
