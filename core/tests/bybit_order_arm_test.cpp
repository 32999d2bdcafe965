/*
 * Checks the order call that answers a leverage refusal by setting leverage 5 and placing the
 * order once more. The fixture's venue gives the order replies in turn and one fixed leverage
 * reply. Each test then compares the returned answer or error with the number and content of the
 * recorded requests, and the table test also checks the logged warning. The second test covers
 * limit orders, which read a ticker before each attempt.
 */
#include "bybit/order_arm.hpp"

#include "base/log.hpp"
#include "bybit/leverage.hpp"
#include "bybit/order.hpp"
#include "bybit_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bybit_test::BybitVenueTest;
using bybit_test::kKey;
using bybit_test::kSecret;
using nlohmann::json;
using testkit::Reply;

// Shared by the count and the level check, so both look for exactly the same text.
constexpr const char* kWarning = "Bybit leverage too high for BTCUSDT, auto-setting to 5x and retrying";

// The order id is present in refusals too, so the code under test has to go by retCode and not by
// whether a result is there.
Reply bybit_answer(int code, const char* message) {
    return Reply::json(json{{"retCode", code}, {"retMsg", message}, {"result", {{"orderId", "o-1"}}}}.dump());
}

using BybitOrderArmTest = BybitVenueTest;

// Replies for one call and what must follow from them. The error is compared in full and is that
// of the last order sent.
struct RetryCase {
    const char* name;
    std::vector<Reply> orders;  // answers to the order requests in turn
    Reply leverage;
    std::size_t order_requests;
    std::size_t leverage_requests;
    const char* error;  // nullptr: success
};

// Code 110013 starts the retry, either as retCode or as digits inside the message of another code.
// There is one retry at most, so a second 110013 comes back as the error. The result of the
// leverage call does not decide anything: when it fails with 10001, the second order is sent all
// the same, and the caller sees that order's 110007 and not the leverage error.
TEST_F(BybitOrderArmTest, ALeverageRefusalSetsFiveAndRetriesOnceAnythingElseComesBackAtOnce) {
    const std::vector<RetryCase> cases = {
        {"first order fills", {bybit_answer(0, "OK")}, bybit_answer(0, "OK"), 1, 0, nullptr},
        {"refused then filled",
         {bybit_answer(110013, "leverage too high"), bybit_answer(0, "OK")},
         bybit_answer(0, "OK"),
         2,
         1,
         nullptr},
        {"refused twice: no third attempt",
         {bybit_answer(110013, "leverage too high"), bybit_answer(110013, "still too high")},
         bybit_answer(0, "OK"),
         2,
         1,
         "Bybit order failed: retCode=110013 retMsg=still too high"},
        {"the code inside the message triggers too",
         {bybit_answer(10001, "risk limit 110013 reached"), bybit_answer(0, "OK")},
         bybit_answer(0, "OK"),
         2,
         1,
         nullptr},
        {"a failed leverage call still leads to the second order",
         {bybit_answer(110013, "leverage too high"), bybit_answer(110007, "insufficient balance")},
         Reply::json(R"({"retCode":10001,"retMsg":"leverage invalid"})"),
         2,
         1,
         "Bybit order failed: retCode=110007 retMsg=insufficient balance"},
        {"another code: no leverage call",
         {bybit_answer(110007, "insufficient balance")},
         bybit_answer(0, "OK"),
         1,
         0,
         "Bybit order failed: retCode=110007 retMsg=insufficient balance"},
    };
    for (const auto& c : cases) {
        // The counts below are per case, so earlier requests have to go first.
        venue.clear_requests();
        venue.on_sequence("POST", std::string(tolvek::kBybitOrderCreatePath), c.orders);
        venue.on("POST", std::string(tolvek::kBybitSetLeveragePath), c.leverage);
        // Created anew for each case, because the warnings are counted.
        tolvek::log::Capture capture;
        auto answer = run(tolvek::place_bybit_order_with_leverage_retry(client, kKey, kSecret, "BTCUSDT", true, 0.01,
                                                                        false, "USDT-FUTURES", "market"));
        if (c.error == nullptr) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ((*answer)["retCode"], 0) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
        const auto orders = venue.requests(std::string(tolvek::kBybitOrderCreatePath));
        const auto leverage = venue.requests(std::string(tolvek::kBybitSetLeveragePath));
        ASSERT_EQ(orders.size(), c.order_requests) << c.name;
        ASSERT_EQ(leverage.size(), c.leverage_requests) << c.name;
        // The warning goes with the leverage call: once when there is one, not at all otherwise.
        EXPECT_EQ(capture.count(kWarning), c.leverage_requests) << c.name;
        // The cases with a leverage call are those that expect two orders, and the count was
        // asserted above, so orders[1] exists here.
        if (!leverage.empty()) {
            const json body = json::parse(leverage[0].body);
            EXPECT_EQ(body.at("buyLeverage"), "5") << c.name;
            EXPECT_EQ(body.at("sellLeverage"), "5") << c.name;
            EXPECT_EQ(body.at("symbol"), "BTCUSDT") << c.name;
            // The same order goes out again, and only after the leverage call.
            EXPECT_EQ(json::parse(orders[1].body), json::parse(orders[0].body)) << c.name;
            EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, kWarning)) << c.name;
        }
    }
}

