// Shared set-up of the KuCoin tests: a fake venue standing in for the futures REST base, a fixed
// clock, a runner for the coroutines under test and the expected signatures of the fixtures.
#pragma once

#include "exchange/rate_limit.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kucoin_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";
inline constexpr const char* kPassphrase = "test-pass";
// Base64 HMAC-SHA256 of "test-pass" under "test-secret" (computed with an independent HMAC tool).
inline constexpr const char* kSignedPassphrase = "+KGfNXdTCAFagUD1lg/kgwlqIgMFeba97YWwVk6avzw=";

class KucoinVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"KUCOIN_FUTURES_REST", venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// The "kucoin" registry's record of the endpoint, if any.
inline std::optional<tolvek::RateLimitUsage> kucoin_usage(std::string_view endpoint) {
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::kucoin_rate_limits()))
        if (usage.endpoint == endpoint) return usage;
    return std::nullopt;
}

// {"code":"200000","data":...}
inline std::string ok_reply(const nlohmann::json& data) {
    return nlohmann::json{{"code", "200000"}, {"data", data}}.dump();
}

// A contract reply with the given data members.
inline testkit::Reply contract_reply(const nlohmann::json& data) {
    return testkit::Reply::json(ok_reply(data));
}

}  // namespace kucoin_test
