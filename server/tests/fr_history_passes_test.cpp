// The backfill and incremental passes against stand-in venues and a real history database file:
// which window each symbol asks, what is stored and written back, when a symbol completes, the
// Binance pauses, the catch-up over older pages and the end of a pass at a database failure.
#include "fr_history/backfill.hpp"
#include "fr_history/incremental.hpp"
#include "fr_history_fakes.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::FundingSettlement;
using tolvek::net::run_local;
namespace fr = tolvek::fr_history;
using Json = nlohmann::json;
using fr_fakes::kHourMs;

// Runs whole passes against a FakeVenue and an actual database file, then checks what was asked,
// logged and stored. A test registers symbols, may store settlements or preset sync columns,
// installs the venue's replies and runs a pass; the stored history then decides which window is
// requested. The passes write through one connection and the checks read through a second one on
// the same file. Time is fixed at kNow, which falls on neither an hour nor an 8 h boundary, so
// tests that need grid times round it down first.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t k8h = 8 * kHourMs;
constexpr const char* kBybitPath = "/v5/market/funding/history";
constexpr const char* kBitgetPath = "/api/v3/market/history-fund-rate";
constexpr const char* kKucoinPath = "/api/v1/contract/funding-rates";
constexpr const char* kOkxPath = "/api/v5/public/funding-rate-history";
constexpr const char* kBinancePath = "/fapi/v1/fundingRate";

// Writes the times as strings and keeps the order given; an empty list makes a successful empty
// window, which the backfill counts differently from a failed fetch.
Reply bybit_rows(const std::vector<std::uint64_t>& times) {
    Json list = Json::array();
    for (auto t : times) list.push_back({{"fundingRate", "0.0001"}, {"fundingRateTimestamp", std::to_string(t)}});
    return Reply::json(Json{{"retCode", 0}, {"result", {{"list", list}}}}.dump());
}

Reply okx_rows(const std::vector<std::uint64_t>& times) {
    Json data = Json::array();
    for (auto t : times) data.push_back({{"fundingTime", std::to_string(t)}, {"realizedRate", "0.0001"}});
    return Reply::json(Json{{"code", "0"}, {"data", data}}.dump());
}

// The directory is declared first, so it exists before both connections open the file in it and is
// removed after they close. The hosts follow the venue whose URL they read. The fixture holds
// memory and passes it to each backfill, so several passes in one test behave like turns of one
// running process.
struct FrPasses : testing::Test {
    testkit::TempDir dir;
    std::shared_ptr<tolvek::FrHistoryDb> db = *tolvek::open_fr_history_db(dir / "fr_history.db");
    tolvek::sqlite::Database peek = *tolvek::sqlite::Database::open((dir / "fr_history.db").string());
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue;
    fr_fakes::VenueHosts hosts{venue};
    tolvek::log::Capture logs;
    tolvek::FrHistoryContext ctx = fr_fakes::fast_context();
    fr::EmptyWindowMemory memory;

    // The ASSERT leaves only this helper, not the calling test; a failed registration is reported,
    // but the test goes on.
    void add(const std::string& venue_id, const std::vector<std::string>& symbols) {
        ASSERT_TRUE(db->register_symbols(venue_id, symbols));
    }
    // Stands in for earlier passes. The oldest stored time bounds the next backfill window and the
    // newest bounds the next incremental one. The tests register the symbol before calling this.
    void store(const std::string& venue_id, const std::string& symbol, const std::vector<std::uint64_t>& times) {
        std::vector<FundingSettlement> rows;
        for (auto t : times) rows.push_back({t, 0.0001});
        ASSERT_TRUE(db->insert_settlements(venue_id, symbol, rows));
    }
    // Works on the second connection, to preset sync columns or to install triggers that make the
    // pass's own writes fail.
    void exec(const std::string& sql) { ASSERT_TRUE(peek.exec(sql).has_value()) << sql; }
    // One column of a symbol's sync row as text ("NULL" for NULL).
    std::string state(const std::string& venue_id, const std::string& symbol, const std::string& column) {
        // A column name cannot be bound as a parameter, so it is formatted into the statement. The
        // cast lets numbers and text be compared as strings.
        auto stmt = peek.prepare(
            fmt::format("SELECT CAST({} AS TEXT) FROM fr_sync_state WHERE exchange = '{}' AND symbol = '{}'", column,
                        venue_id, symbol));
        EXPECT_TRUE(stmt.has_value());
        if (!stmt || !*stmt->step()) return "missing";
        auto text = stmt->column_optional_text(0);
        // Keeps the outcomes apart: "missing" means no such row, "NULL" a null column and "?" a
        // failed read, so a wrong state shows its kind in the failure message.
        return text ? text->value_or("NULL") : "?";
    }
    std::string count(const std::string& sql) {
        // Wraps the query as a scalar subquery, so it must select a single value; the result is
        // compared as text, like a sync column.
        auto stmt = peek.prepare("SELECT CAST((" + sql + ") AS TEXT)");
        EXPECT_TRUE(stmt && *stmt->step()) << sql;
        return stmt ? stmt->column_optional_text(0)->value_or("NULL") : "";
    }
    std::expected<void, std::string> backfill(const std::string& venue_id) {
        return run_local(fr::backfill_pass(venue_id, db, ctx, memory));
    }
    // Shortens the pause between Hyperliquid chunks to 1 ms. The test that checks the shipped
    // pause calls incremental_pass directly.
    std::expected<void, std::string> incremental(const std::string& venue_id,
                                                 std::chrono::milliseconds chunk_pause = 1ms) {
        return run_local(fr::incremental_pass(db, ctx, venue_id, chunk_pause));
    }
};

