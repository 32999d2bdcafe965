// The position-mode checker against FakeVenue answers: one pass per case, the warnings it keeps,
// its log lines, the signed BingX request, a venue that never answers, and the paced schedule.
#include "api/position_mode.hpp"
#include "engine_app_fixture.hpp"

#include "base/helpers.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <stop_token>

namespace {

using namespace std::chrono_literals;
using server_test::EngineApp;
using testkit::Reply;
using tolvek::log::Level;

// Stands in for a warning left by an earlier pass. Because it differs from any text warning()
// builds, a test can tell an entry that was left alone from one that was rewritten or removed.
const std::string kOld = "an older warning";

// Builds the expected text from the venue's display name. The tests compare it by equality, so a
// change to the checker's wording, spacing or punctuation has to be made here too.
std::string warning(std::string_view venue) {
    return std::string(venue) +
           " は hedge mode で運用中です。Tolvek は one-way mode 前提なので、発注ロジックが正しく動きません。取引所側で "
           "one-way mode に切り替えてください。";
}

struct PositionMode : EngineApp {
    // Short limits let a request that gets no reply fail within the test's time. They last as long
    // as the fixture does.
    tolvek::net::ScopedHttpDefaultTimeouts timeouts{{1000ms, 300ms}};

    // Leaves exactly one account and seeds its entry with kOld, so an empty map after a pass means
    // the checker removed the warning, not that there was none to begin with.
    void only_account(const std::string& id, const std::string& exchange) {
        // The lock is held until the function returns, so call pass() after this and not while
        // holding a lock of your own.
        auto s = state->engine.state->lock();
        s->credentials.accounts.clear();
        s->credentials.put_account(
            {id, exchange, "L", {{"api_key", "KEY"}, {"secret_key", "SECRET"}, {"passphrase", "PP"}}});
        s->position_mode_warnings = {{id, kOld}};
    }
    // Runs one pass to its end on the calling thread, so the map and the log can be read as soon
    // as it returns.
    void pass() { tolvek::net::run_local(tolvek::run_position_mode_pass(state, {})); }
    // Returns a copy made under the lock. The lock is released at the end of the statement, so the
    // caller can compare at leisure.
    std::map<std::string, std::string> warnings() { return state->engine.state->lock()->position_mode_warnings; }
};

// One scripted answer and the outcome it must lead to. The kind picks the assertions: hedge
// replaces the old warning, one_way and undetermined remove it, and error keeps it.
struct Case {
    std::string exchange;
    std::string path;
    std::string answer;
    enum Kind { hedge, one_way, undetermined, error } kind;
    std::string venue;  // display name in the warning and the log lines
    // Used for error rows alone, which is why the other rows can leave it out.
    std::string error_text = {};
};

TEST_F(PositionMode, EachVenuesAnswerDecidesTheWarning) {
    // The rows fix how loosely a reply is read. For Binance the string "TRUE" counts as true and
    // "yes" as false, but the number 1 is treated as a missing field. For Bybit a positionIdx of 1
    // or 2, as number or string, means hedge; rows that can't be read are passed over when another
    // row shows 0, and an empty list decides nothing.
    const std::vector<Case> cases{
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":true})", Case::hedge, "Binance Perp"},
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":false})", Case::one_way, "Binance Perp"},
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":"TRUE"})", Case::hedge, "Binance Perp"},
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":"yes"})", Case::one_way, "Binance Perp"},
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":1})", Case::error, "Binance Perp",
         "Binance positionSide/dual: missing dualSidePosition"},
        {"binance_perp", "/fapi/v1/positionSide/dual", R"({"code":-2015,"msg":"Invalid API-key"})", Case::error,
         "Binance Perp", "Binance API error: code=-2015 msg=Invalid API-key"},
        {"binance_pm", "/papi/v1/um/positionSide/dual", R"({"dualSidePosition":true})", Case::hedge, "Binance PM"},
        {"binance_pm", "/papi/v1/um/positionSide/dual", R"({})", Case::error, "Binance PM",
         "BinancePM positionSide/dual: missing dualSidePosition"},
        {"bybit", "/v5/position/list", R"({"retCode":0,"result":{"list":[{"positionIdx":0},{"positionIdx":"2"}]}})",
         Case::hedge, "Bybit"},
        {"bybit", "/v5/position/list", R"({"retCode":0,"result":{"list":[{"positionIdx":1}]}})", Case::hedge, "Bybit"},
        {"bybit", "/v5/position/list", R"({"retCode":0,"result":{"list":[{"positionIdx":0},{"positionIdx":"x"},{}]}})",
         Case::one_way, "Bybit"},
        {"bybit", "/v5/position/list", R"({"retCode":0,"result":{"list":[]}})", Case::undetermined, "Bybit"},
        {"okx", "/api/v5/account/config", R"({"code":"0","data":[{"posMode":"long_short_mode"}]})", Case::hedge, "OKX"},
        {"okx", "/api/v5/account/config", R"({"code":"0","data":[{"posMode":"net_mode"}]})", Case::one_way, "OKX"},
        {"okx", "/api/v5/account/config", R"({"code":"0","data":[{"posMode":"other"}]})", Case::undetermined, "OKX"},
        {"okx", "/api/v5/account/config", R"({"code":"0","data":[]})", Case::error, "OKX",
         "OKX account/config: missing posMode"},
        {"bitget_uta", "/api/v3/account/settings", R"({"code":"00000","data":{"holdMode":"hedge_mode"}})", Case::hedge,
         "Bitget UTA"},
        {"bitget_uta", "/api/v3/account/settings", R"({"code":"00000","data":{"holdMode":"one_way_mode"}})",
         Case::one_way, "Bitget UTA"},
        {"bitget_uta", "/api/v3/account/settings", R"({"code":"00000","data":{"holdMode":"x"}})", Case::undetermined,
         "Bitget UTA"},
        {"bitget_uta", "/api/v3/account/settings", R"({"code":"00000","data":{}})", Case::error, "Bitget UTA",
         "Bitget UTA account/settings: missing holdMode"},
        {"bingx", "/openApi/swap/v1/positionSide/dual", R"({"code":0,"data":{"dualSidePosition":"true"}})", Case::hedge,
         "BingX"},
        {"bingx", "/openApi/swap/v1/positionSide/dual", R"({"code":0,"data":{"dualSidePosition":false}})",
         Case::one_way, "BingX"},
        {"bingx", "/openApi/swap/v1/positionSide/dual", R"({"code":100,"msg":"bad sign"})", Case::error, "BingX",
         "BingX positionSide/dual: code=100 msg=bad sign"},
        {"bingx", "/openApi/swap/v1/positionSide/dual", R"({"code":0,"data":{}})", Case::error, "BingX",
         "BingX positionSide/dual: missing dualSidePosition"},
    };
    for (const Case& c : cases) {
        // All rows share these assertions, so this text names the row that failed.
        const std::string what = c.exchange + " " + c.answer;
        only_account("acc", c.exchange);
        venue.on("GET", c.path, Reply::json(c.answer));
        // Requests and log lines are cleared per row. Several rows use the same path and expect
        // the same line, so leftovers would spoil the count or satisfy a check wrongly.
        venue.clear_requests();
        logs.clear();
        pass();
        EXPECT_EQ(venue.requests(c.path).size(), 1u) << what;
        const auto w = warnings();
        const std::string hedge_line = "[position-mode] " + c.venue + " (acc): hedge mode detected";
        const std::string ok_line = "[position-mode] " + c.venue + " (acc): one-way mode OK";
        switch (c.kind) {
            case Case::hedge:
                // Comparing the whole map also shows that kOld was replaced and that no second
                // entry appeared.
                EXPECT_EQ(w, (std::map<std::string, std::string>{{"acc", warning(c.venue)}})) << what;
                EXPECT_TRUE(logs.contains(Level::warn, hedge_line)) << what;
                break;
            case Case::one_way:
                EXPECT_TRUE(w.empty()) << what;
                EXPECT_TRUE(logs.contains(Level::debug, ok_line)) << what;
                break;
            case Case::undetermined:
                EXPECT_TRUE(w.empty()) << what;
                // Unlike one_way, this outcome leaves no line at all, at any level.
                EXPECT_FALSE(logs.contains("[position-mode]")) << what;
                break;
            case Case::error:
                // A failed check says nothing about the account's mode, so the earlier warning has
                // to survive. If the entry were gone, at() would throw and fail the test.
                EXPECT_EQ(w.at("acc"), kOld) << what;
                EXPECT_TRUE(
                    logs.contains(Level::debug, "[position-mode] " + c.venue + " (acc) check failed: " + c.error_text))
                    << what;
                break;
        }
    }
}

