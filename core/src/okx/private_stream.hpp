// OKX's private stream of one account, the parts that need no socket: the address, the login
// signature and frame, the check of the login answer, the two subscribe frames, the account
// configuration read and its log line, and the handler that writes account and positions pushes
// into the account's live balances and positions. Position sizes come in contracts; a push whose
// instruments lack a cached contract value is held until the stream task has fetched them.
#pragma once

#include "base/shared.hpp"
#include "net/http_client.hpp"
#include "okx/stream.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kOkxWsPrivateEndpoint = "OKX_WS_PRIVATE";
inline constexpr std::string_view kOkxPrivateWsPath = "/ws/v5/private";
inline constexpr std::string_view kOkxAccountConfigPath = "/api/v5/account/config";

// The private stream address: the OKX_WS_PRIVATE entry followed by /ws/v5/private.
std::string okx_private_ws_url();

struct OkxLoginSignature {
    std::string timestamp;  // whole seconds since the epoch, decimal
    std::string sign;       // Base64 HMAC-SHA256 of timestamp + "GET/users/self/verify"
    bool operator==(const OkxLoginSignature&) const = default;
};
std::expected<OkxLoginSignature, std::string> okx_ws_login_sign_at(std::string_view secret,
                                                                   std::uint64_t epoch_seconds);
// With the current time (now_ms() / 1000).
std::expected<OkxLoginSignature, std::string> okx_ws_login_sign(std::string_view secret);

// {"args":[{"apiKey":K,"passphrase":P,"sign":S,"timestamp":T}],"op":"login"}
std::string okx_login_frame(std::string_view api_key, std::string_view passphrase, const OkxLoginSignature& signature);

// {"args":[{"channel":"account"}],"op":"subscribe"} and
// {"args":[{"channel":"positions","instType":"SWAP"}],"op":"subscribe"}.
std::string okx_account_subscribe_frame();
std::string okx_positions_subscribe_frame();

// The answer to the login frame: JSON whose `code` is "0" is an accepted login. JSON with another
// code (or none) fails with "OKX WS login failed: code={} msg={}"; a text that is not JSON is no
// confirmation and fails with "OKX WS login failed: unexpected answer: {text}".
std::expected<void, std::string> check_okx_login_answer(std::string_view answer);

// "Simple", "Single-currency margin", "Multi-currency margin", "Portfolio margin" for "1" to "4",
// else "Unknown".
std::string_view okx_account_level_name(std::string_view level);

// "OKX account config: acctLv={} ({}) posMode={}" of an account-configuration answer ("?" for a
// member that is not text); none when `data` is not a non-empty array.
std::optional<std::string> okx_account_config_line(const nlohmann::json& answer);

// Reads the account configuration and logs it (information), or logs "OKX account config fetch
// failed: {}" (warning). Nothing of it is kept.
boost::asio::awaitable<void> log_okx_account_config(net::HttpClient client, std::string api_key, std::string secret,
                                                    std::string passphrase);

// The contract value of each instrument (okx_ct_val: cached, or fetched and stored), asked one
// after the other; a failure is kept as that instrument's error.
using OkxCtValResults = std::vector<std::pair<std::string, std::expected<double, std::string>>>;
boost::asio::awaitable<OkxCtValResults> fetch_okx_ct_vals(net::HttpClient client, std::vector<std::string> inst_ids);

// Applies OKX private pushes to one account's live state. Holds one reusable parser, so it belongs
// to one stream call. The engine lock is taken once per applied push, after the frame was read;
// lines are logged only after the lock is released.
//
// An "account" push merges its balance details by currency (others stay) and marks the balances as
// from the stream. A "positions" push is applied at once when every open row's instrument has a
// cached contract value; otherwise the handler holds it and names the instruments to fetch: the
// task fetches them (fetch_okx_ct_vals) and calls complete_pending before it handles the next
// frame. Rows of an instrument whose contract value could not be had leave that instrument's
// entries as they were and log "OKX ctVal fetch failed for {}: {} (position not updated)".
class OkxPrivateHandler {
public:
    OkxPrivateHandler();
    ~OkxPrivateHandler();
    OkxPrivateHandler(const OkxPrivateHandler&) = delete;
    OkxPrivateHandler& operator=(const OkxPrivateHandler&) = delete;

    // The instruments a held positions push waits for (each once, in row order); empty when the
    // frame was applied or ignored. A push still held from before is completed first from the
    // cache alone.
    std::vector<std::string> handle_text(std::string_view frame, const std::string& account_id,
                                         Shared<EngineState>& state);

    bool pending() const;

    // Applies the held push with the fetched values (the cache serves any instrument not listed).
    void complete_pending(const std::string& account_id, Shared<EngineState>& state, const OkxCtValResults& results);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Frames kept while a held positions push waits for its contract values. When more come, the wait
// is given up: the held push is completed from the cache and the frames are handled in order.
inline constexpr std::size_t kOkxMaxWaitingFrames = 256;

// One pass of the account's private stream on the stream kit: the account configuration is read
// and logged, then one connection to okx_private_ws_url() logs in (the answer within the kit's
// log-in deadline), subscribes the account and positions channels and writes their pushes through
// OkxPrivateHandler, "ping" every kOkxPingInterval. A positions push that needs contract values is
// held while they are fetched (one request at a time, no lock held); the frames that come meanwhile
// wait in order. Nothing for the venue's close or end of stream and for the stop; an error for a
// failed connect, log-in or subscribe, a read error and silence. A held push that resumes after its
// account was replaced or removed writes nothing and ends the pass.
boost::asio::awaitable<std::expected<void, std::string>> run_okx_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop,
    OkxStreamOptions options);

}  // namespace tolvek
