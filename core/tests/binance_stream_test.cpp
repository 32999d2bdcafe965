/*
 * Exercises the Binance USD-M market stream, from its control frames and addresses up to the
 * running task. The message tests feed venue texts straight into the handler under a test clock
 * and read the resulting books, funding data, premium samples and percent-price blocks from the
 * engine state and from stores beside it. Those stores outlive a single handler, so the fixture
 * clears them before and after each test. The task tests run the real stream against a fake venue
 * in the same process; there work finishes at its own pace, so they poll for a state or a log line
 * before checking it.
 */
#include "base/log.hpp"
#include "binance/stream.hpp"
#include "binance/stream_messages.hpp"
#include "binance_common/rest.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;

// Signed epoch milliseconds, while most stored times are unsigned, hence the casts in the
// comparisons. The frames below spell the same instant out as 1700000000000.
constexpr std::int64_t kT = 1'700'000'000'000;
// Eight of these after kT give 1700028800000, the funding time that appears as a literal in the
// frames.
constexpr std::uint64_t kHour = 3'600'000;

// ---- Names, addresses and control frames ----

TEST(BinanceUsdmStreamFrames, NamesAddressesAndControlFrames) {
    // The symbol is lower-cased, but the suffix keeps its capitals.
    EXPECT_EQ(binance_book_ticker_stream("BTCUSDT"), "btcusdt@bookTicker");
    EXPECT_EQ(binance_mark_price_stream("1000PEPEUSDT"), "1000pepeusdt@markPrice@1s");
    EXPECT_EQ(binance_control_frame(1, "SUBSCRIBE", "btcusdt@bookTicker"),
              R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker"]})");
    EXPECT_EQ(binance_control_frame(12, "UNSUBSCRIBE", "ethusdt@markPrice@1s"),
              R"({"id":12,"method":"UNSUBSCRIBE","params":["ethusdt@markPrice@1s"]})");

    // With nobody subscribed there is no stream to name, yet both connections still need an
    // address, so they get a placeholder name under `/ws/`.
    SubscriptionRegistry registry;
    EXPECT_EQ(binance_usdm_stream_urls("wss://h", registry),
              (BinanceUsdmStreamUrls{"wss://h/public/ws/dummy", "wss://h/market/ws/dummy"}));
    // One subscriber is enough to move both addresses to the combined `/stream?streams=` form.
    registry["BTCUSDT"] = {Subscriber{1, true}};
    EXPECT_EQ(binance_usdm_stream_urls("wss://h", registry),
              (BinanceUsdmStreamUrls{"wss://h/public/stream?streams=btcusdt@bookTicker",
                                     "wss://h/market/stream?streams=btcusdt@markPrice@1s"}));
    registry["ETHUSDT"] = {Subscriber{2, false}};
    // This name holds both the query separator and the separator of the stream list. Unescaped, it
    // would cut the list short or add a stream, so the two bytes must come out as %26 and %2f.
    registry["A&B/C"] = {Subscriber{3, false}};
    const auto urls = binance_usdm_stream_urls("wss://h", registry);
    // Both lists follow the registry's order, and a symbol cannot reshape the address.
    const std::map<std::string, std::string> names = {
        {"BTCUSDT", "btcusdt"}, {"ETHUSDT", "ethusdt"}, {"A&B/C", "a%26b%2fc"}};
    std::string books;
    std::string marks;
    // The expected lists are built by walking the registry itself, so the test does not depend on
    // where the container places a key.
    for (const auto& [key, subs] : registry) {
        books += (books.empty() ? "" : "/") + names.at(key) + "@bookTicker";
        marks += (marks.empty() ? "" : "/") + names.at(key) + "@markPrice@1s";
    }
    EXPECT_EQ(urls.public_url, "wss://h/public/stream?streams=" + books);
    EXPECT_EQ(urls.market_url, "wss://h/market/stream?streams=" + marks);
}

// ---- Message handling ----

// Tab 1: side A on binance_perp, side B on bybit; tab 2: side A on a binance_pm account (USD-M),
// side B on a binance_pm spot side. All trade BTCUSDT.
class BinanceMessages : public ::testing::Test {
protected:
    // The default state starts with a tab of its own, which is removed here so that the two tabs
    // below are the whole set. The stores are cleared first because a funding time or sample left
    // over for BTCUSDT would change the results.
    void SetUp() override {
        clear_binance_market_stores();
        auto g = state.lock();
        g->tabs.clear();
        TabState one;
        one.id = 1;
        one.symbol_a = "BTCUSDT";
        one.exchange_type_a = "binance_perp";
        one.symbol_b = "BTCUSDT";
        one.exchange_type_b = "bybit";
        TabState two;
        two.id = 2;
        two.symbol_a = "BTCUSDT";
        two.account_id_a = "pm1";
        two.exchange_type_a = "bybit";  // the account's venue counts, not this text
        two.symbol_b = "BTCUSDT";
        // Same account as side A: the product type alone makes this a spot side.
        two.account_id_b = "pm1";
        two.product_type_b = "SPOT";
        g->tabs = {one, two};
        // Tab 2 names its venue only through the account id, so this entry is what turns `pm1`
        // into a binance_pm side.
        g->credentials.accounts["pm1"] = AccountCredentials{"pm1", "binance_pm", "PM", {}};
    }
    void TearDown() override { clear_binance_market_stores(); }

    // The handler works synchronously, so a test may check the state as soon as this returns.
    void feed(std::string_view text) { handler.handle(text, state, registry); }
    // Returns a copy taken under the lock, so a test can compare it at leisure and feed again
    // without holding the lock. The id must exist, since the lookup result is dereferenced
    // unchecked.
    TabState tab(std::uint64_t id) {
        auto g = state.lock();
        return *g->find_tab(id);
    }

    // Stands still until a test moves it, which lets the time stamps be compared exactly.
    testkit::TestClock clock{kT};
    Shared<EngineState> state;
    // Tab 9 does not exist, so each BTCUSDT message also has to pass over a subscriber whose tab
    // is gone. Side A of tab 2 trades the symbol too but is left out on purpose, to show that the
    // registry and not the tab's symbol decides who is written.
    SubscriptionRegistry registry{{"BTCUSDT", {Subscriber{1, true}, Subscriber{9, true}, Subscriber{2, false}}}};
    BinanceMarketHandler handler;
};

