#include "base/failure_log.hpp"
#include "base/log.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvek::log::Level;

std::vector<std::string> texts(const tolvek::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.push_back(std::string(r.text));
    return out;
}

TEST(FailureLog, ARunIsToldFirstThenOnceAnIntervalThenAtItsEnd) {
    testkit::TestClock clock(1'000'000);
    tolvek::log::Capture capture;
    tolvek::FailureLog failures("tolvek_core::test", "Rate source", 60'000);

    failures.succeeded();  // no run yet: nothing to tell
    failures.failed("Rate read failed: a");
    clock.advance(10'000);
    failures.failed("Rate read failed: b");
    clock.advance(49'999);
    failures.failed("Rate read failed: c");  // 59.999 s after the last line
    clock.advance(1);
    failures.failed("Rate read failed: d");
    clock.advance(30'000);
    failures.failed("Rate read failed: e");
    EXPECT_EQ(failures.failures(), 5u);
    failures.succeeded();
    failures.succeeded();  // told once
    EXPECT_EQ(failures.failures(), 0u);

    // A new run starts over with a line at once.
    failures.failed("Rate read failed: f");
    failures.succeeded();

    EXPECT_EQ(texts(capture), (std::vector<std::string>{
                                  "Rate read failed: a",
                                  "Rate read failed: d (4 failures in a row)",
                                  "Rate source recovered after 5 failures",
                                  "Rate read failed: f",
                                  "Rate source recovered after 1 failure",
                              }));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[1].level, Level::warn);
    EXPECT_EQ(records[2].level, Level::info);
    EXPECT_EQ(records[0].target, "tolvek_core::test");
}

}  // namespace
