// The Hyperliquid engine steps: leverage at tab start, the isolated-margin top-up of liquidation
// avoidance, and the refresher of the open-interest-capped coins and per-coin symbol information.
// Each runs on an OS thread of its own that blocks on the engine's runtime; the engine lock is held
// only for short look-ups and writes, never across a request or a wait.
#pragma once

#include "credentials/credential_store.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvek {

namespace net {
class Runtime;
}

// The leverage set on every Hyperliquid perpetual side when its tab starts.
inline constexpr std::uint32_t kHyperliquidTabLeverage = 5;
// The top-up writes its result and releases the tab this long after the venue's answer.
inline constexpr std::chrono::milliseconds kHyperliquidMarginResultDelay{3000};
// The refresher's pause between the end of one pass and the start of the next.
inline constexpr std::chrono::milliseconds kHyperliquidSymbolInfoPeriod{60000};
// Deadlines of the steps' HTTP clients.
inline constexpr std::chrono::milliseconds kHyperliquidStepConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kHyperliquidStepRequestTimeout{30000};

struct HyperliquidStepTimings {
    std::chrono::milliseconds margin_result_delay = kHyperliquidMarginResultDelay;
    std::chrono::milliseconds symbol_info_period = kHyperliquidSymbolInfoPeriod;
};

// The values in force (the constants above unless a ScopedHyperliquidStepTimings is alive); every
// step reads them when it starts a wait.
HyperliquidStepTimings hyperliquid_step_timings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedHyperliquidStepTimings {
public:
    explicit ScopedHyperliquidStepTimings(HyperliquidStepTimings timings);
    ~ScopedHyperliquidStepTimings();
    ScopedHyperliquidStepTimings(const ScopedHyperliquidStepTimings&) = delete;
    ScopedHyperliquidStepTimings& operator=(const ScopedHyperliquidStepTimings&) = delete;

private:
    HyperliquidStepTimings previous_;
};

// One Hyperliquid perpetual side of a tab: the coin as the tab stores it and the account's key
// (empty when the account has none).
struct HyperliquidLeverageTarget {
    std::string symbol;
    std::string private_key;
    bool operator==(const HyperliquidLeverageTarget&) const = default;
};

// Sets 5x on every target in order, each finished before the next: cross margin unless the coin is
// marked isolated-only in hyperliquid_assets. Each outcome becomes the tab's status ("Hyperliquid
// {coin}: レバレッジを 5x ({mode}) に設定しました" or "Hyperliquid {coin}: レバレッジ設定失敗 — {error}")
// and one engine log line; a failed target does not stop the next; a tab that is gone gets nothing.
boost::asio::awaitable<void> set_hyperliquid_leverage(EngineStateHandle state, std::uint64_t tab_id,
                                                      std::vector<HyperliquidLeverageTarget> targets);
// The job's thread body: runs set_hyperliquid_leverage on the runtime, blocking this (non-worker)
// thread until it ends.
void run_hyperliquid_leverage_job(std::vector<HyperliquidLeverageTarget> targets, std::uint64_t tab_id,
                                  EngineStateHandle state, std::shared_ptr<net::Runtime> runtime);
// Starts that body on a new detached thread and returns at once.
void spawn_hyperliquid_leverage_job(const Engine& engine, std::uint64_t tab_id,
                                    std::vector<HyperliquidLeverageTarget> targets);

// Adds `amount` dollars of isolated margin to the coin's position (is_buy: a long one). The caller
// has set the tab's is_placing. Logs "AddIsolatedMargin OK: ..." or "AddIsolatedMargin failed: ..."
// at once; after the result delay it writes "マージン追加完了: {coin} ${amount}" or "マージン追加失敗:
// {coin} - {error}" into the tab and clears is_placing (nothing when the tab is gone).
boost::asio::awaitable<void> add_hyperliquid_isolated_margin(EngineStateHandle state, std::uint64_t tab_id,
                                                             std::string coin, std::string private_key, double amount,
                                                             bool is_buy);
// Starts the top-up on a new detached thread blocking on the engine's runtime. Without a runtime it
// logs, clears is_placing and starts nothing, so the tab is not left locked.
void spawn_add_hyperliquid_isolated_margin(const Engine& engine, std::uint64_t tab_id, std::string coin,
                                           std::string private_key, double amount, bool is_buy);

// Every pass: the open-interest caps replace hyperliquid_oi_capped, then the meta universe replaces
// hyperliquid_assets; a failed part logs a warning and keeps its old value. The next pass starts
// one period after the previous one ended. Ends within moments of a stop request, also in the middle
// of a request.
boost::asio::awaitable<void> run_hyperliquid_symbol_info_refresher(EngineStateHandle state, std::stop_token stop);
// One pass of it (the refresher's row in the job table), and the client the refresher keeps.
boost::asio::awaitable<void> refresh_hyperliquid_symbol_info(net::HttpClient client, EngineStateHandle state,
                                                             std::stop_token stop);
net::HttpClient hyperliquid_symbol_info_client();

// Whether the refresher is wanted: some account has the exchange "hyperliquid" and a non-empty
// wallet_address.
bool hyperliquid_symbol_info_wanted(const CredentialStore& credentials);

// Reads the accounts as they are now and, when the refresher is wanted, starts it on a new detached
// thread blocking on the engine's runtime until the token is stopped. Gives whether it started.
bool start_hyperliquid_symbol_info_refresher(const Engine& engine, std::stop_token stop);

}  // namespace tolvek
