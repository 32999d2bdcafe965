// The two venue-wide stream operations: the shared market stream of one (venue, spot flag) and
// the private account stream of one account, each one match over every venue. Beside them: the
// pure routing of both matches, the credential reader, and the common rules by which every private
// stream writes an account's live state.
#pragma once

#include "credentials/credential_store.hpp"
#include "engine/engine_state.hpp"
#include "exchange/exchange.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "shared.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The shared, reference-counted handle of the state behind the engine lock.
using EngineStateHandle = std::shared_ptr<Shared<EngineState>>;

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

// Runs the venue loop of the channel until the loop returns (once the command channel is closed).
// Venues whose stream is not available log an error naming the venue and return it at once.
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

PrivateStreamKind private_stream_kind(ExchangeType exchange) noexcept;
// The credential fields the venue's stream is given, in the order it takes them.
std::vector<std::string_view> private_stream_fields(ExchangeType exchange);

// The text stored under the field name, or the empty text when the account has no such field.
std::string credential_field(const AccountCredentials& credentials, std::string_view name);

// Runs the account's venue stream once and returns its result unchanged: nothing for an orderly
// end, the error otherwise. `grvt_session` is given for grvt accounts only. Reads no field the
// venue does not use, writes nothing itself, holds no lock while it awaits. The credentials must
// outlive the call (the account thread keeps its own copy).
boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange);

// ---- Writing an account's live state (call under the engine lock) ----

// The account's live lists, created empty on first use.
std::vector<BalanceEntry>& live_balances(EngineState& state, const std::string& account_id);
std::vector<PositionEntry>& live_positions(EngineState& state, const std::string& account_id);
// Marks that a stream wrote the account's balances / positions (never set back by a stream).
void mark_balances_from_ws(EngineState& state, const std::string& account_id);
void mark_positions_from_ws(EngineState& state, const std::string& account_id);
// Records a failed fetch or login; URLs in the text keep only scheme, host and port.
void record_fetch_error(EngineState& state, const std::string& account_id, std::uint64_t ms, std::string_view text);
void clear_fetch_error(EngineState& state, const std::string& account_id);

// The text with every http(s):// and ws(s):// address cut down to scheme://host[:port]/, so that
// listen keys, tokens and other secrets in paths or queries never reach a log line or stored error.
std::string redact_urls_in_text(std::string_view text);

}  // namespace tolvek
