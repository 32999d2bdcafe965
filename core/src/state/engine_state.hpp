// The engine handle, the state behind the engine lock, and the live state of one tab with its
// status history.
#pragma once

#include "base/shared.hpp"
#include "base/task_threads.hpp"
#include "config/trade_defaults.hpp"
#include "credentials/credential_store.hpp"
#include "delisting/records.hpp"
#include "exchange/exchange.hpp"
#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/circuit_breaker.hpp"
#include "state/venue_records.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Asio stays out of this widely included header: Engine::start only names its coroutine type.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tolvek {

class TradeDb;
struct EngineStartOptions;  // engine/engine_start.hpp

namespace net {
class Runtime;
}

inline constexpr std::size_t kStatusHistoryLimit = 20;
inline constexpr std::string_view kIdleStatus = "待機中";

// One entry of a tab's status history.
struct StatusEntry {
    std::string text;
    std::uint64_t ms = 0;
    bool operator==(const StatusEntry&) const = default;
};

// The live state of one tab. A default-constructed tab is the starting point of every new tab;
// the caller sets `id` before inserting it.
struct TabState {
    std::uint64_t id = 0;
    std::string token = "BTC";  // base token; also the tab's name
    std::string account_id_a;
    std::string account_id_b;
    std::string exchange_type_a;  // venue id used for a side that has no account
    std::string exchange_type_b;
    std::string symbol_a = "BTC_USDT_Perp";
    std::string symbol_b = "BTCUSDT";
    std::string product_type_a = "USDT-FUTURES";
    std::string product_type_b = "USDT-FUTURES";
    std::string page = "pro";
    std::string memo;

    double size1 = 0.0;  // order size of edge 1 and edge 2
    double size2 = 0.0;
    double threshold1 = 0.3;  // automatic-entry thresholds, in percent
    double threshold2 = 0.3;
    bool auto_trade1_enabled = false;
    bool auto_trade1_close_only = false;
    bool auto_trade2_enabled = false;
    bool auto_trade2_close_only = false;
    bool reverse_stop1_enabled = false;
    bool reverse_stop2_enabled = false;
    double reverse_stop1_threshold = 0.0;
    double reverse_stop2_threshold = 0.0;

    LegBook book_a;
    LegBook book_b;
    FundingInfo funding_a;
    FundingInfo funding_b;
    std::vector<FundingSettlement> funding_history_a;
    std::vector<FundingSettlement> funding_history_b;

    double min_order_qty_a = 0.0;  // 0 = unknown
    double min_order_qty_b = 0.0;
    double min_notional_a = 0.0;
    double min_notional_b = 0.0;
    double qty_step_a = 0.0;
    double qty_step_b = 0.0;
    double contract_multiplier_a = 1.0;  // base units per order unit (KuCoin perpetuals)
    double contract_multiplier_b = 1.0;
    bool symbol_a_valid = true;  // false when the side's instrument rules could not be fetched
    bool symbol_b_valid = true;
    // The last fetch of the side's rules got no answer from the venue (no connection, time-out):
    // the symbol was not checked, which is not the same as a symbol the venue does not list.
    bool symbol_a_unreachable = false;
    bool symbol_b_unreachable = false;

    std::string status = std::string(kIdleStatus);  // changed only through set_status
    std::uint64_t status_updated_ms = 0;
    std::deque<StatusEntry> status_history;  // oldest first, at most kStatusHistoryLimit
    std::string liq_avoid_status;            // last liquidation-avoidance status text

    bool is_placing = false;          // a pair order, balancer run or margin top-up is in flight
    bool margin_add_pending = false;  // an isolated-margin top-up is under way
    std::uint64_t last_order_ms = 0;
    std::uint64_t last_trade_ms = 0;
    std::uint32_t pos_check_misses = 0;
    bool pos_check_pending = false;
    std::uint32_t single_side_count = 0;
    std::uint64_t generation = 0;  // bumped at every restart of the tab's market data

