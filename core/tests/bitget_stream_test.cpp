#include "bitget/stream.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"
#include "stream_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using nlohmann::json;
using stream_test::make_state;
using stream_test::tab;
using testkit::Reply;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
constexpr bool A = true;
constexpr bool B = false;

TEST(BitgetSubscriptionFrames, TwoTopicsPerKeyWithTheLowerCaseInstType) {
    EXPECT_EQ(tolvek::bitget_subscribe_frame("USDT-FUTURES:BTCUSDT"),
              R"({"args":[{"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"subscribe"})");
    EXPECT_EQ(tolvek::bitget_unsubscribe_frame("SPOT:ETHUSDT"),
              R"({"args":[{"instType":"spot","symbol":"ETHUSDT","topic":"books1"},)"
              R"({"instType":"spot","symbol":"ETHUSDT","topic":"ticker"}],"op":"unsubscribe"})");
    // A key without a kind stands for USDT-FUTURES.
    EXPECT_EQ(tolvek::bitget_subscribe_frame("BTCUSDT"), tolvek::bitget_subscribe_frame("USDT-FUTURES:BTCUSDT"));
    EXPECT_EQ(tolvek::bitget_key_category("BTCUSDT"), "USDT-FUTURES");
    EXPECT_EQ(tolvek::bitget_key_category("COIN-FUTURES:BTCUSD"), "COIN-FUTURES");
    EXPECT_EQ(tolvek::bitget_key_inst_type("USDC-FUTURES:BTCPERP"), "usdc-futures");
    EXPECT_EQ(tolvek::bitget_subscribe_frame(std::vector<std::string>{"SPOT:ETHUSDT", "BTCUSDT"}),
              R"({"args":[{"instType":"spot","symbol":"ETHUSDT","topic":"books1"},)"
              R"({"instType":"spot","symbol":"ETHUSDT","topic":"ticker"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"subscribe"})");
}

// A side that already holds data, so that a test sees which fields a message leaves alone.
LegBook filled_book() {
    LegBook b;
    b.best_bid_price = 1;
    b.best_bid_size = 2;
    b.best_ask_price = 3;
    b.best_ask_size = 4;
    b.depth_bids = {{1, 2}};
    b.updated_ms = 10;
    b.open_interest_usdt = 5;
    b.open_interest_qty = 6;
    b.oi_updated_ms = 7;
    b.mark_price = 8;
    b.index_price = 9;
    return b;
}

FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 8, 0.01, -0.01, false};
}

SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

std::string books1(const std::string& data, const std::string& inst = R"("instType":"usdt-futures",)") {
    return R"({"action":"snapshot","arg":{)" + inst + R"("topic":"books1","symbol":"BTCUSDT"},"data":[)" + data +
           R"(],"ts":1700000000000})";
}

std::string ticker(const std::string& fields) {
    return R"({"action":"update","arg":{"instType":"usdt-futures","topic":"ticker","symbol":"BTCUSDT"},"data":[{)"
           R"("instId":"BTCUSDT","bidPr":"99","askPr":"101")" +
           fields + R"(}],"ts":1700000000000})";
}

struct MessageCase {
    std::string name;
    std::string frame;
    std::function<void(LegBook&, FundingInfo&)> expect;  // changes to the filled records; null: none
};

class BitgetMarketMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(BitgetMarketMessage, WritesExactlyWhatTheMessageCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1);
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    t.book_b = filled_book();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A)});
    tolvek::BitgetMarketHandler handler;
    EXPECT_EQ(handler.handle_text(c.frame, registry, *state), std::nullopt);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, filled_book());  // the other side is nobody's subscriber
}

