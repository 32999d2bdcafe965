// The premium-index routes of the venues that hand out their premium history in pages: Bitget,
// OKX and KuCoin walk back from now until they hold one interval of one-minute points.
#include "api/premium_index.hpp"

#include "api/premium_index_common.hpp"
#include "base/clock.hpp"
#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"
#include "http/replies.hpp"
#include "okx_auth/rest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace premium_detail;

namespace {

constexpr std::uint32_t kBitgetMaxPages = 6;
constexpr std::uint32_t kOkxMaxPages = 10;
constexpr std::size_t kOkxPageSize = 100;

void sort_by_time(std::vector<PremiumPoint>& points) {
    std::stable_sort(points.begin(), points.end(),
                     [](const PremiumPoint& a, const PremiumPoint& b) { return a.time_ms < b.time_ms; });
}

std::string okx_index_id(std::string_view symbol) {
    while (symbol.ends_with("-SWAP")) symbol.remove_suffix(5);
    return std::string(symbol);
}

double premium_of(double mark, double index) {
    return index > 0.0 ? (mark - index) / index : 0.0;
}

}  // namespace

asio::awaitable<net::HttpResponse> bitget_premium_index_kline(AppStateHandle state, BitgetPremiumIndexQuery query) {
    using namespace asio::experimental::awaitable_operators;
    const net::HttpClient& client = state->http_client;
    const std::string base = bitget_rest_base();
    const QueryParams asked{{"category", query.category}, {"symbol", query.symbol}};
    const std::string funding_url = public_query_url(base, "/api/v3/market/current-fund-rate", asked);

    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    if (query.interval_hours && *query.interval_hours != 0) {
        a.interval_hours = *query.interval_hours;
    } else {
        auto reply = co_await get_json(client, funding_url);
        const Json* first = reply ? &json_first(*reply, "data") : nullptr;
        a.interval_hours = first != nullptr ? unsigned_text(json_member(*first, "fundingRateInterval")).value_or(8) : 8;
        if (a.interval_hours == 0) a.interval_hours = 8;
    }

    const std::uint64_t wanted = points_wanted(a.interval_hours);
    std::uint64_t end = now_ms();
    for (std::uint32_t page = 0; page < kBitgetMaxPages && a.data.size() < wanted; ++page) {
        const std::string url = public_query_url(base, "/api/v3/market/candles",
                                                 {{"category", query.category},
                                                  {"symbol", query.symbol},
                                                  {"interval", "1m"},
                                                  {"type", "premium"},
                                                  {"endTime", std::to_string(end)},
                                                  {"limit", "100"}});
        auto reply = co_await get_json(client, url);
        if (!reply) co_return premium_error(reply.error());
        if (json_text(json_member(*reply, "code")) != std::optional<std::string_view>("00000"))
            co_return premium_error(json_text(json_member(*reply, "msg")).value_or("unknown"));
        const Json& rows = json_member(*reply, "data");
        if (rows.is_array()) {
            for (const Json& row : rows) {
                if (row.is_array() && row.size() >= 5) a.data.push_back({signed_text(row[0]), text_value(row[4])});
            }
        }
        // The first row is the oldest: the next page ends just before it.
        if (!rows.is_array() || rows.empty() || !rows[0].is_array() || rows[0].empty()) break;
        const std::uint64_t oldest = unsigned_text(rows[0][0]).value_or(0);
        if (oldest == 0) break;
        end = oldest - 1;
    }
    sort_by_time(a.data);
    keep_newest(a.data, wanted);

    auto tickers_job = get_json(client, public_query_url(base, "/api/v3/market/tickers", asked));
    auto funding_job = get_json(client, funding_url);
    auto [tickers, funding] = co_await (std::move(tickers_job) && std::move(funding_job));
    if (tickers) {
        const Json& t = json_first(*tickers, "data");
        a.mark_price = text_number(t, "markPrice");
        a.index_price = text_number(t, "indexPrice");
        a.current_fr = text_number(t, "fundingRate");
    }
    if (funding) {
        const Json& f = json_first(*funding, "data");
        a.next_funding_time = unsigned_text(json_member(f, "nextUpdate")).value_or(0);
        a.fr_cap_upper = text_number(f, "maxFundingRate");
        a.fr_cap_lower = text_number(f, "minFundingRate");
    }
    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return json_response(200, premium_index_answer_json(a));
}