    bool operator==(const TabState&) const = default;
};

// Whether an account's balances and positions last came from its private stream.
struct AccountWsFlags {
    bool bal_from_ws = false;
    bool pos_from_ws = false;
    bool operator==(const AccountWsFlags&) const = default;
};

// An account's last fetch or login error.
struct FetchError {
    std::uint64_t ms = 0;
    std::string text;
    bool operator==(const FetchError&) const = default;
};

// Where each tab id sits in EngineState::tabs: a cache, checked on every hit and rebuilt when it
// misses, so that code that edits `tabs` directly never makes it wrong. Copies and comparisons of
// the state ignore it.
struct TabSlots {
    mutable std::unordered_map<std::uint64_t, std::size_t> slot;
    bool operator==(const TabSlots&) const noexcept { return true; }
};

// Everything behind the engine lock. The restriction tables of SymbolBlocks are direct members.
// Per-account maps are keyed by account id and get an entry on the account's first data or error.
struct EngineState : SymbolBlocks {
    std::vector<TabState> tabs = default_tabs();  // display order; found by id
    std::uint64_t next_tab_id = 2;
    CredentialStore credentials;  // loaded at engine start; empty here

    std::map<std::string, std::string> grvt_sessions;  // GRVT session cookie values (secrets)
    std::map<std::string, std::vector<BalanceEntry>> balances;
    std::map<std::string, std::vector<PositionEntry>> positions;
    std::map<std::string, AccountWsFlags> from_ws;  // absent: both false
    std::map<std::string, std::map<std::string, PmAssetBalance>> binance_pm_balance_parts;
    std::map<std::string, std::map<std::string, double>> symbol_leverages;
    std::map<std::string, std::map<std::string, double>> binance_income;  // symbol -> realized profit
    std::map<std::string, FetchError> fetch_errors;
    std::map<std::string, std::string> position_mode_warnings;

    std::map<std::string, CircuitBreaker> circuit_breakers;  // by exchange id

    std::map<std::string, HyperliquidSymbolInfo> hyperliquid_assets;      // by coin
    std::map<std::string, std::deque<CoinwPremiumSample>> coinw_funding;  // by CoinW key, oldest first
    std::map<std::string, CoinwContractInfo> coinw_lot_sizes;             // by CoinW instrument name

    double usdjpy_rate = 0.0;  // JPY per USD; 0 until received
    std::uint64_t usdjpy_updated_ms = 0;
    double usdtwd_rate = 0.0;  // TWD per USD; 0 until received
    std::uint64_t usdtwd_updated_ms = 0;

    // Settings, copied in from the configuration file at start-up.
    std::string webhook_url;  // empty: no message
    std::string error_webhook_url;
    std::string display_timezone = "Asia/Tokyo";
    TradeDefaults trade_defaults;
    std::uint32_t kucoin_depth_display_count = 25;
    std::uint32_t single_side_abort_count = 0;  // 0 = never stop
    bool restore_auto_on_restart = false;
    bool block_announced_delisting = true;

    // The first tab with the id, or null (a missing tab counts as deleted meanwhile). Constant time
    // while `tabs` keeps its order; a miss looks at every tab once.
    TabState* find_tab(std::uint64_t id) noexcept;
    const TabState* find_tab(std::uint64_t id) const noexcept;

    TabSlots tab_slots;  // find_tab's cache

    // One default tab with id 1.
    static std::vector<TabState> default_tabs();

    // The engine state of a new engine start, behind a new (unlocked) engine lock: the defaults
    // above with the credential store loaded and the environment's older credentials migrated
    // into it (load_credentials_with_migration, state/engine_bootstrap.hpp). Never fails.
    static std::shared_ptr<Shared<EngineState>> create();

    bool operator==(const EngineState&) const = default;
};

