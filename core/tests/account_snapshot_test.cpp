/*
 * Checks how fetch_positions turns the REST answers of a venue into one AccountSnapshot of
 * balances, positions and leverages, and how it words a failure. The first tests take the routing
 * table and the pure Binance merge alone; the others run on the Snapshots fixture, whose endpoint
 * overrides send requests to a local FakeVenue. A test registers a canned answer, calls fetch,
 * then compares the snapshot and, in some cases, the recorded request. Registering a route again
 * replaces its answer, so the order of on and fetch calls within a test matters. The expected
 * entries show venue by venue which zero amounts are dropped and which missing lists are errors.
 */
#include "engine/arms/account_snapshot.hpp"

#include "base/helpers.hpp"
#include "binance_common/account.hpp"
#include "binance_common/rest.hpp"
#include "bitbank/rest.hpp"
#include "bitopro/rest.hpp"
#include "coinw/rest.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/account.hpp"
#include "hyperliquid/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;
using Json = nlohmann::json;

// The fixture's test clock stands at this millisecond time, so the timestamp that goes into a
// signature and the stamp put on a position can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The same instant in the unsigned type, as the last value of a PositionEntry.
constexpr std::uint64_t kStamp = static_cast<std::uint64_t>(kNow);

// One account and one fake server serve the venues under test. The venues differ only by path
// prefix, so a request sent to the wrong endpoint does not match the route that the test
// registered.
class Snapshots : public ::testing::Test {
protected:
    // The fields are the union of what the tested venues read: key and secret, a passphrase, a
    // wallet address, a sub-account. The account's own exchange name stays unset, because fetch
    // passes the venue type as an argument.
    Snapshots() {
        account.id = "acc-1";
        account.fields = {{"api_key", "key-1"},
                          {"secret_key", "secret-1"},
                          {"passphrase", "p"},
                          {"wallet_address", "0xAbC"},
                          {"sub_account_id", "5"}};
    }
    // TearDown runs before the fixture's members are destroyed, so the transfers are shut down
    // while the fake venue they talk to still exists.
    void TearDown() override { net::shutdown_http_transfers(); }

    // Runs the coroutine to its end on the calling thread and gives its result. The session
    // defaults to none, which is what the venues without a login get and what one GRVT case relies
    // on.
    SnapshotResult fetch(ExchangeType venue_type, std::optional<std::string> session = std::nullopt) {
        return net::run_local(
            fetch_positions(venue_type, account, net::HttpClient(), account.id, engine, std::move(session)));
    }
    // Rebuilds the query that the venue should receive. The HMAC covers the parameters and the
    // timestamp, for example "omitZeroBalances=true&timestamp=1700000000000", and the signature is
    // appended last, outside the text it signs. Another parameter order would give another
    // signature.
    static std::string signed_query(std::string_view params) {
        const std::string unsigned_part = fmt::format("{}&timestamp={}", params, kNow);
        return unsigned_part + "&signature=" + *hmac_sha256_hex("secret-1", unsigned_part);
    }

    testkit::TestClock clock{kNow};
    // Must stay above the overrides: their initialisers call venue.url, and members are built in
    // declaration order. Destruction runs the other way round, so the overrides end before the
    // server does.
    FakeVenue venue;
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.url("/spot")};
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.url("/usdm")};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.url("/pm")};
    net::endpoints::ScopedOverride bitbank{kBitbankRestEndpoint, venue.url("/bitbank")};
    net::endpoints::ScopedOverride bitopro{kBitoproRestEndpoint, venue.url("/bitopro")};
    net::endpoints::ScopedOverride coinw{kCoinwRestEndpoint, venue.url("/coinw")};
    net::endpoints::ScopedOverride grvt{kGrvtTradesEndpoint, venue.url("/grvt")};
    net::endpoints::ScopedOverride hyperliquid{kHyperliquidApiEndpoint, venue.url("/hl")};
    // Handed to each fetch. The portfolio margin test reads it afterwards, because that venue
    // leaves its balance parts in the engine state and not in the snapshot.
    EngineStateHandle engine = std::make_shared<Shared<EngineState>>();
    AccountCredentials account;
};

