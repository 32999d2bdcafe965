// Shared set-up of the venue-wide market query tests: one fake venue standing in for the REST base
// of every venue (their paths do not overlap), a fixed clock and a runner for the coroutines.
#pragma once

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace market_query_test {

// 2023-11-14 22:13:20 UTC.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

inline const std::vector<std::string>& rest_entries() {
    static const std::vector<std::string> names = {
        "BINANCE_USDM_REST", "BINANCE_PM_REST",     "BINANCE_SPOT_REST",    "BYBIT_REST",   "OKX_REST",
        "BITGET_REST",       "KUCOIN_FUTURES_REST", "KUCOIN_SPOT_REST",     "BINGX_REST",   "HYPERLIQUID_API",
        "GRVT_MARKET_REST",  "COINW_REST",          "BITBANK_REST_PRIVATE", "BITOPRO_REST", "YAHOO_FINANCE"};
    return names;
}

class MarketQueryTest : public ::testing::Test {
protected:
    MarketQueryTest() {
        for (const std::string& name : rest_entries())
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
    }
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    // The only request that reached the venue; fails the test when there were none or several.
    testkit::RecordedRequest only_request() const {
        const auto all = venue.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? testkit::RecordedRequest{} : all.front();
    }

    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

inline testkit::Reply json_reply(const nlohmann::json& body, int status = 200) {
    return testkit::Reply::json(body.dump(), status);
}

}  // namespace market_query_test
