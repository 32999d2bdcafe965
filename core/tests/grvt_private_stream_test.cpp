#include "grvt/private_stream.hpp"

#include "base/log.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAccount = "grvt-1";

PositionEntry position(std::string symbol, std::string side, double size, double realized = 0,
                       std::uint64_t updated = kNow) {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.margin_mode = "crossed";
    p.size = size;
    p.realized_pnl = realized;
    p.updated_ms = updated;
    return p;
}

std::string push(const std::string& members) {
    return R"({"stream":"v1.position","selector":"5","sequence_number":"2","feed":{)" + members + "}}";
}

struct PushCase {
    std::string name;
    std::vector<PositionEntry> before;
    std::string frame;
    std::vector<PositionEntry> after;
    bool flagged = true;  // pos_from_ws set by the push
};

class GrvtPositionPush : public testing::TestWithParam<PushCase> {};

TEST_P(GrvtPositionPush, UpdatesTheAccountsPositions) {
    const PushCase& c = GetParam();
    testkit::TestClock clock(kNow);
    auto state = stream_test::make_state({});
    if (!c.before.empty()) state->lock()->positions[kAccount] = c.before;
    tolvek::GrvtPositionHandler handler;
    handler.handle_text(c.frame, kAccount, *state);
    auto g = state->lock();
    const auto it = g->positions.find(kAccount);
    const std::vector<PositionEntry> after = it == g->positions.end() ? std::vector<PositionEntry>{} : it->second;
    EXPECT_EQ(after, c.after);
    const auto flags = g->from_ws.find(kAccount);
    EXPECT_EQ(flags != g->from_ws.end() && flags->second.pos_from_ws, c.flagged);
    if (flags != g->from_ws.end()) {
        EXPECT_FALSE(flags->second.bal_from_ws);
    }
}

const PositionEntry kEthOld = position("ETH_USDT_Perp", "long", 1, 0, 5);
const PositionEntry kSolOld = position("SOL_USDT_Perp", "short", 3, 0, 5);

PositionEntry full_btc() {
    PositionEntry p = position("BTC_USDT_Perp", "long", 0.5, 8);
    p.entry_price = 65000.5;
    p.unrealized_pnl = -1.25;
    p.leverage = 10;
    p.liquidation_price = 59000;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, GrvtPositionPush,
    testing::Values(
        PushCase{"NewLongPosition",
                 {kEthOld},
                 push(R"("instrument":"BTC_USDT_Perp","size":"0.5","entry_price":"65000.5","unrealized_pnl":"-1.25",)"
                      R"("rp":"10","cr":"2","realized_pnl":"99","leverage":"10","liquidation_price":"59000")"),
                 {kEthOld, full_btc()}},
        PushCase{"NegativeSizeIsShort",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"-2")"),
                 {position("BTC_USDT_Perp", "short", 2)}},
        PushCase{"ReplacedInPlace",
                 {kEthOld, kSolOld},
                 push(R"("instrument":"ETH_USDT_Perp","size":"-4")"),
                 {position("ETH_USDT_Perp", "short", 4), kSolOld}},
        PushCase{"ZeroSizeRemoves", {kEthOld, kSolOld}, push(R"("instrument":"ETH_USDT_Perp","size":"0")"), {kSolOld}},
        PushCase{"ZeroSizeOfAnUnknownInstrumentAddsNothing",
                 {kEthOld},
                 push(R"("instrument":"BTC_USDT_Perp","size":"0")"),
                 {kEthOld}},
        PushCase{"NumberSizeCountsAsZero", {kEthOld}, push(R"("instrument":"ETH_USDT_Perp","size":2)"), {}},
        PushCase{"TinySizeIsNoPosition", {}, push(R"("instrument":"BTC_USDT_Perp","size":"1e-13")"), {}},
        PushCase{"LongRealizedNamesWithoutTheShortOnes",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","realized_pnl":"10",)"
                      R"("cumulative_realized_funding_payment":"2")"),
                 {position("BTC_USDT_Perp", "long", 1, 8)}},
        PushCase{"ShortRealizedTextThatIsNoNumberGivesZero",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","rp":"n/a","realized_pnl":"10","cr":"1")"),
                 {position("BTC_USDT_Perp", "long", 1, -1)}},
        PushCase{"ShortRealizedNumberFallsBackToTheLongName",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","rp":3,"realized_pnl":"10")"),
                 {position("BTC_USDT_Perp", "long", 1, 10)}},
        PushCase{"FeedArrayIsIgnored",
                 {kEthOld},
                 R"({"feed":[{"instrument":"ETH_USDT_Perp","size":"0"}]})",
                 {kEthOld},
                 false},
        PushCase{"SubscriptionAnswerIsIgnored",
                 {kEthOld},
                 R"({"request_id":1,"stream":"v1.position","subs":["5"]})",
                 {kEthOld},
                 false},
        PushCase{"EmptyInstrumentIsIgnored", {kEthOld}, push(R"("instrument":"","size":"0")"), {kEthOld}, false},
        PushCase{"NumberInstrumentIsIgnored", {}, push(R"("instrument":7,"size":"1")"), {}, false},
        PushCase{
            "NotJsonIsIgnored", {kEthOld}, R"({"feed":{"instrument":"ETH_USDT_Perp","size":"0")", {kEthOld}, false}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

