#include "delisting/announcement_page.hpp"

#include "net/url.hpp"

#include <utility>

namespace tolvek {

std::expected<void, std::string> check_announcement_page_url(std::string_view url) {
    auto parts = net::split_url(url);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // split_url also takes WebSocket schemes, which are no pages.
    if (parts->scheme != "http" && parts->scheme != "https")
        return std::unexpected("unsupported URL scheme: " + parts->scheme);
    return {};
}

boost::asio::awaitable<net::HttpResult> fetch_announcement_page(net::HttpClient client, std::string url,
                                                                net::HttpHeaders headers) {
    if (auto checked = check_announcement_page_url(url); !checked)
        co_return std::unexpected(std::move(checked.error()));
    net::HttpRequest request(net::HttpMethod::Get, std::move(url), std::move(headers));
    // A public page without credentials: a moved page is followed (to http and https only).
    request.follow_redirects = true;
    co_return co_await client.send(std::move(request));
}

}  // namespace tolvek
