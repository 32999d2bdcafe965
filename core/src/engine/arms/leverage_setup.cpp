/*
 * Sets the leverage of the accounts behind the tabs' sides on several venues and checks BingX's
 * margin mode. Builders first turn engine state into lists of targets with symbol and credentials,
 * and the jobs then send one request per target, in order, without holding the state. Tab jobs log
 * each outcome and lock the state briefly to write the tab's status; the sweeps wait, gather from
 * all tabs and log failures only. The run_ functions block the calling thread on the runtime until
 * such a coroutine ends, and log an exception instead of passing it on.
 */
#include "engine/arms/leverage_setup.hpp"

#include "base/log.hpp"
#include "binance/account.hpp"
#include "binance_pm/account.hpp"
#include "bingx/rest.hpp"
#include "bitget_uta/leverage.hpp"
#include "bybit/leverage.hpp"
#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <tuple>
#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";
constexpr std::string_view kBingxMarginTypePath = "/openApi/swap/v2/trade/marginType";
constexpr std::string_view kBingxMarginTypeOperation = "trade/marginType";

// Values of an account's `exchange` that each builder accepts. "binance" and "binance_perp" both
// take the plain Binance request; "binance_pm" takes the portfolio margin one.
const std::vector<std::string_view> kBinanceIds = {"binance", "binance_perp", "binance_pm"};
const std::vector<std::string_view> kBybitIds = {"bybit"};
const std::vector<std::string_view> kBitgetUtaIds = {"bitget_uta"};
const std::vector<std::string_view> kBingxIds = {"bingx"};

using SideKey = std::tuple<std::string, std::string, std::string>;

// Calls `make` for the sides that have an account and a symbol, aren't "SPOT", and whose account
// is stored and belongs to one of `exchange_ids`. `seen` belongs to the caller, which decides
// whether duplicates are judged within one tab or over several. `make` gets a reference into
// `state`, so it must take what it needs before the state can change.
void for_each_side(const TabState& tab, const EngineState& state, const std::vector<std::string_view>& exchange_ids,
                   bool product_type_in_key, std::set<SideKey>& seen, const SideTargetMaker& make) {
    // Side A goes first, so when both sides have the same key, `make` runs once, with side_a true.
    for (const bool side_a : {true, false}) {
        const std::string& account_id = side_a ? tab.account_id_a : tab.account_id_b;
        const std::string& symbol = side_a ? tab.symbol_a : tab.symbol_b;
        const std::string& product_type = side_a ? tab.product_type_a : tab.product_type_b;
        // Only the exact text "SPOT" is left out; an empty product type passes as a derivative
        // side.
        if (account_id.empty() || symbol.empty() || product_type == "SPOT") continue;
        const auto it = state.credentials.accounts.find(account_id);
        // A side whose account id is no longer stored is skipped without a log line.
        if (it == state.credentials.accounts.end()) continue;
        if (std::find(exchange_ids.begin(), exchange_ids.end(), it->second.exchange) == exchange_ids.end()) continue;
        // Without the product type in the key, two sides on one account and symbol give one
        // target. With it, the same symbol under "USDT-FUTURES" and "USDC-FUTURES" gives two.
        SideKey key{account_id, symbol, product_type_in_key ? product_type : std::string()};
        // Inserted only after the filters above. If a "SPOT" side A took the key first, a
        // perpetual side B on the same account and symbol would be dropped as a duplicate.
        if (!seen.insert(std::move(key)).second) continue;
        make(it->second, side_a);
    }
}

// Shares one `seen` set over all the given tabs, so a symbol used by three tabs on one account
// gives one target, made from the first tab. `build` runs while the tab pointers and the account
// reference are valid, and only the built targets leave the function.
template <typename Target, typename Build>
std::vector<Target> targets_of(const EngineState& state, const std::vector<const TabState*>& tabs,
                               const std::vector<std::string_view>& ids, bool product_type_in_key, Build build) {
    std::vector<Target> out;
    std::set<SideKey> seen;
    for (const TabState* tab : tabs)
        for_each_side(*tab, state, ids, product_type_in_key, seen, [&](const AccountCredentials& account, bool side_a) {
            out.push_back(build(account, *tab, side_a));
        });
    return out;
}

