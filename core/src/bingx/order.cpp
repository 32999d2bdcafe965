#include "bingx/order.hpp"

#include "bingx/book_fallback.hpp"
#include "bingx/rest.hpp"
#include "exchange/exchange.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// The member as JSON text, "null" when absent: the venue's own code and message, quoted as sent.
std::string member_text(const Json& reply, std::string_view key) {
    if (!reply.is_object()) return "null";
    auto it = reply.find(key);
    return it == reply.end() ? "null" : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool code_is_zero(const Json& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("code");
    return it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
}

std::expected<void, std::string> check_code(const Json& reply, std::string_view what, std::string_view symbol) {
    if (code_is_zero(reply)) return {};
    return std::unexpected(fmt::format("BingX {}({}): code={} msg={}", what, symbol, member_text(reply, "code"),
                                       member_text(reply, "msg")));
}

// One public GET on the connector's client, read as JSON whatever the HTTP status.
boost::asio::awaitable<std::expected<Json, std::string>> public_get(std::string_view path, std::string dashed_symbol) {
    net::HttpRequest request = build_bingx_public_get(bingx_rest_base(), path, dashed_symbol, kBingxAuthClientTimeout);
    const net::HttpClient& client = bingx_http_client();
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return decode_bingx_body(response->body);
}

}  // namespace

QueryParams build_bingx_order_params(std::string_view dashed_symbol, bool buy, double quantity, bool reduce_only,
                                     const std::optional<std::string>& price_text) {
    QueryParams params{
        {"symbol", std::string(dashed_symbol)},
        {"side", buy ? "BUY" : "SELL"},
        {"positionSide", "BOTH"},
        {"quantity", plain_decimal(quantity)},
    };
    if (price_text) {
        params.emplace_back("type", "LIMIT");
        params.emplace_back("timeInForce", "IOC");
        params.emplace_back("price", *price_text);
    } else {
        params.emplace_back("type", "MARKET");
    }
    if (reduce_only) params.emplace_back("reduceOnly", "true");
    return params;
}

std::expected<BingxBestBidAsk, std::string> read_bingx_best_bid_ask(const Json& reply, std::string_view dashed_symbol) {
    if (auto checked = check_code(reply, "bookTicker", dashed_symbol); !checked)
        return std::unexpected(std::move(checked.error()));
    const Json* entry = nullptr;
    if (auto data = reply.find("data"); data != reply.end()) {
        if (data->is_array()) {
            if (data->empty()) return std::unexpected(fmt::format("BingX bookTicker: no data for {}", dashed_symbol));
            entry = &data->front();
        } else {
            entry = &*data;
        }
    }
    if (entry == nullptr) return BingxBestBidAsk{};
    return BingxBestBidAsk{json_str_f64(*entry, "bidPrice"), json_str_f64(*entry, "askPrice")};
}

std::expected<double, std::string> read_bingx_price_tick(const Json& reply, std::string_view dashed_symbol) {
    if (auto checked = check_code(reply, "contracts", dashed_symbol); !checked)
        return std::unexpected(std::move(checked.error()));
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array() || data->empty())
        return std::unexpected(fmt::format("BingX contracts: no data for {}", dashed_symbol));
    double precision = 0.0;
    const Json& contract = data->front();
    if (contract.is_object()) {
        if (auto it = contract.find("pricePrecision"); it != contract.end() && it->is_number_integer())
            precision = it->get<double>();
    }
    return std::pow(10.0, -precision);
}

boost::asio::awaitable<std::expected<BingxBestBidAsk, std::string>> fetch_bingx_best_bid_ask(
    std::string dashed_symbol) {
    auto reply = co_await public_get(kBingxBookTickerPath, dashed_symbol);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_bingx_best_bid_ask(*reply, dashed_symbol);
}

boost::asio::awaitable<std::expected<double, std::string>> fetch_bingx_price_tick(std::string dashed_symbol) {
    auto reply = co_await public_get(kBingxContractsPath, dashed_symbol);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_bingx_price_tick(*reply, dashed_symbol);
}

boost::asio::awaitable<OrderResponse> place_bingx_order(std::string api_key, std::string secret, std::string symbol,
                                                        bool buy, double quantity, bool reduce_only,
                                                        std::string order_type) {
    const std::string dashed = to_dash_symbol(symbol);
    std::optional<std::string> price_text;
    if (order_type == kLimitIocOrderType) {
        auto book = co_await fetch_bingx_best_bid_ask(dashed);
        if (!book) co_return std::unexpected(std::move(book.error()));
        // Both sides must be there, whichever the order uses: a one-sided book is not trusted.
        if (!(book->bid > 0.0) || !(book->ask > 0.0))
            co_return std::unexpected(fmt::format("BingX limit_ioc: best bid/ask unavailable for {}", symbol));
        const double raw = buy ? book->ask * kBingxIocBuyFactor : book->bid * kBingxIocSellFactor;
        auto tick = co_await fetch_bingx_price_tick(dashed);
        if (!tick) co_return std::unexpected(std::move(tick.error()));
        const double price = round_to_step(raw, *tick, buy);
        if (!(price > 0.0)) {
            co_return std::unexpected(fmt::format("BingX limit_ioc price became non-positive: symbol={} raw={} tick={}",
                                                  symbol, plain_decimal(raw), plain_decimal(*tick)));
        }
        price_text = plain_decimal(price);
    }
    QueryParams params = build_bingx_order_params(dashed, buy, quantity, reduce_only, price_text);
    co_return co_await bingx_signed_post(std::string(kBingxOrderPath), std::move(params), std::move(api_key),
                                         std::move(secret));
}

}  // namespace tolvek