// Pins for each venue which arm serves it and which credential fields that arm reads, in order.
// GRVT asks for the sub-account and Hyperliquid for the wallet address; neither lists an API key
// here.
TEST(SnapshotRouting, EveryVenueHasOneArmReadingItsFields) {
    const std::vector<std::string_view> key_secret{"api_key", "secret_key"};
    const std::vector<std::string_view> with_passphrase{"api_key", "secret_key", "passphrase"};
    struct Row {
        ExchangeType exchange;
        AccountSnapshotArm arm;
        std::vector<std::string_view> fields;
    };
    const std::vector<Row> rows = {
        {ExchangeType::Grvt, AccountSnapshotArm::Grvt, {"sub_account_id"}},
        {ExchangeType::Bitget, AccountSnapshotArm::Bitget, with_passphrase},
        {ExchangeType::BitgetUta, AccountSnapshotArm::BitgetUta, with_passphrase},
        {ExchangeType::Bybit, AccountSnapshotArm::Bybit, key_secret},
        {ExchangeType::BinancePerp, AccountSnapshotArm::BinanceUsdm, key_secret},
        {ExchangeType::BinanceSpot, AccountSnapshotArm::BinanceSpot, key_secret},
        {ExchangeType::BitoPro, AccountSnapshotArm::BitoPro, key_secret},
        {ExchangeType::Bitbank, AccountSnapshotArm::Bitbank, key_secret},
        {ExchangeType::Hyperliquid, AccountSnapshotArm::Hyperliquid, {"wallet_address"}},
        {ExchangeType::Okx, AccountSnapshotArm::Okx, with_passphrase},
        {ExchangeType::KucoinPerp, AccountSnapshotArm::Kucoin, with_passphrase},
        {ExchangeType::BinanceJapan, AccountSnapshotArm::BinanceSpot, key_secret},
        {ExchangeType::BinancePm, AccountSnapshotArm::BinancePm, key_secret},
        {ExchangeType::CoinW, AccountSnapshotArm::CoinW, key_secret},
        {ExchangeType::BingX, AccountSnapshotArm::BingX, key_secret},
    };
    // A venue added to ExchangeType without a row here stops the test at this line, before the
    // loop could pass over it unnoticed.
    ASSERT_EQ(rows.size(), ExchangeType::count);
    for (const Row& row : rows) {
        EXPECT_EQ(account_snapshot_arm(row.exchange), row.arm) << row.exchange.as_str();
        EXPECT_EQ(account_snapshot_fields(row.exchange), row.fields) << row.exchange.as_str();
    }
    // Looks at the table from the other side. An arm listed twice makes insert return false, and
    // the venue lists together must add up to the number of venues. Counting rows would not do:
    // BinanceSpot and BinanceJapan share one arm, so there are fewer arms than venues.
    std::set<AccountSnapshotArm> arms;
    std::size_t venues = 0;
    for (const AccountSnapshotRow& row : account_snapshot_arms()) {
        EXPECT_TRUE(arms.insert(row.arm).second);
        EXPECT_NE(row.task, nullptr);
        venues += row.venues.size();
    }
    EXPECT_EQ(venues, ExchangeType::count);
}

// Covers the four combinations of two reads that may each fail. With both failing the position
// error is reported and the balance error is lost; with one failing its own text comes through
// unchanged.
TEST(BinanceSnapshotBody, ThePositionReadIsLookedAtFirst) {
    BinancePositionRead read;
    read.positions = {PositionEntry{"BTCUSDT", "long", "crossed", 1, 100, 0, 0, 5, 0, 1}};
    // ETHUSDT has a leverage but no open position. The merge must keep it, since the leverage map
    // is compared whole and is not cut down to the symbols held.
    read.leverages = {{"BTCUSDT", 5}, {"ETHUSDT", 10}};
    const std::vector<BalanceEntry> balances = {{"USDT", 105, 90, 5}};
    struct Case {
        BinanceBalanceResult balances;
        BinancePositionResult positions;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {std::unexpected(std::string("balance failed")), std::unexpected(std::string("positions failed")),
         "positions failed"},
        {std::unexpected(std::string("balance failed")), read, "balance failed"},
        {balances, std::unexpected(std::string("positions failed")), "positions failed"},
        {balances, read, ""},
    };
    for (const Case& c : cases) {
        auto snapshot = binance_account_snapshot(BinanceAccountReads(c.balances, c.positions));
        if (!c.error.empty()) {
            ASSERT_FALSE(snapshot);
            EXPECT_EQ(snapshot.error(), c.error);
            continue;
        }
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->balances, balances);
        EXPECT_EQ(snapshot->positions, read.positions);
        EXPECT_EQ(snapshot->symbol_leverages, read.leverages);
    }
}

