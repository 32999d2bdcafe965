/*
 * Checks how CoinW orders are sized, written, signed and sent. An opening order reads the contract
 * rules, from the cache if it can, turns the base size into whole contracts and posts one signed
 * body. A reduce-only order takes another path: it lists the positions, plans closes on the
 * opposite side and sends one DELETE per planned row, in order. The sizing, body and planning
 * functions are tested directly on values, then both paths run against the scripted venue, whose
 * recorded requests show what was sent and what was not.
 */
#include "coinw/order.hpp"

#include "base/log.hpp"
#include "coinw_test_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace {

using coinw_test::CoinwVenueTest;
using coinw_test::header;
using coinw_test::header_order;
using coinw_test::kKey;
using coinw_test::kSecret;
using coinw_test::ok_reply;
using coinw_test::refusal;
using nlohmann::json;
using tolvek::CoinwClosePlan;
using tolvek::CoinwCloseStep;

constexpr const char* kInstruments = "/v1/perpum/instruments";
constexpr const char* kOrder = "/v1/perpum/order";
constexpr const char* kPositions = "/v1/perpum/positions";
// Base64 HMAC-SHA256 under "test-secret" of "1700000000000POST/v1/perpum/order" and the body of the
// first case below, computed with an independent HMAC tool.
constexpr const char* kOpenSign = "eIRHIx4mFujGtqtKo28PINE27lnw/fxuL8Av8OEXGBI=";
constexpr const char* kPositionsSign =
    "X3CNHjWtGNvNS386hJ4zXWXKtyoeOO6JEH0JVWPvCgM=";  // GET ...positions?instrument=BTC

TEST(CoinwContracts, WholeContractsCutDownAndTheMinimumRoundedUp) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The quotient is rounded down, not toward zero: 0.0999 / 0.01 gives 9, and -0.5 gives -1. NaN
    // gives 0, and quotients outside the 64-bit range stop at its ends. No tolerance is added, so
    // 0.3 / 0.1, which is 2.9999999999999996 in doubles, counts as 2.
    const std::vector<std::tuple<double, double, std::int64_t>> counts = {
        {0.0999, 0.01, 9},    {0.005, 0.01, 0},      {1, 1, 1},     {2.99, 1, 2}, {-0.5, 1, -1}, {NAN, 1, 0},
        {1e300, 1e-10, kMax}, {-1e300, 1e-10, kMin}, {0.3, 0.1, 2},
    };
    for (const auto& [size, lot, contracts] : counts)
        EXPECT_EQ(tolvek::coinw_contract_count(size, lot), contracts) << size << " / " << lot;
    // The minimum rounds the other way, 2.5 up to 3, and never falls below 1, even for zero,
    // negative or NaN input.
    const std::vector<std::pair<double, std::int64_t>> minimums = {{0, 1}, {-2, 1}, {1, 1}, {2.5, 3}, {NAN, 1}, {3, 3}};
    for (const auto& [min_size, contracts] : minimums)
        EXPECT_EQ(tolvek::coinw_min_contract_count(min_size), contracts) << min_size;
}

TEST(CoinwOpenBody, SortedCompactWithIsolatedOnlyForTheExactText) {
    // Only the lower-case text isolated selects positionModel 0. Other spellings and an empty mode
    // fall back to 1, the value for crossed.
    const std::vector<std::tuple<bool, const char*, int>> cases = {
        {true, "crossed", 1}, {false, "isolated", 0}, {true, "ISOLATED", 1}, {true, "", 1}, {false, "Isolated", 1}};
    for (const auto& [buy, mode, model] : cases) {
        const std::string body = tolvek::coinw_open_body_text("ETH", buy, mode, 12);
        // The whole text is compared, not the parsed JSON, because the signature is taken over
        // these exact bytes: key order and spacing are part of the contract. The doubled braces
        // are how fmt writes a literal brace.
        EXPECT_EQ(body, fmt::format(R"({{"direction":"{}","instrument":"ETH","leverage":5,"positionModel":{},)"
                                    R"("positionType":"execute","quantity":"12","quantityUnit":1}})",
                                    buy ? "long" : "short", model))
            << mode;
    }
    // Text that must be escaped is escaped as the JSON library does it, and bytes that are no UTF-8
    // are replaced as it replaces them; counts keep their sign and full range.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> texts = {
        {"A\"B\\C\x01\n", 1, R"("instrument":"A\"B\\C\u0001\n","leverage":5,"positionModel":1,"positionType":"execute","quantity":"1",)"},
        {"\xff\xfeX", -3, "\"instrument\":\"\xef\xbf\xbd\xef\xbf\xbdX\",\"leverage\":5,\"positionModel\":1,\"positionType\":\"execute\",\"quantity\":\"-3\","},
        {"\xc3\xa9", std::numeric_limits<std::int64_t>::min(),
         "\"instrument\":\"\xc3\xa9\",\"leverage\":5,\"positionModel\":1,\"positionType\":\"execute\",\"quantity\":\"-9223372036854775808\","},
    };
    // Each of the bytes ff and fe turns into its own replacement character, three bytes long. The
    // smallest 64-bit count appears digit for digit, which a detour through a double or a negation
    // would put at risk.
    for (const auto& [instrument, contracts, middle] : texts)
        EXPECT_EQ(tolvek::coinw_open_body_text(instrument, false, "crossed", contracts),
                  R"({"direction":"short",)" + middle + R"("quantityUnit":1})")
            << instrument;
    // closeNum is written as a floating-point number, so 3 appears as 3.0. The close requests
    // further down expect the same form.
    EXPECT_EQ(tolvek::build_coinw_close_body(101, 3).dump(), R"({"closeNum":3.0,"id":101,"positionType":"execute"})");
    EXPECT_EQ(tolvek::build_coinw_close_body(7, 2.5).dump(), R"({"closeNum":2.5,"id":7,"positionType":"execute"})");
}

