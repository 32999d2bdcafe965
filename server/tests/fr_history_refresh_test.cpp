// The symbol refresh of the funding-rate history against one stand-in per venue and a real history
// database file: which canonical symbols each venue's list gives, the cross-listing rule of the
// five funding boards, what a failing board or registration leaves behind, and the three
// single-venue instrument lists.
#include "fr_history/symbol_refresh.hpp"
#include "fr_history_fakes.hpp"

#include "base/log.hpp"
#include "binance/market.hpp"
#include "net/async.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using testkit::Reply;
using tolvek::net::run_local;
namespace fr = tolvek::fr_history;
using Json = nlohmann::json;
using Symbols = std::vector<std::string>;

// What the five funding boards list, in each venue's own symbol form (Hyperliquid: universe
// elements).
struct BoardLists {
    Symbols bybit, bitget, binance, kucoin;
    // Starts as an empty array because a default Json is null, and a test that leaves this board
    // out must still send "universe":[] in the reply.
    Json hyperliquid = Json::array();
};

// Copies the extra fields into a row per symbol and then sets the symbol. For example ETHUSDT with
// lastFundingRate 0.0001 gives [{"lastFundingRate":"0.0001","symbol":"ETHUSDT"}].
Json rows_of(const Symbols& symbols, const Json& extra = Json::object()) {
    Json rows = Json::array();
    for (const auto& s : symbols) {
        Json row = extra;
        row["symbol"] = s;
        rows.push_back(row);
    }
    return rows;
}

struct FrRefresh : testing::Test {
    testkit::TempDir dir;
    std::shared_ptr<tolvek::FrHistoryDb> db = *tolvek::open_fr_history_db(dir / "fr_history.db");
    fr_fakes::SeparateVenues venues;
    tolvek::log::Capture logs;
    tolvek::FrHistoryContext ctx = fr_fakes::fast_context();

    // The funding-info cache lives outside the fixture, so it is emptied on both sides of a test.
    // Otherwise one test's Binance settings could answer for the next and hide a request.
    FrRefresh() { tolvek::binance_funding_info_cache::clear(); }
    ~FrRefresh() override { tolvek::binance_funding_info_cache::clear(); }

    // Installs a good answer for the routes the refresh of the five boards reads. Calling it again
    // puts back an answer that a test has replaced, which the failure cases rely on.
    void serve(const BoardLists& b) {
        venues.bybit.on("GET", "/v5/market/tickers",
                        Reply::json(Json{{"retCode", 0}, {"result", {{"list", rows_of(b.bybit)}}}}.dump()));
        // An empty instrument list is enough for symbols to be registered, but the answer must
        // still decode: a broken one fails the whole refresh.
        venues.bybit.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
        venues.bitget.on("GET", "/api/v2/mix/market/current-fund-rate",
                         Reply::json(Json{{"code", "00000"}, {"data", rows_of(b.bitget)}}.dump()));
        venues.bitget.on("GET", "/api/v2/mix/market/tickers", Reply::json(R"({"code":"00000","data":[]})"));
        venues.binance.on("GET", "/fapi/v1/premiumIndex",
                          Reply::json(rows_of(b.binance, {{"lastFundingRate", "0.0001"}}).dump()));
        venues.binance.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));
        venues.binance.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json("[]"));
        venues.kucoin.on(
            "GET", "/api/v1/contracts/active",
            Reply::json(Json{{"code", "200000"}, {"data", rows_of(b.kucoin, {{"status", "Open"}})}}.dump()));
        venues.kucoin.on("GET", "/api/v1/allTickers", Reply::json(R"({"code":"200000","data":[]})"));
        // Builds one context per universe element, as the two arrays of this reply run in
        // parallel. The parentheses matter: they select the count-and-value constructor, while
        // braces would make a two-element array.
        const Json contexts(b.hyperliquid.size(), Json{{"funding", "0.0001"}});
        venues.hyperliquid.on("POST", "/info",
                              Reply::json(Json::array({Json{{"universe", b.hyperliquid}}, contexts}).dump()));
    }

    // Runs the asynchronous refresh to its end and hands back its result, so the tests can stay
    // plain synchronous code.
    std::expected<void, std::string> refresh() { return run_local(fr::refresh_history_symbols(ctx, db)); }

    // Reads the symbols back from the sync-state rows, in the order the database returns them; the
    // expected lists below are written in that order. A read error fails the test and gives an
    // empty list.
    Symbols registered(const std::string& venue) {
        auto rows = db->sync_states(venue);
        EXPECT_TRUE(rows.has_value());
        Symbols out;
        if (rows)
            for (const auto& row : *rows) out.push_back(row.symbol);
        return out;
    }
    // The keys are the venue names as stored, so Bitget is bitget_uta and Binance is binance_perp.
    // A venue without rows still gets an entry, which is why expected maps must spell out empty
    // lists.
    std::map<std::string, Symbols> all_five() {
        std::map<std::string, Symbols> out;
        for (const char* v : {"bybit", "bitget_uta", "binance_perp", "kucoin", "hyperliquid"}) out[v] = registered(v);
        return out;
    }
};

