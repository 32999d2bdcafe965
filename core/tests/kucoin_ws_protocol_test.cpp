#include "kucoin/ws_protocol.hpp"

#include "kucoin_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace {

using kucoin_test::kKey;
using kucoin_test::kPassphrase;
using kucoin_test::kSecret;
using kucoin_test::KucoinVenueTest;
using kucoin_test::ok_reply;
using nlohmann::json;
using testkit::Reply;
using tolvek::KucoinMessageIds;
using tolvek::KucoinWsToken;

json server(json endpoint, json ping = 18000) {
    return {{"endpoint", std::move(endpoint)},
            {"encrypt", true},
            {"protocol", "websocket"},
            {"pingInterval", std::move(ping)},
            {"pingTimeout", 10000}};
}

struct TokenCase {
    const char* name;
    json reply;
    std::optional<KucoinWsToken> token;
    const char* public_error;
    const char* private_error;
};

TEST(KucoinTokenReply, TokenAndFirstServerOrTheMissingPartNamed) {
    using std::chrono::milliseconds;
    const json ok = {
        {"code", "200000"},
        {"data", {{"token", "t0k=="}, {"instanceServers", json::array({server("wss://a/x"), server("wss://b/y")})}}}};
    const std::vector<TokenCase> cases = {
        {"first server", ok, KucoinWsToken{"t0k==", "wss://a/x", milliseconds(18000)}, nullptr, nullptr},
        {"no ping interval",
         {{"code", "200000"},
          {"data", {{"token", "t"}, {"instanceServers", json::array({server("wss://a", "18000")})}}}},
         KucoinWsToken{"t", "wss://a", std::nullopt},
         nullptr,
         nullptr},
        {"empty servers",
         {{"code", "200000"}, {"data", {{"token", "t"}, {"instanceServers", json::array()}}}},
         std::nullopt,
         "KuCoin: no WS endpoint",
         "KuCoin: no private WS endpoint"},
        {"endpoint not text",
         {{"code", "200000"}, {"data", {{"token", "t"}, {"instanceServers", json::array({server(5)})}}}},
         std::nullopt,
         "KuCoin: no WS endpoint",
         "KuCoin: no private WS endpoint"},
        {"servers not a list",
         {{"code", "200000"}, {"data", {{"token", "t"}, {"instanceServers", server("wss://a")}}}},
         std::nullopt,
         "KuCoin: no WS endpoint",
         "KuCoin: no private WS endpoint"},
        {"no token",
         {{"code", "200000"}, {"data", {{"instanceServers", json::array({server("wss://a")})}}}},
         std::nullopt,
         "KuCoin: no WS token",
         "KuCoin: no private WS token"},
        {"refused",
         {{"code", "400003"}, {"msg", "KC-API-KEY not exists"}},
         std::nullopt,
         "KuCoin API error: code=400003 msg=KC-API-KEY not exists",
         "KuCoin API error: code=400003 msg=KC-API-KEY not exists"},
    };
    for (const auto& c : cases) {
        const auto pub = tolvek::read_kucoin_public_token(c.reply);
        const auto priv = tolvek::read_kucoin_private_token(c.reply);
        if (c.token) {
            ASSERT_TRUE(pub) << c.name << ": " << pub.error();
            ASSERT_TRUE(priv) << c.name << ": " << priv.error();
            EXPECT_EQ(*pub, *c.token) << c.name;
            EXPECT_EQ(*priv, *c.token) << c.name;
        } else {
            ASSERT_FALSE(pub) << c.name;
            ASSERT_FALSE(priv) << c.name;
            EXPECT_EQ(pub.error(), c.public_error) << c.name;
            EXPECT_EQ(priv.error(), c.private_error) << c.name;
        }
    }
}

TEST(KucoinConnection, UrlCarriesTheEncodedTokenAndAFreshVersionFourId) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = tolvek::kucoin_connect_id();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-') << id;
            else
                EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);

    EXPECT_EQ(
        tolvek::kucoin_ws_url("wss://ws-api-futures.kucoin.com/", "2neAiuYvAU61ZDXANAGAsiL4-iAExhsBXZxftpOeh_55i3Ys",
                              "6f1c0a3e-0d4b-4c55-9f7a-2a3b4c5d6e7f"),
        "wss://ws-api-futures.kucoin.com/?token=2neAiuYvAU61ZDXANAGAsiL4-iAExhsBXZxftpOeh_55i3Ys"
        "&connectId=6f1c0a3e-0d4b-4c55-9f7a-2a3b4c5d6e7f");
    // Base64 padding and "+" in a token would otherwise change meaning inside the query.
    EXPECT_EQ(tolvek::kucoin_ws_url("wss://h/e", "a+b/c==.d&e", "id"),
              "wss://h/e?token=a%2Bb%2Fc%3D%3D.d%26e&connectId=id");
}

