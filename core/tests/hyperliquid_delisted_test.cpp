#include "hyperliquid_announcements/delisted.hpp"

#include "hyperliquid/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using testkit::Reply;
using Coins = std::vector<std::string>;

TEST(HyperliquidDelistedCoins, OnlyTheJsonValueTrueWithANameCounts) {
    const auto coins = parse_hyperliquid_delisted_coins(nlohmann::json::parse(R"({"universe":[
        {"name":"ABC","isDelisted":true},
        {"name":"BTC"},
        {"name":"TXT","isDelisted":"true"},
        {"name":"ONE","isDelisted":1},
        {"name":"NO","isDelisted":false},
        {"name":"","isDelisted":true},
        {"isDelisted":true},
        {"name":5,"isDelisted":true},
        "DEF",
        {"name":"ABC","isDelisted":true}]})"));
    ASSERT_TRUE(coins) << coins.error();
    EXPECT_EQ(*coins, (Coins{"ABC", "ABC"}));

    const auto none = parse_hyperliquid_delisted_coins(nlohmann::json::parse(R"({"universe":[{"name":"BTC"}]})"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(HyperliquidDelistedCoins, AnAnswerWithoutAUniverseArrayFails) {
    for (std::string_view body :
         {R"({})", R"({"universe":{}})", R"({"status":"err","universe":null})", R"([])", R"("meta")"}) {
        const auto coins = parse_hyperliquid_delisted_coins(nlohmann::json::parse(body));
        ASSERT_FALSE(coins) << body;
        EXPECT_EQ(coins.error(), "Hyperliquid meta: missing universe array");
    }
}

TEST(HyperliquidDelistedCoins, TheMetaRequestOfTheMainDex) {
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride api(kHyperliquidApiEndpoint, venue.http_url());
    venue.on("POST", "/info", Reply::json(R"({"universe":[{"name":"ABC","isDelisted":true}]})", 500));
    const auto coins = net::run_local(fetch_hyperliquid_delisted_coins(net::HttpClient()));
    ASSERT_TRUE(coins) << coins.error();
    EXPECT_EQ(*coins, Coins{"ABC"});
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"dex":"","type":"meta"})");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].headers.contains("User-Agent"));

    venue.on("POST", "/info", Reply::text("<html>bad gateway</html>", 502));
    EXPECT_FALSE(net::run_local(fetch_hyperliquid_delisted_coins(net::HttpClient())));
    net::shutdown_http_transfers();
}

}  // namespace
