/*
 * Runs background work against Hyperliquid for the engine: setting leverage for a tab, adding
 * isolated margin, and refreshing two shared tables of coins. The spawn and start functions check
 * that the engine has a runtime, then open a detached thread that blocks on one coroutine and logs
 * a standard exception that escapes it. Results reach a tab through its id, looked up afresh under
 * the engine lock, because the tab may have closed during a request. The refresher fills
 * hyperliquid_assets, which the leverage job reads to choose between cross and isolated margin.
 */
#include "engine/orders/hyperliquid_steps.hpp"

#include "base/log.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/jobs/job_table.hpp"
#include "hyperliquid/margin.hpp"
#include "hyperliquid/symbol_info.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvek_core::engine";

// The mutex is needed because steps on several threads copy the timings while a scoped override
// may be writing them.
struct CurrentTimings {
    std::mutex mutex;
    HyperliquidStepTimings timings;
};

// The single process-wide instance is built at the first call; C++ makes that initialisation
// thread-safe.
CurrentTimings& current_timings() {
    static CurrentTimings c;
    return c;
}

// Every step's client has deadlines, so a venue that never answers cannot hold a job for ever.
// The leverage job binds to the IPv4 wildcard address so that its connections go out over IPv4.
net::HttpClientOptions step_client_options(bool ipv4) {
    net::HttpClientOptions options;
    options.connect_timeout = kHyperliquidStepConnectTimeout;
    options.timeout = kHyperliquidStepRequestTimeout;
    if (ipv4) {
        options.local_address = "0.0.0.0";
        options.ipv4_only = true;
    }
    return options;
}

// Under the engine lock: the status of the tab when it still exists; gives whether it did.
bool write_tab_status(Shared<EngineState>& state, std::uint64_t tab_id, std::string_view text, bool release) {
    auto guard = state.lock();
    TabState* tab = guard->find_tab(tab_id);
    if (tab == nullptr) return false;
    set_status(*tab, text);
    // Only the margin top-up passes release, since its caller set is_placing. The leverage job
    // passes false, so that it cannot unlock a tab whose order is still being placed.
    if (release) tab->is_placing = false;
    return true;
}

// One request of the refresher, run apart from the refresher's own coroutine so that a stop request
// ends the wait at once: the request goes on alone, holding its own copy of the client, and its
// answer is dropped.
template <typename T>
struct PendingRequest {
    PendingRequest(const asio::any_io_executor& ex, net::HttpClient c) : client(std::move(c)), done(ex) {}
    // The request function takes the client by reference, so the client has to live as long as the
    // request, not as long as the waiter.
    net::HttpClient client;
    // Stays empty until the request has finished, with an answer or an error.
    std::optional<T> value;
    // Woken from two sides, the finished request and the stop callback, so a wake-up alone does
    // not say that value is set.
    net::AsyncNotify done;
};

// A plain function pointer carries no captured state that could dangle in the detached coroutine.
template <typename T>
using ClientRequest = asio::awaitable<T> (*)(const net::HttpClient&);

// The shared pointer is taken by value: the coroutine frame then keeps client and value alive
// after a stopped waiter has returned.
template <typename T>
asio::awaitable<void> run_pending(std::shared_ptr<PendingRequest<T>> pending, ClientRequest<T> request) {
    try {
        T value = co_await request(pending->client);
        pending->value = std::move(value);
    } catch (const std::exception& e) {
        // The exception becomes the error side of T. The coroutine is spawned detached, so an
        // exception leaving it would be dropped and the waiter would not be notified.
        pending->value = T(std::unexpected(std::string(e.what())));
    }
    pending->done.notify();
}

// The request's result, or none when the token was stopped first.
template <typename T>
asio::awaitable<std::optional<T>> request_unless_stopped(const net::HttpClient& client, ClientRequest<T> request,
                                                         std::stop_token stop) {
    // With the token already stopped, nothing is spawned and no request goes out.
    if (stop.stop_requested()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingRequest<T>>(ex, client);
    asio::co_spawn(ex, run_pending<T>(pending, request), asio::detached);
    // The callback runs on the thread that requests the stop, or right here when the stop came
    // after the check above. It holds its own shared pointer, and leaving the coroutine
    // unregisters it.
    std::stop_callback on_stop(stop, [pending] { pending->done.notify(); });
    co_await pending->done.wait();
    // A stop request makes stop_requested() true before its callback runs, so a wake-up while it
    // is false came from the finished request, whose value is then complete.
    if (stop.stop_requested()) co_return std::nullopt;
    co_return std::move(pending->value);
}

}  // namespace

// Gives a copy, so the mutex is free again before the caller begins its wait.
HyperliquidStepTimings hyperliquid_step_timings() {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    return c.timings;
}

