/*
 * Checks how the engine pulls an order id out of a venue's parsed JSON answer, and what it logs
 * when there is none. One test runs a table of raw answers through extract_order_id and compares
 * the optional text that comes back. The other gives an answer without an id to each entry of
 * all_exchange_types while a log capture is active, so both the result and the warnings are
 * pinned. Changing a venue's lookup path, accepted JSON types or message text means changing the
 * expectations here too.
 */
#include "engine/arms/order_ids.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using Json = nlohmann::json;

// One table entry: the raw answer is kept as text, so it can be parsed for the call and also
// printed on failure.
struct Row {
    ExchangeType exchange;
    std::string answer;
    // nullopt means no id was found, which differs from an empty id: the BitgetUta row expects ""
    // back, not nullopt.
    std::optional<std::string> id;
};

// JSON number types decide several rows. 9223372036854775808 is one more than the signed 64-bit
// maximum, so the parser stores it as unsigned and BinancePm yields nothing, while 12.0 is stored
// as a float and is refused as well. BitoPro accepts 18446744073709551615, the unsigned 64-bit
// maximum, through its unsigned step.
TEST(OrderIds, EachVenueReadsItsOwnShape) {
    const std::vector<Row> rows = {
        // Binance family: a signed 64-bit integer only.
        {ExchangeType::BinancePerp, R"({"orderId":12345})", "12345"},
        {ExchangeType::BinanceSpot, R"({"orderId":"12345"})", std::nullopt},
        {ExchangeType::BinanceJapan, R"({"orderId":-7})", "-7"},
        {ExchangeType::BinancePm, R"({"orderId":9223372036854775808})", std::nullopt},
        {ExchangeType::BinancePm, R"({"orderId":12.0})", std::nullopt},
        // Strings under a member path; any other type counts as absent, an empty text is kept.
        {ExchangeType::Bybit, R"({"result":{"orderId":"1a2b"}})", "1a2b"},
        {ExchangeType::Bybit, R"({"result":{"orderId":5}})", std::nullopt},
        {ExchangeType::Bitget, R"({"data":{"orderId":"b1"}})", "b1"},
        {ExchangeType::BitgetUta, R"({"data":{"orderId":""}})", ""},
        {ExchangeType::KucoinPerp, R"({"data":"k1"})", std::nullopt},
        {ExchangeType::KucoinPerp, R"({"data":{"orderId":"k1"}})", "k1"},
        // OKX: element 0 of the data array.
        {ExchangeType::Okx, R"({"data":[]})", std::nullopt},
        {ExchangeType::Okx, R"({"data":[{"ordId":"55"},{"ordId":"56"}]})", "55"},
        {ExchangeType::Okx, R"({"data":{"ordId":"55"}})", std::nullopt},
        // Hyperliquid: the first status only, filled before resting, non-negative integers.
        {ExchangeType::Hyperliquid, R"({"response":{"data":{"statuses":[{"resting":{"oid":77}}]}}})", "77"},
        {ExchangeType::Hyperliquid, R"({"response":{"data":{"statuses":[{"filled":{"oid":5},"resting":{"oid":6}}]}}})",
         "5"},
        {ExchangeType::Hyperliquid, R"({"response":{"data":{"statuses":[{"error":"x"},{"resting":{"oid":6}}]}}})",
         std::nullopt},
        {ExchangeType::Hyperliquid, R"({"response":{"data":{"statuses":[{"resting":{"oid":-1}}]}}})", std::nullopt},
        {ExchangeType::Bitbank, R"({"data":{"order_id":42}})", "42"},
        {ExchangeType::Bitbank, R"({"data":{"order_id":"42"}})", std::nullopt},
        // BitoPro: signed, then unsigned, then string.
        {ExchangeType::BitoPro, R"({"orderId":18446744073709551615})", "18446744073709551615"},
        {ExchangeType::BitoPro, R"({"orderId":"abc"})", "abc"},
        // CoinW: data.value, data.openId, then the first array element's value and openId.
        {ExchangeType::CoinW, R"({"data":{"value":123}})", "123"},
        {ExchangeType::CoinW, R"({"data":{"value":[1],"openId":"o2"}})", "o2"},
        {ExchangeType::CoinW, R"({"data":[{"openId":"x1"}]})", "x1"},
        {ExchangeType::CoinW, R"({"data":[{"value":-3,"openId":"x1"}]})", "-3"},
        {ExchangeType::BingX, R"({"data":{"order":{"orderID":"bx1"},"orderID":"bx2"}})", "bx1"},
        {ExchangeType::BingX, R"({"data":{"order":{"orderID":9},"orderID":"bx2"}})", "bx2"},
        // GRVT: the placeholder ids fall back to the client order id.
        {ExchangeType::Grvt, R"({"result":{"order_id":"0x00","metadata":{"client_order_id":"9001"}}})", "coid:9001"},
        {ExchangeType::Grvt, R"({"result":{"order_id":"","metadata":{"client_order_id":"9002"}}})", "coid:9002"},
        {ExchangeType::Grvt, R"({"result":{"metadata":{"client_order_id":"9003"}}})", "coid:9003"},
        {ExchangeType::Grvt, R"({"result":{"order_id":"0x00"}})", std::nullopt},
        {ExchangeType::Grvt, R"({"result":{"order_id":"0","metadata":{"client_order_id":9001}}})", std::nullopt},
        {ExchangeType::Grvt, R"({"result":{"order_id":"0xabc","metadata":{"client_order_id":"9001"}}})", "0xabc"},
    };
    for (const Row& row : rows) {
        // All rows share this one assertion, so the exchange and answer are streamed to show which
        // row failed. EXPECT lets the remaining rows run.
        EXPECT_EQ(extract_order_id(row.exchange, Json::parse(row.answer)), row.id)
            << row.exchange.as_str() << " " << row.answer;
    }
}

