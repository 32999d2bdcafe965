// OKX's delisting page parser, the perpetual title filter, the announcement list and one cycle of
// list and pages.
#include "okx_announcements/delist_page.hpp"
#include "okx_announcements/perp_delistings.hpp"

#include "base/log.hpp"
#include "delisting/announcement_page.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "okx_auth/rest.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::Reply;

using Delistings = std::vector<OkxPerpDelisting>;

constexpr std::int64_t kMar5 = 1'741'132'800'000;  // 2025-03-05 00:00 UTC
constexpr std::int64_t kHour = 3'600'000;

std::string row(std::string_view symbol_cell, std::string_view time_cell) {
    return "<tr><td>" + std::string(symbol_cell) + "</td><td class=\"t\">" + std::string(time_cell) + "</td></tr>";
}

std::string page(std::string_view rows) {
    return "<html><p>Delisting time of each contract:</p><table>" + std::string(rows) + "</table></html>";
}

// ---- Page parser ----

TEST(OkxDelistPage, ReadsTheRowsAfterTheAnchor) {
    const std::string text = "<table>" + row("ETHUSDT", "March 5, 2025, 8:00 AM (UTC)") +
                             "</table><h2>DELISTING TIME</h2><table>"
                             "<tr><th>Instrument</th><th>Time</th></tr>" +
                             row("Instrument", "March 5, 2025, 8:00 AM (UTC)") +
                             row("<a href=\"x\"> btcusdt </a>", "March 5, 2025, 8:00 AM (UTC)") +
                             row("BTCUSDT", "March 6, 2025, 8:00 AM (UTC)") + row("only one cell", "") + "</table>";
    EXPECT_EQ(parse_okx_delist_page(text), (Delistings{{"BTC-USDT-SWAP", kMar5 + 8 * kHour}}));
}

TEST(OkxDelistPage, WithoutTheAnchorNothingIsRead) {
    EXPECT_TRUE(parse_okx_delist_page("<table>" + row("BTCUSDT", "March 5, 2025, 8:00 AM (UTC)") + "</table>").empty());
    EXPECT_TRUE(parse_okx_delist_page("").empty());
    // A row cut off by the end of the page ends the reading.
    EXPECT_TRUE(parse_okx_delist_page("Delisting time <tr><td>BTCUSDT</td><td>March 5, 2025, 8:00 (UTC)</td>").empty());
}

struct SymbolCase {
    std::string cell;
    std::string id;  // empty: the row is skipped
};

void PrintTo(const SymbolCase& c, std::ostream* os) {
    *os << c.cell;
}