// Saving the old values and installing the new ones happen under one lock, so no other change can
// slip in between.
ScopedHyperliquidStepTimings::ScopedHyperliquidStepTimings(HyperliquidStepTimings timings) {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    previous_ = c.timings;
    c.timings = timings;
}

// Nested scopes must end in reverse order. If an outer scope with value A ended before an inner
// one with value B, the inner destructor would put A back and leave it in force.
ScopedHyperliquidStepTimings::~ScopedHyperliquidStepTimings() {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    c.timings = previous_;
}

asio::awaitable<void> set_hyperliquid_leverage(EngineStateHandle state, std::uint64_t tab_id,
                                               std::vector<HyperliquidLeverageTarget> targets) {
    // A tab-start job: the shorter request time-out of every tab job.
    net::HttpClientOptions options = step_client_options(true);
    options.timeout = kTabTaskRequestTimeout.get();
    const net::HttpClient client(std::move(options));
    for (const auto& target : targets) {
        // A coin that is not in the table, for instance before the first refresh has filled it, is
        // set to cross.
        bool is_cross = true;
        {
            // The inner scope drops the engine lock before the request is awaited; other threads
            // would otherwise be blocked for the whole request.
            auto guard = state->lock();
            auto it = guard->hyperliquid_assets.find(target.symbol);
            if (it != guard->hyperliquid_assets.end()) is_cross = !it->second.only_isolated;
        }
        auto result = co_await update_hyperliquid_leverage(client, target.symbol, target.private_key, is_cross,
                                                           kHyperliquidTabLeverage);
        const std::string_view mode = is_cross ? "cross" : "isolated";
        std::string status;
        if (result) {
            // The 5x is written out in this text and in the log line, so a new value of
            // kHyperliquidTabLeverage has to be carried into them by hand.
            status = fmt::format("Hyperliquid {}: レバレッジを 5x ({}) に設定しました", target.symbol, mode);
            log::info(kTarget, "Hyperliquid leverage set: {} -> 5x {} (tab {})", target.symbol, mode, tab_id);
        } else {
            status = fmt::format("Hyperliquid {}: レバレッジ設定失敗 — {}", target.symbol, result.error());
            log::warn(kTarget, "Failed to set Hyperliquid leverage for {} (tab {}): {}", target.symbol, tab_id,
                      result.error());
        }
        // Each target writes over the status of the one before, so the last outcome is the one
        // left showing. The returned flag is ignored: when the tab is gone, the remaining targets
        // are still sent to the venue.
        write_tab_status(*state, tab_id, status, false);
    }
}

