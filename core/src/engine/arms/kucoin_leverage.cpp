/*
 * Sends the cross-leverage request for a tab's KuCoin targets one after another over one client,
 * and reports each outcome to the log and the tab.
 */
#include "engine/arms/kucoin_leverage.hpp"

#include "base/log.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "kucoin/leverage.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

std::string kucoin_leverage_status(std::string_view symbol, const std::expected<void, std::string>& outcome) {
    // The 5x is written out here, while the request uses kKucoinTabLeverage, so the two must be
    // changed together.
    if (outcome) return fmt::format("KuCoin {}: レバレッジを 5x (cross) に設定しました", symbol);
    return fmt::format("KuCoin {}: レバレッジ設定失敗 — {}", symbol, outcome.error());
}

boost::asio::awaitable<void> set_kucoin_leverage(EngineStateHandle state, std::uint64_t tab_id,
                                                 std::vector<KucoinLeverageTarget> targets) {
    const net::HttpClient client = tab_task_client(false);
    for (KucoinLeverageTarget& target : targets) {
        // The credentials are moved out because a target is used once; the symbol isn't, as the
        // log and status still need it.
        auto outcome =
            co_await kucoin_change_cross_leverage(client, target.symbol, kKucoinTabLeverage, std::move(target.api_key),
                                                  std::move(target.secret_key), std::move(target.passphrase));
        if (outcome)
            log::info(kLog, "KuCoin leverage set: {} -> {}x cross (tab {})", target.symbol, kKucoinTabLeverage, tab_id);
        else
            log::warn(kLog, "Failed to set KuCoin leverage for {} (tab {}): {}", target.symbol, tab_id,
                      outcome.error());
        const std::string status = kucoin_leverage_status(target.symbol, outcome);
        // Locked after the await and released at the end of the round, so no request runs under
        // the engine lock.
        auto guard = state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) set_status(*tab, status);
    }
}

}  // namespace tolvek