TEST(GrvtPositionHandler, LogsTheFirst200BytesAndAppliesTheWholePush) {
    testkit::TestClock clock(kNow);
    auto state = stream_test::make_state({});
    const std::string pad(300, 'x');
    // The pad is placed so that byte 200 falls inside the two-byte "é".
    const std::string head = R"({"feed":{"note":")";
    const std::string filler(199 - head.size(), 'y');
    const std::string frame = head + filler + "\xC3\xA9" + pad + R"(","instrument":"BTC_USDT_Perp","size":"3"}})";
    tolvek::log::Capture capture;
    tolvek::GrvtPositionHandler handler;
    handler.handle_text(frame, kAccount, *state);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Grvt private WS position update: " + head + filler));
    EXPECT_FALSE(capture.contains(filler + "\xC3"));
    EXPECT_EQ(state->lock()->positions[kAccount], (std::vector<PositionEntry>{position("BTC_USDT_Perp", "long", 3)}));
}

TEST(GrvtPositionStream, UpgradeHeadersAndSubscription) {
    auto headers = tolvek::grvt_position_stream_headers("abc", "5");
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 2u);
    EXPECT_EQ(headers->items()[0], (tolvek::net::HttpHeaders::Item{"Cookie", "gravity=abc"}));
    EXPECT_EQ(headers->items()[1], (tolvek::net::HttpHeaders::Item{"X-Grvt-Account-Id", "5"}));
    auto empty = tolvek::grvt_position_stream_headers("", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->get("Cookie"), std::optional<std::string_view>("gravity="));

    // A value that would start a header line of its own is refused, without showing it.
    for (const auto& [session, account] : std::vector<std::pair<std::string, std::string>>{
             {"abc\r\nX-Evil: 1", "5"}, {"abc", "5\n"}, {std::string("a\0b", 3), "5"}}) {
        auto bad = tolvek::grvt_position_stream_headers(session, account);
        ASSERT_FALSE(bad) << session;
        EXPECT_TRUE(bad.error().starts_with("invalid header value for ")) << bad.error();
        EXPECT_EQ(bad.error().find("abc"), std::string::npos);
    }

    EXPECT_EQ(tolvek::grvt_position_subscribe_frame("5"),
              R"({"feed":["5"],"is_full":true,"method":"subscribe","request_id":1,"stream":"v1.position"})");
    EXPECT_EQ(tolvek::grvt_position_stream_url(), "wss://trades.grvt.io/ws");
    tolvek::net::endpoints::ScopedOverride local(tolvek::kGrvtTradesWsEndpoint, "ws://127.0.0.1:9");
    EXPECT_EQ(tolvek::grvt_position_stream_url(), "ws://127.0.0.1:9/ws");
}

}  // namespace