std::vector<const TabState*> one(const TabState& tab) {
    return {&tab};
}

// The pointers lead into state.tabs, so the list must be used up before the tabs can change. Here
// targets_of does that within the same call.
std::vector<const TabState*> all(const EngineState& state) {
    std::vector<const TabState*> out;
    out.reserve(state.tabs.size());
    for (const TabState& tab : state.tabs) out.push_back(&tab);
    return out;
}

const std::string& side_symbol(const TabState& tab, bool side_a) {
    return side_a ? tab.symbol_a : tab.symbol_b;
}

// is_pm records which of the two Binance requests the jobs must use, since the account's exchange
// id isn't kept in the target.
BinanceLeverageTarget make_binance(const AccountCredentials& account, const TabState& tab, bool side_a) {
    return BinanceLeverageTarget{side_symbol(tab, side_a), credential_field(account, "api_key"),
                                 credential_field(account, "secret_key"), account.exchange == "binance_pm"};
}

BybitLeverageTarget make_bybit(const AccountCredentials& account, const TabState& tab, bool side_a) {
    return BybitLeverageTarget{side_symbol(tab, side_a), credential_field(account, "api_key"),
                               credential_field(account, "secret_key")};
}

// Writes the status of the tab when it still exists.
void write_status(Shared<EngineState>& state, std::uint64_t tab_id, std::string_view text) {
    // The tab is looked up by id on each write and not kept as a pointer, because it can be closed
    // while a request is under way. The guard ends with this scope, so the next request starts
    // without the lock.
    auto guard = state.lock();
    if (TabState* tab = guard->find_tab(tab_id)) set_status(*tab, text);
}

// Blocks until `job` ends. An exception that left a thread's function would terminate the program,
// so it is logged here together with the job's name and tab; the tab's status doesn't change in
// that case. The runtime pointer is held by value, which keeps the runtime alive while the job
// runs on it.
template <typename Job>
void run_blocking(std::string_view what, std::uint64_t tab_id, std::shared_ptr<net::Runtime> runtime, Job job) {
    try {
        net::block_on(runtime->context(), std::move(job));
    } catch (const std::exception& e) {
        log::error(kLog, "{} of tab {} ended abnormally: {}", what, tab_id, e.what());
    }
}

}  // namespace

void for_each_leverage_side(const EngineState& state, const TabState& tab,
                            const std::vector<std::string_view>& exchange_ids, bool product_type_in_key,
                            const SideTargetMaker& make) {
    // A fresh set for each call, so duplicates are judged within this tab alone.
    std::set<SideKey> seen;
    for_each_side(tab, state, exchange_ids, product_type_in_key, seen, make);
}

std::vector<BinanceLeverageTarget> binance_leverage_targets(const EngineState& state, const TabState& tab) {
    return targets_of<BinanceLeverageTarget>(state, one(tab), kBinanceIds, false, make_binance);
}

std::vector<BybitLeverageTarget> bybit_leverage_targets(const EngineState& state, const TabState& tab) {
    return targets_of<BybitLeverageTarget>(state, one(tab), kBybitIds, false, make_bybit);
}

std::vector<BinanceLeverageTarget> binance_leverage_targets(const EngineState& state) {
    return targets_of<BinanceLeverageTarget>(state, all(state), kBinanceIds, false, make_binance);
}

std::vector<BybitLeverageTarget> bybit_leverage_targets(const EngineState& state) {
    return targets_of<BybitLeverageTarget>(state, all(state), kBybitIds, false, make_bybit);
}

std::vector<BitgetUtaLeverageTarget> bitget_uta_leverage_targets(const EngineState& state, const TabState& tab) {
    // The product type is part of the key as well as of the target, because this venue's leverage
    // request is made per product type and symbol.
    return targets_of<BitgetUtaLeverageTarget>(
        state, one(tab), kBitgetUtaIds, true, [](const AccountCredentials& account, const TabState& t, bool side_a) {
            return BitgetUtaLeverageTarget{side_a ? t.product_type_a : t.product_type_b, side_symbol(t, side_a),
                                           credential_field(account, "api_key"),
                                           credential_field(account, "secret_key"),
                                           credential_field(account, "passphrase")};
        });
}

