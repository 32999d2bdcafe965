// KuCoin's public announcement feed (GET /api/ua/v1/market/announcement on the spot and unified
// API's host): one page of delisting announcements with the symbols and the date their titles
// name, and the time of day an announcement's web page states. Unsigned requests on the caller's
// client; nothing here logs.
#pragma once

#include "json/integer_or_text.hpp"
#include "json/record_fields.hpp"
#include "kucoin_announcements/text_rules.hpp"
#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kKucoinAnnouncementPath = "/api/ua/v1/market/announcement";
inline constexpr std::uint32_t kKucoinAnnouncementMaxPageSize = 50;

// KUCOIN_ANNOUNCEMENT_URL: the endpoint's full address on the spot and unified REST base.
std::string kucoin_announcement_url();

// The feed's answer as it is read: unknown keys are ignored at every level.
struct KucoinApiAnnouncement {
    std::int64_t id = 0;  // a JSON integer only
    std::string title;
    std::string url;
    json::IntegerOrText release_time;  // `releaseTime`, ms
    std::string description;
};
struct KucoinApiData {
    std::vector<KucoinApiAnnouncement> list;
};
struct KucoinApiResponse {
    std::string code;
    std::string msg;
    std::optional<KucoinApiData> data;  // null reads as none
};

// Checks the page arguments ("invalid page_size {} (expected 1..=50)", then
// "invalid page_number {} (expected >= 1)") and gives the feed address with the query
// language=en_US&type=delistings&pageNumber={}&pageSize={}.
std::expected<std::string, std::string> kucoin_announcement_request_url(std::uint32_t page_number,
                                                                        std::uint32_t page_size);

// The announcements of a feed body in its order, each with the symbols and the date its title
// names (the date goes into `delisting_at_ms`, at 00:00 UTC). Fails with the JSON reader's text,
// or "KuCoin announcement API error: code={} msg={}" when `code` is not "200000". Without `data`
// the page is empty.
std::expected<std::vector<KucoinDelistingAnnouncement>, std::string> parse_kucoin_announcements(std::string_view body);

// One GET of one page of the feed; the HTTP status is not looked at, the body is read whatever it
// is. Invalid arguments fail before anything is sent; transport errors come from the client.
boost::asio::awaitable<std::expected<std::vector<KucoinDelistingAnnouncement>, std::string>>
fetch_kucoin_delisting_announcements(net::HttpClient client, std::uint32_t page_number, std::uint32_t page_size);

// The time of day the page at `url` states (extract_utc_time_of_day of its text). None, without a
// request, for an empty address or one that is not http or https; none for a transport failure or
// a status outside 200-299.
boost::asio::awaitable<std::optional<TimeOfDay>> fetch_announcement_time_of_day(net::HttpClient client,
                                                                                std::string url);

}  // namespace tolvek

namespace tolvek::json {

template <>
struct Record<KucoinApiAnnouncement> {
    static constexpr std::string_view name = "ApiAnnouncement";
    static constexpr auto fields = std::tuple{
        field("id", &KucoinApiAnnouncement::id).required(),
        field("title", &KucoinApiAnnouncement::title).required(),
        field("url", &KucoinApiAnnouncement::url),
        field("releaseTime", &KucoinApiAnnouncement::release_time).required(),
        field("description", &KucoinApiAnnouncement::description),
    };
};

template <>
struct Record<KucoinApiData> {
    static constexpr std::string_view name = "ApiData";
    static constexpr auto fields = std::tuple{field("list", &KucoinApiData::list)};
};

template <>
struct Record<KucoinApiResponse> {
    static constexpr std::string_view name = "ApiResponse";
    static constexpr auto fields = std::tuple{
        field("code", &KucoinApiResponse::code).required(),
        field("msg", &KucoinApiResponse::msg),
        field("data", &KucoinApiResponse::data),
    };
};

}  // namespace tolvek::json
