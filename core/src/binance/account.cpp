#include "binance/account.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <tuple>

namespace tolvek {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "tolvek_core::binance";
constexpr std::string_view kAccountPath = "/fapi/v2/account";
constexpr std::string_view kPositionRiskPath = "/fapi/v3/positionRisk";
constexpr std::string_view kLeveragePath = "/fapi/v1/leverage";

std::string text_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

awaitable<BinanceBalanceResult> balance_read(net::HttpClient client, std::string api_key, std::string secret) {
    auto answer = co_await binance_signed_get(std::move(client), binance_usdm_rest_base(), std::string(kAccountPath),
                                              std::string(), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return binance_balances_from_account(*answer);
}

awaitable<BinancePositionResult> position_read(net::HttpClient client, std::string api_key, std::string secret) {
    auto answer = co_await binance_signed_get(client, binance_usdm_rest_base(), std::string(kAccountPath),
                                              std::string(), api_key, secret);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    BinancePositionRead read = binance_positions_from_account(*answer);
    if (!read.positions.empty()) {
        // Best effort: without it the positions keep a liquidation price of 0.
        auto risk =
            co_await binance_signed_get(std::move(client), binance_usdm_rest_base(), std::string(kPositionRiskPath),
                                        std::string(), std::move(api_key), std::move(secret));
        if (risk) apply_binance_liquidation_prices(read.positions, *risk);
    }
    co_return read;
}

}  // namespace

std::vector<BalanceEntry> binance_balances_from_account(const nlohmann::json& account) {
    std::vector<BalanceEntry> out;
    if (!account.is_object()) return out;
    auto assets = account.find("assets");
    if (assets == account.end() || !assets->is_array()) return out;
    for (const auto& asset : *assets) {
        const double wallet = json_str_f64(asset, "walletBalance");
        const double unrealized = json_str_f64(asset, "unrealizedProfit");
        if (std::abs(wallet) < kBinanceZeroTolerance && std::abs(unrealized) < kBinanceZeroTolerance) continue;
        BalanceEntry entry;
        entry.currency = text_field(asset, "asset");
        entry.equity = wallet + unrealized;
        entry.available = json_str_f64(asset, "availableBalance");
        entry.unrealized_pnl = unrealized;
        out.push_back(std::move(entry));
    }
    return out;
}

BinancePositionRead binance_positions_from_account(const nlohmann::json& account) {
    BinancePositionRead read;
    if (!account.is_object()) return read;
    auto positions = account.find("positions");
    if (positions == account.end() || !positions->is_array()) return read;
    read.leverages = binance_leverages_from_account(account);
    for (const auto& p : *positions) {
        std::string symbol = text_field(p, "symbol");
        const double leverage = json_str_f64(p, "leverage");
        const double amount = json_str_f64(p, "positionAmt");
        if (std::abs(amount) < kBinanceZeroTolerance) continue;
        PositionEntry entry;
        entry.symbol = std::move(symbol);
        entry.side = amount > 0.0 ? "long" : "short";
        auto isolated = p.find("isolated");
        entry.margin_mode =
            (isolated != p.end() && isolated->is_boolean() && isolated->get<bool>()) ? "isolated" : "crossed";
        entry.size = std::abs(amount);
        entry.entry_price = json_str_f64(p, "entryPrice");
        entry.unrealized_pnl = json_str_f64(p, "unrealizedProfit");
        entry.realized_pnl = 0.0;
        entry.leverage = leverage;
        entry.liquidation_price = 0.0;
        entry.updated_ms = binance_time_field(p, "updateTime");
        read.positions.push_back(std::move(entry));
    }
    return read;
}

void apply_binance_liquidation_prices(std::vector<PositionEntry>& positions, const nlohmann::json& position_risk) {
    if (!position_risk.is_array()) return;
    std::map<std::pair<std::string, std::string>, double> prices;
    for (const auto& p : position_risk) {
        const double amount = json_str_f64(p, "positionAmt");
        if (std::abs(amount) < kBinanceZeroTolerance) continue;
        prices[{text_field(p, "symbol"), amount > 0.0 ? "long" : "short"}] = json_str_f64(p, "liquidationPrice");
    }
    for (auto& position : positions) {
        if (auto it = prices.find({position.symbol, position.side}); it != prices.end())
            position.liquidation_price = it->second;
    }
}

awaitable<BinanceAccountReads> fetch_binance_positions(net::HttpClient client, std::string api_key,
                                                       std::string secret) {
    auto balances = balance_read(client, api_key, secret);
    auto positions = position_read(std::move(client), std::move(api_key), std::move(secret));
    auto [b, p] = co_await (std::move(balances) && std::move(positions));
    co_return BinanceAccountReads(std::move(b), std::move(p));
}

awaitable<std::expected<void, std::string>> set_binance_leverage(net::HttpClient client, std::string api_key,
                                                                 std::string secret, std::string symbol,
                                                                 std::uint32_t leverage) {
    auto answer =
        co_await binance_signed_post(std::move(client), binance_usdm_rest_base(), std::string(kLeveragePath),
                                     binance_leverage_params(symbol, leverage), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    log::info(kLog, "Binance leverage set: {} -> {}x (maxNotionalValue={})", symbol, leverage,
              binance_max_notional_text(*answer));
    co_return std::expected<void, std::string>();
}

}  // namespace tolvek