void top(LegBook& b, double bid, double bid_size, double ask, double ask_size) {
    b.best_bid_price = bid;
    b.best_bid_size = bid_size;
    b.best_ask_price = ask;
    b.best_ask_size = ask_size;
    b.updated_ms = kNowMs;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BitgetMarketMessage,
    testing::Values(
        MessageCase{"BooksTopLevel",
                    books1(R"({"a":[["65000.5","1.2"],["65001","3"]],"b":[["65000","0.8"]],"checksum":0,"seq":1})"),
                    [](LegBook& b, FundingInfo&) { top(b, 65000, 0.8, 65000.5, 1.2); }},
        MessageCase{"BooksEmptyBidsWriteZeros", books1(R"({"a":[["65000.5","1.2"]],"b":[]})"),
                    [](LegBook& b, FundingInfo&) { top(b, 0, 0, 65000.5, 1.2); }},
        MessageCase{"BooksLevelWithOnlyAPrice", books1(R"({"a":[["65000.5"]],"b":[["65000","2"]]})"),
                    [](LegBook& b, FundingInfo&) { top(b, 65000, 2, 65000.5, 0); }},
        MessageCase{"BooksWithoutInstTypeReachTheUsdtFuturesKey", books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", ""),
                    [](LegBook& b, FundingInfo&) { top(b, 1, 1, 2, 1); }},
        MessageCase{"BooksUpperCaseInstTypeAlike",
                    books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", R"("instType":"USDT-FUTURES",)"),
                    [](LegBook& b, FundingInfo&) { top(b, 1, 1, 2, 1); }},
        MessageCase{"BooksOfAnotherProductTypeAreNotOurs",
                    books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", R"("instType":"spot",)"), nullptr},
        MessageCase{"TickerFull",
                    ticker(R"(,"lastPrice":"65000","markPrice":"65001.5","openInterest":"1200.5",)"
                           R"("fundingRate":"0.0001","nextFundingTime":"1700006400000","indexPrice":"64999")"),
                    [](LegBook& b, FundingInfo& f) {
                        b.mark_price = 65001.5;
                        b.mark_price_from_ws = true;
                        b.open_interest_usdt = 65000 * 1200.5;
                        b.open_interest_qty = 1200.5;
                        b.oi_updated_ms = kNowMs;
                        b.oi_from_ws = true;
                        f.rate = 0.0001;
                        f.from_ws = true;
                        f.next_settlement_ms = 1700006400000;
                    }},
        MessageCase{"TickerZeroOpenInterestAndNoMarkChangeNothing",
                    ticker(R"(,"lastPrice":"65000","openInterest":"0")"), nullptr},
        MessageCase{"TickerOpenInterestWithoutLastPrice", ticker(R"(,"openInterest":"10","markPrice":"bad")"),
                    [](LegBook& b, FundingInfo&) {
                        b.open_interest_usdt = 0;
                        b.open_interest_qty = 10;
                        b.oi_updated_ms = kNowMs;
                        b.oi_from_ws = true;
                    }},
        MessageCase{"TickerUnreadableRateIsZeroAndPastTimesAreKept",
                    ticker(R"(,"fundingRate":"n/a","nextFundingTime":"-5")"),
                    [](LegBook&, FundingInfo& f) {
                        f.rate = 0;
                        f.from_ws = true;
                    }},
        MessageCase{"TickerNumericRateOrNoRateLeaveFundingAlone",
                    ticker(R"(,"fundingRate":0.0001,"nextFundingTime":"1700006400000")"), nullptr},
        MessageCase{"SubscribeAcknowledgementHasNoAction",
                    R"({"event":"subscribe","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"}})",
                    nullptr},
        MessageCase{"OtherAction",
                    R"({"action":"partial","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"},)"
                    R"("data":[{"a":[["2","1"]],"b":[["1","1"]]}]})",
                    nullptr},
        MessageCase{"OtherTopic",
                    R"({"action":"snapshot","arg":{"instType":"usdt-futures","topic":"trade","symbol":"BTCUSDT"},)"
                    R"("data":[{"a":[["2","1"]],"b":[["1","1"]]}]})",
                    nullptr},
        MessageCase{"EmptyData", books1(""), nullptr}, MessageCase{"NotJson", "pong", nullptr},
        MessageCase{"Truncated", books1(R"({"a":[["2","1"]],"b":[["1")"), nullptr}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(BitgetMarketHandler, AnswersTheVenuesTextPing) {
    auto state = make_state({tab(1)});
    tolvek::BitgetMarketHandler handler;
    EXPECT_EQ(handler.handle_text("ping", SubscriptionRegistry{}, *state), std::optional<std::string>("pong"));
    EXPECT_EQ(handler.handle_text("pong", SubscriptionRegistry{}, *state), std::nullopt);
}

TEST(BitgetMarketHandler, EverySubscriberGetsTheMessageOnItsOwnSideAndGoneTabsAreSkipped) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1), tab(2), tab(3)});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A),
                                 StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 9, A),  // tab deleted
                                 StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 2, B),
                                 StreamCommand::subscribe("BTCUSDT", "SPOT", 3, A)});
    tolvek::BitgetMarketHandler handler;
    handler.handle_text(books1(R"({"a":[["2","1"]],"b":[["1","1"]]})"), registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 1);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_b.best_ask_price, 2);
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
    EXPECT_EQ(g->tabs[2].book_a, LegBook{});  // the spot key is another stream key
}

