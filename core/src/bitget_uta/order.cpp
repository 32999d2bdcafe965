#include "bitget_uta/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string bitget_uta_qty_text(double quantity) {
    std::string text = fmt::format("{:.8f}", quantity);
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string bitget_uta_ticker_url(std::string_view base, std::string_view category, std::string_view symbol) {
    return fmt::format("{}{}?category={}&symbol={}", base, kBitgetUtaTickersPath, net::percent_encode(category),
                       net::percent_encode(symbol));
}

std::expected<double, std::string> read_bitget_uta_ask(const Json& ticker_answer, std::string_view symbol) {
    auto failed = [&] {
        return std::unexpected(
            fmt::format("Bitget UTA: failed to fetch ask price for {} (Spot market BUY qty conversion)", symbol));
    };
    if (!ticker_answer.is_object()) return failed();
    auto data = ticker_answer.find("data");
    if (data == ticker_answer.end() || !data->is_array() || data->empty()) return failed();
    const Json& first = data->front();
    if (!first.is_object()) return failed();
    auto ask = first.find("ask1Price");
    if (ask == first.end() || !ask->is_string()) return failed();
    auto value = parse_f64_decimal(ask->get_ref<const std::string&>());
    if (!value) return failed();
    return *value;
}

Json build_bitget_uta_order_body(std::string_view category, std::string_view symbol, bool buy,
                                 std::string_view qty_text, bool reduce_only) {
    // nlohmann's object keeps its keys sorted, so the text comes out in ascending key order.
    Json body = Json::object();
    body["category"] = std::string(category);
    body["orderType"] = "market";
    body["qty"] = std::string(qty_text);
    if (reduce_only && category != "SPOT") body["reduceOnly"] = "yes";
    body["side"] = buy ? "buy" : "sell";
    body["symbol"] = std::string(symbol);
    return body;
}

boost::asio::awaitable<OrderResponse> place_bitget_uta_order(net::HttpClient client, std::string category,
                                                             std::string symbol, std::string api_key,
                                                             std::string secret_key, std::string passphrase,
                                                             double quantity, bool buy, bool reduce_only) {
    const std::string base = bitget_rest_base();
    const std::string_view side = buy ? "buy" : "sell";
    double to_send = quantity;
    if (category == "SPOT" && buy) {
        net::HttpRequest ticker(net::HttpMethod::Get, bitget_uta_ticker_url(base, "SPOT", symbol));
        net::HttpResult answer = co_await client.send(std::move(ticker));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto value = decode_bitget_body(answer->body);
        if (!value) co_return std::unexpected(std::move(value.error()));
        auto ask = read_bitget_uta_ask(*value, symbol);
        if (!ask) co_return std::unexpected(std::move(ask.error()));
        to_send = *ask * quantity;
        log::info(kBitgetUtaLogTarget, "Bitget UTA Spot market BUY: {:.6f} base × {:.4f} = {:.4f} USDT", quantity, *ask,
                  to_send);
    }
    const std::string qty = bitget_uta_qty_text(to_send);
    Json body = build_bitget_uta_order_body(category, symbol, buy, qty, reduce_only);
    log::info(kBitgetUtaLogTarget, "Bitget UTA order: {} {} {} qty={} reduceOnly={}", category, symbol, side,
              plain_decimal(to_send), reduce_only);
    co_return co_await bitget_signed_post(std::move(client), fmt::format("{}{}", base, kBitgetUtaPlaceOrderPath),
                                          std::move(api_key), std::move(secret_key), std::move(passphrase),
                                          std::move(body));
}

}  // namespace tolvek