TEST_F(FrRefresh, ASymbolIsRegisteredWhereAnotherOfTheFiveListsItToo) {
    BoardLists b;
    // BTCUSDT has no literal twin on another board: it matches KuCoin's XBTUSDTM and Hyperliquid's
    // BTC once those are turned into the canonical form. SOLUSDT is matched by Bitget.
    b.bybit = {"BTCUSDT", "ONLYBYBITUSDT", "SOLUSDT"};
    b.bitget = {"SOLUSDT"};
    // The trailing M goes and a leading XBT becomes BTC, so XBTDOMUSDTM turns into BTCDOMUSDT and
    // meets Binance's symbol. ETHUSDCM is not a USDT contract and yields no symbol.
    b.kucoin = {"XBTUSDTM", "ETHUSDTM", "ETHUSDCM", "XBTDOMUSDTM"};
    b.binance = {"ETHUSDT", "BTCDOMUSDT"};
    // kPEPE and kPEPEUSDT both give kPEPEUSDT, yet two entries of one venue do not make a
    // cross-listing. A name that is not text is passed over without failing the refresh, and
    // isDelisted false counts as listed.
    b.hyperliquid = Json::parse(R"([{"name":"ETH"},{"name":"kPEPE"},{"name":"kPEPEUSDT"},
        {"name":"SOL","isDelisted":true},{"name":7},{"name":"BTC","isDelisted":false}])");
    serve(b);
    // OKX is registered first, so its ONLYBYBITUSDT row is already in the database when the five
    // are refreshed. That shows stored rows of other venues do not count towards the rule either.
    venues.okx.on("GET", "/api/v5/public/instruments",
                  Reply::json(R"({"code":"0","data":[{"instId":"ONLYBYBIT-USDT-SWAP","settleCcy":"USDT"}]})"));
    ASSERT_TRUE(run_local(fr::refresh_okx_symbols(ctx, db)));
    ASSERT_TRUE(refresh());

    const std::map<std::string, Symbols> expected = {
        {"bybit", {"BTCUSDT", "SOLUSDT"}},  // ONLYBYBITUSDT: OKX does not count
        {"bitget_uta", {"SOLUSDT"}},
        {"binance_perp", {"BTCDOMUSDT", "ETHUSDT"}},
        {"kucoin", {"BTCDOMUSDT", "BTCUSDT", "ETHUSDT"}},  // XBT turned BTC; the USDC contract gives nothing
        {"hyperliquid", {"BTCUSDT", "ETHUSDT"}},           // delisted SOL and the kPEPE pair nobody else lists left out
    };
    EXPECT_EQ(all_five(), expected);
    const std::string complete =
        "[fr-history][backfill] symbol refresh complete: bybit=2 bitget=1 binance=2 kucoin=3 hyperliquid=2";
    EXPECT_EQ(logs.count(complete), 1u);

    // Unchanged lists: the same numbers again, although nothing new is inserted.
    ASSERT_TRUE(refresh());
    EXPECT_EQ(logs.count(complete), 2u);
    EXPECT_EQ(all_five(), expected);
    // Each board was read once per refresh, Binance with its funding settings and book tickers.
    EXPECT_EQ(venues.bybit.requests("/v5/market/tickers").size(), 2u);
    EXPECT_EQ(venues.bybit.requests("/v5/market/tickers")[0].query, "category=linear");
    EXPECT_EQ(venues.bybit.requests("/v5/market/instruments-info")[0].query, "category=linear&limit=1000");
    EXPECT_EQ(venues.bitget.requests("/api/v2/mix/market/current-fund-rate")[0].query, "productType=USDT-FUTURES");
    EXPECT_EQ(venues.binance.requests("/fapi/v1/ticker/bookTicker").size(), 2u);
    // Compared as parsed JSON, so spacing in the request body does not matter.
    EXPECT_EQ(Json::parse(venues.hyperliquid.requests("/info")[0].body), Json({{"type", "metaAndAssetCtxs"}}));
}

