/*
 * Runs the engine's market and account streams on threads that restart their stream when it ends.
 * Market data is shared: ws_subscribe sends commands into one channel per venue and spot flag, and
 * the thread holding the receiver serves every tab on it. Private streams run one thread per
 * started account and are tied to the generation of its credentials. Both kinds go through
 * stream::run_forever, whose hooks decide whether another pass is made. Shutdown has a fixed order
 * in stop_engine_tasks: request the stop, close the channels, then wait for the threads.
 */
#include "engine/tasks/streams.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <thread>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

// Part of the channel key, so ws_subscribe and live_subscriptions must both use it. Bybit with
// "SPOT" gives true and gets a channel apart from its other products; Bitget with "SPOT" gives
// false and carries the product in stream_kind instead. The comparison is case-sensitive.
bool stream_spot_flag(ExchangeType venue, std::string_view product_type) noexcept {
    if (product_type != "SPOT") return false;
    return venue == ExchangeType::Bybit || venue == ExchangeType::BinancePerp || venue == ExchangeType::Hyperliquid ||
           venue == ExchangeType::BinancePm;
}

// Empty for venues other than the two Bitget ones. For those, an empty product type becomes
// "USDT-FUTURES" and "SPOT" stays "SPOT".
std::string stream_kind(ExchangeType venue, std::string_view product_type) {
    if (venue != ExchangeType::Bitget && venue != ExchangeType::BitgetUta) return {};
    return product_type.empty() ? std::string("USDT-FUTURES") : std::string(product_type);
}

void ws_subscribe(Engine& engine, ExchangeType venue, std::string_view symbol, std::uint64_t tab_id, bool is_side_a,
                  std::string_view product_type) {
    const bool spot = stream_spot_flag(venue, product_type);
    log::info(kLog, "ws_subscribe: tab={} side={} sym={} ex={} pt={} → chan=({}, spot={})", tab_id,
              is_side_a ? "A" : "B", symbol, venue.debug_name(), product_type, venue.debug_name(), spot);

    // Held from the lookup to the send, so two callers cannot both find the key absent and launch
    // two streams for it.
    auto channels = engine.stream_channels->lock();
    const StreamChannelKey key{venue, spot};
    auto it = channels->find(key);
    if (it == channels->end()) {
        // The receiver goes to the stream's thread and the sender stays in the map. The channel is
        // unbounded, so the command sent below can wait there until the new thread reads it.
        auto [sender, receiver] = net::make_unbounded_channel<StreamCommand>();
        shared_stream_thread(engine, std::move(receiver), venue, spot);
        log::info(kLog, "Shared WS launched for {} (spot={})", venue.debug_name(), spot);
        it = channels->emplace(key, std::move(sender)).first;
    }
    if (!it->second.send(
            StreamCommand::subscribe(std::string(symbol), stream_kind(venue, product_type), tab_id, is_side_a)))
        log::error(kLog, "ws_subscribe: SEND FAILED for {} (channel closed)", symbol);
}

// The map does not record which channel serves which tab, so every channel gets a removal for side
// A and one for side B. No channel is closed here: the shared streams go on for the other tabs.
void unsubscribe_tab(Engine& engine, std::uint64_t tab_id) {
    auto channels = engine.stream_channels->lock();
    for (const auto& [key, sender] : *channels) {
        sender.send(StreamCommand::remove_all(tab_id, true));
        sender.send(StreamCommand::remove_all(tab_id, false));
    }
}

// Rebuilds from the tabs the commands that ws_subscribe would send for this channel. The caller
// must hold the engine lock. A Bybit tab with "SPOT" on side A and a futures product on side B
// yields only side A when spot is true and only side B when it is false. Two tabs on one symbol
// yield two commands, as each names its tab and side.
std::vector<StreamCommand> live_subscriptions(const EngineState& state, ExchangeType venue, bool spot) {
    std::vector<StreamCommand> out;
    for (const TabState& tab : state.tabs) {
        for (const bool side_a : {true, false}) {
            const std::string& account = side_a ? tab.account_id_a : tab.account_id_b;
            const std::string& exchange_type = side_a ? tab.exchange_type_a : tab.exchange_type_b;
            const std::string& product = side_a ? tab.product_type_a : tab.product_type_b;
            const std::string& symbol = side_a ? tab.symbol_a : tab.symbol_b;
            const auto side_venue = side_exchange(state, account, exchange_type);
            // A side whose venue cannot be resolved is skipped, not treated as an error.
            if (!side_venue || *side_venue != venue || stream_spot_flag(venue, product) != spot) continue;
            out.push_back(StreamCommand::subscribe(symbol, stream_kind(venue, product), tab.id, side_a));
        }
    }
    return out;
}

namespace {

// The dispatcher has logged an unavailable venue itself; its error needs no second line.
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<std::expected<void, std::string>> job) {
    (void)co_await std::move(job);
}

