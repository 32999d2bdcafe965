// The two venue-wide stream operations, each one table of venue arms: the shared market stream of
// one (venue, spot flag) and the private account stream of one account. A new connector adds one
// row to each table in stream_dispatch.cpp: the venues (and spot flag) it serves, its task, and for
// private streams the credential fields it reads.
#pragma once

#include "base/shared.hpp"
#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// ---- Shared market stream ----

// The venue loop that serves one (venue, spot flag) channel.
enum class SharedStreamLoop : std::uint8_t {
    Grvt,
    Bitget,  // bitget and bitget_uta: keys carry the product type
    BybitLinear,
    BybitSpot,
    BinanceUsdm,  // binance_perp; binance_pm without the spot flag
    BinanceSpot,  // binance_spot, binance_japan; binance_pm with the spot flag
    BitoPro,
    Bitbank,
    HyperliquidPerp,
    HyperliquidSpot,
    Okx,
    Kucoin,
    CoinW,
    BingX,
};

// Which spot flag a row serves.
enum class SpotMatch : std::uint8_t { Any, Futures, Spot };

struct VenueMatch {
    ExchangeType venue;
    SpotMatch spot = SpotMatch::Any;
};

// A shared stream task: runs until its command channel is closed or the input's stop.
using SharedStreamTask = boost::asio::awaitable<void> (*)(EngineStateHandle state, stream::SharedStreamInput input,
                                                          ExchangeType venue, bool spot);

struct SharedStreamArm {
    SharedStreamLoop loop;
    std::string_view name;
    std::vector<VenueMatch> venues;
    SharedStreamTask task = nullptr;  // null: not built yet
};

// The table, one row per loop, in SharedStreamLoop order.
const std::vector<SharedStreamArm>& shared_stream_arms();

// The loop of a channel; the spot flag is consulted for bybit, hyperliquid and binance_pm only.
SharedStreamLoop shared_stream_loop(ExchangeType exchange, bool spot) noexcept;
std::string_view shared_stream_loop_name(SharedStreamLoop loop) noexcept;

// Bybit's public stream address and market kind for one flag: /v5/public/spot and "spot", or
// /v5/public/linear and "linear", below the BYBIT_WS_SPOT or BYBIT_WS_LINEAR endpoint entry.
struct BybitPublicStream {
    std::string url;
    std::string kind;
};
BybitPublicStream bybit_public_stream(bool spot);

// Runs the arm of the channel until its task returns (the command channel closed, or the stop).
// Venues whose stream is not available log an error naming the venue and return it at once.
boost::asio::awaitable<std::expected<void, std::string>> run_shared_market_stream(EngineStateHandle state,
                                                                                  stream::SharedStreamInput input,
                                                                                  ExchangeType exchange, bool spot);
boost::asio::awaitable<std::expected<void, std::string>> run_shared_market_stream(
    EngineStateHandle state, net::UnboundedReceiver<StreamCommand> commands, ExchangeType exchange, bool spot);

// ---- Private account stream ----

using PrivateStreamResult = std::expected<void, std::string>;

// The private stream an account's venue runs.
enum class PrivateStreamKind : std::uint8_t {
    Grvt,
    Bitget,
    BitgetUta,
    Bybit,
    BinanceUsdm,
    BinanceSpot,  // binance_spot and binance_japan
    BitoPro,
    Bitbank,
    Hyperliquid,
    Okx,
    Kucoin,
    BinancePm,
    CoinW,
    BingX,
};

// What a private arm is given. Built by the dispatcher, never inside a co_await expression.
struct PrivateStreamCall {
    std::string account_id;
    EngineStateHandle engine;
    // The values of the row's credential fields, in the row's order ("" when absent).
    std::vector<std::string> fields;
    std::optional<std::string> grvt_session;  // grvt accounts only
    // The account's credential generation when its thread started: account_current(state, id,
    // generation) tells a task that its account was replaced or removed.
    std::uint64_t generation = 0;
    std::stop_token stop;
};

using PrivateStreamTask = boost::asio::awaitable<PrivateStreamResult> (*)(PrivateStreamCall call);

struct PrivateStreamArm {
    PrivateStreamKind kind;
    std::vector<ExchangeType> venues;
    std::vector<std::string_view> fields;  // the credential fields the task reads, in order
    PrivateStreamTask task = nullptr;      // null: not built yet
};

const std::vector<PrivateStreamArm>& private_stream_arms();

PrivateStreamKind private_stream_kind(ExchangeType exchange) noexcept;
// The credential fields the venue's stream is given, in the order it takes them.
std::vector<std::string_view> private_stream_fields(ExchangeType exchange);

// Runs the account's venue stream once and returns its result unchanged: nothing for an orderly
// end, the error otherwise. `grvt_session` is given for grvt accounts only. Reads no field the
// venue does not use, writes nothing itself, holds no lock while it awaits. The credentials must
// outlive the call (the account thread keeps its own copy).
boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange, std::uint64_t generation,
                                                                       std::stop_token stop);
// The same with the account's generation as the state holds it now and no stop.
boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange);

}  // namespace tolvek
