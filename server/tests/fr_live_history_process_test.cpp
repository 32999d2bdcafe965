// GET /api/fr-history on the real executable, with one stand-in per venue: which venue each side
// asks, with which request, and how the answers come back.
#include "process_fixture.hpp"

#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using namespace server_test;
using nlohmann::json;
using testkit::Reply;

constexpr std::uint64_t kT = 1'700'000'000'000;
constexpr std::uint64_t kEightHours = 28'800'000;

constexpr const char* kGrvtPath = "/full/v1/funding";
constexpr const char* kKucoinPath = "/api/v1/contract/funding-rates";
constexpr const char* kBitgetPath = "/api/v2/mix/market/history-fund-rate";
constexpr const char* kBitgetUtaPath = "/api/v3/market/history-fund-rate";
constexpr const char* kOkxPath = "/api/v5/public/funding-rate-history";
constexpr const char* kBinancePath = "/fapi/v1/fundingRate";
constexpr const char* kBingxPath = "/openApi/swap/v2/quote/fundingRate";
constexpr const char* kBybitPath = "/v5/market/funding/history";
constexpr const char* kHyperliquidPath = "/info";

// Gives the first decoded value of the key. A missing key yields a marker text rather than an
// empty string, so a case can tell a parameter that was not sent from one sent empty.
std::string query_value(const testkit::RecordedRequest& request, std::string_view key) {
    for (const auto& [k, v] : tolvek::net::parse_query(request.query))
        if (k == key) return v;
    return "<absent>";
}

// The path is what the lookups below go by, so it must be unique in the table, while an entry may
// repeat: both Bitget paths hang on one base address.
struct Stand {
    const char* entry;  // the endpoint-table entry the venue's base comes from
    const char* method;
    const char* path;
};

// The venues whose history the route reads, each with a stand-in of its own.
const std::vector<Stand> kStands = {
    {"GRVT_MARKET_REST", "POST", kGrvtPath},
    {"KUCOIN_FUTURES_REST", "GET", kKucoinPath},
    {"BITGET_REST", "GET", kBitgetPath},
    {"BITGET_REST", "GET", kBitgetUtaPath},
    {"OKX_REST", "GET", kOkxPath},
    {"BINANCE_USDM_REST", "GET", kBinancePath},
    {"BINGX_REST", "GET", kBingxPath},
    {"BYBIT_REST", "GET", kBybitPath},
    {"HYPERLIQUID_API", "POST", kHyperliquidPath},
};

// Starts nothing by itself: the constructor prepares the configuration, the environment and a
// default answer per path, a test may replace answers with on(), and only then calls start().
// Requests go through history(), and what the venues saw is read back with history_requests().
struct FrLiveHistoryProcess : ServerProcess {
    std::map<std::string, std::unique_ptr<testkit::FakeVenue>> venues;  // by entry

