/*
 * Answers the premium-index requests and keeps the Binance funding-information table they use. The
 * Binance handler first gets that table from a process-wide store, settles the funding interval
 * from up to four sources and then awaits the engine's reading. The Bybit, Bitget, OKX and
 * Hyperliquid handlers share one helper that passes the query on as asked. A reading becomes JSON
 * through a single member writer, which the BingX form also uses, and a failed reading becomes a
 * 502. The store is reached under its own lock, which is not held while a request to the venue is
 * awaited.
 */
#include "api/premium_index.hpp"

#include "api/premium_index_common.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvek {

namespace asio = boost::asio;

namespace premium_detail {

net::HttpResponse premium_error(std::string_view text) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string_value(text);
    w.end_object();
    return json_response(502, w.take());
}

}  // namespace premium_detail

using namespace premium_detail;

namespace {

constexpr std::string_view kTarget = "tolvek_server";

// Writes both answer forms, so the ascending key order is kept in one place: a new member has to
// be inserted at its sorted position. The flag selects the BingX names, and bingx_count is read
// only when it is set.
void write_common(json::Writer& w, const PremiumIndexAnswer& a, bool bingx, std::uint64_t bingx_count,
                  const BinanceTwap* binance) {
    w.begin_object();
    w.key("current_fr");
    w.double_value(a.current_fr);
    // The same premium has a different name in each form and therefore a different place:
    // "current_pi" sorts before "data", while "premium_current" sorts after "next_funding_time".
    if (bingx) {
        w.key("current_pi");
        w.double_value(a.premium_current);
    }
    w.key("data");
    w.begin_array();
    for (const PremiumPoint& p : a.data) {
        w.begin_object();
        w.key("t");
        w.int_value(p.time_ms);
        w.key("v");
        w.double_value(p.value);
        w.end_object();
    }
    w.end_array();
    w.key("fr_cap_lower");
    w.double_value(a.fr_cap_lower);
    w.key("fr_cap_upper");
    w.double_value(a.fr_cap_upper);
    w.key("index_price");
    w.double_value(a.index_price);
    w.key("interval_hours");
    w.uint_value(a.interval_hours);
    w.key("mark_price");
    w.double_value(a.mark_price);
    w.key("next_funding_time");
    w.uint_value(a.next_funding_time);
    if (!bingx) {
        w.key("premium_current");
        w.double_value(a.premium_current);
    } else {
        w.key("sample_count");
        w.uint_value(bingx_count);
    }
    w.key("symbol");
    w.string_value(a.symbol);
    // Without a record both members are absent. With a record but no average, twap_1s_avg_p is
    // present as null, so a reader can tell the two cases apart.
    if (binance != nullptr) {
        w.key("twap_1s_avg_p");
        if (binance->avg_p)
            w.double_value(*binance->avg_p);
        else
            w.null_value();
        w.key("twap_1s_sample_count");
        w.uint_value(binance->sample_count);
    }
    w.end_object();
}

// ---- The funding-information store ----

struct FundingInfoStore {
    // Guards both fields below: readers share it, while a refresh and the test hooks take it
    // exclusively.
    std::shared_mutex mutex;
    BinanceFundingInfoMap map;
    // Empty until the first successful refresh and again after clear(). A steady clock is used so
    // that changes of the system time do not alter the table's age.
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

FundingInfoStore& funding_info_store() {
    static FundingInfoStore store;
    return store;
}

// Returns a copy, so the caller can keep using the table after the lock is gone and while another
// request replaces it. An empty result means a refresh is due.
std::optional<BinanceFundingInfoMap> fresh_funding_info() {
    FundingInfoStore& store = funding_info_store();
    std::shared_lock lock(store.mutex);
    if (!store.fetched_at || store.map.empty()) return std::nullopt;
    // The limit itself counts as expired: a table aged 3599 s is served, one aged 3600 s is not.
    if (std::chrono::steady_clock::now() - *store.fetched_at >= kPremiumFundingInfoTtl) return std::nullopt;
    log::info(kTarget, "[binance][fundingInfo] cache hit entries={}", store.map.size());
    return store.map;
}

}  // namespace

std::string premium_index_answer_json(const PremiumIndexAnswer& answer, const BinanceTwap* binance) {
    json::Writer w;
    write_common(w, answer, false, 0, binance);
    return w.take();
}

std::string bingx_premium_answer_json(const PremiumIndexAnswer& answer, std::uint64_t sample_count) {
    json::Writer w;
    write_common(w, answer, true, sample_count, nullptr);
    return w.take();
}

BinanceFundingInfoMap use_stale_binance_funding_info() {
    FundingInfoStore& store = funding_info_store();
    std::shared_lock lock(store.mutex);
    if (store.map.empty()) return {};
    log::warn(kTarget, "[binance][fundingInfo] using stale cache entries={} fetched_at_exists={}", store.map.size(),
              store.fetched_at.has_value());
    return store.map;
}

// The lock is taken only in the short steps before and after the fetch, never across the co_await.
// Requests that arrive together on an expired table can therefore each fetch it, and the last one
// to finish sets the stored copy.
asio::awaitable<BinanceFundingInfoMap> premium_funding_info(const net::HttpClient& client) {
    if (auto fresh = fresh_funding_info()) co_return std::move(*fresh);
    auto fetched = co_await fetch_premium_funding_info(ExchangeType::BinancePerp, client);
    if (!fetched) {
        log::warn(kTarget, "[binance][fundingInfo] {}", fetched.error());
        // The fallback leaves fetched_at as it was, so an expired table stays expired and the next
        // request tries the venue again.
        co_return use_stale_binance_funding_info();
    }
    BinanceFundingInfoMap map = std::move(*fetched);
    // An empty table is treated like a failure, so it cannot overwrite the entries stored earlier.
    if (map.empty()) {
        log::warn(kTarget, "[binance][fundingInfo] refresh returned empty map");
        co_return use_stale_binance_funding_info();
    }
    {
        FundingInfoStore& store = funding_info_store();
        std::unique_lock lock(store.mutex);
        // Stored as a copy because the map itself is still needed for the log line and the return
        // value.
        store.map = map;
        store.fetched_at = std::chrono::steady_clock::now();
    }
    log::info(kTarget, "[binance][fundingInfo] cache refreshed entries={}", map.size());
    co_return map;
}

namespace premium_funding_info_cache {
void clear() {
    FundingInfoStore& store = funding_info_store();
    std::unique_lock lock(store.mutex);
    store.map.clear();
    store.fetched_at.reset();
}
// Ageing by 3600 s or more makes the next call refresh while the entries stay available to the
// stale fallback. Without a stored instant there is nothing to move.
void age(std::chrono::steady_clock::duration by) {
    FundingInfoStore& store = funding_info_store();
    std::unique_lock lock(store.mutex);
    if (store.fetched_at) *store.fetched_at -= by;
}
}  // namespace premium_funding_info_cache

asio::awaitable<net::HttpResponse> binance_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    const net::HttpClient& client = state->http_client;
    // The table lookup, the stream lookup and the engine call all use this upper-case form, so
    // "btcusdt" and "BTCUSDT" are answered alike.
    const std::string symbol = to_ascii_upper(query.symbol);

