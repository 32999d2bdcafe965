// The one shared state of the server process, built once by the start-up after the engine has
// started and the tabs were restored, and handed to every request handler and background task.
// Every member that changes carries its own lock, but tick_us, which is atomic. Lock order: the
// state text's lock before the engine lock, the engine lock before trade_configs, trade_configs
// before edge_mark.
#pragma once

#include "base/failure_log.hpp"
#include "base/shared.hpp"
#include "config/asset_notify.hpp"
#include "config/edge_monitor.hpp"
#include "net/broadcast.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvek {

class FrHistoryDb;

// The automation switches of one tab that the tab loop obeys.
struct TabTradeConfig {
    std::uint64_t tab_id = 0;
    double max_pos_value = 0.0;
    double delta_limit_multiplier = 0.0;
    bool auto_trade1_enabled = false;
    bool auto_trade1_close_only = false;
    bool auto_trade2_enabled = false;
    bool auto_trade2_close_only = false;
    bool reverse_stop1_enabled = false;
    bool reverse_stop2_enabled = false;
    bool auto_balancer_enabled = false;

    bool operator==(const TabTradeConfig&) const = default;
};

// The trade_configs entry of a tab, or null when it has none.
const TabTradeConfig* find_trade_config(const std::vector<TabTradeConfig>& configs, std::uint64_t tab_id) noexcept;
TabTradeConfig* find_trade_config(std::vector<TabTradeConfig>& configs, std::uint64_t tab_id) noexcept;

// Failed logins of one client (its key: the IPv4 address, or the /64 prefix of an IPv6 one).
struct LoginAttempt {
    std::chrono::steady_clock::time_point last_attempt;
    std::uint32_t count = 0;
    std::uint32_t lock_level = 0;
};

// Failed logins of every client but this machine together: the instants of those of the last
// hour (those counted before their password was checked included), and when passing the ceiling
// locked them all.
struct LoginCeiling {
    std::deque<std::chrono::steady_clock::time_point> failures;
    std::optional<std::chrono::steady_clock::time_point> locked_since;
};

// One cached answer of the funding-rate comparison. The lock around the cache is held for the
// look-up or the store only, never across a request (no lock is ever held across an await), so a
// plain mutex serves where a task-aware one would otherwise be needed.
// (The board entry of the comparison is tolvek::FrCompareEntry, exchange/funding_board.hpp.)
struct FrCompareCacheEntry {
    std::uint64_t fetched_ms = 0;
    std::string body;
};
using FrCompareCache = std::unordered_map<std::string, FrCompareCacheEntry>;
// Keys the cache holds at most: its keys are query texts, which any client can vary.
inline constexpr std::size_t kFrCompareCacheMaxKeys = 512;

// The running edge-monitor task: stopping the source ends it at its next wait; `ended` is set by
// the task itself when it has returned.
struct EdgeMonitorTask {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    bool finished() const { return ended->load(); }
};

inline constexpr std::size_t kStateBroadcastCapacity = 4;

// The state snapshot's JSON text as last built, which GET /api/state, the feed's first frame and
// the tab loop's broadcast share (state_snapshot_text, loop/state_snapshot.hpp).
struct StateTextCache {
    // Held while a text is built, so that requests that find it out of date together build it
    // once; taken before the engine lock.
    std::mutex lock;
    std::shared_ptr<const std::string> text;  // null until the first build
    std::uint64_t built_at_change = 0;        // the value of `changes` it was built from
    std::chrono::steady_clock::time_point built_at;
    std::uint64_t builds = 0;
    // Moved on by every tab-loop pass and after every request that may change the state.
    std::atomic<std::uint64_t> changes{0};
    // The monotonic clock the text's age is read from (tests fix it).
    std::function<std::chrono::steady_clock::time_point()> steady_now = &std::chrono::steady_clock::now;
};

// A tab whose order sizes a refresh of its order rules set while a side's book had no mid price
// yet: the sides they were set for and the sizes written (api/min_order_refresh.hpp).
struct PresetSizeWait {
    std::uint64_t tab_id = 0;
    std::string symbol_a;
    std::string symbol_b;
    std::string product_type_a;
    std::string product_type_b;
    double size1 = 0.0;
    double size2 = 0.0;
};

struct AppState {
    Engine engine;
    Shared<std::vector<TabTradeConfig>> trade_configs;
    Shared<FrCompareCache> fr_compare_cache;
    // The boards' failures per venue pair: the pages poll every pair every few seconds, so a pair
    // whose venues cannot be reached logs its first failure, then a line a minute, then its end.
    FailureLogs fr_compare_failures{"tolvek_server", kFrCompareCacheMaxKeys, log::Level::error};
    net::HttpClient http_client;
    net::Broadcast<std::string> state_tx{kStateBroadcastCapacity};
    StateTextCache state_text;
    // Session token to the time it was issued (now_ms()); a session ends 7 days after its issue, or
    // when kMaxSessions newer ones were opened after it.
    Shared<std::unordered_map<std::string, std::uint64_t>> sessions;
    Shared<std::unordered_map<std::string, LoginAttempt>> login_attempts;
    // Taken inside login_attempts' lock, never alone before it.
    Shared<LoginCeiling> login_ceiling;
    std::shared_ptr<Shared<EdgeMonitorConfig>> edge_monitor_settings;
    Shared<std::optional<EdgeMonitorTask>> edge_monitor_task;
    Shared<std::unordered_map<std::uint64_t, std::optional<double>>> edge_mark;
    std::shared_ptr<Shared<AssetNotifyConfig>> asset_notify_settings;
    std::shared_ptr<FrHistoryDb> fr_history_db;  // null: the feature is off for this run
    // At most one per tab; taken after the engine lock.
    Shared<std::vector<PresetSizeWait>> preset_size_waits;
    std::atomic<std::uint64_t> tick_us{0};
    std::chrono::steady_clock::time_point started_at;
    // Serialises the configuration write-backs (api/config_writeback.hpp); taken before the engine
    // lock, held over the file's read and write.
    std::mutex config_write_lock;
    // Held from the copy of the credential store to the end of its save, so that saves land in the
    // order their copies were taken and an older copy never replaces a newer file; taken before
    // the engine lock.
    std::mutex credentials_write_lock;
};

using AppStateHandle = std::shared_ptr<AppState>;

// What the start-up builds the state from (steps 13 to 17 of the start-up).
struct AppStateParts {
    Engine engine;
    std::vector<TabTradeConfig> trade_configs;
    net::HttpClient http_client;
    EdgeMonitorConfig edge_monitor;
    AssetNotifyConfig asset_notify;
    std::shared_ptr<FrHistoryDb> fr_history_db;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

// The application state in one piece, with every table empty and tick_us 0.
AppStateHandle make_app_state(AppStateParts parts);
// The same from default parts: a fresh engine state, no trade database (tests and tools).
AppStateHandle make_app_state();

// The User-Agent of the shared HTTP client.
inline constexpr std::string_view kSharedClientUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

}  // namespace tolvek
