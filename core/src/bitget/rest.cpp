#include "bitget/rest.hpp"

#include "base/helpers.hpp"
#include "exchange/http_status.hpp"
#include "exchange/rate_limit.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kPublicWsPath = "/v3/ws/public";
constexpr std::string_view kPrivateWsPath = "/v3/ws/private";

std::string text_member(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string get_request_path(std::string_view url, std::string_view base, std::string_view query) {
    std::string path = bitget_request_path(url, base);
    if (!query.empty()) path.append("?").append(query);
    return path;
}

}  // namespace

std::string bitget_rest_base() {
    return net::endpoints::base(kBitgetRestEndpoint);
}

std::string bitget_ws_public_url() {
    return net::endpoints::base(kBitgetWsPublicEndpoint) + std::string(kPublicWsPath);
}

std::string bitget_ws_private_url() {
    return net::endpoints::base(kBitgetWsPrivateEndpoint) + std::string(kPrivateWsPath);
}

std::string bitget_request_path(std::string_view url, std::string_view base) {
    if (base.empty()) return std::string(url);
    std::string out;
    out.reserve(url.size());
    std::size_t from = 0;
    for (std::size_t at = url.find(base); at != std::string_view::npos; at = url.find(base, from)) {
        out.append(url.substr(from, at - from));
        from = at + base.size();
    }
    out.append(url.substr(from));
    return out;
}

std::string bitget_request_path(std::string_view url) {
    return bitget_request_path(url, bitget_rest_base());
}

std::string bitget_plain_symbol(std::string_view symbol) {
    const std::size_t first = symbol.find('_');
    if (first == std::string_view::npos) return std::string(symbol);
    const std::string_view rest = symbol.substr(first + 1);
    return fmt::format("{}{}", symbol.substr(0, first), rest.substr(0, rest.find('_')));
}

std::string bitget_get_prehash(std::string_view timestamp, std::string_view request_path) {
    return fmt::format("{}GET{}", timestamp, request_path);
}

std::string bitget_post_prehash(std::string_view timestamp, std::string_view request_path, std::string_view body) {
    return fmt::format("{}POST{}{}", timestamp, request_path, body);
}

net::HttpHeaders bitget_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                       std::string_view passphrase) {
    net::HttpHeaders headers;
    headers.add("ACCESS-KEY", std::string(api_key));
    headers.add("ACCESS-SIGN", std::string(signature));
    headers.add("ACCESS-TIMESTAMP", std::string(timestamp));
    headers.add("ACCESS-PASSPHRASE", std::string(passphrase));
    headers.add("Content-Type", "application/json");
    return headers;
}

std::vector<std::pair<std::string, std::string>> bitget_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (query.empty()) return pairs;
    std::size_t from = 0;
    for (;;) {
        const std::size_t amp = query.find('&', from);
        const std::string_view piece = query.substr(from, amp == std::string_view::npos ? amp : amp - from);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos)
            pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        from = amp + 1;
    }
    return pairs;
}

std::expected<net::HttpRequest, std::string> build_bitget_signed_get(std::string_view base, std::string_view url,
                                                                     std::string_view query, std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view passphrase,
                                                                     std::string_view timestamp) {
    auto signature = hmac_sha256_base64(secret_key, bitget_get_prehash(timestamp, get_request_path(url, base, query)));
    if (!signature) return std::unexpected(signature.error());
    std::string target(url);
    if (const auto pairs = bitget_query_pairs(query); !pairs.empty())
        target.append("?").append(net::form_encode(pairs));
    return net::HttpRequest(net::HttpMethod::Get, std::move(target),
                            bitget_signed_headers(api_key, *signature, timestamp, passphrase));
}

