/*
 * Checks the public Bybit market stream, from single frames up to the task that keeps a connection
 * alive. A frame goes to the handler, which looks up the subscribers of its symbol in a registry
 * and writes the carried fields into the subscribed sides of the tabs. On the linear stream the
 * price limit check then runs on the same state and may block or unblock the symbol. The task
 * tests drive subscriptions through a command channel and watch the fake venue, the state and the
 * log; dropping the sender ends the task. The last test covers the reader for numbers sent as
 * text.
 */
#include "bybit/stream.hpp"

#include "exchange/frame_json.hpp"

#include "base/log.hpp"
#include "net/channel.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::make_state;
using stream_test::tab;
using stream_test::wait_until;
using tolvek::EngineState;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
// Names for the side flag of a command: true addresses book_a and funding_a of a tab, false the
// records of the other side.
constexpr bool A = true;
constexpr bool B = false;

// A side that already holds data, so that a test sees which fields a message leaves alone.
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

struct MessageCase {
    std::string name;
    std::string kind;  // "linear" or "spot"
    std::string frame;
    std::function<void(LegBook&, FundingInfo&)> expect;  // changes to the filled records; null: none at all
};

class BybitMarketMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(BybitMarketMessage, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1);
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    tolvek::BybitMarketHandler handler(c.kind);
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    // An empty function and a null one differ: with the empty one the frame was accepted and moves
    // updated_ms from 10 to kNow, with null the frame was ignored and even the old stamp stays.
    if (c.expect) {
        book.updated_ms = kNow;  // every applied message stamps the side
        c.expect(book, funding);
    }
    auto g = state->lock();
    // Whole records are compared, so a field written without being in the frame fails the case as
    // well; the depth lists, which no case changes, are covered by this.
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

// Prices and amounts arrive as text in this ticker. The frame also carries members that leave no
// trace in the records, such as the last price, and a time of its own that must not replace the
// local clock.
const std::string kSnapshot =
    R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":{"symbol":"BTCUSDT","tickDirection":"PlusTick",)"
    R"("price24hPcnt":"0.017103","lastPrice":"17216.00","markPrice":"17217.33","indexPrice":"17227.36",)"
    R"("openInterest":"68744.761","openInterestValue":"1183601235.91","turnover24h":"1570383121.943499",)"
    R"("nextFundingTime":"1673280000000","fundingRate":"-0.000212","bid1Price":"17215.50","bid1Size":"84.489",)"
    R"("ask1Price":"17216.00","ask1Size":"83.020"},"cs":24987956059,"ts":1673272861686})";

