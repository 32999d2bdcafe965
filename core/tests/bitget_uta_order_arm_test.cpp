#include "bitget_uta/order_arm.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"
#include "bitget_uta/leverage.hpp"
#include "bitget_uta/order.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using bitget_test::kKey;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using nlohmann::json;
using testkit::Reply;

constexpr const char* kWarning = "Bitget UTA leverage too high, auto-setting to 10x and retrying";
const std::string kOrderPath(tolvek::kBitgetUtaPlaceOrderPath);
const std::string kLeveragePath(tolvek::kBitgetUtaSetLeveragePath);

using BitgetUtaOrderArmTest = BitgetVenueTest;

struct RetryCase {
    const char* name;
    const char* product_type;
    std::vector<Reply> orders;
    Reply leverage;
    std::size_t order_requests;
    const char* error;  // nullptr: success
};

TEST_F(BitgetUtaOrderArmTest, TheLeverageCodeAnywhereInTheTextSetsTenAndRetriesOnce) {
    const Reply filled = Reply::json(envelope(json{{"orderId", "1"}}));
    const Reply refused_400 = Reply::json(R"({"code":"25223","msg":"leverage too high"})", 400);
    const std::vector<RetryCase> cases = {
        {"an HTTP 400 quoting 25223, then filled", "USDT-FUTURES", {refused_400, filled}, filled, 2, nullptr},
        {"a 200 refusal with 25223, leverage call refused, second order refused again",
         "USDC-FUTURES",
         {Reply::json(R"({"code":"25223","msg":"leverage too high"})"), refused_400},
         Reply::json(R"({"code":"40019","msg":"bad leverage"})"),
         2,
         R"(Bitget API error (400 Bad Request): {"code":"25223","msg":"leverage too high"})"},
        {"another code: returned at once",
         "USDT-FUTURES",
         {Reply::json(R"({"code":"43012","msg":"insufficient balance"})")},
         filled,
         1,
         "Bitget API error: code=43012 msg=insufficient balance"},
        {"filled at once", "USDT-FUTURES", {filled}, filled, 1, nullptr},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on_sequence("POST", kOrderPath, c.orders);
        venue.on("POST", kLeveragePath, c.leverage);
        tolvek::log::Capture capture;
        auto answer = run(tolvek::place_bitget_uta_order_with_leverage_retry(client, c.product_type, "BTCUSDT", kKey,
                                                                             kSecret, kPassphrase, 0.5, true, false));
        if (c.error == nullptr) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ((*answer)["data"]["orderId"], "1") << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
        const auto orders = venue.requests(kOrderPath);
        const auto leverage = venue.requests(kLeveragePath);
        ASSERT_EQ(orders.size(), c.order_requests) << c.name;
        const std::size_t retries = c.order_requests - 1;
        ASSERT_EQ(leverage.size(), retries) << c.name;
        EXPECT_EQ(capture.count(kWarning), retries) << c.name;
        if (retries == 1) {
            EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, kWarning)) << c.name;
            const json body = json::parse(leverage[0].body);
            EXPECT_EQ(body.at("category"), c.product_type) << c.name;
            EXPECT_EQ(body.at("symbol"), "BTCUSDT") << c.name;
            EXPECT_EQ(body.at("leverage"), "10") << c.name;
            EXPECT_EQ(orders[1].body, orders[0].body) << c.name;
        }
    }
}

}  // namespace
