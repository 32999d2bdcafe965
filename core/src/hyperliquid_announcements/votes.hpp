// Hyperliquid announces votes on delisting its perpetuals in its public Telegram channel. This reads
// the channel's public web preview page and finds, in each message, the notices "delist <coins> on
// <date> [around] <hh:mm> UTC", giving one vote per coin with the message's link and the vote time.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kTelegramPreviewEndpoint = "TELEGRAM_PREVIEW";
inline constexpr std::string_view kHyperliquidAnnouncementsPath = "/s/hyperliquid_announcements";
inline constexpr std::string_view kHyperliquidVoteUserAgent = "Mozilla/5.0 (compatible; TolvekBot/1.0)";

// One announced vote on one coin.
struct HyperliquidVoteAnnouncement {
    std::string symbol;           // 2 to 12 of A-Z and 0-9, without "$"
    std::string url;              // the message's link as written in the page; empty without one
    std::int64_t vote_at_ms = 0;  // the announced date and time read as UTC

    bool operator==(const HyperliquidVoteAnnouncement&) const = default;
};

// The votes of a preview page in page order, one per coin (the first message naming a coin wins).
// A message without a readable time element or without a text block is skipped, and so is a notice
// whose time or date does not read; nothing fails.
std::vector<HyperliquidVoteAnnouncement> parse_hyperliquid_vote_page(std::string_view page);

// ---- Pieces of the parser, exposed for their own tests ----

// A message's time element: the year as written (in its own offset) and the calendar date in UTC
// as days since 1970-01-01.
struct MessageTime {
    int year = 0;
    std::int64_t utc_days = 0;

    bool operator==(const MessageTime&) const = default;
};

// An RFC 3339 date-time ("2025-06-01T09:00:00+00:00"; T or space, optional fraction, Z or a
// signed hh:mm offset whose minus may be U+2212); none for anything else, trailing text included.
std::optional<MessageTime> parse_message_time(std::string_view text);

// A message text with its tags turned into spaces, the six common entities decoded in turn,
// white-space runs folded into one space and both ends trimmed.
std::string clean_message_text(std::string_view html);

// The vote time of a notice's date ("June 5", "Jun 5, 2026") and time ("10:00") texts. A date
// without a year takes the message's year, or the next year when that puts it 181 days or more
// before the message's date. None when either does not read.
std::optional<std::int64_t> vote_time_ms(std::string_view date, std::string_view time, const MessageTime& message);

// GET /s/hyperliquid_announcements on the preview host with the User-Agent above and no other
// header of its own; the body is parsed whatever the HTTP status. Fails only with the client's
// transport error.
boost::asio::awaitable<std::expected<std::vector<HyperliquidVoteAnnouncement>, std::string>>
fetch_hyperliquid_vote_announcements(net::HttpClient client);

}  // namespace tolvek
