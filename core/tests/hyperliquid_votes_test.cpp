#include "hyperliquid_announcements/votes.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace tolvek;
using namespace std::chrono;

std::int64_t days_of(year_month_day date) {
    return sys_days(date).time_since_epoch().count();
}
std::int64_t utc_ms(year_month_day date, int hour, int minute) {
    return days_of(date) * 86'400'000 + hour * 3'600'000 + minute * 60'000;
}

// One message of the channel's preview page, as the page lays it out.
std::string message(std::string_view datetime, std::string_view link, std::string_view text) {
    std::string time =
        datetime.empty() ? "" : fmt::format(R"(<time datetime="{}" class="time">09:00</time>)", datetime);
    std::string date =
        link.empty() ? time : fmt::format(R"(<a class="tgme_widget_message_date" href="{}">{}</a>)", link, time);
    return fmt::format(
        R"(<div class="tgme_widget_message_wrap js-widget_message_wrap"><div class="tgme_widget_message js-widget_message">)"
        "\n"
        R"(<div class="tgme_widget_message_text js-message_text" dir="auto">{}</div>)"
        "\n"
        R"(<div class="tgme_widget_message_footer"><span class="tgme_widget_message_views">1.2K</span>{}</div></div></div>)",
        text, date);
}

constexpr std::string_view kPosted = "2025-06-01T09:00:00+00:00";
constexpr std::string_view kLink = "https://t.me/hyperliquid_announcements/5";

std::vector<HyperliquidVoteAnnouncement> votes_of(std::string_view text) {
    const std::string page = R"(<html><body><section class="tgme_channel_history">)" + message(kPosted, kLink, text) +
                             "</section></body></html>";
    return parse_hyperliquid_vote_page(page);
}

TEST(HyperliquidVotePage, TheAnnouncedCoinsWithTheLinkAndTheVoteTime) {
    const auto votes = votes_of("Vote to delist $ABC, DEF &amp; GHI on June 5 around 10:00 UTC.");
    const std::int64_t at = 1'749'117'600'000;  // 2025-06-05 10:00 UTC
    EXPECT_EQ(votes,
              (std::vector<HyperliquidVoteAnnouncement>{
                  {"ABC", std::string(kLink), at}, {"DEF", std::string(kLink), at}, {"GHI", std::string(kLink), at}}));
}

