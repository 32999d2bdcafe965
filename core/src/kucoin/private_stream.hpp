// KuCoin's private futures feed of one account as the private stream reads it: position changes
// (/contract/positionAll) replace or remove one PositionEntry, available-balance changes
// (/contractAccount/wallet) update one BalanceEntry, both in the account's live state. Positions
// come in contracts; their multiplier comes from the message, from this connection's cache, or from
// one contract read per symbol and connection.
#pragma once

#include "base/shared.hpp"
#include "kucoin/ws_protocol.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// Applies private messages to one account's live state. Holds one reusable parser and the
// multiplier cache of one connection, so it belongs to one stream task. The engine lock is taken
// once per change and released before the change's log line. Other topic and subject pairs
// (welcome, acknowledgements, pongs) and texts that are not JSON change nothing and log nothing.
class KucoinPrivateHandler {
public:
    KucoinPrivateHandler();
    ~KucoinPrivateHandler();
    KucoinPrivateHandler(const KucoinPrivateHandler&) = delete;
    KucoinPrivateHandler& operator=(const KucoinPrivateHandler&) = delete;

    // Handles one text frame. A position change whose multiplier is neither in the message nor in
    // the cache is kept waiting and its symbol comes back: the caller reads the multiplier and
    // then calls resolve_pending or drop_pending before the next frame. A change that closes the
    // position needs no multiplier and never waits.
    std::optional<std::string> handle_text(std::string_view text, const std::string& account_id,
                                           Shared<EngineState>& state);

    // Caches the multiplier for the waiting change's symbol and writes the change.
    void resolve_pending(double multiplier, const std::string& account_id, Shared<EngineState>& state);
    // Drops the waiting change without writing or caching anything and logs at warning level
    // "KuCoin private WS: position change skipped (account {}): {}" with the error.
    void drop_pending(const std::string& account_id, std::string_view error);

    // A new connection: empties the multiplier cache and drops any waiting change.
    void reset_connection();
    // Symbols with a cached multiplier (read over REST on this connection).
    std::size_t cached_multipliers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One text frame through the handler, reading a missing multiplier with
// fetch_kucoin_contract_multiplier on the client (a failure skips the change with its warning).
// The frame text is read before the first wait only.
boost::asio::awaitable<void> apply_kucoin_private_frame(net::HttpClient client, KucoinPrivateHandler& handler,
                                                        std::string_view text, const std::string& account_id,
                                                        Shared<EngineState>& state);

// Frames kept while a position change waits for its contract's multiplier; when more come the
// connection is given up as broken (the next one starts from the venue's current state).
inline constexpr std::size_t kKucoinMaxWaitingFrames = 256;

// The private stream of one account on the stream kit; it reconnects by itself. Before every
// token request it checks that the account is still stored at `generation` and ends with success
// when it is not (or on the stop); nothing else ends it. Each connection: a signed private token
// (a failure is logged as "KuCoin private WS token error: {}" and asked again after
// kKucoinTokenRetryDelay), the address with a new connect id, the positions and wallet topics
// (ids 1 and 2), a numbered ping every kKucoinPingInterval, and every text frame through
// KucoinPrivateHandler with a fresh multiplier cache; a change that needs a contract read holds
// the frames behind it until the read is over. A failed connect is logged as
// "KuCoin private WS connect error: {}", any other end of a connection (the venue's close, a
// broken connection, three ping intervals of silence) as "KuCoin private WS: reconnecting in {}s...".
boost::asio::awaitable<std::expected<void, std::string>> run_kucoin_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    EngineStateHandle engine, std::uint64_t generation, std::stop_token stop, KucoinStreamOptions options);

}  // namespace tolvek
