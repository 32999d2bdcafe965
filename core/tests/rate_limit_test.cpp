#include "exchange/rate_limit.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace {

using tolvek::RateLimitUsage;
using tolvek::net::HttpHeaders;

// The registries are process-wide, so each test uses endpoints of its own and looks them up.
std::optional<RateLimitUsage> entry(tolvek::RateLimitRegistry& registry, std::string_view endpoint) {
    for (auto& e : tolvek::rate_limit_snapshot(registry)) {
        if (e.endpoint == endpoint) return e;
    }
    return std::nullopt;
}

TEST(RateLimitRegistry, UpsertsByEndpointKeepingFirstPosition) {
    tolvek::RateLimitRegistry registry;
    tolvek::record_rate_limit_usage(registry, {"/a", 10, 9, 0, 1});
    tolvek::record_rate_limit_usage(registry, {"/b", 20, 19, 0, 2});
    tolvek::record_rate_limit_usage(registry, {"/a", 10, 3, 7, 3});
    const std::vector<RateLimitUsage> expected{{"/a", 10, 3, 7, 3}, {"/b", 20, 19, 0, 2}};
    EXPECT_EQ(tolvek::rate_limit_snapshot(registry), expected);
}

TEST(RateLimitRegistry, ConcurrentWritersLeaveOneEntryPerEndpoint) {
    tolvek::RateLimitRegistry registry;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&registry, t] {
            for (std::uint32_t i = 0; i < 500; ++i) {
                tolvek::record_rate_limit_usage(registry, {fmt::format("/e{}", i % 10), 100, i, 0, std::uint64_t(t)});
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(tolvek::rate_limit_snapshot(registry).size(), 10u);
}

TEST(RateLimitRegistry, FiveNamedRegistriesInEndpointOrder) {
    auto all = tolvek::rate_limit_registries();
    const char* names[] = {"bybit", "kucoin", "grvt", "bitget", "binance"};
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, names[i]);
    EXPECT_EQ(all[0].second, &tolvek::bybit_rate_limits());
    EXPECT_EQ(all[4].second, &tolvek::binance_rate_limits());
    EXPECT_NE(all[1].second, all[2].second);
}

