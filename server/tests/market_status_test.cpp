/*
 * Checks the rate-limit, KuCoin list and coin-status endpoints in-process. Requests go through the
 * router built over a fresh app state, except that the KuCoin list and the JSON writer are called
 * directly. The rate-limit records and the coin-status cache are reached through free functions
 * without a state handle, so what one test leaves there can be seen by the next. The coin-status
 * test therefore clears its cache at both ends and points Bybit at a fake venue.
 */
#include "api/market_status.hpp"

#include "engine/arms/coin_status.hpp"
#include "http/routes.hpp"
#include "net/endpoints.hpp"
#include "server_test_support.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::request;
using testkit::Reply;
using tolvek::net::HttpResponse;

TEST(MarketStatus, RateLimitsListEachVenueInKeyOrder) {
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);
    tolvek::record_grvt_rate_limit("/full/v1/ticker", {{"x-ratelimit-limit", "50"}, {"x-ratelimit-remaining", "49"}});
    tolvek::record_grvt_rate_limit("/full/v1/ticker", {{"x-ratelimit-limit", "50"}, {"x-ratelimit-remaining", "48"}});
    const HttpResponse r = dispatch(router, request("GET", "/api/ratelimit"));
    EXPECT_EQ(r.status, 200);
    const auto answer = nlohmann::ordered_json::parse(r.body);
    // ordered_json keeps the order of the text, so this vector compares the order as written and
    // not just the set of names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"binance", "bitget", "bybit", "grvt", "kucoin"}));
    ASSERT_EQ(answer["grvt"].size(), 1u);  // recorded twice for one endpoint: the newer values
    EXPECT_EQ(answer["grvt"][0]["remaining"], 48);
    EXPECT_EQ(tolvek::rate_limit_usage_list_to_json({}), "[]");
    EXPECT_EQ(
        tolvek::rate_limit_usage_list_to_json({{"weight (1m)", 2400, 2390, 0, 17}}),
        R"x([{"endpoint":"weight (1m)","limit":2400,"remaining":2390,"reset_timestamp_ms":0,"updated_at_ms":17}])x");
}

TEST(MarketStatus, KucoinListsAreServedWhole) {
    const HttpResponse r = tolvek::get_kucoin_new_algo_list();
    EXPECT_EQ(r.status, 200);
    const auto list = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"phase1", "phase2", "phase2_ts_ms"}));
    EXPECT_EQ(list["phase1"].size(), 6u);
    EXPECT_EQ(list["phase2"].size(), 140u);
    EXPECT_EQ(list["phase1"][0], "NMRUSDTM");
    EXPECT_EQ(list["phase2"].back(), "ZROUSDTM");
    // The closing brace in the pattern pins the timestamp as a bare number and as the last member
    // of the object.
    EXPECT_NE(r.body.find(R"("phase2_ts_ms":1780300800000})"), std::string::npos);
}

TEST(MarketStatus, CoinStatusAnswersOneMemberPerKnownVenue) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride bybit("BYBIT_REST", venue.http_url());
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    tolvek::coin_status_cache::clear();
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);
    // Without both a coin and an exchange list the answer is an empty object, still with status
    // 200.
    for (const char* target : {"/api/coin-status", "/api/coin-status?coin=BTC", "/api/coin-status?exchanges=bybit"}) {
        const HttpResponse r = dispatch(router, request("GET", target));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{}") << target;
    }
    // The unknown venue and the extra parameter are passed over, and a repeated coin is accepted:
    // BTC, given last, is the one looked for in the venue's requests.
    const HttpResponse r =
        dispatch(router, request("GET", "/api/coin-status?coin=ETH&exchanges=bybit,nope&coin=BTC&extra=1"));
    EXPECT_EQ(r.status, 200);
    const auto answer = nlohmann::json::parse(r.body);
    ASSERT_EQ(answer.size(), 1u) << r.body;
    EXPECT_EQ(answer["bybit"]["exchange"], "bybit");
    bool asked_btc = false;
    for (const auto& q : venue.requests()) asked_btc |= q.query.find("BTC") != std::string::npos;
    EXPECT_TRUE(asked_btc);
    tolvek::coin_status_cache::clear();
}

}  // namespace
