#include "api/premium_index.hpp"

#include "api/premium_index_common.hpp"
#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/stream_messages.hpp"
#include "binance_common/rest.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/accessors.hpp"
#include "json/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvek {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace premium_detail {

double text_number(const Json& object, std::string_view field) {
    return json_str_f64(object, field);
}

double text_value(const Json& value) {
    auto t = json_text(value);
    return t ? parse_f64_finite(*t).value_or(0.0) : 0.0;
}

std::uint64_t unsigned_text_or_integer(const Json& value) {
    if (auto n = json_unsigned(value)) return *n;
    if (auto t = json_text(value)) return parse_u64_decimal(*t).value_or(0);
    return 0;
}

std::optional<std::uint64_t> unsigned_text(const Json& value) {
    auto t = json_text(value);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

std::int64_t signed_text(const Json& value) {
    auto t = json_text(value);
    if (!t || t->empty()) return 0;
    std::string_view digits = *t;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    auto magnitude = parse_u64_decimal(digits);
    if (!magnitude || digits.empty() || digits.front() == '+') return 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) return *magnitude > kMax + 1 ? 0 : static_cast<std::int64_t>(0 - *magnitude);
    return *magnitude > kMax ? 0 : static_cast<std::int64_t>(*magnitude);
}

asio::awaitable<std::expected<Json, std::string>> get_json(const net::HttpClient& client, std::string url) {
    co_return co_await public_json_request(client, net::HttpRequest::get(std::move(url)));
}

net::HttpResponse premium_error(std::string_view text) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string_value(text);
    w.end_object();
    return json_response(502, w.take());
}

std::uint64_t points_wanted(std::uint64_t interval_hours) {
    return saturating_mul(interval_hours, std::uint64_t{60});
}

std::int64_t interval_ms(std::uint64_t interval_hours) {
    const std::uint64_t ms = saturating_mul(interval_hours, static_cast<std::uint64_t>(kMsPerHour));
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return ms > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

}  // namespace premium_detail

using namespace premium_detail;

