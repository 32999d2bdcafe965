// BitoPro's account-balance stream as the private stream reads it: the signed upgrade request
// (the account's email and a nonce as the payload), the ACCOUNT_BALANCE pushes merged into the
// account's live balance list, and the REST polling that takes over for good once the stream has
// failed or ended.
#pragma once

#include "base/shared.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitoproBalanceStreamPath = "/ws/v1/pub/auth/account-balance";
// The one application protocol offered in the stream's TLS handshake.
inline constexpr std::string_view kBitoproBalanceStreamAlpn = "http/1.1";
// Period of the REST polling after the stream has ended (fixed rate, first poll at once).
inline stream::Timing kBitoproBalancePollPeriod{"bitopro balance poll period", stream::Millis(10000)};
// Whole-request time-out of one poll: a hung request would otherwise stop the polling for good.
inline stream::Timing kBitoproBalancePollTimeout{"bitopro balance poll timeout", stream::Millis(10000)};

// Texts of the ways the stream part ends; each fills the one warning line of bitopro_fallback_line.
inline constexpr std::string_view kBitoproPrivateNeedsEmail = "BitoPro private WS requires email in credentials";
inline constexpr std::string_view kBitoproPrivateServerClosed = "BitoPro private WS: server closed";
inline constexpr std::string_view kBitoproPrivateConnectionClosed = "BitoPro private WS: connection closed";
// "BitoPro private WS request build error: {}".
std::string bitopro_private_build_error(std::string_view cause);
// "BitoPro private WS connect error: {}".
std::string bitopro_private_connect_error(std::string_view cause);
// "BitoPro private WS read error: {}".
std::string bitopro_private_read_error(std::string_view cause);
// "BitoPro private WS failed: {}. Falling back to REST polling."
std::string bitopro_fallback_line(std::string_view error);
// "BitoPro private WS: connected (account={})".
std::string bitopro_private_connected_line(std::string_view account_id);

// base + "/ws/v1/pub/auth/account-balance" (the base carries its explicit port 443).
std::string bitopro_balance_stream_url(std::string_view base);

// The upgrade's three header lines in order: X-BITOPRO-APIKEY (the key), X-BITOPRO-PAYLOAD
// (Base64 of {"identity":email,"nonce":nonce}) and X-BITOPRO-SIGNATURE (hex HMAC-SHA384 of that
// Base64 text under the secret). Errors: kBitoproPrivateNeedsEmail for an empty email (checked
// first); bitopro_private_build_error(...) when the key cannot be carried as a header value or
// signing fails. The error texts never quote a credential.
std::expected<net::HttpHeaders, std::string> build_bitopro_balance_stream_headers(std::string_view api_key,
                                                                                  std::string_view secret_key,
                                                                                  std::string_view email,
                                                                                  std::uint64_t nonce);

// The same with the nonce taken from the clock now (a fresh one for every connection attempt): the
// email is checked before the clock is read, and a clock before 1970 gives the clock's own error.
std::expected<net::HttpHeaders, std::string> bitopro_balance_stream_headers(std::string_view api_key,
                                                                            std::string_view secret_key,
                                                                            std::string_view email);

// Merges ACCOUNT_BALANCE pushes ({"event":"ACCOUNT_BALANCE","data":{"usdt":{"amount":"1",
// "available":"1"},...}}) into one account's live balances. A push whose `event` is not that text or
// whose `data` is not an object, and texts that are not JSON, change nothing. Otherwise, under one
// holding of the engine lock: the account's bal_from_ws is set; each member of `data`, in byte order
// of the member names (for a name given twice, its last value), with `amount` and `available` read
// from decimal texts (0 otherwise) and the name upper-cased as the currency: a currency other than
// TWD whose amount is not above 1e-8 loses every entry of its own; otherwise the first entry of the
// currency gets the new equity and available (its unrealized_pnl kept), or a new entry is appended;
// currencies not in the push stay as they are; at the end the account's fetch error is removed.
// Holds one reusable parser, so it belongs to one stream task; logs nothing.
class BitoproBalanceHandler {
public:
    BitoproBalanceHandler();
    ~BitoproBalanceHandler();
    BitoproBalanceHandler(const BitoproBalanceHandler&) = delete;
    BitoproBalanceHandler& operator=(const BitoproBalanceHandler&) = delete;

    // True when the frame was an account-balance push and was merged.
    bool handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One REST poll's result written as the polling does, under the engine lock held by the caller: a
// balance list replaces the account's list whole and removes its fetch error (bal_from_ws is left
// alone); an error is recorded as the account's fetch error with the time `now` and the text, and
// the balances stay as they were.
void apply_bitopro_balance_poll(EngineState& state, const std::string& account_id,
                                const std::expected<std::vector<BalanceEntry>, std::string>& result, std::uint64_t now);

// One poll: fetch_bitopro_balances with the client (no lock held), then the write above with the
// clock's time (0 before 1970). Gives the fetch's result.
boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> poll_bitopro_balances_once(
    net::HttpClient client, std::string account_id, std::string api_key, std::string secret_key,
    EngineStateHandle state);

// Connection settings the arm adds to its own, for the stream and the polling (tests: the
// stand-in's CA).
struct BitoproPrivateOptions {
    std::string extra_ca_pem;
};

// The private arm of a BitoPro account; it never gives up while the account is current. One
// attempt at the account-balance stream (signed upgrade with a fresh nonce, ALPN "http/1.1", an
// empty Pong every kBitoproKeepAliveInterval, pushes merged by a BitoproBalanceHandler; on connect
// "BitoPro private WS: connected (account={})" and the fetch error removed). Once that part ends
// for any reason (an empty email before any connection, the peer's Close: "BitoPro private WS:
// server closed", an end of stream, a read error, no frame for three keep-alive periods) the one
// line bitopro_fallback_line(error) is logged at warning level and the balances are polled over
// REST every kBitoproBalancePollPeriod (first poll at once; each request within
// kBitoproBalancePollTimeout), for good. The account's generation is checked before every poll
// and before a poll's result is written: a removed or replaced account ends the arm with success,
// as the stop does (at once, wherever it waits). Never returns an error.
boost::asio::awaitable<std::expected<void, std::string>> run_bitopro_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string email,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop);
boost::asio::awaitable<std::expected<void, std::string>> run_bitopro_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string email,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop,
    BitoproPrivateOptions options);

}  // namespace tolvek