// Both venues read the same endpoint and must send the same signed query. Equity is free plus
// locked, 0.5 + 0.25 = 0.75 for BTC, while the available amount is the free part, 0.5. ETH is
// dropped although the answer contains it, so the filter does not depend on the venue obeying
// omitZeroBalances. An entry without an asset name is kept under an empty currency.
TEST_F(Snapshots, BinanceSpotAndJapanReadTheSpotAccountWithoutZeroBalances) {
    venue.on("GET", "/spot/api/v3/account", Reply::json(R"({"balances":[{"asset":"BTC","free":"0.5","locked":"0.25"},
                                         {"asset":"ETH","free":"0","locked":"0"},
                                         {"free":"1","locked":"0"}]})"));
    for (ExchangeType exchange : {ExchangeType::BinanceSpot, ExchangeType::BinanceJapan}) {
        // Without this the second venue would see the first one's request as well, and the count
        // of one below would fail.
        venue.clear_requests();
        auto snapshot = fetch(exchange);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"BTC", 0.75, 0.5, 0}, {"", 1, 1, 0}}));
        EXPECT_TRUE(snapshot->positions.empty());
        EXPECT_TRUE(snapshot->symbol_leverages.empty());
        const auto requests = venue.requests("/spot/api/v3/account");
        ASSERT_EQ(requests.size(), 1u) << exchange.as_str();
        EXPECT_EQ(requests[0].query, signed_query("omitZeroBalances=true"));
        EXPECT_EQ(requests[0].headers.get("X-MBX-APIKEY"), "key-1");
    }
    // An account answer without a balances list gives an empty snapshot, not an error.
    venue.on("GET", "/spot/api/v3/account", Reply::json(R"({"canTrade":true})"));
    EXPECT_EQ(fetch(ExchangeType::BinanceJapan).value(), AccountSnapshot{});
    // The error text is built from the code and msg of the body; the HTTP status 401 does not
    // appear in it.
    venue.on("GET", "/spot/api/v3/account", Reply::json(R"({"code":-2015,"msg":"Invalid API-key"})", 401));
    EXPECT_EQ(fetch(ExchangeType::BinanceSpot).error(), "Binance API error: code=-2015 msg=Invalid API-key");
}

// Three amounts show the filter: yen stays even at 0, 0.00000001 BTC is dropped as dust, and
// 0.00000002 ETH is kept. Currency names come out in upper case.
TEST_F(Snapshots, BitbankKeepsTheYenAtZeroAndNeedsTheAssetList) {
    venue.on("GET", "/bitbank/user/assets", Reply::json(R"({"success":1,"data":{"assets":[
                 {"asset":"jpy","onhand_amount":"0","free_amount":"0"},
                 {"asset":"btc","onhand_amount":"0.00000001","free_amount":"0"},
                 {"asset":"eth","onhand_amount":"0.00000002","free_amount":"0.00000001"}]}})"));
    auto snapshot = fetch(ExchangeType::Bitbank);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"JPY", 0, 0, 0}, {"ETH", 2e-8, 1e-8, 0}}));
    EXPECT_TRUE(snapshot->positions.empty());

    // Here a missing list is an error, unlike on Binance spot: an empty snapshot would look like
    // an account that holds nothing.
    venue.on("GET", "/bitbank/user/assets", Reply::json(R"({"success":1,"data":{}})"));
    EXPECT_EQ(fetch(ExchangeType::Bitbank).error(), "no assets array");
}

