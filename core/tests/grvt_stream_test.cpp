#include "grvt/stream.hpp"

#include "base/log.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

namespace {

using namespace std::chrono_literals;
using stream_test::make_state;
using stream_test::tab;
using tolvek::EngineState;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr bool A = true;
constexpr bool B = false;
const std::string kBtc = "BTC_USDT_Perp";

LegBook filled_book() {
    LegBook b;
    b.best_bid_price = 1;
    b.best_bid_size = 2;
    b.best_ask_price = 3;
    b.best_ask_size = 4;
    b.depth_bids = {{1, 2}};
    b.depth_asks = {{3, 4}};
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

struct FrameCase {
    std::string name;
    std::string frame;
    // Changes to the filled records besides the top of book; null: the frame changes nothing.
    std::function<void(LegBook&, FundingInfo&)> expect;
    double bid = 0, bid_size = 0, ask = 0, ask_size = 0;
};

class GrvtTickerFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(GrvtTickerFrame, WritesExactlyWhatTheFrameCarries) {
    const FrameCase& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, kBtc, "BTCUSDT");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    const auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    tolvek::GrvtMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) {
        book.best_bid_price = c.bid;
        book.best_bid_size = c.bid_size;
        book.best_ask_price = c.ask;
        book.best_ask_size = c.ask_size;
        book.updated_ms = kNow;
        c.expect(book, funding);
    }
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

const auto kNothingElse = [](LegBook&, FundingInfo&) {};

INSTANTIATE_TEST_SUITE_P(
    Frames, GrvtTickerFrame,
    testing::Values(
        FrameCase{"AskOnly", R"({"f":{"ba":"101.5","s":"BTC_USDT_Perp"}})", kNothingElse, 0, 0, 101.5, 0},
        FrameCase{"FullTicker",
                  R"({"s":"v1.ticker.s","s1":"BTC_USDT_Perp@500","f":{"et":"1","i":"BTC_USDT_Perp","mp":"100.5",)"
                  R"("bb":"100","bb1":"2.5","ba":"101","ba1":"3.5","oi":"7","fr2":"0.01","nf":"1700000000123456789"}})",
                  [](LegBook& b, FundingInfo& f) {
                      b.mark_price = 100.5;
                      b.mark_price_from_ws = true;
                      b.open_interest_qty = 7;
                      b.open_interest_usdt = 7 * 100.5;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                      f.rate = 0.0001;
                      f.from_ws = true;
                      f.next_settlement_ms = 1'700'000'000'123;
                  },
                  100, 2.5, 101, 3.5},
        FrameCase{"OpenInterestAtTheBetterPriceWithoutMark",
                  R"({"f":{"i":"BTC_USDT_Perp","oi":"10","bb":"100","ba":"101"}})",
                  [](LegBook& b, FundingInfo&) {
                      b.open_interest_qty = 10;
                      b.open_interest_usdt = 1010;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                  },
                  100, 0, 101, 0},
        FrameCase{"ZeroMarkKeepsTheMarkButValuesOpenInterestAtIt",
                  R"({"f":{"i":"BTC_USDT_Perp","mp":"0","oi":"5","bb":"100","ba":"101"}})",
                  [](LegBook& b, FundingInfo&) {
                      b.open_interest_qty = 5;
                      b.open_interest_usdt = 0;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                  },
                  100, 0, 101, 0},
        FrameCase{"FundingWithoutNextTime", R"({"f":{"i":"BTC_USDT_Perp","bb":"1","fr2":"-0.25"}})",
                  [](LegBook&, FundingInfo& f) {
                      f.rate = -0.0025;
                      f.from_ws = true;
                  },
                  1, 0, 0, 0},
        FrameCase{"NextTimeWithoutFundingRate", R"({"f":{"i":"BTC_USDT_Perp","bb":"1","nf":"99000000"}})", kNothingElse,
                  1, 0, 0, 0},
        FrameCase{"NumbersThatAreNotTextCountAsAbsent",
                  R"({"f":{"i":"BTC_USDT_Perp","bb":100,"ba":"101","mp":100,"oi":5,"fr2":0.01,"bb1":"x"}})",
                  kNothingElse, 0, 0, 101, 0},
        FrameCase{"FirstInstrumentKeyWins", R"({"f":{"s":"ETH_USDT_Perp","e":"BTC_USDT_Perp","ba":"7"}})", kNothingElse,
                  0, 0, 7, 0},
        FrameCase{"ZeroBidWithoutAskIsDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":"0","mp":"5"}})", nullptr},
        FrameCase{"NumberBidIsDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":100}})", nullptr},
        FrameCase{"NegativePricesAreDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":"-1","ba":"-2"}})", nullptr},
        FrameCase{"OtherInstrument", R"({"f":{"i":"ETH_USDT_Perp","bb":"1","ba":"2"}})", nullptr},
        FrameCase{"NoTickerObject", R"({"f":[{"i":"BTC_USDT_Perp","bb":"1"}]})", nullptr},
        FrameCase{"SubscriptionAnswer", R"({"request_id":1,"stream":"v1.ticker.s","subs":["BTC_USDT_Perp@500"]})",
                  nullptr},
        FrameCase{"NotJson", R"({"f":{"i":"BTC_USDT_Perp","bb":"1",)", nullptr}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(GrvtMarketHandler, FramesWithoutAnInstrumentName) {
    testkit::TestClock clock(kNow);
    tolvek::GrvtMarketHandler handler;
    const std::string nameless = R"({"f":{"bb":"10","ba":"11","e":5}})";  // a name that is no text is none

    auto state = make_state({tab(1, kBtc), tab(2, "ETH_USDT_Perp")});
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    handler.handle_text(nameless, registry, *state);
    EXPECT_EQ(state->lock()->tabs[0].book_a.best_ask_price, 11) << "the only instrument subscribed takes it";

    tolvek::update_subscriptions(registry, StreamCommand::subscribe("ETH_USDT_Perp", "", 2, A));
    tolvek::log::Capture capture;
    std::optional<Shared<EngineState>::Guard> held(state->lock());
    auto done = std::async(std::launch::async,
                           [&] { handler.handle_text(R"({"f":{"bb":"20","ba":"21"}})", registry, *state); });
    const bool returned = done.wait_for(1s) == std::future_status::ready;
    held.reset();
    done.wait();
    EXPECT_TRUE(returned) << "the handler waited for the engine lock";
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "Grvt shared: instrument不明、2銘柄購読中"));
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_ask_price, 11);
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