TEST_F(FrRefresh, AHyperliquidNameEndingInUsdtStaysAsItIs) {
    BoardLists b;
    b.bybit = {"kPEPEUSDT"};
    // USDT is appended when the name lacks it, so the first entry is not turned into
    // kPEPEUSDTUSDT. Both entries end as the same symbol, which is registered once, with its small
    // k kept.
    b.hyperliquid = Json::parse(R"([{"name":"kPEPEUSDT"},{"name":"kPEPE"}])");
    serve(b);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(registered("hyperliquid"), (Symbols{"kPEPEUSDT"}));
    EXPECT_EQ(registered("bybit"), (Symbols{"kPEPEUSDT"}));
}

TEST_F(FrRefresh, AFailingBoardRegistersNothingOfTheFiveButATickerListOfBitgetIsNotNeeded) {
    // BTC is listed on all five boards, so it would be registered everywhere if the refresh went
    // ahead. Empty tables after a failure therefore show that writing waits until the boards have
    // been read.
    BoardLists b;
    b.bybit = {"BTCUSDT"};
    b.bitget = {"BTCUSDT"};
    b.binance = {"BTCUSDT"};
    b.kucoin = {"XBTUSDTM"};
    b.hyperliquid = Json::parse(R"([{"name":"BTC"}])");

    struct Case {
        const char* what;
        std::function<void(fr_fakes::SeparateVenues&)> break_it;
        const char* error;  // a fragment of the refresh's error
    };
    // The HTML and plain-text replies fail at decoding, so the error speaks of the body. The
    // Hyperliquid cases go one check deeper at a time: a reply of one element, then two elements
    // without a universe, then a universe whose contexts are an object instead of an array.
    const std::vector<Case> cases = {
        {"Binance book tickers",
         [](auto& v) { v.binance.on("GET", "/fapi/v1/ticker/bookTicker", Reply::text("<html>", 502)); },
         "error decoding response body"},
        {"Bybit instruments",
         [](auto& v) { v.bybit.on("GET", "/v5/market/instruments-info", Reply::text("down", 503)); },
         "error decoding response body"},
        {"KuCoin envelope",
         [](auto& v) {
             // A well-formed answer that carries the failure in its code field: anything but the
             // success code 200000 has to stop the refresh.
             v.kucoin.on("GET", "/api/v1/contracts/active", Reply::json(R"({"code":"400100","msg":"no"})"));
         },
         "KuCoin API error: code=400100 msg=no"},
        {"Hyperliquid shape",
         [](auto& v) { v.hyperliquid.on("POST", "/info", Reply::json(R"([{"universe":[{"name":"BTC"}]}])")); },
         "metaAndAssetCtxs: expected 2 elements"},
        {"Hyperliquid universe", [](auto& v) { v.hyperliquid.on("POST", "/info", Reply::json(R"([{}, []])")); },
         "Hyperliquid meta: no universe array"},
        {"Hyperliquid contexts",
         [](auto& v) { v.hyperliquid.on("POST", "/info", Reply::json(R"([{"universe":[]}, {}])")); },
         "Hyperliquid: assetCtxs not an array"},
    };
    for (const Case& c : cases) {
        // Undoes the previous round's broken reply, so that a single fault is active in each
        // round.
        serve(b);
        c.break_it(venues);
        auto result = refresh();
        ASSERT_FALSE(result) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
        // The database is shared by the rounds, so a row written in one of them would also show up
        // in those that follow.
        for (const auto& [venue, symbols] : all_five()) EXPECT_TRUE(symbols.empty()) << c.what << " " << venue;
    }
    EXPECT_FALSE(logs.contains("symbol refresh complete"));

    // The successful refresh has to come after the loop, because the rows it leaves would break
    // the emptiness checks. Here Bitget's funding list still answers and just its tickers fail.
    serve(b);
    venues.bitget.on("GET", "/api/v2/mix/market/tickers", Reply::text("down", 503));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(registered("bitget_uta"), (Symbols{"BTCUSDT"}));
    EXPECT_EQ(registered("kucoin"), (Symbols{"BTCUSDT"}));
}

