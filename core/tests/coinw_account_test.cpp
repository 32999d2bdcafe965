/*
 * Checks how CoinW account data becomes balances, positions and fill summaries, first by parsing
 * literal JSON and then by fetching from a scripted venue. The venue tests script the replies for
 * a path, run the fetch, then check the result and the requests the venue recorded. Account data
 * takes two steps: a fetch whose outcome holds two separate lists, and a snapshot that needs both.
 * Fills are read page by page, filtered by order id and folded into one summary, with the deal
 * history as fallback.
 */
#include "coinw/account.hpp"

#include "coinw_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using coinw_test::CoinwVenueTest;
using coinw_test::header;
using coinw_test::kKey;
using coinw_test::kNow;
using coinw_test::kSecret;
using coinw_test::ok_reply;
using coinw_test::refusal;
using nlohmann::json;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::FillSummary;
using tolvek::PositionEntry;

constexpr const char* kAssets = "/v1/perpum/account/getUserAssets";
constexpr const char* kAllPositions = "/v1/perpum/positions/all";
constexpr const char* kDeals = "/v1/perpum/orders/deals";
constexpr const char* kHistory = "/v1/perpum/orders/deals/history";
constexpr const char* kDealsSign =
    "bm5bJ8Lb++M4adtvuxGD+ym4rJfAIVYrahMVslw+VPI=";  // ...deals?instrument=BTC&page=1&pageSize=100

// An amount of 5e-13 counts as dust, and one amount above dust is enough to keep the entry. The
// second field comes from availableMargin and the third from availableUsdt. Data that is a list
// instead of an object gives no entry.
TEST(CoinwAssets, OneUsdtEntryUnlessBothAmountsAreDust) {
    const std::vector<std::pair<json, std::vector<BalanceEntry>>> cases = {
        {{{"availableMargin", 0}, {"availableUsdt", 0.0000000000005}}, {}},
        {{{"availableMargin", 0}, {"availableUsdt", 12.5}}, {{"USDT", 0, 12.5, 0}}},
        {{{"availableMargin", "100.5"}, {"availableUsdt", "80"}}, {{"USDT", 100.5, 80, 0}}},
        {json::array(), {}},
        // Texts that spell no finite amount read as 0, never as an infinite or undefined balance.
        {{{"availableMargin", "inf"}, {"availableUsdt", "nan"}}, {}},
        {{{"availableMargin", "-Infinity"}, {"availableUsdt", "5"}}, {{"USDT", 0, 5, 0}}},
    };
    for (const auto& [data, expected] : cases)
        EXPECT_EQ(tolvek::parse_coinw_assets(json{{"code", 0}, {"data", data}}), expected) << data.dump();
}

TEST(CoinwPositions, OpenLongAndShortRowsWithTheirFields) {
    // Three of these seven rows survive. The XRP rows drop out for status Close, status cancel, a
    // size of 1e-13 and a direction that is neither long nor short. A row with no status counts as
    // open.
    const json rows = json::array({
        {{"instrument", "btc"},
         {"direction", "Short"},
         {"baseSize", -3},
         {"openPrice", "60000.5"},
         {"profitUnreal", "-1.5"},
         {"profitReal", 2},
         {"leverage", "5"},
         {"liquidationPrice", 70000},
         {"positionModel", "1"},
         {"updatedDate", kNow - 5000}},
        {{"instrument", "ETH"},
         {"direction", "long"},
         {"baseSize", "0.5"},
         {"status", "OPEN"},
         {"updatedDate", kNow + 7000}},
        {{"instrument", "XRP"}, {"direction", "long"}, {"baseSize", 1}, {"status", "Close"}},
        {{"instrument", "XRP"}, {"direction", "long"}, {"baseSize", 1}, {"status", "cancel"}},
        {{"instrument", "XRP"}, {"direction", "long"}, {"baseSize", 0.0000000000001}},
        {{"instrument", "XRP"}, {"direction", "both"}, {"baseSize", 1}},
        {{"direction", "long"}, {"baseSize", 2}, {"positionModel", 0}},
    });
    const auto positions = tolvek::parse_coinw_positions(json{{"data", rows}}, static_cast<std::uint64_t>(kNow));
    // The time is the later of updatedDate and the clock passed in: kNow - 5000 becomes kNow, kNow
    // + 7000 stays, and a missing date gives kNow. The side comes from direction, so a size of -3
    // becomes 3. A positionModel of 1 means crossed; 0 or none means isolated. A row without an
    // instrument keeps an empty symbol.
    const std::vector<PositionEntry> expected = {
        {"BTC", "short", "crossed", 3, 60000.5, -1.5, 2, 5, 70000, static_cast<std::uint64_t>(kNow)},
        {"ETH", "long", "isolated", 0.5, 0, 0, 0, 0, 0, static_cast<std::uint64_t>(kNow + 7000)},
        {"", "long", "isolated", 2, 0, 0, 0, 0, 0, static_cast<std::uint64_t>(kNow)},
    };
    EXPECT_EQ(positions, expected);
    EXPECT_TRUE(tolvek::parse_coinw_positions(json{{"data", json::object()}}, 1).empty());
}

