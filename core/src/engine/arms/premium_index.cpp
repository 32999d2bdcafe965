/*
 * Collects premium index data from several venues: a time series over a range, a single reading,
 * or recorded samples. The Bybit and Binance range fetches share a forward walk, while Bitget and
 * KuCoin page backward from the end; all four put their points through sort_unique_by_time before
 * returning them. Readings, funding information, stream intervals, pollers and recorded samples
 * are instead routed through one table of venues, where a null entry means the venue has no such
 * operation. That table is the only state held here, and it does not change once built.
 */
#include "engine/arms/premium_index.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/market.hpp"
#include "binance/stream_messages.hpp"
#include "binance_common/rate_usage.hpp"
#include "binance_common/rest.hpp"
#include "bingx/premium_poller.hpp"
#include "bitget/market.hpp"
#include "bitget/rest.hpp"
#include "bybit/market.hpp"
#include "bybit/rest.hpp"
#include "engine/arms/not_built.hpp"
#include "engine/arms/row_lookup.hpp"
#include "exchange/http_status.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/queries.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/url.hpp"
#include "okx/market.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using SeriesResult = std::expected<PremiumIndexSeries, std::string>;

constexpr std::string_view kBybitPremiumPath = "/v5/market/premium-index-price-kline";
constexpr std::string_view kBinancePremiumPath = "/fapi/v1/premiumIndexKlines";
constexpr std::string_view kBitgetCandlesPath = "/api/v3/market/candles";
constexpr std::string_view kKucoinPremiumPath = "/api/v1/premium/query";
constexpr std::int64_t kMinuteMs = 60'000;
// One Bybit page spans 1000 minutes.
constexpr std::int64_t kBybitPageSpanMs = 60'000'000;

// Gives 0 when the value has no text, when a character is left over or when the number overflows:
// "1700" gives 1700, but "17x" gives 0 because from_chars stops before the end. As a candle time,
// 0 lies before any requested range, since the range fetches require start_ms above 0, so
// add_candles drops such a candle.
std::int64_t text_i64(const Json& value) {
    auto text = json_text(value);
    if (!text) return 0;
    std::int64_t out = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, out);
    return ec == std::errc() && ptr == end ? out : 0;
}

double text_f64(const Json& value) {
    auto text = json_text(value);
    if (!text) return 0.0;
    return parse_f64_finite(*text).value_or(0.0);
}

std::string decode_failure(std::string_view where, const Json::exception& e) {
    return fmt::format("JSON decode failed for {}: {}", where, e.what());
}