// The two groups differ in what happens to the old warning: the listed exchanges lose it without a
// log line, while an id the checker doesn't know keeps it.
TEST_F(PositionMode, VenuesWithoutAModeRequestAreUndeterminedAndUnknownIdsAreSkipped) {
    for (const char* exchange : {"grvt", "kucoin_perp", "hyperliquid", "bitbank", "coinw"}) {
        only_account("acc", exchange);
        logs.clear();
        pass();
        EXPECT_TRUE(warnings().empty()) << exchange;
        EXPECT_FALSE(logs.contains("[position-mode]")) << exchange;
    }
    only_account("acc", "nowhere");
    pass();
    EXPECT_EQ(warnings().at("acc"), kOld);
    // Without a path this covers what was sent in both halves of the test.
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(PositionMode, BingxSignsItsQueryAndNamesItsKey) {
    only_account("acc", "bingx");
    venue.on("GET", "/openApi/swap/v1/positionSide/dual",
             Reply::json(R"({"code":0,"data":{"dualSidePosition":true}})"));
    pass();
    const auto requests = venue.requests("/openApi/swap/v1/positionSide/dual");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.headers.get("X-BX-APIKEY"), "KEY");
    EXPECT_TRUE(r.headers.get("X-SOURCE-KEY"));
    // Searching from the end requires the signature to come after the signed parameters. What
    // precedes it is the exact string that was signed.
    const auto sig = r.query.rfind("&signature=");
    ASSERT_NE(sig, std::string::npos) << r.query;
    const std::string unsigned_part = r.query.substr(0, sig);
    EXPECT_TRUE(unsigned_part.starts_with("recvWindow=5000&timestamp=")) << r.query;
    // The 11 skips "&signature=". The digest is recomputed over the query as sent, so a change in
    // parameter order or encoding after signing would show up here.
    EXPECT_EQ(r.query.substr(sig + 11), *tolvek::hmac_sha256_hex("SECRET", unsigned_part));
}

