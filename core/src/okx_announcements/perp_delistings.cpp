#include "okx_announcements/perp_delistings.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "delisting/announcement_page.hpp"
#include "delisting/registry.hpp"
#include "net/url.hpp"
#include "okx_auth/rest.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

net::HttpHeaders browser_headers() {
    return net::HttpHeaders{{"User-Agent", std::string(kAnnouncementUserAgent)}};
}

}  // namespace

bool is_okx_perp_delisting_title(std::string_view title) {
    const std::string lower = to_ascii_lower(title);
    auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    return has("delist") && has("perpetual") && !has("spot trading pair") && !has("margin trading pair") &&
           !has("crypto migration");
}

std::string okx_announcements_url() {
    return okx_rest_base() + std::string(kOkxAnnouncementsPath) + "?annType=announcements-delistings";
}

std::expected<std::vector<OkxAnnouncement>, std::string> parse_okx_announcements(std::string_view body) {
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
    if (doc.is_object()) {
        auto code = doc.find("code");
        if (code != doc.end() && code->is_string() && code->get<std::string>() != "0")
            return std::unexpected(fmt::format("OKX announcements error: code={} msg={}", code->get<std::string>(),
                                               text_member(doc, "msg")));
    }
    std::vector<OkxAnnouncement> out;
    if (!doc.is_object()) return out;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return out;
    auto details = (*data)[0].find("details");
    if (details == (*data)[0].end() || !details->is_array()) return out;
    out.reserve(details->size());
    for (const Json& entry : *details)
        out.push_back(OkxAnnouncement{text_member(entry, "title"), text_member(entry, "url")});
    return out;
}

boost::asio::awaitable<std::optional<std::vector<OkxPerpDelisting>>> fetch_okx_delist_page(net::HttpClient client,
                                                                                           std::string url) {
    const std::string shown = net::redact_url(url);
    net::HttpHeaders headers = browser_headers();
    auto page = co_await fetch_announcement_page(std::move(client), std::move(url), std::move(headers));
    if (!page) {
        log::warn(kOkxAnnouncementsLogTarget, "OKX delist page parse failed for {}: {}", shown, page.error());
        co_return std::nullopt;
    }
    if (!page->ok()) co_return std::nullopt;
    co_return parse_okx_delist_page(page->body);
}

boost::asio::awaitable<std::expected<OkxPerpDelistingCycle, std::string>> fetch_okx_perp_delistings(
    net::HttpClient client, std::chrono::milliseconds page_timeout) {
    net::HttpRequest request(net::HttpMethod::Get, okx_announcements_url(), browser_headers());
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto announcements = parse_okx_announcements(answer->body);
    if (!announcements) co_return std::unexpected(std::move(announcements.error()));

    net::HttpClientOptions page_options;
    page_options.timeout = page_timeout;
    const net::HttpClient page_client(std::move(page_options));

    OkxPerpDelistingCycle cycle;
    cycle.cutoff_ms = static_cast<std::int64_t>(now_ms()) - kOkxDelistingMaxAgeMs;
    std::set<std::string, std::less<>> taken;
    const std::size_t examined = std::min(announcements->size(), kOkxAnnouncementsExamined);
    for (std::size_t i = 0; i < examined; ++i) {
        OkxAnnouncement& entry = (*announcements)[i];
        if (!is_okx_perp_delisting_title(entry.title) || is_delisting_reversal_title(entry.title)) continue;
        if (entry.url.empty()) continue;
        auto page = co_await fetch_okx_delist_page(page_client, std::move(entry.url));
        if (!page) {
            cycle.every_page_read = false;
            continue;
        }
        for (OkxPerpDelisting& delisting : *page) {
            // A pair dropped for its age does not block a later page's pair of that instrument.
            if (delisting.delist_time_ms < cycle.cutoff_ms) continue;
            if (!taken.insert(delisting.symbol).second) continue;
            cycle.delistings.push_back(std::move(delisting));
        }
    }
    co_return cycle;
}

}  // namespace tolvek