TEST_F(FrRefresh, ARegistrationErrorKeepsTheVenuesBeforeItAndSkipsTheRest) {
    BoardLists b;
    b.bybit = b.bitget = b.binance = {"BTCUSDT"};
    b.kucoin = {"XBTUSDTM"};
    b.hyperliquid = Json::parse(R"([{"name":"BTC"}])");
    serve(b);
    // A second connection to the file the fixture already has open. A trigger belongs to the
    // database and not to a connection, so it also fires for the inserts of the refresh.
    auto peek = *tolvek::sqlite::Database::open((dir / "fr_history.db").string());
    // The WHEN clause limits the injected failure to Binance rows; RAISE(ABORT) makes that insert
    // return an error and undoes the statement.
    ASSERT_TRUE(
        peek.exec("CREATE TRIGGER no_binance BEFORE INSERT ON fr_sync_state WHEN NEW.exchange = "
                  "'binance_perp' BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    auto result = refresh();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("injected failure"), std::string::npos) << result.error();
    // Venues are written in the order Bybit, Bitget, Binance, KuCoin, Hyperliquid. The first two
    // keep their rows, so no transaction spans the venues, and the last two stay empty although
    // BTC is listed on both.
    const std::map<std::string, Symbols> expected = {
        {"bybit", {"BTCUSDT"}}, {"bitget_uta", {"BTCUSDT"}}, {"binance_perp", {}}, {"kucoin", {}}, {"hyperliquid", {}}};
    EXPECT_EQ(all_five(), expected);
}

TEST_F(FrRefresh, OkxGrvtAndBingxRegisterEveryLiveUsdtPerpetual) {
    // Two symbols remain. ETH has no state and counts as live, DOGE is suspended, SOL settles in
    // USDC, XRP-USD-SWAP is not a USDT pair although it settles in USDT, and the repeated BTC is
    // counted once.
    venues.okx.on("GET", "/api/v5/public/instruments", Reply::json(R"({"code":"0","data":[
        {"instId":"BTC-USDT-SWAP","settleCcy":"USDT","state":"live"},
        {"instId":"ETH-USDT-SWAP","settleCcy":"USDT"},
        {"instId":"DOGE-USDT-SWAP","settleCcy":"USDT","state":"suspend"},
        {"instId":"SOL-USDC-SWAP","settleCcy":"USDC","state":"live"},
        {"instId":"XRP-USD-SWAP","settleCcy":"USDT","state":"live"},
        {"instId":"BTC-USDT-SWAP","settleCcy":"USDT","state":"live"}]})"));
    // One symbol remains: an empty base, a USDC pair and an entry without an instrument name are
    // passed over.
    venues.grvt.on("POST", "/full/v1/instruments", Reply::json(R"({"result":[
        {"instrument":"BTC_USDT_Perp"},{"instrument":"_USDT_Perp"},{"instrument":"ETH_USDC_Perp"},{"kind":"x"}]})"));
    // The status must be the number 1, so ETH with the text "1" is left out, as are the inactive
    // SOL and the USDC contract. BTC twice and ARB once make the count of 3, against two stored
    // rows.
    venues.bingx.on("GET", "/openApi/swap/v2/quote/contracts", Reply::json(R"({"code":0,"data":[
        {"symbol":"BTC-USDT","status":1,"currency":"USDT"},
        {"symbol":"ETH-USDT","status":"1","currency":"USDT"},
        {"symbol":"SOL-USDT","status":0,"currency":"USDT"},
        {"symbol":"BTC-USDC","status":1,"currency":"USDC"},
        {"symbol":"BTC-USDT","status":1,"currency":"USDT"},
        {"symbol":"ARB-USDT","status":1,"currency":"USDT"}]})"));

    auto okx = run_local(fr::refresh_okx_symbols(ctx, db));
    ASSERT_TRUE(okx) << okx.error();
    EXPECT_EQ(*okx, 2u);
    EXPECT_EQ(registered("okx"), (Symbols{"BTCUSDT", "ETHUSDT"}));
    EXPECT_EQ(venues.okx.requests("/api/v5/public/instruments")[0].query, "instType=SWAP");

    auto grvt = run_local(fr::refresh_grvt_symbols(ctx, db));
    ASSERT_TRUE(grvt) << grvt.error();
    EXPECT_EQ(*grvt, 1u);
    EXPECT_EQ(registered("grvt"), (Symbols{"BTCUSDT"}));
    // Compared as exact text, so the order of the keys and the lack of spaces are part of the
    // check.
    EXPECT_EQ(venues.grvt.requests("/full/v1/instruments")[0].body, R"({"is_active":true,"kind":["PERPETUAL"]})");

    auto bingx = run_local(fr::refresh_bingx_symbols(ctx, db));
    ASSERT_TRUE(bingx) << bingx.error();
    EXPECT_EQ(*bingx, 3u);  // the list keeps the repeated BTC-USDT
    EXPECT_EQ(registered("bingx"), (Symbols{"ARBUSDT", "BTCUSDT"}));
    const auto contracts = venues.bingx.requests("/openApi/swap/v2/quote/contracts");
    EXPECT_TRUE(contracts[0].query.empty());
    // Checks that the header is sent, whatever its value.
    EXPECT_TRUE(contracts[0].headers.get("X-SOURCE-KEY").has_value());
}