// The fields are pasted in as raw JSON, so a test can leave keys out or give them the wrong type.
// Doubled braces are fmt's escape for literal ones.
std::string book_ticker(std::string_view fields) {
    return fmt::format(R"({{"stream":"btcusdt@bookTicker","data":{{"e":"bookTicker","u":1,"s":"BTCUSDT",{}}}}})",
                       fields);
}

// The stream name does not match the symbol, because the handler goes by `s` inside the event. `E`
// is fixed at kT, so samples made through this helper all fall into the same second.
std::string mark_price(std::string_view fields, std::string_view symbol = "BTCUSDT") {
    return fmt::format(
        R"({{"stream":"x@markPrice@1s","data":{{"e":"markPriceUpdate","E":1700000000000,"s":"{}",{}}}}})", symbol,
        fields);
}

// Each field is judged by itself: a bad value keeps its old number without holding back the good
// ones or the time stamp.
TEST_F(BinanceMessages, BookTickersWriteTheirPositiveValuesAndAlwaysTheTime) {
    feed(book_ticker(R"("b":"100.5","B":"2","a":"101","A":"3")"));
    LegBook expected;
    expected.best_bid_price = 100.5;
    expected.best_bid_size = 2;
    expected.best_ask_price = 101;
    expected.best_ask_size = 3;
    // The frame carries no event time, so the stamp comes from the clock.
    expected.updated_ms = kT;
    EXPECT_EQ(tab(1).book_a, expected);
    EXPECT_EQ(tab(2).book_b, expected);  // the registry decides, whatever the side's venue
    EXPECT_EQ(tab(2).book_a, LegBook{});

    clock.advance(5);
    feed(book_ticker(R"("b":"0","B":"0.5","a":101.5,"A":"x")"));  // zero, number and junk keep the old values
    // `B` is the only positive number given as text, so it alone changes. The ask stays at 101
    // although `a` arrived as the JSON number 101.5, a form that the mark price fields do accept.
    expected.best_bid_size = 0.5;
    expected.updated_ms = kT + 5;
    EXPECT_EQ(tab(1).book_a, expected);

    clock.advance(5);
    feed(R"({"e":"bookTicker","s":"BTCUSDT","b":"99","B":"1","a":"100","A":"1"})");  // bare event
    EXPECT_EQ(tab(1).book_a.best_bid_price, 99);
    EXPECT_EQ(tab(1).book_a.updated_ms, static_cast<std::uint64_t>(kT + 10));
    // This text has no `e` either and is still read as a book ticker.
    feed(R"({"stream":5,"s":"BTCUSDT","b":"98","a":"99"})");  // no text `stream`: the message is the event
    EXPECT_EQ(tab(1).book_a.best_bid_price, 98);

    const LegBook before = tab(1).book_a;
    // In order: a control reply, a symbol that is not text, a symbol nobody subscribed to, a
    // truncated object, plain text and an array.
    for (std::string_view ignored : {
             std::string_view(R"({"result":null,"id":1})"),
             std::string_view(R"({"e":"bookTicker","s":7,"b":"1"})"),
             std::string_view(R"({"e":"bookTicker","s":"ETHUSDT","b":"1","a":"2"})"),
             std::string_view(R"({"e":"bookTicker","s":"BTCUSDT","b":"1")"),
             std::string_view("not json"),
             std::string_view("[1,2]"),
         }) {
        // Moving the clock makes a mere time stamp visible, since the whole book is compared and
        // `updated_ms` is part of it.
        clock.advance(1);
        feed(ignored);
        EXPECT_EQ(tab(1).book_a, before) << ignored;
    }
}

// Venue texts that a permissive number reader would take ("inf", "nan", an exponent that overflows)
// are unreadable: nothing of them reaches the books, the band or the premium samples.
TEST_F(BinanceMessages, NonFiniteValuesWriteNothing) {
    // Good values go in first, so that a bad write would have something to spoil.
    feed(book_ticker(R"("b":"100.5","B":"2","a":"101","A":"3")"));
    feed(mark_price(R"("p":"100.25","i":"100","r":"0.0001","T":0)"));
    const TabState before = tab(1);
    // The store is only lent to the callback, so the samples are copied out there and stay as they
    // were while more frames are fed.
    auto samples = [] {
        std::deque<BinancePremiumSample> copy;
        read_binance_premium_samples("BTCUSDT", [&](const auto& kept) { copy = kept; });
        return copy;
    };
    const auto samples_before = samples();
    ASSERT_EQ(samples_before.size(), 1u);
    for (std::string_view fields :
         {R"("b":"inf","B":"nan","a":"1e999","A":"-inf")", R"("b":"Infinity","B":"INF","a":"NaN","A":"1e400")"}) {
        clock.advance(1000);
        feed(book_ticker(fields));
        LegBook expected = before.book_a;
        expected.updated_ms = tab(1).book_a.updated_ms;  // the message still stamps the side
        EXPECT_EQ(tab(1).book_a, expected) << fields;
    }
    // The first two texts hide the bad value in a string; the last gives `p` as a JSON number too
    // large for a double.
    for (std::string_view fields : {R"("p":"inf","i":"100","r":"0.0001","T":0)", R"("p":"nan","i":"inf","T":0)",
                                    R"("p":1e999,"i":"100","T":0)"}) {
        clock.advance(1000);
        feed(mark_price(fields));
        EXPECT_EQ(tab(1).book_a.mark_price, before.book_a.mark_price) << fields;
        // This is quantity times mark price, so a mark that slipped through could spoil it as
        // well.
        EXPECT_EQ(tab(1).book_a.open_interest_usdt, before.book_a.open_interest_usdt) << fields;
    }
    // These frames carry the same `E` as the first one, so a sample let through would replace the
    // kept one and leave the count at 1. Comparing the contents catches that.
    EXPECT_EQ(samples(), samples_before);
}

