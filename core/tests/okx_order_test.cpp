#include "okx/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "okx/account.hpp"
#include "okx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using okx_test::kKey;
using okx_test::kPassphrase;
using okx_test::kSecret;
using okx_test::OkxVenueTest;
using testkit::Reply;

const std::string kInstruments(tolvek::kOkxInstrumentsPath);
const std::string kOrder(tolvek::kOkxOrderPath);

TEST(OkxOrderSize, ContractsFlooredOntoTheLotWithTheGridMarginAndItsDecimals) {
    struct Case {
        double quantity, ct_val, lot_sz;
        const char* sz;
    };
    const std::vector<Case> cases = {
        {0.0567, 0.01, 1, "5"},    {0.3, 1, 0.1, "0.3"},      {0.05, 0.01, 0.01, "5.00"}, {0.29, 1, 0.01, "0.29"},
        {0.2999, 1, 0.01, "0.29"}, {1, 0.1, 1, "10"},         {2.7, 1, 0, "2"},           {0, 0.01, 0.1, "0.0"},
        {0.004, 0.01, 1, "0"},     {1.23, 0.001, 10, "1230"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::okx_contract_size_text(c.quantity, c.ct_val, c.lot_sz), c.sz)
            << c.quantity << " / " << c.ct_val << " on " << c.lot_sz;
}

TEST(OkxOrderTdMode, OnlyExactIsolatedIsIsolated) {
    EXPECT_EQ(tolvek::okx_td_mode("isolated"), "isolated");
    for (const char* other : {"crossed", "Isolated", "ISOLATED", ""}) EXPECT_EQ(tolvek::okx_td_mode(other), "cross");
}

using OkxOrderTest = OkxVenueTest;

Reply instrument(const char* ct_val, const char* lot_sz) {
    json row = {{"instId", "BTC-USDT-SWAP"}, {"lotSz", lot_sz}};
    if (ct_val != nullptr) row["ctVal"] = ct_val;
    return Reply::json(json{{"code", "0"}, {"msg", ""}, {"data", json::array({row})}}.dump());
}

TEST_F(OkxOrderTest, TheOrderIsSignedOverTheIsoTimestampPathAndBodyAndReduceOnlyOnlyReachesTheLog) {
    venue.on("GET", kInstruments, instrument("0.01", "1"));
    venue.on("POST", kOrder, Reply::json(R"({"code":"0","msg":"","data":[{"ordId":"9","sCode":"0"}]})"));
    const std::string body = R"({"instId":"BTC-USDT-SWAP","ordType":"market","side":"buy","sz":"5","tdMode":"cross"})";
    for (bool reduce_only : {false, true}) {
        venue.clear_requests();
        tolvek::log::Capture capture;
        auto answer = run(tolvek::place_okx_order(client, "BTC-USDT-SWAP", "Isolated", kKey, kSecret, kPassphrase,
                                                  0.0567, true, reduce_only));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["data"][0]["ordId"], "9");
        ASSERT_EQ(venue.requests(kInstruments).size(), 1u);
        const auto sent = venue.requests(kOrder);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, body);
        EXPECT_EQ(sent[0].headers.get("OK-ACCESS-TIMESTAMP"), "2023-11-14T22:13:20.000Z");
        const auto sign = tolvek::hmac_sha256_base64(kSecret, "2023-11-14T22:13:20.000ZPOST/api/v5/trade/order" + body);
        ASSERT_TRUE(sign);
        EXPECT_EQ(sent[0].headers.get("OK-ACCESS-SIGN"), *sign);
        EXPECT_EQ(sent[0].headers.get("OK-ACCESS-PASSPHRASE"), kPassphrase);
        EXPECT_TRUE(capture.contains(reduce_only ? "reduceOnly=true" : "reduceOnly=false"));
    }
}

TEST_F(OkxOrderTest, AFailedLookUpSendsNothingAndLogsNoErrorButARefusedOrderIsLogged) {
    struct Case {
        const char* name;
        Reply reply;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"ctVal missing", instrument(nullptr, "1"), "OKX instruments: invalid ctVal for BTC-USDT-SWAP"},
        {"ctVal zero", instrument("0", "1"), "OKX instruments: invalid ctVal for BTC-USDT-SWAP"},
        {"refused", Reply::json(R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})"),
         "OKX instruments error: Instrument ID does not exist"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", kInstruments, c.reply);
        tolvek::log::Capture capture;
        auto answer = run(
            tolvek::place_okx_order(client, "BTC-USDT-SWAP", "crossed", kKey, kSecret, kPassphrase, 1.0, false, false));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_TRUE(venue.requests(kOrder).empty()) << c.name;
        for (const auto& record : capture.records()) EXPECT_NE(record.level, tolvek::log::Level::error) << c.name;
    }

    venue.on("GET", kInstruments, instrument("0.01", "1"));
    venue.on(
        "POST", kOrder,
        Reply::json(R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51008","sMsg":"Insufficient"}]})"));
    tolvek::log::Capture capture;
    auto answer = run(
        tolvek::place_okx_order(client, "BTC-USDT-SWAP", "crossed", kKey, kSecret, kPassphrase, 0.05, false, false));
    ASSERT_FALSE(answer);
    const std::string error = "OKX API error: code=1 msg=All operations failed [detail: sCode=51008 sMsg=Insufficient]";
    EXPECT_EQ(answer.error(), error);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::error,
                                 "OKX order failed: " + error +
                                     R"( | body sent: {"instId":"BTC-USDT-SWAP","ordType":"market","side":"sell",)"
                                     R"("sz":"5","tdMode":"cross"})"));
}

}  // namespace