TEST_F(FrRefresh, SingleVenueListsFailWithTheirOwnTexts) {
    venues.okx.on("GET", "/api/v5/public/instruments", Reply::json(R"({"code":"50011","msg":"busy"})"));
    venues.grvt.on("POST", "/full/v1/instruments", Reply::json(R"({"code":1})"));
    // BingX signals success with the number 0, so the text "0" is an error here. Its message
    // prints both fields as JSON, which keeps the quotes and makes the wrong type visible.
    venues.bingx.on("GET", "/openApi/swap/v2/quote/contracts", Reply::json(R"({"code":"0","msg":"text code"})"));
    auto okx = run_local(fr::refresh_okx_symbols(ctx, db));
    ASSERT_FALSE(okx);
    EXPECT_EQ(okx.error(), "OKX instruments error: code=50011 msg=busy");
    auto grvt = run_local(fr::refresh_grvt_symbols(ctx, db));
    // The GRVT reply is rejected for its missing result array, and its code field does not appear
    // in the message.
    ASSERT_FALSE(grvt);
    EXPECT_EQ(grvt.error(), "instruments API: no result array");
    auto bingx = run_local(fr::refresh_bingx_symbols(ctx, db));
    ASSERT_FALSE(bingx);
    EXPECT_EQ(bingx.error(), R"(BingX contracts: code="0" msg="text code")");
    // Replaces the earlier reply to test a body that is not JSON. The check covers the start of
    // the message, as the detail after it may vary.
    venues.bingx.on("GET", "/openApi/swap/v2/quote/contracts", Reply::text("<html>", 502));
    bingx = run_local(fr::refresh_bingx_symbols(ctx, db));
    ASSERT_FALSE(bingx);
    EXPECT_TRUE(bingx.error().starts_with("error decoding response body")) << bingx.error();
    // A failed list must leave the tables as they were, which here means empty.
    for (const char* v : {"okx", "grvt", "bingx"}) EXPECT_TRUE(registered(v).empty()) << v;
}

}  // namespace