TEST_F(BinanceMessages, MarkPriceWritesFundingAndMark) {
    {
        auto g = state.lock();
        // The quantity gives the open interest something to multiply, and 77 is a recognisable
        // settlement time that must survive a frame without a usable one.
        g->find_tab(1)->book_a.open_interest_qty = 2.0;
        g->find_tab(1)->funding_a.next_settlement_ms = 77;
    }
    // A mark of 0 is not written and does not set the websocket flag, but the funding rate in the
    // same frame still is. Negative rates are normal and must pass.
    feed(mark_price(R"("p":"0","i":"100","r":"-0.0001","T":0)"));
    TabState t = tab(1);
    EXPECT_EQ(t.book_a.mark_price, 0.0);
    EXPECT_FALSE(t.book_a.mark_price_from_ws);
    EXPECT_EQ(t.funding_a.rate, -0.0001);
    EXPECT_TRUE(t.funding_a.from_ws);
    EXPECT_EQ(t.funding_a.next_settlement_ms, 77u);  // T of 0 is no time
    EXPECT_EQ(t.funding_a.interval_hours, 0u);

    // Here `p` and `r` are numbers and `T` is text, the reverse of the frame before; both forms
    // are accepted.
    feed(mark_price(R"("p":100.25,"i":"100","r":0.0002,"T":"1700028800000")"));
    t = tab(1);
    EXPECT_EQ(t.book_a.mark_price, 100.25);
    EXPECT_TRUE(t.book_a.mark_price_from_ws);
    // The quantity of 2.0 set above times the new mark of 100.25.
    EXPECT_EQ(t.book_a.open_interest_usdt, 200.5);
    EXPECT_EQ(t.funding_a.rate, 0.0002);
    EXPECT_EQ(t.funding_a.next_settlement_ms, static_cast<std::uint64_t>(kT) + 8 * kHour);
    EXPECT_EQ(t.book_a.updated_ms, 0u);                // mark prices are no book update
    EXPECT_EQ(tab(2).book_b.open_interest_usdt, 0.0);  // no open interest known there

    feed(mark_price(R"("p":"101","r":"x","T":-5)"));  // unreadable values read as 0, T -5 as none
    t = tab(1);
    // A rate that cannot be read overwrites the stored 0.0002 with 0, whereas a bad mark or
    // settlement time leaves the old value standing.
    EXPECT_EQ(t.funding_a.rate, 0.0);
    EXPECT_EQ(t.book_a.mark_price, 101.0);
    EXPECT_EQ(t.funding_a.next_settlement_ms, static_cast<std::uint64_t>(kT) + 8 * kHour);
}

TEST_F(BinanceMessages, FundingIntervalIsInferredFromTheStepsOfTheNextFundingTime) {
    log::Capture logs;
    const std::uint64_t t0 = kT;
    struct Step {
        std::uint64_t next;
        std::uint64_t interval;  // 0: none stored
        std::size_t log_lines;   // inference lines so far
    };
    // The first time only seeds the symbol. The step to +8 h gives 8 and a log line, the same step
    // again gives 8 silently, and +16 h to +20 h gives 4 with a second line, so a line marks a
    // change and not each frame.
    const std::vector<Step> steps = {
        {t0, 0, 0}, {t0 + 8 * kHour, 8, 1}, {t0 + 16 * kHour, 8, 1}, {t0 + 20 * kHour, 4, 2}};
    for (const auto& step : steps) {
        feed(mark_price(fmt::format(R"("p":"100","i":"100","r":"0","T":{})", step.next)));
        EXPECT_EQ(tab(1).funding_a.interval_hours, step.interval) << step.next - t0;
        EXPECT_EQ(logs.count("[binance][ws] inferred funding interval: symbol=BTCUSDT"), step.log_lines);
    }
    // 4 hours of 3600000 ms are the 14400000 in the text.
    EXPECT_TRUE(logs.contains(log::Level::info,
                              "[binance][ws] inferred funding interval: symbol=BTCUSDT hours=4 diff_ms=14400000"));

    // Edges of the rounding and the limits, each step from a fresh symbol seeded at t0.
    struct Edge {
        std::uint64_t diff;
        std::optional<std::uint64_t> expected;
    };
    // An hour counts as full from its 59th minute on, as if a minute were added and the rest cut
    // off: 7:59:00 becomes 8:00 and gives 8, while 7:58:59.999 becomes 7:59:59.999 and gives 7. At
    // the top, 24:58 still gives 24, but 24:59 would be 25 and is refused.
    const std::vector<Edge> edges = {
        {7 * kHour + 59 * 60'000, 8}, {7 * kHour + 58 * 60'000 + 59'999, 7}, {59 * 60'000, 1},
        {1'800'000, std::nullopt},  // long enough to count, but rounds to 0 hours
        {1'799'999, std::nullopt},    {24 * kHour + 58 * 60'000, 24},        {24 * kHour + 59 * 60'000, std::nullopt},
    };
    int n = 0;
    for (const auto& edge : edges) {
        // A new name for each edge, because the last time seen is kept per symbol and would
        // otherwise be the one from the edge before.
        const std::string symbol = fmt::format("EDGE{}USDT", n++);
        EXPECT_EQ(infer_binance_funding_interval(symbol, t0), std::nullopt);
        EXPECT_EQ(infer_binance_funding_interval(symbol, t0 + edge.diff), edge.expected) << edge.diff;
    }
    // A backward step changes nothing but is remembered as the last time.
    EXPECT_EQ(infer_binance_funding_interval("BACKUSDT", t0 + 8 * kHour), std::nullopt);
    EXPECT_EQ(infer_binance_funding_interval("BACKUSDT", t0), std::nullopt);
    // Measured from the remembered t0 this is a step of 4 hours. Measured from the earlier t0 + 8
    // h it would still be a backward step and give nothing.
    EXPECT_EQ(infer_binance_funding_interval("BACKUSDT", t0 + 4 * kHour), 4u);
}

TEST_F(BinanceMessages, UnsubscribedSymbolsFeedOnlyTheInference) {
    const TabState before = tab(1);
    // ETHUSDT is not in the registry, yet two funding times 8 hours apart are enough to learn its
    // interval.
    feed(mark_price(R"("p":"100","i":"99","T":1700000000000)", "ETHUSDT"));
    feed(mark_price(R"("p":"100","i":"99","T":1700028800000)", "ETHUSDT"));
    EXPECT_EQ(binance_inferred_interval("ETHUSDT"), 8u);
    // Starts at 99 so that a 0 afterwards proves the callback ran and was shown an empty store.
    std::size_t samples = 99;
    read_binance_premium_samples("ETHUSDT", [&](const auto& q) { samples = q.size(); });
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(tab(1), before);
}

