#include "kucoin_announcements/announcements.hpp"

#include "delisting/announcement_page.hpp"
#include "json/record.hpp"
#include "kucoin/rest.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {

std::string kucoin_announcement_url() {
    return kucoin_spot_rest_base() + std::string(kKucoinAnnouncementPath);
}

std::expected<std::string, std::string> kucoin_announcement_request_url(std::uint32_t page_number,
                                                                        std::uint32_t page_size) {
    if (page_size < 1 || page_size > kKucoinAnnouncementMaxPageSize)
        return std::unexpected(fmt::format("invalid page_size {} (expected 1..=50)", page_size));
    if (page_number == 0) return std::unexpected(fmt::format("invalid page_number {} (expected >= 1)", page_number));
    return fmt::format("{}?language=en_US&type=delistings&pageNumber={}&pageSize={}", kucoin_announcement_url(),
                       page_number, page_size);
}

std::expected<std::vector<KucoinDelistingAnnouncement>, std::string> parse_kucoin_announcements(std::string_view body) {
    auto read = json::read<KucoinApiResponse>(body);
    if (!read) return std::unexpected(read.error().text());
    if (read->code != kKucoinSuccessCode)
        return std::unexpected(fmt::format("KuCoin announcement API error: code={} msg={}", read->code, read->msg));
    std::vector<KucoinDelistingAnnouncement> out;
    if (!read->data) return out;
    out.reserve(read->data->list.size());
    for (KucoinApiAnnouncement& entry : read->data->list) {
        KucoinDelistingAnnouncement announcement;
        announcement.id = entry.id;
        announcement.symbols = extract_symbols_from_title(entry.title);
        announcement.delisting_at_ms = parse_title_date_ms(entry.title);
        announcement.title = std::move(entry.title);
        announcement.url = std::move(entry.url);
        announcement.release_time_ms = entry.release_time.value;
        announcement.description = std::move(entry.description);
        out.push_back(std::move(announcement));
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<KucoinDelistingAnnouncement>, std::string>>
fetch_kucoin_delisting_announcements(net::HttpClient client, std::uint32_t page_number, std::uint32_t page_size) {
    auto url = kucoin_announcement_request_url(page_number, page_size);
    if (!url) co_return std::unexpected(std::move(url.error()));
    net::HttpRequest request(net::HttpMethod::Get, std::move(*url));
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_kucoin_announcements(answer->body);
}

boost::asio::awaitable<std::optional<TimeOfDay>> fetch_announcement_time_of_day(net::HttpClient client,
                                                                                std::string url) {
    if (url.empty()) co_return std::nullopt;
    auto page = co_await fetch_announcement_page(std::move(client), std::move(url));
    if (!page || !page->ok()) co_return std::nullopt;
    co_return extract_utc_time_of_day(page->body);
}

}  // namespace tolvek