// ---- backfill ----

TEST_F(FrPasses, BackfillEmptyWindowsCompleteAtTheSecondInARowWithTheSameEarliest) {
    ASSERT_TRUE(backfill("bybit"));  // nothing registered: no line, no request
    EXPECT_FALSE(logs.contains("processing"));
    EXPECT_TRUE(venue.requests().empty());

    struct Case {
        const char* symbol;
        std::vector<Reply> replies;
        const char* done_after;  // backfill_done after each pass
    };
    const Reply empty = bybit_rows({});
    // Two empty windows in a row with the same earliest settlement complete a symbol. For BUSDT
    // the failed fetch in between neither counts nor resets, so the third pass completes it. For
    // CUSDT the settlement found in the middle moves the earliest, so the last empty window counts
    // as the first again.
    const std::vector<Case> cases = {
        {"AUSDT", {empty, empty}, "01"},
        {"BUSDT", {empty, Reply::text("down", 500), empty}, "001"},
        {"CUSDT", {empty, bybit_rows({1'600'000'000'000}), empty}, "000"},
    };
    for (const Case& c : cases) {
        // Symbols are added one at a time and the first two are complete before the next joins, so
        // each reply sequence is used up by its own symbol. CUSDT never completes and therefore
        // has to come last.
        add("bybit", {c.symbol});
        venue.on_sequence("GET", kBybitPath, c.replies);
        for (std::size_t pass = 0; pass < c.replies.size(); ++pass) {
            ASSERT_TRUE(backfill("bybit"));
            EXPECT_EQ(state("bybit", c.symbol, "backfill_done"), std::string(1, c.done_after[pass]))
                << c.symbol << " pass " << pass;
        }
    }
    EXPECT_EQ(logs.count("[fr-history][backfill][bybit] done symbol=AUSDT reason=two-empty earliest_ms=None"), 1u);
    EXPECT_TRUE(
        logs.contains("[fr-history][backfill][bybit] symbol=AUSDT fetched=0 inserted=0 earliest_ms=None "
                      "latest_ms=None"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[fr-history][backfill][bybit] fetch failed symbol=BUSDT before_ms=0 err=HTTP 500"));
    EXPECT_TRUE(
        logs.contains("[fr-history][backfill][bybit] symbol=CUSDT fetched=1 inserted=1 "
                      "earliest_ms=Some(1600000000000) latest_ms=Some(1600000000000)"));
    // The window after a stored settlement ends just before it.
    EXPECT_EQ(testkit::query_param(venue.requests(kBybitPath).back().query, "endTime"), "1599999999999");
    EXPECT_EQ(memory.bybit.at("CUSDT").empty_count, 1u);
    // The error BUSDT got from the 500 is cleared by the successful empty window after it.
    EXPECT_EQ(state("bybit", "BUSDT", "last_error"), "NULL");
    EXPECT_EQ(state("bybit", "AUSDT", "last_attempt_ms"), std::to_string(kNow));

    // A restart forgets the memory: the next empty window counts 1 again.
    memory = {};
    // CUSDT already had one empty window with this same earliest settlement, so without the reset
    // above this pass would complete it.
    venue.on("GET", kBybitPath, empty);
    ASSERT_TRUE(backfill("bybit"));
    EXPECT_EQ(state("bybit", "CUSDT", "backfill_done"), "0");
}

TEST_F(FrPasses, BackfillBitgetPagesUpToTheHundredth) {
    add("bitget_uta", {"AUSDT", "BUSDT"});
    // One symbol stands at the last page allowed and the other in the middle, so a single pass
    // with the same one-row answer shows both outcomes: AUSDT completes although its page had
    // data, while BUSDT moves on to page 6.
    exec("UPDATE fr_sync_state SET backfill_cursor = 100 WHERE symbol = 'AUSDT'");
    exec("UPDATE fr_sync_state SET backfill_cursor = 5 WHERE symbol = 'BUSDT'");
    venue.on("GET", kBitgetPath, Reply::json(R"({"data":{"resultList":[
               {"fundingRate":"0.1","fundingRateTimestamp":"1600000000000"}]}})"));
    ASSERT_TRUE(backfill("bitget_uta"));
    EXPECT_TRUE(
        logs.contains("[fr-history][backfill][bitget_uta] symbol=AUSDT cursor=100 fetched=1 inserted=1 "
                      "earliest_ms=Some(1600000000000) latest_ms=Some(1600000000000) done=true"));
    EXPECT_TRUE(logs.contains("symbol=BUSDT cursor=5 fetched=1 inserted=1"));
    EXPECT_EQ(state("bitget_uta", "AUSDT", "backfill_done"), "1");
    EXPECT_EQ(state("bitget_uta", "BUSDT", "backfill_cursor"), "6");

    venue.clear_requests();
    venue.on("GET", kBitgetPath, Reply::text("busy", 503));
    ASSERT_TRUE(backfill("bitget_uta"));
    const auto asked = venue.requests(kBitgetPath);
    ASSERT_EQ(asked.size(), 1u);  // page 101 of AUSDT is never asked
    EXPECT_EQ(testkit::query_param(asked[0].query, "cursor"), "6");
    EXPECT_EQ(state("bitget_uta", "BUSDT", "backfill_cursor"), "6");  // a failure keeps the page
    EXPECT_TRUE(logs.contains("[fr-history][backfill][bitget_uta] fetch failed symbol=BUSDT cursor=6 err="));

    // Unlike Bybit, one empty page is enough here: BUSDT completes at page 6 without a second
    // empty answer.
    venue.on("GET", kBitgetPath, Reply::json(R"({"data":{"resultList":[]}})"));
    ASSERT_TRUE(backfill("bitget_uta"));
    EXPECT_EQ(state("bitget_uta", "BUSDT", "backfill_done"), "1");  // an empty page ends at any page
}

