#include "bitget/market.hpp"

#include "base/helpers.hpp"
#include "bitget/rest.hpp"
#include "exchange/http_status.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

namespace dom = simdjson::dom;

std::string decode_error(simdjson::error_code error) {
    return fmt::format("error decoding response body: {}", simdjson::error_message(error));
}

// Readers of one member of an element; an element that is no object has no members.
double dom_text_f64(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return 0.0;
    return parse_f64_decimal(text).value_or(0.0);
}

std::optional<std::uint64_t> dom_text_u64(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return parse_u64_decimal(text);
}

std::string dom_text(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return std::string(text);
}

// Parses a body and hands each object of its `data` array to `row`; an answer without such an
// array has no rows.
template <class Row>
std::expected<void, std::string> for_each_data_object(std::string_view body, Row&& row) {
    dom::parser parser;
    const simdjson::padded_string padded(body);
    dom::element doc;
    if (auto error = parser.parse(padded).get(doc)) return std::unexpected(decode_error(error));
    dom::array data;
    if (doc["data"].get_array().get(data) != simdjson::SUCCESS) return {};
    for (dom::element item : data) row(item);
    return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> public_body(net::HttpClient client,
                                                                            std::string_view path,
                                                                            std::string product_type) {
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), path, {{"productType", product_type}});
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->body);
}

boost::asio::awaitable<std::expected<std::vector<BitgetFundingTicker>, std::string>> read_funding(
    net::HttpClient client, std::string product_type) {
    auto body = co_await public_body(std::move(client), kBitgetCurrentFundRatePath, std::move(product_type));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bitget_current_funding(*body);
}

boost::asio::awaitable<std::expected<BitgetTickerPrices, std::string>> read_tickers(net::HttpClient client,
                                                                                    std::string product_type) {
    auto body = co_await public_body(std::move(client), kBitgetMixTickersPath, std::move(product_type));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bitget_ticker_prices(*body);
}

std::string text_member(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::expected<std::vector<BitgetFundingTicker>, std::string> parse_bitget_current_funding(std::string_view body) {
    std::vector<BitgetFundingTicker> rows;
    auto parsed = for_each_data_object(body, [&](dom::element item) {
        BitgetFundingTicker row;
        row.symbol = dom_text(item, "symbol");
        row.funding_rate = dom_text_f64(item, "fundingRate");
        row.next_update_ms = dom_text_u64(item, "nextUpdate").value_or(0);
        row.interval_hours = dom_text_u64(item, "fundingRateInterval").value_or(kBitgetDefaultFundingIntervalHours);
        row.min_funding_rate = dom_text_f64(item, "minFundingRate");
        row.max_funding_rate = dom_text_f64(item, "maxFundingRate");
        rows.push_back(std::move(row));
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return rows;
}

std::expected<BitgetTickerPrices, std::string> parse_bitget_ticker_prices(std::string_view body) {
    BitgetTickerPrices prices;
    auto parsed = for_each_data_object(body, [&](dom::element item) {
        prices[dom_text(item, "symbol")] = BitgetBidAsk{dom_text_f64(item, "bidPr"), dom_text_f64(item, "askPr")};
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return prices;
}

void join_bitget_ticker_prices(std::vector<BitgetFundingTicker>& rows, const BitgetTickerPrices& prices) {
    for (BitgetFundingTicker& row : rows) {
        auto it = prices.find(row.symbol);
        if (it == prices.end()) continue;
        row.bid = it->second.bid;
        row.ask = it->second.ask;
    }
}

boost::asio::awaitable<BitgetFundingLists> fetch_bitget_funding_rates(net::HttpClient client,
                                                                      std::string product_type) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto funding_job = read_funding(client, product_type);
    auto tickers_job = read_tickers(client, product_type);
    auto [funding, tickers] = co_await (std::move(funding_job) && std::move(tickers_job));
    BitgetFundingLists lists{std::move(funding), std::move(tickers)};
    co_return lists;
}

boost::asio::awaitable<std::expected<std::vector<BitgetFundingTicker>, std::string>> fetch_bitget_funding_tickers(
    net::HttpClient client, std::string product_type) {
    BitgetFundingLists lists = co_await fetch_bitget_funding_rates(std::move(client), std::move(product_type));
    if (!lists.funding) co_return std::unexpected(std::move(lists.funding.error()));
    if (lists.tickers) join_bitget_ticker_prices(*lists.funding, *lists.tickers);
    co_return std::move(*lists.funding);
}

std::vector<FundingSettlement> parse_bitget_funding_history(const Json& answer) {
    std::vector<FundingSettlement> out;
    if (!answer.is_object()) return out;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return out;
    for (const Json& item : *data)
        out.push_back(
            FundingSettlement{json_str_u64(item, "fundingTime").value_or(0), json_str_f64(item, "fundingRate")});
    std::stable_sort(out.begin(), out.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms < b.settlement_ms;
    });
    return out;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_funding_history(
    net::HttpClient client, std::string symbol, std::string product_type, std::uint32_t page_size,
    std::uint32_t page_no) {
    const std::string asked = fmt::format("(symbol={}, productType={}, page={})", symbol, product_type, page_no);
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), kBitgetHistoryFundRatePath,
                                                       {{"symbol", symbol},
                                                        {"productType", product_type},
                                                        {"pageSize", std::to_string(page_size)},
                                                        {"pageNo", std::to_string(page_no)}});
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->ok())
        co_return std::unexpected(
            http_status_error(answer->status, fmt::format("{} {}", kBitgetHistoryFundRatePath, asked), answer->body));
    Json value;
    try {
        value = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(
            fmt::format("JSON decode failed for {} {}: {}", kBitgetHistoryFundRatePath, asked, e.what()));
    }
    const std::string code = text_member(value, "code");
    if (code != kBitgetSuccessCode)
        co_return std::unexpected(fmt::format("Bitget API error from {} {}: code={} msg={}", kBitgetHistoryFundRatePath,
                                              asked, code, text_member(value, "msg")));
    co_return parse_bitget_funding_history(value);
}

}  // namespace tolvek
