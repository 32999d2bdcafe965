#include "usdjpy/feed.hpp"

#include "base/log.hpp"
#include "testkit/env.hpp"
#include "usdjpy/rate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvek::log::Level;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(UsdjpyFeedFrames, SubscribeFrameAndAddress) {
    EXPECT_EQ(tolvek::usdjpy_subscribe_frame(), R"({"channel":"ticker","command":"subscribe","symbol":"USD_JPY"})");
    EXPECT_EQ(tolvek::usdjpy_ws_url("wss://fx.example"), "wss://fx.example/ws/public/v1");
}

TEST(UsdjpyLogExcerpt, CutsAtThreeHundredBytesBeforeASplitCharacter) {
    const std::string ascii(400, 'a');
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(ascii), std::string(300, 'a'));
    EXPECT_EQ(tolvek::usdjpy_log_excerpt("short"), "short");
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(std::string(300, 'b')), std::string(300, 'b'));

    // "円" is three bytes: starting at byte 299 it straddles the limit and is left out whole.
    const std::string straddle = std::string(299, 'a') + "円" + "tail";
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(straddle), std::string(299, 'a'));
    // Ending exactly at byte 300 it stays.
    const std::string fits = std::string(297, 'a') + "円" + "tail";
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(fits), std::string(297, 'a') + "円");
    EXPECT_EQ(tolvek::usdjpy_log_excerpt("ab円", 3), "ab");
}

class UsdjpyTicker : public ::testing::Test {
protected:
    void SetUp() override { tolvek::last_usdjpy_rate.store(0.0); }
    void TearDown() override { tolvek::last_usdjpy_rate.store(0.0); }
};

struct TickCase {
    const char* frame;
    std::optional<double> mid;
};

TEST_F(UsdjpyTicker, AcceptedTicksWriteTheMidEverywhereOthersNothing) {
    const std::vector<TickCase> cases = {
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"150.00","timestamp":"2023-11-14T22:13:20.123Z","status":"OPEN"})",
         150.05},
        {R"({"bid":"149.00","status":"OPEN","ask":"149.02","symbol":"USD_JPY"})", 149.01},
        {R"({"symbol":"EUR_JPY","ask":"160.2","bid":"160.1"})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10"})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":150.10,"bid":150.00})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"-"})", std::nullopt},
        {R"({"error":"ERR-5003 Request too many."})", std::nullopt},
        {R"(["USD_JPY","150.10","150.00"])", std::nullopt},
        {R"("USD_JPY")", std::nullopt},
        {"not json", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"150.00")", std::nullopt},
    };
    testkit::TestClock clock(kNow);
    tolvek::UsdjpyTickerHandler handler;
    for (const auto& c : cases) {
        tolvek::last_usdjpy_rate.store(140.0);
        tolvek::Shared<tolvek::EngineState> state;
        {
            auto g = state.lock();
            g->usdjpy_rate = 140.0;
            g->usdjpy_updated_ms = 1;
        }
        const auto mid = handler.handle_text(c.frame, state);
        ASSERT_EQ(mid.has_value(), c.mid.has_value()) << c.frame;
        auto g = state.lock();
        if (c.mid) {
            EXPECT_DOUBLE_EQ(*mid, *c.mid) << c.frame;
            EXPECT_DOUBLE_EQ(g->usdjpy_rate, *c.mid) << c.frame;
            EXPECT_EQ(g->usdjpy_updated_ms, static_cast<std::uint64_t>(kNow)) << c.frame;
            EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), *c.mid) << c.frame;
        } else {
            EXPECT_EQ(g->usdjpy_rate, 140.0) << c.frame;
            EXPECT_EQ(g->usdjpy_updated_ms, 1u) << c.frame;
            EXPECT_EQ(tolvek::last_usdjpy_rate.load(), 140.0) << c.frame;
        }
    }
}

TEST_F(UsdjpyTicker, EveryTextIsLoggedAtDebugLevelCutToItsExcerpt) {
    tolvek::log::Capture logs;
    tolvek::Shared<tolvek::EngineState> state;
    tolvek::UsdjpyTickerHandler handler;
    const std::string long_frame =
        R"({"symbol":"EUR_JPY","ask":"160.2","bid":"160.1","pad":")" + std::string(400, 'x') + R"("})";
    handler.handle_text(long_frame, state);
    handler.handle_text("not json", state);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::debug);
    EXPECT_EQ(records[0].target, "tolvek_core::usdjpy");
    EXPECT_EQ(records[0].text, "GMO FX WS recv: " + long_frame.substr(0, 300));
    EXPECT_EQ(records[1].text, "GMO FX WS recv: not json");
}

}  // namespace
