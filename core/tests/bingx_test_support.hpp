// Shared set-up of the BingX tests: a fake venue standing in for the REST base, a fixed clock, a
// runner for the coroutines under test, and small builders of tab sides and accounts.
#pragma once

#include "bingx/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bingx_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

class BingxVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{tolvek::kBingxRestEndpoint, venue.http_url()};
    testkit::ScopedEnv source_key{tolvek::kBingxSourceKeyVariable, std::nullopt};
    testkit::TestClock clock{kNow};
};

// A BingX tab: side A on the account (or none), side B on another venue's account.
inline tolvek::TabState bingx_tab(std::uint64_t id, std::string symbol_a, std::string account_a,
                                  std::string product_a = "USDT-FUTURES") {
    tolvek::TabState tab;
    tab.id = id;
    tab.symbol_a = std::move(symbol_a);
    tab.account_id_a = std::move(account_a);
    tab.product_type_a = std::move(product_a);
    tab.symbol_b = "BTCUSDT";
    tab.account_id_b = "bybit-1";
    return tab;
}

inline void add_account(tolvek::EngineState& state, const std::string& id, const std::string& exchange) {
    state.credentials.put_account(tolvek::AccountCredentials{id, exchange, id, {}});
}

}  // namespace bingx_test