TEST_F(BinanceMessages, PremiumSamplesKeepOnePerSecondAndSixteenHours) {
    feed(mark_price(R"("p":"101","i":"100")"));  // E 1700000000000
    // This falls 999 ms later but into the same second, so it takes the place of the first sample.
    feed(R"({"e":"markPriceUpdate","E":1700000000999,"s":"BTCUSDT","p":"102","i":"100"})");
    feed(R"({"e":"markPriceUpdate","s":"BTCUSDT","p":"103","i":"0"})");  // no index: no sample
    std::deque<BinancePremiumSample> samples;
    read_binance_premium_samples("BTCUSDT", [&](const auto& q) { samples = q; });
    ASSERT_EQ(samples.size(), 1u);
    // (102 - 100) / 100 = 0.02 from the later frame; the first one's 0.01 is gone.
    EXPECT_EQ(samples.front(), (BinancePremiumSample{static_cast<std::uint64_t>(kT) + 999, 0.02}));

    // Without E the sample takes the current time.
    clock.set(kT + 5000);
    feed(R"({"e":"markPriceUpdate","s":"BTCUSDT","p":"99","i":"100"})");
    read_binance_premium_samples("BTCUSDT", [&](const auto& q) { samples = q; });
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples.back().time_ms, static_cast<std::uint64_t>(kT) + 5000);

    // A premium that is not finite is not stored.
    record_binance_premium_sample("BTCUSDT", kT + 9000, 0.1);
    // 1e308 and 1e-308 are both valid doubles, but their quotient overflows to infinity. The check
    // therefore has to look at the result and not just at the inputs.
    feed(R"({"e":"markPriceUpdate","E":1700000010000,"s":"BTCUSDT","p":1e308,"i":1e-308})");
    read_binance_premium_samples("BTCUSDT", [&](const auto& q) { samples = q; });
    // Two samples from before and the one recorded directly at kT + 9000. The frame's own second,
    // kT + 10000, would have made it four.
    EXPECT_EQ(samples.size(), 3u);

    // One sample a second for more than 16 hours settles at the count limit (the age limit alone
    // would keep one more).
    for (std::uint64_t s = 0; s < kBinancePremiumSampleLimit + 100; ++s)
        record_binance_premium_sample("LONGUSDT", kT + s * 1000, 0.0);
    read_binance_premium_samples("LONGUSDT", [&](const auto& q) { samples = q; });
    ASSERT_EQ(samples.size(), kBinancePremiumSampleLimit);
    // The loop ends at s = limit + 99, which is the newest sample.
    EXPECT_EQ(samples.back().time_ms, kT + (kBinancePremiumSampleLimit + 99) * 1000);
    // Limit + 100 samples went in and the limit stayed, so s = 0 to 99 were dropped from the
    // front.
    EXPECT_EQ(samples.front().time_ms, kT + 100 * 1000);
    // An older sample arriving late is still appended; a jump ahead drops everything too old.
    record_binance_premium_sample("LONGUSDT", kT + (kBinancePremiumSampleLimit + 200) * 1000 + kBinancePremiumWindowMs,
                                  0.0);
    read_binance_premium_samples("LONGUSDT", [&](const auto& q) { samples = q; });
    // The newest of the old samples stands at limit + 99 seconds, which is 101 seconds outside the
    // window that ends at the jump, so only the new sample is left.
    EXPECT_EQ(samples.size(), 1u);
}

// Follows one symbol through inside, blocked and back, and checks that a change of state is logged
// once and not on each message.
TEST_F(BinanceMessages, PercentPriceBandUsesOnlyUsdmSides) {
    log::Capture logs;
    {
        auto g = state.lock();
        // The factors multiply the mark price: at a mark of 100 the band runs from 95 to 105.
        g->binance_percent_price_filters["BTCUSDT"] = BinancePercentPrice{1.05, 0.95};
        // Tab 0 comes first: a Bybit side and a portfolio-margin spot side named BTCUSDT with
        // prices far outside the band must not count.
        TabState other;
        // Tab 10 is not in the registry, so the frames below leave its prices as they are set
        // here.
        other.id = 10;
        other.symbol_a = "BTCUSDT";
        other.exchange_type_a = "bybit";
        other.book_a.mark_price = 500;
        other.book_a.best_bid_price = 1;
        other.book_a.best_ask_price = 1000;
        other.symbol_b = "BTCUSDT";
        other.account_id_b = "pm1";
        other.product_type_b = "SPOT";
        other.book_b = other.book_a;
        g->tabs.insert(g->tabs.begin(), other);
    }
    // A symbol's presence in this container is the blocked state. The lock is held for this one
    // lookup only, so frames can be fed in between.
    auto blocked = [&] { return state.lock()->binance_percent_price.contains("BTCUSDT"); };

    // The mark has to be known before the book tickers can be judged, since the check needs mark,
    // bid and ask together.
    feed(mark_price(R"("p":"100","i":"100")"));
    feed(book_ticker(R"("b":"99","B":"1","a":"105","A":"1")"));  // ask on the upper bound: inside
    EXPECT_FALSE(blocked());
    feed(book_ticker(R"("b":"99","B":"1","a":"105.0001","A":"1")"));
    EXPECT_TRUE(blocked());
    feed(book_ticker(R"("b":"99","B":"1","a":"106","A":"1")"));
    // The ask moved from 105.0001 to 106 while the symbol was already blocked, so no second line
    // appears. The text below therefore shows the price of the first crossing.
    EXPECT_EQ(logs.count("PERCENT_PRICE blocked: BTCUSDT"), 1u);
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "PERCENT_PRICE blocked: BTCUSDT (bid=99.000000, ask=105.000100, mark=100.000000, "
                              "range=95.000000..105.000000)"));
    feed(book_ticker(R"("b":"95","B":"1","a":"104","A":"1")"));  // bid on the lower bound: inside
    EXPECT_FALSE(blocked());
    feed(book_ticker(R"("b":"96","B":"1","a":"104","A":"1")"));
    // Again one line for two frames inside the band, with the bid of 95 from the frame that ended
    // the block.
    EXPECT_EQ(logs.count("PERCENT_PRICE unblocked: BTCUSDT"), 1u);
    EXPECT_TRUE(logs.contains(log::Level::info,
                              "PERCENT_PRICE unblocked: BTCUSDT (bid=95.000000, ask=104.000000, mark=100.000000)"));

    // The portfolio-margin USD-M side of tab 2 counts too: with tab 1 gone its book alone decides.
    {
        auto g = state.lock();
        // Tab 10 was inserted in front, so index 1 is tab 1 here.
        g->tabs.erase(g->tabs.begin() + 1);
        g->find_tab(2)->book_a = LegBook{};
        g->find_tab(2)->book_a.mark_price = 100;
        g->find_tab(2)->book_a.best_bid_price = 90;
        g->find_tab(2)->book_a.best_ask_price = 100;
        // The check takes the state itself, so the caller must already hold the lock. The bid of
        // 90 lies below 95 and blocks the symbol.
        check_binance_percent_price(*g, "BTCUSDT");
        EXPECT_TRUE(g->binance_percent_price.contains("BTCUSDT"));
        // Without the filter nothing is checked; without all three prices the state stays.
        g->find_tab(2)->book_a.mark_price = 0;
        // A bid of 99 would lift the block if it were judged, but with the mark at 0 no band can
        // be worked out and the symbol stays blocked.
        g->find_tab(2)->book_a.best_bid_price = 99;
        check_binance_percent_price(*g, "BTCUSDT");
        EXPECT_TRUE(g->binance_percent_price.contains("BTCUSDT"));
        g->binance_percent_price_filters.clear();
        g->find_tab(2)->book_a.mark_price = 100;
        g->find_tab(2)->book_a.best_bid_price = 1;
        // Emptied by hand, so that the check has to add the symbol for the expectation to fail. A
        // bid of 1 would do that at once if a filter were still there.
        g->binance_percent_price.clear();
        check_binance_percent_price(*g, "BTCUSDT");
        EXPECT_FALSE(g->binance_percent_price.contains("BTCUSDT"));
    }
}

