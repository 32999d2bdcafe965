#include "kucoin/leverage.hpp"

#include "base/log.hpp"
#include "kucoin/rest.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

nlohmann::json build_kucoin_leverage_body(std::string_view symbol, std::uint32_t leverage) {
    nlohmann::json body = nlohmann::json::object();
    body["leverage"] = std::to_string(leverage);
    body["symbol"] = symbol;
    return body;
}

boost::asio::awaitable<std::expected<void, std::string>> kucoin_change_cross_leverage(
    net::HttpClient client, std::string symbol, std::uint32_t leverage, std::string api_key, std::string secret_key,
    std::string passphrase) {
    nlohmann::json body = build_kucoin_leverage_body(symbol, leverage);
    auto reply =
        co_await kucoin_signed_post(std::move(client), std::move(api_key), std::move(secret_key), std::move(passphrase),
                                    std::string(kKucoinCrossLeveragePath), std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    log::info(kKucoinLogTarget, "KuCoin set leverage (cross): {} → {}x", symbol, leverage);
    co_return std::expected<void, std::string>();
}

}  // namespace tolvek
