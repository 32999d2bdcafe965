/*
 * Runs a job's coroutine to its end on a dedicated thread, and works out which jobs start.
 * plan_background_jobs turns the account table and the presence of a trade database into an
 * ordered list; start-up walks that list and puts each job body it builds through run_job_thread.
 * The plan depends on its two arguments alone, so a later change to the accounts does not alter
 * it.
 */
#include "engine/jobs/background_jobs.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

// An exception that left a thread's top function would call std::terminate, so both handlers log
// and return. The second takes whatever is not derived from std::exception and therefore has no
// what() text.
void run_job_thread(net::Runtime& runtime, std::string name, asio::awaitable<void> job) {
    try {
        net::block_on(runtime.context(), std::move(job));
    } catch (const std::exception& e) {
        log::error(kLog, "Background job {} ended abnormally: {}", name, e.what());
    } catch (...) {
        log::error(kLog, "Background job {} ended abnormally", name);
    }
}

std::thread start_job_thread(std::shared_ptr<net::Runtime> runtime, std::string name, asio::awaitable<void> job) {
    // The closure owns a share of the runtime, so the context outlives the caller's handle. It is
    // mutable because the name and the move-only awaitable are moved out of it, which also means
    // the body can run just once.
    return std::thread([runtime = std::move(runtime), name = std::move(name), job = std::move(job)]() mutable {
        run_job_thread(*runtime, std::move(name), std::move(job));
    });
}

// ---- Roster ----

std::string_view background_job_name(BackgroundJob job) noexcept {
    static constexpr std::array<std::string_view, 23> names{
        "usdjpy_feed",
        "usdtwd_rate",
        "fr_realtime_sampler",
        "fr_realtime_pruner",
        "kucoin_delisting_time_refresh",
        "kucoin_delisting_announcements",
        "binance_spot_delist_schedule",
        "account_jobs",
        "hyperliquid_oi_caps",
        "bybit_prelaunch",
        "bybit_price_limits",
        "binance_exchange_info",
        "bybit_perp_delistings",
        "bybit_spot_delisting_announcements",
        "bitget_delistings",
        "okx_perp_delisting_announcements",
        "hyperliquid_delisted",
        "hyperliquid_delisting_votes",
        "bitget_symbol_statuses",
        "kucoin_symbol_statuses",
        "binance_leverage_setup",
        "bybit_leverage_setup",
        "trade_finalizer",
    };
    const auto row = static_cast<std::size_t>(job);
    // Rows count from 1 and the array from 0: bybit_prelaunch is row 10 and reads names[9]. The
    // names must therefore stay in the order of the enum. Row 0 or a row above 23 gives "unknown".
    return row >= 1 && row <= names.size() ? names[row - 1] : std::string_view("unknown");
}

bool BackgroundJobPlan::starts(BackgroundJob job) const noexcept {
    for (BackgroundJob j : jobs)
        if (j == job) return true;
    return false;
}

namespace {

// The first account of the table with this exchange id and a non-empty field, or null.
const AccountCredentials* first_with(const std::map<std::string, AccountCredentials>& accounts,
                                     std::string_view exchange, std::string_view field) {
    // The map runs in key order, so of several matches the one with the smallest key wins. The
    // result points into the caller's map and must not outlive that entry.
    for (const auto& [id, account] : accounts)
        if (account.exchange == exchange && !credential_field(account, field).empty()) return &account;
    return nullptr;
}

bool any_with(const std::map<std::string, AccountCredentials>& accounts, std::initializer_list<std::string_view> ids,
              std::string_view field) {
    for (std::string_view id : ids)
        if (first_with(accounts, id, field) != nullptr) return true;
    return false;
}

}  // namespace

BackgroundJobPlan plan_background_jobs(const std::map<std::string, AccountCredentials>& accounts, bool has_trade_db) {
    using enum BackgroundJob;
    constexpr std::string_view key = "api_key";
    constexpr std::string_view wallet = "wallet_address";

    BackgroundJobPlan plan;
    auto add_if = [&plan](bool condition, BackgroundJob job) {
        if (condition) plan.jobs.push_back(job);
    };

    const AccountCredentials* binance_key_account = nullptr;
    // An id whose accounts all have an empty key is passed over: with a keyless binance_spot
    // account and a binance account that has a key, the latter supplies it.
    for (std::string_view id : {"binance_spot", "binance", "binance_perp", "binance_pm"}) {
        binance_key_account = first_with(accounts, id, key);
        if (binance_key_account != nullptr) break;
    }
    const bool kucoin = any_with(accounts, {"kucoin", "kucoin_perp"}, key);
    const bool bybit = any_with(accounts, {"bybit"}, key);
    const bool hyperliquid = any_with(accounts, {"hyperliquid"}, wallet);

    add_if(true, usdjpy_feed);
    add_if(true, usdtwd_rate);
    add_if(has_trade_db, fr_realtime_sampler);
    add_if(has_trade_db, fr_realtime_pruner);
    add_if(has_trade_db, kucoin_delisting_time_refresh);
    add_if(has_trade_db && kucoin, kucoin_delisting_announcements);
    // The row and its key are set together, and the pointer is read only after the null test.
    if (has_trade_db && binance_key_account != nullptr) {
        plan.jobs.push_back(binance_spot_delist_schedule);
        plan.binance_spot_api_key = credential_field(*binance_key_account, key);
    }
    add_if(!accounts.empty(), account_jobs);
    add_if(hyperliquid, hyperliquid_oi_caps);
    add_if(bybit, bybit_prelaunch);
    add_if(bybit, bybit_price_limits);
    // binance_spot is left out here, so an account under that id alone can start the delist
    // schedule but not this job.
    add_if(any_with(accounts, {"binance", "binance_perp", "binance_pm"}, key), binance_exchange_info);
    add_if(bybit, bybit_perp_delistings);
    add_if(bybit, bybit_spot_delisting_announcements);
    add_if(any_with(accounts, {"bitget", "bitget_uta", "bitget_uta_spot", "bitget_uta_usdc"}, key), bitget_delistings);
    add_if(any_with(accounts, {"okx"}, key), okx_perp_delisting_announcements);
    add_if(hyperliquid, hyperliquid_delisted);
    add_if(hyperliquid, hyperliquid_delisting_votes);
    add_if(any_with(accounts, {"bitget", "bitget_uta"}, key), bitget_symbol_statuses);
    add_if(kucoin, kucoin_symbol_statuses);
    // Both sweeps are listed even with an empty account table; start-up drops one, with a warning,
    // when its job is null.
    add_if(true, binance_leverage_setup);
    add_if(true, bybit_leverage_setup);
    add_if(has_trade_db, trade_finalizer);
    return plan;
}

}  // namespace tolvek
