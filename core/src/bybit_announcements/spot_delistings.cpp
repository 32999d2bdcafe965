#include "bybit_announcements/spot_delistings.hpp"

#include "bybit/rest.hpp"
#include "bybit_announcements/text_rules.hpp"
#include "delisting/announcement_page.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integer_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                         : 0;
    }
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The refusal of an integer `retCode` other than 0.
std::optional<std::string> ret_code_error(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("retCode");
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    const std::string code =
        it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>()) : std::to_string(it->get<std::int64_t>());
    if (code == "0") return std::nullopt;
    return fmt::format("Bybit announcements error: code={} msg={}", code, text_member(body, "retMsg"));
}

}  // namespace

std::string bybit_announcements_url(std::uint32_t limit) {
    return fmt::format("{}{}?locale=en-US&type=delistings&limit={}", bybit_rest_base(), kBybitAnnouncementsPath,
                       std::clamp<std::uint32_t>(limit, 1, 100));
}

std::expected<std::vector<BybitAnnouncement>, std::string> parse_bybit_announcements(std::string_view body) {
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
    if (auto refused = ret_code_error(doc)) return std::unexpected(std::move(*refused));
    std::vector<BybitAnnouncement> out;
    if (!doc.is_object()) return out;
    auto result = doc.find("result");
    if (result == doc.end() || !result->is_object()) return out;
    auto list = result->find("list");
    if (list == result->end() || !list->is_array()) return out;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;  // no title: it would not pass the title rule anyway
        BybitAnnouncement announcement{text_member(entry, "title"), text_member(entry, "url"),
                                       integer_member(entry, "publishTime")};
        if (is_bybit_spot_delisting_title(announcement.title)) out.push_back(std::move(announcement));
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<BybitAnnouncement>, std::string>>
fetch_bybit_spot_delisting_announcements(net::HttpClient client, std::uint32_t limit) {
    net::HttpRequest request(net::HttpMethod::Get, bybit_announcements_url(limit));
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_bybit_announcements(answer->body);
}

BybitAnnouncementDetail read_bybit_announcement_page(std::string_view page, std::string_view title) {
    BybitAnnouncementDetail detail;
    detail.symbols = extract_pair_symbols(page, extract_title_symbols(title));
    detail.delisting_at_ms = extract_delisting_time(page);
    return detail;
}

boost::asio::awaitable<std::expected<BybitAnnouncementDetail, std::string>> fetch_bybit_announcement_detail(
    net::HttpClient client, std::string url, std::string title) {
    net::HttpHeaders headers{{"User-Agent", std::string(kAnnouncementUserAgent)}};
    auto page = co_await fetch_announcement_page(std::move(client), std::move(url), std::move(headers));
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!page->ok()) {
        BybitAnnouncementDetail unread;
        unread.page_read = false;
        co_return unread;
    }
    co_return read_bybit_announcement_page(page->body, title);
}

}  // namespace tolvek
