// Leverage set-up of a tab's futures sides when its tasks start (Binance USD-M and portfolio
// margin, Bybit, Bitget UTA, BingX), the BingX margin-mode check, and the two start-up sweeps that
// set Binance and Bybit leverage once more for every tab a few seconds after the engine starts.
// Every job is one pass over its targets: one request after the other, each outcome logged and (per
// tab jobs) written into the tab's status; a failure ends only its own target and nothing retries.
#pragma once

#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace net {
class HttpClient;
class Runtime;
}  // namespace net

// The leverage every job sets.
inline constexpr std::uint32_t kTabLeverage = 5;

// Total time of one request of the clients the jobs, sweeps and pollers build: a venue that never
// answers fails the request instead of holding a job thread or a poller.
inline stream::Timing kTabTaskRequestTimeout{"tab task request timeout", std::chrono::milliseconds(10000)};
// The sweeps start this long after the engine.
inline stream::Timing kLeverageSweepDelay{"leverage sweep delay", std::chrono::milliseconds(5000)};

// One (account, symbol) of a Binance USD-M (is_pm false) or portfolio-margin (true) account.
struct BinanceLeverageTarget {
    std::string symbol;
    std::string api_key;
    std::string secret_key;
    bool is_pm = false;
    bool operator==(const BinanceLeverageTarget&) const = default;
};

struct BybitLeverageTarget {
    std::string symbol;
    std::string api_key;
    std::string secret_key;
    bool operator==(const BybitLeverageTarget&) const = default;
};

// The product type is the category the leverage is set in.
struct BitgetUtaLeverageTarget {
    std::string product_type;
    std::string symbol;
    std::string api_key;
    std::string secret_key;
    std::string passphrase;
    bool operator==(const BitgetUtaLeverageTarget&) const = default;
};

struct BingxLeverageTarget {
    std::string symbol;
    std::string api_key;
    std::string secret_key;
    bool operator==(const BingxLeverageTarget&) const = default;
};

// One (account, symbol) whose BingX margin mode is read; is_side_a names the side in the warning.
struct MarginModeTarget {
    std::string symbol;
    std::string api_key;
    bool is_side_a = true;
    std::string secret_key;
    bool operator==(const MarginModeTarget&) const = default;
};

// The sides of one tab whose account is of one of `exchange_ids`, side A first: skips a side with
// an empty account id or symbol, a product type exactly "SPOT", an account not in the store, and an
// (account, symbol) already taken (with the product type as part of the key when
// `product_type_in_key`). `make` builds the target from the account and the side (true: A).
// Call with the engine lock held.
using SideTargetMaker = std::function<void(const AccountCredentials& account, bool side_a)>;
void for_each_leverage_side(const EngineState& state, const TabState& tab,
                            const std::vector<std::string_view>& exchange_ids, bool product_type_in_key,
                            const SideTargetMaker& make);

std::vector<BinanceLeverageTarget> binance_leverage_targets(const EngineState& state, const TabState& tab);
std::vector<BybitLeverageTarget> bybit_leverage_targets(const EngineState& state, const TabState& tab);
std::vector<BitgetUtaLeverageTarget> bitget_uta_leverage_targets(const EngineState& state, const TabState& tab);
std::vector<BingxLeverageTarget> bingx_leverage_targets(const EngineState& state, const TabState& tab);
std::vector<MarginModeTarget> bingx_margin_mode_targets(const EngineState& state, const TabState& tab);
// The same over every tab in list order, each key once at its first appearance (the sweeps).
std::vector<BinanceLeverageTarget> binance_leverage_targets(const EngineState& state);
std::vector<BybitLeverageTarget> bybit_leverage_targets(const EngineState& state);

// The client of a job or poller: the request time-out above, bound to 0.0.0.0 (IPv4) when asked.
net::HttpClient tab_task_client(bool ipv4);

// Job bodies: one pass over the targets, each outcome logged in tolvek_core::engine and written
// into the status of the tab with the id (dropped when that tab is gone).
boost::asio::awaitable<void> binance_leverage_job(std::vector<BinanceLeverageTarget> targets, std::uint64_t tab_id,
                                                  EngineStateHandle state);
// Shows the leverage really set: 5, or the lower maximum the venue named.
boost::asio::awaitable<void> bybit_leverage_job(std::vector<BybitLeverageTarget> targets, std::uint64_t tab_id,
                                                EngineStateHandle state);
boost::asio::awaitable<void> bitget_uta_leverage_job(std::vector<BitgetUtaLeverageTarget> targets, std::uint64_t tab_id,
                                                     EngineStateHandle state);
// BingX requests go out on the process-wide BingX client.
boost::asio::awaitable<void> bingx_leverage_job(std::vector<BingxLeverageTarget> targets, std::uint64_t tab_id,
                                                EngineStateHandle state);
// Warns in the tab's status only when the mode is exactly "ISOLATED"; failures are logged only.
boost::asio::awaitable<void> bingx_margin_mode_check_job(std::vector<MarginModeTarget> targets, std::uint64_t tab_id,
                                                         EngineStateHandle state);

// Thread bodies: run the job on the runtime, blocking the calling (non-worker) thread until it ends.
void run_binance_leverage_job(std::vector<BinanceLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                              std::shared_ptr<net::Runtime> runtime);
void run_bybit_leverage_job(std::vector<BybitLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                            std::shared_ptr<net::Runtime> runtime);
void run_bitget_uta_leverage_job(std::vector<BitgetUtaLeverageTarget> targets, std::uint64_t tab_id,
                                 EngineStateHandle state, std::shared_ptr<net::Runtime> runtime);
void run_bingx_leverage_job(std::vector<BingxLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                            std::shared_ptr<net::Runtime> runtime);
void run_bingx_margin_mode_check_job(std::vector<MarginModeTarget> targets, std::uint64_t tab_id,
                                     EngineStateHandle state, std::shared_ptr<net::Runtime> runtime);

// Sets leverage 5 on each target in order (portfolio margin through its own endpoint) with a
// client of its own; a failure is logged ("Failed to set leverage for {}: {}") and the next target
// tried. Nothing is stored. The stop ends it before the next target.
boost::asio::awaitable<void> setup_binance_tab_leverage(std::vector<BinanceLeverageTarget> targets,
                                                        std::stop_token stop = {});

// Sweep bodies: wait kLeverageSweepDelay, collect every Binance (Bybit) (account, symbol) of all
// tabs, and set each once; failures are logged, nothing else ("Failed to set leverage for {}: {}",
// "Failed to set Bybit leverage for {}: {}"). The stop ends the wait (and the sweep) early.
boost::asio::awaitable<void> binance_leverage_sweep(EngineStateHandle state, std::stop_token stop = {});
boost::asio::awaitable<void> bybit_leverage_sweep(EngineStateHandle state, std::stop_token stop = {});
void run_binance_leverage_sweep(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                                std::stop_token stop = {});
void run_bybit_leverage_sweep(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                              std::stop_token stop = {});
// Starts the Binance sweep and then the Bybit sweep, each on an engine thread of its own.
void start_leverage_sweeps(const Engine& engine);

// Starts one job body on an engine thread of its own (Engine::threads, which ends with the engine's
// tasks); logs and starts nothing without a runtime. `what` names the thread.
void start_tab_job(const Engine& engine, std::string what, std::uint64_t tab_id,
                   std::function<void(EngineStateHandle, std::shared_ptr<net::Runtime>)> body);

}  // namespace tolvek
