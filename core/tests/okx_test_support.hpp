// Shared set-up of the OKX REST tests: a TLS fake venue standing in for the REST base (its CA given
// to the client), a fixed clock, an empty contract-value cache and a runner for the coroutines.
#pragma once

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "okx/account.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace okx_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z
inline constexpr const char* kTimestamp = "2023-11-14T22:13:20.000Z";
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";
inline constexpr const char* kPassphrase = "test-pass";

inline tolvek::net::HttpClientOptions trusting(const testkit::FakeVenue& venue) {
    tolvek::net::HttpClientOptions options;
    options.extra_ca_pem = venue.ca_pem();
    options.timeout = std::chrono::seconds(5);
    return options;
}

class OkxVenueTest : public ::testing::Test {
protected:
    OkxVenueTest() { tolvek::okx_ct_val_cache::clear(); }
    ~OkxVenueTest() override { tolvek::okx_ct_val_cache::clear(); }
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride base{"OKX_REST", venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client{trusting(venue)};
};

// The names of the OK-ACCESS headers and Content-Type of a request, lower-cased, in order.
inline std::vector<std::string> signed_header_names(const tolvek::net::HttpHeaders& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.starts_with("ok-access-") || lower == "content-type") names.push_back(lower);
    }
    return names;
}

inline const std::vector<std::string> kSignedHeaderOrder = {"ok-access-key", "ok-access-sign", "ok-access-timestamp",
                                                            "ok-access-passphrase", "content-type"};

}  // namespace okx_test
