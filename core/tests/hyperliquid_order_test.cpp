#include "base/log.hpp"
#include "hyperliquid/order.hpp"
#include "hyperliquid_test_verifier.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using tolvek::HyperliquidSetupVerdict;
using Reply = std::expected<json, std::string>;

const json kMeta = json::parse(R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4},
    {"name":"DOGE"},{"name":"SOL","szDecimals":2}]})");
const json kMids = json::parse(R"({"BTC":"97000.5","ETH":"2.5","DOGE":"0","SOL":150,"@142":"97001","@0":"0.2"})");

HyperliquidSetupVerdict judge(int attempt, const Reply& mids, const Reply& meta, const char* coin, bool spot = false) {
    return tolvek::judge_hyperliquid_setup_attempt(attempt, mids, &meta, coin, spot);
}

TEST(HyperliquidOrderSetup, PerpetualAssetDecimalsAndMid) {
    auto btc = judge(1, kMids, kMeta, "BTC");
    ASSERT_TRUE(btc.setup) << btc.retry_warning << btc.error;
    EXPECT_EQ(btc.setup->asset.asset, 0u);
    EXPECT_EQ(btc.setup->asset.sz_decimals, 5u);
    EXPECT_EQ(btc.setup->asset.mid_key, "BTC");
    EXPECT_EQ(btc.setup->mid, 97000.5);
    // No szDecimals: 2.
    auto doge = tolvek::hyperliquid_perp_setup(kMeta, "DOGE");
    ASSERT_TRUE(doge);
    EXPECT_EQ(doge->asset, 2u);
    EXPECT_EQ(doge->sz_decimals, 2u);
}

TEST(HyperliquidOrderSetup, EveryKindOfFailureRetriesTwiceThenEnds) {
    struct Row {
        Reply mids;
        Reply meta;
        const char* coin;
        std::string warning;
        std::string error;
    };
    const std::vector<Row> rows = {
        {kMids, kMeta, "FOO",
         "Hyperliquid: meta setup attempt 1/3 failed: Hyperliquid: FOO not found in universe (retrying)",
         "Hyperliquid: FOO not found in universe"},
        {std::unexpected(std::string("timed out")), kMeta, "BTC",
         "Hyperliquid: allMids fetch attempt 1/3 failed: timed out (retrying)",
         "Hyperliquid: allMids fetch failed after 3 attempts: timed out"},
        {kMids, std::unexpected(std::string("refused")), "BTC",
         "Hyperliquid: meta setup attempt 1/3 failed: Hyperliquid meta fetch error: refused (retrying)",
         "Hyperliquid meta fetch error: refused"},
        {kMids, json::parse(R"({"error":"busy"})"), "BTC",
         R"(Hyperliquid: meta setup attempt 1/3 failed: Hyperliquid: no universe in meta. response_head={"error":"busy"} (retrying))",
         R"(Hyperliquid: no universe in meta. response_head={"error":"busy"})"},
        // A mid of 0, a number instead of a text and a missing key all count as no mid.
        {kMids, kMeta, "DOGE", "Hyperliquid: no mid price for DOGE (key=DOGE) attempt 1/3 (retrying)",
         "Hyperliquid: no mid price for DOGE (key=DOGE) after 3 attempts. allMids head=" + kMids.dump()},
        {kMids, kMeta, "SOL", "Hyperliquid: no mid price for SOL (key=SOL) attempt 1/3 (retrying)",
         "Hyperliquid: no mid price for SOL (key=SOL) after 3 attempts. allMids head=" + kMids.dump()},
        {json::object(), kMeta, "ETH", "Hyperliquid: no mid price for ETH (key=ETH) attempt 1/3 (retrying)",
         "Hyperliquid: no mid price for ETH (key=ETH) after 3 attempts. allMids head={}"},
    };
    for (const auto& row : rows) {
        auto first = judge(1, row.mids, row.meta, row.coin);
        EXPECT_FALSE(first.setup);
        EXPECT_EQ(first.retry_warning, row.warning);
        EXPECT_TRUE(first.error.empty());
        auto second = judge(2, row.mids, row.meta, row.coin);
        EXPECT_NE(second.retry_warning.find("attempt 2/3"), std::string::npos) << second.retry_warning;
        auto last = judge(3, row.mids, row.meta, row.coin);
        EXPECT_FALSE(last.setup);
        EXPECT_TRUE(last.retry_warning.empty());
        EXPECT_EQ(last.error, row.error);
    }
    // When allMids failed the metadata is not looked at.
    auto no_meta =
        tolvek::judge_hyperliquid_setup_attempt(3, std::unexpected(std::string("down")), nullptr, "BTC", false);
    EXPECT_EQ(no_meta.error, "Hyperliquid: allMids fetch failed after 3 attempts: down");
}

