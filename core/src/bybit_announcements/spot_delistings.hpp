// Bybit's public announcement feed (GET /v5/announcements/index on the REST base) filtered to
// spot delistings, and the page of one announcement read for its pair symbols and delisting time.
// Unsigned requests on the caller's client; nothing here logs.
#pragma once

#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBybitAnnouncementsPath = "/v5/announcements/index";

// One processed announcement as the trade database keeps it.
using BybitSpotDelistingRecord = BybitSpotDelistingAnnouncement;

// One entry of the feed.
struct BybitAnnouncement {
    std::string title;                 // empty unless a JSON string
    std::string url;                   // the page's address; empty unless a JSON string
    std::int64_t publish_time_ms = 0;  // `publishTime` when a JSON integer within 64 signed bits

    bool operator==(const BybitAnnouncement&) const = default;
};

// What an announcement's page gave. `page_read` is false when the page answered with a status
// outside 200-299; it then gives nothing.
struct BybitAnnouncementDetail {
    std::vector<std::string> symbols;
    std::optional<std::int64_t> delisting_at_ms;
    bool page_read = true;

    bool operator==(const BybitAnnouncementDetail&) const = default;
};

// The feed address with locale=en-US&type=delistings&limit={} (the limit clamped into 1 to 100).
std::string bybit_announcements_url(std::uint32_t limit);

// The spot delisting entries of a feed body (is_bybit_spot_delisting_title), in its order. Fails
// with "error decoding response body: {}" for a body that is not JSON, or
// "Bybit announcements error: code={} msg={}" for an integer `retCode` other than 0; a missing or
// non-integer `retCode` passes, and a body without a `result.list` array gives no entries.
std::expected<std::vector<BybitAnnouncement>, std::string> parse_bybit_announcements(std::string_view body);

// One GET of the feed (no headers of its own), read whatever the HTTP status.
boost::asio::awaitable<std::expected<std::vector<BybitAnnouncement>, std::string>>
fetch_bybit_spot_delisting_announcements(net::HttpClient client, std::uint32_t limit);

// The pair symbols (extract_pair_symbols with the title's tokens) and the delisting time
// (extract_delisting_time) of a page's text.
BybitAnnouncementDetail read_bybit_announcement_page(std::string_view page, std::string_view title);

// GET of the page address with the desktop User-Agent. Fails with the transport error, or without
// a request for an address that is not http or https; a status outside 200-299 gives a detail
// with `page_read` false.
boost::asio::awaitable<std::expected<BybitAnnouncementDetail, std::string>> fetch_bybit_announcement_detail(
    net::HttpClient client, std::string url, std::string title);

}  // namespace tolvek