// The band finds each symbol's own filter among many whose names sort close together (shared
// prefixes, one name a prefix of another, the first eight bytes alike, lower case, bytes above
// 0x7f), and a symbol without a filter among them is never blocked.
TEST(BinancePercentPrice, EachSymbolFindsItsOwnFilterAmongMany) {
    // The order matters: the parity of the index picks the band further down, so that close names
    // such as BTCUSD (1, wide) and BTCUSDT (2, narrow) get opposite answers.
    const std::vector<std::string> filtered = {"BTC",
                                               "BTCUSD",
                                               "BTCUSDT",
                                               "BTCUSDT_240329",
                                               "ETHUSDT",
                                               "ETHUSDTX",
                                               "1000PEPEUSDT",
                                               "AAAAAAAA",
                                               "AAAAAAAAA",
                                               "AAAAAAAAB",
                                               "AAAAAAAABAAAAAAAA",
                                               "aUSDT",
                                               "ZUSDT",
                                               "\xe5\xb8\x81USDT",
                                               "\xe5\xb8\x81\xe5\xae\x89USDT"};
    // Near misses of the names above, with an extra or a missing character, and the empty string.
    const std::vector<std::string> unfiltered = {
        "BTCUSDT_240628", "AAAAAAAAC", "AAAAAAAAAA", "BTCUSDTX", "\xe5\xb8\x81\xe5\xae\x89", "ETH", ""};
    // A plain state without the lock wrapper is enough, as nothing else runs here. Its default tab
    // is removed before the test's own are added.
    EngineState state;
    state.tabs.clear();
    std::uint64_t id = 1;
    for (const auto* names : {&filtered, &unfiltered}) {
        for (const std::string& symbol : *names) {
            TabState tab;
            tab.id = id++;
            tab.symbol_a = symbol;
            tab.exchange_type_a = "binance_perp";
            // The ask stands 10% above the mark: outside a band of 5%, inside one of 20%.
            tab.book_a.mark_price = 100;
            // The bid sits on the mark, so the ask alone can leave the band.
            tab.book_a.best_bid_price = 100;
            tab.book_a.best_ask_price = 110;
            state.tabs.push_back(tab);
        }
    }
    // Every other symbol's band is narrow, so that a lookup that lands on a neighbour's filter
    // gives the wrong answer as surely as one that finds none.
    for (std::size_t i = 0; i < filtered.size(); ++i)
        state.binance_percent_price_filters[filtered[i]] =
            i % 2 == 0 ? BinancePercentPrice{1.05, 0.95} : BinancePercentPrice{1.2, 0.8};
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        check_binance_percent_price(state, filtered[i]);
        // Even indexes have the narrow band: 110 is above 105 and blocks. Odd ones reach up to
        // 120, so 110 is inside.
        EXPECT_EQ(state.binance_percent_price.contains(filtered[i]), i % 2 == 0) << filtered[i];
    }
    for (const std::string& symbol : unfiltered) {
        check_binance_percent_price(state, symbol);
        // These tabs carry the same prices, so borrowing a neighbour's narrow filter would show up
        // as a block.
        EXPECT_FALSE(state.binance_percent_price.contains(symbol)) << symbol;
    }
}

// ---- Book-ticker seed ----