std::expected<net::HttpRequest, std::string> build_bitget_signed_post(std::string_view base, std::string_view url,
                                                                      std::string body, std::string_view api_key,
                                                                      std::string_view secret_key,
                                                                      std::string_view passphrase,
                                                                      std::string_view timestamp) {
    auto signature =
        hmac_sha256_base64(secret_key, bitget_post_prehash(timestamp, bitget_request_path(url, base), body));
    if (!signature) return std::unexpected(signature.error());
    return net::HttpRequest(net::HttpMethod::Post, std::string(url),
                            bitget_signed_headers(api_key, *signature, timestamp, passphrase), std::move(body));
}

std::expected<Json, std::string> decode_bitget_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

BitgetCode read_bitget_code(const Json& answer) {
    return BitgetCode{text_member(answer, "code"), text_member(answer, "msg")};
}

std::expected<Json, std::string> check_bitget_code(Json answer) {
    const BitgetCode status = read_bitget_code(answer);
    if (status.code != kBitgetSuccessCode)
        return std::unexpected(fmt::format("Bitget API error: code={} msg={}", status.code, status.msg));
    return answer;
}

std::string bitget_post_status_error(int status, const Json& answer) {
    return fmt::format("Bitget API error ({}): {}", http_status_text(status), compact(answer));
}

boost::asio::awaitable<std::expected<Json, BitgetError>> bitget_signed_get_classified(
    net::HttpClient client, std::string url, std::string query, std::string api_key, std::string secret_key,
    std::string passphrase) {
    using Failed = std::unexpected<BitgetError>;
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return Failed(BitgetError{BitgetFailure::Local, std::move(timestamp.error())});
    const std::string base = bitget_rest_base();
    auto request = build_bitget_signed_get(base, url, query, api_key, secret_key, passphrase, *timestamp);
    if (!request) co_return Failed(BitgetError{BitgetFailure::Local, std::move(request.error())});

    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return Failed(BitgetError{BitgetFailure::Transport, std::move(response.error())});
    record_bitget_rate_limit(get_request_path(url, base, query), response->headers);

    auto answer = decode_bitget_body(response->body);
    if (!answer) co_return Failed(BitgetError{BitgetFailure::Decode, std::move(answer.error())});
    auto checked = check_bitget_code(std::move(*answer));
    if (!checked) co_return Failed(BitgetError{BitgetFailure::Code, std::move(checked.error())});
    co_return std::move(*checked);
}

boost::asio::awaitable<std::expected<Json, std::string>> bitget_signed_get(net::HttpClient client, std::string url,
                                                                           std::string query, std::string api_key,
                                                                           std::string secret_key,
                                                                           std::string passphrase) {
    auto result =
        co_await bitget_signed_get_classified(std::move(client), std::move(url), std::move(query), std::move(api_key),
                                              std::move(secret_key), std::move(passphrase));
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return std::move(*result);
}

boost::asio::awaitable<std::expected<Json, std::string>> bitget_signed_post(net::HttpClient client, std::string url,
                                                                            std::string api_key, std::string secret_key,
                                                                            std::string passphrase, Json body) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    std::string body_text;
    try {
        body_text = body.dump();
    } catch (const Json::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    const std::string base = bitget_rest_base();
    auto request =
        build_bitget_signed_post(base, url, std::move(body_text), api_key, secret_key, passphrase, *timestamp);
    if (!request) co_return std::unexpected(std::move(request.error()));

    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    record_bitget_rate_limit(bitget_request_path(url, base), response->headers);

    const int status = response->status;
    auto answer = decode_bitget_body(response->body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (status < 200 || status > 299) co_return std::unexpected(bitget_post_status_error(status, *answer));
    co_return check_bitget_code(std::move(*answer));
}

net::HttpRequest build_bitget_public_get(std::string_view base, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& query) {
    std::string url = fmt::format("{}{}", base, path);
    char separator = '?';
    for (const auto& [key, value] : query) {
        url.push_back(separator);
        url.append(net::percent_encode(key)).append("=").append(net::percent_encode(value));
        separator = '&';
    }
    return net::HttpRequest(net::HttpMethod::Get, std::move(url));
}

}  // namespace tolvek
