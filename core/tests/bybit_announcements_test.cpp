// Bybit's announcement text rules (spot delisting titles, title tokens, page pairs, delisting
// times) and the feed and page fetches.
#include "bybit_announcements/spot_delistings.hpp"
#include "bybit_announcements/text_rules.hpp"

#include "bybit/rest.hpp"
#include "delisting/announcement_page.hpp"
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

using Strings = std::vector<std::string>;

// ---- Titles ----

TEST(BybitTitles, SpotDelistingTitlesAndTheirTokens) {
    struct Case {
        std::string_view title;
        bool spot_delisting;
        Strings tokens;
    };
    const std::vector<Case> cases = {
        {"Delisting of ABC/USDT Spot Trading Pair", true, {"ABC", "USDT", "SPOT"}},
        {"Delisting of ABC/USDT and DEF/USDT Spot Trading Pairs", true, {"ABC", "USDT", "DEF", "SPOT"}},
        {"Notice Regarding the Delisting of 1INCH/USDT and A/USDC", true, {"1INCH", "USDT", "USDC"}},
        {"DELISTING OF xyz/usdc SPOT PAIR and QQQ/USDT", true, {"XYZ", "USDC"}},
        {"Delisting of ABCDEFGHIJKL/USDT and ABCDEFGHIJKLM/USDT", true, {"ABCDEFGHIJKL", "USDT"}},
        {"Early Notice: Delisting of the ABC/EUR Pair", true, {"ABC", "EUR"}},
        {"Delisting of ABCUSDT Perpetual Contract", false, {"ABCUSDT"}},
        {"Delisting of ABC/USDT Margin Trading Pair", false, {"ABC", "USDT", "MARGIN"}},
        {"Bybit Alpha: Delisting of ABC", false, {"ABC"}},
        {"Delisting of ABC as Collateral", false, {"ABC", "AS", "COLLATERAL"}},
        {"Delisting of ABC Futures Contract", false, {"ABC"}},
        {"Bybit Will Delist ABC/USDT", false, {}},
        {"Spot trading pair delisting", true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_bybit_spot_delisting_title(c.title), c.spot_delisting) << c.title;
        EXPECT_EQ(extract_title_symbols(c.title), c.tokens) << c.title;
    }
}

TEST(BybitPages, PairSymbolsAreCaseSensitiveTokenPairsWithAKnownQuote) {
    const Strings tokens = {"ABC", "USDT", "DEF", "SPOT"};
    EXPECT_EQ(extract_pair_symbols("ABC/USDT, DEF/USDT and ABC/USDC, ABC/XYZ, abc/usdt", tokens),
              (Strings{"ABCUSDT", "DEFUSDT", "ABCUSDC"}));
    EXPECT_EQ(extract_pair_symbols("ABC/USDT/USDC", {"ABC", "USDT"}), (Strings{"ABCUSDT", "USDTUSDC"}));
    EXPECT_EQ(extract_pair_symbols("XABC/USDT ABC/ ABC/USDT ABC/USDT", tokens), (Strings{"ABCUSDT"}));
    EXPECT_EQ(extract_pair_symbols("<b>DEF/BTC</b>, DEF/DAI2 and DEF/EURO", tokens), (Strings{"DEFBTC", "DEFDAI"}));
    EXPECT_TRUE(extract_pair_symbols("ABC/USDT", {}).empty());
}

// ---- Times ----

struct TimeCase {
    std::string text;
    std::optional<std::int64_t> ms;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.text;
}