// Follows one GRVT call from the session cookie to the merged lists and the recorded rate limit,
// then goes through the sparse answers.
TEST_F(Snapshots, GrvtSendsTheSessionAndReadsTheSummary) {
    // The realised figure of a position is profit minus funding: 3 - 1 = 2 for BTC, and 7 - 0.5 =
    // 6.5 for SOL, where rp and cr would have given 100 - 100 = 0. The sign of size gives the
    // side, so -0.5 becomes a short of 0.5. The ETH balance and the ETH position are zero and
    // vanish.
    auto answer = Reply::json(R"({"result":{
        "spot_balances":[{"currency":"USDT","balance":"10"},{"currency":"ETH","balance":"0"},
                         {"currency":"BTC","balance":"0.5"}],
        "total_equity":"100","available_balance":"80","unrealized_pnl":"5",
        "positions":[
            {"instrument":"BTC_USDT_Perp","size":"-0.5","entry_price":"60000","unrealized_pnl":"12",
             "rp":"3","cr":"1","leverage":"10","liquidation_price":"90000"},
            {"instrument":"ETH_USDT_Perp","size":"0"},
            {"instrument":"SOL_USDT_Perp","size":"2","realized_pnl":"7","cumulative_realized_funding_payment":"0.5",
             "rp":"100","cr":"100","entry_price":100}]}})");
    // Venue limit headers on the answer; the loop further down checks that they were noted.
    answer.headers.add("x-ratelimit-limit", "50");
    answer.headers.add("x-ratelimit-remaining", "49");
    venue.on("POST", "/grvt/full/v1/account_summary", answer);
    auto snapshot = fetch(ExchangeType::Grvt, "sess-9");
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The settlement account's figures replace the spot USDT amount: one entry, not two.
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 100, 80, 5}, {"BTC", 0.5, 0.5, 0}}));
    EXPECT_EQ(snapshot->positions,
              (std::vector<PositionEntry>{{"BTC_USDT_Perp", "short", "crossed", 0.5, 60000, 12, 2, 10, 90000, kStamp},
                                          // Numbers sent as JSON numbers read as 0; the long keys win over rp and cr.
                                          {"SOL_USDT_Perp", "long", "crossed", 2, 0, 0, 6.5, 0, 0, kStamp}}));
    const auto requests = venue.requests("/grvt/full/v1/account_summary");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Cookie"), "gravity=sess-9");
    // The sub-account goes out as a text, "5", and is the whole body.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"sub_account_id", "5"}}));
    // Starts as false, so the check also fails when no usage was recorded at all. The usage is
    // filed under "/api/v1/account_summary", although the request itself went to the "/full" path.
    bool recorded = false;
    for (const auto& usage : rate_limit_snapshot(grvt_rate_limits()))
        if (usage.endpoint == "/api/v1/account_summary") recorded = usage.limit == 50 && usage.remaining == 49;
    EXPECT_TRUE(recorded);

    // No session: the request still goes out, with an empty cookie value. A settle currency without
    // a spot entry is appended; an equity of 0 writes nothing.
    venue.clear_requests();
    venue.on("POST", "/grvt/full/v1/account_summary",
             Reply::json(R"({"result":{"total_equity":"50","available_balance":"40","settle_currency":"USDC"}})"));
    EXPECT_EQ(fetch(ExchangeType::Grvt).value().balances, (std::vector<BalanceEntry>{{"USDC", 50, 40, 0}}));
    EXPECT_EQ(venue.requests("/grvt/full/v1/account_summary").at(0).headers.get("Cookie"), "gravity=");
    venue.on("POST", "/grvt/full/v1/account_summary", Reply::json(R"({"result":{"total_equity":"0"}})"));
    EXPECT_EQ(fetch(ExchangeType::Grvt).value(), AccountSnapshot{});
    // An answer without a result object also reads as an empty snapshot and not as a failure.
    venue.on("POST", "/grvt/full/v1/account_summary", Reply::json("{}"));
    EXPECT_EQ(fetch(ExchangeType::Grvt).value(), AccountSnapshot{});
}