TEST(HyperliquidVotePage, NoticeWording) {
    const std::int64_t june5 = utc_ms(2025y / June / 5, 10, 0);
    const std::vector<std::pair<std::string_view, std::vector<std::pair<std::string, std::int64_t>>>> cases = {
        {"delist ABC on June 5 at 10:00 UTC", {}},
        {"delist abc on June 5 10:00 UTC", {}},
        {"delist ABC on June 5 25:00 UTC", {}},
        {"delist ABC on June 5 10:60 UTC", {}},
        {"delist ABC on Sept 5 10:00 UTC", {}},
        {"delist ABC on June 31 10:00 UTC", {}},
        {"delist ABC on June 5 10:00", {}},
        {"delist ABC, and DEF on June 5 10:00 UTC", {{"ABC", june5}, {"DEF", june5}}},
        {"delist ABC,DEF&GHI on June 5 10:00UTC", {{"ABC", june5}, {"DEF", june5}, {"GHI", june5}}},
        {"DELIST $kPEPE ON jun 5, 2026 AROUND 9:30 utc", {{"PEPE", utc_ms(2026y / June / 5, 9, 30)}}},
        {"Votes: delist <b>ABC</b> on June&nbsp;5\n10:00 UTC", {{"ABC", june5}}},
        {"delist A1 on June 5 10:00 UTC", {{"A1", june5}}},
        {"delist ABCDEFGHIJKLM on June 5 10:00 UTC", {}},
        // Two notices in one message, each with its own time; a notice whose time does not read
        // does not hide the next one.
        {"delist ABC on June 5 10:00 UTC, then delist XYZ on June 6 25:00 UTC and delist DEF on Jun 7 0:05 UTC",
         {{"ABC", june5}, {"DEF", utc_ms(2025y / June / 7, 0, 5)}}},
        // The same coin twice in one message keeps its first vote.
        {"delist ABC on June 5 10:00 UTC; delist ABC on June 9 10:00 UTC", {{"ABC", june5}}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& vote : votes_of(text)) got.emplace_back(vote.symbol, vote.vote_at_ms);
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(HyperliquidVotePage, MessagesOfAPage) {
    const std::string page =
        "<html>" + message(kPosted, "https://t.me/hyperliquid_announcements/4", "delist ABC on June 5 10:00 UTC") +
        // No zone on the time: the whole message is skipped.
        message("2025-06-01T10:00:00", "https://t.me/x/1", "delist NOZONE on June 5 10:00 UTC") +
        // No time element at all.
        message("", "https://t.me/x/2", "delist NOTIME on June 5 10:00 UTC") +
        // No link: the votes carry an empty url. ABC was announced above already.
        message("2025-06-02T10:00:00Z", "", "delist ABC &amp; DEF on June 8 11:00 UTC") +
        R"(<div class="tgme_widget_message_wrap"><time datetime="2025-06-02T10:00:00Z">no text block</time></div>)" +
        "</html>";
    EXPECT_EQ(parse_hyperliquid_vote_page(page),
              (std::vector<HyperliquidVoteAnnouncement>{
                  {"ABC", "https://t.me/hyperliquid_announcements/4", utc_ms(2025y / June / 5, 10, 0)},
                  {"DEF", "", utc_ms(2025y / June / 8, 11, 0)}}));

    EXPECT_TRUE(parse_hyperliquid_vote_page("").empty());
    EXPECT_TRUE(parse_hyperliquid_vote_page("<html><p>delist ABC on June 5 10:00 UTC</p></html>").empty());
}

TEST(HyperliquidVotePage, MessageTimes) {
    const std::vector<std::pair<std::string_view, std::optional<MessageTime>>> cases = {
        {"2025-06-01T09:00:00+00:00", MessageTime{2025, days_of(2025y / June / 1)}},
        {"2025-06-01t09:00:00.123456Z", MessageTime{2025, days_of(2025y / June / 1)}},
        {"2025-06-01 09:00:00z", MessageTime{2025, days_of(2025y / June / 1)}},
        // The year is the one written; the date is the UTC one.
        {"2025-12-31T23:30:00-01:00", MessageTime{2025, days_of(2026y / January / 1)}},
        {"2026-01-01T00:30:00+01:00", MessageTime{2026, days_of(2025y / December / 31)}},
        {"2025-12-31T23:30:00\u221201:00", MessageTime{2025, days_of(2026y / January / 1)}},
        {"2025-06-01T09:00:00", std::nullopt},
        {"2025-06-01T09:00:00+00:00 ", std::nullopt},
        {"2025-06-01T09:00:00+0000", std::nullopt},
        {"2025-06-01T09:00:00.Z", std::nullopt},
        {"2025-6-01T09:00:00Z", std::nullopt},
        {"2025-02-29T09:00:00Z", std::nullopt},
        {"2025-06-01T24:00:00Z", std::nullopt},
        {"2025-06-01T09:00Z", std::nullopt},
        {"2025-06-01X09:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_message_time(text), expected) << text;
}

TEST(HyperliquidVotePage, DatesWithoutAYearRollOverHalfAYearBack) {
    auto posted = [](year_month_day date) { return MessageTime{static_cast<int>(date.year()), days_of(date)}; };
    struct Case {
        std::string_view date;
        MessageTime message;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"January 3", posted(2025y / December / 20), utc_ms(2026y / January / 3, 10, 0)},
        {"January 3, 2025", posted(2025y / December / 20), utc_ms(2025y / January / 3, 10, 0)},
        {"July 1", posted(2025y / December / 29), utc_ms(2026y / July / 1, 10, 0)},  // 181 days back
        {"July 1", posted(2025y / December / 28), utc_ms(2025y / July / 1, 10, 0)},  // 180 days back
        {"February 29", posted(2025y / March / 1), std::nullopt},
        {"February 29", posted(2024y / August / 27), utc_ms(2024y / February / 29, 10, 0)},
        {"February 29", posted(2024y / August / 28), std::nullopt},  // rolls into 2025, which has none
        {"February 29, 2024", posted(2025y / March / 1), utc_ms(2024y / February / 29, 10, 0)},
        {"FEB 29,2028", posted(2025y / March / 1), utc_ms(2028y / February / 29, 10, 0)},
        {"June 05", posted(2025y / June / 1), utc_ms(2025y / June / 5, 10, 0)},
        {"June 0", posted(2025y / June / 1), std::nullopt},
        {"Juneteenth 5", posted(2025y / June / 1), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(vote_time_ms(c.date, "10:00", c.message), c.expected) << c.date;
    EXPECT_EQ(vote_time_ms(" June 5 ", " 7:05 ", posted(2025y / June / 1)), utc_ms(2025y / June / 5, 7, 5));
    EXPECT_EQ(vote_time_ms("June 5", "24:00", posted(2025y / June / 1)), std::nullopt);
}

TEST(HyperliquidVotePage, CleaningOfTheMessageText) {
    EXPECT_EQ(clean_message_text("  Vote<br/>to <a href=\"x\">delist</a>\n\n$ABC &amp;amp; &amp;lt;b&amp;gt; "),
              "Vote to delist $ABC &amp; <b>");
    EXPECT_EQ(clean_message_text("&quot;A&quot;&#39;s&nbsp;&nbsp;B\t\xC2\xA0 C"), "\"A\"'s B C");
    EXPECT_EQ(clean_message_text("<i></i>"), "");
}

}  // namespace
