#include "bitopro/account.hpp"

#include "bitopro_test_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitopro_test::BitoproVenueTest;
using bitopro_test::kGetPayload;
using bitopro_test::kKey;
using bitopro_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::BalanceEntry;

struct BalanceCase {
    const char* name;
    const char* element;                // one element of `data`
    std::optional<BalanceEntry> entry;  // none: left out
};

TEST(BitoproBalances, EachElementIsMappedAndKeptByItsCurrencyOrAmount) {
    const std::vector<BalanceCase> cases = {
        {"twd zero is kept", R"({"currency":"twd","amount":"0","available":"0"})", BalanceEntry{"TWD", 0, 0, 0}},
        {"exactly dust is skipped", R"({"currency":"btc","amount":"0.00000001","available":"0.00000001"})",
         std::nullopt},
        {"just above dust is kept", R"({"currency":"btc","amount":"0.00000002","available":"0"})",
         BalanceEntry{"BTC", 0.00000002, 0, 0}},
        {"upper-cased", R"({"currency":"usdt","amount":"12.5","available":"10"})", BalanceEntry{"USDT", 12.5, 10, 0}},
        {"exponent", R"({"currency":"eth","amount":"1.5e-3","available":"-1"})", BalanceEntry{"ETH", 0.0015, -1, 0}},
        {"amount as a number reads 0", R"({"currency":"eth","amount":5,"available":"5"})", std::nullopt},
        {"twd amount as a number is kept at 0", R"({"currency":"TWD","amount":5,"available":"5"})",
         BalanceEntry{"TWD", 0, 5, 0}},
        {"no currency keeps an empty one", R"({"amount":"5","available":"4"})", BalanceEntry{"", 5, 4, 0}},
        {"currency not a text", R"({"currency":7,"amount":"5","available":"4"})", BalanceEntry{"", 5, 4, 0}},
        {"available unreadable reads 0", R"({"currency":"sol","amount":"3","available":"n/a"})",
         BalanceEntry{"SOL", 3, 0, 0}},
        {"infinite amount is no amount", R"({"currency":"sol","amount":"inf","available":"1"})", std::nullopt},
        {"unparsable amount", R"({"currency":"sol","amount":"1,5","available":"1"})", std::nullopt},
        {"element not an object", R"("btc")", std::nullopt},
    };
    for (const auto& c : cases) {
        const json reply = json::parse(fmt::format(R"({{"data":[{}]}})", c.element));
        auto out = tolvek::bitopro_balances_from_reply(reply);
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        if (c.entry) {
            ASSERT_EQ(out->size(), 1u) << c.name;
            EXPECT_EQ((*out)[0], *c.entry) << c.name;
        } else {
            EXPECT_TRUE(out->empty()) << c.name;
        }
    }
}

TEST(BitoproBalances, TheAnswersOrderIsKeptAndAnAnswerWithoutDataFails) {
    const json reply = json::parse(R"({"data":[
        {"currency":"usdt","amount":"1","available":"1"},
        {"currency":"ada","amount":"0","available":"0"},
        {"currency":"twd","amount":"100","available":"90"},
        {"currency":"btc","amount":"0.5","available":"0.25"}]})");
    const std::vector<BalanceEntry> expected = {{"USDT", 1, 1, 0}, {"TWD", 100, 90, 0}, {"BTC", 0.5, 0.25, 0}};
    EXPECT_EQ(tolvek::bitopro_balances_from_reply(reply).value(), expected);
    EXPECT_TRUE(tolvek::bitopro_balances_from_reply(json::parse(R"({"data":[]})")).value().empty());

    for (const char* body : {R"({})", R"({"data":{}})", R"({"data":"x"})", R"({"data":null})", R"([])"}) {
        auto out = tolvek::bitopro_balances_from_reply(json::parse(body));
        ASSERT_FALSE(out) << body;
        EXPECT_EQ(out.error(), "no data array in balance response") << body;
    }
}

using BitoproBalanceFetchTest = BitoproVenueTest;

TEST_F(BitoproBalanceFetchTest, OneSignedGetOfTheBalancePath) {
    venue.on("GET", "/v3/accounts/balance",
             Reply::json(R"({"data":[{"currency":"twd","amount":"0","available":"0"},)"
                         R"({"currency":"btc","amount":"0.00000001","available":"0"}]})"));
    auto out = run(tolvek::fetch_bitopro_balances(client, kKey, kSecret));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (std::vector<BalanceEntry>{{"TWD", 0, 0, 0}}));
    const auto requests = venue.requests("/v3/accounts/balance");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("X-BITOPRO-PAYLOAD"), kGetPayload);

    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"error":"x"})"));
    auto refused = run(tolvek::fetch_bitopro_balances(client, kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BitoPro API error: x");

    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"error":null})"));
    auto no_data = run(tolvek::fetch_bitopro_balances(client, kKey, kSecret));
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error(), "no data array in balance response");
}

}  // namespace
