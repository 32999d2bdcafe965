/*
 * Starts, restarts and re-points the background work of one tab. Spawning collects the targets of
 * each leverage or margin-mode job under the engine lock, hands every non-empty list to its own
 * job, then copies the tab's side fields to subscribe the streams and start the funding pollers. A
 * restart or symbol change unsubscribes first, then resets the market data under the lock, which
 * raises the generation, and only then spawns again. The engine lock is held just for short
 * look-ups and writes, and this code releases it before it starts or subscribes anything.
 */
#include "engine/tasks/tab_tasks.hpp"

#include "base/log.hpp"
#include "credentials/credential_store.hpp"
#include "engine/arms/kucoin_leverage.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/orders/hyperliquid_steps.hpp"
#include "engine/tasks/funding_pollers.hpp"
#include "engine/tasks/streams.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "okx/leverage.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

// The result may point into the argument's own characters, so the string must outlive the view;
// the log call below passes fields of a local that does.
std::string_view or_empty_mark(const std::string& text) {
    return text.empty() ? std::string_view("(empty)") : std::string_view(text);
}

std::string resolved_text(const std::optional<ExchangeType>& venue) {
    return venue ? fmt::format("Some({})", venue->debug_name()) : std::string("None");
}

// Builds one job list under the engine lock (none when the tab is gone).
template <typename Target, typename Build>
std::vector<Target> collect(Engine& engine, std::uint64_t tab_id, Build build) {
    // The guard lives until build has returned, so a list is drawn from one consistent state. The
    // references given to build are valid only under this lock and must not be kept in the
    // targets.
    auto guard = engine.state->lock();
    const TabState* tab = guard->find_tab(tab_id);
    if (tab == nullptr) return {};
    return build(*guard, *tab);
}

// The target list moves from here into the job's closure and from there into run. The closure is
// mutable so that this last step is a move, which also means it can do its work only once: a
// second call would find the list moved from.
template <typename Target, typename Run>
void start_job(Engine& engine, std::string what, std::uint64_t tab_id, std::vector<Target> targets, Run run) {
    // An empty list covers both a tab that is gone and a tab with no side for this venue; neither
    // starts a job.
    if (targets.empty()) return;
    start_tab_job(engine, std::move(what), tab_id,
                  [targets = std::move(targets), tab_id, run](EngineStateHandle state,
                                                              std::shared_ptr<net::Runtime> runtime) mutable {
                      run(std::move(targets), tab_id, std::move(state), std::move(runtime));
                  });
}

// Each side the helper reports adds one target, pairing that side's own symbol with its account's
// key, so a tab with both sides here yields two.
std::vector<HyperliquidLeverageTarget> hyperliquid_targets(const EngineState& state, const TabState& tab) {
    std::vector<HyperliquidLeverageTarget> out;
    for_each_leverage_side(state, tab, {"hyperliquid"}, false, [&](const AccountCredentials& account, bool side_a) {
        out.push_back(
            HyperliquidLeverageTarget{side_a ? tab.symbol_a : tab.symbol_b, credential_field(account, "private_key")});
    });
    return out;
}

// Both exchange ids lead to the same target type, so a tab mixing them still gets a single job.
std::vector<KucoinLeverageTarget> kucoin_targets(const EngineState& state, const TabState& tab) {
    std::vector<KucoinLeverageTarget> out;
    for_each_leverage_side(
        state, tab, {"kucoin", "kucoin_perp"}, false, [&](const AccountCredentials& account, bool side_a) {
            out.push_back(
                KucoinLeverageTarget{side_a ? tab.symbol_a : tab.symbol_b, credential_field(account, "api_key"),
                                     credential_field(account, "secret_key"), credential_field(account, "passphrase")});
        });
    return out;
}

