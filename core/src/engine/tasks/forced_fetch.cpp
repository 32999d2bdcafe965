/*
 * Reads the accounts of one tab over REST, one after the other, and writes what came back into the
 * shared engine state. The engine lock is taken for each write only and is not held across a
 * request. run_forced_position_fetch blocks its thread on the coroutine and takes over clearing
 * the tab's flag when an exception cuts the coroutine short.
 */
#include "engine/tasks/forced_fetch.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/arms/account_snapshot.hpp"
#include "engine/orders/pair_execution.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"

#include <exception>
#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

void clear_pending(const EngineStateHandle& state, std::uint64_t tab_id) {
    auto guard = state->lock();
    if (TabState* tab = guard->find_tab(tab_id)) tab->pos_check_pending = false;
}

}  // namespace

boost::asio::awaitable<void> forced_position_fetch(EngineStateHandle state, std::uint64_t tab_id,
                                                   std::vector<ForcedFetchTarget> targets) {
    net::HttpClientOptions options;
    options.timeout = pair_order_settings().request_timeout;
    const net::HttpClient client(std::move(options));
    // Taken once before the first request, so no entry's stamp is later than the moment its data
    // was asked for.
    const std::uint64_t start = now_ms();

    for (ForcedFetchTarget& target : targets) {
        auto fetching =
            fetch_positions(target.exchange, target.account, client, target.account_id, state, target.grvt_session);
        SnapshotResult snapshot = co_await std::move(fetching);
        if (!snapshot) {
            log::warn(kLog, "PosCheck強制REST fetchエラー: {} — {}", target.account_id, snapshot.error());
            continue;
        }
        for (PositionEntry& p : snapshot->positions) p.updated_ms = start;
        {
            // One hold of the lock covers all three maps, so a reader under the lock can't see new
            // balances beside old positions.
            auto guard = state->lock();
            if (!snapshot->balances.empty()) guard->balances[target.account_id] = std::move(snapshot->balances);
            if (!snapshot->symbol_leverages.empty())
                guard->symbol_leverages[target.account_id] = std::move(snapshot->symbol_leverages);
            guard->positions[target.account_id] = std::move(snapshot->positions);
        }
        log::info(kLog, "PosCheck強制REST fetch成功: {}", target.account_id);
    }
    clear_pending(state, tab_id);
}

void run_forced_position_fetch(std::shared_ptr<net::Runtime> runtime, EngineStateHandle state, std::uint64_t tab_id,
                               std::vector<ForcedFetchTarget> targets) {
    try {
        if (runtime && !runtime->stopped()) {
            // The job gets a copy of state, since the handler below still needs it.
            net::block_on(runtime->context(), forced_position_fetch(state, tab_id, std::move(targets)));
        } else {
            net::run_local(forced_position_fetch(state, tab_id, std::move(targets)));
        }
    } catch (const std::exception& e) {
        // The exception skipped the clear_pending at the coroutine's end; without the call here
        // the flag would stay set.
        log::error(kLog, "PosCheck強制REST fetch failed (tab {}): {}", tab_id, e.what());
        clear_pending(state, tab_id);
    }
}

}  // namespace tolvek