// The words matter to another part of the engine: the poller finds a refused session by looking
// for marks such as "401" or "Unauthorized" in this text. Both 401 and 403 therefore give
// "Unauthorized" and leave out the body, while other statuses quote up to 200 bytes of it.
TEST_F(Snapshots, GrvtRefusalsAreWordedForTheSessionCheck) {
    const std::string body300(300, 'x');
    // 199 bytes and then a two-byte character: the cut backs off to the character boundary.
    const std::string split = std::string(199, 'y') + "\u00e9" + std::string(50, 'z');
    struct Case {
        Reply reply;
        // Empty means that only the prefix is compared, because the rest of the message is the
        // JSON parser's own wording.
        std::string error;
    };
    const std::vector<Case> cases = {
        {Reply::text("denied", 403), "GRVT account_summary: 403 Unauthorized"},
        {Reply::text("", 401), "GRVT account_summary: 401 Unauthorized"},
        {Reply::text(body300, 500), "GRVT account_summary: HTTP 500 \u2014 " + body300.substr(0, 200)},
        {Reply::text(split, 502), "GRVT account_summary: HTTP 502 \u2014 " + std::string(199, 'y')},
        {Reply::text("not json", 200), ""},
    };
    for (const Case& c : cases) {
        venue.on("POST", "/grvt/full/v1/account_summary", c.reply);
        auto snapshot = fetch(ExchangeType::Grvt, "s");
        ASSERT_FALSE(snapshot) << c.reply.status;
        if (c.error.empty())
            EXPECT_TRUE(snapshot.error().starts_with("error decoding response body: ")) << snapshot.error();
        else
            EXPECT_EQ(snapshot.error(), c.error);
    }
}

// Where a snapshot needs several reads, the error reported depends on the order in which the
// results are looked at. Each half lets both reads fail first, then repairs the one that was
// reported, so that the other error comes up.
TEST_F(Snapshots, ConnectorListsFailTheCallInTheirOrder) {
    // Portfolio margin looks at the position read first.
    venue.on("GET", "/pm/papi/v1/balance", Reply::json(R"({"code":-1001,"msg":"balance down"})"));
    venue.on("GET", "/pm/papi/v1/um/positionRisk", Reply::json(R"({"code":-1002,"msg":"risk down"})"));
    // Answers properly throughout, so that the two failing reads alone decide the outcome.
    venue.on("GET", "/pm/papi/v1/um/account", Reply::json(R"({"positions":[]})"));
    EXPECT_EQ(fetch(ExchangeType::BinancePm).error(), "Binance API error: code=-1002 msg=risk down");
    venue.on("GET", "/pm/papi/v1/um/positionRisk", Reply::json("[]"));
    EXPECT_EQ(fetch(ExchangeType::BinancePm).error(), "Binance API error: code=-1001 msg=balance down");

    // CoinW looks at the balance read first; either one failing fails the call.
    const std::string assets = "/coinw/v1/perpum/account/getUserAssets";
    const std::string positions = "/coinw/v1/perpum/positions/all";
    venue.on("GET", assets, Reply::json(R"({"code":9001,"msg":"assets down"})"));
    venue.on("GET", positions, Reply::json(R"({"code":9002,"msg":"positions down"})"));
    auto both = fetch(ExchangeType::CoinW);
    ASSERT_FALSE(both);
    // Looks for the venue's message inside the error and so leaves the wording around it open.
    EXPECT_NE(both.error().find("assets down"), std::string::npos) << both.error();
    venue.on("GET", assets, Reply::json(R"({"code":0,"data":{"availableMargin":"10","availableUsdt":"8"}})"));
    auto positions_only = fetch(ExchangeType::CoinW);
    ASSERT_FALSE(positions_only);
    EXPECT_NE(positions_only.error().find("positions down"), std::string::npos) << positions_only.error();
    // Now both reads succeed. The balance comes from the assets answer: availableMargin 10 becomes
    // the equity and availableUsdt 8 the available amount.
    venue.on("GET", positions, Reply::json(R"({"code":0,"data":[]})"));
    auto fine = fetch(ExchangeType::CoinW);
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->balances, (std::vector<BalanceEntry>{{"USDT", 10, 8, 0}}));
}

