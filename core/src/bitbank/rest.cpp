#include "bitbank/rest.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// The reply as it may be quoted in a log line or an error. A refused reply is quoted whole; should
// one ever carry the private channel's access token (a reply of "/user/subscribe" whose envelope
// changed form), the token is masked so that it reaches neither.
std::string quotable_reply(const Json& answer) {
    if (answer.is_object()) {
        auto data = answer.find("data");
        if (data != answer.end() && data->is_object()) {
            auto token = data->find("pubnub_token");
            if (token != data->end() && token->is_string()) {
                Json copy = answer;
                copy["data"]["pubnub_token"] = "***";
                return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
            }
        }
    }
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `data`.`code` as an integer; 0 when missing, of another type or beyond int64.
std::int64_t refusal_code(const Json& answer) {
    if (!answer.is_object()) return 0;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return 0;
    auto code = data->find("code");
    if (code == data->end()) return 0;
    if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : 0;
    }
    if (code->is_number_integer()) return code->get<std::int64_t>();
    return 0;
}

bool succeeded(const Json& answer) {
    if (!answer.is_object()) return false;
    auto success = answer.find("success");
    if (success == answer.end()) return false;
    if (success->is_number_unsigned()) return success->get<std::uint64_t>() == 1;
    if (success->is_number_integer()) return success->get<std::int64_t>() == 1;
    return false;  // true, "1" and 1.0 are not the envelope's integer 1
}

boost::asio::awaitable<std::expected<Json, std::string>> send_and_check(net::HttpClient client,
                                                                        net::HttpRequest request) {
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_bitbank_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return check_bitbank_answer(std::move(*answer));
}

}  // namespace

std::string bitbank_rest_base() {
    return net::endpoints::base(kBitbankRestEndpoint);
}

std::expected<std::string, std::string> bitbank_request_time() {
    return timestamp_ms_string();
}

std::expected<std::string, std::string> bitbank_sign(std::string_view secret, std::string_view message) {
    return hmac_sha256_hex(secret, message);
}

std::string bitbank_get_message(std::string_view request_time, std::string_view path, std::string_view query) {
    std::string text;
    text.reserve(request_time.size() + kBitbankTimeWindow.size() + kBitbankApiRoot.size() + path.size() + 1 +
                 query.size());
    text.append(request_time).append(kBitbankTimeWindow).append(kBitbankApiRoot).append(path);
    if (!query.empty()) text.append("?").append(query);
    return text;
}

std::string bitbank_post_message(std::string_view request_time, std::string_view body) {
    std::string text;
    text.reserve(request_time.size() + kBitbankTimeWindow.size() + body.size());
    text.append(request_time).append(kBitbankTimeWindow).append(body);
    return text;
}

net::HttpHeaders bitbank_signed_headers(std::string_view api_key, std::string_view request_time,
                                        std::string_view signature) {
    net::HttpHeaders headers;
    headers.add("ACCESS-KEY", std::string(api_key));
    headers.add("ACCESS-REQUEST-TIME", std::string(request_time));
    headers.add("ACCESS-TIME-WINDOW", std::string(kBitbankTimeWindow));
    headers.add("ACCESS-SIGNATURE", std::string(signature));
    headers.add("Content-Type", "application/json");
    return headers;
}

std::expected<net::HttpRequest, std::string> build_bitbank_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view query, std::string_view api_key,
                                                                      std::string_view secret,
                                                                      std::string_view request_time) {
    auto signature = bitbank_sign(secret, bitbank_get_message(request_time, path, query));
    if (!signature) return std::unexpected(signature.error());
    std::string url = query.empty() ? fmt::format("{}{}", base, path) : fmt::format("{}{}?{}", base, path, query);
    return net::HttpRequest(net::HttpMethod::Get, std::move(url),
                            bitbank_signed_headers(api_key, request_time, *signature));
}

std::expected<net::HttpRequest, std::string> build_bitbank_signed_post(std::string_view base, std::string_view path,
                                                                       std::string body, std::string_view api_key,
                                                                       std::string_view secret,
                                                                       std::string_view request_time) {
    auto signature = bitbank_sign(secret, bitbank_post_message(request_time, body));
    if (!signature) return std::unexpected(signature.error());
    return net::HttpRequest(net::HttpMethod::Post, fmt::format("{}{}", base, path),
                            bitbank_signed_headers(api_key, request_time, *signature), std::move(body));
}

std::expected<Json, std::string> check_bitbank_answer(Json answer) {
    if (succeeded(answer)) return answer;
    std::string text =
        fmt::format("Bitbank API error: code={} response={}", refusal_code(answer), quotable_reply(answer));
    log::error(kBitbankLogTarget, "{}", text);
    return std::unexpected(std::move(text));
}

std::expected<Json, std::string> decode_bitbank_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

boost::asio::awaitable<std::expected<Json, std::string>> bitbank_signed_get(net::HttpClient client, std::string path,
                                                                            std::string query, std::string api_key,
                                                                            std::string secret) {
    auto request_time = bitbank_request_time();
    if (!request_time) co_return std::unexpected(request_time.error());
    auto request = build_bitbank_signed_get(bitbank_rest_base(), path, query, api_key, secret, *request_time);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_and_check(std::move(client), std::move(*request));
}

boost::asio::awaitable<std::expected<Json, std::string>> bitbank_signed_post(net::HttpClient client, std::string path,
                                                                             std::string body, std::string api_key,
                                                                             std::string secret) {
    auto request_time = bitbank_request_time();
    if (!request_time) co_return std::unexpected(request_time.error());
    auto request =
        build_bitbank_signed_post(bitbank_rest_base(), path, std::move(body), api_key, secret, *request_time);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_and_check(std::move(client), std::move(*request));
}

}  // namespace tolvek
