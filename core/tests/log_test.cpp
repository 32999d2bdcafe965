/*
 * Checks how a directive string decides which log levels pass for a target, what a capture
 * records, and how a test clock replaces the real time. The filter tests configure the logger from
 * a string or from TOLVEK_LOG and then ask enabled(), so they need no log output. The capture
 * tests write real lines and read them back as records. Logger configuration outlives a single
 * call, so tests call shutdown() before or after their work to keep one test's filter out of the
 * next.
 */
#include "base/log.hpp"
#include "base/clock.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

namespace {

using tolvek::log::Level;

struct FilterCase {
    const char* directives;
    const char* target;
    Level level;
    bool expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show a failing
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << '"' << c.directives << "\" on " << c.target;
}

class LogFilter : public ::testing::TestWithParam<FilterCase> {
protected:
    void TearDown() override { tolvek::log::shutdown(); }
};

TEST_P(LogFilter, DirectivesDecideWhatReachesTheConsole) {
    const auto& c = GetParam();
    tolvek::log::configure(c.directives);
    EXPECT_EQ(tolvek::log::enabled(c.target, c.level), c.expected) << c.directives << " / " << c.target;
}

// A bare level is the default for targets that no directive names: with
// "warn,tolvek_core::binance=debug", bybit falls back to warn, so its info line is refused. Level
// names ignore case, and an empty string or an unparsable level enables nothing, not even error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(FilterCase{"info", "tolvek_core::binance", Level::info, true},
                      FilterCase{"info", "tolvek_core::binance", Level::debug, false},
                      FilterCase{"warn,tolvek_core::binance=debug", "tolvek_core::binance", Level::debug, true},
                      FilterCase{"warn,tolvek_core::binance=debug", "tolvek_core::bybit", Level::info, false},
                      // A parent target covers its children, but not a target that merely shares a prefix.
                      FilterCase{"tolvek_core=debug", "tolvek_core::engine", Level::debug, true},
                      FilterCase{"tolvek_core=debug", "tolvek_core_x", Level::error, false},
                      // The longest matching target wins whatever the order of the directives.
                      FilterCase{"tolvek_core::bybit=error,tolvek_core=trace", "tolvek_core::bybit", Level::warn,
                                 false},
                      FilterCase{"WARN", "x", Level::warn, true}, FilterCase{"", "x", Level::error, false},
                      FilterCase{"bogus=loud", "bogus", Level::error, false}));

TEST(LogConsole, NothingIsEnabledWithoutTheVariable) {
    // An empty optional removes the variable for this scope, so a value set in the developer's
    // shell cannot change the result.
    testkit::ScopedEnv unset("TOLVEK_LOG", std::nullopt);
    tolvek::log::shutdown();
    tolvek::log::init_from_env();
    EXPECT_FALSE(tolvek::log::enabled("tolvek_core::engine", Level::error));
}

TEST(LogCapture, KeepsTargetLevelAndTextOfEveryLine) {
    tolvek::log::shutdown();
    // No console filter is configured here, yet the debug line below is recorded too: a capture
    // does not depend on the directives.
    tolvek::log::Capture capture;
    tolvek::log::info("tolvek_core::config", "[config] Migrated {} rules", 5);
    tolvek::log::debug("tolvek_core::binance", "x={}", 1.5);
    auto records = capture.records();
    // ASSERT, not EXPECT, because the lines below index into the vector.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "tolvek_core::config");
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].text, "[config] Migrated 5 rules");
    EXPECT_EQ(records[1].text, "x=1.5");
    EXPECT_TRUE(capture.contains(Level::debug, "x=1.5"));
    EXPECT_FALSE(capture.contains(Level::info, "x=1.5"));
    capture.clear();
    EXPECT_EQ(capture.count("x"), 0u);
}

// Outside text (a venue's answer, a request path) must not end a line early and forge the next
// one, nor send escape sequences to the console.
TEST(LogCapture, ControlCharactersInALineAreEscaped) {
    tolvek::log::shutdown();
    tolvek::log::Capture capture;
    const std::string answer = "bad\r\n2024-01-01T00:00:00.000Z  INFO tolvek_core::engine: order placed";
    tolvek::log::warn("tolvek_core::okx", "OKX answer: {}", answer);
    // The explicit length of 12 keeps the NUL and the "end" after it; building the string from the
    // bare literal would stop at the NUL.
    tolvek::log::info("tolvek_core::net", "path {}", std::string("/x\x1b[2J\t\x7f\0end", 12));
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // so "31" would become part of it.
    tolvek::log::info("tolvek_core::net", "C1 {} and text {}",
                      "\xc2\x9b"
                      "31m",
                      "日本語 \\n ok");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "OKX answer: bad\\r\\n2024-01-01T00:00:00.000Z  INFO tolvek_core::engine: order placed");
    EXPECT_EQ(records[1].text, "path /x\\u{1b}[2J\\t\\u{7f}\\u{0}end");
    // A backslash already in the text is not doubled, so a typed \n and an escaped line feed look
    // the same in the log.
    EXPECT_EQ(records[2].text, "C1 \\u{9b}31m and text 日本語 \\n ok");
    // In UTF-8 the yen sign starts with the same byte, C2, as the C1 control above, so escaping
    // must look at the whole character and not at the lead byte.
    EXPECT_EQ(tolvek::log::escape_controls("plain ¥ text"), "plain ¥ text");
}

TEST(Clock, HookFixesAndMovesTime) {
    {
        testkit::TestClock clock(1'700'000'000'000);
        EXPECT_EQ(tolvek::now_ms(), 1'700'000'000'000u);
        clock.advance(250);
        EXPECT_EQ(tolvek::now_ms(), 1'700'000'000'250u);
        // now_ms() is unsigned and stops at 0 for a time before the epoch instead of wrapping to a
        // huge number; clock_reading_ms() keeps the sign.
        clock.set(-5);
        EXPECT_EQ(tolvek::now_ms(), 0u);
        EXPECT_EQ(tolvek::clock_reading_ms(), -5);
    }
    // The test clock's scope has ended, so this reads the real time again.
    EXPECT_GT(tolvek::now_ms(), 1'700'000'000'000u);
}

}  // namespace

namespace {

TEST(LogDirectives, PiecesWhoseLevelDoesNotParseAreGivenBack) {
    // Pieces are trimmed and judged one by one: "info" and "x=debug" take effect, while "loud" and
    // the empty level after "y=" come back in their original order.
    const auto ignored = tolvek::log::configure("info, tolvek_core=loud ,x=debug,y=");
    EXPECT_EQ(ignored, (std::vector<std::string>{"tolvek_core=loud", "y="}));
    EXPECT_TRUE(tolvek::log::enabled("x", Level::debug));
    EXPECT_TRUE(tolvek::log::enabled("tolvek_core", Level::info));  // the bad piece changed nothing
    EXPECT_FALSE(tolvek::log::enabled("tolvek_core", Level::debug));
    tolvek::log::shutdown();
}

TEST(LogDirectives, InitFromEnvReportsBadPiecesOnStderr) {
    testkit::ScopedEnv env("TOLVEK_LOG", "warn,a=nonsense");
    // Capturing has to start before init_from_env(), which writes its report during the call.
    testing::internal::CaptureStderr();
    tolvek::log::init_from_env();
    const std::string err = testing::internal::GetCapturedStderr();
    tolvek::log::shutdown();
    EXPECT_EQ(err, "TOLVEK_LOG: ignoring invalid directive \"a=nonsense\"\n");
}

}  // namespace
