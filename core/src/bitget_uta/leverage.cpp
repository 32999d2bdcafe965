#include "bitget_uta/leverage.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

Json build_bitget_uta_leverage_body(std::string_view category, std::string_view symbol, std::uint32_t leverage) {
    Json body = Json::object();
    body["category"] = std::string(category);
    body["leverage"] = std::to_string(leverage);
    body["symbol"] = std::string(symbol);
    return body;
}

boost::asio::awaitable<std::expected<void, std::string>> set_bitget_uta_leverage(
    net::HttpClient client, std::string category, std::string symbol, std::string api_key, std::string secret_key,
    std::string passphrase, std::uint32_t leverage) {
    Json body = build_bitget_uta_leverage_body(category, symbol, leverage);
    auto answer = co_await bitget_signed_post(
        std::move(client), fmt::format("{}{}", bitget_rest_base(), kBitgetUtaSetLeveragePath), std::move(api_key),
        std::move(secret_key), std::move(passphrase), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    log::info(kBitgetUtaLogTarget, "Bitget UTA set leverage: {} {} → {}x", category, symbol, leverage);
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