// The first half sells with a limit order that is refused once; the second half lets the ticker
// read fail.
TEST_F(BybitOrderArmTest, TheRetryKeepsTheOrderTypeAndAFailedTickerReadSendsNoOrder) {
    venue.on("GET", std::string(tolvek::kBybitTickersPath),
             Reply::json(R"({"retCode":0,"result":{"list":[{"lastPrice":"100.0"}]}})"));
    venue.on_sequence("POST", std::string(tolvek::kBybitOrderCreatePath),
                      {bybit_answer(110013, "leverage too high"), bybit_answer(0, "OK")});
    venue.on("POST", std::string(tolvek::kBybitSetLeveragePath), bybit_answer(0, "OK"));
    auto answer = run(tolvek::place_bybit_order_with_leverage_retry(client, kKey, kSecret, "BTCUSDT", false, 0.01, true,
                                                                    "USDT-FUTURES", "limit_ioc"));
    ASSERT_TRUE(answer) << answer.error();
    const auto orders = venue.requests(std::string(tolvek::kBybitOrderCreatePath));
    ASSERT_EQ(orders.size(), 2u);
    for (const auto& order : orders) {
        const json body = json::parse(order.body);
        EXPECT_EQ(body.at("orderType"), "Limit");
        // A sale is priced 3% below the last price with the decimals received: 100.0 gives 97.0.
        // The first order and the retry must both show it, so the retry has not turned into a
        // market order.
        EXPECT_EQ(body.at("price"), "97.0");
    }
    // One read for each attempt: the retry prices the order again instead of reusing the first
    // price.
    EXPECT_EQ(venue.requests(std::string(tolvek::kBybitTickersPath)).size(), 2u);

    venue.clear_requests();
    venue.on("GET", std::string(tolvek::kBybitTickersPath), Reply::text("busy", 503));
    auto failed = run(tolvek::place_bybit_order_with_leverage_retry(client, kKey, kSecret, "BTCUSDT", true, 0.01, false,
                                                                    "USDT-FUTURES", "limit_ioc"));
    ASSERT_FALSE(failed);
    // Without a price there is no order, and a failed ticker read is not taken for a leverage
    // refusal, so no leverage is set either.
    EXPECT_TRUE(venue.requests(std::string(tolvek::kBybitOrderCreatePath)).empty());
    EXPECT_TRUE(venue.requests(std::string(tolvek::kBybitSetLeveragePath)).empty());
}

}  // namespace
