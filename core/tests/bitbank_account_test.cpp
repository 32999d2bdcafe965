#include "bitbank/account.hpp"

#include "base/log.hpp"
#include "bitbank_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitbank_test::BitbankVenueTest;
using bitbank_test::kKey;
using bitbank_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::BalanceEntry;

const std::string kAccount = "acct-1";

struct AssetUpdateCase {
    const char* name;
    std::vector<BalanceEntry> before;  // the account's list; empty: the account has none yet
    const char* params;
    std::vector<BalanceEntry> after;
};

TEST(BitbankAssetUpdate, MergesIntoTheLiveListByTheKeepRule) {
    const std::vector<AssetUpdateCase> cases = {
        {"yen at zero is added", {}, R"([{"asset":"jpy","onhand_amount":"0","free_amount":"0"}])", {{"JPY", 0, 0, 0}}},
        {"coin dust is not added", {}, R"([{"asset":"btc","onhand_amount":"0.000000005","free_amount":"0"}])", {}},
        {"coin above dust is added",
         {},
         R"([{"asset":"btc","onhand_amount":"0.00000002","free_amount":"0.00000001"}])",
         {{"BTC", 0.00000002, 0.00000001, 0}}},
        {"a listed coin falls to zero and keeps its pnl",
         {{"BTC", 1.5, 1.0, 12.5}},
         R"([{"asset":"btc","onhand_amount":"0","free_amount":"0"}])",
         {{"BTC", 0, 0, 12.5}}},
        {"a number is not an amount",
         {{"ETH", 2, 2, 0}},
         R"([{"asset":"eth","onhand_amount":3,"free_amount":"1"}])",
         {{"ETH", 0, 1, 0}}},
        {"unreadable text and nan count 0",
         {{"XRP", 5, 5, 0}},
         R"([{"asset":"xrp","onhand_amount":"many","free_amount":"nan"}])",
         {{"XRP", 0, 0, 0}}},
        {"elements without a currency are skipped",
         {{"JPY", 10, 10, 0}},
         R"([{"onhand_amount":"5"},{"asset":"","onhand_amount":"5"},{"asset":7,"onhand_amount":"5"},"x",)"
         R"({"asset":"jpy","onhand_amount":"11","free_amount":"9"}])",
         {{"JPY", 11, 9, 0}}},
        {"matching is exact and new entries go last",
         {{"btc", 1, 1, 0}, {"JPY", 1, 1, 0}},
         R"([{"asset":"btc","onhand_amount":"2","free_amount":"2"},{"asset":"eth","onhand_amount":"1","free_amount":"1"}])",
         {{"btc", 1, 1, 0}, {"JPY", 1, 1, 0}, {"BTC", 2, 2, 0}, {"ETH", 1, 1, 0}}},
        {"an empty list changes no entry", {{"JPY", 1, 1, 0}}, "[]", {{"JPY", 1, 1, 0}}},
        {"a value that is not a list counts as empty", {}, R"({"asset":"jpy"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvek::Shared<tolvek::EngineState> state;
        if (!c.before.empty()) state.lock()->balances[kAccount] = c.before;
        state.lock()->from_ws["other"].pos_from_ws = true;
        tolvek::log::Capture logs;
        tolvek::apply_bitbank_asset_update(state, kAccount, json::parse(c.params));

        auto g = state.lock();
        EXPECT_EQ(g->balances[kAccount], c.after);
        // The flag is set whatever the list held; the positions flag and other accounts stay.
        EXPECT_EQ(g->from_ws[kAccount], (tolvek::AccountWsFlags{true, false}));
        EXPECT_EQ(g->from_ws["other"], (tolvek::AccountWsFlags{false, true}));
        EXPECT_TRUE(logs.contains(tolvek::log::Level::debug,
                                  fmt::format("Bitbank asset_update: {} balances updated", c.after.size())));
    }
}

TEST(BitbankAssets, TheSnapshotKeepsYenAndCoinsAboveDust) {
    auto balances = tolvek::parse_bitbank_assets(
        json::parse(R"({"success":1,"data":{"assets":[{"asset":"jpy","onhand_amount":"0","free_amount":"0"},)"
                    R"({"asset":"btc","onhand_amount":"0.5","free_amount":"0.25","locked_amount":"0.25"},)"
                    R"({"asset":"xrp","onhand_amount":"0.00000001","free_amount":"0"},{"onhand_amount":"3"}]}})"));
    ASSERT_TRUE(balances) << balances.error();
    EXPECT_EQ(*balances, (std::vector<BalanceEntry>{{"JPY", 0, 0, 0}, {"BTC", 0.5, 0.25, 0}}));

    for (const char* reply : {R"({"success":1,"data":{}})", R"({"success":1,"data":{"assets":{}}})",
                              R"({"success":1,"data":[]})", R"({"success":1})"}) {
        auto missing = tolvek::parse_bitbank_assets(json::parse(reply));
        ASSERT_FALSE(missing) << reply;
        EXPECT_EQ(missing.error(), "no assets array");
    }
}

using BitbankSnapshotTest = BitbankVenueTest;

TEST_F(BitbankSnapshotTest, FetchesTheBalancesWithASignedGetAndPassesRefusalsOn) {
    venue.on_sequence(
        "GET", "/v1/user/assets",
        {Reply::json(R"({"success":1,"data":{"assets":[{"asset":"jpy","onhand_amount":"1000",)"
                     R"("free_amount":"900"}]}})"),
         Reply::json(R"({"success":1,"data":{"list":[]}})"), Reply::json(R"({"success":0,"data":{"code":20003}})")});
    auto snapshot = run(tolvek::fetch_bitbank_positions(client, kKey, kSecret));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"JPY", 1000, 900, 0}}));
    EXPECT_TRUE(snapshot->positions.empty());
    EXPECT_EQ(venue.requests("/v1/user/assets").at(0).headers.get("ACCESS-KEY"), kKey);

    auto no_list = run(tolvek::fetch_bitbank_positions(client, kKey, kSecret));
    ASSERT_FALSE(no_list);
    EXPECT_EQ(no_list.error(), "no assets array");

    auto refused = run(tolvek::fetch_bitbank_positions(client, kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitbank API error: code=20003 response={"data":{"code":20003},"success":0})");
}

}  // namespace
