// What both KuCoin futures streams speak: the connection-token ("bullet") requests that give the
// WebSocket address, the connection URL, the message ids of one connection, and the subscribe,
// unsubscribe and ping messages. Nothing here connects or logs.
#pragma once

#include "net/http_client.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinBulletPublicPath = "/api/v1/bullet-public";
inline constexpr std::string_view kKucoinBulletPrivatePath = "/api/v1/bullet-private";

// Both streams send a ping message this often, whatever interval the token reply suggests.
inline stream::Timing kKucoinPingInterval{"kucoin ping interval", stream::Millis(15000)};
// Wait after a failed token request before asking again (other failures wait the reconnect delay).
inline stream::Timing kKucoinTokenRetryDelay{"kucoin token retry delay", stream::Millis(5000)};

// Connect options of both streams beyond the defaults (tests trust their own CA with it); used by
// the token and REST requests of the stream tasks too.
struct KucoinStreamOptions {
    std::string extra_ca_pem;
};

// Market stream topics, always in this order.
inline constexpr std::string_view kKucoinTickerTopic = "/contractMarket/tickerV2:";
inline constexpr std::string_view kKucoinInstrumentTopic = "/contract/instrument:";
inline constexpr std::string_view kKucoinDepthTopic = "/contractMarket/level2Depth50:";
// Private stream topics: every position of the account, then its wallet.
inline constexpr std::string_view kKucoinPositionTopic = "/contract/positionAll";
inline constexpr std::string_view kKucoinWalletTopic = "/contractAccount/wallet";

// What a token reply gives for one connection.
struct KucoinWsToken {
    std::string token;     // a secret: never logged
    std::string endpoint;  // the WebSocket address of the first instance server
    // The venue's suggested ping interval (pingInterval of that server, milliseconds), when it
    // gives a positive integer; the streams ping every kKucoinPingInterval regardless.
    std::optional<std::chrono::milliseconds> ping_interval;

    bool operator==(const KucoinWsToken&) const = default;
};

// A public token reply: the envelope check, then data.token as a JSON text ("KuCoin: no WS token")
// and data.instanceServers[0].endpoint as a JSON text ("KuCoin: no WS endpoint").
std::expected<KucoinWsToken, std::string> read_kucoin_public_token(const nlohmann::json& reply);
// The same for a private token reply, with "KuCoin: no private WS token" and
// "KuCoin: no private WS endpoint".
std::expected<KucoinWsToken, std::string> read_kucoin_private_token(const nlohmann::json& reply);

// POST base + "/api/v1/bullet-public" without body or headers; the reply is read as JSON whatever
// its status. Errors: the transport, the decoding, the envelope, then the reader's.
boost::asio::awaitable<std::expected<KucoinWsToken, std::string>> fetch_kucoin_public_token(net::HttpClient client);
// The signed POST of "/api/v1/bullet-private" with the body "{}", then the private reader.
boost::asio::awaitable<std::expected<KucoinWsToken, std::string>> fetch_kucoin_private_token(net::HttpClient client,
                                                                                             std::string api_key,
                                                                                             std::string secret_key,
                                                                                             std::string passphrase);

// A new random (version 4) UUID in the 36-character lower-case hyphenated form.
std::string kucoin_connect_id();
// endpoint + "?token=" + token + "&connectId=" + connect id, token and id percent-encoded. The
// URL carries the token: log it only through net::redact_url.
std::string kucoin_ws_url(std::string_view endpoint, std::string_view token, std::string_view connect_id);

// The ids of the messages of one connection: 1 for the first, then one more for each message built.
class KucoinMessageIds {
public:
    std::uint64_t next() noexcept { return next_++; }
    std::uint64_t peek() const noexcept { return next_; }

private:
    std::uint64_t next_ = 1;
};

// {"id":N,"privateChannel":P,"response":false,"topic":"...","type":"subscribe"} / "unsubscribe".
std::string kucoin_subscribe_frame(std::uint64_t id, std::string_view topic, bool private_channel);
std::string kucoin_unsubscribe_frame(std::uint64_t id, std::string_view topic, bool private_channel);
// {"id":N,"type":"ping"}.
std::string kucoin_ping_frame(std::uint64_t id);

// The three topics of a symbol: tickerV2, instrument, level2Depth50.
std::array<std::string, 3> kucoin_market_topics(std::string_view symbol);
// The three (un)subscribe messages of a symbol on the public stream, taking the next three ids.
std::array<std::string, 3> kucoin_market_subscribe_frames(std::string_view symbol, KucoinMessageIds& ids);
std::array<std::string, 3> kucoin_market_unsubscribe_frames(std::string_view symbol, KucoinMessageIds& ids);
// The two subscribe messages of the private stream (positions, then wallet), taking the next two ids.
std::array<std::string, 2> kucoin_private_subscribe_frames(KucoinMessageIds& ids);

}  // namespace tolvek
