// KuCoin's announcement text rules (title symbols, title date, page time of day), the feed's
// strict reading and its request, and the page fetch.
#include "kucoin_announcements/announcements.hpp"
#include "kucoin_announcements/text_rules.hpp"

#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;

// ---- Title symbols ----

struct SymbolsCase {
    std::string title;
    std::vector<std::string> symbols;
};

void PrintTo(const SymbolsCase& c, std::ostream* os) {
    *os << c.title;
}

class TitleSymbols : public ::testing::TestWithParam<SymbolsCase> {};

TEST_P(TitleSymbols, AreFuturesSymbolsOnceInOrder) {
    EXPECT_EQ(extract_symbols_from_title(GetParam().title), GetParam().symbols) << GetParam().title;
}

INSTANTIATE_TEST_SUITE_P(Table, TitleSymbols,
                         ::testing::Values(SymbolsCase{"Delisting of ABCUSDT and ABCUSDTM (2025-03-10)", {"ABCUSDTM"}},
                                           SymbolsCase{"KuCoin Futures Will Delist FOOUSDT, barusdtm and FOOUSDTM",
                                                       {"FOOUSDTM", "BARUSDTM"}},
                                           SymbolsCase{"Delisting of ABC/USDT and ABC-USDT and ABC_USDTM", {}},
                                           SymbolsCase{"ABCDEFGHIJKLUSDT ABCDEFGHIJKLMUSDT", {"ABCDEFGHIJKLUSDTM"}},
                                           SymbolsCase{"ABCDEFGHIJKLUSDTM ABCDEFGHIJKLMUSDTM", {"ABCDEFGHIJKLUSDTM"}},
                                           SymbolsCase{"AUSDT AUSDTM USDT USDTM", {}},
                                           SymbolsCase{"1000pepeUSDT", {"1000PEPEUSDTM"}},
                                           SymbolsCase{"KuCoin将下架XYZUSDT合约", {"XYZUSDTM"}}, SymbolsCase{"", {}}));

// ---- Title date ----

struct DateCase {
    std::string title;
    std::optional<std::int64_t> date_ms;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.title;
}

class TitleDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(TitleDate, IsTheBracketedDateAtTheEnd) {
    EXPECT_EQ(parse_title_date_ms(GetParam().title), GetParam().date_ms) << GetParam().title;
}

INSTANTIATE_TEST_SUITE_P(Table, TitleDate,
                         ::testing::Values(DateCase{"Delisting of ABCUSDT (2025-03-10)", 1'741'564'800'000},
                                           DateCase{"Delisting of ABCUSDT (2025-03-10) \t\u3000", 1'741'564'800'000},
                                           DateCase{"Delisting (old) of ABCUSDT (2024-02-29)", 1'709'164'800'000},
                                           DateCase{"Delisting of ABCUSDT (2025-03-10) update", std::nullopt},
                                           DateCase{"Delisting of ABCUSDT (2025-03-10 10:00)", std::nullopt},
                                           DateCase{"Delisting of ABCUSDT (March 10, 2025)", std::nullopt},
                                           DateCase{"Delisting of ABCUSDT (2025-02-30)", std::nullopt},
                                           DateCase{"Delisting of ABCUSDT 2025-03-10)", std::nullopt},
                                           DateCase{"Delisting of ABCUSDT (2025-03-10", std::nullopt}));

// ---- Time of day in front of "(UTC" ----

struct TimeCase {
    std::string text;
    std::optional<TimeOfDay> time;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.text;
}

class PageTimeOfDay : public ::testing::TestWithParam<TimeCase> {};