using CoinwAccountTest = CoinwVenueTest;

// Each handler holds back its answer until the venue has recorded two requests. If the fetch
// waited for one answer before sending the other request, the first handler would run out its two
// seconds and its flag would stay false.
TEST_F(CoinwAccountTest, BothSnapshotRequestsAreInFlightBeforeEitherAnswers) {
    std::atomic<bool> assets_saw_both{false};
    std::atomic<bool> positions_saw_both{false};
    venue.on("GET", kAssets, [&](const testkit::RecordedRequest&) {
        assets_saw_both = venue.wait_for_requests(2, std::chrono::seconds(2));
        return ok_reply({{"availableMargin", 50}, {"availableUsdt", 40}});
    });
    venue.on("GET", kAllPositions, [&](const testkit::RecordedRequest&) {
        positions_saw_both = venue.wait_for_requests(2, std::chrono::seconds(2));
        return ok_reply(json::array({{{"instrument", "BTC"}, {"direction", "long"}, {"baseSize", 1}}}));
    });
    auto outcome = run(tolvek::fetch_coinw_positions(client, kKey, kSecret));
    EXPECT_TRUE(assets_saw_both);
    EXPECT_TRUE(positions_saw_both);
    auto snapshot = tolvek::coinw_account_snapshot(std::move(outcome));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 50, 40, 0}}));
    ASSERT_EQ(snapshot->positions.size(), 1u);
    EXPECT_EQ(snapshot->positions[0].symbol, "BTC");
    EXPECT_EQ(venue.requests(kAssets).at(0).query, "quote=usdt");
    EXPECT_EQ(venue.requests(kAllPositions).at(0).query, "");
}

// The refused positions list leaves its error in the outcome while the balances stay usable. The
// snapshot is all or nothing and passes on the error of the list that failed. It takes the outcome
// by move, so the separate lists are checked before it.
TEST_F(CoinwAccountTest, AFailedListGivesNoSnapshotButKeepsTheOtherList) {
    venue.on("GET", kAssets, ok_reply({{"availableMargin", 50}, {"availableUsdt", 40}}));
    venue.on("GET", kAllPositions, refusal(401, "sign error"));
    auto outcome = run(tolvek::fetch_coinw_positions(client, kKey, kSecret));
    ASSERT_TRUE(outcome.balances);
    EXPECT_EQ(outcome.balances->size(), 1u);
    ASSERT_FALSE(outcome.positions);
    auto snapshot = tolvek::coinw_account_snapshot(std::move(outcome));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "CoinW /v1/perpum/positions/all error: code=401 msg=sign error");

    venue.on("GET", kAssets, Reply::text("bad gateway", 502));
    venue.on("GET", kAllPositions, ok_reply(json::array()));
    auto balances_failed = tolvek::coinw_account_snapshot(run(tolvek::fetch_coinw_positions(client, kKey, kSecret)));
    ASSERT_FALSE(balances_failed);
    EXPECT_TRUE(balances_failed.error().starts_with("error decoding response body")) << balances_failed.error();
}