// The only way a tab's status changes; call it under the engine lock. A text equal to the newest
// history entry only moves the time; otherwise it is appended and the history kept to 20 entries.
void set_status(TabState& tab, std::string_view text);

// The venue's symbol for a base token ("eth" on Okx gives "ETH-USDT-SWAP"). The product type
// matters only for the Bitget venues ("USDC-FUTURES" gives the PERP form).
std::string symbol_for_token(ExchangeType venue, std::string_view token, std::string_view product_type);

// The shared, reference-counted handle of the state behind the engine lock.
using EngineStateHandle = std::shared_ptr<Shared<EngineState>>;

// The venue a tab side trades on, from a state the caller has locked: the account's exchange when
// the account id is set (none when the account is unknown), else the side's exchange-type text.
std::optional<ExchangeType> side_exchange(const EngineState& state, const std::string& account_id,
                                          std::string_view exchange_type);

// The record of one side: side A (true) or side B (false).
inline LegBook& side_book(TabState& tab, bool side_a) noexcept {
    return side_a ? tab.book_a : tab.book_b;
}
inline FundingInfo& side_funding(TabState& tab, bool side_a) noexcept {
    return side_a ? tab.funding_a : tab.funding_b;
}

// Calls fn(TabState&, bool side_a) for every subscriber whose tab still exists (a removed tab is
// skipped). Stream frame handlers write through this, under the engine lock, so that they touch only
// the sides subscribed to the frame's key.
// Each subscriber's tab is looked up through its slot hint first, so a frame costs O(subscribers).
template <class Fn>
void for_each_subscribed_side(EngineState& state, const std::vector<Subscriber>& subscribers, Fn&& fn) {
    for (const Subscriber& s : subscribers) {
        TabState* tab = nullptr;
        if (s.slot_hint < state.tabs.size() && state.tabs[s.slot_hint].id == s.tab_id) {
            tab = &state.tabs[s.slot_hint];
        } else {
            tab = state.find_tab(s.tab_id);
            if (tab == nullptr) continue;
            s.slot_hint = static_cast<std::uint32_t>(tab - state.tabs.data());
        }
        fn(*tab, s.side);
    }
}

// Shared stream per (venue, spot flag).
using StreamChannelKey = std::pair<ExchangeType, bool>;
using StreamChannels = std::map<StreamChannelKey, net::UnboundedSender<StreamCommand>>;

// Starts one long-running engine thread: the name, and the body that gets the stop token. False
// when the thread did not start.
using ThreadStarter = std::function<bool(std::string name, std::function<void(std::stop_token)> body)>;

// The engine handle. Every member is a shared reference: a job takes its own copies of the members
// it needs. The stream-channel lock is never held together with the engine lock.
struct Engine {
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    std::shared_ptr<net::Runtime> runtime;  // the engine's multi-threaded runtime
    std::shared_ptr<Shared<StreamChannels>> stream_channels = std::make_shared<Shared<StreamChannels>>();
    std::shared_ptr<TradeDb> trade_db;  // null when the trade database did not open
    // The stream and account threads; stop_engine_tasks (engine/streams.hpp) ends them.
    std::shared_ptr<TaskThreads> threads = std::make_shared<TaskThreads>();
    // Where the engine's background and account threads are started; null: on `threads`. Tests put
    // a recorder here.
    ThreadStarter thread_starter;

    // Starts a thread through thread_starter, or on `threads` when there is none.
    bool start_thread(std::string name, std::function<void(std::stop_token)> body) const;

    // Builds the engine and sets everything running that it needs before the first tab or request:
    // state and credentials, GRVT logins, the runtime, the trade database, the delisting registry
    // and the background threads. Defined with its options in engine/engine_start.hpp.
    static boost::asio::awaitable<Engine, boost::asio::any_io_executor> start();
    static boost::asio::awaitable<Engine, boost::asio::any_io_executor> start(EngineStartOptions options);
};

}  // namespace tolvek