INSTANTIATE_TEST_SUITE_P(
    Frames, BybitMarketMessage,
    testing::Values(
        MessageCase{
            "MarkPriceOnlyDelta", "linear",
            R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"symbol":"BTCUSDT","markPrice":"100.5"},"cs":1,"ts":2})",
            [](LegBook& b, FundingInfo&) {
                b.mark_price = 100.5;
                b.mark_price_from_ws = true;
            }},
        MessageCase{"FullSnapshot", "linear", kSnapshot,
                    [](LegBook& b, FundingInfo& f) {
                        b.best_bid_price = 17215.50;
                        b.best_bid_size = 84.489;
                        b.best_ask_price = 17216.00;
                        b.best_ask_size = 83.020;
                        b.open_interest_usdt = 1183601235.91;
                        b.open_interest_qty = 68744.761;
                        // Taken from the clock, not from the ts member of the frame, which reads
                        // 1673272861686.
                        b.oi_updated_ms = kNow;
                        b.oi_from_ws = true;
                        b.mark_price = 17217.33;
                        b.mark_price_from_ws = true;
                        b.index_price = 17227.36;
                        f.rate = -0.000212;
                        f.from_ws = true;
                        f.next_settlement_ms = 1673280000000;
                    }},
        MessageCase{"OpenInterestWithoutValueWritesNoOpenInterest", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"openInterest":"12"}})", [](LegBook&, FundingInfo&) {}},
        MessageCase{"OpenInterestQuantityOnlyWhenPositive", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"openInterestValue":"500","openInterest":"0"}})",
                    [](LegBook& b, FundingInfo&) {
                        // The value decides whether open interest is written at all. The quantity
                        // is then taken if positive, so 0 leaves the old 6 in place.
                        b.open_interest_usdt = 500;
                        b.oi_updated_ms = kNow;
                        b.oi_from_ws = true;
                    }},
        MessageCase{"ZeroFundingRateIsWritten", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"fundingRate":"0","nextFundingTime":"+1700000100000"}})",
                    [](LegBook&, FundingInfo& f) {
                        // Zero is a real funding rate, unlike a zero price, so it must overwrite
                        // the old rate. The plus sign in front of the time is accepted.
                        f.rate = 0;
                        f.from_ws = true;
                        f.next_settlement_ms = 1700000100000;
                    }},
        MessageCase{"UnreadableNextFundingTimeKeepsTheOldOne", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"fundingRate":"-0.0001","nextFundingTime":"-5"}})",
                    [](LegBook&, FundingInfo& f) {
                        f.rate = -0.0001;
                        f.from_ws = true;
                    }},
        MessageCase{"NextFundingTimeWithoutRateIsNotWritten", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"nextFundingTime":"1700000100000"}})",
                    [](LegBook&, FundingInfo&) {}},
        MessageCase{"PricesAsJsonNumbersCountAsZero", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"bid1Price":101.5,"ask1Price":"abc","markPrice":"-3"}})",
                    [](LegBook&, FundingInfo&) {}},
        // Words and exponents that a permissive reader turns into infinities or NaN are unreadable:
        // nothing of them reaches the side, as for any other unreadable text.
        MessageCase{"NonFiniteTickerValuesWriteNothing", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"bid1Price":"inf","bid1Size":"nan","ask1Price":"1e999",)"
                    R"("ask1Size":"-inf","markPrice":"Infinity","indexPrice":"NaN","openInterest":"1e400",)"
                    R"("openInterestValue":"inf"}})",
                    [](LegBook&, FundingInfo&) {}},
        MessageCase{"NonFiniteFundingRateIsNotWritten", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"fundingRate":"inf","nextFundingTime":"1700000100000"}})",
                    [](LegBook&, FundingInfo&) {}},
        MessageCase{
            "NonFiniteBookLevelsWriteNothing", "spot",
            R"({"topic":"orderbook.1.BTCUSDT","type":"delta","data":{"b":[["inf","nan"]],"a":[["NaN","1e999"]]}})",
            [](LegBook&, FundingInfo&) {}},
        MessageCase{"DataThatIsNoObjectOnlyStampsTheSide", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":[{"bid1Price":"5"}]})", [](LegBook&, FundingInfo&) {}},
        MessageCase{"MembersInAnyOrder", "linear",
                    R"({"data":{"ask1Size":"7","bid1Price":"2.5"},"ts":1,"topic":"tickers.BTCUSDT"})",
                    [](LegBook& b, FundingInfo&) {
                        // A size may come without its price and a price without its size; each is
                        // written on its own. The topic stands behind the data, so the handler
                        // cannot rely on meeting it first.
                        b.best_ask_size = 7;
                        b.best_bid_price = 2.5;
                    }},
        MessageCase{"EscapedKeysAreRead", "linear",
                    R"({"topic":"tickers.BTCUSDT","data":{"mark\u0050rice":"42","bid1Price":"41"}})",
                    [](LegBook& b, FundingInfo&) {
                        b.mark_price = 42;
                        b.mark_price_from_ws = true;
                        b.best_bid_price = 41;
                    }},
        MessageCase{
            "BookLevelOne", "spot",
            R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"s":"BTCUSDT","b":[["100.1","2.5"],["99","1"]],"a":[["100.2","3.5"]],"u":1,"seq":2},"ts":3})",
            [](LegBook& b, FundingInfo&) {
                // Takes the first level of both lists; the second bid at 99 is ignored and the
                // depth lists keep their old content.
                b.best_bid_price = 100.1;
                b.best_bid_size = 2.5;
                b.best_ask_price = 100.2;
                b.best_ask_size = 3.5;
            }},
        MessageCase{"BookWithEmptyBidsAndAPriceOnlyAsk", "spot",
                    R"({"topic":"orderbook.1.BTCUSDT","type":"delta","data":{"b":[],"a":[["100.3"]]}})",
                    [](LegBook& b, FundingInfo&) { b.best_ask_price = 100.3; }},
        MessageCase{"NotJson", "linear", R"({"topic":"tickers.BTCUSDT","data":{"markPrice":"1")", nullptr},
        MessageCase{"NoTextTopic", "linear", R"({"topic":5,"data":{"markPrice":"1"}})", nullptr},
        MessageCase{"OtherTopic", "linear", R"({"topic":"publicTrade.BTCUSDT","data":{"markPrice":"1"}})", nullptr},
        MessageCase{"SymbolWithoutSubscribers", "linear", R"({"topic":"tickers.ETHUSDT","data":{"markPrice":"1"}})",
                    nullptr},
        MessageCase{"SubscribeAnswer", "linear", R"({"success":true,"ret_msg":"","conn_id":"x","op":"subscribe"})",
                    nullptr}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(BybitMarketHandler, OneMessageWritesEverySubscriberAndSkipsMissingTabs) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1), tab(2)});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "", 1, A),
                                 StreamCommand::subscribe("BTCUSDT", "", 9, A),  // tab 9 is gone
                                 StreamCommand::subscribe("BTCUSDT", "", 2, B)});
    tolvek::BybitMarketHandler handler("linear");
    // The message fans out to both sides that still exist. Tab 9 is registered but absent from the
    // state, and it must not keep tab 2 from being served.
    handler.handle_text(R"({"topic":"tickers.BTCUSDT","data":{"bid1Price":"10","ask1Price":"11"}})", registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 10);
    EXPECT_EQ(g->tabs[0].book_b.updated_ms, 0u);
    EXPECT_EQ(g->tabs[1].book_b.best_ask_price, 11);
    EXPECT_EQ(g->tabs[1].book_b.updated_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

TEST(BybitMarketHandler, SymbolWithoutSubscribersTakesNoLock) {
    auto state = make_state({tab(1)});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    tolvek::BybitMarketHandler handler("linear");
    // Held in an optional so that it can be let go early. While this thread holds the lock, a
    // handler that asked for it would block.
    std::optional<Shared<EngineState>::Guard> held(state->lock());
    auto done = std::async(std::launch::async, [&] {
        handler.handle_text(R"({"topic":"tickers.ETHUSDT","data":{"markPrice":"1"}})", registry, *state);
    });
    const bool returned = done.wait_for(1s) == std::future_status::ready;
    // Must come before the wait: otherwise a handler that does want the lock would hang the test
    // instead of failing it.
    held.reset();
    done.wait();
    EXPECT_TRUE(returned) << "the handler waited for the engine lock";
}

// ---- Price limit ----

struct PriceLimitFixture : testing::Test {
    // Used without the shared wrapper, since the check takes the bare state and leaves locking to
    // its caller.
    EngineState state;
    tolvek::log::Capture logs;

    PriceLimitFixture() {
        tolvek::TabState t = tab(1);
        t.exchange_type_a = "bybit";
        t.exchange_type_b = "binance_perp";
        t.book_a.mark_price = 100;
        t.book_a.index_price = 100;
        // Bid and ask both lie inside the band of 95 to 105 worked out below, so the symbol starts
        // free and one changed price decides the outcome.
        t.book_a.best_bid_price = 99.9;
        t.book_a.best_ask_price = 100.1;
        state.tabs = {t};
        // cap = min(max(100, 105), 110) = 105; floor = max(min(100, 95), 90) = 95
        state.bybit_price_limits["BTCUSDT"] = tolvek::BybitPriceLimit{0.05, 0.10};
    }
    // The two names differ by one letter: bybit_price_limits holds the ratios per symbol,
    // bybit_price_limit is the collection of symbols blocked at present.
    bool blocked() const { return state.bybit_price_limit.contains("BTCUSDT"); }
};

TEST_F(PriceLimitFixture, BlocksAndUnblocksLoggingOnlyTheChanges) {
    state.tabs[0].book_a.best_ask_price = 106;
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_TRUE(blocked());
    EXPECT_EQ(logs.count("Bybit PriceLimit blocked: BTCUSDT (bid=99.900000, ask=106.000000, mark=100.000000, "
                         "index=100.000000, floor=95.000000, cap=105.000000)"),
              1u);

    // The ask returns to normal while the bid drops to 94, under the floor of 95. The cause
    // changes but the symbol stays blocked, so this writes no line either.
    state.tabs[0].book_a.best_ask_price = 100.1;
    state.tabs[0].book_a.best_bid_price = 94;  // below the floor
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_TRUE(blocked());

    state.tabs[0].book_a.best_bid_price = 99.9;
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_FALSE(blocked());
    EXPECT_EQ(logs.count("Bybit PriceLimit unblocked: BTCUSDT (bid=99.900000, ask=100.100000, mark=100.000000, "
                         "index=100.000000)"),
              1u);
    // Matches by the common prefix, so a second block line with other prices, such as one for the
    // bid of 94, would be counted too.
    EXPECT_EQ(logs.count("Bybit PriceLimit blocked"), 1u);
}

TEST_F(PriceLimitFixture, NoRatiosOrAMissingPriceChangesNothing) {
    // Blocked in advance although the prices lie inside the band. A real evaluation would lift the
    // block, so its survival shows that none took place.
    state.bybit_price_limit.insert("BTCUSDT");
    state.tabs[0].book_a.index_price = 0;
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_TRUE(blocked());  // not re-evaluated without an index price

    state.tabs[0].book_a.index_price = 100;
    state.bybit_price_limits.clear();
    // Prices are complete again, but without ratios there is no band to compare with, and the
    // block stays as it was.
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_TRUE(blocked());
}

TEST_F(PriceLimitFixture, OnlyBybitLinearSidesSupplyPrices) {
    // Side B is a Binance book of the same name with a far-off ask; it must not count.
    state.tabs[0].book_b = state.tabs[0].book_a;
    // Far above the cap of 105: if this side were gathered, the symbol would be blocked.
    state.tabs[0].book_b.best_ask_price = 200;
    // A Bybit spot side of the same name, in a second tab, likewise.
    tolvek::TabState spot = tab(2);
    // The exchange text says bybit as well; it is the SPOT product type that rules this side out.
    spot.exchange_type_a = "bybit";
    spot.product_type_a = "SPOT";
    spot.book_a = state.tabs[0].book_b;
    state.tabs.push_back(spot);
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_FALSE(blocked());

    // A side whose account is a Bybit account takes part (the account decides, not the text);
    // listed first, its prices are the ones gathered.
    tolvek::TabState via_account = tab(3);
    // The text says okx, while the account registered below under acc1 is a Bybit one. Its book
    // asks 200, which blocks the symbol once this side is gathered.
    via_account.account_id_a = "acc1";
    via_account.exchange_type_a = "okx";
    via_account.book_a = state.tabs[0].book_b;
    state.tabs.insert(state.tabs.begin(), via_account);
    state.credentials.put_account(tolvek::AccountCredentials{"acc1", "bybit", "Main", {}});
    tolvek::update_bybit_price_limit_block(state, "BTCUSDT");
    EXPECT_TRUE(blocked());
}

TEST(BybitMarketHandler, OnlyTheLinearStreamRunsThePriceLimitCheck) {
    for (const std::string kind : {"linear", "spot"}) {
        tolvek::TabState t = tab(1);
        t.exchange_type_a = "bybit";
        t.book_a.mark_price = 100;
        t.book_a.index_price = 100;
        t.book_a.best_bid_price = 99.9;
        auto state = make_state({t});
        state->lock()->bybit_price_limits["BTCUSDT"] = tolvek::BybitPriceLimit{0.05, 0.10};
        auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
        tolvek::BybitMarketHandler handler(kind);
        // Both frames bring an ask of 120, in the form their stream uses. It exceeds the cap of
        // 105, so the check would block the symbol wherever it runs.
        const std::string frame = kind == "spot" ? R"({"topic":"orderbook.1.BTCUSDT","data":{"a":[["120","1"]]}})"
                                                 : R"({"topic":"tickers.BTCUSDT","data":{"ask1Price":"120"}})";
        handler.handle_text(frame, registry, *state);
        EXPECT_EQ(state->lock()->tabs[0].book_a.best_ask_price, 120) << kind;
        EXPECT_EQ(state->lock()->bybit_price_limit.contains("BTCUSDT"), kind == "linear") << kind;
    }
}

// ---- The stream task against a fake venue ----

struct BybitSharedStream : testing::Test {
    // Cuts the wait before a reconnect; the log line goes on saying 3s, since its text does not
    // follow this setting.
    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming ping{tolvek::kBybitPingInterval, 300ms};
    testkit::FakeVenue venue;
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = make_state({tab(1), tab(2)});
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    // Declared last, so it is destroyed first, while the venue, the log capture and the state it
    // uses are still there.
    std::optional<Job<void>> job;

    void start(const std::string& kind, std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        // Sent before the task starts, so the commands are already waiting when it first connects
        // and count towards that connection's symbols.
        for (auto& c : queued) tx.send(std::move(c));
        // The fixture keeps the one sender. As long as it lives the task goes on, so a test ends
        // it through finish.
        commands.emplace(std::move(tx));
        job.emplace(tolvek::run_bybit_shared_stream(venue.ws_url() + "/v5/public/" + kind, kind, state,
                                                    tolvek::stream::SharedStreamInput(std::move(rx))));
    }
    // Dropping the only sender must end the task.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
};

TEST_F(BybitSharedStream, SubscribesPingsAppliesTickersAndReconnectsAfterAClose) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start("linear", {StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto first = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_texts(1));
    EXPECT_EQ(first->texts()[0], R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})");
    EXPECT_TRUE(logs.contains("Bybit shared WS (linear): connected (1 symbols)"));

    ASSERT_TRUE(first->wait_for_texts(2, 2s));
    EXPECT_EQ(first->texts()[1], R"({"op":"ping"})");
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    first->send_text(R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"markPrice":"64000.5"},"ts":1})");
    EXPECT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.mark_price == 64000.5; }));

    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    auto second = venue.wait_ws("/v5/public/linear", 1);
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 90ms);
    EXPECT_EQ(logs.count("Bybit shared WS: reconnecting in 3s..."), 1u);
    ASSERT_TRUE(second->wait_for_texts(1));
    // No new command was sent: the task itself remembers its symbols over the lost connection.
    EXPECT_EQ(second->texts()[0], R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})");

    finish();
    EXPECT_TRUE(second->wait_closed());
}

