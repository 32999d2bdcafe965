/*
 * Checks the CoinW market reads: contract sizes and their one-hour cache, funding interval, rate
 * and history, minimum order sizes, and open interest. The contract cache lives in the engine
 * state behind its lock, keyed by the base coin and stamped with the test clock, so the cache
 * tests move that clock to age an entry. Reads that join two endpoints have a fixed rule for whose
 * error is reported when both fail. Scripted replies stay in force until replaced, so a later step
 * of a test often builds on the reply set by an earlier one.
 */
#include "coinw/market.hpp"

#include "base/log.hpp"
#include "coinw_test_support.hpp"
#include "stream_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using coinw_test::CoinwVenueTest;
using coinw_test::ok_reply;
using coinw_test::refusal;
using nlohmann::json;
using testkit::Reply;
using tolvek::CoinwContractInfo;

constexpr const char* kInstruments = "/v1/perpum/instruments";
constexpr const char* kTicker = "/v1/perpumPublic/ticker";
constexpr const char* kFunding = "/v1/perpum/fundingRate";

json instrument(double lot, double min_size) {
    return json::array({{{"name", "BTC"}, {"oneLotSize", lot}, {"minSize", min_size}, {"settledPeriod", 8}}});
}

std::shared_ptr<tolvek::Shared<tolvek::EngineState>> engine() {
    return std::make_shared<tolvek::Shared<tolvek::EngineState>>();
}

// The entry is stamped 1,000,000 ms and lives 3,600,000 ms, so it is still fresh at 4,599,999 and
// stale at exactly 4,600,000. At clock 10 the age is -999,990, which is below the limit; unsigned
// arithmetic would wrap to a huge age and call the entry stale.
TEST(CoinwContractCache, FreshForOneHourSigned) {
    const CoinwContractInfo entry{0.01, 1, 1'000'000};
    EXPECT_TRUE(tolvek::coinw_contract_fresh(entry, 4'599'999));
    EXPECT_FALSE(tolvek::coinw_contract_fresh(entry, 4'600'000));
    EXPECT_TRUE(tolvek::coinw_contract_fresh(entry, 10));  // stamped later than the clock
}

using CoinwMarketTest = CoinwVenueTest;

TEST_F(CoinwMarketTest, ContractSizesComeFromTheCacheForAnHourUnderOneKey) {
    // The two answers differ, so the values returned below show which request they came from.
    venue.on_sequence("GET", kInstruments, {ok_reply(instrument(0.01, 1)), ok_reply(instrument(0.001, 2))});
    auto state = engine();
    clock.set(1'000'000);
    auto first = run(tolvek::fetch_coinw_contract_sizes(state, "btc_usdt", client));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (CoinwContractInfo{0.01, 1, 1'000'000}));
    EXPECT_EQ(venue.requests(kInstruments).at(0).query, "name=BTC");

    clock.set(4'599'999);
    auto cached = run(tolvek::fetch_coinw_contract_sizes(state, "BTC", client));
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, (CoinwContractInfo{0.01, 1, 1'000'000}));
    EXPECT_EQ(venue.requests(kInstruments).size(), 1u);

    clock.set(4'600'000);
    auto refreshed = run(tolvek::fetch_coinw_contract_sizes(state, "BTC-USDT-SWAP", client));
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(*refreshed, (CoinwContractInfo{0.001, 2, 4'600'000}));
    EXPECT_EQ(venue.requests(kInstruments).size(), 2u);
    {
        // One entry after three spellings of the symbol shows that they share the key BTC. Two
        // keys would mean two requests and two ages for the same contract. The inner block
        // releases the engine lock at its end.
        auto guard = state->lock();
        ASSERT_EQ(guard->coinw_lot_sizes.size(), 1u);
        EXPECT_EQ(guard->coinw_lot_sizes.at("BTC"), (CoinwContractInfo{0.001, 2, 4'600'000}));
    }

    // Without an engine handle every call reads the rules.
    auto uncached = run(tolvek::fetch_coinw_contract_sizes(nullptr, "BTC", client));
    ASSERT_TRUE(uncached) << uncached.error();
    EXPECT_EQ(uncached->contract_size, 0.001);
    EXPECT_EQ(venue.requests(kInstruments).size(), 3u);
}

