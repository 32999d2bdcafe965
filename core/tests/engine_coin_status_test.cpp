/*
 * Drives tolvek::fetch_coin_status against scripted venue replies and pins the JSON it answers,
 * the requests it sends and the rows it caches. A test scripts replies on `venue`, calls status()
 * with text parameters, then checks both the answer and the recorded requests, since a request
 * that was not sent is as much a result as one that was. The row cache is reached through free
 * functions rather than through the engine, so its rows would outlive a test. The fixture
 * therefore clears it on both sides of a test, and a test that wants a second read of the venue
 * must clear or age it first.
 */
#include "engine/arms/coin_status.hpp"

#include "market_query_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using market_query_test::json_reply;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using Params = std::map<std::string, std::string>;

class CoinStatusTest : public MarketQueryTest {
protected:
    // The accounts are written under the state lock, which the guard holds until the constructor
    // ends. Key and secret derive from the id, so a request signed for acc2 carries "key-acc2" and
    // its header shows which account was used.
    CoinStatusTest() {
        tolvek::coin_status_cache::clear();
        auto guard = engine.state->lock();
        for (const char* id : {"acc1", "acc2"}) {
            tolvek::AccountCredentials account;
            account.id = id;
            account.fields = {{"api_key", std::string("key-") + id}, {"secret_key", std::string("secret-") + id}};
            guard->credentials.accounts[id] = account;
        }
    }
    ~CoinStatusTest() override { tolvek::coin_status_cache::clear(); }

    // Returns the dumped text, so a test comparing it whole also pins the order of the fields.
    std::string status(const Params& params) { return run(tolvek::fetch_coin_status(client, engine, params)).dump(); }

    void script_binance_and_bybit() {
        venue.on("GET", "/api/v3/exchangeInfo", json_reply({{"symbols", json::array({{{"symbol", "BTCUSDT"}}})}}));
        // One flag is a JSON boolean and the other is text, so withdrawals can be read as true
        // while deposits must come out as null.
        venue.on(
            "GET", "/sapi/v1/capital/config/getall",
            json_reply(json::array({{{"coin", "BTC"}, {"withdrawAllEnable", true}, {"depositAllEnable", "yes"}}})));
        venue.on("GET", "/v5/market/instruments-info",
                 json_reply({{"result", {{"list", json::array({{{"symbol", "BTCUSDT"}}})}}}}));
        // The two chains agree on withdrawals and differ on deposits. One chain at "1" is enough
        // for deposit_enabled to be true, while "0" on both makes withdraw_enabled false.
        venue.on(
            "GET", "/v5/asset/coin/query-info",
            json_reply(
                {{"retCode", 0},
                 {"result",
                  {{"rows",
                    json::array({{{"chains", json::array({{{"chainWithdraw", "0"}, {"chainDeposit", "1"}},
                                                          {{"chainWithdraw", "0"}, {"chainDeposit", "0"}}})}}})}}}}));
    }

    tolvek::Engine engine;
};

TEST_F(CoinStatusTest, PairsAccountsByPositionAndSkipsUnknownVenues) {
    script_binance_and_bybit();
    // The accounts list splits into "", "" and "acc2", matched by position to binance, foo and
    // bybit. The unknown foo gets no row but still uses up its place; if it were dropped before
    // the pairing, bybit would be left without acc2.
    const std::string answer = status({{"coin", "btc"}, {"exchanges", "binance,foo,bybit"}, {"accounts", ",,acc2"}});
    // The outer key is the id as requested, while "exchange" holds the resolved venue, here
    // binance_perp for "binance". Without an account Binance's two flags stay null, yet
    // spot_available is still known from the public listing.
    EXPECT_EQ(
        answer,
        R"({"binance":{"exchange":"binance_perp","withdraw_enabled":null,"deposit_enabled":null,"spot_available":true},)"
        R"("bybit":{"exchange":"bybit","withdraw_enabled":false,"deposit_enabled":true,"spot_available":true}})");
    EXPECT_TRUE(venue.requests("/sapi/v1/capital/config/getall").empty());
    EXPECT_EQ(venue.requests("/api/v3/exchangeInfo").at(0).query, "symbol=BTCUSDT");
    const auto signed_requests = venue.requests("/v5/asset/coin/query-info");
    ASSERT_EQ(signed_requests.size(), 1u);
    EXPECT_EQ(signed_requests[0].headers.get("X-BAPI-API-KEY").value_or(""), "key-acc2");
    EXPECT_EQ(signed_requests[0].query, "coin=BTC");
}

TEST_F(CoinStatusTest, ServesRowsFromTheCacheForFiveMinutesWhateverTheAccount) {
    script_binance_and_bybit();
    const Params first = {{"coin", "btc"}, {"exchanges", "binance_spot,bybit"}};
    const std::string without_keys = status(first);
    // Without accounts only one request per venue goes out, two in all, and this count is the
    // baseline that the cached call must not raise.
    const std::size_t asked = venue.requests().size();
    EXPECT_EQ(asked, 2u);

    // The coin differs only in case and accounts are now given, yet the rows from the first call
    // answer. The flags therefore stay as they were read without keys until the rows expire.
    const std::string with_keys =
        status({{"coin", "BTC"}, {"exchanges", "binance_spot,bybit"}, {"accounts", "acc1,acc2"}});
    EXPECT_EQ(with_keys, without_keys);
    EXPECT_EQ(venue.requests().size(), asked);

    // 301 seconds is one past the five minutes, so the next call reads the venues again, this time
    // with the accounts and their signed requests.
    tolvek::coin_status_cache::age(std::chrono::seconds(301));
    const std::string refreshed =
        status({{"coin", "BTC"}, {"exchanges", "binance_spot,bybit"}, {"accounts", "acc1,acc2"}});
    EXPECT_EQ(venue.requests("/sapi/v1/capital/config/getall").size(), 1u);
    EXPECT_EQ(venue.requests("/v5/asset/coin/query-info").size(), 1u);
    EXPECT_EQ(json::parse(refreshed)["binance_spot"]["withdraw_enabled"], true);
    EXPECT_EQ(json::parse(refreshed)["binance_spot"]["deposit_enabled"], nullptr);  // not a JSON boolean
}