TEST_F(BybitSharedStream, CommandsWhileConnectedSubscribeAndUnsubscribeOnTheVenue) {
    start("spot", {});
    auto s = venue.wait_ws("/v5/public/spot");
    ASSERT_TRUE(s);
    // Without this wait the commands could arrive before the connection and be part of its opening
    // subscription, which has its own log line.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bybit shared WS (spot): connected (0 symbols)"); }));

    commands->send(StreamCommand::subscribe("ETHUSDT", "", 1, A));
    commands->send(StreamCommand::subscribe("ETHUSDT", "", 2, B));  // same key: nothing new on the wire
    ASSERT_TRUE(s->wait_for_texts(1));
    commands->send(StreamCommand::remove_all(1, A));  // tab 2 still wants the key
    commands->send(StreamCommand::remove_all(2, B));
    ASSERT_TRUE(s->wait_for_texts(2));
    // The complete list is compared, so a second subscribe for tab 2 or an unsubscribe at the
    // first removal would show up as an extra text.
    EXPECT_EQ(s->texts(), (std::vector<std::string>{R"({"args":["orderbook.1.ETHUSDT"],"op":"subscribe"})",
                                                    R"({"args":["orderbook.1.ETHUSDT"],"op":"unsubscribe"})"}));
    EXPECT_TRUE(logs.contains("Bybit shared (spot): +subscribe ETHUSDT"));
    EXPECT_TRUE(wait_until([&] { return logs.contains("Bybit shared (spot): -unsubscribe ETHUSDT"); }));
    finish();
}

