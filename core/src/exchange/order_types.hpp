// The arguments and the result of one order of one leg, as the venue-wide order operation takes
// and gives them.
#pragma once

#include "base/shared.hpp"
#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

struct EngineState;

// The order type that asks an arm offering one for an IOC limit order; compared exactly, so any
// other text ("LIMIT_IOC", "limit", "limit_ioc ") is a market order.
inline constexpr std::string_view kLimitIocOrderType = "limit_ioc";

// One order. An aggregate: inside a coroutine build it into a named local before awaiting with it.
struct OrderRequest {
    ExchangeType exchange = ExchangeType::Bybit;  // always set by the caller; the operation matches on it
    // The account; arms read their fields by name, an absent field reads as the empty text.
    std::shared_ptr<const AccountCredentials> credentials;
    // The caller's client (a shared handle); the BingX arm uses its own client instead.
    net::HttpClient client;
    // Read only by the CoinW arm.
    std::shared_ptr<Shared<EngineState>> engine;
    std::string symbol;  // the venue's symbol of the leg as the tab stores it
    bool is_buy = true;
    double quantity = 0.0;  // base units, as the caller sized it
    bool reduce_only = false;
    std::string order_type = "market";          // "market" or "limit_ioc" (compared exactly)
    std::string margin_mode = "crossed";        // read by the Bitget classic futures, OKX and CoinW arms
    std::string product_type = "USDT-FUTURES";  // "USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES" or "SPOT"
    // The account's GRVT session cookie value; an empty text counts as absent.
    std::optional<std::string> grvt_cookie;
};

// The venue's answer as untyped JSON, or one English message text.
using OrderResponse = std::expected<nlohmann::json, std::string>;

}  // namespace tolvek