// Walks every listed exchange, so one that logs on a missing id fails here unless it has its own
// branch.
TEST(OrderIds, OnlyBitoProAndCoinWWarnWhenNothingIsFound) {
    const Json skipped = Json::parse(R"({"skipped":true,"reason":"reduce_only_cap_zero"})");
    for (ExchangeType exchange : all_exchange_types) {
        // A new capture on each pass keeps one exchange's records out of the next one's count.
        log::Capture capture;
        EXPECT_EQ(extract_order_id(exchange, skipped), std::nullopt) << exchange.as_str();
        const auto records = capture.records();
        if (exchange == ExchangeType::BitoPro) {
            // ASSERT leaves the test when the count is wrong, so records[0] is not read from an
            // empty list.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, log::Level::warn);
            // The keys come out as reason, then skipped, although the input has them the other way
            // round, because nlohmann::json sorts object keys by default.
            EXPECT_EQ(records[0].text,
                      R"(BitoPro: orderId not found in response: {"reason":"reduce_only_cap_zero","skipped":true})");
        } else if (exchange == ExchangeType::CoinW) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, log::Level::warn);
            EXPECT_EQ(records[0].text, R"(CoinW extract_order_id: order id not found in response: )"
                                       R"({"reason":"reduce_only_cap_zero","skipped":true})");
        } else {
            EXPECT_TRUE(records.empty()) << exchange.as_str();
        }
    }

    // Here data exists but is an empty object, so the lookup gets one level further before it
    // finds nothing. The expected text is only the tail of the full CoinW message, matched by
    // contains.
    log::Capture capture;
    EXPECT_EQ(extract_order_id(ExchangeType::CoinW, Json::parse(R"({"data":{}})")), std::nullopt);
    EXPECT_TRUE(capture.contains(log::Level::warn, R"(order id not found in response: {"data":{}})"));
}

}  // namespace