TEST_F(BybitSharedStream, ACommandDuringTheReconnectWaitJoinsTheNextConnection) {
    // Replaces the 100 ms of the fixture, so the command has time to arrive during the reconnect
    // wait.
    stream_test::ShortTimings slower{300ms};
    // Keeps pings out of the texts, which are compared as a complete list below.
    tolvek::stream::ScopedTiming no_ping{tolvek::kBybitPingInterval, 10s};
    start("linear", {StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto first = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(first && first->wait_for_texts(1));
    first->close();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bybit shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe("SOLUSDT", "", 2, A));

    auto second = venue.wait_ws("/v5/public/linear", 1);
    ASSERT_TRUE(second && second->wait_for_texts(2));
    auto texts = second->texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})",
                                               R"({"args":["tickers.SOLUSDT"],"op":"subscribe"})"}));
    EXPECT_TRUE(logs.contains("Bybit shared WS (linear): connected (2 symbols)"));
    // That line belongs to a symbol added on a live connection; here the symbol was part of the
    // connect itself.
    EXPECT_FALSE(logs.contains("+subscribe SOLUSDT"));
    finish();
}

TEST_F(BybitSharedStream, ConnectFailuresRetryWithoutTheReconnectLine) {
    std::string dead_url;
    {
        testkit::FakeVenue gone;
        dead_url = gone.ws_url() + "/v5/public/linear";
    }
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    commands.emplace(std::move(tx));
    job.emplace(
        tolvek::run_bybit_shared_stream(dead_url, "linear", state, tolvek::stream::SharedStreamInput(std::move(rx))));
    EXPECT_TRUE(wait_until([&] { return logs.count("Bybit shared WS connect error: ") >= 2; }));
    EXPECT_FALSE(logs.contains("reconnecting in 3s"));
    // The task must notice the dropped sender even though it has not had a connection.
    finish();
}

}  // namespace