TEST(GrvtRateLimit, NeedsBothCountsAsUnsigned32BitNumbers) {
    testkit::TestClock clock(1'000);
    auto& grvt = tolvek::grvt_rate_limits();
    tolvek::record_grvt_rate_limit("/grvt/ok",
                                   HttpHeaders{{"X-RateLimit-Limit", "+100"}, {"x-ratelimit-remaining", "42"}});
    EXPECT_EQ(entry(grvt, "/grvt/ok"), (RateLimitUsage{"/grvt/ok", 100, 42, 0, 1'000}));

    const std::pair<const char*, HttpHeaders> refused[] = {
        {"/grvt/no-limit", HttpHeaders{{"x-ratelimit-remaining", "42"}}},
        {"/grvt/negative", HttpHeaders{{"x-ratelimit-limit", "-1"}, {"x-ratelimit-remaining", "4"}}},
        {"/grvt/too-big", HttpHeaders{{"x-ratelimit-limit", "4294967296"}, {"x-ratelimit-remaining", "4"}}},
        {"/grvt/blank", HttpHeaders{{"x-ratelimit-limit", " 10"}, {"x-ratelimit-remaining", "4"}}},
        {"/grvt/non-ascii", HttpHeaders{{"x-ratelimit-limit", "10"}, {"x-ratelimit-remaining", "4\xc3\xa9"}}},
    };
    for (const auto& [endpoint, headers] : refused) {
        tolvek::record_grvt_rate_limit(endpoint, headers);
        EXPECT_EQ(entry(grvt, endpoint), std::nullopt) << endpoint;
    }
    tolvek::record_grvt_rate_limit("/grvt/max",
                                   HttpHeaders{{"x-ratelimit-limit", "4294967295"}, {"x-ratelimit-remaining", "0"}});
    EXPECT_EQ(entry(grvt, "/grvt/max")->limit, 4294967295u);
}

TEST(KucoinRateLimit, StoresTheResetOrNowWithoutIt) {
    testkit::TestClock clock(5'000);
    auto& kucoin = tolvek::kucoin_rate_limits();
    tolvek::record_kucoin_rate_limit("/kc/reset", HttpHeaders{{"gw-ratelimit-limit", "2000"},
                                                              {"gw-ratelimit-remaining", "1999"},
                                                              {"gw-ratelimit-reset", "29990"}});
    EXPECT_EQ(entry(kucoin, "/kc/reset"), (RateLimitUsage{"/kc/reset", 2000, 1999, 29990, 5'000}));

    tolvek::record_kucoin_rate_limit("/kc/no-reset",
                                     HttpHeaders{{"gw-ratelimit-limit", "2000"}, {"gw-ratelimit-remaining", "5"}});
    EXPECT_EQ(entry(kucoin, "/kc/no-reset")->reset_timestamp_ms, 5'000u);
    tolvek::record_kucoin_rate_limit(
        "/kc/bad-reset",
        HttpHeaders{{"gw-ratelimit-limit", "2000"}, {"gw-ratelimit-remaining", "5"}, {"gw-ratelimit-reset", "soon"}});
    EXPECT_EQ(entry(kucoin, "/kc/bad-reset")->reset_timestamp_ms, 5'000u);

    tolvek::record_kucoin_rate_limit("/kc/one-count", HttpHeaders{{"gw-ratelimit-limit", "2000"}});
    EXPECT_EQ(entry(kucoin, "/kc/one-count"), std::nullopt);
}

TEST(BitgetRateLimit, RemainingOnlyWithConstantLimitUnderThePath) {
    testkit::TestClock clock(9'000);
    auto& bitget = tolvek::bitget_rate_limits();
    tolvek::record_bitget_rate_limit("/bg/orders?symbol=BTCUSDT", HttpHeaders{{"X-MBX-USED-REMAIN-LIMIT", "17"}});
    EXPECT_EQ(entry(bitget, "/bg/orders"), (RateLimitUsage{"/bg/orders", 20, 17, 0, 9'000}));

    // Another query string updates the same entry.
    const auto before = tolvek::rate_limit_snapshot(bitget).size();
    tolvek::record_bitget_rate_limit("/bg/orders?symbol=ETHUSDT", HttpHeaders{{"x-mbx-used-remain-limit", "16"}});
    EXPECT_EQ(tolvek::rate_limit_snapshot(bitget).size(), before);
    EXPECT_EQ(entry(bitget, "/bg/orders")->remaining, 16u);

    tolvek::record_bitget_rate_limit("/bg/text", HttpHeaders{{"x-mbx-used-remain-limit", "many"}});
    EXPECT_EQ(entry(bitget, "/bg/text"), (RateLimitUsage{"/bg/text", 20, 0, 0, 9'000}));
    tolvek::record_bitget_rate_limit("/bg/non-ascii", HttpHeaders{{"x-mbx-used-remain-limit", "1\xff"}});
    EXPECT_EQ(entry(bitget, "/bg/non-ascii")->remaining, 0u);

    tolvek::record_bitget_rate_limit("/bg/absent", HttpHeaders{{"x-ratelimit-remaining", "3"}});
    EXPECT_EQ(entry(bitget, "/bg/absent"), std::nullopt);
}

TEST(RateLimitHeader, TabsCountAsVisible) {
    const HttpHeaders headers{{"a", "1\t2"}, {"b", "x\x7f"}};
    EXPECT_EQ(tolvek::rate_limit_header(headers, "A"), "1\t2");
    EXPECT_EQ(tolvek::rate_limit_header(headers, "b"), std::nullopt);
    EXPECT_EQ(tolvek::rate_limit_header_u32(headers, "a"), std::nullopt);
}

}  // namespace
