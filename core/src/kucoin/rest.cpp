#include "kucoin/rest.hpp"

#include "base/helpers.hpp"
#include "exchange/rate_limit.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

std::expected<net::HttpRequest, std::string> signed_request(net::HttpMethod method, std::string_view base,
                                                            std::string_view endpoint, std::optional<std::string> body,
                                                            std::string_view api_key, std::string_view secret_key,
                                                            std::string_view passphrase, std::string_view timestamp) {
    auto signature = kucoin_sign(secret_key, timestamp, net::method_name(method), endpoint, body.value_or(""));
    if (!signature) return std::unexpected(signature.error());
    auto signed_passphrase = kucoin_signed_passphrase(secret_key, passphrase);
    if (!signed_passphrase) return std::unexpected(signed_passphrase.error());
    return net::HttpRequest(method, fmt::format("{}{}", base, endpoint),
                            kucoin_signed_headers(api_key, *signature, timestamp, *signed_passphrase), std::move(body));
}

// Sends a signed request, records the limits under the path and checks the envelope.
boost::asio::awaitable<std::expected<Json, std::string>> send_signed(net::HttpClient client, net::HttpRequest request,
                                                                     std::string path) {
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    record_kucoin_rate_limit(path, response->headers);
    co_return kucoin_checked_reply(response->body);
}

std::optional<double> positive(double value) {
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::string kucoin_rest_base() {
    return net::endpoints::base(kKucoinFuturesRestEndpoint);
}

std::string kucoin_prehash(std::string_view timestamp, std::string_view method, std::string_view endpoint,
                           std::string_view body) {
    std::string text;
    text.reserve(timestamp.size() + method.size() + endpoint.size() + body.size());
    text.append(timestamp).append(method).append(endpoint).append(body);
    return text;
}

std::expected<std::string, std::string> kucoin_sign(std::string_view secret_key, std::string_view timestamp,
                                                    std::string_view method, std::string_view endpoint,
                                                    std::string_view body) {
    return hmac_sha256_base64(secret_key, kucoin_prehash(timestamp, method, endpoint, body));
}

std::expected<std::string, std::string> kucoin_signed_passphrase(std::string_view secret_key,
                                                                 std::string_view passphrase) {
    return hmac_sha256_base64(secret_key, passphrase);
}

net::HttpHeaders kucoin_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                       std::string_view signed_passphrase) {
    net::HttpHeaders headers;
    headers.add("KC-API-KEY", std::string(api_key));
    headers.add("KC-API-SIGN", std::string(signature));
    headers.add("KC-API-TIMESTAMP", std::string(timestamp));
    headers.add("KC-API-PASSPHRASE", std::string(signed_passphrase));
    headers.add("KC-API-KEY-VERSION", std::string(kKucoinApiKeyVersion));
    headers.add("Content-Type", "application/json");
    return headers;
}

std::expected<net::HttpRequest, std::string> build_kucoin_signed_get(std::string_view base, std::string_view path,
                                                                     std::string_view query, std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view passphrase,
                                                                     std::string_view timestamp) {
    const std::string endpoint = query.empty() ? std::string(path) : fmt::format("{}?{}", path, query);
    return signed_request(net::HttpMethod::Get, base, endpoint, std::nullopt, api_key, secret_key, passphrase,
                          timestamp);
}

std::expected<net::HttpRequest, std::string> build_kucoin_signed_post(std::string_view base, std::string_view path,
                                                                      std::string body, std::string_view api_key,
                                                                      std::string_view secret_key,
                                                                      std::string_view passphrase,
                                                                      std::string_view timestamp) {
    return signed_request(net::HttpMethod::Post, base, path, std::move(body), api_key, secret_key, passphrase,
                          timestamp);
}

