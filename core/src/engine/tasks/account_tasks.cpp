#include "engine/tasks/account_tasks.hpp"
#include "base/leak_capture.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "binance/income.hpp"
#include "engine/arms/account_snapshot.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "engine/tasks/streams.hpp"
#include "grvt/login.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

net::HttpClient account_task_client() {
    net::HttpClientOptions options;
    options.timeout = kAccountTaskRequestTimeout;
    return net::HttpClient(std::move(options));
}

net::HttpClient grvt_login_client() {
    net::HttpClientOptions options;
    options.cookie_store = true;
    options.local_address = "0.0.0.0";  // IPv4 only
    options.timeout = kGrvtLoginRequestTimeout;
    return net::HttpClient(std::move(options));
}

// What a pass found at its start.
enum class AccountLookup : std::uint8_t { current, removed, replaced };

// The account's credentials as stored now, and whether they are still the task's version.
AccountLookup look_up_account(const EngineStateHandle& state, const std::string& account_id, std::uint64_t generation,
                              AccountCredentials& out) {
    auto guard = state->lock();
    const auto it = guard->credentials.accounts.find(account_id);
    if (it == guard->credentials.accounts.end()) return AccountLookup::removed;
    if (guard->credentials.generation(account_id) != generation) return AccountLookup::replaced;
    out = it->second;
    return AccountLookup::current;
}

// ---- REST poller ----

struct PollWrite {
    std::size_t cleared_hyperliquid_positions = 0;  // stored positions an empty Hyperliquid answer cleared
};

// Applies one successful snapshot under one hold of the engine lock. Nothing is written when the
// account was removed or replaced while the request ran.
PollWrite apply_snapshot(EngineState& state, const std::string& account_id, std::uint64_t generation,
                         ExchangeType exchange, AccountSnapshot snapshot) {
    PollWrite out;
    if (!account_current(state, account_id, generation)) return out;

    if (!snapshot.balances.empty()) {
        state.balances[account_id] = std::move(snapshot.balances);
        state.from_ws[account_id].bal_from_ws = false;
    }

    const auto stored_it = state.positions.find(account_id);
    const std::vector<PositionEntry>* stored = stored_it == state.positions.end() ? nullptr : &stored_it->second;
    if (stored != nullptr) {
        for (PositionEntry& fetched : snapshot.positions) {
            if (fetched.entry_price > 0.0) continue;
            for (const PositionEntry& old : *stored) {
                if (old.symbol != fetched.symbol || old.side != fetched.side) continue;
                if (old.entry_price > 0.0) fetched.entry_price = old.entry_price;
                break;  // only the first stored match counts
            }
        }
    }

    if (const auto income = state.binance_income.find(account_id); income != state.binance_income.end()) {
        for (PositionEntry& fetched : snapshot.positions) {
            const auto value = income->second.find(fetched.symbol);
            if (value != income->second.end()) fetched.realized_pnl = value->second;
        }
    }

    if (!snapshot.symbol_leverages.empty()) state.symbol_leverages[account_id] = std::move(snapshot.symbol_leverages);

    // A successful snapshot is the whole account state, for Hyperliquid too: an empty list means
    // that the last position was closed, and keeping the stored ones would keep it alive for ever.
    if (exchange == ExchangeType::Hyperliquid && snapshot.positions.empty() && stored != nullptr)
        out.cleared_hyperliquid_positions = stored->size();
    state.positions[account_id] = std::move(snapshot.positions);
    state.from_ws[account_id].pos_from_ws = false;

    clear_fetch_error(state, account_id);
    return out;
}

asio::awaitable<void> relogin_grvt(const net::HttpClient& client, const AccountCredentials& credentials,
                                   const EngineStateHandle& state, std::uint64_t generation,
                                   const std::stop_token& stop) {
    log::info(kLog, "Grvt session expired, re-logging in for {}", credentials.id);
    std::string api_key = credential_field(credentials, "api_key");
    auto session = co_await grvt_login(client, std::move(api_key));
    if (!session) {
        log::warn(kLog, "Grvt re-login失敗: {}", credentials.id);
        co_return;
    }
    {
        auto guard = state->lock();
        if (stop.stop_requested() || !account_current(*guard, credentials.id, generation)) co_return;
        guard->grvt_sessions[credentials.id] = std::move(*session);
        clear_fetch_error(*guard, credentials.id);
    }
    log::info(kLog, "Grvt re-login成功: {}", credentials.id);
}