std::vector<BingxLeverageTarget> bingx_leverage_targets(const EngineState& state, const TabState& tab) {
    return targets_of<BingxLeverageTarget>(
        state, one(tab), kBingxIds, false, [](const AccountCredentials& account, const TabState& t, bool side_a) {
            return BingxLeverageTarget{side_symbol(t, side_a), credential_field(account, "api_key"),
                                       credential_field(account, "secret_key")};
        });
}

std::vector<MarginModeTarget> bingx_margin_mode_targets(const EngineState& state, const TabState& tab) {
    // When both sides use the same account and symbol, one target results, with is_side_a true,
    // and a warning then names side A alone.
    return targets_of<MarginModeTarget>(
        state, one(tab), kBingxIds, false, [](const AccountCredentials& account, const TabState& t, bool side_a) {
            return MarginModeTarget{side_symbol(t, side_a), credential_field(account, "api_key"), side_a,
                                    credential_field(account, "secret_key")};
        });
}

net::HttpClient tab_task_client(bool ipv4) {
    net::HttpClientOptions options;
    options.timeout = kTabTaskRequestTimeout.get();
    // Binding to the IPv4 wildcard address together with ipv4_only keeps the connection off IPv6.
    // Of the jobs here, the Bitget UTA one asks for it.
    if (ipv4) {
        options.local_address = "0.0.0.0";
        options.ipv4_only = true;
    }
    return net::HttpClient(std::move(options));
}

// One client serves all targets and lives in the coroutine's frame, so it outlasts each awaited
// request. A failed target is logged and shown, then the loop goes on to the next; nothing is
// retried.
boost::asio::awaitable<void> binance_leverage_job(std::vector<BinanceLeverageTarget> targets, std::uint64_t tab_id,
                                                  EngineStateHandle state) {
    const net::HttpClient client = tab_task_client(false);
    for (const BinanceLeverageTarget& target : targets) {
        // A default-constructed expected<void> means success, so both branches below have to
        // assign it.
        std::expected<void, std::string> outcome;
        if (target.is_pm)
            outcome = co_await set_binance_pm_leverage(client, target.api_key, target.secret_key, target.symbol,
                                                       kTabLeverage);
        else
            outcome =
                co_await set_binance_leverage(client, target.api_key, target.secret_key, target.symbol, kTabLeverage);
        const std::string_view label = target.is_pm ? "PM" : "Perp";
        std::string status;
        if (outcome) {
            // The 5x in the status and log texts is written out, while the request sends
            // kTabLeverage. Changing the constant means changing these texts too, here and in the
            // Bitget UTA and BingX jobs.
            status = fmt::format("Binance {} {}: レバレッジを 5x に設定しました", label, target.symbol);
            log::info(kLog, "Binance leverage set: {} -> 5x (tab {})", target.symbol, tab_id);
        } else {
            status = fmt::format("Binance {} {}: レバレッジ設定失敗 — {}", label, target.symbol, outcome.error());
            log::warn(kLog, "Failed to set leverage for {} (tab {}): {}", target.symbol, tab_id, outcome.error());
        }
        write_status(*state, tab_id, status);
    }
}

boost::asio::awaitable<void> bybit_leverage_job(std::vector<BybitLeverageTarget> targets, std::uint64_t tab_id,
                                                EngineStateHandle state) {
    const net::HttpClient client = tab_task_client(false);
    for (const BybitLeverageTarget& target : targets) {
        auto outcome =
            co_await set_bybit_leverage(client, target.symbol, target.api_key, target.secret_key, kTabLeverage);
        std::string status;
        if (outcome) {
            // Shows the value that set_bybit_leverage returned on success, not the constant that
            // was sent, so the text follows that result.
            status = fmt::format("Bybit {}: レバレッジを {}x に設定しました", target.symbol, *outcome);
            log::info(kLog, "Bybit leverage set: {} -> {}x (tab {})", target.symbol, *outcome, tab_id);
        } else {
            status = fmt::format("Bybit {}: レバレッジ設定失敗 — {}", target.symbol, outcome.error());
            log::warn(kLog, "Failed to set Bybit leverage for {} (tab {}): {}", target.symbol, tab_id, outcome.error());
        }
        write_status(*state, tab_id, status);
    }
}

