// Shared set-up of the BitoPro tests: a fake venue standing in for the REST base (whose path ends in
// "/v3"), a fixed clock, a runner for the coroutines under test, and signatures of the fixtures.
#pragma once

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bitopro_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

// Payload and signature of {"identity":"","nonce":1700000000000} under "test-secret" (Base64 and
// HMAC-SHA384 computed with an independent tool, openssl).
inline constexpr const char* kGetPayload = "eyJpZGVudGl0eSI6IiIsIm5vbmNlIjoxNzAwMDAwMDAwMDAwfQ==";
inline constexpr const char* kGetSignature =
    "c775a423630401d30697440a8266d333ca1bb19134d930c0c40bbb58ad2547918289a1c1c4d2799d711b5748ca14ad11";

class BitoproVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"BITOPRO_REST", venue.url("/v3")};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// The X-BITOPRO-* header lines of a request in arrival order, names as sent.
inline std::vector<tolvek::net::HttpHeaders::Item> bitopro_headers(const tolvek::net::HttpHeaders& headers) {
    std::vector<tolvek::net::HttpHeaders::Item> out;
    for (const auto& [name, value] : headers) {
        std::string upper;
        for (char c : name) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        if (upper.starts_with("X-BITOPRO-")) out.emplace_back(upper, value);
    }
    return out;
}

}  // namespace bitopro_test
