#include "bitget/order.hpp"

#include "base/helpers.hpp"
#include "json/writer.hpp"
#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "exchange/rate_limit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// Signs and sends the body text once; the decoded answer and its HTTP status.
struct SentAnswer {
    int status = 0;
    Json answer;
};

boost::asio::awaitable<std::expected<SentAnswer, std::string>> send_signed(net::HttpClient client,
                                                                           std::string_view path, std::string body,
                                                                           const std::string& api_key,
                                                                           const std::string& secret_key,
                                                                           const std::string& passphrase) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    const std::string base = bitget_rest_base();
    const std::string url = fmt::format("{}{}", base, path);
    auto request = build_bitget_signed_post(base, url, std::move(body), api_key, secret_key, passphrase, *timestamp);
    if (!request) co_return std::unexpected(std::move(request.error()));
    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    record_bitget_rate_limit(std::string(path), response->headers);
    auto answer = decode_bitget_body(response->body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return SentAnswer{response->status, std::move(*answer)};
}

// Fixed notation with 8 decimals, then trailing "0"s and a trailing "." cut: the quote amount of a
// spot market buy as the venue takes it.
std::string eight_decimals(double value) {
    std::string text = fmt::format("{:.8f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::string build_bitget_futures_order_body(std::string_view symbol, std::string_view margin_mode,
                                            std::string_view product_type, bool buy, double quantity,
                                            bool reduce_only) {
    // A closing order names the side of the position it closes.
    const bool sends_buy = reduce_only ? !buy : buy;
    // Written in place, the keys in byte order.
    json::Writer w;
    w.reserve(192);
    w.begin_object();
    w.key("marginCoin");
    w.string_value("USDT");
    w.key("marginMode");
    w.string_value(margin_mode);
    w.key("orderType");
    w.string_value("market");
    w.key("productType");
    w.string_value(product_type.empty() ? std::string_view("USDT-FUTURES") : product_type);
    w.key("side");
    w.string_value(sends_buy ? "buy" : "sell");
    w.key("size");
    w.string_value(plain_decimal(quantity));
    w.key("symbol");
    w.string_value(bitget_plain_symbol(symbol));
    w.key("tradeSide");
    w.string_value(reduce_only ? "close" : "open");
    w.end_object();
    return w.take();
}

std::string build_bitget_spot_order_body(std::string_view symbol, bool buy, std::string_view size_text) {
    Json body = Json::object();
    body["force"] = "gtc";
    body["orderType"] = "market";
    body["side"] = buy ? "buy" : "sell";
    body["size"] = std::string(size_text);
    body["symbol"] = std::string(symbol);
    return body.dump();
}

std::expected<double, std::string> read_bitget_spot_ask(const Json& ticker_answer, std::string_view symbol) {
    auto failed = [&] { return std::unexpected(fmt::format("Bitget Spot: cannot get ask price for {}", symbol)); };
    if (!ticker_answer.is_object()) return failed();
    auto data = ticker_answer.find("data");
    if (data == ticker_answer.end() || !data->is_array() || data->empty() || !data->front().is_object())
        return failed();
    auto ask = data->front().find("askPr");
    if (ask == data->front().end() || !ask->is_string()) return failed();
    auto value = parse_f64_finite(ask->get_ref<const std::string&>());
    if (!value || *value <= 0.0) return failed();
    return *value;
}

boost::asio::awaitable<OrderResponse> place_bitget_order(net::HttpClient client, std::string symbol,
                                                         std::string margin_mode, std::string product_type,
                                                         std::string api_key, std::string secret_key,
                                                         std::string passphrase, double quantity, bool buy,
                                                         bool reduce_only) {
    std::string body = build_bitget_futures_order_body(symbol, margin_mode, product_type, buy, quantity, reduce_only);
    log::info(kBitgetLogTarget, "Bitget order: {} side={} size={} tradeSide={} marginMode={} productType={}",
              bitget_plain_symbol(symbol), (reduce_only ? !buy : buy) ? "buy" : "sell", plain_decimal(quantity),
              reduce_only ? "close" : "open", margin_mode, product_type.empty() ? "USDT-FUTURES" : product_type);
    auto sent = co_await send_signed(std::move(client), kBitgetMixPlaceOrderPath, std::move(body), api_key, secret_key,
                                     passphrase);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const bool status_ok = sent->status >= 200 && sent->status <= 299;
    if (!status_ok || read_bitget_code(sent->answer).code != kBitgetSuccessCode)
        co_return std::unexpected(fmt::format("Bitget order failed: {}", sent->answer.dump()));
    co_return std::move(sent->answer);
}

boost::asio::awaitable<OrderResponse> place_bitget_spot_order(net::HttpClient client, std::string symbol,
                                                              std::string api_key, std::string secret_key,
                                                              std::string passphrase, double quantity, bool buy) {
    double to_send = quantity;
    if (buy) {
        // Bitget reads a spot market buy's size as the quote amount to spend.
        net::HttpRequest ticker =
            build_bitget_public_get(bitget_rest_base(), kBitgetSpotTickersPath, {{"symbol", symbol}});
        net::HttpResult answer = co_await client.send(std::move(ticker));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto value = decode_bitget_body(answer->body);
        if (!value) co_return std::unexpected(std::move(value.error()));
        auto ask = read_bitget_spot_ask(*value, symbol);
        if (!ask) co_return std::unexpected(std::move(ask.error()));
        to_send = *ask * quantity;
    }
    const std::string size_text = buy ? eight_decimals(to_send) : plain_decimal(quantity);
    log::info(kBitgetLogTarget, "Bitget Spot order: {} side={} size={}", symbol, buy ? "buy" : "sell",
              plain_decimal(quantity));
    std::string body = build_bitget_spot_order_body(symbol, buy, size_text);
    auto sent = co_await send_signed(std::move(client), kBitgetSpotPlaceOrderPath, std::move(body), api_key, secret_key,
                                     passphrase);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const BitgetCode code = read_bitget_code(sent->answer);
    if (code.code != kBitgetSuccessCode)
        co_return std::unexpected(fmt::format("Bitget Spot order error: code={} msg={}", code.code, code.msg));
    co_return std::move(sent->answer);
}

}  // namespace tolvek
