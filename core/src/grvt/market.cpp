#include "grvt/market.hpp"

#include "base/helpers.hpp"
#include "exchange/public_rest.hpp"
#include "grvt/rest.hpp"
#include "json/accessors.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json& member(const Json& value, std::string_view name) {
    static const Json kNull;
    if (!value.is_object()) return kNull;
    auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

// A decimal text member; 0 for a text that does not parse; none when the member is no text.
std::optional<double> text_price(const Json& object, std::string_view name) {
    const Json& value = member(object, name);
    if (!value.is_string()) return std::nullopt;
    return parse_f64_finite(value.get_ref<const std::string&>()).value_or(0.0);
}

net::HttpRequest market_post(std::string_view path, std::string body) {
    return net::HttpRequest::post_json(fmt::format("{}{}", net::endpoints::base(kGrvtMarketEndpoint), path),
                                       std::move(body));
}

}  // namespace

// ---- Requests and answers ----

std::string grvt_ticker_body(std::string_view instrument) {
    return dump(Json{{"instrument", std::string(instrument)}});
}

std::string grvt_funding_body(std::uint64_t end_ns, std::string_view instrument, std::uint32_t limit) {
    return dump(
        Json{{"end_time", fmt::format("{}", end_ns)}, {"instrument", std::string(instrument)}, {"limit", limit}});
}

GrvtTickerFunding read_grvt_ticker(const Json& answer) {
    GrvtTickerFunding out;
    const Json& result = member(answer, "result");
    if (!result.is_object()) return out;
    out.rate = json_str_f64(result, "funding_rate") / 100.0;
    out.next_settlement_ms = json_str_u64(result, "next_funding_time").value_or(0) / 1'000'000;
    out.best_bid = text_price(result, "best_bid_price").or_else([&] { return text_price(result, "bb"); }).value_or(0.0);
    out.best_ask = text_price(result, "best_ask_price").or_else([&] { return text_price(result, "ba"); }).value_or(0.0);
    return out;
}

std::uint64_t read_grvt_funding_interval(const Json& answer) {
    const Json& result = member(answer, "result");
    if (!result.is_array() || result.empty()) return kGrvtDefaultFundingIntervalHours;
    const Json& hours = member(result.front(), "funding_interval_hours");
    if (!hours.is_number_unsigned()) return kGrvtDefaultFundingIntervalHours;
    return hours.get<std::uint64_t>();
}

std::vector<FundingSettlement> parse_grvt_funding_history(const Json& answer) {
    std::vector<FundingSettlement> rows;
    const Json& result = member(answer, "result");
    if (!result.is_array()) return rows;
    rows.reserve(result.size());
    for (const Json& entry : result) {
        rows.push_back(FundingSettlement{json_str_u64(entry, "funding_time").value_or(0) / 1'000'000,
                                         json_str_f64(entry, "funding_rate") / 100.0});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms < b.settlement_ms;
    });
    return rows;
}

boost::asio::awaitable<GrvtTickerTaskResult> fetch_grvt_ticker_funding(GrvtInstrumentEntry entry,
                                                                       net::HttpClient client,
                                                                       std::shared_ptr<net::AsyncSemaphore> semaphore) {
    using namespace boost::asio::experimental::awaitable_operators;
    net::AsyncSemaphore::Permit permit = co_await semaphore->acquire();
    GrvtTickerTaskResult out{std::move(entry), GrvtTickerFunding{}};

    const auto now_ns = grvt_now_ns();
    if (!now_ns) {
        out.result = std::unexpected(now_ns.error());
        co_return out;
    }
    net::HttpRequest ticker_request = market_post(kGrvtTickerPath, grvt_ticker_body(out.entry.instrument));
    net::HttpRequest funding_request =
        market_post(kGrvtFundingPath, grvt_funding_body(*now_ns, out.entry.instrument, 1));
    auto ticker_job = client.send(std::move(ticker_request));
    auto funding_job = client.send(std::move(funding_request));
    auto [ticker, funding] = co_await (std::move(ticker_job) && std::move(funding_job));

    if (!ticker) {
        out.result = std::unexpected(ticker.error());
        co_return out;
    }
    auto ticker_answer = decode_grvt_body(ticker->body);
    if (!ticker_answer) {
        out.result = std::unexpected(ticker_answer.error());
        co_return out;
    }
    GrvtTickerFunding values = read_grvt_ticker(*ticker_answer);
    if (funding) {
        if (auto funding_answer = decode_grvt_body(funding->body))
            values.interval_hours = read_grvt_funding_interval(*funding_answer);
    }
    out.result = values;
    co_return out;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_grvt_funding_history(
    net::HttpClient client, std::string instrument, std::uint64_t end_ms, std::uint32_t limit) {
    std::uint64_t end_ns = end_ms * 1'000'000;
    if (end_ms == 0) {
        const auto now_ns = grvt_now_ns();
        if (!now_ns) co_return std::unexpected(now_ns.error());
        end_ns = *now_ns;
    }
    net::HttpRequest request = market_post(kGrvtFundingPath, grvt_funding_body(end_ns, instrument, limit));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto document = decode_grvt_body(answer->body);
    if (!document) co_return std::unexpected(document.error());
    co_return parse_grvt_funding_history(*document);
}

namespace {

// "BTC_USDT_Perp" -> BTCUSDT; the suffix alone is no instrument.
std::optional<std::string> grvt_canonical(const nlohmann::json& instrument) {
    constexpr std::string_view suffix = "_USDT_Perp";
    const std::string_view name = json_text(json_member(instrument, "instrument")).value_or("");
    if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
    return fmt::format("{}USDT", name.substr(0, name.size() - suffix.size()));
}

// Built outside the coroutine: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest grvt_perpetuals_request() {
    nlohmann::json body = nlohmann::json::object();
    body["is_active"] = true;
    body["kind"] = nlohmann::json::array({"PERPETUAL"});
    return net::HttpRequest::post_json(net::endpoints::base(kGrvtMarketEndpoint) + std::string(kGrvtInstrumentsPath),
                                       body.dump());
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_grvt_usdt_perpetuals(const nlohmann::json& answer) {
    const nlohmann::json& result = json_member(answer, "result");
    if (!result.is_array()) return std::unexpected(std::string("instruments API: no result array"));
    std::vector<std::string> out;
    for (const nlohmann::json& row : result)
        if (auto symbol = grvt_canonical(row)) out.push_back(std::move(*symbol));
    return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_grvt_usdt_perpetuals(
    net::HttpClient client) {
    auto reply = co_await public_json_request(std::move(client), grvt_perpetuals_request());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_grvt_usdt_perpetuals(*reply);
}

std::optional<std::string> grvt_perpetual_of(std::string_view canonical) {
    constexpr std::string_view kUsdt = "USDT";
    if (!canonical.ends_with(kUsdt) || canonical.size() == kUsdt.size()) return std::nullopt;
    return fmt::format("{}_USDT_Perp", canonical.substr(0, canonical.size() - kUsdt.size()));
}

}  // namespace tolvek
