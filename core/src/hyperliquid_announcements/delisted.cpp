#include "hyperliquid_announcements/delisted.hpp"

#include "hyperliquid/rest.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

std::expected<std::vector<std::string>, std::string> parse_hyperliquid_delisted_coins(const nlohmann::json& answer) {
    const auto universe = answer.is_object() ? answer.find("universe") : answer.end();
    if (!answer.is_object() || universe == answer.end() || !universe->is_array())
        return std::unexpected(std::string("Hyperliquid meta: missing universe array"));
    std::vector<std::string> coins;
    for (const nlohmann::json& asset : *universe) {
        if (!asset.is_object()) continue;
        const auto delisted = asset.find("isDelisted");
        if (delisted == asset.end() || !delisted->is_boolean() || !delisted->get<bool>()) continue;
        const auto name = asset.find("name");
        if (name == asset.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        coins.push_back(name->get<std::string>());
    }
    return coins;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_hyperliquid_delisted_coins(
    net::HttpClient client) {
    // The perpetuals of the main dex; nlohmann writes the keys in byte order, as the venue expects.
    nlohmann::json body = {{"dex", ""}, {"type", "meta"}};
    auto answer = co_await hyperliquid_info_post(client, std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_hyperliquid_delisted_coins(*answer);
}

}  // namespace tolvek