TEST(CoinwDeals, OrderIdTextsAndPageLimits) {
    // 18446744073709551615 is the largest unsigned 64-bit value; a signed integer or a double on
    // the way to text would change it. A fractional or missing id gives an empty text.
    const std::vector<std::pair<json, std::string>> ids = {
        {{{"orderId", "33308"}}, "33308"}, {{{"orderId", 33308}}, "33308"},
        {{{"orderId", -5}}, "-5"},         {{{"orderId", 18446744073709551615ull}}, "18446744073709551615"},
        {{{"orderId", 1.5}}, ""},          {json::object(), ""},
    };
    for (const auto& [deal, text] : ids) EXPECT_EQ(tolvek::coinw_deal_order_id(deal), text) << deal.dump();
    // The limit is the total divided by the page size of 100, rounded up and held between 1 and
    // 100. So 101 rows need 2 pages, 250 need 3, and 1,000,000 stop at 100 pages instead of
    // 10,000.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {
        {0, 1}, {1, 1}, {100, 1}, {101, 2}, {250, 3}, {10'000, 100}, {1'000'000, 100}};
    for (const auto& [total, pages] : limits) EXPECT_EQ(tolvek::coinw_deal_page_limit(total), pages) << total;
}

TEST(CoinwDeals, FoldsCountedRowsIntoOneSummary) {
    // A closePrice of 0 gives way to openPrice, and a row with neither uses orderPrice: 2 at 100,
    // 1 at 130 and 4 at 90 are counted. A cancelled row, one without a price and one of size 0 add
    // nothing, not even their fee.
    const std::vector<json> rows = {
        {{"orderStatus", "finish"}, {"baseSize", "2"}, {"closePrice", 0}, {"openPrice", "100"}, {"fee", "-0.2"}},
        {{"orderStatus", "finish"}, {"baseSize", -1}, {"closePrice", "130"}, {"openPrice", "100"}, {"fee", 0.1}},
        {{"orderStatus", "Cancel"}, {"baseSize", 5}, {"orderPrice", 1000}, {"fee", 9}},
        {{"baseSize", 4}, {"orderPrice", "90"}, {"fee", 0.05}},
        {{"baseSize", 3}, {"fee", 1}},
        {{"baseSize", 0}, {"openPrice", 50}, {"fee", 1}},
    };
    const FillSummary summary = tolvek::coinw_fill_summary(rows);
    EXPECT_EQ(summary.fee_currency, "USDT");
    // Sizes and fees count by magnitude: 2 + 1 + 4 = 7, and 0.2 + 0.1 + 0.05 = 0.35.
    EXPECT_DOUBLE_EQ(summary.filled_qty, 7);
    EXPECT_DOUBLE_EQ(summary.avg_price, (200.0 + 130.0 + 360.0) / 7);
    EXPECT_DOUBLE_EQ(summary.fee, 0.35);
    // A list with no counted row still names USDT. An order with no rows at all gets an empty
    // currency instead, as the history test below shows.
    EXPECT_EQ(tolvek::coinw_fill_summary({{{"baseSize", 1}, {"orderStatus", "cancel"}, {"closePrice", 5}}}),
              (FillSummary{"USDT", 0, 0, 0}));
}

json deals_page(json rows, std::uint64_t total) {
    return {{"rows", std::move(rows)}, {"total", total}};
}

json deal(json order_id, double qty, double price) {
    return {{"orderId", std::move(order_id)}, {"baseSize", qty}, {"closePrice", price}, {"fee", 0.01}};
}

TEST_F(CoinwAccountTest, FillsReadEveryPageUpToTheTotalAndMatchIntegerIds) {
    // A total of 250 makes three pages although each carries one or two rows, so a short page does
    // not end the read. The ampersand in the pattern keeps page=1 from matching page=10 as well.
    // Order 78 on the first page has to be filtered out.
    venue.on("GET", kDeals, [](const testkit::RecordedRequest& request) {
        if (request.query.find("page=1&") != std::string::npos)
            return ok_reply(deals_page(json::array({deal(77, 1, 100), deal("78", 5, 1)}), 250));
        if (request.query.find("page=2&") != std::string::npos)
            return ok_reply(deals_page(json::array({deal("77", 1, 110)}), 250));
        return ok_reply(deals_page(json::array({deal(77, 2, 120)}), 250));
    });
    auto rows = run(tolvek::fetch_coinw_order_fills(client, kDeals, "btc_usdt", "77", kKey, kSecret));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    const auto requests = venue.requests(kDeals);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].query, "instrument=BTC&page=1&pageSize=100");
    EXPECT_EQ(header(requests[0], "sign"), kDealsSign);
    EXPECT_EQ(requests[2].query, "instrument=BTC&page=3&pageSize=100");

    // Quantities 1, 1 and 2 at 100, 110 and 120 give 450 / 4 = 112.5.
    auto summary = run(tolvek::fetch_coinw_fill_summary(client, "BTC", "77", kKey, kSecret));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_DOUBLE_EQ(summary->filled_qty, 4);
    EXPECT_DOUBLE_EQ(summary->avg_price, (100.0 + 110.0 + 240.0) / 4);
    EXPECT_TRUE(venue.requests(kHistory).empty());
}