    FrLiveHistoryProcess() {
        // The collectors of the history database would read the same venue paths.
        testkit::write_file(work / "tolvek_config.json", R"({"fr_history":{"enabled":false}})");
        env["TOLVEK_LOG"] = "info";
        // The addresses have to be in the environment before start(), since a process gets its
        // environment when it is launched. Nine rows make eight servers here, because the second
        // Bitget row finds the first one's.
        for (const Stand& s : kStands) {
            auto& fake = venues[s.entry];
            if (!fake) fake = std::make_unique<testkit::FakeVenue>();
            env[std::string("TOLVEK_URL_") + s.entry] = fake->http_url();
        }
        // GRVT states the rate in percent and the time in nanoseconds: "0.01" must come back as
        // 0.0001, and 1700000000000000000 as 1700000000000 ms.
        on(kGrvtPath, Reply::json(R"({"result":[
            {"instrument":"BTC_USDT_Perp","funding_rate":"0.01","funding_time":"1700000000000000000"},
            {"instrument":"BTC_USDT_Perp","funding_rate":"0.02","funding_time":"1700028800000000000"}]})"));
        // The last entry has no timepoint on purpose; KuCoin's rule for it differs from BingX's,
        // which is given such an entry too.
        on(kKucoinPath, Reply::json(R"({"code":"200000","data":[
            {"symbol":"XBTUSDTM","timepoint":1700000000000,"fundingRate":0.0001},
            {"symbol":"XBTUSDTM","timepoint":1700028800000,"fundingRate":-0.0002},
            {"symbol":"XBTUSDTM","fundingRate":0.0003}]})"));
        // The times run 0, 16, 8 hours, so neither keeping nor merely reversing the list gives
        // newest first; only sorting does.
        on(kBitgetPath, Reply::json(R"({"code":"00000","msg":"success","data":[
            {"symbol":"BTCUSDT","fundingRate":"0.0001","fundingTime":"1700000000000"},
            {"symbol":"BTCUSDT","fundingRate":"0.0003","fundingTime":"1700057600000"},
            {"symbol":"BTCUSDT","fundingRate":"0.0002","fundingTime":"1700028800000"}]})"));
        on(kBitgetUtaPath, Reply::json(R"({"code":"00000","data":{"resultList":[
            {"symbol":"BTCPERP","fundingRate":"0.0001","fundingRateTimestamp":"1700000000000"},
            {"symbol":"BTCPERP","fundingRate":"0.0002","fundingRateTimestamp":"1700028800000"}]}})"));
        on(kOkxPath, Reply::json(R"({"code":"0","data":[]})"));
        // An error object where a list is expected. Tests that want Binance to succeed must
        // replace this answer first.
        on(kBinancePath, Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})"));
        // The same 0, 16, 8 hour order as Bitget's, here to show that it is left alone.
        on(kBingxPath, Reply::json(R"({"code":0,"msg":"","data":[
            {"symbol":"BTC-USDT","fundingRate":"0.0001","fundingTime":1700000000000},
            {"symbol":"BTC-USDT","fundingRate":"0.0009"},
            {"symbol":"BTC-USDT","fundingRate":"0.0003","fundingTime":1700057600000},
            {"symbol":"BTC-USDT","fundingRate":"0.0002","fundingTime":1700028800000}]})"));
        on(kBybitPath, Reply::json(R"({"retCode":0,"retMsg":"OK","result":{"list":[
            {"symbol":"BTCUSDT","fundingRate":"0.0001","fundingRateTimestamp":"1700000000000"}]}})"));
        on(kHyperliquidPath, Reply::json("[]"));
    }

    // A path outside the table throws, so a mistyped path ends the test instead of silently
    // setting up or reading nothing.
    const Stand& stand(std::string_view path) const {
        for (const Stand& s : kStands)
            if (path == s.path) return s;
        throw std::logic_error("no stand-in for the path");
    }
    testkit::FakeVenue& fake(std::string_view path) { return *venues.at(stand(path).entry); }
    // Takes the method from the table, so a test names only the path. A later call for the same
    // path replaces the answer, also while the server is running.
    void on(const char* path, Reply reply) { fake(path).on(stand(path).method, path, std::move(reply)); }
    // The history requests that reached the stand-ins, of every venue.
    std::vector<testkit::RecordedRequest> history_requests() const {
        // Collected path by path in table order, not in order of arrival; with more than one
        // request the index says nothing about which came first. Going by path also keeps the
        // shared Bitget server from being counted twice.
        std::vector<testkit::RecordedRequest> all;
        for (const Stand& s : kStands)
            for (auto& r : venues.at(s.entry)->requests(s.path)) {
                // The info path serves other queries too, which background refreshers send.
                if (std::string_view(s.path) == kHyperliquidPath && r.body.find("fundingHistory") == std::string::npos)
                    continue;
                all.push_back(std::move(r));
            }
        return all;
    }
    // Forgets the recorded requests only; the answers stay in place for the next case.
    void clear() {
        for (auto& [entry, fake] : venues) fake->clear_requests();
    }
    // Sends one query and returns the parsed answer. The checks are EXPECT and not ASSERT because
    // ASSERT returns without a value, which a function returning json cannot do. The prefix is
    // compared on the raw text since parsing would lose the order of the keys.
    json history(const std::string& query) {
        auto r = send(HttpMethod::Get, "/api/fr-history?" + query);
        EXPECT_TRUE(r.has_value());
        if (!r) return json();
        EXPECT_EQ(r->status, 200) << query << ": " << r->body;
        EXPECT_EQ(r->body.find(R"({"history_a":)"), 0u) << r->body;
        return json::parse(r->body);
    }
};