asio::awaitable<net::HttpResponse> okx_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    using namespace asio::experimental::awaitable_operators;
    const net::HttpClient& client = state->http_client;
    const std::string base = okx_rest_base();

    auto funding_job =
        get_json(client, public_query_url(base, "/api/v5/public/funding-rate", {{"instId", query.symbol}}));
    auto mark_job = get_json(
        client, public_query_url(base, "/api/v5/public/mark-price", {{"instType", "SWAP"}, {"instId", query.symbol}}));
    auto index_job = get_json(
        client, public_query_url(base, "/api/v5/market/index-tickers", {{"instId", okx_index_id(query.symbol)}}));
    auto [funding, mark, index] = co_await (std::move(funding_job) && std::move(mark_job) && std::move(index_job));

    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    std::uint64_t interval = query.interval_hours.value_or(0);
    if (funding && json_text(json_member(*funding, "code")) == std::optional<std::string_view>("0")) {
        const Json& f = json_first(*funding, "data");
        if (!f.is_null()) {
            a.current_fr = text_number(f, "fundingRate");
            a.next_funding_time = unsigned_text(json_member(f, "fundingTime")).value_or(0);
            const std::uint64_t next = unsigned_text(json_member(f, "nextFundingTime")).value_or(0);
            auto cap = json_text(json_member(f, "maxFundingRate"));
            auto floor = json_text(json_member(f, "minFundingRate"));
            a.fr_cap_upper = cap ? parse_f64_finite(*cap).value_or(0.0075) : 0.0075;
            a.fr_cap_lower = floor ? parse_f64_finite(*floor).value_or(-0.0075) : -0.0075;
            if (interval == 0 && a.next_funding_time != 0 && a.next_funding_time < next)
                interval = (next - a.next_funding_time) / static_cast<std::uint64_t>(kMsPerHour);
        }
    }
    a.interval_hours = interval == 0 ? 8 : interval;
    if (mark) a.mark_price = text_number(json_first(*mark, "data"), "markPx");
    if (index) a.index_price = text_number(json_first(*index, "data"), "idxPx");

    const std::uint64_t wanted = points_wanted(a.interval_hours);
    std::string cursor;
    for (std::uint32_t page = 0; page < kOkxMaxPages && a.data.size() < wanted; ++page) {
        QueryParams params{{"instId", query.symbol}, {"limit", "100"}};
        if (page > 0) params.emplace_back("after", cursor);
        const std::string url = public_query_url(base, "/api/v5/public/premium-history", params);
        auto reply = co_await get_json(client, url);
        if (!reply || json_text(json_member(*reply, "code")) != std::optional<std::string_view>("0")) break;
        const Json& rows = json_member(*reply, "data");
        if (!rows.is_array() || rows.empty()) break;
        for (const Json& row : rows)
            a.data.push_back({signed_text(json_member(row, "ts")), text_number(row, "premium")});
        cursor = std::string(json_text(json_member(rows.back(), "ts")).value_or(""));
        if (rows.size() < kOkxPageSize) break;
    }
    sort_unique_by_time(a.data);
    keep_newest(a.data, wanted);
    a.premium_current = premium_of(a.mark_price, a.index_price);
    co_return json_response(200, premium_index_answer_json(a));
}

asio::awaitable<net::HttpResponse> kucoin_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    const net::HttpClient& client = state->http_client;
    auto snapshot = co_await fetch_kucoin_contract_snapshot(query.interval_hours, client, query.symbol);
    if (!snapshot) co_return premium_error(snapshot.error());

    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    a.interval_hours = snapshot->interval_hours;
    const std::int64_t now = static_cast<std::int64_t>(now_ms());
    const std::int64_t start = saturating_sub(now, interval_ms(a.interval_hours));
    a.data = co_await fetch_kucoin_premium_series(client, snapshot->premium_symbol, start, now);
    sort_unique_by_time(a.data);
    keep_newest(a.data, points_wanted(a.interval_hours));
    a.mark_price = snapshot->mark_price;
    a.index_price = snapshot->index_price;
    a.current_fr = snapshot->funding_rate;
    a.next_funding_time = snapshot->next_funding_time;
    a.fr_cap_upper = snapshot->cap;
    a.fr_cap_lower = snapshot->floor;
    a.premium_current = premium_of(a.mark_price, a.index_price);
    co_return json_response(200, premium_index_answer_json(a));
}

}  // namespace tolvek
