// The pieces of a Bitbank account's private channel, which Bitbank delivers over PubNub: the
// channel name and access token from the signed "/user/subscribe", the long-poll address of
// PubNub's subscribe API, and the reading of one poll's answer (the next timetoken, the messages,
// each "asset_update" merged into the account's live balances). The access token rides in the poll
// address: it never reaches a log line or an error text.
#pragma once

#include "base/shared.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of PubNub's subscribe API.
inline constexpr std::string_view kBitbankPubnubEndpoint = "BITBANK_PUBNUB";
inline constexpr std::string_view kBitbankSubscribePath = "/user/subscribe";
// The setting that names Bitbank's PubNub subscribe key, and its value when unset or empty.
inline constexpr const char* kBitbankPubnubKeySetting = "TOLVEK_BITBANK_PUBNUB_SUBSCRIBE_KEY";
inline constexpr std::string_view kBitbankPubnubDefaultKey = "sub-c-7d4f2a91-3bc8-4e05-9a6d-58f1c0e3b2a7";
// The client identifier sent as `pnsdk`.
inline constexpr std::string_view kBitbankPubnubSdk = "tolvek/1.0";
// A long poll is held open by PubNub for up to about 280 s; the client gives it 310 s.
inline stream::Timing kBitbankPubnubPollTimeout{"bitbank pubnub poll timeout", stream::Millis(310000)};
// Pauses before the next poll: after a failed send or an unreadable answer, and after a status
// outside 200-299.
inline stream::Timing kBitbankPubnubRetryPause{"bitbank pubnub retry pause", stream::Millis(3000)};
inline stream::Timing kBitbankPubnubStatusPause{"bitbank pubnub status pause", stream::Millis(5000)};
// Bytes of an answer's body quoted in a warning.
inline constexpr std::size_t kBitbankPubnubBodyExcerpt = 200;

// The subscribe key in force: the setting's value, or the default when it is unset or empty.
std::string bitbank_pubnub_subscribe_key();

// The poll client's settings: a request time-out of 310 s.
net::HttpClientOptions bitbank_pubnub_client_options();

// The account's channel once known, and the timetoken of its next poll ("0" at first).
struct BitbankChannel {
    std::string channel;
    std::string token;  // a secret
    std::string timetoken = "0";
};

// `data`.`pubnub_channel` and `data`.`pubnub_token` of a "/user/subscribe" reply, each a JSON text:
// "no pubnub_channel in response" or "no pubnub_token in response" otherwise.
std::expected<BitbankChannel, std::string> read_bitbank_channel(const nlohmann::json& answer);

// Asks "/user/subscribe" (signed GET, empty query) with the given client, reads the channel and
// token and logs "Bitbank private stream: channel={}" at info level. The error of the signed GET
// or of read_bitbank_channel otherwise.
boost::asio::awaitable<std::expected<BitbankChannel, std::string>> open_bitbank_channel(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string secret);

// base + "/v2/subscribe/{key}/{channel}/0?tt={tt}&auth={token}&pnsdk=tolvek%2F1.0&uuid={channel}",
// every part percent-encoded (a timetoken of digits and ordinary key and channel names are
// unchanged by it).
std::string bitbank_pubnub_poll_url(std::string_view base, std::string_view subscribe_key,
                                    const BitbankChannel& channel);

// The text with every occurrence of the token, as it is and percent-encoded, replaced by "***".
std::string hide_bitbank_token(std::string_view text, std::string_view token);

// At most the first 200 bytes of a body, cut back to the start of a character that byte 200 falls
// inside, with the token hidden and addresses cut to their origin.
std::string bitbank_body_excerpt(std::string_view body, std::string_view token);

// What the polling loop does after one poll.
struct BitbankPollOutcome {
    enum class Next {
        Poll,   // poll again at once
        Pause,  // poll again after `pause`
        End,    // the arm ends with `error`
    };
    Next next = Next::Poll;
    std::chrono::milliseconds pause{0};
    std::string error;
    // The timetoken of the next poll: the answer's `t`.`t`, or the one just polled.
    std::string timetoken;
};

// Handles one message of an answer's `m`: logs it at trace level ("Bitbank PubNub msg: {}"); the
// event is the envelope's (`d`) `message` when that is an object, else the envelope; its method
// is the event's `method` text, else the envelope's; an "asset_update" hands the event's (else the
// envelope's) `params` array to apply_bitbank_asset_update (none: skipped); any other method is
// logged at debug level as "Bitbank private: method={}".
void handle_bitbank_channel_message(const nlohmann::json& element, Shared<EngineState>& state,
                                    const std::string& account_id);

// Reads one answer: a status outside 200-299 logs "Bitbank PubNub HTTP {status reason}: {excerpt}"
// at warning level and pauses 5 s, except 403, which ends the arm with "Bitbank PubNub access
// refused (403)" (a refused token stays refused); a body that is not JSON logs "Bitbank PubNub
// parse error: {} body={}" and pauses 3 s; otherwise `t`.`t` (a text) becomes the timetoken,
// "Bitbank PubNub: {} messages received" is logged at debug level for a non-empty `m`, each
// message goes through handle_bitbank_channel_message, and the next poll follows at once. An
// answer without a `t`.`t` text keeps the timetoken and pauses 3 s (with a warning), so that such
// answers cannot make the loop spin.
BitbankPollOutcome handle_bitbank_poll_answer(const net::HttpResponse& response, const BitbankChannel& channel,
                                              Shared<EngineState>& state, const std::string& account_id);

// A poll that could not be sent or timed out: "Bitbank PubNub subscribe error: {}" at warning
// level (the token hidden), the same timetoken again after 3 s.
BitbankPollOutcome handle_bitbank_poll_failure(std::string_view error, const BitbankChannel& channel);

// One poll of the channel at its timetoken with the poll client (a GET without headers of its
// own to the BITBANK_PUBNUB base and the current subscribe key), read as above. Owns what it
// uses, so a caller that stops waiting leaves nothing dangling.
boost::asio::awaitable<BitbankPollOutcome> poll_bitbank_channel(net::HttpClient client, BitbankChannel channel,
                                                                EngineStateHandle state, std::string account_id);

// The private channel of one account: fetches the channel and its token, then long-polls it,
// applying asset updates, until the account is removed or replaced (checked before every poll),
// the stop, or a refused token (403), which ends it with that error so that the account thread
// fetches a new token. An error before polling starts is returned unchanged.
boost::asio::awaitable<std::expected<void, std::string>> run_bitbank_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::shared_ptr<Shared<EngineState>> engine,
    std::uint64_t generation, std::stop_token stop);

}  // namespace tolvek
