// CoinW's private stream of one account, the part that reads pushes: "assets" pushes update the
// account's balances by currency and "position" pushes replace, add or remove its positions by
// symbol and side, in the account's live state.
#pragma once

#include "base/shared.hpp"
#include "exchange/query_types.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Replaces the entry of the same currency (exact text), else appends.
void upsert_balance_entry(std::vector<BalanceEntry>& balances, BalanceEntry entry);
// Replaces the entry of the same symbol and side, else appends.
void upsert_position_entry(std::vector<PositionEntry>& positions, PositionEntry entry);

// Applies private pushes to one account's live state. Holds one reusable parser, so it belongs to
// one stream task. A push is read first; the engine lock is taken once for all of its elements;
// nothing is logged. Pongs, other types, a `data` that is not a non-empty array and texts that are
// not JSON change nothing.
//
// assets: per element (an object) the balance of `currency` upper-cased ("USDT" when it is not a
// text): equity availableMargin when positive, else available + hold; available; profitUnreal.
// position: per element, skipped without an instrument or with a direction other than long or
// short (any case); a status of "close" or "cancel" (any case, or 1 or 2 as a number) or a
// baseSize below 1e-12 removes the account's positions of that symbol and side; otherwise the
// position is stored (size |baseSize|, margin "crossed" for positionModel 1, realized netProfit,
// updated_ms the larger of updatedDate and now). The stream flag of the list is set whenever the
// push has elements.
class CoinwPrivateHandler {
public:
    CoinwPrivateHandler();
    ~CoinwPrivateHandler();
    CoinwPrivateHandler(const CoinwPrivateHandler&) = delete;
    CoinwPrivateHandler& operator=(const CoinwPrivateHandler&) = delete;

    void handle_text(std::string_view text, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One pass of an account's private stream, run again by the account thread after it returns:
// connects to coinw_ws_url() (bounded by kCoinwConnectTimeout), logs in and waits
// kCoinwLoginTimeout for the answer, clears the account's recorded fetch error, subscribes assets
// then position, logs "CoinW private WS subscribed (account {})", pings every kCoinwPingInterval
// and hands every text frame to a CoinwPrivateHandler. Success for the venue's close and for the
// stop; an error (never holding a secret) for a failed connect, login or send, a read error (also
// logged as a warning) and three ping intervals without a frame. `ws` adds a test CA.
boost::asio::awaitable<std::expected<void, std::string>> run_coinw_private_stream(std::string account_id,
                                                                                  std::string api_key,
                                                                                  std::string secret_key,
                                                                                  EngineStateHandle engine,
                                                                                  std::stop_token stop);
boost::asio::awaitable<std::expected<void, std::string>> run_coinw_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, EngineStateHandle engine, std::stop_token stop,
    net::WsConnectOptions ws);

}  // namespace tolvek