// pieces is the position in contracts and base the same position in coins; their ratio gives the
// size of one contract. The id is json so that a case can pass a number, a text, a fraction or
// null.
json row(json id, const char* direction, double pieces, double base, const char* status = "open") {
    return {{"id", std::move(id)}, {"direction", direction}, {"currentPiece", pieces},
            {"baseSize", base},    {"status", status},       {"instrument", "BTC"}};
}

struct PlanCase {
    const char* name;
    json rows;
    // The side of the closing order, not of the position: a buy closes shorts and a sell closes
    // longs.
    bool buy;
    double size;
    CoinwClosePlan plan;
};

TEST(CoinwClosePlan, ClosesWholeContractsOfTheOppositeSideUntilTheSizeIsCovered) {
    // In the first case one contract is 1.0 / 10 = 0.1 coins, so 0.25 closes 2. In the second, 5
    // takes all 3 of row 101, skips the closed row and the short, and takes 2 of row 104. A
    // missing id matters only if its row is reached, and the closes planned before it stay in the
    // plan next to the error. Having no open row of the side and having only unusable ones give
    // different errors.
    const std::vector<PlanCase> cases = {
        {"part of one short", json::array({row(9, "short", 10, 1.0)}), true, 0.25, {{{9, 2}}, std::nullopt}},
        {"two longs, a closed row and a short between",
         json::array({row(101, "long", 3, 3), row(102, "LONG", 1, 1, "CLOSE"), row(103, "short", 5, 5),
                      row(104, "Long", 4, 4)}),
         false,
         5,
         {{{101, 3}, {104, 2}}, std::nullopt}},
        {"size 0 closes every row in full",
         json::array({row(1, "long", 3, 0.3), row(2, "long", 7, 0.7)}),
         false,
         0,
         {{{1, 3}, {2, 7}}, std::nullopt}},
        {"a remainder under one contract still closes one",
         json::array({row(5, "short", 10, 1.0)}),
         true,
         0.05,
         {{{5, 1}}, std::nullopt}},
        {"stops once covered, before a row without id",
         json::array({row(1, "long", 2, 2), row(json(), "long", 1, 1)}),
         false,
         2,
         {{{1, 2}}, std::nullopt}},
        {"text id", json::array({row("123", "short", 1, 1)}), true, 1, {{{123, 1}}, std::nullopt}},
        {"a row without id ends the plan after the closes before it",
         json::array({row(1, "long", 2, 2), row(json(), "long", 1, 1)}),
         false,
         3,
         {{{1, 2}}, "CoinW reduce-only: missing position id"}},
        {"fractional id is no id",
         json::array({row(1.5, "long", 2, 2)}),
         false,
         1,
         {{}, "CoinW reduce-only: missing position id"}},
        {"unusable rows are skipped",
         json::array({row(1, "short", 0, 1), row(2, "short", 3, 0), row(3, "short", 2, 2)}),
         true,
         1,
         {{{3, 1}}, std::nullopt}},
        {"nothing closable",
         json::array({row(1, "short", 0, 1)}),
         true,
         1,
         {{}, "CoinW reduce-only: no closable position found"}},
        {"no row of the side",
         json::array({row(1, "short", 1, 1), row(2, "long", 1, 1, "Close")}),
         false,
         1,
         {{}, "CoinW reduce-only: no open long position found for BTC"}},
        {"data not a list", json::object(), true, 1, {{}, "CoinW reduce-only: no open short position found for BTC"}},
    };
    for (const auto& c : cases) {
        const json answer = {{"code", 0}, {"data", c.rows}};
        EXPECT_EQ(tolvek::plan_coinw_closes(answer, "BTC", c.buy, c.size), c.plan) << c.name;
    }
}

