#include "binance_spot/account.hpp"

#include "binance_common/rate_usage.hpp"
#include "binance_common/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

// Totals closer to zero than this are no holding.
constexpr double kSpotDustThreshold = 1e-12;

}  // namespace

AccountSnapshot binance_spot_account_snapshot(const nlohmann::json& answer) {
    AccountSnapshot snapshot;
    if (!answer.is_object()) return snapshot;
    auto balances = answer.find("balances");
    if (balances == answer.end() || !balances->is_array()) return snapshot;
    for (const auto& element : *balances) {
        const double free = json_str_f64(element, "free");
        const double total = free + json_str_f64(element, "locked");
        if (std::fabs(total) < kSpotDustThreshold) continue;
        BalanceEntry entry;
        if (element.is_object())
            if (auto asset = element.find("asset"); asset != element.end() && asset->is_string())
                entry.currency = asset->get<std::string>();
        entry.equity = total;
        entry.available = free;
        snapshot.balances.push_back(std::move(entry));
    }
    return snapshot;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_binance_spot_account(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret) {
    auto answer =
        co_await binance_signed_get(std::move(client), binance_spot_rest_base(), std::string(kBinanceSpotAccountPath),
                                    std::string(kBinanceSpotAccountParams), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return binance_spot_account_snapshot(*answer);
}

// ---- Coin wallet status ----

ChainFlags read_binance_coin_config(const nlohmann::json& answer, std::string_view coin) {
    ChainFlags flags;
    if (!answer.is_array()) return flags;
    auto boolean_of = [](const nlohmann::json& object, std::string_view key) -> std::optional<bool> {
        const nlohmann::json& value = json_member(object, key);
        if (!value.is_boolean()) return std::nullopt;
        return value.get<bool>();
    };
    for (const nlohmann::json& entry : answer) {
        if (json_text(json_member(entry, "coin")) != std::optional<std::string_view>(coin)) continue;
        flags.withdraw = boolean_of(entry, "withdrawAllEnable");
        flags.deposit = boolean_of(entry, "depositAllEnable");
        break;
    }
    return flags;
}

boost::asio::awaitable<CoinWalletStatus> fetch_binance_coin_status(net::HttpClient client, std::string coin,
                                                                   std::optional<ApiKeyPair> keys) {
    CoinWalletStatus row;
    const std::string base = binance_spot_rest_base();
    const QueryParams symbol = {{"symbol", coin + "USDT"}};
    net::HttpRequest request = net::HttpRequest::get(public_query_url(base, "/api/v3/exchangeInfo", symbol));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (answer) {
        record_binance_rate_limit("/api/v3/exchangeInfo", answer->headers);
        const auto document = decode_public_body(answer->body);
        if (document) {
            const nlohmann::json& symbols = json_member(*document, "symbols");
            row.spot_available = symbols.is_array() && !symbols.empty();
        }
    }
    if (!keys) co_return row;
    auto config = co_await binance_signed_get(client, base, "/sapi/v1/capital/config/getall",
                                              "coin=" + net::percent_encode(coin), keys->api_key, keys->secret_key);
    if (config) {
        const ChainFlags flags = read_binance_coin_config(*config, coin);
        row.withdraw_enabled = flags.withdraw;
        row.deposit_enabled = flags.deposit;
    }
    co_return row;
}

}  // namespace tolvek