void run_hyperliquid_leverage_job(std::vector<HyperliquidLeverageTarget> targets, std::uint64_t tab_id,
                                  EngineStateHandle state, std::shared_ptr<net::Runtime> runtime) {
    // This is a thread's body, and an exception leaving it would end the whole process through
    // std::terminate.
    try {
        net::block_on(runtime->context(), set_hyperliquid_leverage(std::move(state), tab_id, std::move(targets)));
    } catch (const std::exception& e) {
        log::error(kTarget, "Hyperliquid leverage job of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

void spawn_hyperliquid_leverage_job(const Engine& engine, std::uint64_t tab_id,
                                    std::vector<HyperliquidLeverageTarget> targets) {
    if (!engine.runtime) {
        log::error(kTarget, "Hyperliquid leverage job of tab {} not started: the engine has no runtime", tab_id);
        return;
    }
    // The thread owns copies of the state and runtime handles and never touches the engine
    // reference, which may be gone once this function has returned. The lambda is mutable so that
    // its captures can be moved on.
    std::thread([targets = std::move(targets), tab_id, state = engine.state, runtime = engine.runtime]() mutable {
        run_hyperliquid_leverage_job(std::move(targets), tab_id, std::move(state), std::move(runtime));
    }).detach();
}

asio::awaitable<void> add_hyperliquid_isolated_margin(EngineStateHandle state, std::uint64_t tab_id, std::string coin,
                                                      std::string private_key, double amount, bool is_buy) {
    std::string status;
    {
        // The client lives only in this inner scope and is destroyed before the delay, so the
        // sleep does not hold it.
        const net::HttpClient client(step_client_options(false));
        auto result = co_await update_hyperliquid_isolated_margin(client, coin, std::move(private_key), amount, is_buy);
        if (result) {
            log::info(kTarget, "AddIsolatedMargin OK: {} ${:.2f}", coin, amount);
            // The amount is shown with two decimals: 12.5 appears as $12.50.
            status = fmt::format("マージン追加完了: {} ${:.2f}", coin, amount);
        } else {
            log::warn(kTarget, "AddIsolatedMargin failed: {} - {}", coin, result.error());
            status = fmt::format("マージン追加失敗: {} - {}", coin, result.error());
        }
    }
    // The tab keeps is_placing set during this pause, 3000 ms by default, although the venue has
    // already answered.
    const auto delay = hyperliquid_step_timings().margin_result_delay;
    co_await net::sleep_for(delay);
    // Status and flag change under one lock, so no reader sees the tab released without its
    // result.
    write_tab_status(*state, tab_id, status, true);
}

void spawn_add_hyperliquid_isolated_margin(const Engine& engine, std::uint64_t tab_id, std::string coin,
                                           std::string private_key, double amount, bool is_buy) {
    if (!engine.runtime) {
        log::error(kTarget, "AddIsolatedMargin for tab {} not started: the engine has no runtime", tab_id);
        auto guard = engine.state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) tab->is_placing = false;
        return;
    }
    std::thread([state = engine.state, runtime = engine.runtime, tab_id, coin = std::move(coin),
                 key = std::move(private_key), amount, is_buy]() mutable {
        try {
            net::block_on(runtime->context(), add_hyperliquid_isolated_margin(std::move(state), tab_id, std::move(coin),
                                                                              std::move(key), amount, is_buy));
        } catch (const std::exception& e) {
            log::error(kTarget, "AddIsolatedMargin for tab {} ended abnormally: {}", tab_id, e.what());
        }
    }).detach();
}

net::HttpClient hyperliquid_symbol_info_client() {
    return net::HttpClient(step_client_options(false));
}

// Each result has two layers: an empty optional means the token was stopped and ends the pass,
// while an error inside it means the fetch failed and only skips that table. The caps are stored
// before the second request starts, so a stop in between leaves them updated and the assets as
// they were.
asio::awaitable<void> refresh_hyperliquid_symbol_info(net::HttpClient client, EngineStateHandle state,
                                                      std::stop_token stop) {
    using CapsResult = std::expected<std::set<std::string>, std::string>;
    using InfoResult = std::expected<HyperliquidSymbolInfoMap, std::string>;
    auto caps = co_await request_unless_stopped<CapsResult>(client, &fetch_hyperliquid_oi_capped, stop);
    if (!caps) co_return;
    if (*caps) {
        // Swapped in under the lock; the old set is freed after the lock is released.
        std::set<std::string> coins = std::move(**caps);
        state->lock()->hyperliquid_oi_capped.swap(coins);
    } else {
        log::warn(kTarget, "Failed to fetch OI cap list: {}", caps->error());
    }

    auto info = co_await request_unless_stopped<InfoResult>(client, &fetch_hyperliquid_symbol_info, stop);
    if (!info) co_return;
    if (*info) {
        HyperliquidSymbolInfoMap assets = std::move(**info);
        // The temporary guard ends with this statement and the former map is destroyed at the
        // closing brace, outside the lock. The map is replaced whole, not merged, so a coin
        // missing from the new answer disappears.
        state->lock()->hyperliquid_assets.swap(assets);
    } else {
        log::warn(kTarget, "Failed to fetch HL symbol info: {}", info->error());
    }
}

// Not a coroutine itself: it fills the inputs and returns the awaitable of the job table's row,
// which covers the symbol information as well as the caps.
asio::awaitable<void> run_hyperliquid_symbol_info_refresher(EngineStateHandle state, std::stop_token stop) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::hyperliquid_oi_caps, std::move(inputs), JobControl(std::move(stop)));
}

// One matching account is enough. The account pointers lead into the store, so a caller reading
// the engine's own store holds the lock throughout.
bool hyperliquid_symbol_info_wanted(const CredentialStore& credentials) {
    for (const AccountCredentials* account : credentials.accounts_for_exchange("hyperliquid")) {
        if (!credential_field(*account, "wallet_address").empty()) return true;
    }
    return false;
}

bool start_hyperliquid_symbol_info_refresher(const Engine& engine, std::stop_token stop) {
    // The temporary guard lives until the whole condition is evaluated, which covers the walk over
    // the accounts, and is released before the thread starts. The answer is taken once: an account
    // added later needs another call.
    if (!hyperliquid_symbol_info_wanted(engine.state->lock()->credentials)) return false;
    if (!engine.runtime) {
        log::error(kTarget, "Hyperliquid symbol-info refresher not started: the engine has no runtime");
        return false;
    }
    std::thread([state = engine.state, runtime = engine.runtime, stop = std::move(stop)]() mutable {
        try {
            net::block_on(runtime->context(), run_hyperliquid_symbol_info_refresher(std::move(state), std::move(stop)));
        } catch (const std::exception& e) {
            log::error(kTarget, "Hyperliquid symbol-info refresher ended abnormally: {}", e.what());
        }
    }).detach();
    return true;
}

}  // namespace tolvek