boost::asio::awaitable<void> bitget_uta_leverage_job(std::vector<BitgetUtaLeverageTarget> targets, std::uint64_t tab_id,
                                                     EngineStateHandle state) {
    const net::HttpClient client = tab_task_client(true);
    for (const BitgetUtaLeverageTarget& target : targets) {
        auto outcome = co_await set_bitget_uta_leverage(client, target.product_type, target.symbol, target.api_key,
                                                        target.secret_key, target.passphrase, kTabLeverage);
        std::string status;
        if (outcome) {
            status = fmt::format("Bitget UTA {}: レバレッジを 5x に設定しました", target.symbol);
            log::info(kLog, "Bitget UTA leverage set: {} {} -> 5x (tab {})", target.product_type, target.symbol,
                      tab_id);
        } else {
            status = fmt::format("Bitget UTA {}: レバレッジ設定失敗 — {}", target.symbol, outcome.error());
            log::warn(kLog, "Failed to set Bitget UTA leverage for {} {} (tab {}): {}", target.product_type,
                      target.symbol, tab_id, outcome.error());
        }
        write_status(*state, tab_id, status);
    }
}

boost::asio::awaitable<void> bingx_leverage_job(std::vector<BingxLeverageTarget> targets, std::uint64_t tab_id,
                                                EngineStateHandle state) {
    for (const BingxLeverageTarget& target : targets) {
        // The dashed form of the symbol is used for the request only; the log and the status keep
        // the symbol as the tab has it.
        QueryParams params = {
            {"symbol", to_dash_symbol(target.symbol)}, {"side", "BOTH"}, {"leverage", std::to_string(kTabLeverage)}};
        auto answer = co_await bingx_signed_post(std::string(kBingxLeveragePath), std::move(params), target.api_key,
                                                 target.secret_key);
        std::string status;
        if (answer) {
            // A successful answer may lack "data", so the iterator is compared with end() before
            // use and a missing member is logged as "null".
            const auto data = answer->find("data");
            log::info(kLog, "BingX leverage set: {} -> {}x (resp.data={})", target.symbol, kTabLeverage,
                      data == answer->end() ? std::string("null") : data->dump());
            status = fmt::format("BingX {}: レバレッジを 5x に設定しました", target.symbol);
            log::info(kLog, "BingX leverage set: {} -> 5x (tab {})", target.symbol, tab_id);
        } else {
            status = fmt::format("BingX {}: レバレッジ設定失敗 — {}", target.symbol, answer.error());
            log::warn(kLog, "Failed to set BingX leverage for {} (tab {}): {}", target.symbol, tab_id, answer.error());
        }
        write_status(*state, tab_id, status);
    }
}