TEST(KucoinFrames, MarketSubscribesTakeConsecutiveIdsAndPingsFollow) {
    KucoinMessageIds ids;
    std::vector<std::string> sent;
    for (const char* symbol : {"XBTUSDTM", "ETHUSDTM"})
        for (auto& frame : tolvek::kucoin_market_subscribe_frames(symbol, ids)) sent.push_back(std::move(frame));
    sent.push_back(tolvek::kucoin_ping_frame(ids.next()));
    const std::vector<std::string> expected = {
        R"({"id":1,"privateChannel":false,"response":false,"topic":"/contractMarket/tickerV2:XBTUSDTM","type":"subscribe"})",
        R"({"id":2,"privateChannel":false,"response":false,"topic":"/contract/instrument:XBTUSDTM","type":"subscribe"})",
        R"({"id":3,"privateChannel":false,"response":false,"topic":"/contractMarket/level2Depth50:XBTUSDTM","type":"subscribe"})",
        R"({"id":4,"privateChannel":false,"response":false,"topic":"/contractMarket/tickerV2:ETHUSDTM","type":"subscribe"})",
        R"({"id":5,"privateChannel":false,"response":false,"topic":"/contract/instrument:ETHUSDTM","type":"subscribe"})",
        R"({"id":6,"privateChannel":false,"response":false,"topic":"/contractMarket/level2Depth50:ETHUSDTM","type":"subscribe"})",
        R"({"id":7,"type":"ping"})",
    };
    EXPECT_EQ(sent, expected);

    const auto off = tolvek::kucoin_market_unsubscribe_frames("XBTUSDTM", ids);
    EXPECT_EQ(
        off[0],
        R"({"id":8,"privateChannel":false,"response":false,"topic":"/contractMarket/tickerV2:XBTUSDTM","type":"unsubscribe"})");
    EXPECT_EQ(
        off[2],
        R"({"id":10,"privateChannel":false,"response":false,"topic":"/contractMarket/level2Depth50:XBTUSDTM","type":"unsubscribe"})");
    EXPECT_EQ(ids.peek(), 11u);
}

TEST(KucoinFrames, PrivateSubscribesArePositionsThenWalletOnThePrivateChannel) {
    KucoinMessageIds ids;
    const auto frames = tolvek::kucoin_private_subscribe_frames(ids);
    EXPECT_EQ(frames[0],
              R"({"id":1,"privateChannel":true,"response":false,"topic":"/contract/positionAll","type":"subscribe"})");
    EXPECT_EQ(
        frames[1],
        R"({"id":2,"privateChannel":true,"response":false,"topic":"/contractAccount/wallet","type":"subscribe"})");
    EXPECT_EQ(tolvek::kucoin_ping_frame(ids.next()), R"({"id":3,"type":"ping"})");
}

using KucoinTokenRequestTest = KucoinVenueTest;

TEST_F(KucoinTokenRequestTest, PublicTokenIsAnUnsignedEmptyPost) {
    const json data = {{"token", "pub-token"},
                       {"instanceServers", json::array({server(venue.ws_url() + "/endpoint")})}};
    venue.on("POST", "/api/v1/bullet-public", Reply::json(ok_reply(data)));
    auto token = run(tolvek::fetch_kucoin_public_token(client));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->token, "pub-token");
    EXPECT_EQ(token->endpoint, venue.ws_url() + "/endpoint");
    const auto requests = venue.requests("/api/v1/bullet-public");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].headers.contains("KC-API-KEY"));

    venue.on("POST", "/api/v1/bullet-public",
             Reply::json(ok_reply({{"token", "t"}, {"instanceServers", json::array()}})));
    auto empty = run(tolvek::fetch_kucoin_public_token(client));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "KuCoin: no WS endpoint");

    venue.on("POST", "/api/v1/bullet-public", Reply::text("Bad Gateway", 502));
    auto html = run(tolvek::fetch_kucoin_public_token(client));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
}

TEST_F(KucoinTokenRequestTest, PrivateTokenIsTheSignedPostOfAnEmptyObject) {
    const json data = {{"token", "priv-token"}, {"instanceServers", json::array({server("wss://p/endpoint")})}};
    Reply reply = Reply::json(ok_reply(data));
    reply.headers = {{"gw-ratelimit-limit", "30"}, {"gw-ratelimit-remaining", "29"}};
    venue.on("POST", "/api/v1/bullet-private", reply);
    auto token = run(tolvek::fetch_kucoin_private_token(client, kKey, kSecret, kPassphrase));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, (KucoinWsToken{"priv-token", "wss://p/endpoint", std::chrono::milliseconds(18000)}));
    const auto requests = venue.requests("/api/v1/bullet-private");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{}");
    // Independent HMAC of "1700000000000POST/api/v1/bullet-private{}" under the test secret.
    EXPECT_EQ(requests[0].headers.get("KC-API-SIGN"), "SvzAEiyYveZyZ3mA9TQqnAZgcCB2g39xTqViM75JIGQ=");
    EXPECT_TRUE(kucoin_test::kucoin_usage("/api/v1/bullet-private"));

    venue.on("POST", "/api/v1/bullet-private", Reply::json(R"({"code":"400003","msg":"KC-API-KEY not exists"})", 401));
    auto refused = run(tolvek::fetch_kucoin_private_token(client, kKey, kSecret, kPassphrase));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "KuCoin API error: code=400003 msg=KC-API-KEY not exists");
}

}  // namespace
