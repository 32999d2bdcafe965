// Hyperliquid's private account data, the parts that need no socket: the webData2 subscribe frame
// and the handler that turns one webData2 message into the account's live USDC balance and
// positions (state/account_state.hpp). The stream itself is the market streams' endpoint
// (hyperliquid_ws_url) with the same ping (hyperliquid/stream.hpp).
//
// What one message's `data` writes. The clearinghouse object is `data`.`clearinghouseState`, or
// `data` itself when it has no such member; `spotState` is a member of `data`.
// - Balance: when the clearinghouse object has a `marginSummary` object, the USDC line of
//   hyperliquid/account.hpp (accountValue + the spot USDC total) replaces the account's "USDC" entry
//   in place, or is appended; other currencies stay. |equity| <= 1e-12 writes nothing.
// - Positions: a non-empty `assetPositions` array replaces the whole list with its positions of
//   |szi| >= 1e-12. An empty array beside a `marginSummary` object is an account without positions:
//   the list is emptied, logging at warning level "Hyperliquid: empty assetPositions for {account}
//   (clearing {n} stored positions) | webData2 raw head: {first 1000 characters of data}" when it
//   held some. An empty array without a margin summary, or no array, leaves the positions alone.
// - A write sets the matching from-stream flag. The engine lock is taken once per message, after the
//   message was read; the warning is logged after the lock is released, without the address.
#pragma once

#include "base/shared.hpp"
#include "hyperliquid/stream.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kHyperliquidWebDataType = "webData2";
// Characters of the message's data that the empty-positions warning shows.
inline constexpr std::size_t kHyperliquidWebDataHeadChars = 1000;

// {"method":"subscribe","subscription":{"type":"webData2","user":U}}, the address exactly as stored.
std::string hyperliquid_web_data_subscribe_frame(std::string_view user);

// Reads the private stream's text frames for one account. Holds one reusable parser, so it belongs
// to one stream task.
class HyperliquidPrivateHandler {
public:
    HyperliquidPrivateHandler();
    ~HyperliquidPrivateHandler();
    HyperliquidPrivateHandler(const HyperliquidPrivateHandler&) = delete;
    HyperliquidPrivateHandler& operator=(const HyperliquidPrivateHandler&) = delete;

    // A JSON object whose `channel` is the text "webData2" and that has a `data` member (of any
    // type, null included) is applied as above, and true is given back. Every other text (other
    // channels, "pong", a webData2 message without `data`, text that is not JSON) changes nothing.
    bool handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    bool handle_padded_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same writes for one `data` value given as JSON text (a parser of its own per call; the stream
// uses the handler). Text that is not JSON changes nothing.
void apply_hyperliquid_web_data(Shared<EngineState>& state, const std::string& account_id, std::string_view data);

// One pass of the account's private stream: connect to hyperliquid_ws_url(), subscribe webData2 for
// the wallet address, ping every kHyperliquidPingInterval and apply every message through a
// HyperliquidPrivateHandler while the account keeps `generation`. Success for the venue's close, the
// end of the stream, a read error, the stop, or the account replaced or removed; an error for a
// failed connect or subscribe send and for three ping intervals without a frame. The address is
// never logged. The account thread runs the next pass after its backoff.
boost::asio::awaitable<std::expected<void, std::string>> run_hyperliquid_private_stream(
    std::string account_id, std::string wallet_address, std::shared_ptr<Shared<EngineState>> engine,
    std::uint64_t generation, std::stop_token stop, HyperliquidStreamOptions options);

}  // namespace tolvek
