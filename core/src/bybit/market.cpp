#include "bybit/market.hpp"

#include "base/helpers.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <simdjson.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tolvek {

namespace {

namespace dom = simdjson::dom;

struct FundingBounds {
    double lower = 0.0;
    double upper = 0.0;
};

struct InstrumentTables {
    std::unordered_map<std::string, std::uint64_t> interval_hours;
    std::unordered_map<std::string, FundingBounds> bounds;
};

std::string_view text_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return text;
}

// Numbers arrive as JSON strings; anything else reads as 0.
double number_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return 0.0;
    return parse_f64_finite(text).value_or(0.0);
}

std::optional<std::uint64_t> time_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return parse_u64_decimal(text);
}

// Minutes, as a string of digits or a non-negative JSON integer.
std::optional<std::uint64_t> funding_interval_minutes(dom::object instrument) {
    dom::element value;
    if (instrument["fundingInterval"].get(value) != simdjson::SUCCESS) return std::nullopt;
    switch (value.type()) {
        case dom::element_type::STRING: {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
            return parse_u64_decimal(text);
        }
        case dom::element_type::UINT64: {
            std::uint64_t minutes = 0;
            if (value.get_uint64().get(minutes) != simdjson::SUCCESS) return std::nullopt;
            return minutes;
        }
        case dom::element_type::INT64: {
            std::int64_t minutes = 0;
            if (value.get_int64().get(minutes) != simdjson::SUCCESS || minutes < 0) return std::nullopt;
            return static_cast<std::uint64_t>(minutes);
        }
        default:
            return std::nullopt;
    }
}

// result -> list as an array, when it is one.
std::optional<dom::array> result_list(dom::element document) {
    dom::array list;
    if (document["result"]["list"].get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
    return list;
}

// The body of a transport result parsed by the parser, or the error of that request.
std::expected<dom::element, std::string> parse_body(dom::parser& parser, const net::HttpResult& result) {
    if (!result) return std::unexpected(result.error());
    dom::element document;
    if (auto error = parser.parse(result->body).get(document); error != simdjson::SUCCESS) {
        return std::unexpected(bybit_decode_error(simdjson::error_message(error)));
    }
    return document;
}

InstrumentTables read_instruments(dom::element document) {
    InstrumentTables tables;
    auto list = result_list(document);
    if (!list) return tables;
    for (dom::element item : *list) {
        dom::object instrument;
        if (item.get_object().get(instrument) != simdjson::SUCCESS) continue;
        std::string symbol(text_at(instrument, "symbol"));
        const auto minutes = funding_interval_minutes(instrument);
        tables.interval_hours[symbol] = minutes ? *minutes / 60 : kBybitDefaultIntervalHours;
        tables.bounds[symbol] =
            FundingBounds{number_at(instrument, "lowerFundingRate"), number_at(instrument, "upperFundingRate")};
    }
    return tables;
}

}  // namespace

std::expected<std::vector<FundingBoardEntry>, std::string> build_bybit_funding_board(
    const net::HttpResult& tickers, const net::HttpResult& instruments) {
    dom::parser tickers_parser;
    auto tickers_doc = parse_body(tickers_parser, tickers);
    if (!tickers_doc) return std::unexpected(tickers_doc.error());
    dom::parser instruments_parser;
    auto instruments_doc = parse_body(instruments_parser, instruments);
    if (!instruments_doc) return std::unexpected(instruments_doc.error());

    const InstrumentTables tables = read_instruments(*instruments_doc);
    std::vector<FundingBoardEntry> board;
    auto list = result_list(*tickers_doc);
    if (!list) return board;
    for (dom::element item : *list) {
        dom::object ticker;
        if (item.get_object().get(ticker) != simdjson::SUCCESS) continue;
        const std::string_view symbol = text_at(ticker, "symbol");
        if (!symbol.ends_with("USDT")) continue;

        FundingBoardEntry entry;
        entry.symbol = std::string(symbol);
        entry.rate = number_at(ticker, "fundingRate");
        entry.next_settlement_ms = time_at(ticker, "nextFundingTime").value_or(0);
        entry.bid = number_at(ticker, "bid1Price");
        entry.ask = number_at(ticker, "ask1Price");
        if (auto it = tables.interval_hours.find(entry.symbol); it != tables.interval_hours.end()) {
            entry.interval_hours = it->second;
        }
        if (auto it = tables.bounds.find(entry.symbol); it != tables.bounds.end()) {
            entry.cap_lower = it->second.lower;
            entry.cap_upper = it->second.upper;
        }
        board.push_back(std::move(entry));
    }
    return board;
}