namespace {

constexpr std::string_view kTarget = "tolvek_server";
constexpr std::string_view kFundingInfoPath = "/fapi/v1/fundingInfo";

void write_common(json::Writer& w, const PremiumIndexAnswer& a, bool bingx, std::uint64_t bingx_count,
                  const BinanceTwap* binance) {
    w.begin_object();
    w.key("current_fr");
    w.double_value(a.current_fr);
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
    std::shared_mutex mutex;
    BinanceFundingInfoMap map;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

FundingInfoStore& funding_info_store() {
    static FundingInfoStore store;
    return store;
}

std::optional<BinanceFundingInfoMap> fresh_funding_info() {
    FundingInfoStore& store = funding_info_store();
    std::shared_lock lock(store.mutex);
    if (!store.fetched_at || store.map.empty()) return std::nullopt;
    if (std::chrono::steady_clock::now() - *store.fetched_at >= kPremiumFundingInfoTtl) return std::nullopt;
    log::info(kTarget, "[binance][fundingInfo] cache hit entries={}", store.map.size());
    return store.map;
}

BinanceFundingInfoMap funding_info_from(const Json& reply) {
    BinanceFundingInfoMap map;
    if (!reply.is_array()) return map;
    for (const Json& item : reply) {
        auto symbol = json_text(json_member(item, "symbol"));
        if (!symbol) continue;
        PremiumFundingInfoEntry entry;
        if (auto cap = json_text(json_member(item, "adjustedFundingRateCap")))
            entry.cap = parse_f64_finite(*cap).value_or(0.02);
        if (auto floor = json_text(json_member(item, "adjustedFundingRateFloor")))
            entry.floor = parse_f64_finite(*floor).value_or(-0.02);
        const Json& hours = json_member(item, "fundingIntervalHours");
        if (auto n = json_unsigned(hours))
            entry.interval_hours = *n;
        else if (auto t = json_text(hours))
            entry.interval_hours = parse_u64_decimal(*t).value_or(8);
        map.insert_or_assign(std::string(*symbol), entry);
    }
    return map;
}

// Bybit's funding interval of the symbol in hours from an instruments-info reply; 8 when it gives
// none or 0.
std::uint64_t bybit_interval_hours(const std::expected<Json, std::string>& reply) {
    if (!reply) return 8;
    const Json& first = json_first(json_member(*reply, "result"), "list");
    if (first.is_null()) return 8;
    const Json& minutes_value = json_member(first, "fundingInterval");
    std::optional<std::uint64_t> minutes;
    if (auto text = json_text(minutes_value); text && !text->empty())
        minutes = parse_u64_decimal(*text);
    else
        minutes = json_unsigned(minutes_value);
    const std::uint64_t hours = minutes ? *minutes / 60 : 8;
    return hours == 0 ? 8 : hours;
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

void keep_newest(std::vector<PremiumPoint>& points, std::uint64_t count) {
    if (points.size() > count) points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(count));
}

BinanceFundingInfoMap use_stale_binance_funding_info() {
    FundingInfoStore& store = funding_info_store();
    std::shared_lock lock(store.mutex);
    if (store.map.empty()) return {};
    log::warn(kTarget, "[binance][fundingInfo] using stale cache entries={} fetched_at_exists={}", store.map.size(),
              store.fetched_at.has_value());
    return store.map;
}

asio::awaitable<BinanceFundingInfoMap> premium_funding_info(const net::HttpClient& client) {
    if (auto fresh = fresh_funding_info()) co_return std::move(*fresh);
    net::HttpResult answer =
        co_await client.send(net::HttpRequest::get(binance_usdm_rest_base() + std::string(kFundingInfoPath)));
    if (!answer) {
        log::warn(kTarget, "[binance][fundingInfo] fetch failed: {}", answer.error());
        co_return use_stale_binance_funding_info();
    }
    if (!answer->ok()) {
        log::warn(kTarget, "[binance][fundingInfo] HTTP {} on refresh", answer->status);
        co_return use_stale_binance_funding_info();
    }
    Json reply;
    try {
        reply = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        log::warn(kTarget, "[binance][fundingInfo] JSON decode failed: {}", e.what());
        co_return use_stale_binance_funding_info();
    }
    BinanceFundingInfoMap map = funding_info_from(reply);
    if (map.empty()) {
        log::warn(kTarget, "[binance][fundingInfo] refresh returned empty map");
        co_return use_stale_binance_funding_info();
    }
    {
        FundingInfoStore& store = funding_info_store();
        std::unique_lock lock(store.mutex);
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
void age(std::chrono::steady_clock::duration by) {
    FundingInfoStore& store = funding_info_store();
    std::unique_lock lock(store.mutex);
    if (store.fetched_at) *store.fetched_at -= by;
}
}  // namespace premium_funding_info_cache

asio::awaitable<net::HttpResponse> binance_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    const net::HttpClient& client = state->http_client;
    const std::string symbol = to_ascii_upper(query.symbol);
    const std::string base = binance_usdm_rest_base();

    const BinanceFundingInfoMap info = co_await premium_funding_info(client);
    const auto entry = info.find(symbol);
    const PremiumFundingInfoEntry* funding = entry == info.end() ? nullptr : &entry->second;

    PremiumIndexAnswer a;
    a.symbol = symbol;
    const std::string premium_url = public_query_url(base, "/fapi/v1/premiumIndex", {{"symbol", symbol}});
    if (auto reply = co_await get_json(client, premium_url)) {
        a.mark_price = text_number(*reply, "markPrice");
        a.index_price = text_number(*reply, "indexPrice");
        a.current_fr = text_number(*reply, "lastFundingRate");
        a.next_funding_time = unsigned_text_or_integer(json_member(*reply, "nextFundingTime"));
    }
    a.fr_cap_upper = funding != nullptr ? funding->cap : 0.02;
    a.fr_cap_lower = funding != nullptr ? funding->floor : -0.02;

    std::string_view source;
    if (auto inferred = binance_inferred_interval(symbol)) {
        a.interval_hours = *inferred;
        source = "ws_t_diff";
    } else if (funding != nullptr && funding->interval_hours != 0) {
        a.interval_hours = funding->interval_hours;
        source = "funding_info_cache";
    } else if (query.interval_hours && *query.interval_hours != 0) {
        a.interval_hours = *query.interval_hours;
        source = "query_param";
    } else {
        a.interval_hours = 8;
        source = "default_8h";
    }
    log::info(kTarget, "[binance][premium-index] symbol={} interval_hours={} source={}", symbol, a.interval_hours,
              source);

    const std::string klines_url = public_query_url(
        base, "/fapi/v1/premiumIndexKlines",
        {{"symbol", symbol}, {"interval", "1m"}, {"limit", std::to_string(points_wanted(a.interval_hours))}});
    auto klines = co_await get_json(client, klines_url);
    if (klines && klines->is_array()) {
        for (const Json& k : *klines) {
            if (!k.is_array() || k.size() < 5) continue;
            const std::uint64_t t = json_unsigned(k[0]).value_or(0);
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            a.data.push_back({static_cast<std::int64_t>(std::min(t, kMax)), text_value(k[4])});
        }
    }

    const std::uint64_t now = now_ms();
    const std::uint64_t span = saturating_mul(a.interval_hours, static_cast<std::uint64_t>(kMsPerHour));
    const std::uint64_t period_start = span == std::numeric_limits<std::uint64_t>::max() || span > a.next_funding_time
                                           ? 0
                                           : a.next_funding_time - span;
    BinanceTwap twap;
    read_binance_premium_samples(symbol, [&](const std::deque<BinancePremiumSample>& samples) {
        double sum = 0.0;
        double weights = 0.0;
        std::uint64_t n = 0;
        for (const BinancePremiumSample& s : samples) {
            if (s.time_ms < period_start || s.time_ms > now || !std::isfinite(s.premium)) continue;
            ++n;
            sum += static_cast<double>(n) * s.premium;
            weights += static_cast<double>(n);
        }
        if (n >= 2) twap.avg_p = sum / weights;
    });
    read_binance_premium_samples(
        symbol, [&](const std::deque<BinancePremiumSample>& samples) { twap.sample_count = samples.size(); });

    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return json_response(200, premium_index_answer_json(a, &twap));
}

asio::awaitable<net::HttpResponse> bybit_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    using namespace asio::experimental::awaitable_operators;
    const net::HttpClient& client = state->http_client;
    const std::string base = bybit_rest_base();
    const QueryParams linear{{"category", "linear"}, {"symbol", query.symbol}};
    const std::string instruments_url = public_query_url(base, "/v5/market/instruments-info", linear);

    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    if (query.interval_hours && *query.interval_hours != 0)
        a.interval_hours = *query.interval_hours;
    else
        a.interval_hours = bybit_interval_hours(co_await get_json(client, instruments_url));

    const std::string klines_url = public_query_url(base, "/v5/market/premium-index-price-kline",
                                                    {{"category", "linear"},
                                                     {"symbol", query.symbol},
                                                     {"interval", "1"},
                                                     {"limit", std::to_string(points_wanted(a.interval_hours))}});
    auto klines = co_await get_json(client, klines_url);
    if (!klines) co_return premium_error(klines.error());
    if (json_integer(json_member(*klines, "retCode")) != std::optional<std::int64_t>(0))
        co_return premium_error(json_text(json_member(*klines, "retMsg")).value_or("unknown"));
    const Json& list = json_member(json_member(*klines, "result"), "list");
    if (list.is_array()) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (!it->is_array() || it->size() < 5) continue;
            a.data.push_back({signed_text((*it)[0]), text_value((*it)[4])});
        }
    }

    auto tickers_job = get_json(client, public_query_url(base, "/v5/market/tickers", linear));
    auto instruments_job = get_json(client, instruments_url);
    auto [tickers, instruments] = co_await (std::move(tickers_job) && std::move(instruments_job));
    if (tickers) {
        const Json& t = json_first(json_member(*tickers, "result"), "list");
        a.mark_price = text_number(t, "markPrice");
        a.index_price = text_number(t, "indexPrice");
        a.current_fr = text_number(t, "fundingRate");
        a.next_funding_time = unsigned_text(json_member(t, "nextFundingTime")).value_or(0);
    }
    if (instruments) {
        const Json& i = json_first(json_member(*instruments, "result"), "list");
        a.fr_cap_upper = text_number(i, "upperFundingRate");
        a.fr_cap_lower = text_number(i, "lowerFundingRate");
    }
    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return json_response(200, premium_index_answer_json(a));
}

asio::awaitable<net::HttpResponse> premium_index_route(AppStateHandle state, net::ServerRequest request,
                                                       PremiumHandler<PremiumIndexQuery> handler) {
    return answer_with_query<PremiumIndexQuery>(
        std::move(request),
        [state = std::move(state), handler](PremiumIndexQuery q) { return handler(state, std::move(q)); });
}

asio::awaitable<net::HttpResponse> bitget_premium_index_route(AppStateHandle state, net::ServerRequest request) {
    return answer_with_query<BitgetPremiumIndexQuery>(std::move(request),
                                                      [state = std::move(state)](BitgetPremiumIndexQuery q) {
                                                          return bitget_premium_index_kline(state, std::move(q));
                                                      });
}

}  // namespace tolvek
