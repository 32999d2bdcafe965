/*
 * Answers the pages' questions about pairs of venues: funding rates side by side, shared tokens
 * and the list of venues to choose from. A funding comparison is served from the shared cache
 * while it is recent; otherwise it is fetched and stored, and when the fetch fails the last stored
 * answer goes out with a header that says so. The cache is bounded, and making room is part of
 * storing. Shared tokens are fetched anew on each call and intersected.
 */
#include "api/markets.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvek_server";
// Serves as the answer when there is nothing to give, and as the text by which get_fr_compare
// recognises a stored list without rows.
constexpr std::string_view kEmptyArray = "[]";

// The venues of the selectors, in the pages' order.
constexpr std::array<ExchangeType, ExchangeType::count> kExchangeListOrder{
    ExchangeType::Bitbank,     ExchangeType::BitoPro,   ExchangeType::Bybit,        ExchangeType::BinancePerp,
    ExchangeType::BinanceSpot, ExchangeType::BinancePm, ExchangeType::BinanceJapan, ExchangeType::BitgetUta,
    ExchangeType::Bitget,      ExchangeType::Grvt,      ExchangeType::Hyperliquid,  ExchangeType::Okx,
    ExchangeType::KucoinPerp,  ExchangeType::CoinW,     ExchangeType::BingX,
};

// The stored answer of the key when `fresh` says it may be served; none otherwise.
template <typename Fresh>
std::optional<std::string> stored_answer(AppState& state, const std::string& key, Fresh fresh) {
    // The body is copied out under the lock, because another request may replace or erase the
    // entry once it is released. The test also runs under the lock and must not lock the cache
    // again.
    auto cache = state.fr_compare_cache.lock();
    auto it = cache->find(key);
    if (it == cache->end() || !fresh(it->second)) return std::nullopt;
    return it->second.body;
}

std::string tokens_json(const std::vector<std::string>& tokens) {
    json::Writer w;
    w.begin_array();
    for (const std::string& t : tokens) w.string_value(t);
    w.end_array();
    return w.take();
}

}  // namespace

// The length of the first name marks where it ends, so different pairs cannot share a key: "ab"
// with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
std::string fr_compare_cache_key(std::string_view exchange_a, std::string_view exchange_b) {
    return fmt::format("{}:{}{}", exchange_a.size(), exchange_a, exchange_b);
}

void store_fr_compare_answer(FrCompareCache& cache, const std::string& key, std::string body, std::uint64_t now_ms) {
    // Room is needed only for a new key; replacing the answer of a known one does not make the
    // cache larger.
    if (!cache.contains(key) && cache.size() >= kFrCompareCacheMaxKeys) {
        std::erase_if(cache, [&](const auto& item) {
            // An entry dated after now, as when the clock was set back, is dropped too. That test
            // has to come first: the times are unsigned, and 1000 - 1500 would wrap to a huge age.
            return now_ms < item.second.fetched_ms || now_ms - item.second.fetched_ms >= kFrCompareStaleMs;
        });
        // If dropping the stale entries was not enough, the oldest go until one place is free.
        // This needs a limit of at least 1, since an empty cache has no oldest entry to erase.
        while (cache.size() >= kFrCompareCacheMaxKeys) {
            auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& x, const auto& y) {
                return x.second.fetched_ms < y.second.fetched_ms;
            });
            cache.erase(oldest);
        }
    }
    cache.insert_or_assign(key, FrCompareCacheEntry{now_ms, std::move(body)});
}