TEST_F(FrPasses, BackfillKucoinWindowsAndOkxGrvtSevenDays) {
    add("kucoin", {"BTCUSDT", "ETHUSDT"});
    store("kucoin", "BTCUSDT", {1'700'000'000'000});
    venue.on("GET", kKucoinPath, Reply::json(R"({"code":"200000","data":[]})"));
    ASSERT_TRUE(backfill("kucoin"));
    // The window ends 1 ms before the stored settlement and reaches back 7,776,000,000 ms, which
    // is 90 days: 1699999999999 - 7776000000 = 1692223999999. ETHUSDT has nothing stored, so its
    // 90 days end at the current time.
    EXPECT_EQ(venue.requests(kKucoinPath).at(0).query, "symbol=XBTUSDTM&from=1692223999999&to=1699999999999");
    EXPECT_EQ(venue.requests(kKucoinPath).at(1).query,
              fmt::format("symbol=ETHUSDTM&from={}&to={}", kNow - 7'776'000'000, kNow));
    EXPECT_TRUE(
        logs.contains("[fr-history][backfill][kucoin] symbol=BTCUSDT native=XBTUSDTM fetched=0 inserted=0 "
                      "from_ms=1692223999999 to_ms=1699999999999"));

    // OKX: a window reaching seven days back completes although it was not empty.
    add("okx", {"BTCUSDT"});
    const std::uint64_t old = kNow - 8 * kDayMs;
    // The older row lies eight days back, past the seven-day target, so one non-empty answer
    // completes the symbol. Nothing was stored before, and the request therefore has no after
    // bound.
    venue.on("GET", kOkxPath, okx_rows({kNow - kDayMs, old}));
    ASSERT_TRUE(backfill("okx"));
    EXPECT_EQ(venue.requests(kOkxPath).at(0).query, "instId=BTC-USDT-SWAP&limit=400");
    EXPECT_TRUE(
        logs.contains(fmt::format("[fr-history][backfill][okx] done symbol=BTCUSDT reason=reached-7d "
                                  "earliest_ms=Some({})",
                                  old)));
    EXPECT_TRUE(logs.contains("fetched=2 inserted=2"));
    EXPECT_TRUE(logs.contains("reached_target=true"));
    EXPECT_EQ(state("okx", "BTCUSDT", "backfill_done"), "1");

    // GRVT: a symbol without a GRVT form gets the same error at every turn and never completes.
    add("grvt", {"ETHUSDC"});
    for (int pass = 0; pass < 2; ++pass) {
        // Cleared between the passes so that the second one must write the error again, which
        // shows the symbol is still picked up at every turn.
        exec("UPDATE fr_sync_state SET last_error = NULL WHERE exchange = 'grvt'");
        ASSERT_TRUE(backfill("grvt"));
        EXPECT_EQ(state("grvt", "ETHUSDC", "last_error"), "unsupported grvt canonical symbol: ETHUSDC");
    }
    EXPECT_EQ(logs.count("[fr-history][backfill][grvt] conversion failed symbol=ETHUSDC err=unsupported grvt "
                         "canonical symbol: ETHUSDC"),
              2u);
    EXPECT_EQ(state("grvt", "ETHUSDC", "backfill_done"), "0");
    EXPECT_TRUE(venue.requests("/full/v1/funding").empty());
}

TEST_F(FrPasses, BackfillBinanceRefusalPausesTheSymbolAndTheVenue) {
    add("binance_perp", {"AUSDT", "BUSDT"});
    venue.on("GET", kBinancePath, Reply::text("slow down", 429));
    ASSERT_TRUE(backfill("binance_perp"));
    // The same text must appear in the log line and in last_error, so it is built once.
    const std::string err = "HTTP 429 from /fapi/v1/fundingRate (symbol=AUSDT): body_snippet=slow down";
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error,
                              "[fr-history][backfill][binance_perp] HTTP 429 detected, paused symbol=AUSDT for 3600s "
                              "err=" +
                                  err));
    // AUSDT is refused first, which pauses both that symbol and the whole venue. BUSDT is then not
    // asked, so there is one venue pause and one request, not two.
    EXPECT_EQ(logs.count("paused venue for 3600s"), 1u);
    EXPECT_TRUE(ctx.binance_perp->symbol_pause_remaining("AUSDT"));
    EXPECT_EQ(state("binance_perp", "AUSDT", "last_error"), err);
    // Once the venue is paused the rest of the pass sends nothing to it.
    EXPECT_EQ(venue.requests(kBinancePath).size(), 1u);

    venue.clear_requests();
    ASSERT_TRUE(backfill("binance_perp"));
    // Only the start of the line is compared, since the remaining time that follows depends on how
    // long the test has run.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "[fr-history][backfill][binance_perp] paused, skip tick for "));
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(FrPasses, BackfillBinanceSymbolPauseSkipsOnlyThatSymbolAndA500PausesNothing) {
    add("binance_perp", {"AUSDT", "BUSDT"});
    // Paused by hand, without any refusal, so the venue itself stays open and only this symbol has
    // to be passed over.
    ctx.binance_perp->pause_symbol("AUSDT", 3600s);
    venue.on("GET", kBinancePath, Reply::text("oops", 500));
    ASSERT_TRUE(backfill("binance_perp"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[fr-history][backfill][binance_perp] symbol=AUSDT paused, "
                              "skip for "));
    const auto asked = venue.requests(kBinancePath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "symbol=BUSDT&limit=1000");
    EXPECT_EQ(state("binance_perp", "AUSDT", "last_attempt_ms"), "0");  // keeps its place
    EXPECT_FALSE(ctx.binance_perp->symbol_pause_remaining("BUSDT"));
    EXPECT_FALSE(ctx.binance_perp->pause_remaining());
    // The word stands in the refusal lines of both the symbol and the venue pause, so its absence
    // shows that the 500 triggered neither.
    EXPECT_FALSE(logs.contains("detected"));
    EXPECT_TRUE(
        logs.contains("[fr-history][backfill][binance_perp] fetch failed symbol=BUSDT before_ms=0 err=HTTP 500"));

    venue.on("GET", kBinancePath, Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})"));
    // Replaces the hour-long pause with one that has already run out, so this pass asks AUSDT
    // again.
    ctx.binance_perp->pause_symbol("AUSDT", 0s);
    ASSERT_TRUE(backfill("binance_perp"));
    // An error object in place of the list of rows is recorded for the symbol with the venue's own
    // code and message.
    EXPECT_EQ(state("binance_perp", "AUSDT", "last_error"),
              "Binance API error from /fapi/v1/fundingRate (symbol=AUSDT): code=-1121 msg=Invalid symbol.");
}

