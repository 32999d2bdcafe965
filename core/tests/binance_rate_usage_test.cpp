#include "base/log.hpp"
#include "binance_common/rate_usage.hpp"
#include "binance_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using log::Level;

struct WeightCase {
    const char* path;
    const char* header;
    const char* value;
    const char* entry;  // counter written, or "" for none
    std::uint32_t limit;
    std::uint32_t remaining;
    std::optional<Level> level;  // level of the one log line, none for silence
    const char* line;
};

void PrintTo(const WeightCase& c, std::ostream* os) {
    *os << c.path << " " << c.header << ": " << c.value;
}

class BinanceWeight : public ::testing::TestWithParam<WeightCase> {};

TEST_P(BinanceWeight, WritesTheBudgetAndWarnsNearTheFuturesLimit) {
    const auto& c = GetParam();
    testkit::TestClock clock(1'700'000'000'000);
    const auto before = binance_test::binance_usage(c.entry);
    log::Capture capture;
    record_binance_rate_limit(c.path, net::HttpHeaders{{c.header, c.value}});
    clock.advance(1);

    auto usage = binance_test::binance_usage(c.entry);
    if (c.limit == 0) {
        EXPECT_EQ(usage, before) << "a skipped header changes nothing";
    } else {
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->limit, c.limit);
        EXPECT_EQ(usage->remaining, c.remaining);
        EXPECT_EQ(usage->reset_timestamp_ms, 0u);
        EXPECT_EQ(usage->updated_at_ms, 1'700'000'000'000u);
    }
    const auto records = capture.records();
    if (c.level) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, *c.level);
        EXPECT_EQ(records[0].target, "tolvek_core::binance");
        EXPECT_EQ(records[0].text, c.line);
    } else {
        EXPECT_TRUE(records.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinanceWeight,
    ::testing::Values(
        WeightCase{"/fapi/v1/order", "x-mbx-used-weight-1m", "1799", "weight (futures)", 2400, 601, {}, ""},
        WeightCase{"/fapi/v1/order", "x-mbx-used-weight-1m", "1800", "weight (futures)", 2400, 600, Level::warn,
                   "[binance][rate-limit] Weight high: used=1800/2400 on /fapi/v1/order"},
        WeightCase{"/dapi/v1/order", "X-MBX-USED-WEIGHT", "2200", "weight (futures)", 2400, 200, Level::error,
                   "[binance][rate-limit] Weight critical: used=2200/2400 on /dapi/v1/order"},
        WeightCase{"/fapi/v2/account", "x-mbx-used-weight-1m", "+2500", "weight (futures)", 2400, 0, Level::error,
                   "[binance][rate-limit] Weight critical: used=2500/2400 on /fapi/v2/account"},
        WeightCase{"/papi/v1/balance", "x-mbx-used-weight-1m", "1500", "weight (spot)", 1200, 0, {}, ""},
        WeightCase{"/api/v3/account", "x-mbx-used-weight", "2300", "weight (spot)", 1200, 0, {}, ""},
        WeightCase{"/sapi/v1/capital/config/getall", "x-mbx-used-weight-1m", "10", "weight (spot)", 1200, 1190, {}, ""},
        WeightCase{"/fapi/v1/order", "x-mbx-order-count-10s", "5", "orders/10s", 300, 295, {}, ""},
        WeightCase{"/fapi/v1/order", "X-MBX-ORDER-COUNT-1M", "5", "orders/1m", 160000, 159995, {}, ""},
        WeightCase{"/api/v3/order", "x-mbx-order-count", "7", "orders/", 160000, 159993, {}, ""},
        // Unreadable values are skipped.
        WeightCase{"/fapi/v1/order", "x-mbx-used-weight-1m", "-5", "weight (futures)", 0, 0, {}, ""},
        WeightCase{"/fapi/v1/order", "x-mbx-used-weight-1m", "12a", "weight (futures)", 0, 0, {}, ""},
        WeightCase{"/fapi/v1/order", "x-mbx-order-count-1d", "4294967296", "orders/1d", 0, 0, {}, ""}));

TEST(BinanceRateLimit, TheLastOfSeveralHeadersWinsAndPathsShareOneCounter) {
    testkit::TestClock clock(1'700'000'000'000);
    log::Capture capture;
    record_binance_rate_limit("/fapi/v1/order",
                              net::HttpHeaders{{"x-mbx-used-weight", "1900"}, {"x-mbx-used-weight-1m", "40"}});
    EXPECT_EQ(binance_test::binance_usage("weight (futures)")->remaining, 2360u);
    EXPECT_EQ(capture.count("Weight high: used=1900/2400"), 1u);

    clock.advance(5);
    record_binance_rate_limit("/fapi/v1/premiumIndex", net::HttpHeaders{{"x-mbx-used-weight-1m", "41"}});
    auto entries = rate_limit_snapshot(binance_rate_limits());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const RateLimitUsage& u) { return u.endpoint == "weight (futures)"; }),
              1);
    auto usage = binance_test::binance_usage("weight (futures)");
    EXPECT_EQ(usage->remaining, 2359u);
    EXPECT_EQ(usage->updated_at_ms, 1'700'000'000'005u);
}

}  // namespace