TEST_F(CoinwMarketTest, AFailedRefreshStoresNothingAndUsesNoStaleEntry) {
    auto state = engine();
    // The age is exactly the cache lifetime, the first moment at which the entry no longer counts
    // as fresh.
    const CoinwContractInfo stale{0.5, 3, coinw_test::kNow - tolvek::kCoinwContractCacheTtlMs};
    state->lock()->coinw_lot_sizes["BTC"] = stale;

    venue.on("GET", kInstruments, ok_reply(json::array()));
    auto empty = run(tolvek::fetch_coinw_contract_sizes(state, "BTC", client));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "CoinW instruments: no data for BTC");

    venue.on("GET", kInstruments, refusal(500, "busy"));
    auto refused = run(tolvek::fetch_coinw_contract_sizes(state, "BTC", client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CoinW /v1/perpum/instruments error: code=500 msg=busy");
    // Both failures leave the old entry in the map, yet neither call returned it: a caller gets
    // the error instead of outdated sizes.
    EXPECT_EQ(state->lock()->coinw_lot_sizes.at("BTC"), stale);

    // Values are stored as read, even when they are of no use.
    venue.on("GET", kInstruments, ok_reply(json::array({{{"oneLotSize", "0"}}})));
    auto zero = run(tolvek::fetch_coinw_contract_sizes(state, "BTC", client));
    ASSERT_TRUE(zero) << zero.error();
    // The missing minSize reads as 0. The fetch does not judge these values; placing an order is
    // what refuses a lot size that is not positive.
    EXPECT_EQ(*zero, (CoinwContractInfo{0, 0, coinw_test::kNow}));
}

TEST_F(CoinwMarketTest, TheInstrumentsRequestIsAnsweredWhileTheEngineLockIsHeldElsewhere) {
    auto state = engine();
    std::atomic<bool> locked_while_pending{false};
    venue.on("GET", kInstruments, [&locked_while_pending, state](const testkit::RecordedRequest&) {
        // Another thread takes the engine lock while the request is outstanding. Had the caller
        // kept the lock across the request, that thread would only get it after the answer.
        auto taken = std::make_shared<std::promise<void>>();
        auto done = taken->get_future();
        // The thread is detached because joining it would block this handler for good if the
        // caller held the lock until the answer. It may therefore outlive the handler, which is
        // why it shares ownership of the state and the promise instead of referring to locals.
        std::thread([state, taken] {
            auto guard = state->lock();
            taken->set_value();
        }).detach();
        // The wait is bounded, so a lock held across the request shows up as a false flag and not
        // as a hung test.
        locked_while_pending = done.wait_for(testkit::kEventWait) == std::future_status::ready;
        return ok_reply(instrument(0.01, 1));
    });
    auto sizes = run(tolvek::fetch_coinw_contract_sizes(state, "BTC", client));
    ASSERT_TRUE(sizes) << sizes.error();
    EXPECT_TRUE(locked_while_pending);
}

TEST_F(CoinwMarketTest, FundingIntervalIsNoneForAnythingButAPositivePeriod) {
    struct Case {
        Reply reply;
        std::optional<std::uint64_t> hours;
    };
    // The result has no place for an error, so a refusal and an HTTP failure look the same as a
    // period of 0 or an empty list: none. The period may come as a number or as text.
    const std::vector<Case> cases = {
        {ok_reply(json::array({{{"settledPeriod", 4}}})), 4},
        {ok_reply(json::array({{{"settledPeriod", "8"}}})), 8},
        {ok_reply(json::array({{{"settledPeriod", 0}}})), std::nullopt},
        {ok_reply(json::array()), std::nullopt},
        {ok_reply(json::object()), std::nullopt},
        {refusal(1, "x"), std::nullopt},
        {Reply::text("down", 503), std::nullopt},
    };
    for (const auto& c : cases) {
        venue.on("GET", kInstruments, c.reply);
        EXPECT_EQ(run(tolvek::fetch_coinw_funding_interval(client, "eth_usdt")), c.hours) << c.reply.body;
    }
    EXPECT_EQ(venue.requests(kInstruments).back().query, "name=ETH");

    // A request that hangs ends at its own time-out, as none: the client's is an hour, so a call
    // that dropped the 100 ms would still be waiting when the job's wait gives up.
    venue.on("GET", kInstruments, Reply::no_answer());
    tolvek::net::HttpClientOptions hour;
    hour.timeout = std::chrono::hours(1);
    // Declared before the job, so it is destroyed after it and outlives the request made through
    // it.
    const tolvek::net::HttpClient patient(hour);
    stream_test::Job<std::optional<std::uint64_t>> hung(
        tolvek::fetch_coinw_funding_interval(patient, "ETH", std::chrono::milliseconds(100)));
    ASSERT_TRUE(hung.finished());
    EXPECT_EQ(hung.done.get(), std::nullopt);
}

TEST(CoinwMinOrder, RulesFromInstrumentAndTicker) {
    struct Case {
        const char* name;
        json instrument;
        json ticker_data;
        tolvek::MinOrderInfo expected;
    };
    // The expected fields are least quantity, least notional and quantity step. The quantity is
    // minSize times oneLotSize and the notional is that times the price: 2 * 0.1 = 0.2, and 0.2 *
    // 10 = 2.0, where last_price would have given 2.2. A missing minSize or price zeroes only what
    // depends on it, while a negative lot zeroes all three.
    const std::vector<Case> cases = {
        {"last price when fair is 0",
         {{"oneLotSize", 0.01}, {"minSize", 1}},
         json::array({{{"fair_price", 0}, {"last_price", "2.5"}}}),
         {0.01, 0.025, 0.01}},
        {"fair price first",
         {{"oneLotSize", "0.1"}, {"minSize", "2"}},
         json::array({{{"fair_price", "10"}, {"last_price", 11}}}),
         {0.2, 2.0, 0.1}},
        {"no minSize", {{"oneLotSize", 0.01}}, json::array({{{"last_price", 3}}}), {0, 0, 0.01}},
        {"no ticker entry", {{"oneLotSize", 0.01}, {"minSize", 1}}, json::array(), {0.01, 0, 0.01}},
        {"negative lot", {{"oneLotSize", -1}, {"minSize", 1}}, json::array({{{"last_price", 3}}}), {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto info = tolvek::coinw_min_order_info(c.instrument, json{{"code", 0}, {"data", c.ticker_data}});
        EXPECT_DOUBLE_EQ(info.min_qty, c.expected.min_qty) << c.name;
        EXPECT_DOUBLE_EQ(info.min_notional, c.expected.min_notional) << c.name;
        EXPECT_DOUBLE_EQ(info.qty_step, c.expected.qty_step) << c.name;
    }
}

TEST_F(CoinwMarketTest, MinOrderInfoReadsBothAndNamesTheInstrumentFailureFirst) {
    venue.on("GET", kInstruments, ok_reply(instrument(0.01, 1)));
    venue.on("GET", kTicker, ok_reply(json::array({{{"fair_price", "0"}, {"last_price", "2.5"}}})));
    auto info = run(tolvek::fetch_coinw_min_order_info(client, "BTCUSDT"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_DOUBLE_EQ(info->min_notional, 0.025);
    EXPECT_EQ(venue.requests(kTicker).at(0).query, "instrument=BTC");

    venue.on("GET", kTicker, refusal(7, "ticker down"));
    auto ticker_failed = run(tolvek::fetch_coinw_min_order_info(client, "BTC"));
    ASSERT_FALSE(ticker_failed);
    EXPECT_EQ(ticker_failed.error(), "CoinW /v1/perpumPublic/ticker error: code=7 msg=ticker down");

    // The ticker still refuses from the step above, so both reads fail here and the instrument
    // error is the one reported.
    venue.on("GET", kInstruments, ok_reply(json::array()));
    auto both_failed = run(tolvek::fetch_coinw_min_order_info(client, "BTC"));
    ASSERT_FALSE(both_failed);
    EXPECT_EQ(both_failed.error(), "CoinW instruments: no data for BTC");
}

TEST_F(CoinwMarketTest, FundingInfoJoinsRateAndInstrumentWithTheFundingFailureFirst) {
    // A settledPeriod of 0 turns into 1 in the third field here, whereas the funding interval read
    // treats it as none. The second field is settledAt, not the ts of the rate, which lies one
    // hour earlier.
    venue.on("GET", kInstruments, ok_reply(json::array({{{"settledPeriod", 0}, {"settledAt", 1'700'003'600'000}}})));
    venue.on("GET", kFunding, ok_reply({{"value", "0.0001"}, {"ts", 1'700'000'000'000}}));
    auto info = run(tolvek::fetch_coinw_funding_info(client, "ETH-USDT"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (tolvek::FundingInfo{0.0001, 1'700'003'600'000, 1, 0, 0, false}));
    // This endpoint is asked with the coin in lower case, while the instruments request uses upper
    // case.
    EXPECT_EQ(venue.requests(kFunding).at(0).query, "instrument=eth");

    venue.on("GET", kInstruments, ok_reply(json::array()));
    auto instrument_failed = run(tolvek::fetch_coinw_funding_info(client, "ETH"));
    ASSERT_FALSE(instrument_failed);
    EXPECT_EQ(instrument_failed.error(), "CoinW instruments: no data for ETH");

    // The instruments list is still empty, so both reads fail. The order of precedence is the
    // reverse of the minimum order read: the funding error wins.
    venue.on("GET", kFunding, refusal(3, "funding down"));
    auto both_failed = run(tolvek::fetch_coinw_funding_info(client, "ETH"));
    ASSERT_FALSE(both_failed);
    EXPECT_EQ(both_failed.error(), "CoinW /v1/perpum/fundingRate error: code=3 msg=funding down");
}

TEST_F(CoinwMarketTest, FundingHistoryIsTheOneKnownSettlement) {
    // Each call uses up one answer, so the order here has to match the calls below: one
    // settlement, three answers without one, then the refusal. The time is accepted as text, and
    // the negative rate keeps its sign.
    venue.on_sequence("GET", kFunding,
                      {ok_reply({{"value", -0.0002}, {"ts", "1700000000000"}}), ok_reply({{"value", 0.1}, {"ts", 0}}),
                       ok_reply(json::object()), Reply::json(R"({"code":0})"), refusal(2, "x")});
    using History = std::vector<tolvek::FundingSettlement>;
    auto one = run(tolvek::fetch_coinw_funding_history(client, "BTC"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, (History{{1'700'000'000'000, -0.0002}}));
    // A ts of 0, an empty object and a reply with no data at all are each a success with an empty
    // history, because none of them names a settlement.
    for (int i = 0; i < 3; ++i) {
        auto none = run(tolvek::fetch_coinw_funding_history(client, "BTC"));
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty()) << i;
    }
    auto failed = run(tolvek::fetch_coinw_funding_history(client, "BTC"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CoinW /v1/perpum/fundingRate error: code=2 msg=x");
}

TEST_F(CoinwMarketTest, OpenInterestValueFirstAndOneWarningWhenTheTickerHasNone) {
    // As in a fresh process, whichever test of the program warned before.
    tolvek::rearm_coinw_oi_warning();
    tolvek::log::Capture capture;
    venue.on_sequence("GET", kTicker,
                      {ok_reply(json::array({{{"open_interest_value", "1500.5"}, {"open_interest", 30}}})),
                       ok_reply(json::array({{{"last_price", 1}}})), ok_reply(json::array())});
    auto known = run(tolvek::fetch_coinw_open_interest(client, "BTC"));
    ASSERT_TRUE(known) << known.error();
    EXPECT_EQ(*known, (std::pair{1500.5, 30.0}));
    EXPECT_EQ(capture.count("CoinW OI endpoint not documented"), 0u);
    // Both a ticker without open interest and an empty ticker list read as zero. Each of the two
    // calls meets the condition for the warning, yet the log holds it once, since it stays silent
    // after the first until rearmed.
    for (int i = 0; i < 2; ++i) {
        auto none = run(tolvek::fetch_coinw_open_interest(client, "BTC"));
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, (std::pair{0.0, 0.0}));
    }
    EXPECT_EQ(capture.count("CoinW OI endpoint not documented; returning 0.0 until official OI API is available"), 1u);
}

}  // namespace