    const BinanceFundingInfoMap info = co_await premium_funding_info(client);
    const auto entry = info.find(symbol);
    std::optional<PremiumFundingInfoEntry> funding;
    if (entry != info.end()) funding = entry->second;

    PremiumIndexCall call;
    call.client = client;
    call.symbol = symbol;
    // Passed on even when its interval is 0 and is skipped below, since the interval is chosen
    // separately from the entry.
    call.funding = funding;
    std::string_view source;
    // The first source that has a value wins: the interval inferred from the stream, the table,
    // the query, then 8. With nothing inferred, a table entry of 4 and a query of 8, the answer
    // uses 4. A 0 in the table or the query counts as not given, and source records the choice for
    // the log.
    if (auto inferred = premium_stream_interval(ExchangeType::BinancePerp, symbol)) {
        call.interval_hours = *inferred;
        source = "ws_t_diff";
    } else if (funding && funding->interval_hours != 0) {
        call.interval_hours = funding->interval_hours;
        source = "funding_info_cache";
    } else if (query.interval_hours && *query.interval_hours != 0) {
        call.interval_hours = *query.interval_hours;
        source = "query_param";
    } else {
        call.interval_hours = 8;
        source = "default_8h";
    }
    log::info(kTarget, "[binance][premium-index] symbol={} interval_hours={} source={}", symbol, *call.interval_hours,
              source);
    auto reading = co_await read_premium_index(ExchangeType::BinancePerp, std::move(call));
    if (!reading) co_return premium_error(reading.error());
    // The pointer refers into reading, which lives in this coroutine until the text has been
    // built.
    co_return json_response(200, premium_index_answer_json(*reading, reading->twap ? &*reading->twap : nullptr));
}