asio::awaitable<void> rest_poll_pass(const SnapshotFetch& fetch, const net::HttpClient& client,
                                     const AccountCredentials& credentials, std::string label, ExchangeType exchange,
                                     EngineStateHandle state, std::uint64_t generation, std::stop_token stop) {
    const std::string& account_id = credentials.id;
    const bool grvt = exchange == ExchangeType::Grvt;
    std::optional<std::string> session;
    if (grvt) {
        auto guard = state->lock();
        const auto it = guard->grvt_sessions.find(account_id);
        if (it != guard->grvt_sessions.end() && !it->second.empty()) session = it->second;
        if (!session) {
            // An error recorded earlier (a failed login's) stays the one shown.
            if (!guard->fetch_errors.contains(account_id))
                record_fetch_error(*guard, account_id, now_ms(), kGrvtNoSessionError);
            co_return;
        }
    }

    std::string id = account_id;
    auto result = co_await fetch(exchange, credentials, client, std::move(id), state, std::move(session));
    if (stop.stop_requested()) co_return;

    if (result) {
        PollWrite write;
        {
            auto guard = state->lock();
            write = apply_snapshot(*guard, account_id, generation, exchange, std::move(*result));
        }
        if (write.cleared_hyperliquid_positions > 0)
            log::warn(kLog, "Hyperliquid: REST fetch_positions returned empty for {} (clearing {} stored positions)",
                      account_id, write.cleared_hyperliquid_positions);
        co_return;
    }

    const std::string& error = result.error();
    log::warn(kLog, "{} ({}) REST polling error: {}", label, account_id, net::redact_urls_in_text(error));
    {
        auto guard = state->lock();
        if (!account_current(*guard, account_id, generation)) co_return;
        record_fetch_error(*guard, account_id, now_ms(), error);
    }
    if (grvt && grvt_session_refused(error)) co_await relogin_grvt(client, credentials, state, generation, stop);
}

// ---- Income ----

asio::awaitable<void> income_pass(const net::HttpClient& client, const AccountCredentials& credentials,
                                  ExchangeType exchange, EngineStateHandle state, std::uint64_t generation,
                                  PositionIncomeCache& cache, std::stop_token stop) {
    const std::string& account_id = credentials.id;
    std::vector<IncomePosition> positions;
    {
        auto guard = state->lock();
        if (const auto it = guard->positions.find(account_id); it != guard->positions.end())
            for (const PositionEntry& p : it->second) positions.emplace_back(p.symbol, p.side, p.size);
    }
    if (positions.empty()) {
        cache.clear();  // a position opened later is walked from scratch
        co_return;
    }

    std::string api_key = credential_field(credentials, "api_key");
    std::string secret = credential_field(credentials, "secret_key");
    BinanceIncomeAccess access =
        exchange == ExchangeType::BinancePm
            ? BinanceIncomeAccess::portfolio_margin(client, std::move(api_key), std::move(secret))
            : BinanceIncomeAccess::usdm(client, std::move(api_key), std::move(secret));
    auto result = co_await walk_position_trades(std::move(access), std::move(positions), cache);
    if (stop.stop_requested()) co_return;
    if (!result) {
        log::warn(kLog, "Binance income fetch error ({}): {}", account_id, net::redact_urls_in_text(result.error()));
        co_return;
    }

    log::debug(kLog, "Binance income fetched ({}): {}", account_id, *result);
    auto guard = state->lock();
    if (!account_current(*guard, account_id, generation)) co_return;
    guard->binance_income[account_id] = *result;
    if (const auto it = guard->positions.find(account_id); it != guard->positions.end()) {
        for (PositionEntry& p : it->second) {
            const auto value = result->find(p.symbol);
            if (value != result->end()) p.realized_pnl = value->second;
        }
    }
}

// What a REST poller keeps for its whole life; shared with a pass that a stop leaves running.
struct RestPoller {
    std::string account_id;
    std::string label;
    ExchangeType exchange;
    EngineStateHandle state;
    std::uint64_t generation = 0;
    SnapshotFetch fetch;
    net::HttpClient client;
    std::stop_token stop;
};

struct IncomeFetcher {
    std::string account_id;
    ExchangeType exchange;
    EngineStateHandle state;
    std::uint64_t generation = 0;
    net::HttpClient client;
    PositionIncomeCache cache;  // the passes run one after another, never two at once
    std::stop_token stop;
};

