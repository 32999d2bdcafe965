#include "bitget_uta/leverage.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::kKey;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using testkit::Reply;

class BitgetUtaLeverage : public BitgetVenueTest {
protected:
    std::expected<void, std::string> set(const std::string& category, std::uint32_t leverage) {
        return run(tolvek::set_bitget_uta_leverage(client, category, "BTCUSDT", kKey, kSecret, kPassphrase, leverage));
    }
};

TEST_F(BitgetUtaLeverage, SendsTheLeverageAsTextAndLogsTheSuccess) {
    tolvek::log::Capture capture;
    venue.on("POST", "/api/v3/account/set-leverage", Reply::json(R"({"code":"00000","msg":"success","data":{}})"));
    auto done = set("USDT-FUTURES", 10);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(venue.requests().size(), 1u);
    EXPECT_EQ(venue.requests()[0].body, R"({"category":"USDT-FUTURES","leverage":"10","symbol":"BTCUSDT"})");
    // Of "1700000000000POST/api/v3/account/set-leverage" followed by that body.
    EXPECT_EQ(venue.requests()[0].headers.get("ACCESS-SIGN"), "izwdAb6AYxLHMeyFLs07VHlt79u0RPQX/lcQ5ypP/mo=");
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Bitget UTA set leverage: USDT-FUTURES BTCUSDT → 10x"));
}

TEST_F(BitgetUtaLeverage, AFailureIsThePostErrorUnchangedAndLogsNothing) {
    struct Case {
        Reply reply;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Reply::json(R"({"code":"25223","msg":"too high"})", 400),
         R"(Bitget API error (400 Bad Request): {"code":"25223","msg":"too high"})"},
        {Reply::json(R"({"code":"40774","msg":"mode"})"), "Bitget API error: code=40774 msg=mode"},
    };
    for (const auto& c : cases) {
        tolvek::log::Capture capture;
        venue.on("POST", "/api/v3/account/set-leverage", c.reply);
        auto done = set("SPOT", 5);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_TRUE(capture.records().empty()) << capture.records()[0].text;
    }
    EXPECT_EQ(tolvek::build_bitget_uta_leverage_body("SPOT", "X", 5).dump(),
              R"({"category":"SPOT","leverage":"5","symbol":"X"})");
}

}  // namespace