TEST_F(CoinwAccountTest, AnEmptyPageEndsTheReadAndAFailedPageFailsIt) {
    // A total of 1,000,000 would allow 100 pages, so two recorded requests show that the empty
    // page stopped the loop.
    venue.on_sequence("GET", kDeals,
                      {ok_reply(deals_page(json::array({deal(1, 1, 1)}), 1'000'000)),
                       ok_reply(deals_page(json::array(), 1'000'000))});
    auto rows = run(tolvek::fetch_coinw_order_fills(client, kDeals, "BTC", "1", kKey, kSecret));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(venue.requests(kDeals).size(), 2u);

    venue.clear_requests();
    venue.on("GET", kDeals, ok_reply(deals_page(json::array({deal(1, 1, 1)}), 0)));
    ASSERT_TRUE(run(tolvek::fetch_coinw_order_fills(client, kDeals, "BTC", "1", kKey, kSecret)));
    EXPECT_EQ(venue.requests(kDeals).size(), 1u);

    // Three pages are due and the second is refused. The row already read is not handed out as a
    // partial result, which would understate the fill.
    venue.on_sequence(
        "GET", kDeals,
        {ok_reply(deals_page(json::array({deal(1, 1, 1)}), 300)), refusal(29001, "API access frequently")});
    auto failed = run(tolvek::fetch_coinw_order_fills(client, kDeals, "BTC", "1", kKey, kSecret));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CoinW /v1/perpum/orders/deals error: code=29001 msg=API access frequently");
}

TEST_F(CoinwAccountTest, TheHistoryIsReadOnlyWhenTheCurrentDealsLackTheOrder) {
    venue.on("GET", kDeals, ok_reply(deals_page(json::array({deal(5, 1, 100)}), 1)));
    venue.on("GET", kHistory, ok_reply(deals_page(json::array({deal("9", 2, 50)}), 1)));
    auto from_history = run(tolvek::fetch_coinw_fill_summary(client, "BTC", "9", kKey, kSecret));
    ASSERT_TRUE(from_history) << from_history.error();
    // The fields are currency, average price, quantity and fee: 2 at 50 for 0.01.
    EXPECT_EQ(*from_history, (FillSummary{"USDT", 50, 2, 0.01}));

    // An order found in neither list is a success with an empty summary. Only a refused read is an
    // error, so a caller can tell no fills from unknown fills.
    auto nowhere = run(tolvek::fetch_coinw_fill_summary(client, "BTC", "404", kKey, kSecret));
    ASSERT_TRUE(nowhere) << nowhere.error();
    EXPECT_EQ(*nowhere, (FillSummary{"", 0, 0, 0}));

    venue.on("GET", kHistory, refusal(3, "history down"));
    auto failed = run(tolvek::fetch_coinw_fill_summary(client, "BTC", "404", kKey, kSecret));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CoinW /v1/perpum/orders/deals/history error: code=3 msg=history down");
}

}  // namespace