// An account task's passes: an exception that escapes one is logged with the account id and the
// next pass follows.
JobPlan account_plan(std::string_view task, const std::string& account_id, JobPacing pacing) {
    JobPlan plan;
    plan.name = fmt::format("{} {}", task, account_id);
    plan.pacing = std::move(pacing);
    plan.on_exception = [task = std::string(task), account_id](const std::exception_ptr& error) {
        log::error(kLog, "{} pass for account {} failed: {}", task, account_id, exception_text(error));
    };
    plan.finish_pass_on_stop = true;  // a pass writes the account's snapshot or income
    return plan;
}

// One REST poll: the account as stored now (its removal or replacement ends the poller), then the
// pass.
asio::awaitable<bool> rest_poll_step(std::shared_ptr<const RestPoller> poller) {
    AccountCredentials credentials;
    switch (look_up_account(poller->state, poller->account_id, poller->generation, credentials)) {
        case AccountLookup::removed:
            log::info(kLog, "Account {} removed, stopping REST polling", poller->account_id);
            co_return false;
        case AccountLookup::replaced:  // the save started the account's new poller
            co_return false;
        case AccountLookup::current:
            break;
    }
    co_await rest_poll_pass(poller->fetch, poller->client, credentials, poller->label, poller->exchange, poller->state,
                            poller->generation, poller->stop);
    co_return true;
}

asio::awaitable<bool> income_step(std::shared_ptr<IncomeFetcher> fetcher) {
    AccountCredentials credentials;
    if (look_up_account(fetcher->state, fetcher->account_id, fetcher->generation, credentials) !=
        AccountLookup::current)
        co_return false;
    co_await income_pass(fetcher->client, credentials, fetcher->exchange, fetcher->state, fetcher->generation,
                         fetcher->cache, fetcher->stop);
    co_return true;
}

void start_account_thread(const Engine& engine, std::string name, std::string account_id,
                          std::function<asio::awaitable<void>(std::stop_token)> job) {
    if (!engine.runtime) {
        log::error(kLog, "{} not started for account {}: the engine has no runtime", name, account_id);
        return;
    }
    std::string thread_name = fmt::format("{} {}", name, account_id);
    bool started = false;
    try {
        started = engine.start_thread(
            thread_name, [runtime = engine.runtime, thread_name, job = std::move(job)](std::stop_token stop) {
                run_job_thread(*runtime, thread_name, job(stop));
            });
    } catch (const std::exception& e) {
        // The save endpoint calls this while the process trades: one account without its task is
        // reported, the process goes on.
        log::error(kLog, "{} not started: {}", thread_name, e.what());
        return;
    }
    if (!started) log::warn(kLog, "{} not started: the engine is stopping", thread_name);
}

}  // namespace

bool grvt_session_refused(std::string_view error) noexcept {
    static constexpr std::array<std::string_view, 5> kMarks{"401", "403", "Unauthorized", "Forbidden",
                                                            "UNAUTHENTICATED"};
    for (std::string_view mark : kMarks)
        if (error.find(mark) != std::string_view::npos) return true;
    return false;
}

asio::awaitable<void> run_account_rest_poller(std::string account_id, std::string label, ExchangeType exchange,
                                              EngineStateHandle state, std::uint64_t generation, std::stop_token stop) {
    SnapshotFetch fetch = [](ExchangeType venue, const AccountCredentials& credentials, net::HttpClient client,
                             std::string id, EngineStateHandle engine,
                             std::optional<std::string> session) -> asio::awaitable<SnapshotResult> {
        return fetch_positions(venue, credentials, std::move(client), std::move(id), std::move(engine),
                               std::move(session));
    };
    // A plain call: the coroutine is handed back, not awaited here.
    return run_account_rest_poller(std::move(account_id), std::move(label), exchange, std::move(state), generation,
                                   std::move(fetch), std::move(stop));
}