class OkxSymbolCells : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(OkxSymbolCells, GiveSwapInstrumentIds) {
    const auto got = parse_okx_delist_page(page(row(GetParam().cell, "March 5, 2025, 8:00 AM (UTC)")));
    if (GetParam().id.empty()) {
        EXPECT_TRUE(got.empty()) << GetParam().cell;
    } else {
        EXPECT_EQ(got, (Delistings{{GetParam().id, kMar5 + 8 * kHour}})) << GetParam().cell;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OkxSymbolCells,
    ::testing::Values(SymbolCase{"<b>1000pepeUSDT</b>", "1000PEPE-USDT-SWAP"}, SymbolCase{"ETHUSD", "ETH-USD-SWAP"},
                      SymbolCase{"ABCUSDC", "ABC-USDC-SWAP"}, SymbolCase{"USDT", "USDT-SWAP"},
                      SymbolCase{"\xC2\xA0 XYZUSDT\n", "XYZ-USDT-SWAP"}, SymbolCase{"BTC-USDT-SWAP", ""},
                      SymbolCase{"BTCUSDT Perpetual", ""}, SymbolCase{"BTCUSDT&nbsp;", ""}, SymbolCase{"BTCEUR", ""},
                      SymbolCase{"USD", ""}, SymbolCase{std::string(27, 'A') + "USDT", ""},
                      SymbolCase{std::string(26, 'A') + "USDT", std::string(26, 'A') + "-USDT-SWAP"}));

struct TimeCase {
    std::string cell;
    std::optional<std::int64_t> ms;  // none: the row is skipped
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.cell;
}

class OkxTimeCells : public ::testing::TestWithParam<TimeCase> {};

TEST_P(OkxTimeCells, ReadAsUtc) {
    const auto got = parse_okx_delist_page(page(row("BTCUSDT", GetParam().cell)));
    if (!GetParam().ms) {
        EXPECT_TRUE(got.empty()) << GetParam().cell;
    } else {
        EXPECT_EQ(got, (Delistings{{"BTC-USDT-SWAP", *GetParam().ms}})) << GetParam().cell;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OkxTimeCells,
                         ::testing::Values(TimeCase{"<span>March 5, 2025, 8:00 AM (UTC)</span>", kMar5 + 8 * kHour},
                                           TimeCase{"Mar 5 2025 08:00 UTC", kMar5 + 8 * kHour},
                                           TimeCase{"september 30, 2025 14:30 utc", 1'759'242'600'000},
                                           TimeCase{"May 5, 2025, 12:00 AM (UTC)", 1'746'403'200'000},
                                           TimeCase{"March 5, 2025, 12:30 PM (UTC)", kMar5 + 12 * kHour + 1'800'000},
                                           TimeCase{"March 5, 2025, 1 pm UTC", kMar5 + 13 * kHour},
                                           // An offset right after "UTC" is applied: 08:00 at UTC+8 is 00:00 UTC.
                                           TimeCase{"March 5, 2025, 8:00 (UTC+8)", kMar5},
                                           TimeCase{"March 5, 2025, 8:00 (UTC-2:30)", kMar5 + 10 * kHour + 1'800'000},
                                           TimeCase{"Delisting: Mar 5, 2025, 8:00 UTC", kMar5 + 8 * kHour},
                                           TimeCase{"March 5, 2025, 13 pm UTC", std::nullopt},
                                           TimeCase{"June 3, 2025 (was May 30)", std::nullopt},
                                           TimeCase{"February 30, 2025, 10:00 UTC", std::nullopt},
                                           TimeCase{"5 March 2025 08:00 UTC", std::nullopt},
                                           TimeCase{"2025-03-05 08:00 UTC", std::nullopt},
                                           TimeCase{"March 5th, 2025", std::nullopt},
                                           TimeCase{"Sept 5, 2025, 8:00 UTC", std::nullopt},
                                           TimeCase{"March 5, 2025, 8:00 (HKT)", std::nullopt},
                                           TimeCase{"March 5, 2025, 8: UTC", std::nullopt}));

TEST(OkxDelistPage, OneEntryPerInstrumentTheFirstRowWins) {
    const std::string text =
        page(row("btcusdt", "March 5, 2025, 8:00 AM (UTC)") + row("ETHUSDT", "March 6, 2025, 8:00 AM (UTC)") +
             row("BTCUSDT", "March 7, 2025, 8:00 AM (UTC)"));
    EXPECT_EQ(parse_okx_delist_page(text),
              (Delistings{{"BTC-USDT-SWAP", kMar5 + 8 * kHour}, {"ETH-USDT-SWAP", kMar5 + 32 * kHour}}));
}

TEST(OkxDelistPage, StripsEveryTagAndStrayBracket) {
    EXPECT_EQ(strip_html_tags("a<b>c</b>d>e<i"), "acde");
    EXPECT_EQ(strip_html_tags("&amp; <br/>x"), "&amp; x");
}

// ---- Titles and the list ----

TEST(OkxTitles, PerpetualDelistingsOnly) {
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"OKX to delist ABCUSDT Perpetual Futures", true},
        {"DELISTING OF PERPETUAL contracts", true},
        {"OKX to delist the ABC/USDT spot trading pair and ABCUSDT perpetual", false},
        {"Delist ABC margin trading pair and perpetual", false},
        {"Delist perpetual after crypto migration", false},
        {"OKX to delist ABC/USDT spot", false},
        {"Perpetual listing", false},
    };
    for (const auto& [title, perp] : cases) EXPECT_EQ(is_okx_perp_delisting_title(title), perp) << title;
}

TEST(OkxList, CodeAndShapes) {
    EXPECT_EQ(parse_okx_announcements(R"({"code":"50001"})").error(), "OKX announcements error: code=50001 msg=");
    EXPECT_EQ(parse_okx_announcements(R"({"code":"1","msg":"busy"})").error(),
              "OKX announcements error: code=1 msg=busy");
    auto read = parse_okx_announcements(
        R"({"code":"0","data":[{"details":[{"title":"t","url":"u"},{"title":5},{}]},{"details":[{"title":"x"}]}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<OkxAnnouncement>{{"t", "u"}, {"", ""}, {"", ""}}));
    for (std::string_view body :
         {R"({"code":0,"data":[{"details":[{"title":"t"}]}]})", R"({"data":[{"details":[{"title":"t"}]}]})"}) {
        auto ok = parse_okx_announcements(body);
        ASSERT_TRUE(ok) << body;
        EXPECT_EQ(ok->size(), 1u) << body;
    }
    for (std::string_view body : {R"({"code":"0","data":[]})", R"({"code":"0","data":[{"details":{}}]})", "[1]"}) {
        auto empty = parse_okx_announcements(body);
        ASSERT_TRUE(empty) << body;
        EXPECT_TRUE(empty->empty()) << body;
    }
    EXPECT_TRUE(parse_okx_announcements("oops").error().starts_with("error decoding response body: "));
}

// ---- One cycle ----

class OkxCycle : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }
    std::string detail(std::string_view title, std::string_view path) {
        return R"({"title":")" + std::string(title) + R"(","url":")" + venue.url(path) + R"("})";
    }
    void list(const std::vector<std::string>& details) {
        std::string joined;
        for (const auto& d : details) joined += (joined.empty() ? "" : ",") + d;
        venue.on("GET", std::string(kOkxAnnouncementsPath),
                 Reply::json(R"({"code":"0","data":[{"details":[)" + joined + "]}]}"));
    }

    testkit::TestClock clock{kMar5 + 24 * kHour};
    FakeVenue venue;
    net::endpoints::ScopedOverride rest{kOkxRestEndpoint, venue.http_url()};
    net::HttpClient client;
};

