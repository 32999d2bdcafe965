// The Binance USD-M user-data stream of one account: the listen-key stream of binance_common run
// with the USD-M REST base, "/fapi/v1/listenKey" and "/ws/{key}", and the reader of its
// "ACCOUNT_UPDATE" events, which merges balances and positions into the account's live lists.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBinanceListenKeyPath = "/fapi/v1/listenKey";
inline constexpr std::string_view kBinanceUserStreamPath = "/ws";

// Reads the frames of one account's USD-M user-data stream. Holds one reusable parser and its
// buffers, so it belongs to one stream pass.
class BinanceUsdmUserDataHandler {
public:
    struct Outcome {
        bool account_update = false;      // an "ACCOUNT_UPDATE" was applied
        bool listen_key_expired = false;  // "listenKeyExpired": the pass ends
    };

    BinanceUsdmUserDataHandler();
    ~BinanceUsdmUserDataHandler();
    BinanceUsdmUserDataHandler(const BinanceUsdmUserDataHandler&) = delete;
    BinanceUsdmUserDataHandler& operator=(const BinanceUsdmUserDataHandler&) = delete;

    // Applies one frame and logs nothing. "ACCOUNT_UPDATE", read whole before the engine lock is
    // taken once for the merge:
    // - each `a`.`B` element (asset `a`, wallet `wb`, cross wallet `cw`) replaces the first entry of
    //   its currency, keeping that entry's unrealised profit (equity = wallet + that profit,
    //   available = cross wallet), or is appended with none;
    // - each `a`.`P` element (`s`, amount `pa`, `ep`, `up`, `mt`): an amount below 1e-12 removes
    //   every entry of the symbol; otherwise the first entry of the symbol is replaced (or one is
    //   appended) with side by the sign, size |pa|, margin mode "crossed" only for `mt` "cross",
    //   entry price `ep` when above 0 else the old one, leverage and liquidation price kept,
    //   realized 0, stamped now;
    // - the account's stream flags are created, `bal_from_ws` / `pos_from_ws` set when `B` / `P`
    //   was a list.
    // Frames that are not JSON objects and other events change nothing.
    Outcome apply(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

    // apply, then "Binance private WS ACCOUNT_UPDATE (account {})" after an update (the lock
    // released).
    Outcome handle(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One pass for a binance_perp account (see binance_common/user_stream.hpp): POST the listen key
// with the API key, open the stream, keep the key alive, send the Pongs and apply the account's
// events until the connection ends. Errors: "Binance: failed to get listenKey", the listen-key
// request's and the connection's failures. `secret` is not used: nothing of this stream is signed.
boost::asio::awaitable<std::expected<void, std::string>> run_binance_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> engine,
    std::stop_token stop = {});

}  // namespace tolvek