asio::awaitable<void> run_account_rest_poller(std::string account_id, std::string label, ExchangeType exchange,
                                              EngineStateHandle state, std::uint64_t generation, SnapshotFetch fetch,
                                              std::stop_token stop) {
    // The interval is read once: a GRVT account polls more often.
    const auto interval = exchange == ExchangeType::Grvt ? kGrvtRestPollInterval.get() : kAccountRestPollInterval.get();
    JobPlan plan = account_plan("REST polling", account_id, JobPacing::sleep_after(interval));
    auto poller = std::make_shared<const RestPoller>(RestPoller{std::move(account_id), std::move(label), exchange,
                                                                std::move(state), generation, std::move(fetch),
                                                                account_task_client(), stop});
    // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
    JobStep step = [poller] { return rest_poll_step(poller); };
    co_await run_job(std::move(plan), stop, std::move(step));
}

asio::awaitable<void> run_account_income_fetcher(std::string account_id, ExchangeType exchange, EngineStateHandle state,
                                                 std::uint64_t generation, std::stop_token stop) {
    JobPlan plan = account_plan(
        "Binance income", account_id,
        JobPacing::sleep_after(kAccountIncomeInterval.get()).reading([] { return kAccountIncomeInterval.get(); }));
    auto fetcher = std::make_shared<IncomeFetcher>(
        IncomeFetcher{std::move(account_id), exchange, std::move(state), generation, account_task_client(), {}, stop});
    JobStep step = [fetcher] { return income_step(fetcher); };
    co_await run_job(std::move(plan), stop, std::move(step));
}

asio::awaitable<void> run_grvt_login_job(AccountCredentials account, EngineStateHandle state) {
    std::string api_key = credential_field(account, "api_key");
    const net::HttpClient client = grvt_login_client();
    auto session = co_await grvt_login(client, std::move(api_key));
    if (session) {
        {
            auto guard = state->lock();
            guard->grvt_sessions[account.id] = std::move(*session);
            clear_fetch_error(*guard, account.id);
        }
        log::info(kLog, "Grvtログイン成功: {} ({})", account.label, account.id);
        co_return;
    }
    log::warn(kLog, "Grvt login failed for {}: {}", account.label, session.error());
    const std::uint64_t at = now_ms();
    auto guard = state->lock();
    record_fetch_error(*guard, account.id, at, fmt::format("Grvt login failed: {}", session.error()));
}

void spawn_account_rest_poller(const Engine& engine, AccountCredentials account, ExchangeType exchange) {
    const std::uint64_t generation = engine.state->lock()->credentials.generation(account.id);
    start_account_thread(
        engine, "rest poller", account.id,
        [state = engine.state, id = account.id, label = account.label, exchange, generation](std::stop_token stop) {
            return run_account_rest_poller(id, label, exchange, state, generation, stop);
        });
}

void spawn_account_income_fetcher(const Engine& engine, AccountCredentials account, ExchangeType exchange) {
    const std::uint64_t generation = engine.state->lock()->credentials.generation(account.id);
    start_account_thread(engine, "income", account.id,
                         [state = engine.state, id = account.id, exchange, generation](std::stop_token stop) {
                             return run_account_income_fetcher(id, exchange, state, generation, stop);
                         });
}

void spawn_grvt_login_job(const Engine& engine, AccountCredentials account) {
    std::string id = account.id;
    start_account_thread(engine, "grvt login", std::move(id),
                         [state = engine.state, account = std::move(account)](std::stop_token) {
                             return run_grvt_login_job(account, state);
                         });
}

bool spawn_account_tasks(const Engine& engine, const AccountCredentials& account, AccountKeyRule rule) {
    for (const auto& [name, value] : account.fields)
        if (leak_capture::is_secret_field(name)) leak_capture::secret(name, value);
    const auto venue = ExchangeType::from_id(account.exchange);
    if (!venue) return false;
    std::string key;
    if (rule == AccountKeyRule::start_up) {
        key = credential_field(account, account.exchange == "hyperliquid" ? "wallet_address" : "api_key");
    } else {
        key = credential_field(account, "api_key");
        if (key.empty()) key = credential_field(account, "wallet_address");
    }
    if (key.empty()) return false;

    if (rule == AccountKeyRule::save) {
        log::info(kLog, "Spawning tasks for account {} ({})", account.label, account.exchange);
        if (*venue == ExchangeType::Grvt) spawn_grvt_login_job(engine, account);
    }
    spawn_account_rest_poller(engine, account, *venue);
    if (*venue == ExchangeType::BinancePerp || *venue == ExchangeType::BinancePm)
        spawn_account_income_fetcher(engine, account, *venue);
    spawn_account_private_stream(engine, account, *venue);
    return true;
}

}  // namespace tolvek
