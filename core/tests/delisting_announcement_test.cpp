// What the announcement readers share: calendar dates, the offset after "UTC", and which page
// addresses may be fetched.
#include "delisting/announcement_page.hpp"
#include "delisting/announcement_text.hpp"

#include "net/async.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;

// Results are midnight UTC in milliseconds. 0 is the valid answer for 1970-01-01 and earlier days
// are negative, so callers must test the optional and not the number. 2100 has no 29 February
// because a century year is a leap year only if 400 divides it.
TEST(CivilDate, ValidDatesOnly) {
    EXPECT_EQ(civil_date_ms(1970, 1, 1), 0);
    EXPECT_EQ(civil_date_ms(2025, 3, 10), 1'741'564'800'000);
    EXPECT_EQ(civil_date_ms(2024, 2, 29), 1'709'164'800'000);
    EXPECT_EQ(civil_date_ms(1969, 12, 31), -86'400'000);
    EXPECT_EQ(civil_date_ms(2025, 2, 29), std::nullopt);
    EXPECT_EQ(civil_date_ms(2100, 2, 29), std::nullopt);
    EXPECT_EQ(civil_date_ms(2025, 13, 1), std::nullopt);
    EXPECT_EQ(civil_date_ms(2025, 4, 31), std::nullopt);
    EXPECT_EQ(civil_date_ms(2025, 1, 0), std::nullopt);
}

// The input is the text right after "UTC". A sign must come first with a digit directly behind it,
// or the result is 0, the same as plain UTC. At most two hour digits are read, so "+123" gives 12
// hours. Minutes count only with two digits: "+5:30" is 19,800,000 ms, while "-09:3" stays at -9
// hours.
TEST(UtcOffset, SignHoursAndOptionalMinutes) {
    constexpr std::int64_t h = 3'600'000;
    const std::vector<std::pair<std::string_view, std::int64_t>> cases = {
        {"+8", 8 * h},     {"-5)", -5 * h},  {"+08:00 x", 8 * h}, {"+5:30", 5 * h + 1'800'000},
        {"-09:3", -9 * h}, {"+123", 12 * h}, {"+ 8", 0},          {"8", 0},
        {"", 0},           {")+8", 0},       {"+:30", 0},
    };
    for (const auto& [rest, ms] : cases) EXPECT_EQ(utc_offset_ms(rest), ms) << rest;
}

// The scheme is compared without regard to case, and an address without a host is refused even
// when its scheme is allowed.
TEST(AnnouncementPageUrl, OnlyHttpAndHttpsAreFetched) {
    EXPECT_TRUE(check_announcement_page_url("https://www.okx.com/help/x?a=1"));
    EXPECT_TRUE(check_announcement_page_url("HTTP://127.0.0.1:8080/p"));
    const std::vector<std::pair<std::string_view, std::string_view>> refused = {
        {"file:///etc/passwd", "unsupported URL scheme: file"},
        {"ftp://host/x", "unsupported URL scheme: ftp"},
        {"wss://host/x", "unsupported URL scheme: wss"},
        {"gopher://host/x", "unsupported URL scheme: gopher"},
        {"http:///x", "URL has no host"},
    };
    for (const auto& [url, error] : refused) {
        auto checked = check_announcement_page_url(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), error) << url;
    }
    // A relative address fails while being parsed, before the scheme check. Only the prefix is
    // compared, which leaves the parser's own wording free to change.
    EXPECT_TRUE(check_announcement_page_url("/relative/page").error().starts_with("invalid URL: "));
}

TEST(AnnouncementPageUrl, ARefusedAddressIsNeverOpened) {
    testkit::TempDir dir;
    // The file really exists, so the error below must come from the scheme check and not from a
    // failed open.
    testkit::write_file(dir / "page.html", "secret");
    net::HttpClient client;
    auto page = net::run_local(fetch_announcement_page(client, "file://" + (dir / "page.html").string()));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "unsupported URL scheme: file");
    net::shutdown_http_transfers();
}

// A page fetch carries no credentials: a page that moved is followed to its new address (the
// client follows no redirect for other requests).
TEST(AnnouncementPageUrl, AMovedPageIsFollowed) {
    testkit::FakeVenue venue;
    testkit::Reply moved = testkit::Reply::text("", 301);
    // The new address is absolute and on the same fake venue, so following it needs no outside
    // network.
    moved.headers.add("Location", venue.url("/en/announcement/123"));
    venue.on("GET", "/announcement/123", moved);
    venue.on("GET", "/en/announcement/123", testkit::Reply::text("<h1>Delisting</h1>"));
    net::HttpClient client;
    auto page = net::run_local(fetch_announcement_page(client, venue.url("/announcement/123")));
    ASSERT_TRUE(page) << page.error();
    // 200 is the status of the final page. A client that stopped at the first reply would return
    // 301 and an empty body.
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<h1>Delisting</h1>");
    net::shutdown_http_transfers();
}

}  // namespace
