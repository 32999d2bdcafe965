// Shared set-up of the Bybit REST tests: a fake venue standing in for the REST base, a fixed clock
// and a runner for the coroutines under test.
#pragma once

#include "exchange/rate_limit.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bybit_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

class BybitVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"BYBIT_REST", venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// The "bybit" registry's record of the endpoint, if any.
inline std::optional<tolvek::RateLimitUsage> bybit_usage(std::string_view endpoint) {
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::bybit_rate_limits()))
        if (usage.endpoint == endpoint) return usage;
    return std::nullopt;
}

// The header names of a request in order, keeping only the X-BAPI ones and Content-Type.
inline std::vector<std::string> signed_header_names(const tolvek::net::HttpHeaders& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.starts_with("x-bapi-") || lower == "content-type") names.push_back(lower);
    }
    return names;
}

}  // namespace bybit_test