TEST_F(BinanceMessages, InitialBookTickerFillsOnlyUnfedSides) {
    // The REST answer may only fill a side that the stream has not written yet; older data must
    // not replace live prices.
    log::Capture logs;
    const auto answer =
        nlohmann::json::parse(R"({"symbol":"BTCUSDT","bidPrice":"100.5","bidQty":"0","askPrice":"101","askQty":"2"})");
    // This reaches side A of tab 1 and side B of tab 2, so both count as fed until the stamp of
    // the second is reset below.
    feed(book_ticker(R"("b":"99","B":"1","a":"100","A":"1")"));
    {
        auto g = state.lock();
        g->find_tab(2)->book_b.updated_ms = 0;  // as if side B of tab 2 had not been fed
        g->find_tab(2)->book_b.best_bid_price = 0;
        // Of the three subscribers one is already fed, one is open and one names a tab that does
        // not exist. The time is passed in and not read from the clock, which shows in the stamp
        // of kT + 1.
        apply_binance_initial_book_ticker(
            *g, "BTCUSDT", {Subscriber{1, true}, Subscriber{2, false}, Subscriber{7, true}}, answer, kT + 1);
        EXPECT_EQ(g->find_tab(1)->book_a.best_bid_price, 99);  // already fed: unchanged
        const LegBook& seeded = g->find_tab(2)->book_b;
        EXPECT_EQ(seeded.best_bid_price, 100.5);
        // The size of 0 replaces the 1 that the stream had left here. The seed sets the whole
        // book, unlike a stream message, where a zero keeps the old value.
        EXPECT_EQ(seeded.best_bid_size, 0.0);
        EXPECT_EQ(seeded.best_ask_price, 101);
        EXPECT_EQ(seeded.best_ask_size, 2);
        EXPECT_EQ(seeded.updated_ms, static_cast<std::uint64_t>(kT) + 1);
    }
    EXPECT_EQ(logs.count("Binance initial bookTicker (REST fallback): BTCUSDT bid=100.5 ask=101"), 1u);

    // Held to the end of the test, so `feed` and `tab`, which take the lock themselves, must not
    // be called after this.
    auto g = state.lock();
    g->find_tab(2)->book_a = LegBook{};
    apply_binance_initial_book_ticker(*g, "BTCUSDT", {Subscriber{2, true}},
                                      nlohmann::json::parse(R"({"code":-1121,"msg":"Invalid symbol."})"), kT);
    // A missing bid spoils the whole answer: the good ask is not written and the side is not
    // stamped, so it still counts as unfed.
    apply_binance_initial_book_ticker(*g, "BTCUSDT", {Subscriber{2, true}},
                                      nlohmann::json::parse(R"({"bidPrice":"0","askPrice":"101"})"), kT);
    EXPECT_EQ(g->find_tab(2)->book_a, LegBook{});
}

TEST(BinanceInitialBookTicker, FetchesTheSymbolAndLogsTransportFailures) {
    log::Capture logs;
    auto state = std::make_shared<Shared<EngineState>>();
    // Side B of the default tab is the one seeded below, through a subscriber with tab id 1.
    state->lock()->tabs.front().symbol_b = "BTCUSDT";
    {
        FakeVenue venue;
        // Declared after the venue, so the override is taken back before the address it points to
        // goes away.
        net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
        venue.on("GET", "/fapi/v1/ticker/bookTicker",
                 Reply::json(R"({"bidPrice":"100","bidQty":"1","askPrice":"101","askQty":"1"})"));
        net::run_local(fetch_binance_initial_book_ticker(net::HttpClient(), state, "BTCUSDT", {Subscriber{1, false}}));
        EXPECT_EQ(venue.requests("/fapi/v1/ticker/bookTicker").at(0).query, "symbol=BTCUSDT");
        EXPECT_EQ(state->lock()->tabs.front().book_b.best_ask_price, 101);
    }
    // A loopback port where no server is expected, so the request fails in transport and not with
    // an HTTP status.
    net::endpoints::ScopedOverride closed{kBinanceUsdmRestEndpoint, "http://127.0.0.1:1"};
    net::run_local(fetch_binance_initial_book_ticker(net::HttpClient(), state, "ETHUSDT", {Subscriber{1, true}}));
    // The failure ends in a debug line and is not thrown to the caller; the book stays untouched.
    EXPECT_TRUE(logs.contains(log::Level::debug, "Binance initial bookTicker fetch error (ETHUSDT): "));
    EXPECT_EQ(state->lock()->tabs.front().book_a, LegBook{});
    net::shutdown_http_transfers();
}

// ---- The stream task against a fake venue ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;

// Runs the real task against a fake venue that serves both the websocket and the REST side. The
// venue is declared before the overrides because they take their addresses from it.
struct BinanceSharedStream : ::testing::Test {
    // Shortens the task's waits to 100 ms. The log text still speaks of 3 seconds, so the tests
    // match that wording and measure the real wait separately.
    stream_test::ShortTimings timings{100ms};
    FakeVenue venue;
    net::endpoints::ScopedOverride ws{kBinanceUsdmWsEndpoint, venue.ws_url()};
    net::endpoints::ScopedOverride rest{kBinanceUsdmRestEndpoint, venue.http_url()};
    log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = stream_test::make_state({stream_test::tab(1), stream_test::tab(2)});
    std::optional<net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    // One answer serves all symbols. Its own `symbol` is X, and the seed still lands on the right
    // book because the requested symbol is what counts.
    void SetUp() override {
        venue.on("GET", "/fapi/v1/ticker/bookTicker",
                 Reply::json(R"({"symbol":"X","bidPrice":"10","bidQty":"1","askPrice":"11","askQty":"1"})"));
    }
    // The task goes first, since it is what starts the seed requests; shutting the transfers down
    // before it could let a new one begin.
    void TearDown() override {
        job.reset();
        net::shutdown_http_transfers();
    }
    // Commands passed in are in the channel before the task exists, so they shape its very first
    // addresses. The sender is moved into `commands` and no copy is kept, which is what lets
    // `finish` close the channel.
    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(run_binance_shared_stream(state, stream::SharedStreamInput(std::move(rx))));
    }
    // Dropping the only sender ends the task while it is connected.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
    // One entry for each request in the order received, repeats included, so its size also counts
    // the seeding after a reconnect.
    std::vector<std::string> seeded_symbols() {
        std::vector<std::string> out;
        for (const auto& r : venue.requests("/fapi/v1/ticker/bookTicker")) out.push_back(r.query);
        return out;
    }
};

std::string sub(std::uint64_t id, std::string_view stream) {
    return binance_control_frame(id, "SUBSCRIBE", stream);
}

