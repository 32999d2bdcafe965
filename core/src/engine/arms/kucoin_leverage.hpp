// The leverage set-up of a tab's KuCoin futures sides when its tasks start: 5x cross margin per
// side, one request after the other, each outcome written into the tab's status and the log.
#pragma once

#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::uint32_t kKucoinTabLeverage = 5;

// One KuCoin side of a tab: its contract symbol and its account's credential fields (empty text
// when the account lacks one).
struct KucoinLeverageTarget {
    std::string symbol;
    std::string api_key;
    std::string secret_key;
    std::string passphrase;
};

// "KuCoin {symbol}: レバレッジを 5x (cross) に設定しました" on success,
// "KuCoin {symbol}: レバレッジ設定失敗 — {error}" otherwise.
std::string kucoin_leverage_status(std::string_view symbol, const std::expected<void, std::string>& outcome);

// The job body: one HTTP client for every target; for each target in order, the cross-leverage
// request, a log line ("KuCoin leverage set: {} -> 5x cross (tab {})" or, at warning level,
// "Failed to set KuCoin leverage for {} (tab {}): {}"), then the status of the tab found by id
// under the engine lock (dropped when the tab is gone). A failure ends only its own target;
// nothing is retried. The caller runs it on a thread of its own blocking on the engine's runtime.
boost::asio::awaitable<void> set_kucoin_leverage(EngineStateHandle state, std::uint64_t tab_id,
                                                 std::vector<KucoinLeverageTarget> targets);

}  // namespace tolvek