// Only reads the margin mode and never changes it. The tab's status is written just for
// "ISOLATED"; a failed check goes to the log alone, and the loop continues with the next target.
boost::asio::awaitable<void> bingx_margin_mode_check_job(std::vector<MarginModeTarget> targets, std::uint64_t tab_id,
                                                         EngineStateHandle state) {
    for (const MarginModeTarget& target : targets) {
        const std::string_view label = target.is_side_a ? "A側" : "B側";
        QueryParams params = {{"symbol", to_dash_symbol(target.symbol)}};
        auto answer =
            co_await bingx_signed_request(net::HttpMethod::Get, std::string(kBingxMarginTypePath), std::move(params),
                                          target.api_key, target.secret_key, std::string(kBingxMarginTypeOperation));
        // Starts as an empty error that each path below replaces, with either the mode or a
        // reason.
        std::expected<std::string, std::string> mode = std::unexpected(std::string());
        if (!answer) {
            mode = std::unexpected(answer.error());
        } else {
            const auto data = answer->find("data");
            // get<std::string> throws on a value of another type, and an exception would end the
            // job with the remaining targets unchecked. These tests turn such an answer into an
            // error for this target only.
            if (data != answer->end() && data->is_object() && data->contains("marginType") &&
                (*data)["marginType"].is_string())
                mode = (*data)["marginType"].get<std::string>();
            else
                mode = std::unexpected(fmt::format("BingX {}: missing marginType", kBingxMarginTypeOperation));
        }
        if (!mode) {
            log::warn(kLog, "BingX margin mode check failed for {} (tab {}): {}", target.symbol, tab_id, mode.error());
        } else if (*mode == "ISOLATED") {
            log::warn(kLog, "BingX margin mode check: {} {} -> ISOLATED (tab {}) 推奨: CROSSED", label, target.symbol,
                      tab_id);
            write_status(*state, tab_id,
                         fmt::format("⚠ BingX {} {} は ISOLATED（分離マージン）です。Cross（クロスマージン）に切替推奨"
                                     "（清算価格が近づく原因）",
                                     label, target.symbol));
        } else {
            // Reached by any text other than "ISOLATED", so "CROSSED" and a mode not known here
            // are logged alike.
            log::info(kLog, "BingX margin mode check: {} {} -> {} (tab {}) OK", label, target.symbol, *mode, tab_id);
        }
    }
}

void run_binance_leverage_job(std::vector<BinanceLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                              std::shared_ptr<net::Runtime> runtime) {
    // The coroutine is only created here, with targets and state moved into its frame. It starts
    // to run inside block_on, so its exceptions surface within the try block there.
    run_blocking("Binance leverage job", tab_id, runtime,
                 binance_leverage_job(std::move(targets), tab_id, std::move(state)));
}

void run_bybit_leverage_job(std::vector<BybitLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                            std::shared_ptr<net::Runtime> runtime) {
    run_blocking("Bybit leverage job", tab_id, runtime,
                 bybit_leverage_job(std::move(targets), tab_id, std::move(state)));
}

void run_bitget_uta_leverage_job(std::vector<BitgetUtaLeverageTarget> targets, std::uint64_t tab_id,
                                 EngineStateHandle state, std::shared_ptr<net::Runtime> runtime) {
    run_blocking("Bitget UTA leverage job", tab_id, runtime,
                 bitget_uta_leverage_job(std::move(targets), tab_id, std::move(state)));
}

void run_bingx_leverage_job(std::vector<BingxLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                            std::shared_ptr<net::Runtime> runtime) {
    run_blocking("BingX leverage job", tab_id, runtime,
                 bingx_leverage_job(std::move(targets), tab_id, std::move(state)));
}

void run_bingx_margin_mode_check_job(std::vector<MarginModeTarget> targets, std::uint64_t tab_id,
                                     EngineStateHandle state, std::shared_ptr<net::Runtime> runtime) {
    run_blocking("BingX margin mode check", tab_id, runtime,
                 bingx_margin_mode_check_job(std::move(targets), tab_id, std::move(state)));
}

// Has no tab id, so it writes no status: a failure is logged and a success leaves no trace.
boost::asio::awaitable<void> setup_binance_tab_leverage(std::vector<BinanceLeverageTarget> targets,
                                                        std::stop_token stop) {
    const net::HttpClient client = tab_task_client(false);
    for (const BinanceLeverageTarget& target : targets) {
        // Stop is looked at between targets. A request already sent isn't given the token, so it
        // runs to its end or its timeout first.
        if (stop.stop_requested()) co_return;
        std::expected<void, std::string> outcome;
        if (target.is_pm)
            outcome = co_await set_binance_pm_leverage(client, target.api_key, target.secret_key, target.symbol,
                                                       kTabLeverage);
        else
            outcome =
                co_await set_binance_leverage(client, target.api_key, target.secret_key, target.symbol, kTabLeverage);
        if (!outcome) log::warn(kLog, "Failed to set leverage for {}: {}", target.symbol, outcome.error());
    }
}