TEST_F(BinanceSharedStream, SubscribesOnBothConnectionsAndReconnectsWithTheStreamsInTheAddresses) {
    start({});
    auto book = venue.wait_ws("/public/ws/dummy");
    auto mark = venue.wait_ws("/market/ws/dummy");
    ASSERT_TRUE(book && mark);
    // The venue can see both sockets before the task is through with connecting. Waiting for this
    // line makes sure that the next command meets a live connection.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("Binance shared WS: connected /public + /market (0 symbols)"); }));

    commands->send(StreamCommand::subscribe("BTCUSDT", "", 1, true));
    ASSERT_TRUE(book->wait_for_texts(1) && mark->wait_for_texts(1));
    // Both connections draw their ids from one counter: the book frame takes 1 and the mark price
    // frame 2.
    EXPECT_EQ(book->texts(),
              std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker"]})"});
    EXPECT_EQ(mark->texts(),
              std::vector<std::string>{R"({"id":2,"method":"SUBSCRIBE","params":["btcusdt@markPrice@1s"]})"});
    EXPECT_TRUE(wait_until([&] { return logs.contains(log::Level::info, "Binance shared: +subscribe BTCUSDT"); }));
    // The new symbol's book is seeded over REST until the stream feeds it.
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_bid_price == 10; }));
    EXPECT_EQ(seeded_symbols(), std::vector<std::string>{"symbol=BTCUSDT"});

    // Another side of a served symbol sends nothing and seeds nothing.
    commands->send(StreamCommand::subscribe("BTCUSDT", "", 2, false));
    commands->send(StreamCommand::subscribe("ETHUSDT", "", 2, true));
    // The command for tab 2's side B was queued ahead of this one. Had it sent anything, the
    // second text would name BTCUSDT and the ids would run past 3 and 4.
    ASSERT_TRUE(book->wait_for_texts(2) && mark->wait_for_texts(2));
    EXPECT_EQ(book->texts()[1], sub(3, "ethusdt@bookTicker"));
    EXPECT_EQ(mark->texts()[1], sub(4, "ethusdt@markPrice@1s"));
    ASSERT_TRUE(wait_until([&] { return seeded_symbols().size() == 2; }));
    EXPECT_EQ(seeded_symbols(), (std::vector<std::string>{"symbol=BTCUSDT", "symbol=ETHUSDT"}));

    book->send_text(
        R"({"stream":"btcusdt@bookTicker","data":{"e":"bookTicker","s":"BTCUSDT","b":"100","B":"1","a":"101","A":"2"}})");
    mark->send_text(
        R"({"stream":"btcusdt@markPrice@1s","data":{"e":"markPriceUpdate","E":1,"s":"BTCUSDT","p":"100.5","i":"100","r":"0.0001","T":1700000000000}})");
    // The mark price is checked on tab 2, which joined without a frame: its side is served by the
    // subscription that was already there.
    ASSERT_TRUE(wait_until([&] {
        auto g = state->lock();
        return g->tabs[0].book_a.best_ask_price == 101 && g->tabs[1].book_b.mark_price == 100.5;
    }));

    // Taken before the close, so the measured span covers the whole wait.
    const auto closed_at = std::chrono::steady_clock::now();
    // Only the book connection is closed. The task has to give up the other one too and bring both
    // back together.
    book->close();
    auto book2 = venue.wait_ws("/public/stream");
    auto mark2 = venue.wait_ws("/market/stream");
    ASSERT_TRUE(book2 && mark2);
    // Ten milliseconds under the configured wait, as slack for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 90ms);
    EXPECT_EQ(logs.count("Binance shared WS: reconnecting in 3s..."), 1u);
    EXPECT_TRUE(logs.contains(log::Level::warn, "Binance shared WS: reconnecting in 3s..."));
    EXPECT_TRUE(mark->wait_closed());
    const std::string book_target = book2->upgrade().target;
    const std::string mark_target = mark2->upgrade().target;
    // The registry's order is not fixed, so either order is right. Both addresses come from the
    // same registry, though, so the mark price list must follow whichever order the book list
    // shows.
    EXPECT_TRUE(book_target == "/public/stream?streams=btcusdt@bookTicker/ethusdt@bookTicker" ||
                book_target == "/public/stream?streams=ethusdt@bookTicker/btcusdt@bookTicker")
        << book_target;
    EXPECT_EQ(mark_target, book_target.find("btcusdt") < book_target.find("ethusdt")
                               ? "/market/stream?streams=btcusdt@markPrice@1s/ethusdt@markPrice@1s"
                               : "/market/stream?streams=ethusdt@markPrice@1s/btcusdt@markPrice@1s");
    EXPECT_TRUE(wait_until([&] { return logs.contains("connected /public + /market (2 symbols)"); }));
    // Every symbol is seeded again after the connect; the frame counter starts over.
    EXPECT_TRUE(wait_until([&] { return seeded_symbols().size() == 4; }));
    // A frame on the new connections shows the counter at 1 and 2 again, where the old ones had
    // reached 4.
    commands->send(StreamCommand::subscribe("SOLUSDT", "", 1, false));
    ASSERT_TRUE(book2->wait_for_texts(1) && mark2->wait_for_texts(1));
    EXPECT_EQ(book2->texts()[0], sub(1, "solusdt@bookTicker"));
    EXPECT_EQ(mark2->texts()[0], sub(2, "solusdt@markPrice@1s"));

    finish();
    EXPECT_TRUE(book2->wait_closed() && mark2->wait_closed());
}

