// The names of Hyperliquid spot books. A tab side names a spot market by its token ("PURR", or for
// a token listed with a leading "U" such as "UBTC" either that name or "BTC"); the venue names the
// book by a coin "@N". The map is filled from spotMeta answers, only ever added to or corrected, and
// routes book messages back to every name that maps to their coin.
#pragma once

#include "exchange/subscriptions.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvek {

class HyperliquidSpotCoins {
public:
    // Adds the USDC pairs of one spotMeta answer, in `universe` order. A pair counts when its
    // `tokens` array has at least two elements, element 1 is the whole number 0 (USDC), element 0
    // is a whole number below the size of the answer's `tokens` and that token has a text `name`.
    // Its coin is the pair's `name` when that is a text beginning with "@", else "@" and the pair's
    // position. The token name maps to the coin, and so does the name without its first byte when it
    // begins with "U" and has at least two bytes. A later pair replaces an earlier one's mapping of
    // the same name. False, with nothing changed, when `tokens` or `universe` is not an array.
    bool add_spot_meta(const nlohmann::json& spot_meta);

    // The coin ("@N") of a token name, or none.
    std::optional<std::string_view> coin_by_token(std::string_view token) const;
    // Every name that maps to the coin, in the order the names first got it; empty for none.
    std::span<const std::string> names_by_coin(std::string_view coin) const;
    // Names known.
    std::size_t size() const noexcept { return coin_by_token_.size(); }

private:
    void map(const std::string& name, const std::string& coin);

    using Map = std::unordered_map<std::string, std::string, StreamKeyHash, std::equal_to<>>;
    using Names = std::unordered_map<std::string, std::vector<std::string>, StreamKeyHash, std::equal_to<>>;
    Map coin_by_token_;
    Names names_by_coin_;
};

// Fetches spotMeta and adds it to the map (HyperliquidSpotCoins::add_spot_meta). A failed request,
// an answer that is not JSON or one of another shape leaves the map as it was; nothing is logged.
// The client and the map must outlive the operation.
boost::asio::awaitable<void> load_hyperliquid_spot_coins(const net::HttpClient& client, HyperliquidSpotCoins& coins);

}  // namespace tolvek
