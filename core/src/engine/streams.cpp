#include "engine/streams.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"
#include "stream/stream_timing.hpp"

#include <exception>
#include <thread>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

bool stream_spot_flag(ExchangeType venue, std::string_view product_type) noexcept {
    if (product_type != "SPOT") return false;
    return venue == ExchangeType::Bybit || venue == ExchangeType::BinancePerp || venue == ExchangeType::Hyperliquid ||
           venue == ExchangeType::BinancePm;
}

std::string stream_kind(ExchangeType venue, std::string_view product_type) {
    if (venue != ExchangeType::Bitget && venue != ExchangeType::BitgetUta) return {};
    return product_type.empty() ? std::string("USDT-FUTURES") : std::string(product_type);
}

void ws_subscribe(Engine& engine, ExchangeType venue, std::string_view symbol, std::uint64_t tab_id, bool is_side_a,
                  std::string_view product_type) {
    const bool spot = stream_spot_flag(venue, product_type);
    log::info(kLog, "ws_subscribe: tab={} side={} sym={} ex={} pt={} → chan=({}, spot={})", tab_id,
              is_side_a ? "A" : "B", symbol, venue.debug_name(), product_type, venue.debug_name(), spot);

    auto channels = engine.stream_channels->lock();
    const StreamChannelKey key{venue, spot};
    auto it = channels->find(key);
    if (it == channels->end()) {
        auto [sender, receiver] = net::make_unbounded_channel<StreamCommand>();
        shared_stream_thread(engine.runtime, engine.state, std::move(receiver), venue, spot);
        log::info(kLog, "Shared WS launched for {} (spot={})", venue.debug_name(), spot);
        it = channels->emplace(key, std::move(sender)).first;
    }
    if (!it->second.send(
            StreamCommand::subscribe(std::string(symbol), stream_kind(venue, product_type), tab_id, is_side_a)))
        log::error(kLog, "ws_subscribe: SEND FAILED for {} (channel closed)", symbol);
}

void unsubscribe_tab(Engine& engine, std::uint64_t tab_id) {
    auto channels = engine.stream_channels->lock();
    for (const auto& [key, sender] : *channels) {
        sender.send(StreamCommand::remove_all(tab_id, true));
        sender.send(StreamCommand::remove_all(tab_id, false));
    }
}

void run_shared_stream_thread(net::Runtime& runtime, EngineStateHandle state,
                              net::UnboundedReceiver<StreamCommand> commands, ExchangeType venue, bool spot) {
    try {
        // The dispatcher has logged an unavailable venue itself; its error needs no second line.
        (void)net::block_on(runtime.context(),
                            run_shared_market_stream(std::move(state), std::move(commands), venue, spot));
    } catch (const std::exception& e) {
        log::error(kLog, "Shared WS for {} (spot={}) ended abnormally: {}", venue.debug_name(), spot, e.what());
    }
}

void shared_stream_thread(std::shared_ptr<net::Runtime> runtime, EngineStateHandle state,
                          net::UnboundedReceiver<StreamCommand> commands, ExchangeType venue, bool spot) {
    if (!runtime) {
        log::error(kLog, "Shared WS for {} (spot={}) not started: the engine has no runtime", venue.debug_name(), spot);
        return;
    }
    std::thread([runtime = std::move(runtime), state = std::move(state), commands = std::move(commands), venue,
                 spot]() mutable {
        run_shared_stream_thread(*runtime, std::move(state), std::move(commands), venue, spot);
    }).detach();
}

void spawn_account_private_stream(const Engine& engine, AccountCredentials account, ExchangeType exchange) {
    if (!engine.runtime) {
        log::error(kLog, "{} ({}) private WS not started: the engine has no runtime", account.label, account.id);
        return;
    }
    const std::uint64_t generation = engine.state->lock()->credentials.generation(account.id);
    std::thread([runtime = engine.runtime, state = engine.state, account = std::move(account), exchange,
                 generation]() mutable {
        std::string id = account.id;
        std::string label = account.label;
        try {
            net::block_on(runtime->context(), run_account_private_stream_loop(std::move(id), std::move(account),
                                                                              exchange, std::move(state), generation));
        } catch (const std::exception& e) {
            log::error(kLog, "{} private WS thread ended abnormally: {}", label, e.what());
        }
    }).detach();
}

boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation) {
    PrivateStreamRunner runner = [](std::string id, EngineStateHandle engine, const AccountCredentials& creds,
                                    std::optional<std::string> session,
                                    ExchangeType venue) -> boost::asio::awaitable<PrivateStreamResult> {
        return run_private_account_stream(std::move(id), std::move(engine), creds, std::move(session), venue);
    };
    // A plain call, not a co_await: the credentials record must not be built inside a co_await
    // expression (g++ 12 destroys such aggregate arguments wrongly).
    return run_account_private_stream_loop(std::move(account_id), std::move(credentials), exchange, std::move(state),
                                           generation, std::move(runner));
}

boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation, PrivateStreamRunner runner) {
    const bool grvt = exchange == ExchangeType::Grvt;
    for (;;) {
        std::optional<std::string> session;
        bool current = true;
        {
            auto guard = state->lock();
            current = account_current(*guard, account_id, generation);
            if (current && grvt) {
                auto it = guard->grvt_sessions.find(account_id);
                if (it != guard->grvt_sessions.end() && !it->second.empty()) session = it->second;
            }
        }
        if (!current) {
            log::info(kLog, "Account {} removed or replaced, stopping private WS", account_id);
            co_return;
        }
        if (grvt && !session) {
            co_await net::sleep_for(stream_timings().reconnect_delay);
            continue;
        }

        std::string id = account_id;
        PrivateStreamResult result;
        try {
            result = co_await runner(std::move(id), state, credentials, std::move(session), exchange);
        } catch (const std::exception& e) {
            // A failure that escaped a venue stream must not end the account's thread for good.
            result = std::unexpected(std::string(e.what()));
        }
        if (!result)
            log::error(kLog, "{} ({}) private WS error: {}", credentials.label, account_id,
                       net::redact_urls_in_text(result.error()));
        co_await net::sleep_for(stream_timings().reconnect_delay);
    }
}

}  // namespace tolvek