TEST_F(OkxCycle, ReadsTheFirstThirtyEntriesAndTheirPerpetualPages) {
    std::vector<std::string> details;
    details.push_back(detail("Delist ABC Perpetual", "/p/a"));
    details.push_back(detail("Delist XYZ spot trading pair and perpetual", "/p/x"));
    details.push_back(R"({"title":"Delist DEF Perpetual"})");
    details.push_back(R"({"title":"Delist DEF Perpetual","url":""})");
    details.push_back(detail("Postponed: delist GHI perpetual", "/p/g"));
    details.push_back(detail("Delist BTC Perpetual", "/p/b"));
    while (details.size() < 30) details.push_back(detail("Listing of something", "/p/none"));
    details.push_back(detail("Delist LATE Perpetual", "/p/late"));
    list(details);
    // Exactly 24 h back stays, a millisecond more drops; the dropped pair does not block a later page.
    venue.on(
        "GET", "/p/a",
        Reply::text(page(row("ABCUSDT", "March 5, 2025, 0:00 (UTC)") + row("OLDUSDT", "March 4, 2025, 23:59 (UTC)") +
                         row("BTCUSDT", "March 9, 2025, 8:00 (UTC)"))));
    venue.on(
        "GET", "/p/b",
        Reply::text(page(row("BTCUSDT", "March 10, 2025, 8:00 (UTC)") + row("OLDUSDT", "March 8, 2025, 8:00 (UTC)"))));

    auto cycle = run(fetch_okx_perp_delistings(client));
    ASSERT_TRUE(cycle) << cycle.error();
    EXPECT_TRUE(cycle->every_page_read);
    EXPECT_EQ(cycle->cutoff_ms, kMar5);
    EXPECT_EQ(cycle->delistings, (Delistings{{"ABC-USDT-SWAP", kMar5},
                                             {"BTC-USDT-SWAP", kMar5 + 4 * 24 * kHour + 8 * kHour},
                                             {"OLD-USDT-SWAP", kMar5 + 3 * 24 * kHour + 8 * kHour}}));
    std::vector<std::string> paths;
    for (const auto& r : venue.requests()) {
        paths.push_back(r.path);
        EXPECT_EQ(r.headers.get("User-Agent"), kAnnouncementUserAgent) << r.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v5/support/announcements", "/p/a", "/p/b"}));
    EXPECT_EQ(venue.requests()[0].query, "annType=announcements-delistings");

    clock.advance(1);  // now ABCUSDT lies 24 h and 1 ms back
    auto later = run(fetch_okx_perp_delistings(client));
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->delistings.front().symbol, "BTC-USDT-SWAP");
    EXPECT_EQ(later->delistings.size(), 2u);
}

TEST_F(OkxCycle, PagesThatCannotBeReadAreMarked) {
    testkit::TempDir dir;
    testkit::write_file(dir / "page.html", page(row("ABCUSDT", "March 9, 2025, 8:00 (UTC)")));
    list({detail("Delist A Perpetual", "/p/404"),
          R"({"title":"Delist B Perpetual","url":"file://)" + (dir / "page.html").string() + R"("})",
          detail("Delist C Perpetual", "/p/slow"), detail("Delist D Perpetual", "/p/ok")});
    venue.on("GET", "/p/404", Reply::text(page(row("ABCUSDT", "March 9, 2025, 8:00 (UTC)")), 404));
    venue.on("GET", "/p/slow", Reply::no_answer());
    venue.on("GET", "/p/ok", Reply::text(page(row("DEFUSDT", "March 9, 2025, 8:00 (UTC)"))));

    log::Capture capture;
    auto cycle = run(fetch_okx_perp_delistings(client, 200ms));
    ASSERT_TRUE(cycle) << cycle.error();
    EXPECT_FALSE(cycle->every_page_read);
    EXPECT_EQ(cycle->delistings, (Delistings{{"DEF-USDT-SWAP", kMar5 + 4 * 24 * kHour + 8 * kHour}}));
    EXPECT_EQ(venue.requests("/p/404").size(), 1u);
    EXPECT_EQ(venue.requests("/p/slow").size(), 1u);
    // The 404 is silent; the refused address and the time-out are logged under the reader's target.
    EXPECT_EQ(capture.count("OKX delist page parse failed for "), 2u);
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "OKX delist page parse failed for <invalid url>: "
                                 "unsupported URL scheme: file"));
    for (const auto& r : capture.records()) {
        if (r.text.starts_with("OKX delist page")) {
            EXPECT_EQ(r.target, "tolvek_core::okx_announcements");
        }
    }
}

TEST_F(OkxCycle, AListFailureFailsTheCycle) {
    venue.on("GET", std::string(kOkxAnnouncementsPath), Reply::json(R"({"code":"50001"})"));
    auto cycle = run(fetch_okx_perp_delistings(client));
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error(), "OKX announcements error: code=50001 msg=");
}

}  // namespace
