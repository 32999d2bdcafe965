#include "binance_pm/account.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>

namespace tolvek {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "tolvek_core::binance_pm";
constexpr std::string_view kBalancePath = "/papi/v1/balance";
constexpr std::string_view kPositionRiskPath = "/papi/v1/um/positionRisk";
constexpr std::string_view kAccountPath = "/papi/v1/um/account";
constexpr std::string_view kLeveragePath = "/papi/v1/um/leverage";

std::string text_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

awaitable<BinanceBalanceResult> pm_balance_read(std::shared_ptr<Shared<EngineState>> state, std::string account_id,
                                                net::HttpClient client, std::string api_key, std::string secret) {
    auto answer = co_await binance_signed_get(std::move(client), binance_pm_rest_base(), std::string(kBalancePath),
                                              std::string(), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto guard = state->lock();
    co_return apply_binance_pm_balance_answer(*guard, account_id, *answer);
}

awaitable<BinancePositionResult> pm_position_read(net::HttpClient client, std::string api_key, std::string secret) {
    auto risk_request = binance_signed_get(client, binance_pm_rest_base(), std::string(kPositionRiskPath),
                                           std::string(), api_key, secret);
    auto account_request = binance_signed_get(std::move(client), binance_pm_rest_base(), std::string(kAccountPath),
                                              std::string(), std::move(api_key), std::move(secret));
    auto [risk, account] = co_await (std::move(risk_request) && std::move(account_request));
    if (!risk) co_return std::unexpected(std::move(risk.error()));
    auto positions = binance_pm_positions_from_risk(*risk);
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    BinancePositionRead read;
    read.positions = std::move(*positions);
    // The leverage map is a convenience: a failed account request leaves it empty, silently.
    if (account) read.leverages = binance_leverages_from_account(*account);
    co_return read;
}

}  // namespace

std::vector<BalanceEntry> rebuild_binance_pm_balances(EngineState& state, const std::string& account_id) {
    // The asset map iterates in byte order of the asset, which is the order of the list.
    std::vector<BalanceEntry> list;
    if (auto parts = state.binance_pm_balance_parts.find(account_id); parts != state.binance_pm_balance_parts.end()) {
        for (const auto& [asset, b] : parts->second) {
            BalanceEntry entry;
            entry.currency = asset;
            entry.equity = b.cross_margin_total + b.um_wallet_balance + b.um_unrealized_pnl + b.cm_wallet_balance +
                           b.cm_unrealized_pnl;
            entry.available = b.cross_margin_free + b.um_cross_wallet + b.cm_cross_wallet;
            entry.unrealized_pnl = b.um_unrealized_pnl + b.cm_unrealized_pnl;
            if (std::abs(entry.equity) < kBinanceZeroTolerance && std::abs(entry.available) < kBinanceZeroTolerance &&
                std::abs(entry.unrealized_pnl) < kBinanceZeroTolerance)
                continue;
            list.push_back(std::move(entry));
        }
    }
    state.balances[account_id] = list;
    return list;
}

std::expected<std::vector<BalanceEntry>, std::string> apply_binance_pm_balance_answer(EngineState& state,
                                                                                      const std::string& account_id,
                                                                                      const nlohmann::json& answer) {
    if (!answer.is_array()) return std::unexpected(std::string("BinancePM: /papi/v1/balance response is not array"));
    auto& assets = state.binance_pm_balance_parts[account_id];
    for (const auto& element : answer) {
        std::string asset = text_field(element, "asset");
        if (asset.empty()) continue;
        PmAssetBalance& b = assets[asset];
        const double free = json_str_f64(element, "crossMarginFree");
        b.cross_margin_total = free + json_str_f64(element, "crossMarginLocked");
        b.cross_margin_free = free;
        b.um_wallet_balance = json_str_f64(element, "umWalletBalance");
        b.um_unrealized_pnl = json_str_f64(element, "umUnrealizedPNL");
        b.cm_wallet_balance = json_str_f64(element, "cmWalletBalance");
        b.cm_unrealized_pnl = json_str_f64(element, "cmUnrealizedPNL");
    }
    return rebuild_binance_pm_balances(state, account_id);
}

std::expected<std::vector<PositionEntry>, std::string> binance_pm_positions_from_risk(const nlohmann::json& answer) {
    if (!answer.is_array()) return std::unexpected(std::string("BinancePM: positionRisk response is not array"));
    std::vector<PositionEntry> out;
    for (const auto& p : answer) {
        const double amount = json_str_f64(p, "positionAmt");
        if (std::abs(amount) < kBinanceZeroTolerance) continue;
        PositionEntry entry;
        entry.symbol = text_field(p, "symbol");
        entry.side = amount > 0.0 ? "long" : "short";
        entry.margin_mode = "crossed";
        entry.size = std::abs(amount);
        entry.entry_price = json_str_f64(p, "entryPrice");
        entry.unrealized_pnl = json_str_f64(p, "unRealizedProfit");
        entry.realized_pnl = 0.0;
        entry.leverage = json_str_f64(p, "leverage");
        entry.liquidation_price = json_str_f64(p, "liquidationPrice");
        entry.updated_ms = binance_time_field(p, "updateTime");
        out.push_back(std::move(entry));
    }
    return out;
}

awaitable<BinanceAccountReads> fetch_binance_pm_positions(std::shared_ptr<Shared<EngineState>> state,
                                                          std::string account_id, net::HttpClient client,
                                                          std::string api_key, std::string secret) {
    auto balances = pm_balance_read(std::move(state), std::move(account_id), client, api_key, secret);
    auto positions = pm_position_read(std::move(client), std::move(api_key), std::move(secret));
    auto [b, p] = co_await (std::move(balances) && std::move(positions));
    co_return BinanceAccountReads(std::move(b), std::move(p));
}

awaitable<std::expected<void, std::string>> set_binance_pm_leverage(net::HttpClient client, std::string api_key,
                                                                    std::string secret, std::string symbol,
                                                                    std::uint32_t leverage) {
    auto answer =
        co_await binance_signed_post(std::move(client), binance_pm_rest_base(), std::string(kLeveragePath),
                                     binance_leverage_params(symbol, leverage), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    log::info(kLog, "BinancePM leverage set: {} -> {}x (maxNotionalValue={})", symbol, leverage,
              binance_max_notional_text(*answer));
    co_return std::expected<void, std::string>();
}

}  // namespace tolvek
