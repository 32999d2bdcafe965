#include "hyperliquid/spot_coins.hpp"

#include "hyperliquid/rest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// A JSON whole number that is not negative; a number with a fraction or exponent part is none.
std::optional<std::uint64_t> whole(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

bool HyperliquidSpotCoins::add_spot_meta(const Json& spot_meta) {
    if (!spot_meta.is_object()) return false;
    auto tokens = spot_meta.find("tokens");
    auto universe = spot_meta.find("universe");
    if (tokens == spot_meta.end() || universe == spot_meta.end() || !tokens->is_array() || !universe->is_array())
        return false;

    std::size_t position = 0;
    for (const Json& pair : *universe) {
        const std::size_t index = position++;
        if (!pair.is_object()) continue;
        auto pair_tokens = pair.find("tokens");
        if (pair_tokens == pair.end() || !pair_tokens->is_array() || pair_tokens->size() < 2) continue;
        if (whole((*pair_tokens)[1]) != std::optional<std::uint64_t>(0)) continue;
        const auto base = whole((*pair_tokens)[0]);
        if (!base || *base >= tokens->size()) continue;
        const Json& token = (*tokens)[static_cast<std::size_t>(*base)];
        if (!token.is_object()) continue;
        auto name = token.find("name");
        if (name == token.end() || !name->is_string()) continue;
        const auto& token_name = name->get_ref<const std::string&>();

        std::string coin;
        auto pair_name = pair.find("name");
        if (pair_name != pair.end() && pair_name->is_string() &&
            pair_name->get_ref<const std::string&>().starts_with('@'))
            coin = pair_name->get<std::string>();
        else
            coin = "@" + std::to_string(index);

        map(token_name, coin);
        if (token_name.size() >= 2 && token_name.front() == 'U') map(token_name.substr(1), coin);
    }
    return true;
}

void HyperliquidSpotCoins::map(const std::string& name, const std::string& coin) {
    auto [it, added] = coin_by_token_.try_emplace(name, coin);
    if (!added) {
        if (it->second == coin) return;
        // The name moves to another coin: books of the old coin no longer reach it.
        auto old = names_by_coin_.find(it->second);
        if (old != names_by_coin_.end()) {
            std::erase(old->second, name);
            if (old->second.empty()) names_by_coin_.erase(old);
        }
        it->second = coin;
    }
    names_by_coin_[coin].push_back(name);
}

std::optional<std::string_view> HyperliquidSpotCoins::coin_by_token(std::string_view token) const {
    auto it = coin_by_token_.find(token);
    if (it == coin_by_token_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::span<const std::string> HyperliquidSpotCoins::names_by_coin(std::string_view coin) const {
    auto it = names_by_coin_.find(coin);
    if (it == names_by_coin_.end()) return {};
    return it->second;
}

boost::asio::awaitable<void> load_hyperliquid_spot_coins(const net::HttpClient& client, HyperliquidSpotCoins& coins) {
    auto answer = co_await fetch_hyperliquid_spot_meta(client);
    if (answer) coins.add_spot_meta(*answer);
}

}  // namespace tolvek
