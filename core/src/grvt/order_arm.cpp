#include "grvt/order_arm.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/order.hpp"
#include "grvt/rest.hpp"
#include "grvt/signing.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string grvt_instruments_filter(std::string_view symbol) {
    const std::string_view underlying = symbol.substr(0, symbol.find('_'));
    // Written by hand: the venue's filter keys in this order.
    Json filter = Json::object();
    filter["is_active"] = true;
    filter["kind"] = Json::array({"PERPETUAL"});
    filter["quote"] = Json::array({"USDT"});
    filter["underlying"] = Json::array({std::string(underlying)});
    return filter.dump();
}

std::expected<GrvtInstrumentInfo, std::string> read_grvt_instrument_info(const Json& answer, std::string_view symbol) {
    if (!answer.is_object()) return std::unexpected("instruments API: no result array");
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_array()) return std::unexpected("instruments API: no result array");
    for (const Json& entry : *result) {
        if (!entry.is_object()) continue;
        auto name = entry.find("instrument");
        if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != symbol) continue;
        auto hash = entry.find("instrument_hash");
        if (hash == entry.end() || !hash->is_string()) return std::unexpected("no instrument_hash");
        auto decimals = entry.find("base_decimals");
        if (decimals == entry.end() || !decimals->is_number_unsigned() || decimals->get<std::uint64_t>() > 64)
            return std::unexpected("no base_decimals");
        return GrvtInstrumentInfo{hash->get<std::string>(), static_cast<std::int32_t>(decimals->get<std::uint64_t>())};
    }
    return std::unexpected(fmt::format("instrument '{}' not found in Grvt instruments API", symbol));
}

boost::asio::awaitable<std::expected<GrvtInstrumentInfo, std::string>> fetch_grvt_instrument_info(
    net::HttpClient client, std::string symbol) {
    net::HttpRequest request = net::HttpRequest::post_json(
        fmt::format("{}{}", net::endpoints::base(kGrvtMarketEndpoint), kGrvtInstrumentsPath),
        grvt_instruments_filter(symbol));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = decode_grvt_body(answer->body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return read_grvt_instrument_info(*body, symbol);
}

boost::asio::awaitable<OrderResponse> place_grvt_order(net::HttpClient client, std::string symbol, double quantity,
                                                       bool buy, bool reduce_only, std::string sub_account_id,
                                                       std::string signer_address, std::string private_key,
                                                       std::optional<std::string> session) {
    log::info(kGrvtLogTarget, "Grvt order: {} buy={} size={} reduce_only={}", symbol, buy, plain_decimal(quantity),
              reduce_only);
    auto info = co_await fetch_grvt_instrument_info(client, symbol);
    if (!info) co_return std::unexpected(std::move(info.error()));
    log::info(kGrvtLogTarget, "Grvt instrument_hash={} base_decimals={}", info->instrument_hash, info->base_decimals);

    auto now_ns = grvt_now_ns();
    if (!now_ns) co_return std::unexpected(std::move(now_ns.error()));
    const std::uint64_t now_ms = *now_ns / 1'000'000;
    GrvtOrderInput input;
    input.instrument = symbol;
    input.instrument_hash = info->instrument_hash;
    input.base_decimals = info->base_decimals;
    input.size = quantity;
    input.is_buy = buy;
    input.reduce_only = reduce_only;
    input.sub_account_id = std::move(sub_account_id);
    input.signer_address = std::move(signer_address);
    input.nonce = grvt_nonce(now_ms);
    input.expiration_ns = static_cast<std::int64_t>(*now_ns) + kGrvtOrderLifetimeNs;
    input.client_order_id = std::to_string(now_ms);
    auto signed_order = sign_grvt_order(input, private_key);
    if (!signed_order) co_return std::unexpected(std::move(signed_order.error()));
    log::debug(kGrvtLogTarget, "Grvt order body: {}", signed_order->body);

    net::HttpHeaders headers;
    headers.add("Cookie", grvt_cookie_header(session.value_or("")));
    net::HttpRequest request = net::HttpRequest::post_json(
        fmt::format("{}{}", net::endpoints::base(kGrvtTradesEndpoint), kGrvtCreateOrderPath),
        std::move(signed_order->body), std::move(headers));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const int status = answer->status;
    record_grvt_rate_limit(kGrvtCreateOrderLimitKey, answer->headers);
    auto body = decode_grvt_body(answer->body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    log::info(kGrvtLogTarget, "Grvt order response: {}", body->dump());
    // A 2xx answer without a result object is no accepted order.
    const bool has_result = body->is_object() && body->contains("result") && (*body)["result"].is_object();
    if (status < 200 || status > 299 || !has_result)
        co_return std::unexpected(fmt::format("Grvt order failed: {}", body->dump()));
    co_return std::move(*body);
}

}  // namespace tolvek