// Builds the expected side in the order given. Arrays compare element by element, so a comparison
// with it checks the order as well as the values.
json entries(std::initializer_list<std::pair<std::uint64_t, double>> list) {
    json out = json::array();
    for (const auto& [ms, rate] : list) out.push_back({{"settlement_ms", ms}, {"rate", rate}});
    return out;
}

// Appended to a query to silence side B: with the symbol _ it answers an empty list and sends
// nothing, even though grvt is a venue with history. The one request counted then belongs to side
// A.
const std::string kSideBOff = "&symbol_b=_&exchange_b=grvt&before_ms_b=1";

TEST_F(FrLiveHistoryProcess, EachVenueIsAskedAsItsArmSays) {
    // The default refusal would write a fetch error to the log, and the last check of this test
    // demands that there is none.
    on(kBinancePath, Reply::json("[]"));
    start();
    ASSERT_TRUE(serving()) << out() << err();

    // GRVT from the symbol rule: side A only, the end in nanoseconds as text, the limit a number.
    auto grvt = history("symbol_a=BTC_USDT_Perp" + kSideBOff);
    EXPECT_EQ(grvt["history_a"], entries({{1'700'028'800'000, 0.0002}, {1'700'000'000'000, 0.0001}}));
    EXPECT_EQ(grvt["history_b"], json::array());
    auto asked = history_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, kGrvtPath);
    const json body = json::parse(asked[0].body);
    EXPECT_EQ(body["instrument"], "BTC_USDT_Perp");
    EXPECT_EQ(body["limit"], 24);
    ASSERT_TRUE(body["end_time"].is_string());
    EXPECT_EQ(body["end_time"].get<std::string>().size(), 19u);  // nanoseconds of this century

    // Each case looks at one parameter of the one request it causes, or expects that no venue is
    // asked at all.
    struct Case {
        std::string query;
        const char* path;  // the one request expected, or null for none
        std::string key;   // a query key (or "body.<member>" of a POST body) and its value
        // For a body member this is its JSON text, so a string carries its quotes and a number
        // does not: "\"1700000000000000000\"" against "100".
        std::string value;
    };
    // What the rows pin down: GRVT caps a limit of 500 at 100; KuCoin's from lies 691200000 ms, or
    // 8 days, before its end; a missing or unknown exchange falls back to Bitget for BTCUSDT; page
    // 0 is accepted; classic Bitget keeps USDT-FUTURES whatever product type is given, while the
    // UTA path passes it on and sends the page as cursor. A limit of 0 stops the OKX request but
    // reaches Binance as 0.
    const std::vector<Case> cases = {
        {"symbol_a=BTC_USDT_Perp&limit=500", kGrvtPath, "body.limit", "100"},
        {"symbol_a=BTC_USDT_Perp&exchange_a=grvt&before_ms_a=" + std::to_string(kT), kGrvtPath, "body.end_time",
         "\"1700000000000000000\""},
        {"symbol_a=XBTUSDTM&exchange_a=kucoin_perp&before_ms_a=" + std::to_string(kT), kKucoinPath, "from",
         std::to_string(kT - 691'200'000)},
        {"symbol_a=XBTUSDTM&exchange_a=kucoin&before_ms_a=" + std::to_string(kT) + "&limit=3", kKucoinPath, "to",
         std::to_string(kT)},
        {"symbol_a=BTCUSDT&exchange_a=bitget&page_a=3", kBitgetPath, "pageNo", "3"},
        {"symbol_a=BTCUSDT&exchange_a=bitget&page_a=3&limit=7", kBitgetPath, "pageSize", "7"},
        {"symbol_a=BTCUSDT", kBitgetPath, "pageNo", "1"},
        {"symbol_a=BTCUSDT&exchange_a=foo", kBitgetPath, "pageNo", "1"},
        {"symbol_a=BTCUSDT&exchange_a=bitget&page_a=0&product_type_a=USDC-FUTURES", kBitgetPath, "productType",
         "USDT-FUTURES"},
        {"symbol_a=BTCUSDT&exchange_a=bitget&before_ms_a=5&page_a=4&product_type_a=USDC-FUTURES", kBitgetPath,
         "productType", "USDT-FUTURES"},
        {"symbol_a=BTCPERP&exchange_a=bitget_uta_usdc&product_type_a=USDC-FUTURES&page_a=2", kBitgetUtaPath, "category",
         "USDC-FUTURES"},
        {"symbol_a=BTCPERP&exchange_a=bitget_uta_usdc&product_type_a=USDC-FUTURES&page_a=2", kBitgetUtaPath, "cursor",
         "2"},
        {"symbol_a=BTCUSDT&exchange_a=bitget_uta&product_type_a=", kBitgetUtaPath, "category", "USDT-FUTURES"},
        {"symbol_a=BTC-USDT-SWAP&exchange_a=okx", kOkxPath, "limit", "24"},
        {"symbol_a=BTC-USDT-SWAP&exchange_a=okx&limit=0", nullptr, "", ""},
        {"symbol_a=BTCUSDT&exchange_a=bybit&before_ms_a=" + std::to_string(kT), kBybitPath, "endTime",
         std::to_string(kT)},
        {"symbol_a=BTCUSDT&exchange_a=bybit", kBybitPath, "endTime", "<absent>"},
        {"symbol_a=BTCUSDT&exchange_a=bingx&before_ms_a=" + std::to_string(kT), kBingxPath, "symbol", "BTC-USDT"},
        {"symbol_a=BTCUSDT&exchange_a=binance_pm&limit=0", kBinancePath, "limit", "0"},
        {"symbol_a=BTC&exchange_a=hyperliquid&before_ms_a=" + std::to_string(kT), kHyperliquidPath, "body.type",
         "\"fundingHistory\""},
        {"symbol_a=BTCUSDT&exchange_a=binance_spot", nullptr, "", ""},
        {"symbol_a=BTCUSDT&exchange_a=binance_japan", nullptr, "", ""},
        {"symbol_a=BTCUSDT&exchange_a=bitget_uta_spot", nullptr, "", ""},
        {"symbol_a=BTCUSDT&exchange_a=bybit_spot", nullptr, "", ""},
        {"symbol_a=BTCUSDT&exchange_a=okx_spot_spot", nullptr, "", ""},
        {"symbol_a=btc_jpy&exchange_a=bitbank", nullptr, "", ""},
        {"symbol_a=BTC_USDT&exchange_a=bitopro", nullptr, "", ""},
        {"symbol_a=BTC&exchange_a=coinw", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        // Without this the requests of earlier cases would still be counted, and asked[0] would be
        // one of theirs.
        clear();
        const json answer = history(c.query + kSideBOff);
        asked = history_requests();
        if (c.path == nullptr) {
            // Both halves are needed: an empty side alone could also come from a venue that was
            // asked and had nothing to give.
            EXPECT_TRUE(asked.empty()) << c.query;
            EXPECT_EQ(answer["history_a"], json::array()) << c.query;
            continue;
        }
        // ASSERT, because the lines below index the first request. It also proves that no second
        // venue or page was tried.
        ASSERT_EQ(asked.size(), 1u) << c.query;
        EXPECT_EQ(asked[0].path, c.path) << c.query;
        if (c.key.starts_with("body.")) {
            // Skips the five characters of "body." to get the member's name.
            EXPECT_EQ(json::parse(asked[0].body)[c.key.substr(5)].dump(), c.value) << c.query;
        } else {
            EXPECT_EQ(query_value(asked[0], c.key), c.value) << c.query << ": " << asked[0].query;
        }
    }
    // Every venue answered, and the sides of spot venues and CoinW log nothing either.
    EXPECT_EQ(out().find("FR history fetch error"), std::string::npos) << out();
}