TEST(GrvtMarketHandler, OneFrameWritesEverySubscriberUnderOneLock) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, kBtc), tab(2, "BTCUSDT", kBtc)});
    const auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A),
                                       StreamCommand::subscribe(kBtc, "", 9, A),  // tab 9 is gone
                                       StreamCommand::subscribe(kBtc, "", 2, B)});
    tolvek::GrvtMarketHandler handler;
    handler.handle_text(R"({"f":{"i":"BTC_USDT_Perp","bb":"10","ba":"11","fr2":"0.02"}})", registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 10);
    EXPECT_EQ(g->tabs[0].funding_a.rate, 0.0002);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_b.best_ask_price, 11);
    EXPECT_EQ(g->tabs[1].funding_b.rate, 0.0002);
    EXPECT_EQ(g->tabs[1].book_b.updated_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

TEST(GrvtMarketFrames, SubscribeUnsubscribeAndPing) {
    EXPECT_EQ(
        tolvek::grvt_ticker_subscribe_frame({kBtc}),
        R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"subscribe","request_id":1,"stream":"v1.ticker.s"})");
    EXPECT_EQ(tolvek::grvt_ticker_subscribe_frame({kBtc, "ETH_USDT_Perp"}),
              R"({"feed":["BTC_USDT_Perp@500","ETH_USDT_Perp@500"],"is_full":false,"method":"subscribe",)"
              R"("request_id":1,"stream":"v1.ticker.s"})");
    EXPECT_EQ(tolvek::grvt_ticker_unsubscribe_frame({kBtc}),
              R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"unsubscribe","request_id":1,)"
              R"("stream":"v1.ticker.s"})");
    EXPECT_EQ(tolvek::grvt_ping_frame(), tolvek::net::WsFrame(tolvek::net::WsFrameType::Ping, ""));

    EXPECT_EQ(tolvek::grvt_market_stream_url(), "wss://market-data.grvt.io/ws");
    tolvek::net::endpoints::ScopedOverride local(tolvek::kGrvtMarketWsEndpoint, "ws://127.0.0.1:9/");
    EXPECT_EQ(tolvek::grvt_market_stream_url(), "ws://127.0.0.1:9/ws");
}

}  // namespace
