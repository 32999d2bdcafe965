// Shared set-up of the Bitget tests: a fake venue standing in for the REST base, a fixed clock, a
// runner for the coroutines under test, and readers of what the venue received.
#pragma once

#include "bitget/rest.hpp"
#include "exchange/rate_limit.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bitget_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";
inline constexpr const char* kPassphrase = "test-pass";

class BitgetVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    std::string url(std::string_view path) const { return venue.http_url() + std::string(path); }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{tolvek::kBitgetRestEndpoint, venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// A client whose requests give up quickly, for answers the venue withholds.
inline tolvek::net::HttpClient impatient_client() {
    tolvek::net::HttpClientOptions options;
    options.timeout = std::chrono::milliseconds(150);
    return tolvek::net::HttpClient(options);
}

// The "bitget" registry's record of the endpoint, if any.
inline std::optional<tolvek::RateLimitUsage> bitget_usage(std::string_view endpoint) {
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::bitget_rate_limits()))
        if (usage.endpoint == endpoint) return usage;
    return std::nullopt;
}

// The header lines of a request without those the HTTP transport adds on its own.
inline std::vector<tolvek::net::HttpHeaders::Item> own_headers(const tolvek::net::HttpHeaders& headers) {
    std::vector<tolvek::net::HttpHeaders::Item> out;
    for (const auto& item : headers) {
        std::string lower;
        for (char c : item.first) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower == "host" || lower == "accept" || lower == "content-length" || lower == "accept-encoding" ||
            lower == "user-agent" || lower == "expect")
            continue;
        out.push_back(item);
    }
    return out;
}

// An answer of the venue's envelope with the given data.
inline std::string envelope(const nlohmann::json& data) {
    return nlohmann::json{{"code", "00000"}, {"msg", "success"}, {"requestTime", 1700000000000}, {"data", data}}.dump();
}

}  // namespace bitget_test