TEST(BitgetInitialTicker, ReadsTheFirstTickerAndNeedsBothPrices) {
    EXPECT_EQ(tolvek::read_bitget_initial_ticker(
                  R"({"code":"00000","data":[{"bid1Price":"99.5","bid1Size":"2","ask1Price":"100","ask1Size":"x"}]})"),
              (tolvek::BitgetTickerTop{99.5, 2, 100, 0}));
    for (const char* none :
         {R"({"data":[{"bid1Price":"0","ask1Price":"100"}]})", R"({"data":[{"bid1Price":"99","ask1Price":100}]})",
          R"({"data":[]})", R"({"code":"40034","msg":"param"})", "<html>"})
        EXPECT_EQ(tolvek::read_bitget_initial_ticker(none), std::nullopt) << none;
    EXPECT_EQ(tolvek::bitget_initial_ticker_url("https://h", "USDT-FUTURES", "A B"),
              "https://h/api/v3/market/tickers?category=USDT-FUTURES&symbol=A%20B");
}

class BitgetInitialTickerRead : public BitgetVenueTest {};

TEST_F(BitgetInitialTickerRead, FillsOnlyBooksNoPushHasWritten) {
    tolvek::log::Capture capture;
    auto fed = tab(2);
    fed.book_b.best_bid_price = 5;
    fed.book_b.updated_ms = 10;
    auto state = make_state({tab(1), fed});
    venue.on("GET", "/api/v3/market/tickers",
             Reply::json(envelope(json::array(
                 {json{{"bid1Price", "64999.5"}, {"bid1Size", "1"}, {"ask1Price", "65000"}, {"ask1Size", "2"}}}))));
    run(tolvek::fetch_bitget_initial_ticker("USDT-FUTURES", "BTCUSDT", {{1, A}, {2, B}, {7, A}}, client, state));

    ASSERT_EQ(venue.requests().size(), 1u);
    EXPECT_EQ(venue.requests()[0].query, "category=USDT-FUTURES&symbol=BTCUSDT");
    auto g = state->lock();
    LegBook seeded;
    seeded.best_bid_price = 64999.5;
    seeded.best_bid_size = 1;
    seeded.best_ask_price = 65000;
    seeded.best_ask_size = 2;
    seeded.updated_ms = kNowMs;
    EXPECT_EQ(g->tabs[0].book_a, seeded);
    EXPECT_EQ(g->tabs[1].book_b, fed.book_b);
    EXPECT_EQ(capture.count("Bitget initial ticker (REST fallback): USDT-FUTURES/BTCUSDT bid=64999.5 ask=65000"), 1u);
}

TEST_F(BitgetInitialTickerRead, ALostRequestIsADebugLineAndWritesNothing) {
    tolvek::log::Capture capture;
    tolvek::net::endpoints::ScopedOverride dead(tolvek::kBitgetRestEndpoint, "http://127.0.0.1:1");
    auto state = make_state({tab(1)});
    run(tolvek::fetch_bitget_initial_ticker("SPOT", "BTCUSDT", {{1, A}}, client, state));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::debug, "Bitget initial ticker fetch error (SPOT/BTCUSDT): "));
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});
}

}  // namespace