TEST_F(FrPasses, BackfillDatabaseFailureEndsThePassAtTheFailingTarget) {
    std::vector<std::string> symbols;
    // The zero-padded numbers make text order equal numeric order, which the comparison symbol >
    // 'S002USDT' below relies on.
    for (int i = 0; i < 100; ++i) symbols.push_back(fmt::format("S{:03}USDT", i));
    add("bybit", symbols);
    // Makes the sync row update of the third symbol fail, while those of the two before it go
    // through.
    exec(
        "CREATE TRIGGER fail_third BEFORE UPDATE ON fr_sync_state WHEN NEW.symbol = 'S002USDT' BEGIN SELECT "
        "RAISE(ABORT, 'injected failure'); END");
    venue.on("GET", kBybitPath, bybit_rows({}));
    auto result = backfill("bybit");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("injected failure"), std::string::npos) << result.error();
    EXPECT_TRUE(logs.contains("[fr-history][backfill] processing 100 targets for bybit"));
    // The third symbol's window is fetched before its write fails, so three requests go out and
    // the other 97 symbols are never asked.
    EXPECT_EQ(venue.requests(kBybitPath).size(), 3u);
    // Two rows were updated and stay updated. The 98 untouched ones are S002USDT, whose update was
    // aborted, and the 97 after it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fr_sync_state WHERE last_attempt_ms = 0"), "98");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fr_sync_state WHERE last_attempt_ms = 0 AND symbol > 'S002USDT'"), "97");
}