using CoinwOrderTest = CoinwVenueTest;

TEST_F(CoinwOrderTest, OpensWholeContractsSignedOverTheBodySent) {
    venue.on("GET", kInstruments, ok_reply(json::array({{{"oneLotSize", "0.01"}, {"minSize", "1"}}})));
    venue.on("POST", kOrder, ok_reply({{"value", "5566"}}));
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    // The last two arguments are buy and reduce-only. The size is in coins, and 0.0999 at 0.01 per
    // contract is cut down to the 9 in the body below. The rules arrive as text here and are read
    // as numbers.
    auto answer =
        run(tolvek::place_coinw_order("BTC_USDT", "crossed", kKey, kSecret, 0.0999, state, client, true, false));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"]["value"], "5566");

    const auto posts = venue.requests(kOrder);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              R"({"direction":"long","instrument":"BTC","leverage":5,"positionModel":1,"positionType":"execute",)"
              R"("quantity":"9","quantityUnit":1})");
    EXPECT_EQ(posts[0].target, kOrder);
    EXPECT_EQ(header_order(posts[0], {"sign", "api_key", "timestamp", "Content-type"}),
              (std::vector<std::string>{"sign", "api_key", "timestamp", "Content-type"}));
    // The expected value is fixed, so it matches only if the signed text and the body sent are the
    // same bytes.
    EXPECT_EQ(header(posts[0], "sign"), kOpenSign);
    EXPECT_EQ(header(posts[0], "Content-Type"), "application/json");
    EXPECT_EQ(state->lock()->coinw_lot_sizes.at("BTC"), (tolvek::CoinwContractInfo{0.01, 1, coinw_test::kNow}));

    // The second order sizes itself from the cache and goes out in isolated margin.
    auto isolated = run(tolvek::place_coinw_order("BTC", "isolated", kKey, kSecret, 0.05, state, client, false, false));
    ASSERT_TRUE(isolated) << isolated.error();
    EXPECT_EQ(venue.requests(kInstruments).size(), 1u);
    EXPECT_EQ(venue.requests(kOrder).at(1).body,
              R"({"direction":"short","instrument":"BTC","leverage":5,"positionModel":0,"positionType":"execute",)"
              R"("quantity":"5","quantityUnit":1})");
}

