#include "kucoin/account.hpp"

#include "kucoin_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using kucoin_test::contract_reply;
using kucoin_test::kKey;
using kucoin_test::kNow;
using kucoin_test::kPassphrase;
using kucoin_test::kSecret;
using kucoin_test::KucoinVenueTest;
using kucoin_test::ok_reply;
using nlohmann::json;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

struct OverviewCase {
    const char* name;
    json data;
    std::vector<BalanceEntry> expected;
};

TEST(KucoinAccountOverview, OneUsdtEntryUnlessEquityAndProfitAreBothDust) {
    const std::vector<OverviewCase> cases = {
        {"full",
         {{"accountEquity", 120.5}, {"availableBalance", 100}, {"unrealisedPNL", 2.5}},
         {BalanceEntry{"USDT", 120.5, 100, 2.5}}},
        {"empty account with cash", {{"accountEquity", 0}, {"availableBalance", 50}, {"unrealisedPNL", 0}}, {}},
        {"only a loss", {{"accountEquity", 0}, {"unrealisedPNL", -3}}, {BalanceEntry{"USDT", 0, 0, -3}}},
        {"equity as text", {{"accountEquity", "10"}, {"unrealisedPNL", 1}}, {BalanceEntry{"USDT", 0, 0, 1}}},
        {"dust", {{"accountEquity", 1e-13}, {"unrealisedPNL", -1e-13}}, {}},
        {"null data", json(), {}},
    };
    for (const auto& c : cases) {
        const json reply = {{"code", "200000"}, {"data", c.data}};
        EXPECT_EQ(tolvek::parse_kucoin_account_overview(reply), c.expected) << c.name;
    }
}

struct PositionCase {
    const char* name;
    json position;
    double multiplier;
    PositionEntry expected;
};

TEST(KucoinPositionEntry, ContractsBecomeCoinsAndOnlyNumbersCount) {
    const std::vector<PositionCase> cases = {
        {"short cross",
         {{"symbol", "XBTUSDTM"},
          {"currentQty", -3},
          {"crossMode", true},
          {"avgEntryPrice", 30000.5},
          {"unrealisedPnl", -1.25},
          {"realisedPnl", 0.5},
          {"realLeverage", 4.9},
          {"liquidationPrice", 45000}},
         0.01,
         PositionEntry{"XBTUSDTM", "short", "crossed", 0.03, 30000.5, -1.25, 0.5, 4.9, 45000, kNow}},
        {"long, cross mode absent",
         {{"symbol", "ETHUSDTM"}, {"currentQty", 7}},
         0.1,
         PositionEntry{"ETHUSDTM", "long", "isolated", 0.7000000000000001, 0, 0, 0, 0, 0, kNow}},
        {"texts read as zero",
         {{"symbol", 5}, {"currentQty", 2}, {"crossMode", "true"}, {"avgEntryPrice", "30000"}},
         1,
         PositionEntry{"", "long", "isolated", 2, 0, 0, 0, 0, 0, kNow}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::kucoin_position_entry(c.position, c.multiplier, kNow), c.expected) << c.name;
}

constexpr const char* kOverviewPath = "/api/v1/account-overview";
constexpr const char* kPositionsPath = "/api/v1/positions";

using KucoinSnapshotTest = KucoinVenueTest;

TEST_F(KucoinSnapshotTest, ReadsBothListsAndEachMissingMultiplierOncePerCall) {
    venue.on("GET", kOverviewPath,
             Reply::json(ok_reply({{"accountEquity", 120.5}, {"availableBalance", 100}, {"unrealisedPNL", 2}})));
    const json positions = json::array({
        {{"symbol", "XBTUSDTM"}, {"currentQty", -3}, {"multiplier", 0.001}, {"crossMode", true}},
        {{"symbol", "ETHUSDTM"}, {"currentQty", 2}},
        {{"symbol", "SOLUSDTM"}, {"currentQty", 0}},
        {{"symbol", "ETHUSDTM"}, {"currentQty", -5}},
        {{"symbol", "DOGEUSDTM"}},
    });
    venue.on("GET", kPositionsPath, Reply::json(ok_reply(positions)));
    venue.on("GET", "/api/v1/contracts/ETHUSDTM", contract_reply({{"multiplier", 0.01}}));

    auto outcome = run(tolvek::fetch_kucoin_positions(client, kKey, kSecret, kPassphrase));
    ASSERT_TRUE(outcome.balances) << outcome.balances.error();
    EXPECT_EQ(*outcome.balances, (std::vector<BalanceEntry>{{"USDT", 120.5, 100, 2}}));
    ASSERT_TRUE(outcome.positions) << outcome.positions.error();
    const std::vector<PositionEntry> expected = {
        {"XBTUSDTM", "short", "crossed", 0.003, 0, 0, 0, 0, 0, kNow},
        {"ETHUSDTM", "long", "isolated", 0.02, 0, 0, 0, 0, 0, kNow},
        {"ETHUSDTM", "short", "isolated", 0.05, 0, 0, 0, 0, 0, kNow},
    };
    EXPECT_EQ(*outcome.positions, expected);
    // XBTUSDTM brings its own multiplier; ETHUSDTM is read once for both of its positions.
    EXPECT_EQ(venue.requests("/api/v1/contracts/ETHUSDTM").size(), 1u);
    EXPECT_EQ(venue.requests().size(), 3u);
    EXPECT_EQ(venue.requests(kOverviewPath).at(0).query, "currency=USDT");
    EXPECT_EQ(venue.requests(kPositionsPath).at(0).target, kPositionsPath);

    auto snapshot = tolvek::kucoin_account_snapshot(std::move(outcome));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->positions.size(), 3u);
    EXPECT_TRUE(snapshot->symbol_leverages.empty());
}

