// OKX's support announcements of delistings (GET /api/v5/support/announcements on the REST base)
// and the pages of those about perpetual swaps, read into instrument ids with delisting times.
// Unsigned requests with the desktop User-Agent; page failures are logged here, under
// tolvek_core::okx_announcements.
#pragma once

#include "net/http_client.hpp"
#include "okx_announcements/delist_page.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kOkxAnnouncementsPath = "/api/v5/support/announcements";
inline constexpr std::string_view kOkxAnnouncementsLogTarget = "tolvek_core::okx_announcements";
// Only this many entries of the list are looked at, used or not.
inline constexpr std::size_t kOkxAnnouncementsExamined = 30;
inline constexpr std::int64_t kOkxDelistingMaxAgeMs = 86'400'000;
// Whole-request time-out of a page.
inline constexpr std::chrono::milliseconds kOkxPageTimeout{20'000};

// True when the ASCII-lower-cased title contains "delist" and "perpetual" and none of
// "spot trading pair", "margin trading pair", "crypto migration".
bool is_okx_perp_delisting_title(std::string_view title);

// One entry of the announcement list: `title` and `url`, empty unless JSON strings.
struct OkxAnnouncement {
    std::string title;
    std::string url;

    bool operator==(const OkxAnnouncement&) const = default;
};

// The list address with annType=announcements-delistings.
std::string okx_announcements_url();

// The `details` of the first element of `data`, in order (empty when missing or not an array).
// Fails with "error decoding response body: {}" for a body that is not JSON, or
// "OKX announcements error: code={} msg={}" when `code` is text other than "0" (a missing or
// non-text code passes).
std::expected<std::vector<OkxAnnouncement>, std::string> parse_okx_announcements(std::string_view body);

// The delistings of one page, or none when the page could not be read: an address that is not
// http or https (no request), a transport failure or time-out (both logged as
// "OKX delist page parse failed for {}: {}"), or a status outside 200-299 (not logged).
boost::asio::awaitable<std::optional<std::vector<OkxPerpDelisting>>> fetch_okx_delist_page(net::HttpClient client,
                                                                                           std::string url);

// What one read of the list and its pages found.
struct OkxPerpDelistingCycle {
    // In list order, then page order; one entry per instrument (the first page naming it decides),
    // none whose time lies before the cut-off.
    std::vector<OkxPerpDelisting> delistings;
    std::int64_t cutoff_ms = 0;   // now - 24 h
    bool every_page_read = true;  // false when some selected page could not be read
};

// One cycle: the list through `client` (a failure there fails the cycle), then the page of every
// perpetual delisting among its first 30 entries (not a reversal notice, with a `url`) through a
// client with the page time-out, one after another.
boost::asio::awaitable<std::expected<OkxPerpDelistingCycle, std::string>> fetch_okx_perp_delistings(
    net::HttpClient client, std::chrono::milliseconds page_timeout = kOkxPageTimeout);

}  // namespace tolvek
