#include "bybit/rest.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "exchange/rate_limit.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string bybit_rest_base() {
    return net::endpoints::base(kBybitRestEndpoint);
}

std::expected<std::string, std::string> bybit_sign(std::string_view api_secret, std::string_view prehash) {
    return hmac_sha256_hex(api_secret, prehash);
}

std::string bybit_prehash(std::string_view timestamp, std::string_view api_key, std::string_view payload) {
    std::string text;
    text.reserve(timestamp.size() + api_key.size() + kBybitRecvWindow.size() + payload.size());
    text.append(timestamp).append(api_key).append(kBybitRecvWindow).append(payload);
    return text;
}

net::HttpHeaders bybit_signed_headers(std::string_view api_key, std::string_view signature,
                                      std::string_view timestamp) {
    net::HttpHeaders headers;
    headers.add("X-BAPI-API-KEY", std::string(api_key));
    headers.add("X-BAPI-SIGN", std::string(signature));
    headers.add("X-BAPI-SIGN-TYPE", std::string(kBybitSignType));
    headers.add("X-BAPI-TIMESTAMP", std::string(timestamp));
    headers.add("X-BAPI-RECV-WINDOW", std::string(kBybitRecvWindow));
    return headers;
}

std::expected<net::HttpRequest, std::string> build_bybit_signed_get(std::string_view base, std::string_view path,
                                                                    std::string_view query, std::string_view api_key,
                                                                    std::string_view api_secret,
                                                                    std::string_view timestamp) {
    auto signature = bybit_sign(api_secret, bybit_prehash(timestamp, api_key, query));
    if (!signature) return std::unexpected(signature.error());
    std::string url = query.empty() ? fmt::format("{}{}", base, path) : fmt::format("{}{}?{}", base, path, query);
    return net::HttpRequest(net::HttpMethod::Get, std::move(url), bybit_signed_headers(api_key, *signature, timestamp));
}

std::expected<net::HttpRequest, std::string> build_bybit_signed_post(std::string_view base, std::string_view path,
                                                                     std::string body, std::string_view api_key,
                                                                     std::string_view api_secret,
                                                                     std::string_view timestamp) {
    auto signature = bybit_sign(api_secret, bybit_prehash(timestamp, api_key, body));
    if (!signature) return std::unexpected(signature.error());
    net::HttpHeaders headers = bybit_signed_headers(api_key, *signature, timestamp);
    headers.add("Content-Type", "application/json");
    return net::HttpRequest(net::HttpMethod::Post, fmt::format("{}{}", base, path), std::move(headers),
                            std::move(body));
}

BybitRetStatus read_bybit_ret(const Json& answer) {
    BybitRetStatus status;
    if (!answer.is_object()) return status;
    if (auto it = answer.find("retCode"); it != answer.end()) {
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                status.code = static_cast<std::int64_t>(value);
            }
        } else if (it->is_number_integer()) {
            status.code = it->get<std::int64_t>();
        }
    }
    if (auto it = answer.find("retMsg"); it != answer.end() && it->is_string()) {
        status.message = it->get<std::string>();
    }
    return status;
}

std::string bybit_decode_error(std::string_view detail) {
    return fmt::format("error decoding response body: {}", detail);
}

std::expected<Json, std::string> decode_bybit_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(bybit_decode_error(e.what()));
    }
}

std::expected<Json, std::string> check_bybit_answer(Json answer) {
    const BybitRetStatus status = read_bybit_ret(answer);
    if (status.code != 0) {
        return std::unexpected(fmt::format("Bybit API error: retCode={} retMsg={}", status.code, status.message));
    }
    return answer;
}

void record_bybit_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers) {
    const auto limit = rate_limit_header_u32(headers, "X-Bapi-Limit");
    const auto remaining = rate_limit_header_u32(headers, "X-Bapi-Limit-Status");
    if (!limit || !remaining) return;
    const std::uint64_t now = now_ms();
    const std::uint64_t reset = rate_limit_header_u64(headers, "X-Bapi-Limit-Reset-Timestamp").value_or(now);
    record_rate_limit_usage(bybit_rate_limits(), RateLimitUsage{std::string(endpoint), *limit, *remaining, reset, now});
}

boost::asio::awaitable<std::expected<Json, std::string>> bybit_signed_get(net::HttpClient client, std::string path,
                                                                          std::string query, std::string api_key,
                                                                          std::string api_secret) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(timestamp.error());
    auto request = build_bybit_signed_get(bybit_rest_base(), path, query, api_key, api_secret, *timestamp);
    if (!request) co_return std::unexpected(request.error());

    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    record_bybit_rate_limit(path, response->headers);

    auto answer = decode_bybit_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return check_bybit_answer(std::move(*answer));
}

boost::asio::awaitable<std::expected<Json, std::string>> bybit_signed_post(net::HttpClient client, std::string path,
                                                                           std::string body, std::string api_key,
                                                                           std::string api_secret) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(timestamp.error());
    auto request = build_bybit_signed_post(bybit_rest_base(), path, std::move(body), api_key, api_secret, *timestamp);
    if (!request) co_return std::unexpected(request.error());

    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    record_bybit_rate_limit(path, response->headers);
    co_return decode_bybit_body(response->body);
}

}  // namespace tolvek