TEST_P(PageTimeOfDay, IsTheMostFrequentTimeBeforeUtc) {
    EXPECT_EQ(extract_utc_time_of_day(GetParam().text), GetParam().time) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageTimeOfDay,
    ::testing::Values(TimeCase{"trading ends at 10:00 (UTC", TimeOfDay{10, 0}},
                      TimeCase{"at 9:05 (UTC)", TimeOfDay{9, 5}},
                      TimeCase{"at 24:00 (UTC) or 23:60 (UTC)", std::nullopt},
                      TimeCase{"run 123:45 (UTC)", TimeOfDay{3, 45}},  // the third digit of a run is the hour
                      TimeCase{"at 10:00:30 (UTC)", TimeOfDay{10, 0}}, TimeCase{"at 10:00 (UTC+8)", TimeOfDay{10, 0}},
                      TimeCase{"at 10:00 (utc) or 11:00 ( UTC) or 12:00 UTC", std::nullopt},
                      TimeCase{"10:00" + std::string(76, ' ') + "(UTC", TimeOfDay{10, 0}},
                      TimeCase{"10:00" + std::string(77, ' ') + "(UTC", std::nullopt},
                      // A window that ends inside a two-byte character is still searched.
                      TimeCase{"10:00(UTC" + std::string(75, ' ') + "\xC3\xA9", TimeOfDay{10, 0}},
                      TimeCase{"08:00 (UTC) then 10:00 (UTC) and 10:00 (UTC)", TimeOfDay{10, 0}},
                      TimeCase{"08:00 (UTC) then 10:00 (UTC)", TimeOfDay{8, 0}},
                      TimeCase{"at 10:5 (UTC)", std::nullopt}, TimeCase{"no time here (UTC)", std::nullopt},
                      TimeCase{"ends 10:", std::nullopt}));

// ---- The feed ----

std::string feed(std::string_view list_items) {
    return R"({"code":"200000","msg":"success","data":{"list":[)" + std::string(list_items) + "]}}";
}

TEST(KucoinFeed, AnnouncementsCarryTheirTitlesSymbolsAndDate) {
    auto read = parse_kucoin_announcements(
        feed(R"j({"id":7,"title":"Delisting of ABCUSDT (2025-03-10)","url":"https://k/7","releaseTime":1741500000000,
                 "description":"d","extra":[1,{"x":null}]},
                {"id":8,"title":"No symbol","releaseTime":"-5"},
                {"id":9,"title":"DEFUSDTM","releaseTime":"+1741500000001"})j"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0], (KucoinDelistingAnnouncement{7,
                                                       "Delisting of ABCUSDT (2025-03-10)",
                                                       "https://k/7",
                                                       1'741'500'000'000,
                                                       "d",
                                                       {"ABCUSDTM"},
                                                       1'741'564'800'000}));
    EXPECT_EQ((*read)[1], (KucoinDelistingAnnouncement{8, "No symbol", "", -5, "", {}, std::nullopt}));
    EXPECT_EQ((*read)[2].release_time_ms, 1'741'500'000'001);
    EXPECT_EQ((*read)[2].symbols, std::vector<std::string>{"DEFUSDTM"});
}

TEST(KucoinFeed, EmptyPagesAndTheEnvelopeCode) {
    for (std::string_view body : {R"({"code":"200000","data":null})", R"({"code":"200000"})",
                                  R"({"code":"200000","data":{}})", R"({"code":"200000","data":{"list":[]}})"}) {
        auto read = parse_kucoin_announcements(body);
        ASSERT_TRUE(read) << body << ": " << read.error();
        EXPECT_TRUE(read->empty()) << body;
    }
    EXPECT_EQ(parse_kucoin_announcements(R"({"code":"400001","msg":"bad key"})").error(),
              "KuCoin announcement API error: code=400001 msg=bad key");
    EXPECT_EQ(parse_kucoin_announcements(R"({"code":"400001"})").error(),
              "KuCoin announcement API error: code=400001 msg=");
}

struct RefusalCase {
    std::string body;
    std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.body;
}

class KucoinFeedRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KucoinFeedRefusals, FailTheWholePageWithTheReadersText) {
    auto read = parse_kucoin_announcements(GetParam().body);
    ASSERT_FALSE(read) << GetParam().body;
    EXPECT_EQ(read.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KucoinFeedRefusals,
    ::testing::Values(
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"title":"t","releaseTime":1.5}]}})",
                    "invalid type: floating point `1.5`, expected an integer or a string integer at line 1 column 70"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"title":"t","releaseTime":"12a"}]}})",
                    "invalid i64 string at line 1 column 72"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"title":"t","releaseTime":9223372036854775808}]}})",
                    "u64 does not fit into i64 at line 1 column 86"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"title":"t","releaseTime":true}]}})",
                    "invalid type: boolean `true`, expected an integer or a string integer at line 1 column 71"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":"7","title":"t","releaseTime":1}]}})",
                    "invalid type: string \"7\", expected i64 at line 1 column 42"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"title":null,"releaseTime":1}]}})",
                    "invalid type: null, expected a string at line 1 column 53"},
        RefusalCase{R"({"code":"200000","data":{"list":[{"id":7,"releaseTime":1}]}})",
                    "missing field `title` at line 1 column 57"},
        RefusalCase{R"({"code":"200000","data":{"list":[5]}})",
                    "invalid type: integer `5`, expected struct ApiAnnouncement at line 1 column 34"},
        RefusalCase{R"({"code":"200000","data":"x"})",
                    "invalid type: string \"x\", expected struct ApiData at line 1 column 27"},
        RefusalCase{R"({"code":200000})", "invalid type: integer `200000`, expected a string at line 1 column 14"},
        RefusalCase{R"({"msg":"x"})", "missing field `code` at line 1 column 11"},
        RefusalCase{R"(7)", "invalid type: integer `7`, expected struct ApiResponse at line 1 column 1"},
        RefusalCase{"<html>", "expected value at line 1 column 1"}));

class KucoinFetch : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }

    FakeVenue venue;
    net::endpoints::ScopedOverride spot{kKucoinSpotRestEndpoint, venue.http_url()};
    net::HttpClient client;
};

TEST_F(KucoinFetch, AsksForOnePageOfDelistingsWhateverTheStatus) {
    venue.on("GET", std::string(kKucoinAnnouncementPath),
             Reply::json(feed(R"({"id":7,"title":"ABCUSDT","releaseTime":1})"), 503));
    auto page = run(fetch_kucoin_delisting_announcements(client, 1, 50));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->size(), 1u);
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/ua/v1/market/announcement");
    EXPECT_EQ(requests[0].query, "language=en_US&type=delistings&pageNumber=1&pageSize=50");
    EXPECT_FALSE(requests[0].headers.contains("KC-API-KEY"));
}

TEST_F(KucoinFetch, InvalidPageArgumentsSendNothing) {
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cases = {
        {1, 0, "invalid page_size 0 (expected 1..=50)"},
        {1, 51, "invalid page_size 51 (expected 1..=50)"},
        {0, 0, "invalid page_size 0 (expected 1..=50)"},
        {0, 50, "invalid page_number 0 (expected >= 1)"},
    };
    for (const auto& [number, size, error] : cases) {
        auto page = run(fetch_kucoin_delisting_announcements(client, number, size));
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), error);
    }
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(KucoinFetch, PageTimeOfDayFromReadablePagesOnly) {
    venue.on("GET", "/a/ok", Reply::text("<p>Trading ends at 10:00 (UTC) on the day.</p>"));
    venue.on("GET", "/a/missing", Reply::text("<p>10:00 (UTC)</p>", 404));
    testkit::TempDir dir;
    testkit::write_file(dir / "page.html", "10:00 (UTC");
    const std::string file_url = "file://" + (dir / "page.html").string();

    EXPECT_EQ(run(fetch_announcement_time_of_day(client, venue.url("/a/ok"))), (TimeOfDay{10, 0}));
    EXPECT_EQ(run(fetch_announcement_time_of_day(client, venue.url("/a/missing"))), std::nullopt);
    EXPECT_EQ(run(fetch_announcement_time_of_day(client, "")), std::nullopt);
    // A feed that names a local file gets nothing read: only http and https pages are fetched.
    EXPECT_EQ(run(fetch_announcement_time_of_day(client, file_url)), std::nullopt);
    EXPECT_EQ(venue.requests().size(), 2u);
    // A port nobody listens on: a transport failure.
    EXPECT_EQ(run(fetch_announcement_time_of_day(client, "http://127.0.0.1:1/a")), std::nullopt);
}

}  // namespace