// Relies on the constructor's answers until it replaces KuCoin's. Whatever a venue does wrong,
// history() still demands status 200; the failure shows only as an empty side and a log line.
TEST_F(FrLiveHistoryProcess, AnswersKeepEachVenuesOrderRulesAndAFailedSideStaysEmpty) {
    start();
    ASSERT_TRUE(serving()) << out() << err();

    // Both sides at once: Bitget's ascending page comes back newest first, BingX's order stays
    // and its entry without a time is dropped.
    auto both = history("symbol_a=BTCUSDT&exchange_a=bitget&symbol_b=BTCUSDT&exchange_b=bingx");
    EXPECT_EQ(both["history_a"],
              entries({{1'700'057'600'000, 0.0003}, {1'700'028'800'000, 0.0002}, {1'700'000'000'000, 0.0001}}));
    // The received order of 0, 16 and 8 hours, with the 0.0009 entry gone.
    EXPECT_EQ(both["history_b"],
              entries({{1'700'000'000'000, 0.0001}, {1'700'057'600'000, 0.0003}, {1'700'028'800'000, 0.0002}}));

    // KuCoin keeps an entry without a time, as 0, last.
    auto kucoin = history("symbol_a=XBTUSDTM&exchange_a=kucoin_perp&before_ms_a=" + std::to_string(kT) + kSideBOff);
    // The missing time counts as 0, and newest first puts 0 behind every real time.
    EXPECT_EQ(kucoin["history_a"], entries({{1'700'028'800'000, -0.0002}, {1'700'000'000'000, 0.0001}, {0, 0.0003}}));

    // Binance refuses the symbol with a code: the side is empty, the other side is unaffected.
    auto refused = history("symbol_a=BTCUSDT&exchange_a=binance_perp&symbol_b=BTCUSDT&exchange_b=bybit");
    EXPECT_EQ(refused["history_a"], json::array());
    EXPECT_EQ(refused["history_b"], entries({{1'700'000'000'000, 0.0001}}));
    // The log comes through the process's output, apart from the HTTP answer, so the test waits
    // for the line instead of looking once.
    EXPECT_TRUE(
        wait_output("FR history fetch error for BTCUSDT (Binance Perp): Binance API error from "
                    "/fapi/v1/fundingRate (symbol=BTCUSDT): code=-1121 msg=Invalid symbol."))
        << out();

    // A KuCoin answer that is not JSON names the path and the symbol.
    on(kKucoinPath, Reply::text("<html>busy</html>"));
    auto broken = history("symbol_a=XBTUSDTM&exchange_a=kucoin_perp" + kSideBOff);
    EXPECT_EQ(broken["history_a"], json::array());
    // The expected text stops after the colon, which leaves the parser's own wording open.
    EXPECT_TRUE(
        wait_output("FR history fetch error for XBTUSDTM (KuCoin Classic Perp): JSON decode failed for "
                    "/api/v1/contract/funding-rates (symbol=XBTUSDTM): "))
        << out();
    // A failing status takes another route to the log than a bad body: it reports the code and the
    // start of the answer.
    on(kKucoinPath, Reply::text("down", 503));
    history("symbol_a=XBTUSDTM&exchange_a=kucoin_perp" + kSideBOff);
    EXPECT_TRUE(
        wait_output("FR history fetch error for XBTUSDTM (KuCoin Classic Perp): HTTP 503 from "
                    "/api/v1/contract/funding-rates (symbol=XBTUSDTM): body_snippet=down"))
        << out();
}

TEST_F(FrLiveHistoryProcess, AQueryThatDoesNotDecodeIsRefusedWithoutARequest) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // In turn: no symbol_a, no symbol_b, symbol_a twice, a negative page, a page one above the
    // largest 32-bit unsigned value of 4294967295, and a limit that is not a number.
    for (const char* query :
         {"symbol_b=_", "symbol_a=BTCUSDT", "symbol_a=A&symbol_b=B&symbol_a=C", "symbol_a=A&symbol_b=B&page_a=-1",
          "symbol_a=A&symbol_b=B&page_a=4294967296", "symbol_a=A&symbol_b=B&limit=x"}) {
        auto r = send(HttpMethod::Get, std::string("/api/fr-history?") + query);
        ASSERT_TRUE(r.has_value()) << query;
        EXPECT_EQ(r->status, 400) << query;
        EXPECT_TRUE(r->body.starts_with("Failed to deserialize query string")) << query << ": " << r->body;
    }
    // Checked once after the loop, so it covers each query above: decoding fails before either
    // side is fetched.
    EXPECT_TRUE(history_requests().empty());
}

}  // namespace