TEST(HyperliquidOrderSetup, SpotAssetFromTheUsdcPair) {
    json spot = json::parse(R"({"tokens":[],"universe":[]})");
    spot["tokens"] = json::array({{{"name", "USDC"}, {"szDecimals", 8}}});
    for (int i = 1; i < 9; ++i) spot["tokens"].push_back({{"name", "T" + std::to_string(i)}});
    spot["tokens"].push_back({{"name", "UBTC"}, {"szDecimals", 5}});
    spot["universe"] = json::parse(R"([{"name":"T1/USDC","tokens":[1,0]},{"name":"@141","tokens":[9,1]},
                                      {"name":"@142","tokens":[9,0]}])");
    auto btc = judge(1, kMids, spot, "BTC", true);
    ASSERT_TRUE(btc.setup) << btc.retry_warning;
    EXPECT_EQ(btc.setup->asset.asset, 10142u);
    EXPECT_EQ(btc.setup->asset.mid_key, "@142");
    EXPECT_EQ(btc.setup->asset.sz_decimals, 5u);
    EXPECT_EQ(btc.setup->mid, 97001.0);
    auto t1 = judge(1, kMids, spot, "T1", true);
    ASSERT_TRUE(t1.setup);
    EXPECT_EQ(t1.setup->asset.asset, 10000u);
    EXPECT_EQ(t1.setup->asset.mid_key, "@0");
    EXPECT_EQ(t1.setup->asset.sz_decimals, 2u);
    auto missing = judge(3, kMids, spot, "ZZZ", true);
    EXPECT_TRUE(
        missing.error.starts_with("Hyperliquid Spot: ZZZ not found or no ws symbol. spotMeta head={\"tokens\":"))
        << missing.error;
    auto failed = judge(3, kMids, std::unexpected(std::string("reset")), "BTC", true);
    EXPECT_EQ(failed.error, "Hyperliquid spotMeta fetch error: reset");
}

TEST(HyperliquidOrderSetup, HeadsCountCharactersNotBytes) {
    const json wide = json::array({std::string(400, 'x'), "日本語"});
    EXPECT_EQ(tolvek::hyperliquid_json_head(wide).size(), 300u);
    const json kana = std::string(298, 'a') + "日本";
    const std::string head = tolvek::hyperliquid_json_head(kana);
    // The opening quote, 298 letters, then one whole three-byte character.
    EXPECT_EQ(head, "\"" + std::string(298, 'a') + "日");
}

struct PriceRow {
    double mid;
    bool is_buy;
    const char* order_type;
    std::uint32_t sz_decimals;
    const char* price;
};
void PrintTo(const PriceRow& r, std::ostream* os) {
    *os << r.mid << " " << r.order_type << " -> " << r.price;
}

class HyperliquidOrderPrice : public ::testing::TestWithParam<PriceRow> {};

TEST_P(HyperliquidOrderPrice, OffsetFromMidThenFiveFiguresAndTheDecimalLimit) {
    const auto& r = GetParam();
    tolvek::HyperliquidOrderInput input{"ETH", false, r.order_type, r.is_buy, 1.0, false, hl_test::kKey, ""};
    tolvek::HyperliquidOrderSetup setup{{4, r.sz_decimals, "ETH"}, r.mid};
    auto request = tolvek::prepare_hyperliquid_order(input, setup, 1);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(json::parse(request->body)["action"]["orders"][0]["p"], r.price);
}

INSTANTIATE_TEST_SUITE_P(Cases, HyperliquidOrderPrice,
                         ::testing::Values(PriceRow{2.5, true, "limit_ioc", 2, "2.575"},
                                           PriceRow{50000, false, "market", 5, "46000"},
                                           PriceRow{1, false, "limit_ioc", 0, "0.97"},
                                           // 0.00013333 before the limit of 6 decimals at szDecimals 0.
                                           PriceRow{0.00012345, true, "market", 0, "0.000133"},
                                           PriceRow{123456.7, true, "limit_ioc", 5, "127160"},
                                           PriceRow{33.3333, true, "limit_ioc", 3, "34.333"},
                                           PriceRow{33.3333, true, "limit_ioc", 5, "34.3"}));

