// The long-running tasks of one exchange account: the REST poller that stores the account's
// snapshot on a fixed interval, the Binance income task that works out the realized profit of the
// open positions, and the one-shot GRVT session login. Each spawner starts its task on an engine
// thread (Engine::start_thread) and returns at once.
//
// Tasks follow the account: a spawner reads the account's credential generation once, and the
// task ends at the start of a pass when the account is gone or was saved again (a newer
// generation), so that a save replaces the account's tasks instead of adding a second set and the
// keys of a deleted account stop being used within one interval.
#pragma once

#include "credentials/credential_store.hpp"
#include "engine/arms/account_snapshot.hpp"
#include "exchange/exchange.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// Pass intervals: the next pass starts this long after the previous one ended.
inline stream::Timing kAccountRestPollInterval{"account REST poll interval", std::chrono::milliseconds(10'000)};
inline stream::Timing kGrvtRestPollInterval{"GRVT REST poll interval", std::chrono::milliseconds(5'000)};
inline stream::Timing kAccountIncomeInterval{"Binance income interval", std::chrono::milliseconds(60'000)};

// Whole-request time-outs: a hung poll or login would otherwise hold its thread for good.
inline constexpr std::chrono::milliseconds kAccountTaskRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kGrvtLoginRequestTimeout{15'000};

inline constexpr std::string_view kGrvtNoSessionError = "Grvt session not available (login failed or pending)";

// Whether a REST error text means that GRVT refused the session ("401", "403", "Unauthorized",
// "Forbidden", "UNAUTHENTICATED", case-sensitive).
bool grvt_session_refused(std::string_view error) noexcept;

// The REST poller's body. Each pass: the account's current credentials (the task ends when the
// account is gone, logging "Account {id} removed, stopping REST polling", or silently when it was
// saved again); for GRVT the stored session (none: "Grvt session not available (login failed or
// pending)" is recorded unless an error is recorded already, and nothing is requested); then
// fetch_positions, applied under one hold of the engine lock: a non-empty balance list replaces the
// stored one (bal_from_ws false), a position without entry price takes the stored one of the same
// symbol and side, binance_income overrides realized_pnl, a non-empty leverage map replaces the
// stored one, the position list replaces the stored one also when empty (pos_from_ws false), and
// the fetch error is removed. A failure logs "{label} ({id}) REST polling error: {error}" and is
// recorded; a GRVT failure that refuses the session logs in again once. An exception escaping a
// pass is logged with the account id and the next pass follows. Ends on the stop at any wait.
boost::asio::awaitable<void> run_account_rest_poller(std::string account_id, std::string label, ExchangeType exchange,
                                                     EngineStateHandle state, std::uint64_t generation,
                                                     std::stop_token stop = {});

// What the poller fetches each pass (fetch_positions, or a stand-in in tests).
using SnapshotFetch = std::function<boost::asio::awaitable<SnapshotResult>(
    ExchangeType venue, const AccountCredentials& credentials, net::HttpClient client, std::string account_id,
    EngineStateHandle engine, std::optional<std::string> grvt_session)>;
boost::asio::awaitable<void> run_account_rest_poller(std::string account_id, std::string label, ExchangeType exchange,
                                                     EngineStateHandle state, std::uint64_t generation,
                                                     SnapshotFetch fetch, std::stop_token stop = {});

// The income task's body (Binance USD-M futures and portfolio margin). Each pass: the account's
// credentials (the task ends silently when the account is gone or saved again) and positions; no
// position empties the cache and requests nothing; otherwise walk_position_trades on the venue's
// endpoints, whose map replaces binance_income and overrides the positions' realized_pnl. A failed
// walk logs "Binance income fetch error ({id}): {error}" and keeps the stored map.
boost::asio::awaitable<void> run_account_income_fetcher(std::string account_id, ExchangeType exchange,
                                                        EngineStateHandle state, std::uint64_t generation,
                                                        std::stop_token stop = {});

// One GRVT API-key login of the account with a client of its own (cookie store, bound to 0.0.0.0,
// 15 s). Success stores the session, removes the account's fetch error and logs
// "Grvtログイン成功: {label} ({id})"; failure logs "Grvt login failed for {label}: {error}" and
// records "Grvt login failed: {error}", leaving an older session in place.
boost::asio::awaitable<void> run_grvt_login_job(AccountCredentials account, EngineStateHandle state);

// The spawners. Call them after the credential store holds this version of the account, without
// holding the engine lock. Without a runtime they log and start nothing.
void spawn_account_rest_poller(const Engine& engine, AccountCredentials account, ExchangeType exchange);
void spawn_account_income_fetcher(const Engine& engine, AccountCredentials account, ExchangeType exchange);
void spawn_grvt_login_job(const Engine& engine, AccountCredentials account);

// Which credential field makes an account usable: at engine start-up "wallet_address" for the
// exchange id "hyperliquid" and "api_key" otherwise; after an account save "api_key", or
// "wallet_address" when that is empty.
enum class AccountKeyRule : std::uint8_t { start_up, save };

// The one rule by which an account gets its tasks: its exchange id must name a venue and its key
// must not be empty; then the REST poller, the income task (binance_perp and binance_pm venues only)
// and the private stream. After a save it first logs "Spawning tasks for account {label} ({exchange
// id})" and starts the GRVT login of a GRVT account. Gives whether the account got tasks.
bool spawn_account_tasks(const Engine& engine, const AccountCredentials& account, AccountKeyRule rule);

}  // namespace tolvek
