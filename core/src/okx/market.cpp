#include "okx/market.hpp"

#include "base/helpers.hpp"
#include "exchange/public_rest.hpp"
#include "net/url.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

namespace tolvek {

std::vector<OkxCandle> parse_okx_candles(const nlohmann::json& answer) {
    std::vector<OkxCandle> candles;
    if (!answer.is_object()) return candles;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return candles;
    for (const auto& row : *data) {
        if (!row.is_array()) continue;
        std::uint64_t open_ms = 0;
        double close = 0.0;
        if (!row.empty() && row[0].is_string())
            open_ms = parse_u64_decimal(row[0].get_ref<const std::string&>()).value_or(0);
        if (row.size() >= 5 && row[4].is_string()) {
            const double value = parse_f64_finite(row[4].get_ref<const std::string&>()).value_or(0.0);
            close = std::isfinite(value) ? value : 0.0;
        }
        candles.emplace_back(open_ms, close);
    }
    return candles;
}

boost::asio::awaitable<std::expected<std::vector<OkxCandle>, std::string>> fetch_okx_candles(
    net::HttpClient client, std::string inst_id, std::string bar, std::uint32_t limit, std::uint64_t after) {
    const std::vector<std::pair<std::string, std::string>> query = {
        {"instId", inst_id}, {"bar", bar}, {"limit", std::to_string(limit)}, {"after", std::to_string(after)}};
    std::string url = fmt::format("{}{}?{}", okx_rest_base(), kOkxCandlesPath, net::form_encode(query));
    net::HttpRequest request(net::HttpMethod::Get, std::move(url));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_okx_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_okx_candles(*answer);
}

// ---- The premium-index route and the spot listing ----

namespace {

constexpr std::uint32_t kOkxPremiumRoutePages = 10;
constexpr std::size_t kOkxPremiumPageSize = 100;

std::string okx_index_id(std::string_view symbol) {
    while (symbol.ends_with("-SWAP")) symbol.remove_suffix(5);
    return std::string(symbol);
}

}  // namespace

boost::asio::awaitable<PremiumIndexReading> fetch_okx_premium_reading(net::HttpClient client, std::string symbol,
                                                                      std::optional<std::uint64_t> interval_hours) {
    using namespace boost::asio::experimental::awaitable_operators;
    using namespace premium_detail;
    using Json = nlohmann::json;
    const std::string base = okx_rest_base();

    auto funding_job = get_json(client, public_query_url(base, "/api/v5/public/funding-rate", {{"instId", symbol}}));
    auto mark_job = get_json(
        client, public_query_url(base, "/api/v5/public/mark-price", {{"instType", "SWAP"}, {"instId", symbol}}));
    auto index_job =
        get_json(client, public_query_url(base, "/api/v5/market/index-tickers", {{"instId", okx_index_id(symbol)}}));
    auto [funding, mark, index] = co_await (std::move(funding_job) && std::move(mark_job) && std::move(index_job));

    PremiumIndexReading a;
    a.symbol = symbol;
    std::uint64_t interval = interval_hours.value_or(0);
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
    for (std::uint32_t page = 0; page < kOkxPremiumRoutePages && a.data.size() < wanted; ++page) {
        QueryParams params{{"instId", symbol}, {"limit", "100"}};
        if (page > 0) params.emplace_back("after", cursor);
        const std::string url = public_query_url(base, "/api/v5/public/premium-history", params);
        auto reply = co_await get_json(client, url);
        if (!reply || json_text(json_member(*reply, "code")) != std::optional<std::string_view>("0")) break;
        const Json& rows = json_member(*reply, "data");
        if (!rows.is_array() || rows.empty()) break;
        for (const Json& row : rows)
            a.data.push_back({signed_text(json_member(row, "ts")), text_number(row, "premium")});
        cursor = std::string(json_text(json_member(rows.back(), "ts")).value_or(""));
        if (rows.size() < kOkxPremiumPageSize) break;
    }
    sort_unique_by_time(a.data);
    keep_newest(a.data, wanted);
    a.premium_current = premium_of(a.mark_price, a.index_price);
    co_return a;
}

boost::asio::awaitable<bool> fetch_okx_spot_listed(net::HttpClient client, std::string upper_coin) {
    std::string url =
        fmt::format("{}/api/v5/market/ticker?instId={}", okx_rest_base(), net::percent_encode(upper_coin + "-USDT"));
    auto a = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!a) co_return false;
    const nlohmann::json& data = json_member(*a, "data");
    co_return json_text(json_member(*a, "code")) == std::optional<std::string_view>("0") && data.is_array() &&
        !data.empty();
}

}  // namespace tolvek