TEST_F(CoinStatusTest, EmptyCoinOrExchangesAnswerAnEmptyObjectWithoutARequest) {
    EXPECT_EQ(status({{"exchanges", "binance"}}), "{}");
    EXPECT_EQ(status({{"coin", ""}, {"exchanges", "bybit"}}), "{}");
    EXPECT_EQ(status({{"coin", "BTC"}}), "{}");
    // The list is split without trimming, so " bybit" matches no venue.
    EXPECT_EQ(status({{"coin", "BTC"}, {"exchanges", " bybit"}}), "{}");  // a blank makes no venue id
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(CoinStatusTest, TheCoinCannotAddASignedParameter) {
    script_binance_and_bybit();
    // The coin is put in upper case and then percent-encoded: "btc&x=1" becomes "BTC&X=1" and then
    // "BTC%26X%3D1". Left raw, the "&" would start a second parameter in the signed query.
    status({{"coin", "btc&x=1"}, {"exchanges", "bybit,binance"}, {"accounts", "acc2,acc1"}});
    const auto bybit = venue.requests("/v5/asset/coin/query-info");
    ASSERT_EQ(bybit.size(), 1u);
    EXPECT_EQ(bybit[0].query, "coin=BTC%26X%3D1");
    const auto binance = venue.requests("/sapi/v1/capital/config/getall");
    ASSERT_EQ(binance.size(), 1u);
    // Only the part ahead of the timestamp is compared, because what follows belongs to signing
    // and not to the coin.
    EXPECT_EQ(binance[0].query.substr(0, binance[0].query.find("&timestamp=")), "coin=BTC%26X%3D1");
    EXPECT_EQ(venue.requests("/api/v3/exchangeInfo").at(0).query, "symbol=BTC%26X%3D1USDT");
}

TEST_F(CoinStatusTest, VenuesWithoutARuleKnowNothingAndAskNothing) {
    // The request names okx first but the answer lists grvt first: rows are ordered by venue id,
    // not by position in the request.
    EXPECT_EQ(status({{"coin", "BTC"}, {"exchanges", "okx,grvt"}}),
              R"({"grvt":{"exchange":"grvt","withdraw_enabled":null,"deposit_enabled":null,"spot_available":false},)"
              R"("okx":{"exchange":"okx","withdraw_enabled":null,"deposit_enabled":null,"spot_available":false}})");
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(CoinStatusTest, BitgetAndKucoinRowsFromTheirPublicCoinLists) {
    // Bitget's flags are text, and "true" and "false" are read as such. The same reply also
    // settles spot_available, as no other Bitget path is scripted.
    venue.on("GET", "/api/v2/spot/public/coins",
             json_reply({{"data", json::array({{{"coin", "ETH"},
                                                {"chains", json::array({{{"withdrawable", "true"},
                                                                         {"rechargeable", "false"}}})}}})}}));
    // KuCoin's flags count only as JSON booleans. The text "true" gives withdraw_enabled false,
    // not null as a non-boolean does for Binance.
    venue.on("GET", "/api/v2/currencies/ETH",
             json_reply({{"data",
                          {{"currency", "ETH"},
                           {"chains", json::array({{{"isWithdrawEnabled", "true"}, {"isDepositEnabled", true}}})}}}}));
    const json answer = json::parse(status({{"coin", "eth"}, {"exchanges", "bitget_uta,kucoin_perp"}}));
    EXPECT_EQ(answer["bitget_uta"], (json{{"exchange", "bitget_uta"},
                                          {"withdraw_enabled", true},
                                          {"deposit_enabled", false},
                                          {"spot_available", true}}));
    EXPECT_EQ(answer["kucoin_perp"], (json{{"exchange", "kucoin_perp"},
                                           {"withdraw_enabled", false},
                                           {"deposit_enabled", true},
                                           {"spot_available", true}}));
    EXPECT_EQ(venue.requests("/api/v2/spot/public/coins").at(0).query, "coin=ETH");

    // Clearing first makes sure the failing reply below is really asked for. A 502 with an HTML
    // body does not fail the call: the row is still returned, with null flags and spot_available
    // false.
    tolvek::coin_status_cache::clear();
    venue.on("GET", "/api/v2/spot/public/coins", testkit::Reply::text("<html>", 502));
    const json failed = json::parse(status({{"coin", "eth"}, {"exchanges", "bitget"}}));
    EXPECT_EQ(failed["bitget"], (json{{"exchange", "bitget"},
                                      {"withdraw_enabled", nullptr},
                                      {"deposit_enabled", nullptr},
                                      {"spot_available", false}}));
}

TEST_F(CoinStatusTest, TheCacheStaysBounded) {
    // Fill the cache with rows of a venue that asks nothing, then add more.
    for (std::size_t i = 0; i < tolvek::kCoinStatusCacheLimit + 3; ++i)
        status({{"coin", "C" + std::to_string(i)}, {"exchanges", "okx"}});
    EXPECT_EQ(tolvek::coin_status_cache::size(), tolvek::kCoinStatusCacheLimit);
}

}  // namespace