namespace {

TEST(FrameJson, NumericTextReadsOnlyDecimalStrings) {
    // Text is read in full or not at all, so a trailing x, a leading blank or a doubled sign gives
    // nothing, and neither do number words such as nan(1). A JSON number or null is no text. In
    // the last row the escape stands for the digit 0, so the value is 10. The nan rows are
    // ordinary literals because the characters )" inside them would end a raw one.
    const std::vector<std::pair<std::string, std::optional<double>>> rows = {
        {R"("1.5")", 1.5}, {R"("+2")", 2.0}, {R"("-0.25")", -0.25},  {R"("1e3")", 1000.0}, {R"("")", {}},
        {R"("1.5x")", {}}, {R"(" 1")", {}},  {R"("+-1")", {}},       {"\"nan(1)\"", {}},   {"\"-nan(2)\"", {}},
        {R"(1.5)", {}},    {R"(null)", {}},  {R"("1\u0030")", 10.0},
    };
    simdjson::ondemand::parser parser;
    for (const auto& [value, expected] : rows) {
        // simdjson may read beyond the end of the text, so it needs a padded copy, and that copy
        // has to live as long as the document.
        simdjson::padded_string json(R"({"v":)" + value + "}");
        simdjson::ondemand::document doc;
        ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS) << value;
        EXPECT_EQ(tolvek::frame_json::text_f64(doc["v"]), expected) << value;
    }
}

}  // namespace