asio::awaitable<net::HttpResponse> get_fr_compare(AppStateHandle state, ExchangePairQuery query) {
    const std::string exchange_a = query.exchange_a.value_or(std::string(kFrCompareDefaultExchangeA));
    const std::string exchange_b = query.exchange_b.value_or(std::string(kFrCompareDefaultExchangeB));
    FrCompareSide side_a = parse_exchange_key(exchange_a);
    FrCompareSide side_b = parse_exchange_key(exchange_b);
    // Made from the names as given, not from the parsed sides, so another spelling or the swapped
    // order of the same two venues has its own entry.
    const std::string key = fr_compare_cache_key(exchange_a, exchange_b);

    const std::uint64_t asked_ms = now_ms();
    auto fresh = stored_answer(*state, key, [&](const FrCompareCacheEntry& e) {
        // The age is cut to whole seconds, so an entry stays fresh for up to 999 ms past the
        // limit. The first comparison keeps the unsigned subtraction from wrapping. A stored empty
        // list does not count as fresh, so the next request asks the venues again.
        return asked_ms >= e.fetched_ms && (asked_ms - e.fetched_ms) / 1000 <= kFrCompareFreshSeconds &&
               e.body != kEmptyArray;
    });
    if (fresh) co_return json_response(200, std::move(*fresh));

    auto rows = co_await fetch_fr_compare_rows(state->http_client, std::move(side_a), std::move(side_b));
    if (rows) {
        std::string body = fr_compare_rows_json(*rows);
        // The time is read again after the fetch, so the age counts from the arrival of the rows
        // and not from the request. The body is copied here because it is also sent below.
        store_fr_compare_answer(*state->fr_compare_cache.lock(), key, body, now_ms());
        state->fr_compare_failures.succeeded(key);
        co_return json_response(200, std::move(body));
    }
    state->fr_compare_failures.failed(key, fmt::format("FR compare of {} and {}", exchange_a, exchange_b),
                                      fmt::format("FR compare fetch error: {}", rows.error()));
    // Age does not matter here: after a failure any stored answer is preferred to an empty list.
    auto last = stored_answer(*state, key, [](const FrCompareCacheEntry&) { return true; });
    net::HttpResponse answer = json_response(200, last ? std::move(*last) : std::string(kEmptyArray));
    // The list is not the venues' answer of now (an empty one may only mean they could not be
    // asked): the pages say so instead of "no such token".
    answer.headers.set(std::string(kFetchFailedHeader), "1");
    co_return answer;
}

asio::awaitable<net::HttpResponse> get_common_tokens(AppStateHandle state, CommonTokensQuery query) {
    using namespace asio::experimental::awaitable_operators;
    FrCompareSide side_a = resolve_token_side(query.exchange_a, query.product_type_a);
    FrCompareSide side_b = resolve_token_side(query.exchange_b, query.product_type_b);
    log::info(kTarget, "/api/common-tokens: query ex_a={} pt_a={} ex_b={} pt_b={} → resolved ex_a={} ex_b={}",
              query.exchange_a, query.product_type_a, query.exchange_b, query.product_type_b, side_a.venue.debug_name(),
              side_b.venue.debug_name());
    auto a_job = fetch_side_tokens(state->http_client, std::move(side_a));
    auto b_job = fetch_side_tokens(state->http_client, std::move(side_b));
    // Both fetches run at the same time and the wait ends when both are done. A failed fetch comes
    // back as a value, so it does not cut the other one short.
    auto [tokens_a, tokens_b] = co_await (std::move(a_job) && std::move(b_job));
    // When both sides fail, A's error is the one logged. The pointer refers into the results
    // above, which live until the function ends.
    const std::string* error = !tokens_a ? &tokens_a.error() : !tokens_b ? &tokens_b.error() : nullptr;
    if (error != nullptr) {
        log::error(kTarget, "Common tokens fetch error: {}", *error);
        co_return json_response(200, std::string(kEmptyArray));
    }
    std::vector<std::string> shared;
    // Needs both token lists in ascending order; on unsorted input shared tokens would be missed.
    // The result is ascending as well.
    std::set_intersection(tokens_a->begin(), tokens_a->end(), tokens_b->begin(), tokens_b->end(),
                          std::back_inserter(shared));
    co_return json_response(200, tokens_json(shared));
}

asio::awaitable<net::HttpResponse> fr_compare_route(AppStateHandle state, net::ServerRequest request) {
    auto query = read_query<ExchangePairQuery>(request);
    // A query that cannot be read is answered here, before the cache or a venue is touched.
    if (!query) co_return std::move(query.error());
    // Called outside the co_await: g++ 12 mis-destroys aggregate temporaries inside one.
    auto answer = get_fr_compare(std::move(state), std::move(*query));
    co_return co_await std::move(answer);
}

asio::awaitable<net::HttpResponse> common_tokens_route(AppStateHandle state, net::ServerRequest request) {
    auto query = read_query<CommonTokensQuery>(request);
    if (!query) co_return std::move(query.error());
    // The awaitable gets a name before it is awaited, for the same reason as in fr_compare_route.
    auto answer = get_common_tokens(std::move(state), std::move(*query));
    co_return co_await std::move(answer);
}

net::HttpResponse get_exchanges() {
    json::Writer w;
    w.begin_array();
    // The order of the array is the order of the answer, so moving a venue there moves it in the
    // selectors.
    for (ExchangeType venue : kExchangeListOrder) {
        w.begin_object();
        w.key("id");
        w.string_value(venue.as_str());
        w.key("label");
        w.string_value(venue.display_name());
        w.end_object();
    }
    w.end_array();
    return json_response(200, w.take());
}

}  // namespace tolvek