// One run of a shared stream's task; an exception that escapes it ends the run like a return.
boost::asio::awaitable<std::expected<void, std::string>> shared_stream_run(SharedStreamThreadTask task,
                                                                           stream::SharedStreamInput input,
                                                                           ExchangeType venue, bool spot) {
    try {
        co_await task(std::move(input));
    } catch (const std::exception& e) {
        log::error(kLog, "Shared WS for {} (spot={}) ended abnormally: {}", venue.debug_name(), spot, e.what());
    }
    // Success even after an exception, which has been logged above; the shared loop sets no
    // on_pass_end hook that would read an error.
    co_return std::expected<void, std::string>{};
}

// One pass of an account's private stream. A failure that escaped a venue stream counts as an error
// of the pass: it must not end the account's thread for good.
boost::asio::awaitable<PrivateStreamResult> account_stream_run(const PrivateStreamRunner& runner,
                                                               std::string account_id, EngineStateHandle state,
                                                               const AccountCredentials& credentials,
                                                               std::optional<std::string> session,
                                                               ExchangeType exchange, std::uint64_t generation,
                                                               std::stop_token stop) {
    try {
        // The co_await must stay inside the try block: returning the runner's awaitable directly
        // would let its exceptions pass this handler.
        co_return co_await runner(std::move(account_id), std::move(state), credentials, std::move(session), exchange,
                                  generation, stop);
    } catch (const std::exception& e) {
        // The text travels as an ordinary pass error to the on_pass_end hook, which redacts URLs
        // before logging it.
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

void run_shared_stream_thread(net::Runtime& runtime, EngineStateHandle state,
                              std::shared_ptr<net::UnboundedReceiver<StreamCommand>> commands, ExchangeType venue,
                              bool spot, std::stop_token stop) {
    // Captures its own copy of state, which is why state can be moved in the call below.
    SharedStreamThreadTask task = [state, venue,
                                   spot](stream::SharedStreamInput input) -> boost::asio::awaitable<void> {
        // The lambda is not a coroutine itself; it hands on the awaitable of discard_result, which
        // turns the stream's expected result into the void a task must give.
        return discard_result(run_shared_market_stream(state, std::move(input), venue, spot));
    };
    run_shared_stream_thread(runtime, std::move(state), std::move(commands), venue, spot, stop, task);
}

void run_shared_stream_thread(net::Runtime& runtime, EngineStateHandle state,
                              std::shared_ptr<net::UnboundedReceiver<StreamCommand>> commands, ExchangeType venue,
                              bool spot, std::stop_token stop, const SharedStreamThreadTask& task) {
    // The kit's reconnect loop restarts the task; a closed channel ends it.
    auto runs = std::make_shared<std::size_t>(0);
    // The run counter sits behind a shared_ptr so that copies of this closure count together. On
    // the first pass it is 0 and the initial list stays empty, because the subscriptions arrive as
    // queued commands; from the second pass on, the list is read from the tabs.
    stream::ForeverPass pass = [task, state, commands, venue, spot, runs](std::stop_token token) {
        std::vector<StreamCommand> initial;
        // The previous task's registry went with it: every live tab side subscribes again.
        if ((*runs)++ > 0) initial = live_subscriptions(*state->lock(), venue, spot);
        // Every pass gets the same receiver, so commands queued between two passes are still there
        // for the next one.
        stream::SharedStreamInput input(commands, std::move(initial), token);
        return shared_stream_run(task, std::move(input), venue, spot);
    };
    stream::ForeverHooks hooks;
    // The channel closes when its sender leaves the map, so clearing the map in stop_engine_tasks
    // also ends this loop.
    hooks.keep_going = [commands] { return !commands->is_closed(); };
    hooks.reconnecting = [venue, spot](std::int64_t seconds) {
        log::warn(kLog, "Shared WS for {} (spot={}) ended; restarting in {}s...", venue.debug_name(), spot, seconds);
    };
    try {
        // Blocks the calling thread for the life of the stream. Exceptions from a running task are
        // caught in shared_stream_run; one that reaches this handler comes from the loop around it
        // and ends the thread's work without a restart.
        net::block_on(runtime.context(), stream::run_forever(std::move(pass), std::move(hooks), stop));
    } catch (const std::exception& e) {
        log::error(kLog, "Shared WS for {} (spot={}) ended abnormally: {}", venue.debug_name(), spot, e.what());
    }
}

void shared_stream_thread(const Engine& engine, net::UnboundedReceiver<StreamCommand> commands, ExchangeType venue,
                          bool spot) {
    if (!engine.runtime) {
        log::error(kLog, "Shared WS for {} (spot={}) not started: the engine has no runtime", venue.debug_name(), spot);
        return;
    }
    // Shared ownership lets the thread body and every pass refer to the one receiver.
    auto receiver = std::make_shared<net::UnboundedReceiver<StreamCommand>>(std::move(commands));
    const bool started = engine.threads->start(
        fmt::format("shared {} spot={}", venue.debug_name(), spot),
        [runtime = engine.runtime, state = engine.state, receiver, venue, spot](std::stop_token stop) {
            run_shared_stream_thread(*runtime, state, receiver, venue, spot, stop);
        });
    if (!started)
        log::warn(kLog, "Shared WS for {} (spot={}) not started: the engine is stopping", venue.debug_name(), spot);
}

void spawn_account_private_stream(const Engine& engine, AccountCredentials account, ExchangeType exchange) {
    if (!engine.runtime) {
        log::error(kLog, "{} ({}) private WS not started: the engine has no runtime", account.label, account.id);
        return;
    }
    // Fixes the credentials generation this thread serves. The loop compares it before going on,
    // so a thread started for replaced credentials ends instead of running beside its successor.
    const std::uint64_t generation = engine.state->lock()->credentials.generation(account.id);
    std::string name = fmt::format("private {}", account.id);
    // Built before account is moved into the body, because the handler at the end still needs the
    // label and id.
    std::string what = fmt::format("{} ({})", account.label, account.id);
    // Mutable because the body moves the account and state out of its captures; it can therefore
    // run only once.
    auto body = [runtime = engine.runtime, state = engine.state, account = std::move(account), exchange,
                 generation](std::stop_token stop) mutable {
        // Both are copied before the call below moves account: the evaluation order of function
        // arguments is unspecified, and the label is needed again in the handler.
        std::string id = account.id;
        std::string label = account.label;
        try {
            net::block_on(runtime->context(),
                          run_account_private_stream_loop(std::move(id), std::move(account), exchange, std::move(state),
                                                          generation, stop));
        } catch (const std::exception& e) {
            log::error(kLog, "{} private WS thread ended abnormally: {}", label, e.what());
        }
    };
    try {
        engine.start_thread(std::move(name), std::move(body));
    } catch (const std::exception& e) {
        // One account without its stream is reported; the process goes on.
        log::error(kLog, "{} private WS not started: {}", what, e.what());
    }
}

std::vector<std::string> stop_engine_tasks(Engine& engine, std::chrono::milliseconds limit) {
    // The stop first, so that no stream restarts when its channel closes.
    engine.threads->request_stop();
    std::vector<std::string> left;
    {
        // The lock covers only the clearing and is released before the wait, which may take up to
        // the limit.
        auto channels = engine.stream_channels->lock();
        channels->clear();
    }
    // Gives the names of the threads still running when the limit has passed; they are logged and
    // returned to the caller.
    left = engine.threads->stop(limit);
    for (const std::string& name : left) log::warn(kLog, "Engine stop: {} did not end in time", name);
    return left;
}

boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation, std::stop_token stop) {
    // Binds the engine's real private stream as the runner; the overload below holds the loop and
    // accepts any runner.
    PrivateStreamRunner runner = [](std::string id, EngineStateHandle engine, const AccountCredentials& creds,
                                    std::optional<std::string> session, ExchangeType venue, std::uint64_t gen,
                                    std::stop_token token) -> boost::asio::awaitable<PrivateStreamResult> {
        return run_private_account_stream(std::move(id), std::move(engine), creds, std::move(session), venue, gen,
                                          token);
    };
    // A plain call, not a co_await: the credentials record must not be built inside a co_await
    // expression (g++ 12 destroys such aggregate arguments wrongly).
    return run_account_private_stream_loop(std::move(account_id), std::move(credentials), exchange, std::move(state),
                                           generation, std::move(runner), stop);
}

boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation, PrivateStreamRunner runner,
                                                             std::stop_token stop) {
    // Only GRVT gets a ready hook and a session; for other venues the session optional stays empty
    // in every pass.
    const bool grvt = exchange == ExchangeType::Grvt;
    // The session the GRVT pass runs with, read afresh before every pass.
    auto session = std::make_shared<std::optional<std::string>>();
    stream::ForeverHooks hooks;
    hooks.keep_going = [state, account_id, generation] {
        // The lock is a temporary of the condition, so it is released before the log line is
        // written.
        if (account_current(*state->lock(), account_id, generation)) return true;
        log::info(kLog, "Account {} removed or replaced, stopping private WS", account_id);
        return false;
    };
    if (grvt) {
        hooks.ready = [state, account_id, session] {
            // The guard must live until the session text is copied, as the iterator points into
            // the guarded map. A missing or empty session reports not ready.
            auto guard = state->lock();
            auto it = guard->grvt_sessions.find(account_id);
            if (it == guard->grvt_sessions.end() || it->second.empty()) return false;
            *session = it->second;
            return true;
        };
    }
    // Takes its copy of the label here, before credentials is moved into the pass below. A pass
    // that ends without an error is not logged.
    hooks.on_pass_end = [label = credentials.label, account_id](const PrivateStreamResult& result) {
        if (!result)
            log::error(kLog, "{} ({}) private WS error: {}", label, account_id,
                       net::redact_urls_in_text(result.error()));
    };
    // account_stream_run takes the runner and credentials by reference, so this closure owns both
    // and must outlive the pass it starts.
    stream::ForeverPass pass = [runner = std::move(runner), account_id, state, credentials = std::move(credentials),
                                exchange, generation, session](std::stop_token token) {
        // Moving the session out leaves the shared optional without a usable value for GRVT; the
        // ready hook has to fill it again before the next pass.
        return account_stream_run(runner, account_id, state, credentials, std::move(*session), exchange, generation,
                                  token);
    };
    co_await stream::run_forever(std::move(pass), std::move(hooks), stop);
}

}  // namespace tolvek