// Joins three answers. The USDT equity is the wallet balance plus the open profit, 100 + 5 = 105,
// with the profit given again as the entry's last value. The liquidation price is found in the
// position risk answer only.
TEST_F(Snapshots, PortfolioMarginKeepsItsPartsAndGivesItsLeverageMap) {
    venue.on("GET", "/pm/papi/v1/balance",
             Reply::json(R"([{"asset":"USDT","crossMarginFree":"0","crossMarginLocked":"0",
                              "umWalletBalance":"100","umUnrealizedPNL":"5","cmWalletBalance":"0",
                              "cmUnrealizedPNL":"0"}])"));
    venue.on("GET", "/pm/papi/v1/um/positionRisk",
             Reply::json(R"([{"symbol":"BTCUSDT","positionAmt":"0.1","entryPrice":"60000","unRealizedProfit":"5",
                              "leverage":"20","liquidationPrice":"40000","updateTime":1}])"));
    venue.on("GET", "/pm/papi/v1/um/account", Reply::json(R"({"positions":[{"symbol":"BTCUSDT","leverage":"20"}]})"));
    auto snapshot = fetch(ExchangeType::BinancePm);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 105, 0, 5}}));
    ASSERT_EQ(snapshot->positions.size(), 1u);
    EXPECT_EQ(snapshot->positions[0].liquidation_price, 40000);
    EXPECT_EQ(snapshot->symbol_leverages, (std::map<std::string, double>{{"BTCUSDT", 20}}));
    // The second effect of this fetch: the parts behind the 105 are stored per account id and
    // asset in the engine state, outside the returned snapshot.
    EXPECT_TRUE(engine->lock()->binance_pm_balance_parts["acc-1"].contains("USDT"));
}

// Zero amounts stay in the list, unlike on Binance spot, and names are put in upper case. Equity
// is the full amount, 0.5 BTC, and 0.4 of it is available. An answer without data is an error.
TEST_F(Snapshots, BitoproGivesBalancesOnly) {
    venue.on("GET", "/bitopro/accounts/balance",
             Reply::json(R"({"data":[{"currency":"twd","amount":"0","available":"0"},
                                     {"currency":"btc","amount":"0.5","available":"0.4"}]})"));
    auto snapshot = fetch(ExchangeType::BitoPro);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"TWD", 0, 0, 0}, {"BTC", 0.5, 0.4, 0}}));
    EXPECT_TRUE(snapshot->positions.empty());
    venue.on("GET", "/bitopro/accounts/balance", Reply::json("{}"));
    EXPECT_EQ(fetch(ExchangeType::BitoPro).error(), "no data array in balance response");
}

// Compares the routed result with a direct call of the connector, so that anything the routing
// added or folded a second time would show up as a difference.
TEST_F(Snapshots, HyperliquidComesBackAsTheConnectorBuiltIt) {
    // Both reads are POSTs to the same path and differ only in the type field of the body, so one
    // handler has to tell them apart. A type other than clearinghouseState gets the spot balances.
    venue.on("POST", "/hl/info", [](const testkit::RecordedRequest& request) {
        const std::string type = Json::parse(request.body).value("type", "");
        if (type == "clearinghouseState")
            return Reply::json(R"({"marginSummary":{"accountValue":"100","totalRawUsd":"90"},"assetPositions":[
                {"type":"oneWay","position":{"coin":"ETH","szi":"-0.5","entryPx":"3000","unrealizedPnl":"1",
                 "leverage":{"type":"cross","value":5}}}]})");
        return Reply::json(R"({"balances":[{"coin":"USDC","hold":"0","total":"10","entryNtl":"0"},
                                           {"coin":"HYPE","hold":"1","total":"3","entryNtl":"12"}]})");
    });
    auto snapshot = fetch(ExchangeType::Hyperliquid);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto direct = net::run_local(fetch_hyperliquid_positions(net::HttpClient(), "0xAbC"));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*snapshot, *direct);
    // Lists the names alone, to show that USDC appears once although both answers carry funds, and
    // that the spot coin gets its "_SPOT" suffix a single time.
    std::vector<std::string> currencies;
    for (const auto& b : snapshot->balances) currencies.push_back(b.currency);
    EXPECT_EQ(currencies, (std::vector<std::string>{"USDC", "HYPE_SPOT"}));  // one fold, not two
    ASSERT_EQ(snapshot->positions.size(), 1u);
    EXPECT_EQ(snapshot->positions[0].side, "short");
}

}  // namespace
