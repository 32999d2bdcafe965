#include "bybit/leverage.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bybit/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {

namespace {

constexpr std::string_view kMaxLeverageMarker = "maxLeverage [";

bool accepted(std::int64_t code) {
    return code == 0 || code == kBybitLeverageNotModified;
}

}  // namespace

std::optional<std::uint32_t> parse_bybit_max_leverage(std::string_view message) {
    const auto marker = message.find(kMaxLeverageMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view rest = message.substr(marker + kMaxLeverageMarker.size());
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parse_u32_decimal(rest.substr(0, close));
}

std::string build_bybit_leverage_body(std::string_view symbol, std::uint32_t leverage) {
    const std::string text = std::to_string(leverage);
    nlohmann::json body = nlohmann::json::object();
    body["buyLeverage"] = text;
    body["category"] = "linear";
    body["sellLeverage"] = text;
    body["symbol"] = symbol;
    return body.dump();
}

boost::asio::awaitable<std::expected<std::pair<std::int64_t, std::string>, std::string>> bybit_post_set_leverage(
    net::HttpClient client, std::string symbol, std::string api_key, std::string api_secret, std::uint32_t leverage) {
    std::string body = build_bybit_leverage_body(symbol, leverage);
    auto answer = co_await bybit_signed_post(std::move(client), std::string(kBybitSetLeveragePath), std::move(body),
                                             std::move(api_key), std::move(api_secret));
    if (!answer) co_return std::unexpected(answer.error());
    BybitRetStatus status = read_bybit_ret(*answer);
    co_return std::pair<std::int64_t, std::string>(status.code, std::move(status.message));
}

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> set_bybit_leverage(
    net::HttpClient client, std::string symbol, std::string api_key, std::string api_secret, std::uint32_t leverage) {
    auto first = co_await bybit_post_set_leverage(client, symbol, api_key, api_secret, leverage);
    if (!first) co_return std::unexpected(first.error());
    const auto& [code, message] = *first;
    if (accepted(code)) {
        log::info(kBybitLogTarget, "Bybit leverage set: {} -> {}x", symbol, leverage);
        co_return leverage;
    }

    const auto max = parse_bybit_max_leverage(message);
    if (!max || *max == 0 || *max >= leverage) {
        co_return std::unexpected(fmt::format("Bybit set-leverage failed: retCode={} retMsg={}", code, message));
    }

    log::warn(kBybitLogTarget, "Bybit leverage {}x exceeds max for {}, retrying with {}x", leverage, symbol, *max);
    auto second = co_await bybit_post_set_leverage(client, symbol, api_key, api_secret, *max);
    if (!second) co_return std::unexpected(second.error());
    if (accepted(second->first)) {
        log::info(kBybitLogTarget, "Bybit leverage set: {} -> {}x (max)", symbol, *max);
        co_return *max;
    }
    co_return std::unexpected(
        fmt::format("Bybit set-leverage retry failed: retCode={} retMsg={}", second->first, second->second));
}

}  // namespace tolvek
