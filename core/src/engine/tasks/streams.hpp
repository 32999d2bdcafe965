// The engine side of the streams: subscribing tab sides to the shared market streams (starting
// a stream's thread on first use), removing a tab from every stream, and the per-account thread
// that runs the account's private stream again and again.
#pragma once

#include "credentials/credential_store.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "exchange/exchange.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace net {
class Runtime;
}

// True only for product type exactly "SPOT" on bybit, binance_perp, hyperliquid or binance_pm:
// those venues run a spot stream beside their futures stream.
bool stream_spot_flag(ExchangeType venue, std::string_view product_type) noexcept;
// The kind of a Subscribe: the product type for bitget and bitget_uta ("USDT-FUTURES" when it is
// empty), empty for every other venue.
std::string stream_kind(ExchangeType venue, std::string_view product_type);

// Subscribes one tab side to the shared stream of (venue, spot flag), starting that stream's
// thread when the pair has no channel yet. Holds the stream-channel lock across look-up, start and
// send; never takes the engine lock.
void ws_subscribe(Engine& engine, ExchangeType venue, std::string_view symbol, std::uint64_t tab_id, bool is_side_a,
                  std::string_view product_type);

// Sends RemoveAll for side A and then side B of the tab to every stream.
void unsubscribe_tab(Engine& engine, std::uint64_t tab_id);

// The subscriptions of every live tab side that the (venue, spot flag) channel serves, in tab order
// (side A before side B): what a restarted shared stream is given so that every tab keeps its feed.
std::vector<StreamCommand> live_subscriptions(const EngineState& state, ExchangeType venue, bool spot);

// The body of a shared stream's thread: runs run_shared_market_stream on the runtime, blocking this
// (non-worker) thread until it ends; a task that ends by itself while its channel is open and no
// stop was requested is started again after the backoff with every live tab side subscribed.
void run_shared_stream_thread(net::Runtime& runtime, EngineStateHandle state,
                              std::shared_ptr<net::UnboundedReceiver<StreamCommand>> commands, ExchangeType venue,
                              bool spot, std::stop_token stop);
// The same with the task to run instead of run_shared_market_stream (tests).
using SharedStreamThreadTask = std::function<boost::asio::awaitable<void>(stream::SharedStreamInput input)>;
void run_shared_stream_thread(net::Runtime& runtime, EngineStateHandle state,
                              std::shared_ptr<net::UnboundedReceiver<StreamCommand>> commands, ExchangeType venue,
                              bool spot, std::stop_token stop, const SharedStreamThreadTask& task);

// Starts that body on one of the engine's threads (Engine::threads), which keeps the runtime
// alive while it runs.
void shared_stream_thread(const Engine& engine, net::UnboundedReceiver<StreamCommand> commands, ExchangeType venue,
                          bool spot);

// Starts the account's private-stream thread on the engine's runtime. The thread keeps this copy of
// the credentials and the account's credential generation as it is now: call it after the store
// holds this version of the account, without holding the engine lock. The thread ends when the
// account is removed or replaced (its generation moved on), so old keys stop being used and one
// account never has two threads writing it, and when the engine's tasks are stopped.
void spawn_account_private_stream(const Engine& engine, AccountCredentials account, ExchangeType exchange);

// Ends every stream and account thread of the engine: requests their stop, closes the shared
// streams' command channels and joins the threads, waiting at most `limit`. The names of threads
// that did not end in time (empty: all ended). No new thread starts afterwards.
std::vector<std::string> stop_engine_tasks(Engine& engine,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// What the account loop runs each pass (run_private_account_stream, or a stand-in in tests).
using PrivateStreamRunner = std::function<boost::asio::awaitable<PrivateStreamResult>(
    std::string account_id, EngineStateHandle engine, const AccountCredentials& credentials,
    std::optional<std::string> grvt_session, ExchangeType exchange, std::uint64_t generation, std::stop_token stop)>;

// The account thread's loop: before every pass it ends when the account is gone or its generation
// differs from `generation`; a grvt account waits for a non-empty session; an error result is
// logged as "{label} ({id}) private WS error: {err}"; every pass is followed by the reconnect
// backoff (the first wait kReconnectDelay, doubling over consecutive short passes up to the cap; a
// pass that lasted the reset time starts over). The stop ends it at any wait.
boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation, std::stop_token stop);
boost::asio::awaitable<void> run_account_private_stream_loop(std::string account_id, AccountCredentials credentials,
                                                             ExchangeType exchange, EngineStateHandle state,
                                                             std::uint64_t generation, PrivateStreamRunner runner,
                                                             std::stop_token stop = {});

}  // namespace tolvek
