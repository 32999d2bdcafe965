#include "bybit/order.hpp"

#include "base/helpers.hpp"
#include "json/writer.hpp"
#include "bybit/rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr double kBuyPriceFactor = 1.03;
constexpr double kSellPriceFactor = 0.97;

}  // namespace

std::string_view bybit_order_category(std::string_view product_type) {
    return product_type == "SPOT" ? "spot" : "linear";
}

std::string bybit_ticker_url(std::string_view base, std::string_view category, std::string_view symbol) {
    return fmt::format("{}{}?{}", base, kBybitTickersPath,
                       net::form_encode({{"category", std::string(category)}, {"symbol", std::string(symbol)}}));
}

std::expected<std::string, std::string> read_bybit_last_price(const Json& ticker_answer, std::string_view symbol) {
    auto missing = [&] { return std::unexpected(fmt::format("Bybit: cannot get lastPrice for {}", symbol)); };
    if (!ticker_answer.is_object()) return missing();
    auto result = ticker_answer.find("result");
    if (result == ticker_answer.end() || !result->is_object()) return missing();
    auto list = result->find("list");
    if (list == result->end() || !list->is_array() || list->empty()) return missing();
    const Json& first = list->front();
    if (!first.is_object()) return missing();
    auto last = first.find("lastPrice");
    if (last == first.end() || !last->is_string()) return missing();
    return last->get<std::string>();
}

std::expected<std::string, std::string> bybit_limit_price(std::string_view last_price_text, bool buy,
                                                          std::string_view symbol) {
    const auto last_price = parse_f64_finite(last_price_text);
    if (!last_price) {
        return std::unexpected(fmt::format("Bybit: invalid lastPrice '{}' for {}", last_price_text, symbol));
    }
    const double price = *last_price * (buy ? kBuyPriceFactor : kSellPriceFactor);
    const auto dot = last_price_text.find('.');
    const std::size_t decimals = dot == std::string_view::npos ? 0 : last_price_text.size() - dot - 1;
    return fmt::format("{:.{}f}", price, decimals);
}

std::string build_bybit_order_body(std::string_view category, std::string_view symbol, bool buy, double quantity,
                                   bool reduce_only, const std::optional<std::string>& price) {
    // Written in place, the keys in byte order.
    const bool spot = category == "spot";
    json::Writer w;
    w.reserve(160);
    w.begin_object();
    w.key("category");
    w.string_value(category);
    if (spot && !price) {
        w.key("marketUnit");
        w.string_value("baseCoin");
    }
    w.key("orderType");
    w.string_value(price ? "Limit" : "Market");
    if (price) {
        w.key("price");
        w.string_value(*price);
    }
    w.key("qty");
    w.string_value(plain_decimal(quantity));
    if (!spot) {
        w.key("reduceOnly");
        w.bool_value(reduce_only);
    }
    w.key("side");
    w.string_value(buy ? "Buy" : "Sell");
    w.key("symbol");
    w.string_value(symbol);
    w.key("timeInForce");
    w.string_value("IOC");
    w.end_object();
    return w.take();
}

boost::asio::awaitable<OrderResponse> place_bybit_order(net::HttpClient client, std::string api_key,
                                                        std::string api_secret, std::string symbol, bool buy,
                                                        double quantity, bool reduce_only, std::string product_type,
                                                        std::string order_type) {
    const std::string_view category = bybit_order_category(product_type);

    std::optional<std::string> price;
    if (order_type == "limit_ioc") {
        net::HttpRequest ticker_request(net::HttpMethod::Get, bybit_ticker_url(bybit_rest_base(), category, symbol));
        net::HttpResult ticker = co_await client.send(std::move(ticker_request));
        if (!ticker) co_return std::unexpected(ticker.error());
        auto ticker_answer = decode_bybit_body(ticker->body);
        if (!ticker_answer) co_return std::unexpected(ticker_answer.error());
        auto last_price = read_bybit_last_price(*ticker_answer, symbol);
        if (!last_price) co_return std::unexpected(last_price.error());
        auto limit_price = bybit_limit_price(*last_price, buy, symbol);
        if (!limit_price) co_return std::unexpected(limit_price.error());
        price = std::move(*limit_price);
    }

    std::string body = build_bybit_order_body(category, symbol, buy, quantity, reduce_only, price);
    auto answer = co_await bybit_signed_post(std::move(client), std::string(kBybitOrderCreatePath), std::move(body),
                                             std::move(api_key), std::move(api_secret));
    if (!answer) co_return std::unexpected(answer.error());
    const BybitRetStatus status = read_bybit_ret(*answer);
    if (status.code != 0) {
        co_return std::unexpected(fmt::format("Bybit order failed: retCode={} retMsg={}", status.code, status.message));
    }
    co_return std::move(*answer);
}

}  // namespace tolvek