class BybitDatetime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(BybitDatetime, ReadsTheFirstDateAndTimeInUtc) {
    EXPECT_EQ(parse_announcement_datetime(GetParam().text), GetParam().ms) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BybitDatetime,
    ::testing::Values(
        TimeCase{"Jan 20, 2025, 8AM UTC", 1'737'360'000'000}, TimeCase{"Jan 20, 2025 8:00AM (UTC)", 1'737'360'000'000},
        TimeCase{"on mar 5,2025,10:30utc.", 1'741'170'600'000}, TimeCase{"Mar\t5, 2025, 1AM UTC", 1'741'136'400'000},
        // An offset right after "UTC" is applied.
        TimeCase{"Mar 5, 2025, 10:30 UTC+8", 1'741'141'800'000},
        TimeCase{"Mar 5, 2025, 10:30 UTC-5", 1'741'188'600'000},
        TimeCase{"Mar 5, 2025, 10:30 (UTC+08:00)", 1'741'141'800'000},
        TimeCase{"Mar 5, 2025, 10:30 UTC-05:00", 1'741'188'600'000},
        TimeCase{"Mar 5, 2025, 10:30 UTC+5:30", 1'741'150'800'000},
        TimeCase{"Mar 5, 2025, 10:30 UTC+ 8", 1'741'170'600'000}, TimeCase{"Mar 5 2025 12am UTC", 1'741'132'800'000},
        TimeCase{"Mar 5 2025 12pm UTC", 1'741'176'000'000}, TimeCase{"Jan 1, 2025, 12:30am UTC", 1'735'691'400'000},
        TimeCase{"Mar 5, 2025, 1:5 UTC", 1'741'136'700'000}, TimeCase{"Mar 5, 2025, 13am UTC", 1'741'179'600'000},
        TimeCase{"Mar 5, 2025, 13pm UTC", std::nullopt}, TimeCase{"Mar 5, 2025, 10:60 UTC", std::nullopt},
        TimeCase{"Feb 30, 2025, 1AM UTC then Mar 1, 2025, 2AM UTC", 1'740'794'400'000},
        TimeCase{"March 5, 2025, 10AM UTC", std::nullopt}, TimeCase{"Sept 5, 2025, 10AM UTC", std::nullopt},
        TimeCase{"5 Mar 2025 10AM UTC", std::nullopt}, TimeCase{"Mar 5, 2025 at 10AM UTC", std::nullopt},
        TimeCase{"Mar 5, 2025, 10: UTC", std::nullopt}, TimeCase{"Mar 5, 2025, 10AM", std::nullopt},
        TimeCase{"Mar 5, 25, 10AM UTC", std::nullopt},
        TimeCase{"Mar 5, 2025, 1AM" + std::string(27, 'x') + "UTC", 1'741'136'400'000},
        TimeCase{"Mar 5, 2025, 1AM" + std::string(28, 'x') + "UTC", std::nullopt}));

TEST(BybitPages, DelistingTimeTakesThePhrasesThenTheDescriptionThenThePage) {
    const std::string early = "Posted Jan 1, 2025, 1AM UTC. ";
    constexpr std::int64_t kEarly = 1'735'693'200'000;
    constexpr std::int64_t kJan20 = 1'737'360'000'000;
    struct Case {
        std::string page;
        std::optional<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {early + "Trading will end after Jan 20, 2025, 8AM UTC.", kJan20},
        {early + "We are DELISTING THE pair on Jan 20, 2025, 8AM UTC.", kJan20},
        {early + "delisting the pair " + std::string(170, '.') + " Jan 20, 2025, 8AM UTC", kJan20},
        {early + "delisting the pair " + std::string(190, '.') + " Jan 20, 2025, 8AM UTC", kEarly},
        {early + R"(<meta property="og:description" content="Ends Jan 20, 2025, 8AM UTC">)", kJan20},
        {early + R"(<meta property='OG:DESCRIPTION' CONTENT='Ends Jan 20, 2025, 8AM UTC'>)", kJan20},
        {early + R"(<meta property="og:description" content=Ends Jan 20, 2025, 8AM UTC>)", kEarly},
        {early + R"(<meta property="og:description" content="Ends Jan 20, 2025, 8AM UTC)", kEarly},
        {"no date at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_delisting_time(c.page), c.ms) << c.page;
    EXPECT_EQ(find_time_after_phrase("a delisting the x. delisting the Jan 20, 2025, 8AM UTC", "Delisting The"),
              kJan20);
    EXPECT_EQ(find_time_after_phrase("Jan 20, 2025, 8AM UTC delisting the", "delisting the"), std::nullopt);
}

// ---- Fetches ----

class BybitFetch : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }

    FakeVenue venue;
    net::endpoints::ScopedOverride rest{kBybitRestEndpoint, venue.http_url()};
    net::HttpClient client;
};

