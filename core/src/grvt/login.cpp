#include "grvt/login.hpp"

#include "base/log.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

// A header value a cookie may come from: tabs and visible ASCII (space to tilde) only.
bool plain_header_value(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The value of the first cookie that sets `gravity`: the text after the first "=" of the part
// before the first ";".
std::optional<std::string> gravity_cookie(const std::vector<std::string_view>& cookies) {
    for (std::string_view cookie : cookies) {
        if (cookie.find("gravity=") == std::string_view::npos) continue;
        const std::string_view pair = cookie.substr(0, cookie.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

net::HttpRequest build_grvt_login_request(std::string_view base, std::string_view api_key) {
    const nlohmann::json body{{"api_key", std::string(api_key)}};
    return net::HttpRequest::post_json(fmt::format("{}{}", base, kGrvtLoginPath),
                                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<std::string, std::string> read_grvt_login_answer(const net::HttpResponse& answer) {
    const std::string status = fmt::format("{} {}", answer.status, answer.reason);
    log::info(kGrvtLogTarget, "Grvt login response status: {}", status);

    std::vector<std::string_view> cookies;
    for (const auto& [name, value] : answer.headers) {
        const bool cookie = net::iequals(name, "Set-Cookie");
        if (cookie) {
            log::debug(kGrvtLogTarget, "Grvt login header: {} = <{} bytes>", name, value.size());
            if (plain_header_value(value)) cookies.push_back(value);
        } else {
            log::debug(kGrvtLogTarget, "Grvt login header: {} = {}", name, value);
        }
    }
    log::debug(kGrvtLogTarget, "Set-Cookie headers count: {}", cookies.size());
    for (std::string_view cookie : cookies) {
        const std::string_view pair = cookie.substr(0, cookie.find(';'));
        const auto eq = pair.find('=');
        const std::string_view name = eq == std::string_view::npos ? pair : pair.substr(0, eq);
        const std::size_t value_length = eq == std::string_view::npos ? 0 : pair.size() - eq - 1;
        log::info(kGrvtLogTarget, "Set-Cookie: {} (value length {})", name, value_length);
    }
    log::info(kGrvtLogTarget, "Grvt login response body length: {}", answer.body.size());

    if (!answer.ok()) return std::unexpected(fmt::format("Grvt login failed ({}): {}", status, answer.body));

    std::optional<std::string> session = gravity_cookie(cookies);
    if (!session) {
        // Some answers carry the session as a bare token in the body instead of a cookie.
        const std::string_view token = trim(answer.body);
        if (token.empty() || answer.body.find(' ') != std::string::npos || answer.body.find('{') != std::string::npos) {
            return std::unexpected(fmt::format("gravity cookie not found. body={}", answer.body));
        }
        session = std::string(token);
    }
    log::info(kGrvtLogTarget, "Grvt login OK, cookie length={}", session->size());
    return std::move(*session);
}

boost::asio::awaitable<std::expected<std::string, std::string>> grvt_login(net::HttpClient client,
                                                                           std::string api_key) {
    net::HttpRequest request = build_grvt_login_request(net::endpoints::base(kGrvtAuthEndpoint), api_key);
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_grvt_login_answer(*answer);
}

}  // namespace tolvek