TEST(HyperliquidOrderRequest, BodyShapeSignerAndLogLines) {
    tolvek::log::Capture capture;
    tolvek::HyperliquidOrderInput input{"ETH", false, "limit_ioc",   true,
                                        13.2,  false, hl_test::kKey, "0x00000000000000000000000000000000000000aa"};
    tolvek::HyperliquidOrderSetup setup{{4, 2, "ETH"}, 2.5};
    auto request = tolvek::prepare_hyperliquid_order(input, setup, 1'700'000'000'000);
    ASSERT_TRUE(request) << request.error();
    const std::string& body = request->body;
    const std::string head =
        R"({"action":{"grouping":"na","orders":[{"a":4,"b":true,"p":"2.575","r":false,"s":"13.2","t":{"limit":{"tif":"Ioc"}}}],"type":"order"},"nonce":1700000000000,"signature":{"r":")";
    EXPECT_TRUE(body.starts_with(head)) << body;
    EXPECT_TRUE(body.ends_with(R"(,"v":27},"vaultAddress":null})") ||
                body.ends_with(R"(,"v":28},"vaultAddress":null})"))
        << body;
    const json parsed = json::parse(body);
    EXPECT_EQ(parsed["signature"]["r"], request->signature.r);
    EXPECT_EQ(parsed["signature"]["s"], request->signature.s);
    EXPECT_EQ(request->nonce, 1'700'000'000'000u);
    EXPECT_EQ(hl_test::recover_signer(parsed), std::optional<std::string>(hl_test::kKeyAddress));

    EXPECT_TRUE(
        capture.contains(tolvek::log::Level::info,
                         std::string("Hyperliquid: derived address from private key: ") + hl_test::kKeyAddress));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info,
                                 "Hyperliquid: registered wallet_address: 0x00000000000000000000000000000000000000aa"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Hyperliquid: placing order BUY ETH  sz=13.2 px=2.575"));
    EXPECT_FALSE(capture.contains("0123456789012345678901234567890123456789012345678901234567890123"));

    // A sell, reduce-only, spot: the flags reach both forms of the action.
    tolvek::HyperliquidOrderInput sell{"BTC", true, "market", false, 0.5, true, hl_test::kKey, ""};
    auto spot = tolvek::prepare_hyperliquid_order(sell, {{10142, 5, "@142"}, 97001}, 5);
    ASSERT_TRUE(spot);
    const json spot_body = json::parse(spot->body);
    EXPECT_EQ(spot_body["action"]["orders"][0],
              json::parse(R"({"a":10142,"b":false,"p":"89241","r":true,"s":"0.5","t":{"limit":{"tif":"Ioc"}}})"));
    EXPECT_EQ(hl_test::recover_signer(spot_body), std::optional<std::string>(hl_test::kKeyAddress));
    EXPECT_TRUE(capture.contains("Hyperliquid: placing order SELL BTC reduceOnly sz=0.5 px=89241"));
}

TEST(HyperliquidOrderRequest, BadKeyEndsTheOrderBeforeAnyLine) {
    tolvek::log::Capture capture;
    for (const char* key : {"", "nothex"}) {
        tolvek::HyperliquidOrderInput input{"ETH", false, "market", true, 1.0, false, key, "0xabc"};
        auto request = tolvek::prepare_hyperliquid_order(input, {{4, 2, "ETH"}, 2.5}, 1);
        ASSERT_FALSE(request);
        EXPECT_TRUE(request.error().starts_with("Invalid")) << request.error();
    }
    EXPECT_TRUE(capture.records().empty());
}

tolvek::HyperliquidSignedRequest sent() {
    return {"{}", {"0xr", "0xs", 27}, 1234};
}

TEST(HyperliquidOrderAnswer, RefusalsStatusErrorsAndAcceptedAnswers) {
    struct Row {
        const char* answer;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {R"({"status":"err","response":"x"})", "Hyperliquid order failed: x"},
        {R"({"status":"err","response":{"code":1}})", "Hyperliquid order failed: unknown error"},
        {R"({"status":"err"})", "Hyperliquid order failed: unknown error"},
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"error":"Insufficient margin"},{"filled":{"oid":1}}]}}})",
         R"(Hyperliquid order status error: "Insufficient margin")"},
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":77}}]}}})", std::nullopt},
        {R"({"status":"ok","response":{"type":"order"}})", std::nullopt},
        {R"("just text")", std::nullopt},
        {R"({"status":"ERR","response":"x"})", std::nullopt},
    };
    for (const auto& row : rows) {
        tolvek::log::Capture capture;
        const json answer = json::parse(row.answer);
        auto result = tolvek::read_hyperliquid_order_answer(answer, sent());
        if (row.error) {
            ASSERT_FALSE(result) << row.answer;
            EXPECT_EQ(result.error(), *row.error);
            EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "sig_r=0xr sig_s=0xs sig_v=27 nonce=1234 body="));
            EXPECT_FALSE(capture.contains("order filled")) << "entries after an error are not read";
        } else {
            ASSERT_TRUE(result) << row.answer;
            EXPECT_EQ(*result, answer);
        }
    }
    tolvek::log::Capture capture;
    auto filled = tolvek::read_hyperliquid_order_answer(
        json::parse(
            R"({"status":"ok","response":{"data":{"statuses":[{"filled":{"oid":9,"avgPx":"2.5"}},{"resting":{"oid":10}}]}}})"),
        sent());
    ASSERT_TRUE(filled);
    EXPECT_TRUE(
        capture.contains(tolvek::log::Level::info, R"(Hyperliquid: order filled - oid=9, avgPx="2.5", totalSz=null)"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Hyperliquid: order resting - oid=10"));
    EXPECT_FALSE(capture.contains(tolvek::log::Level::warn, "Hyperliquid order failed"));
}

}  // namespace