TEST_F(CoinwOrderTest, RefusesBeforeSendingWhenTheSizeOrTheRulesDoNotAllowAnOrder) {
    struct Case {
        json instrument;
        double size;
        const char* error;
    };
    // The size is cut down and the minimum rounded up before they are compared: 0.0299 gives 2
    // contracts, the minimum of 2.5 gives 3, and the order is refused. A missing oneLotSize is
    // reported just like 0, which keeps the division from ever seeing it.
    const std::vector<Case> cases = {
        {{{"oneLotSize", 0.01}, {"minSize", 1}},
         0.005,
         "CoinW BTC: requested base size 0.005 -> 0 contracts is below min 1 contracts (oneLotSize=0.01)"},
        {{{"oneLotSize", 0.01}, {"minSize", 2.5}},
         0.0299,
         "CoinW BTC: requested base size 0.0299 -> 2 contracts is below min 3 contracts (oneLotSize=0.01)"},
        {{{"oneLotSize", 0}, {"minSize", 1}}, 1, "CoinW BTC: instrument.oneLotSize is not positive (got 0)"},
        {{{"minSize", 1}}, 1, "CoinW BTC: instrument.oneLotSize is not positive (got 0)"},
    };
    for (const auto& c : cases) {
        venue.on("GET", kInstruments, ok_reply(json::array({c.instrument})));
        // A new state for each case, since rules cached by the case before would still be fresh
        // and hide the new ones.
        auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
        auto answer =
            run(tolvek::place_coinw_order("BTC", "crossed", kKey, kSecret, c.size, state, client, true, false));
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
    venue.on("GET", kInstruments, ok_reply(json::array()));
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    auto missing = run(tolvek::place_coinw_order("btc", "crossed", kKey, kSecret, 1, state, client, true, false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "CoinW instruments: no data for BTC");
    // Covers all the cases above at once: none of them may have posted an order.
    EXPECT_TRUE(venue.requests(kOrder).empty());
}

TEST_F(CoinwOrderTest, TheInstrumentsRequestOfACacheMissIsAnsweredWhileTheEngineLockIsHeldElsewhere) {
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    std::atomic<bool> locked_while_pending{false};
    venue.on("GET", kInstruments, [&locked_while_pending, state](const testkit::RecordedRequest&) {
        auto taken = std::make_shared<std::promise<void>>();
        auto done = taken->get_future();
        // As long as the order holds the engine lock this thread cannot finish, and the wait below
        // runs out after two seconds. Joining the thread here instead would deadlock in that case,
        // so it is detached and shares ownership of what it uses.
        std::thread([state, taken] {
            auto guard = state->lock();
            taken->set_value();
        }).detach();
        locked_while_pending = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        return ok_reply(json::array({{{"oneLotSize", 1}, {"minSize", 1}}}));
    });
    venue.on("POST", kOrder, ok_reply({{"value", "1"}}));
    auto answer = run(tolvek::place_coinw_order("BTC", "crossed", kKey, kSecret, 1, state, client, true, false));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(locked_while_pending);
}

// A sell of 5 against these rows closes 3 contracts of id 101 and 2 of id 104. Two closes are the
// least that let the tests below check their order and a failure between them.
json positions_of_sell_case() {
    return json::array(
        {row(101, "long", 3, 3), row(102, "long", 2, 2, "CLOSE"), row(103, "short", 9, 9), row(104, "long", 4, 4)});
}

TEST_F(CoinwOrderTest, ReduceOnlyClosesRowByRowAndAnswersEveryCloseTogether) {
    venue.on("GET", kPositions, ok_reply(positions_of_sell_case()));
    venue.on_sequence("DELETE", kPositions, {ok_reply({{"closed", 1}}), ok_reply({{"closed", 2}})});
    // The engine state may be null here because closing takes the contract size from the position
    // rows. The venue's answers come back in sending order, wrapped in one answer of the same
    // shape with a list as its data.
    auto answer = run(tolvek::place_coinw_order("BTCUSDT", "crossed", kKey, kSecret, 5, nullptr, client, false, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              R"({"code":0,"data":[{"code":0,"data":{"closed":1},"msg":""},{"code":0,"data":{"closed":2},"msg":""}],)"
              R"("msg":""})");

    // Listing and closing share one path, so the recorded requests hold the GET first and then the
    // two DELETE requests. The closes carry their parameters in the body and none in the query.
    const auto lists = venue.requests(kPositions);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].method, "GET");
    EXPECT_EQ(lists[0].query, "instrument=BTC");
    EXPECT_EQ(header(lists[0], "sign"), kPositionsSign);
    EXPECT_EQ(lists[1].method, "DELETE");
    EXPECT_EQ(lists[1].target, kPositions);
    EXPECT_EQ(lists[1].body, R"({"closeNum":3.0,"id":101,"positionType":"execute"})");
    EXPECT_EQ(lists[2].body, R"({"closeNum":2.0,"id":104,"positionType":"execute"})");
    EXPECT_EQ(header(lists[2], "Content-type"), "application/json");
    // No contract rules are read for closing.
    EXPECT_TRUE(venue.requests(kInstruments).empty());
}

TEST_F(CoinwOrderTest, AFailedCloseNamesThePositionAndWarnsOfTheClosesBeforeIt) {
    tolvek::log::Capture capture;
    venue.on("GET", kPositions, ok_reply(positions_of_sell_case()));
    // The first close has gone through by the time the second is refused, and it is not undone.
    // The error names only the position that failed, so the warning is what tells that id 101 was
    // already closed.
    venue.on_sequence("DELETE", kPositions, {ok_reply({{"closed", 1}}), refusal(17, "position busy")});
    auto answer = run(tolvek::place_coinw_order("BTC", "crossed", kKey, kSecret, 5, nullptr, client, false, true));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "CoinW close position failed: id=104: CoinW /v1/perpum/positions error: code=17 msg=position busy");
    EXPECT_EQ(capture.count("CoinW reduce-only: closed id=101 closeNum=3 before failure"), 1u);
    EXPECT_TRUE(
        capture.contains(tolvek::log::Level::warn, "CoinW reduce-only: closed id=101 closeNum=3 before failure"));
    // One match in total means that the close that failed is not itself logged as done.
    EXPECT_EQ(capture.count("before failure"), 1u);
}

TEST_F(CoinwOrderTest, AReduceOnlyLegThatFindsNothingSendsNoClose) {
    tolvek::log::Capture capture;
    venue.on("GET", kPositions, ok_reply(json::array({row(1, "long", 1, 1)})));
    // A buy looks for shorts to close, and the only position is a long.
    auto answer = run(tolvek::place_coinw_order("BTC", "crossed", kKey, kSecret, 1, nullptr, client, true, true));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "CoinW reduce-only: no open short position found for BTC");
    EXPECT_EQ(capture.count("before failure"), 0u);

    venue.on("GET", kPositions, refusal(401, "bad key"));
    auto refused = run(tolvek::place_coinw_order("BTC", "crossed", kKey, kSecret, 1, nullptr, client, true, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CoinW /v1/perpum/positions error: code=401 msg=bad key");
    // Runs over both calls above, so neither the empty plan nor the refused list led to a DELETE.
    for (const auto& request : venue.requests()) EXPECT_EQ(request.method, "GET");
}

}  // namespace