std::string kucoin_body_text(const Json& body) {
    // nlohmann's objects keep their keys sorted, so dump() writes them in byte order. Text that is
    // not valid UTF-8 is replaced rather than thrown on: the text written is the text signed.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> check_kucoin_response(const Json& reply) {
    std::string code;
    std::string message = "unknown error";
    if (reply.is_object()) {
        if (auto it = reply.find("code"); it != reply.end() && it->is_string()) code = it->get<std::string>();
        if (code == kKucoinSuccessCode) return {};
        if (auto it = reply.find("msg"); it != reply.end() && it->is_string()) message = it->get<std::string>();
    }
    return std::unexpected(fmt::format("KuCoin API error: code={} msg={}", code, message));
}

std::expected<Json, std::string> decode_kucoin_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

std::expected<Json, std::string> kucoin_checked_reply(std::string_view body) {
    auto reply = decode_kucoin_body(body);
    if (!reply) return std::unexpected(reply.error());
    auto checked = check_kucoin_response(*reply);
    if (!checked) return std::unexpected(checked.error());
    return std::move(*reply);
}

boost::asio::awaitable<std::expected<Json, std::string>> kucoin_signed_get(net::HttpClient client, std::string api_key,
                                                                           std::string secret_key,
                                                                           std::string passphrase, std::string path,
                                                                           std::string query) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(timestamp.error());
    auto request =
        build_kucoin_signed_get(kucoin_rest_base(), path, query, api_key, secret_key, passphrase, *timestamp);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_signed(std::move(client), std::move(*request), std::move(path));
}

boost::asio::awaitable<std::expected<Json, std::string>> kucoin_signed_post(net::HttpClient client, std::string api_key,
                                                                            std::string secret_key,
                                                                            std::string passphrase, std::string path,
                                                                            Json body) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(timestamp.error());
    std::string text = kucoin_body_text(body);
    auto request = build_kucoin_signed_post(kucoin_rest_base(), path, std::move(text), api_key, secret_key, passphrase,
                                            *timestamp);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_signed(std::move(client), std::move(*request), std::move(path));
}

std::string kucoin_contract_url(std::string_view base, std::string_view symbol) {
    return fmt::format("{}{}{}", base, kKucoinContractPath, net::percent_encode(symbol));
}

std::string kucoin_ticker_url(std::string_view base, std::string_view symbol) {
    return fmt::format("{}{}?symbol={}", base, kKucoinTickerPath, net::percent_encode(symbol));
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_kucoin_contract(net::HttpClient client,
                                                                               std::string symbol) {
    net::HttpRequest request(net::HttpMethod::Get, kucoin_contract_url(kucoin_rest_base(), symbol));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return kucoin_checked_reply(response->body);
}

std::optional<double> kucoin_contract_multiplier(const Json& contract_reply, bool accept_text) {
    if (!contract_reply.is_object()) return std::nullopt;
    auto data = contract_reply.find("data");
    if (data == contract_reply.end() || !data->is_object()) return std::nullopt;
    auto member = data->find("multiplier");
    if (member == data->end()) return std::nullopt;
    if (member->is_number()) return positive(member->get<double>());
    if (accept_text && member->is_string()) {
        if (auto parsed = parse_f64_decimal(member->get_ref<const std::string&>())) return positive(*parsed);
    }
    return std::nullopt;
}

std::string kucoin_multiplier_unknown(std::string_view symbol, std::string_view reason) {
    return fmt::format("KuCoin: multiplier unknown for {}: {}", symbol, reason);
}

boost::asio::awaitable<std::expected<double, std::string>> fetch_kucoin_contract_multiplier(net::HttpClient client,
                                                                                            std::string symbol) {
    auto reply = co_await fetch_kucoin_contract(std::move(client), symbol);
    if (!reply) co_return std::unexpected(kucoin_multiplier_unknown(symbol, reply.error()));
    const auto multiplier = kucoin_contract_multiplier(*reply, false);
    if (!multiplier) co_return std::unexpected(kucoin_multiplier_unknown(symbol, kKucoinNoMultiplierReason));
    co_return *multiplier;
}

}  // namespace tolvek
