// Fetching the web page of a delisting announcement. The page addresses come from the venues'
// announcement feeds, and the HTTP client would open whatever scheme such an address names
// (file:, ftp:, ...), so only http and https addresses are ever requested.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// The desktop-browser User-Agent the Bybit and OKX announcement readers send: their announcement
// services answer plain clients differently.
inline constexpr std::string_view kAnnouncementUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Nothing when the address is an http or https URL with a host; else why it is refused
// ("unsupported URL scheme: file", "invalid URL: ...").
std::expected<void, std::string> check_announcement_page_url(std::string_view url);

// GET of the address, unchanged, with the headers through the client, following redirects. A
// refused address fails with check_announcement_page_url's text and sends nothing.
boost::asio::awaitable<net::HttpResult> fetch_announcement_page(net::HttpClient client, std::string url,
                                                                net::HttpHeaders headers = {});

}  // namespace tolvek