namespace {

// The engine's reading of the venue as the answer; its failure as 502.
asio::awaitable<net::HttpResponse> premium_reading_answer(const AppStateHandle& state, ExchangeType venue,
                                                          std::string symbol, std::optional<std::uint64_t> interval,
                                                          std::string category) {
    // The state is taken by reference, which holds because each caller awaits this coroutine at
    // once and keeps its own handle until it ends. An absent interval is passed on as absent, with
    // no default filled in here.
    PremiumIndexCall call;
    call.client = state->http_client;
    call.symbol = std::move(symbol);
    call.interval_hours = interval;
    call.category = std::move(category);
    auto reading = co_await read_premium_index(venue, std::move(call));
    if (!reading) co_return premium_error(reading.error());
    co_return json_response(200, premium_index_answer_json(*reading));
}

}  // namespace

asio::awaitable<net::HttpResponse> bybit_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    co_return co_await premium_reading_answer(state, ExchangeType::Bybit, std::move(query.symbol), query.interval_hours,
                                              {});
}

asio::awaitable<net::HttpResponse> bitget_premium_index_kline(AppStateHandle state, BitgetPremiumIndexQuery query) {
    co_return co_await premium_reading_answer(state, ExchangeType::Bitget, std::move(query.symbol),
                                              query.interval_hours, std::move(query.category));
}

asio::awaitable<net::HttpResponse> okx_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    co_return co_await premium_reading_answer(state, ExchangeType::Okx, std::move(query.symbol), query.interval_hours,
                                              {});
}

asio::awaitable<net::HttpResponse> hyperliquid_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    co_return co_await premium_reading_answer(state, ExchangeType::Hyperliquid, std::move(query.symbol),
                                              query.interval_hours, {});
}

asio::awaitable<net::HttpResponse> premium_index_route(AppStateHandle state, net::ServerRequest request,
                                                       PremiumHandler<PremiumIndexQuery> handler) {
    // The lambda owns the state handle and gives the handler its own copy, so the handler's
    // coroutine does not depend on the lambda's lifetime.
    return answer_with_query<PremiumIndexQuery>(
        std::move(request),
        [state = std::move(state), handler](PremiumIndexQuery q) { return handler(state, std::move(q)); });
}

asio::awaitable<net::HttpResponse> bitget_premium_index_route(AppStateHandle state, net::ServerRequest request) {
    // Separate from premium_index_route because the Bitget query record has a category, which
    // PremiumIndexQuery lacks.
    return answer_with_query<BitgetPremiumIndexQuery>(std::move(request),
                                                      [state = std::move(state)](BitgetPremiumIndexQuery q) {
                                                          return bitget_premium_index_kline(state, std::move(q));
                                                      });
}

}  // namespace tolvek
