#include "okx_auth/rest.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string okx_rest_base() {
    return net::endpoints::base(kOkxRestEndpoint);
}

std::string okx_timestamp_at(std::uint64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> point{milliseconds(static_cast<std::int64_t>(ms))};
    const sys_days day = floor<days>(point);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{point - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string okx_timestamp() {
    return okx_timestamp_at(now_ms());
}

std::expected<std::string, std::string> okx_sign(std::string_view secret, std::string_view prehash) {
    return hmac_sha256_base64(secret, prehash);
}

net::HttpHeaders okx_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                    std::string_view passphrase) {
    net::HttpHeaders headers;
    headers.add("OK-ACCESS-KEY", std::string(api_key));
    headers.add("OK-ACCESS-SIGN", std::string(signature));
    headers.add("OK-ACCESS-TIMESTAMP", std::string(timestamp));
    headers.add("OK-ACCESS-PASSPHRASE", std::string(passphrase));
    headers.add("Content-Type", "application/json");
    return headers;
}

std::expected<net::HttpRequest, std::string> build_okx_signed_get(std::string_view base, std::string_view path,
                                                                  std::string_view query, std::string_view api_key,
                                                                  std::string_view secret, std::string_view passphrase,
                                                                  std::string_view timestamp) {
    const std::string request_path = query.empty() ? std::string(path) : fmt::format("{}?{}", path, query);
    auto signature = okx_sign(secret, fmt::format("{}GET{}", timestamp, request_path));
    if (!signature) return std::unexpected(signature.error());

    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    std::string url = fmt::format("{}{}", base, path);
    if (!pairs.empty()) url.append("?").append(net::form_encode(pairs));
    return net::HttpRequest(net::HttpMethod::Get, std::move(url),
                            okx_signed_headers(api_key, *signature, timestamp, passphrase));
}

std::expected<net::HttpRequest, std::string> build_okx_signed_post(std::string_view base, std::string_view path,
                                                                   std::string body, std::string_view api_key,
                                                                   std::string_view secret, std::string_view passphrase,
                                                                   std::string_view timestamp) {
    auto signature = okx_sign(secret, fmt::format("{}POST{}{}", timestamp, path, body));
    if (!signature) return std::unexpected(signature.error());
    return net::HttpRequest(net::HttpMethod::Post, fmt::format("{}{}", base, path),
                            okx_signed_headers(api_key, *signature, timestamp, passphrase), std::move(body));
}

std::expected<std::string, std::string> okx_body_text(const Json& body) {
    try {
        return body.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string okx_text(const Json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::expected<Json, std::string> decode_okx_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

std::expected<Json, std::string> check_okx_get_answer(Json answer) {
    const std::string code = okx_text(answer, "code");
    if (code == "0") return answer;
    return std::unexpected(fmt::format("OKX API error: code={} msg={}", code, okx_text(answer, "msg")));
}

std::expected<Json, std::string> check_okx_post_answer(int status, std::string_view reason, Json answer) {
    if (status < 200 || status > 299) {
        const std::string line = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
        return std::unexpected(fmt::format("OKX API error ({}): {}", line, compact(answer)));
    }
    const std::string code = okx_text(answer, "code");
    if (code == "0") return answer;
    std::string detail;
    if (answer.is_object()) {
        auto data = answer.find("data");
        if (data != answer.end() && data->is_array() && !data->empty()) {
            const Json& first = data->front();
            const std::string s_code = okx_text(first, "sCode");
            const std::string s_msg = okx_text(first, "sMsg");
            if (!s_code.empty() || !s_msg.empty()) detail = fmt::format(" [detail: sCode={} sMsg={}]", s_code, s_msg);
        }
    }
    return std::unexpected(fmt::format("OKX API error: code={} msg={}{}", code, okx_text(answer, "msg"), detail));
}

boost::asio::awaitable<std::expected<Json, std::string>> okx_signed_get(net::HttpClient client, std::string api_key,
                                                                        std::string secret, std::string passphrase,
                                                                        std::string path, std::string query) {
    const std::string timestamp = okx_timestamp();
    auto request = build_okx_signed_get(okx_rest_base(), path, query, api_key, secret, passphrase, timestamp);
    if (!request) co_return std::unexpected(request.error());
    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_okx_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return check_okx_get_answer(std::move(*answer));
}

boost::asio::awaitable<std::expected<Json, std::string>> okx_signed_post(net::HttpClient client, std::string api_key,
                                                                         std::string secret, std::string passphrase,
                                                                         std::string path, Json body) {
    const std::string timestamp = okx_timestamp();
    auto text = okx_body_text(body);
    if (!text) co_return std::unexpected(text.error());
    auto request =
        build_okx_signed_post(okx_rest_base(), path, std::move(*text), api_key, secret, passphrase, timestamp);
    if (!request) co_return std::unexpected(request.error());
    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_okx_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return check_okx_post_answer(response->status, response->reason, std::move(*answer));
}

}  // namespace tolvek
