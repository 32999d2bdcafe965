#include "discord/discord.hpp"
#include "base/leak_capture.hpp"

#include <utility>

#include "json/record.hpp"
#include "net/url.hpp"

namespace tolvek {

std::string discord_message_body(std::string_view text) {
    DiscordMessage message{std::string(text)};
    return json::write(message, json::Style::compact);
}

boost::asio::awaitable<std::expected<void, std::string>> send_discord_message(net::HttpClient client,
                                                                              std::string webhook_url,
                                                                              std::string text) {
    if (webhook_url.empty()) co_return std::expected<void, std::string>{};
    leak_capture::secret(leak_capture::kWebhook, webhook_url);
    // The address comes from the settings: it must not make the client read a local file or send
    // the message (and the token in the path) in the clear across the network.
    if (auto checked = net::check_webhook_url(webhook_url); !checked)
        co_return std::unexpected("Discord webhook address refused: " + checked.error());
    net::HttpRequest request = net::HttpRequest::post_json(std::move(webhook_url), discord_message_body(text));
    net::HttpResult result = co_await client.send(std::move(request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (result->ok()) co_return std::expected<void, std::string>{};
    co_return std::unexpected("Discord webhook failed: " + result->body);
}

}  // namespace tolvek