boost::asio::awaitable<void> binance_leverage_sweep(EngineStateHandle state, std::stop_token stop) {
    // A false result means the wait was cut short by the stop request, and the sweep ends before
    // it reads any state.
    if (!co_await net::sleep_for(kLeverageSweepDelay.get(), stop)) co_return;
    // Gathered after the delay, so tabs and accounts added during it are included. The lock guard
    // is a temporary that ends with this statement, before the first request goes out.
    std::vector<BinanceLeverageTarget> targets = binance_leverage_targets(*state->lock());
    co_await setup_binance_tab_leverage(std::move(targets), stop);
}

boost::asio::awaitable<void> bybit_leverage_sweep(EngineStateHandle state, std::stop_token stop) {
    if (!co_await net::sleep_for(kLeverageSweepDelay.get(), stop)) co_return;
    const net::HttpClient client = tab_task_client(false);
    // As in the Binance sweep, the state is locked for this one statement; the loop below works on
    // the finished list.
    const std::vector<BybitLeverageTarget> targets = bybit_leverage_targets(*state->lock());
    for (const BybitLeverageTarget& target : targets) {
        if (stop.stop_requested()) co_return;
        auto outcome =
            co_await set_bybit_leverage(client, target.symbol, target.api_key, target.secret_key, kTabLeverage);
        if (!outcome) log::warn(kLog, "Failed to set Bybit leverage for {}: {}", target.symbol, outcome.error());
    }
}

// The body of a sweep's thread: blocks until the sweep ends or notices the stop request, and logs
// an exception so that it can't leave the thread. The state handle moves into the coroutine, while
// the token is copied.
void run_binance_leverage_sweep(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, std::stop_token stop) {
    try {
        net::block_on(runtime->context(), binance_leverage_sweep(std::move(state), stop));
    } catch (const std::exception& e) {
        log::error(kLog, "Binance leverage sweep ended abnormally: {}", e.what());
    }
}

void run_bybit_leverage_sweep(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, std::stop_token stop) {
    try {
        net::block_on(runtime->context(), bybit_leverage_sweep(std::move(state), stop));
    } catch (const std::exception& e) {
        log::error(kLog, "Bybit leverage sweep ended abnormally: {}", e.what());
    }
}

void start_leverage_sweeps(const Engine& engine) {
    // The sweeps dereference the runtime on their own threads, so a missing one is caught here,
    // before either is started.
    if (!engine.runtime) {
        log::error(kLog, "Leverage sweeps not started: the engine has no runtime");
        return;
    }
    // Each venue has its own thread, so slow answers from one don't hold up the other. The lambda
    // copies the state handle and the runtime pointer and doesn't refer to `engine`, which may be
    // gone while the sweep still runs.
    engine.threads->start("binance leverage sweep",
                          [state = engine.state, runtime = engine.runtime](std::stop_token stop) {
                              run_binance_leverage_sweep(state, runtime, stop);
                          });
    engine.threads->start("bybit leverage sweep",
                          [state = engine.state, runtime = engine.runtime](std::stop_token stop) {
                              run_bybit_leverage_sweep(state, runtime, stop);
                          });
}

// Runs `body` on a thread named after `what` and the tab: "margin check" with tab 3 becomes
// "margin check tab 3". Without a runtime the job is logged and dropped, and the caller gets no
// result to tell it so.
void start_tab_job(const Engine& engine, std::string what, std::uint64_t tab_id,
                   std::function<void(EngineStateHandle, std::shared_ptr<net::Runtime>)> body) {
    if (!engine.runtime) {
        log::error(kLog, "{} of tab {} not started: the engine has no runtime", what, tab_id);
        return;
    }
    std::string name = fmt::format("{} tab {}", what, tab_id);
    // The captures are copies, or moved in the case of `body`, because the thread can outlive this
    // call. The stop token isn't passed on, so a job once started works through all its targets
    // even when a stop is requested.
    engine.threads->start(std::move(name), [state = engine.state, runtime = engine.runtime,
                                            body = std::move(body)](std::stop_token) { body(state, runtime); });
}

}  // namespace tolvek
