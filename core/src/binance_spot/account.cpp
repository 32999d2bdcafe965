#include "binance_spot/account.hpp"

#include "binance_common/rest.hpp"
#include "json/accessors.hpp"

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

}  // namespace tolvek
