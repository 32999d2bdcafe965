// Shared set-up of the Bitbank tests: a fake venue standing in for the private REST base (whose
// path ends in the API root "/v1") and for PubNub, a fixed clock, and a runner for the coroutines
// under test.
#pragma once

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace bitbank_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

class BitbankVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride rest{"BITBANK_REST_PRIVATE", venue.http_url() + "/v1"};
    tolvek::net::endpoints::ScopedOverride pubnub{"BITBANK_PUBNUB", venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// The names of a request's header lines in order, lower-cased, without the transport's own.
inline std::vector<std::string> signed_header_names(const tolvek::net::HttpHeaders& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.starts_with("access-") || lower == "content-type") names.push_back(lower);
    }
    return names;
}

}  // namespace bitbank_test