// ---- incremental ----

TEST_F(FrPasses, IncrementalNothingNewOnlyNotesTheAttempt) {
    for (const char* v : {"bybit", "kucoin", "hyperliquid", "bingx"}) {
        add(v, {"BTCUSDT"});
        // The next window would start at kNow + 1, later than the current time, so it is empty and
        // no request is sent.
        store(v, "BTCUSDT", {static_cast<std::uint64_t>(kNow)});
        // Presets an error and an old attempt time, so the checks below can tell that the pass
        // wrote to the row although it fetched nothing.
        exec(fmt::format("UPDATE fr_sync_state SET last_error = 'old', last_attempt_ms = 5 WHERE exchange = '{}'", v));
        ASSERT_TRUE(incremental(v)) << v;
        EXPECT_EQ(state(v, "BTCUSDT", "last_attempt_ms"), std::to_string(kNow)) << v;
        EXPECT_EQ(state(v, "BTCUSDT", "last_error"), "NULL") << v;
        EXPECT_EQ(state(v, "BTCUSDT", "latest_ms"), std::to_string(kNow)) << v;
    }
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM funding_rate_history"), "4");
}

TEST_F(FrPasses, IncrementalKucoinWindowsAndOkxOldRows) {
    add("kucoin", {"BTCUSDT", "ETHUSDT"});
    store("kucoin", "ETHUSDT", {1'740'000'000'000});
    venue.on("GET", kKucoinPath, Reply::json(R"({"code":"200000","data":[]})"));
    ASSERT_TRUE(incremental("kucoin"));
    const auto asked = venue.requests(kKucoinPath);
    ASSERT_EQ(asked.size(), 2u);
    // Without a stored settlement the window covers the last 90 days, the same span a backfill
    // window has.
    EXPECT_EQ(asked[0].query, fmt::format("symbol=XBTUSDTM&from={}&to={}", kNow - 7'776'000'000, kNow));
    // With one stored, the window starts 1 ms after it, however long the gap: here it is about
    // 10,000,000,000 ms, nearly 116 days, and is not cut to 90.
    EXPECT_EQ(asked[1].query, fmt::format("symbol=ETHUSDTM&from=1740000000001&to={}", kNow));
    EXPECT_TRUE(
        logs.contains(fmt::format("[fr-history][incremental][kucoin] symbol=ETHUSDT native=ETHUSDTM fetched=0 "
                                  "inserted=0 latest_ms=Some(1740000000000) from_ms=1740000000001 to_ms={}",
                                  kNow)));

    add("okx", {"BTCUSDT"});
    const std::uint64_t latest = kNow - k8h;
    store("okx", "BTCUSDT", {latest});
    exec("UPDATE fr_sync_state SET last_error = 'old' WHERE exchange = 'okx'");
    // Neither row is newer than the stored settlement, so fetched counts 0. The page already
    // reaches back to what is stored, so no older one is asked, and the old error is cleared all
    // the same.
    venue.on("GET", kOkxPath, okx_rows({latest, latest - k8h}));
    ASSERT_TRUE(incremental("okx"));
    EXPECT_TRUE(logs.contains(
        fmt::format("[fr-history][incremental][okx] symbol=BTCUSDT fetched=0 inserted=0 latest_ms=Some({})", latest)));
    EXPECT_EQ(state("okx", "BTCUSDT", "last_error"), "NULL");
    EXPECT_EQ(venue.requests(kOkxPath).size(), 1u);
}

TEST_F(FrPasses, IncrementalOkxCatchesUpOverOlderPages) {
    add("okx", {"BTCUSDT"});
    // Rounding down puts the stored settlement on the 8 h grid, exactly 25 steps behind the newest
    // one.
    const std::uint64_t latest = static_cast<std::uint64_t>(kNow) / k8h * k8h - 25 * k8h;
    store("okx", "BTCUSDT", {latest});
    // The venue holds every settlement from five before the stored one up to 25 after it and
    // answers the newest ten older than `after`.
    venue.on("GET", kOkxPath, testkit::Responder([&](const testkit::RecordedRequest& r) {
                 const std::string after = testkit::query_param(r.query, "after");
                 std::uint64_t t = after.empty() ? latest + 25 * k8h : std::stoull(after) - k8h;
                 std::vector<std::uint64_t> page;
                 // Counted in steps from the stored settlement, the pages are 25 to 16, 15 to 6
                 // and 5 to -4. The third reaches the stored one and ends the catch-up; its five
                 // older rows are not inserted, which leaves 25 new rows and 26 in the table.
                 for (; page.size() < 10 && t >= latest - 5 * k8h; t -= k8h) page.push_back(t);
                 return okx_rows(page);
             }));
    ASSERT_TRUE(incremental("okx"));
    const auto asked = venue.requests(kOkxPath);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(testkit::query_param(asked[1].query, "after"), std::to_string(latest + 16 * k8h));
    EXPECT_EQ(testkit::query_param(asked[2].query, "after"), std::to_string(latest + 6 * k8h));
    EXPECT_TRUE(logs.contains(fmt::format(
        "[fr-history][incremental][okx] symbol=BTCUSDT fetched=25 inserted=25 latest_ms=Some({})", latest + 25 * k8h)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM funding_rate_history WHERE exchange = 'okx'"), "26");
    EXPECT_EQ(state("okx", "BTCUSDT", "latest_ms"), std::to_string(latest + 25 * k8h));
}

// Settlements every 8 h from the newest at or below top down to bottom, at most n, newest first.
std::vector<std::uint64_t> grid_down(std::uint64_t top, std::uint64_t bottom, std::size_t n) {
    std::vector<std::uint64_t> out;
    // Integer division rounds top down to the grid, so an endTime 1 ms below a settlement starts
    // at the one before it. With a bottom of 0 the lower bound never stops the loop, and n is what
    // ends it.
    for (std::uint64_t t = top / k8h * k8h; out.size() < n && t >= bottom; t -= k8h) out.push_back(t);
    return out;
}

std::uint64_t param(const testkit::RecordedRequest& r, const char* key) {
    const std::string v = testkit::query_param(r.query, key);
    // An absent key reads as 0; used as the bottom for grid_down, that leaves the range open
    // towards older settlements.
    return v.empty() ? 0 : std::stoull(v);
}

TEST_F(FrPasses, IncrementalOlderPagesOfEveryPagedVenue) {
    const std::uint64_t top = static_cast<std::uint64_t>(kNow) / k8h * k8h;
    // Each venue holds a settlement every 8 h and answers the newest page within the bound asked.
    venue.on("GET", kBybitPath, testkit::Responder([](const testkit::RecordedRequest& r) {
                 return bybit_rows(grid_down(param(r, "endTime"), param(r, "startTime"), param(r, "limit")));
             }));
    venue.on("GET", "/openApi/swap/v2/quote/fundingRate", testkit::Responder([](const testkit::RecordedRequest& r) {
                 Json data = Json::array();
                 for (auto t : grid_down(param(r, "endTime"), param(r, "startTime"), 1000))
                     data.push_back({{"fundingTime", t}, {"fundingRate", "0.0001"}});
                 return Reply::json(Json{{"code", 0}, {"data", data}}.dump());
             }));
    venue.on("POST", "/full/v1/funding", testkit::Responder([](const testkit::RecordedRequest& r) {
                 const Json body = Json::parse(r.body);
                 Json result = Json::array();
                 // GRVT times are in nanoseconds: the bound is divided by 1,000,000 to work on the
                 // grid, and the answers are multiplied back. The body is answered without a lower
                 // bound, ten rows a page.
                 for (auto t : grid_down(std::stoull(body["end_time"].get<std::string>()) / 1'000'000, 0, 10))
                     result.push_back({{"funding_time", std::to_string(t * 1'000'000)}, {"funding_rate", "0.01"}});
                 return Reply::json(Json{{"result", result}}.dump());
             }));
    venue.on("GET", kBitgetPath, testkit::Responder([&](const testkit::RecordedRequest& r) {
                 Json list = Json::array();
                 const std::uint64_t page = param(r, "cursor");
                 // Bitget pages by number instead of time: page 1 starts at the newest settlement
                 // and page 2 a hundred steps below it.
                 for (auto t : grid_down(top - (page - 1) * 100 * k8h, 0, 100))
                     list.push_back({{"fundingRate", "0.0001"}, {"fundingRateTimestamp", std::to_string(t)}});
                 return Reply::json(Json{{"data", {{"resultList", list}}}}.dump());
             }));
    struct Case {
        const char* venue;
        std::uint64_t behind;  // settlements missing
        std::size_t requests;
    };
    // Each gap is larger than one page and smaller than two, so two requests must close it: Bybit
    // 200 + 50, BingX 1000 + 200, GRVT 10 + 5 and Bitget 100 + 50.
    for (Case c : {Case{"bybit", 250, 2}, Case{"bingx", 1200, 2}, Case{"grvt", 15, 2}, Case{"bitget_uta", 150, 2}}) {
        add(c.venue, {"BTCUSDT"});
        const std::uint64_t latest = top - c.behind * k8h;
        store(c.venue, "BTCUSDT", {latest});
        // The four venues share one FakeVenue, so the requests of a case are counted as the growth
        // over this number.
        const std::size_t before = venue.requests().size();
        ASSERT_TRUE(incremental(c.venue)) << c.venue;
        EXPECT_EQ(venue.requests().size() - before, c.requests) << c.venue;
        EXPECT_EQ(state(c.venue, "BTCUSDT", "latest_ms"), std::to_string(top)) << c.venue;
        // The missing settlements plus the one stored beforehand; a page edge that skipped a row
        // would show up here.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM funding_rate_history WHERE exchange = '{}'", c.venue)),
                  std::to_string(c.behind + 1))
            << c.venue;
    }
    // The second page ends just below the oldest settlement of the first.
    const auto bybit = venue.requests(kBybitPath);
    ASSERT_EQ(bybit.size(), 2u);
    // The first page holds 200 rows, from top down to top - 199 steps, so the next bound lies 1 ms
    // below the last of them. The start stays 1 ms after the stored settlement.
    EXPECT_EQ(param(bybit[1], "endTime"), top - 199 * k8h - 1);
    EXPECT_EQ(param(bybit[1], "startTime"), top - 250 * k8h + 1);
}

TEST_F(FrPasses, IncrementalOlderPagesStopAtFifty) {
    add("okx", {"BTCUSDT"});
    // A stored time so far in the past that no page can reach it, which leaves the page cap as
    // what ends the catch-up.
    store("okx", "BTCUSDT", {1'000});
    // An endless run of full pages, each older than the last.
    venue.on("GET", kOkxPath, testkit::Responder([&](const testkit::RecordedRequest& r) {
                 const std::string after = testkit::query_param(r.query, "after");
                 std::uint64_t t = after.empty() ? static_cast<std::uint64_t>(kNow) : std::stoull(after) - k8h;
                 std::vector<std::uint64_t> page;
                 for (int i = 0; i < 10; ++i, t -= k8h) page.push_back(t);
                 return okx_rows(page);
             }));
    ASSERT_TRUE(incremental("okx"));
    // Fifty pages of ten rows make the 500 reported below. The rows already fetched are kept and
    // inserted when the cap is hit.
    EXPECT_EQ(venue.requests(kOkxPath).size(), 50u);
    EXPECT_TRUE(logs.contains("fetched=500 inserted=500"));
}

TEST_F(FrPasses, IncrementalHyperliquidChunksAndKeepsTheOldest) {
    venue.on("POST", "/info", testkit::Responder(fr_fakes::hourly));
    add("hyperliquid", {"BTCUSDT"});
    const std::uint64_t since = kNow - 22 * kDayMs;
    // Stored 1 ms before since, so the window starts exactly at since and the chunk bounds below
    // can be written from it.
    store("hyperliquid", "BTCUSDT", {since - 1});
    // Leaves out the pause argument so that the default applies; the gap between the two arrivals
    // is checked against it below.
    ASSERT_TRUE(run_local(fr::incremental_pass(db, ctx, "hyperliquid")));  // the 500 ms pause as shipped
    const auto chunks = venue.requests("/info");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(
        Json::parse(chunks[0].body),
        (Json{{"type", "fundingHistory"}, {"coin", "BTC"}, {"startTime", since}, {"endTime", since + 1'814'399'999}}));
    EXPECT_EQ(Json::parse(chunks[1].body)["startTime"], since + 1'814'400'000);
    // The first chunk covers 21 of the 22 days, and the last one ends at the current time instead
    // of a full chunk further on.
    EXPECT_EQ(Json::parse(chunks[1].body)["endTime"], kNow);
    EXPECT_GE(chunks[1].arrived - chunks[0].arrived, 500ms);

    // 3000 settlements behind: the oldest 2500 now, the rest at the next pass.
    add("hyperliquid", {"ETHUSDT"});
    const std::uint64_t latest = static_cast<std::uint64_t>(kNow) / kHourMs * kHourMs - 3000 * kHourMs;
    store("hyperliquid", "ETHUSDT", {latest});
    // Removes the other symbol's sync row, so the next two passes work on ETHUSDT alone.
    exec("DELETE FROM fr_sync_state WHERE symbol = 'BTCUSDT'");
    ASSERT_TRUE(incremental("hyperliquid"));
    // Keeping the oldest 2500 matters because the next window starts after the newest stored
    // settlement: had the newest been kept, latest_ms would jump to the end and the 500 in the gap
    // would not be asked again.
    EXPECT_EQ(state("hyperliquid", "ETHUSDT", "latest_ms"), std::to_string(latest + 2500 * kHourMs));
    ASSERT_TRUE(incremental("hyperliquid"));
    EXPECT_EQ(state("hyperliquid", "ETHUSDT", "latest_ms"), std::to_string(latest + 3000 * kHourMs));
    // The 3000 fetched in two passes plus the one stored at the start, so nothing was lost or
    // doubled where the passes meet.
    EXPECT_EQ(count("SELECT COUNT(*) FROM funding_rate_history WHERE symbol = 'ETHUSDT'"), "3001");
}

TEST_F(FrPasses, IncrementalGrvtConversionAndDatabaseFailure) {
    add("grvt", {"ETHUSDC"});
    // A symbol that cannot be converted does not fail the pass: the error goes to its sync row and
    // the log, and no request is sent.
    ASSERT_TRUE(incremental("grvt"));
    EXPECT_EQ(state("grvt", "ETHUSDC", "last_error"), "unsupported grvt canonical symbol: ETHUSDC");
    EXPECT_TRUE(
        logs.contains("[fr-history][incremental][grvt] conversion failed symbol=ETHUSDC err=unsupported grvt "
                      "canonical symbol: ETHUSDC"));
    EXPECT_TRUE(venue.requests().empty());

    add("bybit", {"AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT", "FUSDT"});
    // This trigger fails the settlement insert, not the sync update as in the backfill test, so
    // the pass is stopped at its other kind of write.
    exec(
        "CREATE TRIGGER fail_fifth BEFORE INSERT ON funding_rate_history WHEN NEW.symbol = 'EUSDT' BEGIN SELECT "
        "RAISE(ABORT, 'injected failure'); END");
    venue.on("GET", kBybitPath, bybit_rows({1'700'000'000'000}));
    auto result = incremental("bybit");
    ASSERT_FALSE(result);
    EXPECT_EQ(count("SELECT COUNT(*) FROM funding_rate_history WHERE exchange = 'bybit'"), "4");
    EXPECT_EQ(state("bybit", "FUSDT", "last_attempt_ms"), "0");
    // EUSDT was asked before its insert failed, which makes five requests. The four earlier
    // symbols keep their rows, and FUSDT is neither asked nor marked as attempted.
    EXPECT_EQ(venue.requests(kBybitPath).size(), 5u);
}

}  // namespace