std::vector<FundingSettlement> parse_bybit_funding_history(const nlohmann::json& answer) {
    std::vector<FundingSettlement> rows;
    if (!answer.is_object()) return rows;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return rows;
    auto list = result->find("list");
    if (list == result->end() || !list->is_array()) return rows;
    for (const auto& item : *list) {
        const auto time = json_str_u64(item, "fundingRateTimestamp");
        if (!time || *time < kBybitMinSettlementMs) continue;
        rows.push_back(FundingSettlement{*time, json_str_f64(item, "fundingRate")});
    }
    return rows;
}

boost::asio::awaitable<std::expected<std::vector<FundingBoardEntry>, std::string>> fetch_bybit_funding_rates(
    net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string base = bybit_rest_base();
    net::HttpRequest tickers_request(
        net::HttpMethod::Get, fmt::format("{}/v5/market/tickers?{}", base, net::form_encode({{"category", "linear"}})));
    net::HttpRequest instruments_request(net::HttpMethod::Get,
                                         fmt::format("{}/v5/market/instruments-info?{}", base,
                                                     net::form_encode({{"category", "linear"}, {"limit", "1000"}})));
    auto tickers_job = client.send(std::move(tickers_request));
    auto instruments_job = client.send(std::move(instruments_request));
    auto [tickers, instruments] = co_await (std::move(tickers_job) && std::move(instruments_job));
    co_return build_bybit_funding_board(tickers, instruments);
}

// ---- The premium-index route and the spot listing ----

namespace {
using Json = nlohmann::json;
}  // namespace

std::uint64_t read_bybit_interval_hours(const Json& answer) {
    const Json& first = json_first(json_member(answer, "result"), "list");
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

boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_bybit_premium_reading(
    net::HttpClient client, std::string symbol, std::optional<std::uint64_t> interval_hours) {
    using namespace boost::asio::experimental::awaitable_operators;
    using namespace premium_detail;
    const std::string base = bybit_rest_base();
    const QueryParams linear{{"category", "linear"}, {"symbol", symbol}};
    const std::string instruments_url = public_query_url(base, "/v5/market/instruments-info", linear);

    PremiumIndexReading a;
    a.symbol = symbol;
    if (interval_hours && *interval_hours != 0) {
        a.interval_hours = *interval_hours;
    } else {
        auto reply = co_await get_json(client, instruments_url);
        a.interval_hours = reply ? read_bybit_interval_hours(*reply) : 8;
    }

    const std::string klines_url = public_query_url(base, "/v5/market/premium-index-price-kline",
                                                    {{"category", "linear"},
                                                     {"symbol", symbol},
                                                     {"interval", "1"},
                                                     {"limit", std::to_string(points_wanted(a.interval_hours))}});
    auto klines = co_await get_json(client, klines_url);
    if (!klines) co_return std::unexpected(std::move(klines.error()));
    if (json_integer(json_member(*klines, "retCode")) != std::optional<std::int64_t>(0))
        co_return std::unexpected(std::string(json_text(json_member(*klines, "retMsg")).value_or("unknown")));
    const Json& list = json_member(json_member(*klines, "result"), "list");
    if (list.is_array()) {
        // Newest first on the wire.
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
    co_return a;
}

boost::asio::awaitable<bool> fetch_bybit_spot_listed(net::HttpClient client, std::string upper_coin) {
    std::string url = fmt::format("{}/v5/market/tickers?category=spot&symbol={}", bybit_rest_base(),
                                  net::percent_encode(upper_coin + "USDT"));
    auto a = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!a) co_return false;
    const Json& list = json_member(json_member(*a, "result"), "list");
    co_return json_integer(json_member(*a, "retCode")) == std::optional<std::int64_t>(0) && list.is_array() &&
        !list.empty();
}

}  // namespace tolvek
