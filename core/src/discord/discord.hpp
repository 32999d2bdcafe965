// Posting a message to a Discord webhook. The webhook address carries its secret token in the
// path, so it never appears in a log line or an error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "json/record_fields.hpp"
#include "net/http_client.hpp"

namespace tolvek {

// The webhook body: the text alone, sent unchanged.
struct DiscordMessage {
    std::string content;
    bool operator==(const DiscordMessage&) const = default;
};

template <>
struct json::Record<DiscordMessage> {
    static constexpr std::string_view name = "DiscordMessage";
    static constexpr auto fields = std::tuple{json::field("content", &DiscordMessage::content)};
};

// {"content":"..."}, escaped by the JSON rules only.
std::string discord_message_body(std::string_view text);

// POSTs the text as a DiscordMessage to the webhook with the client's own settings (time-out
// included). An empty URL succeeds at once without a request; an address that is not https (http
// only to a loopback host) fails with "Discord webhook address refused: {why}" without a request
// and without the address in the text. A 2xx answer succeeds; any other
// status fails with "Discord webhook failed: {body}"; a transport failure gives the client's error,
// which names only scheme://host:port/. Never retries and logs nothing: the caller decides.
boost::asio::awaitable<std::expected<void, std::string>> send_discord_message(net::HttpClient client,
                                                                              std::string webhook_url,
                                                                              std::string text);

}  // namespace tolvek