TEST_F(BybitFetch, FeedKeepsTheSpotDelistingsOfOnePage) {
    venue.on("GET", std::string(kBybitAnnouncementsPath),
             Reply::json(R"({"retCode":0,"result":{"list":[
        {"title":"Delisting of ABC/USDT Spot Trading Pair","url":"https://b/1","publishTime":1741000000000},
        {"title":"Delisting of ABCUSDT Perpetual Contract","url":"https://b/2","publishTime":1},
        {"title":"Delisting of DEF/USDT","url":5,"publishTime":"1741000000000"},
        {"title":7,"url":"https://b/4"},
        "junk"]}})",
                         500));
    auto feed = run(fetch_bybit_spot_delisting_announcements(client, 50));
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(*feed, (std::vector<BybitAnnouncement>{
                         {"Delisting of ABC/USDT Spot Trading Pair", "https://b/1", 1'741'000'000'000},
                         {"Delisting of DEF/USDT", "", 0}}));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v5/announcements/index");
    EXPECT_EQ(requests[0].query, "locale=en-US&type=delistings&limit=50");
    EXPECT_FALSE(requests[0].headers.contains("User-Agent"));
    EXPECT_EQ(bybit_announcements_url(0),
              venue.http_url() + "/v5/announcements/index?locale=en-US&type=delistings&limit=1");
    EXPECT_EQ(bybit_announcements_url(500),
              venue.http_url() + "/v5/announcements/index?locale=en-US&type=delistings&limit=100");
}

TEST(BybitFeed, RetCodeAndShapes) {
    EXPECT_EQ(parse_bybit_announcements(R"({"retCode":10001,"retMsg":"bad"})").error(),
              "Bybit announcements error: code=10001 msg=bad");
    EXPECT_EQ(parse_bybit_announcements(R"({"retCode":-1,"retMsg":7})").error(),
              "Bybit announcements error: code=-1 msg=");
    const std::string entry = R"({"title":"Delisting of ABC/USDT","url":"u"})";
    for (const std::string& body :
         {R"({"retCode":"1","result":{"list":[)" + entry + "]}}", R"({"result":{"list":[)" + entry + "]}}",
          R"({"retCode":1.5,"result":{"list":[)" + entry + "]}}"}) {
        auto read = parse_bybit_announcements(body);
        ASSERT_TRUE(read) << body;
        EXPECT_EQ(read->size(), 1u) << body;
    }
    for (std::string_view body : {R"({"retCode":0,"result":{"list":{}}})", R"({"retCode":0})", "[]"}) {
        auto read = parse_bybit_announcements(body);
        ASSERT_TRUE(read) << body;
        EXPECT_TRUE(read->empty()) << body;
    }
    EXPECT_TRUE(parse_bybit_announcements("<html>").error().starts_with("error decoding response body: "));
}

TEST_F(BybitFetch, PageDetailWithTheBrowserUserAgent) {
    venue.on("GET", "/p/1",
             Reply::text("<p>We will be delisting the ABC/USDT and DEF/USDT spot pairs on Jan 20, 2025, 8AM UTC. "
                         "Also ABC/USDC.</p>"));
    venue.on("GET", "/p/404", Reply::text("ABC/USDT Jan 20, 2025, 8AM UTC", 404));
    const std::string title = "Delisting of ABC/USDT and DEF/USDT Spot Trading Pairs";

    auto detail = run(fetch_bybit_announcement_detail(client, venue.url("/p/1"), title));
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, (BybitAnnouncementDetail{{"ABCUSDT", "DEFUSDT", "ABCUSDC"}, 1'737'360'000'000, true}));
    const auto requests = venue.requests("/p/1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("User-Agent"), kAnnouncementUserAgent);

    auto missing = run(fetch_bybit_announcement_detail(client, venue.url("/p/404"), title));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, (BybitAnnouncementDetail{{}, std::nullopt, false}));

    auto refused = run(fetch_bybit_announcement_detail(client, "file:///etc/hostname", title));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unsupported URL scheme: file");
    EXPECT_EQ(venue.requests().size(), 2u);
}

}  // namespace