TEST_F(KucoinSnapshotTest, AnUnknownMultiplierFailsThePositionsInsteadOfGuessingOne) {
    venue.on("GET", kOverviewPath, Reply::json(ok_reply({{"accountEquity", 10}})));
    venue.on("GET", kPositionsPath,
             Reply::json(ok_reply(json::array(
                 {{{"symbol", "XBTUSDTM"}, {"currentQty", 1000}}, {{"symbol", "ETHUSDTM"}, {"currentQty", 1}}}))));
    const std::vector<std::pair<Reply, std::string>> failures = {
        {contract_reply({{"tickSize", 1}}),
         "KuCoin: multiplier unknown for XBTUSDTM: the contract answer carries no usable multiplier"},
        {Reply::json(R"({"code":"300000","msg":"x","data":{"multiplier":1}})"),
         "KuCoin: multiplier unknown for XBTUSDTM: KuCoin API error: code=300000 msg=x"},
        {Reply::text("oops", 500), "KuCoin: multiplier unknown for XBTUSDTM: error decoding response body: "},
    };
    for (const auto& [reply, error] : failures) {
        venue.clear_requests();
        venue.on("GET", "/api/v1/contracts/XBTUSDTM", reply);
        auto outcome = run(tolvek::fetch_kucoin_positions(client, kKey, kSecret, kPassphrase));
        ASSERT_TRUE(outcome.balances);
        ASSERT_FALSE(outcome.positions) << error;
        EXPECT_TRUE(outcome.positions.error().starts_with(error)) << outcome.positions.error();
        // The first failure ends the list: the next symbol is not read.
        EXPECT_TRUE(venue.requests("/api/v1/contracts/ETHUSDTM").empty());
        auto snapshot = tolvek::kucoin_account_snapshot(std::move(outcome));
        ASSERT_FALSE(snapshot);
        EXPECT_TRUE(snapshot.error().starts_with(error));
    }
}

TEST_F(KucoinSnapshotTest, EachOutcomeCarriesItsOwnErrorAndTheBalanceErrorWins) {
    venue.on("GET", kOverviewPath, Reply::json(R"({"code":"400003","msg":"KC-API-KEY not exists"})", 401));
    venue.on("GET", kPositionsPath, Reply::json(R"({"code":"200000","data":null})"));
    auto bad_balance = run(tolvek::fetch_kucoin_positions(client, kKey, kSecret, kPassphrase));
    ASSERT_FALSE(bad_balance.balances);
    ASSERT_TRUE(bad_balance.positions);
    EXPECT_TRUE(bad_balance.positions->empty());

    venue.on("GET", kPositionsPath, Reply::json(R"({"code":"400100","msg":"positions down"})"));
    auto both =
        tolvek::kucoin_account_snapshot(run(tolvek::fetch_kucoin_positions(client, kKey, kSecret, kPassphrase)));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "KuCoin API error: code=400003 msg=KC-API-KEY not exists");

    venue.on("GET", kOverviewPath, Reply::json(R"({"code":"200000","data":null})"));
    auto positions_only = run(tolvek::fetch_kucoin_positions(client, kKey, kSecret, kPassphrase));
    ASSERT_TRUE(positions_only.balances);
    EXPECT_TRUE(positions_only.balances->empty());
    auto snapshot = tolvek::kucoin_account_snapshot(std::move(positions_only));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "KuCoin API error: code=400100 msg=positions down");
}

}  // namespace
