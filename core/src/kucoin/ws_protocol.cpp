#include "kucoin/ws_protocol.hpp"

#include "kucoin/rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

struct TokenErrors {
    std::string_view no_token;
    std::string_view no_endpoint;
};

constexpr TokenErrors kPublicErrors{"KuCoin: no WS token", "KuCoin: no WS endpoint"};
constexpr TokenErrors kPrivateErrors{"KuCoin: no private WS token", "KuCoin: no private WS endpoint"};

const Json& member_of(const Json& object, std::string_view name) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

std::expected<KucoinWsToken, std::string> read_token(const Json& reply, const TokenErrors& errors) {
    if (auto checked = check_kucoin_response(reply); !checked) return std::unexpected(checked.error());
    const Json& data = member_of(reply, "data");
    const Json& token = member_of(data, "token");
    if (!token.is_string()) return std::unexpected(std::string(errors.no_token));
    const Json& servers = member_of(data, "instanceServers");
    if (!servers.is_array() || servers.empty()) return std::unexpected(std::string(errors.no_endpoint));
    const Json& server = servers.front();
    const Json& endpoint = member_of(server, "endpoint");
    if (!endpoint.is_string()) return std::unexpected(std::string(errors.no_endpoint));

    KucoinWsToken out;
    out.token = token.get<std::string>();
    out.endpoint = endpoint.get<std::string>();
    const Json& ping = member_of(server, "pingInterval");
    if (ping.is_number_unsigned()) {
        const auto ms = std::min<std::uint64_t>(ping.get<std::uint64_t>(), std::chrono::milliseconds::max().count());
        if (ms > 0) out.ping_interval = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    } else if (ping.is_number_integer() && ping.get<std::int64_t>() > 0) {
        out.ping_interval = std::chrono::milliseconds(ping.get<std::int64_t>());
    }
    return out;
}

std::string control_frame(std::uint64_t id, std::string_view topic, bool private_channel, std::string_view type) {
    // nlohmann's objects keep their keys sorted: id, privateChannel, response, topic, type.
    Json frame = Json::object();
    frame["id"] = id;
    frame["privateChannel"] = private_channel;
    frame["response"] = false;
    frame["topic"] = topic;
    frame["type"] = type;
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::array<std::string, 3> market_frames(std::string_view symbol, KucoinMessageIds& ids, std::string_view type) {
    const auto topics = kucoin_market_topics(symbol);
    std::array<std::string, 3> frames;
    for (std::size_t i = 0; i < topics.size(); ++i) frames[i] = control_frame(ids.next(), topics[i], false, type);
    return frames;
}

}  // namespace

std::expected<KucoinWsToken, std::string> read_kucoin_public_token(const Json& reply) {
    return read_token(reply, kPublicErrors);
}

std::expected<KucoinWsToken, std::string> read_kucoin_private_token(const Json& reply) {
    return read_token(reply, kPrivateErrors);
}

boost::asio::awaitable<std::expected<KucoinWsToken, std::string>> fetch_kucoin_public_token(net::HttpClient client) {
    net::HttpRequest request(net::HttpMethod::Post, kucoin_rest_base() + std::string(kKucoinBulletPublicPath));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto reply = decode_kucoin_body(response->body);
    if (!reply) co_return std::unexpected(reply.error());
    co_return read_kucoin_public_token(*reply);
}

boost::asio::awaitable<std::expected<KucoinWsToken, std::string>> fetch_kucoin_private_token(net::HttpClient client,
                                                                                             std::string api_key,
                                                                                             std::string secret_key,
                                                                                             std::string passphrase) {
    Json body = Json::object();
    auto reply =
        co_await kucoin_signed_post(std::move(client), std::move(api_key), std::move(secret_key), std::move(passphrase),
                                    std::string(kKucoinBulletPrivatePath), std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    co_return read_kucoin_private_token(*reply);
}

std::string kucoin_connect_id() {
    // The generator holds its own random engine; one per thread keeps it free of locks.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string kucoin_ws_url(std::string_view endpoint, std::string_view token, std::string_view connect_id) {
    return fmt::format("{}?token={}&connectId={}", endpoint, net::percent_encode(token),
                       net::percent_encode(connect_id));
}

std::string kucoin_subscribe_frame(std::uint64_t id, std::string_view topic, bool private_channel) {
    return control_frame(id, topic, private_channel, "subscribe");
}

std::string kucoin_unsubscribe_frame(std::uint64_t id, std::string_view topic, bool private_channel) {
    return control_frame(id, topic, private_channel, "unsubscribe");
}

std::string kucoin_ping_frame(std::uint64_t id) {
    return fmt::format(R"({{"id":{},"type":"ping"}})", id);
}

std::array<std::string, 3> kucoin_market_topics(std::string_view symbol) {
    return {fmt::format("{}{}", kKucoinTickerTopic, symbol), fmt::format("{}{}", kKucoinInstrumentTopic, symbol),
            fmt::format("{}{}", kKucoinDepthTopic, symbol)};
}

std::array<std::string, 3> kucoin_market_subscribe_frames(std::string_view symbol, KucoinMessageIds& ids) {
    return market_frames(symbol, ids, "subscribe");
}

std::array<std::string, 3> kucoin_market_unsubscribe_frames(std::string_view symbol, KucoinMessageIds& ids) {
    return market_frames(symbol, ids, "unsubscribe");
}

std::array<std::string, 2> kucoin_private_subscribe_frames(KucoinMessageIds& ids) {
    std::string positions = kucoin_subscribe_frame(ids.next(), kKucoinPositionTopic, true);
    std::string wallet = kucoin_subscribe_frame(ids.next(), kKucoinWalletTopic, true);
    return {std::move(positions), std::move(wallet)};
}

}  // namespace tolvek
