#include "binance_common/rest.hpp"

#include "base/helpers.hpp"
#include "binance_common/rate_usage.hpp"
#include "binance_common/signing.hpp"
#include "exchange/http_status.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace tolvek {

std::string binance_usdm_rest_base() {
    return net::endpoints::base(kBinanceUsdmRestEndpoint);
}
std::string binance_pm_rest_base() {
    return net::endpoints::base(kBinancePmRestEndpoint);
}
std::string binance_spot_rest_base() {
    return net::endpoints::base(kBinanceSpotRestEndpoint);
}

std::string binance_query_text(std::string_view params, std::string_view timestamp) {
    // Room for the signature that usually follows ("&signature=" and 64 hex digits).
    std::string query;
    query.reserve(params.size() + timestamp.size() + 96);
    if (!params.empty()) query.append(params).push_back('&');
    query.append("timestamp=").append(timestamp);
    return query;
}

namespace {

// The query with its timestamp followed by "&signature=" and the escaped signature.
std::expected<std::string, std::string> signed_binance_query(std::string_view params, std::string_view timestamp,
                                                             std::string_view secret) {
    std::string query = binance_query_text(params, timestamp);
    auto signature = binance_sign(secret, query);
    if (!signature) return std::unexpected(std::move(signature.error()));
    query.append("&signature=").append(binance_escape_signature(*signature));
    return query;
}

}  // namespace

std::expected<net::HttpRequest, std::string> build_binance_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view params,
                                                                      std::string_view timestamp,
                                                                      std::string_view api_key,
                                                                      std::string_view secret) {
    auto query = signed_binance_query(params, timestamp, secret);
    if (!query) return std::unexpected(std::move(query.error()));
    net::HttpHeaders headers;
    headers.add("X-MBX-APIKEY", std::string(api_key));
    return net::HttpRequest(net::HttpMethod::Get, fmt::format("{}{}?{}", base, path, *query), std::move(headers));
}

std::expected<net::HttpRequest, std::string> build_binance_signed_post(std::string_view base, std::string_view path,
                                                                       std::string_view params,
                                                                       std::string_view timestamp,
                                                                       std::string_view api_key,
                                                                       std::string_view secret) {
    auto query = signed_binance_query(params, timestamp, secret);
    if (!query) return std::unexpected(std::move(query.error()));
    net::HttpHeaders headers;
    headers.add("X-MBX-APIKEY", std::string(api_key));
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return net::HttpRequest(net::HttpMethod::Post, fmt::format("{}{}", base, path), std::move(headers),
                            std::move(*query));
}

BinanceJson decode_binance_body(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

BinanceJson check_binance_answer(nlohmann::json value) {
    if (!value.is_object()) return value;
    auto it = value.find("code");
    if (it == value.end()) return value;
    std::int64_t code = 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        code = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
        return value;  // text, fraction, or an integer beyond 64 signed bits
    }
    if (code == 0 || code == 200) return value;
    std::string msg;
    if (auto m = value.find("msg"); m != value.end() && m->is_string()) msg = m->get<std::string>();
    return std::unexpected(fmt::format("Binance API error: code={} msg={}", code, msg));
}

namespace {

// Sends a built request and reads its answer as a signed call does.
boost::asio::awaitable<BinanceJson> send_signed(net::HttpClient client, std::string path,
                                                std::expected<net::HttpRequest, std::string> request) {
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await client.send(std::move(*request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    record_binance_rate_limit(path, result->headers);
    auto value = decode_binance_body(result->body);
    if (!value) co_return value;
    auto checked = check_binance_answer(std::move(*value));
    if (!checked) co_return checked;
    // A refusal without a code (a gateway's JSON error page, say) is still a refusal.
    if (result->status < 200 || result->status > 299)
        co_return std::unexpected(binance_http_status_error(result->status, path, result->body));
    co_return checked;
}

}  // namespace

boost::asio::awaitable<BinanceJson> binance_signed_get(net::HttpClient client, std::string base, std::string path,
                                                       std::string params, std::string api_key, std::string secret) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    auto request = build_binance_signed_get(base, path, params, *timestamp, api_key, secret);
    co_return co_await send_signed(std::move(client), std::move(path), std::move(request));
}

boost::asio::awaitable<BinanceJson> binance_signed_post(net::HttpClient client, std::string base, std::string path,
                                                        std::string params, std::string api_key, std::string secret) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    auto request = build_binance_signed_post(base, path, params, *timestamp, api_key, secret);
    co_return co_await send_signed(std::move(client), std::move(path), std::move(request));
}

std::string binance_http_status_error(int status, std::string_view path, std::string_view body) {
    return http_status_error(status, path, body);
}

boost::asio::awaitable<net::HttpResult> binance_public_get_response(net::HttpClient client, std::string base,
                                                                    std::string path, std::string query,
                                                                    BinanceStatusCheck check,
                                                                    net::HttpHeaders headers) {
    std::string url = base + path;
    if (!query.empty()) url += "?" + query;
    net::HttpRequest request(net::HttpMethod::Get, std::move(url), std::move(headers));
    auto result = co_await client.send(std::move(request));
    if (!result) co_return result;
    record_binance_rate_limit(path, result->headers);
    if (check == BinanceStatusCheck::Require2xx && !result->ok()) {
        co_return std::unexpected(binance_http_status_error(result->status, path, result->body));
    }
    co_return result;
}

boost::asio::awaitable<BinanceJson> binance_public_get(net::HttpClient client, std::string base, std::string path,
                                                       std::string query, BinanceStatusCheck check) {
    auto result = co_await binance_public_get_response(std::move(client), std::move(base), std::move(path),
                                                       std::move(query), check);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return decode_binance_body(result->body);
}

}  // namespace tolvek