// One page's answer: the transport, the status and the decoding checked.
asio::awaitable<std::expected<Json, std::string>> get_page(const net::HttpClient& client, std::string url,
                                                           std::string_view path, std::string_view where,
                                                           void (*record)(std::string_view, const net::HttpHeaders&)) {
    // The client, path and where are held by reference or view across this await, so the caller
    // must keep them alive until the page is back. The range fetches do so by awaiting get_page
    // directly on their own locals.
    net::HttpResult answer = co_await client.send(net::HttpRequest::get(std::move(url)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Runs before the status check, so the headers of a refused request are passed on as well, not
    // only those of a good page.
    if (record != nullptr) record(path, answer->headers);
    if (!answer->ok()) co_return std::unexpected(http_status_error(answer->status, where, answer->body));
    try {
        co_return Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(decode_failure(where, e));
    }
}

// Has the exact signature of get_page's record pointer, as record_binance does; the Bitget fetch
// passes null there and records nothing.
void record_bybit(std::string_view path, const net::HttpHeaders& headers) {
    record_bybit_rate_limit(path, headers);
}
void record_binance(std::string_view path, const net::HttpHeaders& headers) {
    record_binance_rate_limit(path, headers);
}

// Adds the page's candles within [start, end] with a finite close; the largest and smallest time
// kept, none when nothing was kept.
struct PageTimes {
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
};
// Takes a candle as an array with its time at index 0 and its close at index 4, so anything
// shorter than 5 entries is skipped. The page may run in either time direction, because min and
// max are compared candle by candle instead of being read from the ends of the list. Both cover
// kept candles only, and the callers move their cursors by them.
template <typename TimeOf>
PageTimes add_candles(const Json& list, std::int64_t start, std::int64_t end, TimeOf time_of, PremiumIndexSeries& out) {
    PageTimes times;
    for (const Json& candle : list) {
        if (!candle.is_array() || candle.size() < 5) continue;
        const std::int64_t t = time_of(candle[0]);
        const double close = text_f64(candle[4]);
        if (t < start || t > end || !std::isfinite(close)) continue;
        out.push_back({t, close});
        times.min = times.min ? std::min(*times.min, t) : t;
        times.max = times.max ? std::max(*times.max, t) : t;
    }
    return times;
}

// Adds the points within [start, end]; the largest and smallest time kept, none when nothing was kept.
PageTimes keep_in_range(const PremiumIndexSeries& page, std::int64_t start, std::int64_t end, PremiumIndexSeries& out) {
    PageTimes times;
    for (const PremiumIndexPoint& p : page) {
        // Applies the same inclusive bounds as add_candles, to points that are already decoded.
        if (p.time_ms < start || p.time_ms > end || !std::isfinite(p.value)) continue;
        out.push_back(p);
        times.min = times.min ? std::min(*times.min, p.time_ms) : p.time_ms;
        times.max = times.max ? std::max(*times.max, p.time_ms) : p.time_ms;
    }
    return times;
}

bool blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// The forward walk that Bybit and Binance share; `page` reads one page into the series and gives
// the largest kept time, or an error; nullopt-in-expected ends the walk.
template <typename Page>
asio::awaitable<SeriesResult> walk_forward(std::int64_t start, std::int64_t end, std::uint32_t max_pages, Page page) {
    PremiumIndexSeries points;
    std::int64_t cursor = start;
    // Reaching max_pages is not an error: the points read so far are returned as a success, so a
    // long range can come back without its latest part.
    for (std::uint32_t made = 0; made < max_pages && cursor <= end; ++made) {
        // The pause falls between pages only; a range that fits in one page is answered without
        // waiting.
        if (made > 0) co_await net::sleep_for(kPremiumPagePause);
        // An error ends the walk and discards the points of earlier pages. An empty optional
        // inside a good result also ends it, but keeps them.
        std::expected<std::optional<std::int64_t>, std::string> max_t = co_await page(cursor, points);
        if (!max_t) co_return std::unexpected(std::move(max_t.error()));
        if (!*max_t || **max_t >= end) break;
        // The next page starts one minute after the latest kept candle, so that candle is not
        // asked for again: a largest time of 120,000 gives a cursor of 180,000. The saturating
        // addition keeps a huge time from overflowing.
        const std::int64_t next = saturating_add(**max_t, kMinuteMs);
        // The cursor must grow on each round. Without this check, a page that made no progress
        // would be requested again until max_pages ran out.
        if (next <= cursor) break;
        cursor = next;
    }
    sort_unique_by_time(points);
    co_return points;
}

}  // namespace

asio::awaitable<SeriesResult> fetch_bybit_premium_index_range(net::HttpClient client, std::string symbol,
                                                              std::int64_t start_ms, std::int64_t end_ms) {
    // A blank symbol or an empty, reversed or non-positive range gives an empty series and no
    // request, not an error. The other range fetches treat such input the same way.
    if (blank(symbol) || start_ms <= 0 || start_ms >= end_ms) co_return PremiumIndexSeries{};
    const std::string base = bybit_rest_base();
    const std::string where = fmt::format("{} (symbol={})", kBybitPremiumPath, symbol);
    // The lambda captures this coroutine's locals by reference. They stay alive because the walk
    // is awaited here; a walk left to run on its own would outlive them.
    co_return co_await walk_forward(
        start_ms, end_ms, kBybitPremiumMaxPages,
        [&](std::int64_t cursor,
            PremiumIndexSeries& points) -> asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> {
            // Both ends of the page are inclusive, hence the minus one. From a cursor of 60,000
            // the page ends at 60,059,999 and holds the 1000 minute starts from 60,000 to
            // 60,000,000; one millisecond more would take in a 1001st, over the limit of 1000. The
            // last page is cut at end_ms.
            const std::int64_t page_end = std::min(end_ms, saturating_add(cursor, kBybitPageSpanMs - 1));
            std::string url = public_query_url(base, kBybitPremiumPath,
                                               {{"category", "linear"},
                                                {"symbol", symbol},
                                                {"interval", "1"},
                                                {"start", std::to_string(cursor)},
                                                {"end", std::to_string(page_end)},
                                                {"limit", "1000"}});
            auto body = co_await get_page(client, std::move(url), kBybitPremiumPath, where, record_bybit);
            if (!body) co_return std::unexpected(std::move(body.error()));
            // Bybit can report a failure in the body of an answer whose HTTP status is fine, so
            // retCode is checked separately from get_page's status check.
            const BybitRetStatus ret = read_bybit_ret(*body);
            if (ret.code != 0)
                co_return std::unexpected(
                    fmt::format("Bybit API error from {}: retCode={} retMsg={}", where, ret.code, ret.message));
            const Json& list = json_member(json_member(*body, "result"), "list");
            // An empty or absent list ends the walk as a success with the points gathered so far.
            if (!list.is_array() || list.empty()) co_return std::optional<std::int64_t>();
            // Filters by the whole requested range, not by this page's window, and hands the
            // largest kept time to walk_forward as the base of its next cursor.
            co_return add_candles(list, start_ms, end_ms, text_i64, points).max;
        });
}

asio::awaitable<SeriesResult> fetch_binance_premium_index_range(net::HttpClient client, std::string symbol,
                                                                std::int64_t start_ms, std::int64_t end_ms) {
    if (blank(symbol) || start_ms <= 0 || start_ms >= end_ms) co_return PremiumIndexSeries{};
    const std::string base = binance_usdm_rest_base();
    const std::string where = fmt::format("{} (symbol={})", kBinancePremiumPath, symbol);
    co_return co_await walk_forward(
        start_ms, end_ms, kBinancePremiumMaxPages,
        [&](std::int64_t cursor,
            PremiumIndexSeries& points) -> asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> {
            // Unlike the Bybit page, endTime stays at the end of the whole range; only startTime
            // moves, and the limit bounds the page.
            std::string url = public_query_url(base, kBinancePremiumPath,
                                               {{"symbol", symbol},
                                                {"interval", "1m"},
                                                {"startTime", std::to_string(cursor)},
                                                {"endTime", std::to_string(end_ms)},
                                                {"limit", "1500"}});
            auto body = co_await get_page(client, std::move(url), kBinancePremiumPath, where, record_binance);
            if (!body) co_return std::unexpected(std::move(body.error()));
            // A good answer is an array, so an object here is an error report. One without an
            // integer code falls through to the payload check below and fails there.
            if (body->is_object()) {
                if (auto code = json_integer(json_member(*body, "code")))
                    co_return std::unexpected(fmt::format("Binance API error from {}: code={} msg={}", where, *code,
                                                          json_text(json_member(*body, "msg")).value_or("")));
            }
            if (!body->is_array()) co_return std::unexpected(fmt::format("unexpected payload from {}", where));
            if (body->empty()) co_return std::optional<std::int64_t>();
            co_return keep_in_range(read_binance_premium_klines(*body), start_ms, end_ms, points).max;
        });
}

asio::awaitable<SeriesResult> fetch_bitget_premium_index_range(net::HttpClient client, std::string symbol,
                                                               std::string category, std::int64_t start_ms,
                                                               std::int64_t end_ms) {
    if (blank(symbol) || blank(category) || start_ms <= 0 || start_ms >= end_ms) co_return PremiumIndexSeries{};
    const std::string base = bitget_rest_base();
    const std::string where = fmt::format("{} (symbol={}, category={})", kBitgetCandlesPath, symbol, category);
    PremiumIndexSeries points;
    // Walks backward: the cursor is the end of the next page and starts at the end of the range.
    std::int64_t cursor = end_ms;
    for (std::uint32_t made = 0; made < kBitgetPremiumMaxPages && cursor >= start_ms; ++made) {
        if (made > 0) co_await net::sleep_for(kPremiumPagePause);
        std::string url = public_query_url(base, kBitgetCandlesPath,
                                           {{"category", category},
                                            {"symbol", symbol},
                                            {"interval", "1m"},
                                            {"type", "premium"},
                                            {"endTime", std::to_string(cursor)},
                                            {"limit", "100"}});
        auto body = co_await get_page(client, std::move(url), kBitgetCandlesPath, where, nullptr);
        if (!body) co_return std::unexpected(std::move(body.error()));
        // Copied into a string with "" for a missing code, so an answer without a code is treated
        // as an API error too.
        const std::string code(json_text(json_member(*body, "code")).value_or(""));
        if (code != "00000")
            co_return std::unexpected(fmt::format("Bitget API error from {}: code={} msg={}", where, code,
                                                  json_text(json_member(*body, "msg")).value_or("")));
        const Json& data = json_member(*body, "data");
        if (!data.is_array()) co_return std::unexpected(fmt::format("unexpected payload from {}", where));
        // No more candles before the cursor: the points already collected are still returned.
        if (data.empty()) break;
        const PageTimes times = add_candles(data, start_ms, end_ms, text_i64, points);
        // Stops when the page kept nothing, when the range's start is reached, or when the
        // earliest kept time lies after the cursor. In that last case the cursor would not move
        // back, and the same page could be fetched repeatedly.
        if (!times.min || *times.min <= start_ms || *times.min > cursor) break;
        // Steps just below the earliest kept candle, so an earliest time of 6,000,000 makes the
        // next page end at 5,999,999.
        cursor = *times.min - 1;
    }
    // Pages were appended latest first, so the points are not in time order before this call.
    sort_unique_by_time(points);
    co_return points;
}

asio::awaitable<std::expected<KucoinContractSnapshot, std::string>> fetch_kucoin_contract_snapshot(
    std::optional<std::uint64_t> interval_override, net::HttpClient client, std::string symbol) {
    // The symbol becomes part of the URL path, not a query parameter, so it is percent-encoded
    // here by hand.
    std::string url = kucoin_rest_base() + std::string(kKucoinContractPath) + net::percent_encode(symbol);
    auto reply = co_await public_json_request(client, net::HttpRequest::get(std::move(url)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Compares optionals, so a missing code is unequal to the success code and is reported as an
    // error.
    if (json_text(json_member(*reply, "code")) != std::optional<std::string_view>(kKucoinSuccessCode))
        co_return std::unexpected(fmt::format("KuCoin contracts error ({}): {}", symbol,
                                              json_text(json_member(*reply, "msg")).value_or("unknown")));
    const Json& data = json_member(*reply, "data");
    KucoinContractSnapshot s;
    s.premium_symbol = std::string(json_text(json_member(data, "premiumsSymbol1M")).value_or(""));
    // An override of 0 counts as no override and leaves the interval to the contract's own fields.
    if (interval_override && *interval_override != 0) {
        s.interval_hours = *interval_override;
    } else {
        auto granularity = json_unsigned(json_member(data, "fundingRateGranularity"));
        if (!granularity) granularity = json_unsigned(json_member(data, "currentFundingRateGranularity"));
        // The granularity is in milliseconds and the division rounds down: 28,800,000 gives 8
        // hours. If neither field can be read, the interval is 8.
        s.interval_hours = granularity ? *granularity / static_cast<std::uint64_t>(kMsPerHour) : 8;
    }
    s.mark_price = json_number(json_member(data, "markPrice")).value_or(0.0);
    s.index_price = json_number(json_member(data, "indexPrice")).value_or(0.0);
    s.funding_rate = json_number(json_member(data, "fundingFeeRate")).value_or(0.0);
    s.next_funding_time = json_unsigned(json_member(data, "nextFundingRateDateTime")).value_or(0);
    // A contract without its own limits gets 0.3% either way, whereas absent prices and an absent
    // rate become 0.0.
    s.cap = json_number(json_member(data, "fundingRateCap")).value_or(0.003);
    s.floor = json_number(json_member(data, "fundingRateFloor")).value_or(-0.003);
    co_return s;
}

// Has no error channel: a failed request, an undecodable body or a refusing code is logged as a
// warning and ends the walk, and the points of earlier pages are still returned. A caller
// therefore cannot tell a cut series from a complete one by the result alone.
asio::awaitable<PremiumIndexSeries> fetch_kucoin_premium_series(net::HttpClient client, std::string premium_symbol,
                                                                std::int64_t start_ms, std::int64_t end_ms) {
    PremiumIndexSeries points;
    if (premium_symbol.empty() || start_ms <= 0 || start_ms >= end_ms) co_return points;
    const std::string base = kucoin_rest_base();
    std::int64_t cursor = end_ms;
    for (std::uint32_t made = 0; made < kKucoinPremiumMaxPages && cursor > start_ms; ++made) {
        std::string url = public_query_url(base, kKucoinPremiumPath,
                                           {{"symbol", premium_symbol},
                                            {"granularity", "60"},
                                            {"startAt", std::to_string(start_ms)},
                                            {"endAt", std::to_string(cursor)}});
        // Sent directly and not through get_page, so the HTTP status is not looked at; the code in
        // the body decides whether the page counts.
        net::HttpResult answer = co_await client.send(net::HttpRequest::get(std::move(url)));
        if (!answer) {
            log::warn(kKucoinLogTarget, "kucoin premium/query request failed ({}): {}", premium_symbol, answer.error());
            break;
        }
        Json body;
        try {
            body = Json::parse(answer->body);
        } catch (const Json::exception& e) {
            log::warn(kKucoinLogTarget, "kucoin premium/query decode failed ({}): {}", premium_symbol, e.what());
            break;
        }
        if (json_text(json_member(body, "code")) != std::optional<std::string_view>(kKucoinSuccessCode)) {
            log::warn(kKucoinLogTarget, "kucoin premium/query returned non-200000 ({}): {}", premium_symbol,
                      json_text(json_member(body, "msg")).value_or("unknown"));
            break;
        }
        const Json& data = json_member(body, "data");
        const Json& list = json_member(data, "dataList");
        if (!list.is_array() || list.empty()) break;
        for (const Json& item : list) {
            // A missing time becomes 0, which is below start_ms, so the item is left out by the
            // range check.
            const std::int64_t t = json_integer(json_member(item, "timePoint")).value_or(0);
            const double v = json_number(json_member(item, "value")).value_or(0.0);
            if (t >= start_ms && t <= end_ms && std::isfinite(v)) points.push_back({t, v});
        }
        // Taken from the raw last item, even if the range check left it out, so paging depends on
        // the list's order: the last item must be the oldest for the walk to reach back.
        const std::int64_t last = json_integer(json_member(list.back(), "timePoint")).value_or(0);
        const Json& more = json_member(data, "hasMore");
        // Goes on only if the last time is readable, earlier than the cursor and still after the
        // start, and hasMore is a true boolean. The comparison with the cursor makes each round
        // move back, as in the Bitget walk.
        if (last <= 0 || last >= cursor || last <= start_ms || !(more.is_boolean() && more.get<bool>())) break;
        // With a last time of 300,000 the next page ends at 299,999, which leaves out the item
        // already read.
        cursor = last - 1;
        co_await net::sleep_for(kPremiumPagePause);
    }
    sort_unique_by_time(points);
    co_return points;
}

// ---- The premium routes' reads ----

namespace {

asio::awaitable<std::expected<PremiumIndexReading, std::string>> bybit_reading(PremiumIndexCall call) {
    co_return co_await fetch_bybit_premium_reading(std::move(call.client), std::move(call.symbol), call.interval_hours);
}

// The Binance read takes a definite interval, so an absent one becomes 8 hours here; the Bybit,
// Bitget and OKX reads receive the optional as it is.
asio::awaitable<std::expected<PremiumIndexReading, std::string>> binance_reading(PremiumIndexCall call) {
    co_return co_await fetch_binance_premium_reading(std::move(call.client), std::move(call.symbol),
                                                     call.interval_hours.value_or(8), call.funding);
}

asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> binance_funding_info(net::HttpClient client) {
    co_return co_await fetch_binance_premium_funding_info(std::move(client));
}

asio::awaitable<std::expected<PremiumIndexReading, std::string>> bitget_reading(PremiumIndexCall call) {
    co_return co_await fetch_bitget_premium_reading(std::move(call.client), std::move(call.symbol),
                                                    std::move(call.category), call.interval_hours);
}

asio::awaitable<std::expected<PremiumIndexReading, std::string>> okx_reading(PremiumIndexCall call) {
    co_return co_await fetch_okx_premium_reading(std::move(call.client), std::move(call.symbol), call.interval_hours);
}

// Uses only the client and the symbol; an interval set in the call has no effect for this venue.
asio::awaitable<std::expected<PremiumIndexReading, std::string>> hyperliquid_reading(PremiumIndexCall call) {
    co_return co_await fetch_hyperliquid_premium_reading(std::move(call.client), std::move(call.symbol));
}

// Copies BingX's own sample type into the shared one, in the order given, so the caller owns the
// result.
std::vector<PremiumSample> bingx_samples(std::string_view symbol) {
    std::vector<PremiumSample> out;
    for (const BingxPremiumSample& s : bingx_premium_samples(symbol)) out.push_back({s.time_ms, s.premium});
    return out;
}

}  // namespace

const std::vector<PremiumIndexRow>& premium_index_arms() {
    using E = ExchangeType;
    // Entries after the venues are read, funding_info, stream_interval, recorded_samples and
    // start_poller, in that order; a row may stop early and leaves the rest null. BingX has no
    // read function, so read_premium_index answers with the not-built text for it, and its data
    // comes through recorded_premium_samples. The static is built once, on first use, so row
    // pointers stay valid across awaits.
    static const std::vector<PremiumIndexRow> rows = {
        {{E::Bybit}, bybit_reading},
        {{E::BinancePerp}, binance_reading, binance_funding_info, binance_inferred_interval},
        {{E::Bitget, E::BitgetUta}, bitget_reading},
        {{E::Okx}, okx_reading},
        {{E::Hyperliquid}, hyperliquid_reading},
        {{E::BingX}, nullptr, nullptr, nullptr, bingx_samples, start_bingx_pi_poller},
    };
    return rows;
}

asio::awaitable<std::expected<PremiumIndexReading, std::string>> read_premium_index(ExchangeType exchange,
                                                                                    PremiumIndexCall call) {
    const PremiumIndexRow* row = row_for(premium_index_arms(), exchange);
    if (row == nullptr || row->read == nullptr) co_return std::unexpected(not_built_text(exchange, "premium index"));
    co_return co_await row->read(std::move(call));
}

asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> fetch_premium_funding_info(ExchangeType exchange,
                                                                                              net::HttpClient client) {
    // Finding a row is not enough: most venues here have one without funding_info, and they get
    // the same error text as a venue with no row.
    const PremiumIndexRow* row = row_for(premium_index_arms(), exchange);
    if (row == nullptr || row->funding_info == nullptr)
        co_return std::unexpected(not_built_text(exchange, "funding information"));
    co_return co_await row->funding_info(std::move(client));
}

std::optional<std::uint64_t> premium_stream_interval(ExchangeType exchange, std::string_view symbol) {
    const PremiumIndexRow* row = row_for(premium_index_arms(), exchange);
    // Empty both for a venue without a row and for one without an interval function; the caller
    // must supply its own fallback.
    if (row == nullptr || row->stream_interval == nullptr) return std::nullopt;
    return row->stream_interval(symbol);
}

// Starts one thread for each row with a poller, handing each a copy of the same stop token. The
// caller owns the threads and must join or detach them, because destroying a joinable std::thread
// terminates the program.
std::vector<std::thread> start_premium_pollers(const Engine& engine, std::stop_token stop) {
    std::vector<std::thread> threads;
    for (const PremiumIndexRow& row : premium_index_arms())
        if (row.start_poller != nullptr) threads.push_back(row.start_poller(engine, stop));
    return threads;
}

std::vector<PremiumSample> recorded_premium_samples(ExchangeType exchange, std::string_view symbol) {
    const PremiumIndexRow* row = row_for(premium_index_arms(), exchange);
    // An empty list can mean that the venue records nothing or that no samples exist for the
    // symbol; the two are not told apart.
    if (row == nullptr || row->recorded_samples == nullptr) return {};
    return row->recorded_samples(symbol);
}

}  // namespace tolvek