TEST_F(PositionMode, AVenueThatNeverAnswersIsLeftAndTheNextAccountIsChecked) {
    {
        // The braces release the lock before pass() and warnings() need the state.
        auto s = state->engine.state->lock();
        s->credentials.put_account({"a1", "binance_perp", "Silent", {{"api_key", "K"}}});
        s->credentials.put_account({"a2", "bybit", "Hedged", {{"api_key", "K"}}});
        s->position_mode_warnings = {{"a1", kOld}};
    }
    Reply silent;
    // The request is left without a reply, so it ends by the fixture's timeout and counts as a
    // failed check: a1 keeps kOld.
    silent.withhold = true;
    venue.on("GET", "/fapi/v1/positionSide/dual", silent);
    venue.on("GET", "/v5/position/list", Reply::json(R"({"retCode":0,"result":{"list":[{"positionIdx":1}]}})"));
    pass();
    EXPECT_EQ(warnings(), (std::map<std::string, std::string>{{"a1", kOld}, {"a2", warning("Bybit")}}));
    // Checks the prefix alone, leaving the wording of the timeout error open.
    EXPECT_TRUE(logs.contains(Level::debug, "[position-mode] Binance Perp (a1) check failed: "));
}

TEST_F(PositionMode, TheCheckerRepeatsItsPassesUntilStopped) {
    // With 1 ms before the first pass and 20 ms between passes, three passes need little more than
    // 41 ms.
    tolvek::stream::ScopedParam<tolvek::stream::Millis> first{tolvek::kPositionModeFirstDelay, 1ms};
    tolvek::stream::ScopedParam<tolvek::stream::Millis> every{tolvek::kPositionModeInterval, 20ms};
    only_account("acc", "binance_perp");
    venue.on("GET", "/fapi/v1/positionSide/dual", Reply::json(R"({"dualSidePosition":true})"));
    std::stop_source stop;
    // The thread uses the fixture's state and the local stop source by reference, so it must be
    // joined before either goes away.
    std::thread checker([&] { tolvek::net::run_local(tolvek::run_position_mode_checker(state, stop.get_token())); });
    // One account sends one request per pass, so three requests mean three passes. This must stay
    // an EXPECT: an ASSERT would return with the thread still joinable, and its destructor would
    // terminate the program.
    EXPECT_TRUE(venue.wait_for_requests(3));
    // The stop has to come before the join, since the checker goes on repeating until it is asked
    // to end.
    stop.request_stop();
    checker.join();
    EXPECT_EQ(warnings().at("acc"), warning("Binance Perp"));
}

}  // namespace