void run_okx_job(std::vector<OkxLeverageEntry> entries, std::uint64_t tab_id, EngineStateHandle state,
                 std::shared_ptr<net::Runtime> runtime) {
    // block_on holds this job's thread until the coroutine has finished on the runtime. A standard
    // exception from it is logged with the tab id and goes no further, so a failed leverage setup
    // does not disturb the tab's other work.
    try {
        net::block_on(runtime->context(),
                      okx_leverage_setup_job(std::move(entries), tab_task_client(false), std::move(state), tab_id));
    } catch (const std::exception& e) {
        log::error(kLog, "OKX leverage job of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

void run_kucoin_job(std::vector<KucoinLeverageTarget> targets, std::uint64_t tab_id, EngineStateHandle state,
                    std::shared_ptr<net::Runtime> runtime) {
    // Same pattern as the OKX job: wait for the coroutine here, and turn a standard exception into
    // a log line.
    try {
        net::block_on(runtime->context(), set_kucoin_leverage(std::move(state), tab_id, std::move(targets)));
    } catch (const std::exception& e) {
        log::error(kLog, "KuCoin leverage job of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

}  // namespace

std::optional<ExchangeType> resolve_side_exchange(const Engine& engine, const std::string& account_id,
                                                  std::string_view exchange_type) {
    // Without an account the venue comes from the text alone, so no lock is taken; an empty text
    // gives none without a look-up.
    if (account_id.empty()) return exchange_type.empty() ? std::nullopt : ExchangeType::from_id(exchange_type);
    // The lock is taken here, so callers let go of their own guard before they resolve a side that
    // has an account.
    auto guard = engine.state->lock();
    return side_exchange(*guard, account_id, exchange_type);
}

// This stops nothing that already runs. On a tab with live work, unsubscribe it and raise its
// generation first, as restart_tab_tasks and apply_symbol_change do, or the earlier pollers keep a
// current generation beside the new ones.
void spawn_tab_tasks(Engine& engine, std::uint64_t tab_id) {
    // One lock per job list: the tab may change between them, each list takes what it finds.
    start_job(
        engine, "Binance leverage", tab_id,
        collect<BinanceLeverageTarget>(
            engine, tab_id, [](const EngineState& s, const TabState& t) { return binance_leverage_targets(s, t); }),
        run_binance_leverage_job);
    start_job(engine, "Bybit leverage", tab_id,
              collect<BybitLeverageTarget>(
                  engine, tab_id, [](const EngineState& s, const TabState& t) { return bybit_leverage_targets(s, t); }),
              run_bybit_leverage_job);
    start_job(
        engine, "Bitget UTA leverage", tab_id,
        collect<BitgetUtaLeverageTarget>(
            engine, tab_id, [](const EngineState& s, const TabState& t) { return bitget_uta_leverage_targets(s, t); }),
        run_bitget_uta_leverage_job);
    start_job(engine, "OKX leverage", tab_id,
              collect<OkxLeverageEntry>(
                  engine, tab_id, [](const EngineState& s, const TabState& t) { return okx_leverage_entries(s, t); }),
              run_okx_job);
    start_job(engine, "Hyperliquid leverage", tab_id,
              collect<HyperliquidLeverageTarget>(engine, tab_id, hyperliquid_targets), run_hyperliquid_leverage_job);
    start_job(engine, "KuCoin leverage", tab_id, collect<KucoinLeverageTarget>(engine, tab_id, kucoin_targets),
              run_kucoin_job);
    start_job(engine, "BingX leverage", tab_id,
              collect<BingxLeverageTarget>(
                  engine, tab_id, [](const EngineState& s, const TabState& t) { return bingx_leverage_targets(s, t); }),
              run_bingx_leverage_job);
    start_job(
        engine, "BingX margin mode check", tab_id,
        collect<MarginModeTarget>(
            engine, tab_id, [](const EngineState& s, const TabState& t) { return bingx_margin_mode_targets(s, t); }),
        run_bingx_margin_mode_check_job);

    // Only the fields assigned below are filled; the rest of this local keeps its defaults and
    // says nothing about the real tab. The copy lets the lock go before the calls that follow,
    // some of which take it themselves.
    TabState sides;
    {
        auto guard = engine.state->lock();
        const TabState* tab = guard->find_tab(tab_id);
        // The tab can vanish after the job lists were built; then it gets no subscriptions and no
        // pollers.
        if (tab == nullptr) return;
        sides.account_id_a = tab->account_id_a;
        sides.account_id_b = tab->account_id_b;
        sides.symbol_a = tab->symbol_a;
        sides.symbol_b = tab->symbol_b;
        sides.product_type_a = tab->product_type_a;
        sides.product_type_b = tab->product_type_b;
        sides.exchange_type_a = tab->exchange_type_a;
        sides.exchange_type_b = tab->exchange_type_b;
        // Read in the same lock hold as the symbols, so the pollers are tied to exactly this
        // setup. If the tab is reset before they start, they carry an outdated generation.
        sides.generation = tab->generation;
    }
    log::info(kLog, "spawn_tab_tasks: tab={} sym_a={} sym_b={} pt_a={} pt_b={} acc_a={} acc_b={} ext_a={} ext_b={}",
              tab_id, sides.symbol_a, sides.symbol_b, sides.product_type_a, sides.product_type_b,
              or_empty_mark(sides.account_id_a), or_empty_mark(sides.account_id_b),
              or_empty_mark(sides.exchange_type_a), or_empty_mark(sides.exchange_type_b));

    // A side needs both a symbol and a venue to be subscribed, and one side failing this does not
    // hold back the other. The bool passed to ws_subscribe tells side A (true) from side B
    // (false).
    if (!sides.symbol_a.empty()) {
        const auto venue = resolve_side_exchange(engine, sides.account_id_a, sides.exchange_type_a);
        log::info(kLog, "spawn_tab_tasks: tab={} side_a resolve → {}", tab_id, resolved_text(venue));
        if (venue) ws_subscribe(engine, *venue, sides.symbol_a, tab_id, true, sides.product_type_a);
    }
    if (!sides.symbol_b.empty()) {
        const auto venue = resolve_side_exchange(engine, sides.account_id_b, sides.exchange_type_b);
        log::info(kLog, "spawn_tab_tasks: tab={} side_b resolve → {}", tab_id, resolved_text(venue));
        if (venue) ws_subscribe(engine, *venue, sides.symbol_b, tab_id, false, sides.product_type_b);
    }

    // The pollers start also for a side without symbol or venue: they leave such a side alone.
    const auto funding_a = resolve_side_exchange(engine, sides.account_id_a, sides.exchange_type_a);
    const auto funding_b = resolve_side_exchange(engine, sides.account_id_b, sides.exchange_type_b);
    const auto history_a = resolve_side_exchange(engine, sides.account_id_a, sides.exchange_type_a);
    const auto history_b = resolve_side_exchange(engine, sides.account_id_b, sides.exchange_type_b);
    start_funding_pollers(engine, tab_id, sides.generation, funding_a, funding_b, history_a, history_b);
}

// Call with the engine lock held: the new generation and the emptied data then appear together to
// anyone else who takes the lock. Symbols, accounts and status are left alone.
void reset_tab_market_data(TabState& tab) {
    ++tab.generation;
    tab.book_a = LegBook{};
    tab.book_b = LegBook{};
    tab.funding_a = FundingInfo{};
    tab.funding_b = FundingInfo{};
    tab.funding_history_a.clear();
    tab.funding_history_b.clear();
}

void restart_tab_tasks(Engine& engine, std::uint64_t tab_id) {
    // The removal must be sent before spawn_tab_tasks subscribes again. The other way round,
    // RemoveAll would also drop the tab's new subscriptions on the same stream.
    unsubscribe_tab(engine, tab_id);
    {
        auto guard = engine.state->lock();
        // For a tab that is gone nothing is reset, and the spawn below finds nothing to start
        // either.
        if (TabState* tab = guard->find_tab(tab_id)) reset_tab_market_data(*tab);
    }
    spawn_tab_tasks(engine, tab_id);
}

void apply_symbol_change(Engine& engine, std::uint64_t tab_id, std::string symbol_a, std::string symbol_b,
                         std::optional<std::string> token) {
    // Logged first because both strings are moved into the tab further down and must not be read
    // after that.
    log::info(kLog, "apply_symbol_change: tab={} new=({}, {})", tab_id, symbol_a, symbol_b);
    unsubscribe_tab(engine, tab_id);
    {
        // Symbols, token, reset and status change in one lock hold, so no reader under the lock
        // sees the new symbols beside the old books.
        auto guard = engine.state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) {
            tab->symbol_a = std::move(symbol_a);
            tab->symbol_b = std::move(symbol_b);
            // Without a given token the tab keeps the one it has.
            if (token) tab->token = std::move(*token);
            reset_tab_market_data(*tab);
            set_status(*tab, "銘柄変更中...");
        }
    }
    // Runs after the block above has released its guard, since spawning takes the engine lock
    // several times.
    spawn_tab_tasks(engine, tab_id);
    // The tab is looked up again because the earlier pointer was valid only under the earlier
    // lock, and the tab may be gone by now. The final status means that the work has been started,
    // not that the leverage jobs have finished.
    auto guard = engine.state->lock();
    if (TabState* tab = guard->find_tab(tab_id)) set_status(*tab, "銘柄変更完了");
}

}  // namespace tolvek