TEST_F(BinanceSharedStream, RemovalsUnsubscribeEachEmptiedSymbolOnBothConnections) {
    // Queued before the start, these symbols are already named in the addresses, so no SUBSCRIBE
    // frame is sent for them and the ids are still unused when the removals arrive.
    start({StreamCommand::subscribe("BTCUSDT", "", 1, true), StreamCommand::subscribe("ETHUSDT", "", 1, false),
           StreamCommand::subscribe("ETHUSDT", "", 2, true)});
    auto book = venue.wait_ws("/public/stream");
    auto mark = venue.wait_ws("/market/stream");
    ASSERT_TRUE(book && mark);
    ASSERT_TRUE(wait_until([&] { return logs.contains("(2 symbols)"); }));

    // The pong must carry the ping's payload back, on a connection where nothing else is going on.
    mark->ping("p-1");
    EXPECT_TRUE(
        mark->wait_for([](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data == "p-1"; }));

    // A removal names a tab and a side but no symbol; the task has to find out which symbols lose
    // their last subscriber.
    commands->send(StreamCommand::remove_all(1, true));   // empties BTCUSDT
    commands->send(StreamCommand::remove_all(1, false));  // ETHUSDT keeps tab 2
    commands->send(StreamCommand::remove_all(2, true));   // empties ETHUSDT
    // Symbols emptied together may share one UNSUBSCRIBE; every frame takes the next id of the
    // stream, counted over both connections.
    const std::vector<std::string> books = {"btcusdt@bookTicker", "ethusdt@bookTicker"};
    const std::vector<std::string> marks = {"btcusdt@markPrice@1s", "ethusdt@markPrice@1s"};
    std::vector<std::uint64_t> book_ids;
    std::vector<std::uint64_t> mark_ids;
    ASSERT_TRUE(wait_until([&] {
        // The condition runs repeatedly, so the ids of an earlier try have to go first.
        book_ids.clear();
        mark_ids.clear();
        return stream_test::control_names(book->texts(), "UNSUBSCRIBE", &book_ids) == books &&
               stream_test::control_names(mark->texts(), "UNSUBSCRIBE", &mark_ids) == marks;
    }));
    // Merged and sorted, the ids must run from 1 without a gap or a repeat, however many frames
    // were used. Four single frames could give 1 and 3 on one connection and 2 and 4 on the other,
    // while two shared ones give 1 and 2.
    std::vector<std::uint64_t> all = book_ids;
    all.insert(all.end(), mark_ids.begin(), mark_ids.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
    // As many texts as UNSUBSCRIBE ids means nothing else was sent, neither a SUBSCRIBE nor a
    // frame for the removal that left ETHUSDT in use.
    EXPECT_EQ(book->texts().size(), book_ids.size());
    EXPECT_EQ(mark->texts().size(), mark_ids.size());
    EXPECT_TRUE(wait_until([&] { return logs.count("Binance shared: -unsubscribe ") == 2; }));
    EXPECT_TRUE(logs.contains("Binance shared: -unsubscribe BTCUSDT"));
    finish();
}

TEST_F(BinanceSharedStream, ACommandDuringTheWaitJoinsTheNextAddresses) {
    // Overrides the fixture's 100 ms, to leave enough time for the command to arrive within the
    // wait.
    stream_test::ShortTimings slower{300ms};
    start({StreamCommand::subscribe("BTCUSDT", "", 1, true)});
    auto book = venue.wait_ws("/public/stream");
    ASSERT_TRUE(book && venue.wait_ws("/market/stream"));
    // Lets the first seed request arrive before the connection is dropped, so that the count
    // further down starts from a known 1.
    ASSERT_TRUE(wait_until([&] { return seeded_symbols().size() == 1; }));
    book->drop();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Binance shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe("SOLUSDT", "", 2, true));

    // Index 1 asks for the second connection on this path; the first one is already recorded
    // there.
    auto book2 = venue.wait_ws("/public/stream", 1);
    ASSERT_TRUE(book2);
    const std::string target = book2->upgrade().target;
    EXPECT_NE(target.find("solusdt@bookTicker"), std::string::npos) << target;
    EXPECT_NE(target.find("btcusdt@bookTicker"), std::string::npos) << target;
    // One request from the first connection, then one for each of the two symbols after the
    // second.
    EXPECT_TRUE(wait_until([&] { return seeded_symbols().size() == 3; }));
    // The symbol came in through the address, so there is neither a subscribe line nor a frame for
    // it.
    EXPECT_FALSE(logs.contains("+subscribe SOLUSDT"));
    EXPECT_TRUE(book2->texts().empty());
    finish();
}

TEST_F(BinanceSharedStream, ConnectFailuresRetryAndAClosedChannelIsSeenOnlyWhenConnected) {
    std::string dead;
    {
        FakeVenue gone;
        // An address that was just in use and is free again once this venue is gone, so connecting
        // to it fails.
        dead = gone.ws_url();
    }
    net::endpoints::ScopedOverride unreachable{kBinanceUsdmWsEndpoint, dead};
    start({});
    // A second error line proves that the task tried again after the first.
    EXPECT_TRUE(wait_until([&] { return logs.count("Binance public WS connect error: ") >= 2; }));
    EXPECT_TRUE(logs.contains(log::Level::error, "Binance public WS connect error: "));
    EXPECT_FALSE(logs.contains("reconnecting in 3s"));
    // Dropping the sender is the normal way to end the task, but it looks at the channel only
    // while connected, so here it goes on trying.
    commands.reset();
    EXPECT_FALSE(job->finished(300ms));  // still retrying
    // Counted anew after the drop, so only an attempt made since then can satisfy the wait below.
    const std::size_t before = logs.count("Binance public WS connect error: ");
    EXPECT_TRUE(wait_until([&] { return logs.count("Binance public WS connect error: ") > before; }));
}

TEST(BinanceSharedDispatch, BinanceVenuesRunTheirLoops) {
    stream_test::ShortTimings timings{100ms};
    FakeVenue venue;
    // Both endpoints lead to the same fake venue, so the path alone tells which loop was started.
    net::endpoints::ScopedOverride usdm{kBinanceUsdmWsEndpoint, venue.ws_url()};
    net::endpoints::ScopedOverride spot{"BINANCE_SPOT_WS", venue.ws_url()};
    struct Row {
        ExchangeType venue;
        bool spot;
        const char* path;
    };
    // The spot flag matters for BinancePm only: BinancePerp stays on the USD-M path with it, and
    // BinanceSpot and BinanceJapan use the spot path without it.
    const std::vector<Row> rows = {
        {ExchangeType::BinancePerp, false, "/public/ws/dummy"}, {ExchangeType::BinancePerp, true, "/public/ws/dummy"},
        {ExchangeType::BinancePm, false, "/public/ws/dummy"},   {ExchangeType::BinancePm, true, "/ws/dummy"},
        {ExchangeType::BinanceSpot, false, "/ws/dummy"},        {ExchangeType::BinanceJapan, false, "/ws/dummy"}};
    // Connections already taken on each path. The venue lives through all rows, so without this
    // index a later row would be satisfied by the connection of an earlier one.
    std::map<std::string, std::size_t> seen;
    for (const auto& row : rows) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        // Nothing is subscribed, so each loop connects to its placeholder address.
        auto state = std::make_shared<Shared<EngineState>>();
        Job<std::expected<void, std::string>> job(run_shared_market_stream(state, std::move(rx), row.venue, row.spot));
        ASSERT_TRUE(venue.wait_ws(row.path, seen[row.path]++)) << row.venue.as_str() << " " << row.spot;
        { auto last_sender = std::move(tx); }  // the task ends once it sees the channel closed
        ASSERT_TRUE(job.finished()) << row.venue.as_str();
        // Ending through a closed channel must come back as success and not as an error text.
        EXPECT_TRUE(job.done.get()) << row.venue.as_str();
    }
}

}  // namespace
