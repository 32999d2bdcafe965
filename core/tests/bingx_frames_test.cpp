#include "bingx/frames.hpp"

#include "bingx/rest.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "testkit/env.hpp"
#include "testkit/pki.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(BingxControlFrames, SubscribeAndUnsubscribeNameTheDashedSymbolAndTheClock) {
    testkit::TestClock clock(kNow);
    struct Case {
        const char* symbol;
        std::array<std::string, 2> subscribe;
        std::array<std::string, 2> unsubscribe;
    };
    const std::vector<Case> cases = {
        {"BTCUSDT",
         {R"({"dataType":"BTC-USDT@bookTicker","id":"sub-BTC-USDT-bt-1700000000000","reqType":"sub"})",
          R"({"dataType":"BTC-USDT@markPrice","id":"sub-BTC-USDT-mp-1700000000000","reqType":"sub"})"},
         {R"({"dataType":"BTC-USDT@bookTicker","id":"unsub-BTC-USDT-bt-1700000000000","reqType":"unsub"})",
          R"({"dataType":"BTC-USDT@markPrice","id":"unsub-BTC-USDT-mp-1700000000000","reqType":"unsub"})"}},
        {"ETH-USDC",
         {R"({"dataType":"ETH-USDC@bookTicker","id":"sub-ETH-USDC-bt-1700000000000","reqType":"sub"})",
          R"({"dataType":"ETH-USDC@markPrice","id":"sub-ETH-USDC-mp-1700000000000","reqType":"sub"})"},
         {R"({"dataType":"ETH-USDC@bookTicker","id":"unsub-ETH-USDC-bt-1700000000000","reqType":"unsub"})",
          R"({"dataType":"ETH-USDC@markPrice","id":"unsub-ETH-USDC-mp-1700000000000","reqType":"unsub"})"}},
        // Text from the configuration stays JSON text.
        {R"(A"B)",
         {R"({"dataType":"A\"B@bookTicker","id":"sub-A\"B-bt-1700000000000","reqType":"sub"})",
          R"({"dataType":"A\"B@markPrice","id":"sub-A\"B-mp-1700000000000","reqType":"sub"})"},
         {R"({"dataType":"A\"B@bookTicker","id":"unsub-A\"B-bt-1700000000000","reqType":"unsub"})",
          R"({"dataType":"A\"B@markPrice","id":"unsub-A\"B-mp-1700000000000","reqType":"unsub"})"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvek::bingx_subscribe_messages(c.symbol), c.subscribe) << c.symbol;
        EXPECT_EQ(tolvek::bingx_unsubscribe_messages(c.symbol), c.unsubscribe) << c.symbol;
    }
}

TEST(BingxPing, OnlyTheFourLettersInAnyCase) {
    for (std::string_view text : {"Ping", "PING", "ping", "pInG"}) EXPECT_TRUE(tolvek::is_bingx_ping(text)) << text;
    for (std::string_view text : {" Ping", "Ping\n", "Pingx", "Pin", "", "\"Ping\"", "Pong"})
        EXPECT_FALSE(tolvek::is_bingx_ping(text)) << text;
}

TEST(BingxStreamUrls, TheSwapMarketPathAndTheListenKeyQuery) {
    tolvek::net::endpoints::ScopedOverride ws(tolvek::kBingxWsEndpoint, "ws://127.0.0.1:9/");
    EXPECT_EQ(tolvek::bingx_swap_market_url(), "ws://127.0.0.1:9/swap-market");
    const std::string url = tolvek::bingx_private_stream_url("lk7secret");
    EXPECT_EQ(url, "ws://127.0.0.1:9/swap-market?listenKey=lk7secret");
    EXPECT_EQ(tolvek::net::redact_url(url).find("lk7secret"), std::string::npos);
    EXPECT_EQ(tolvek::bingx_private_stream_url("a&b=c"), "ws://127.0.0.1:9/swap-market?listenKey=a%26b%3Dc");
}

TEST(BingxUnsubscribe, AChannelStaysWhileAnotherSpellingOfTheSymbolWantsIt) {
    tolvek::SubscriptionRegistry registry;
    tolvek::update_subscriptions(registry, tolvek::StreamCommand::subscribe("BTC-USDT", "", 1, true));
    tolvek::update_subscriptions(registry, tolvek::StreamCommand::subscribe("ETHUSDT", "", 2, true));
    EXPECT_FALSE(tolvek::bingx_unsubscribe_needed(registry, "BTCUSDT"));
    EXPECT_FALSE(tolvek::bingx_unsubscribe_needed(registry, "ETH-USDT"));
    EXPECT_TRUE(tolvek::bingx_unsubscribe_needed(registry, "SOL-USDT"));
    EXPECT_TRUE(tolvek::bingx_unsubscribe_needed(registry, "BTC-USDC"));
}

std::string cut(std::string bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

TEST(BingxGzip, DecodesFramesAndNamesEveryFailure) {
    const std::string big(100'000, 'x');  // several 32 KiB steps
    const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
        {testkit::gzip("Ping"), "Ping"},
        {testkit::gzip(R"({"dataType":"BTC-USDT@bookTicker"})"), R"({"dataType":"BTC-USDT@bookTicker"})"},
        {testkit::gzip(big), big},
        {testkit::gzip(""), ""},
        {cut(testkit::gzip(big), 10), std::unexpected(std::string("BingX gzip decode: unexpected end of file"))},
        {"", std::unexpected(std::string("BingX gzip decode: unexpected end of file"))},
        {"Ping", std::unexpected(std::string("BingX gzip decode: incorrect header check"))},
        {testkit::gzip("caf\xC3"),
         std::unexpected(std::string("BingX gzip decode: stream did not contain valid UTF-8"))},
        {testkit::gzip(std::string(tolvek::kBingxInflateLimit + 1, '0')),
         std::unexpected(std::string("BingX gzip decode: frame inflates beyond 16777216 bytes"))},
        {testkit::gzip(std::string(tolvek::kBingxInflateLimit, '0')), std::string(tolvek::kBingxInflateLimit, '0')},
    };
    // One decoder for every frame, as a stream task keeps it, and a fresh one per frame.
    tolvek::BingxGzipDecoder decoder;
    for (const auto& [bytes, expected] : cases) {
        auto reused = decoder.decode(bytes);
        auto fresh = tolvek::decode_bingx_gzip(bytes);
        ASSERT_EQ(reused.has_value(), expected.has_value()) << (reused ? "decoded" : reused.error());
        ASSERT_EQ(fresh.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*reused, *expected);
            EXPECT_EQ(*fresh, *expected);
        } else {
            EXPECT_EQ(reused.error(), expected.error());
            EXPECT_EQ(fresh.error(), expected.error());
        }
    }
}

}  // namespace
