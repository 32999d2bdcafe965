#include "discord/discord.hpp"

#include <utility>

#include "json/record.hpp"

namespace tolvek {

std::string discord_message_body(std::string_view text) {
    DiscordMessage message{std::string(text)};
    return json::write(message, json::Style::compact);
}

boost::asio::awaitable<std::expected<void, std::string>> send_discord_message(net::HttpClient client,
                                                                              std::string webhook_url,
                                                                              std::string text) {
    if (webhook_url.empty()) co_return std::expected<void, std::string>{};
    net::HttpRequest request = net::HttpRequest::post_json(std::move(webhook_url), discord_message_body(text));
    net::HttpResult result = co_await client.send(std::move(request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (result->ok()) co_return std::expected<void, std::string>{};
    co_return std::unexpected("Discord webhook failed: " + result->body);
}

}  // namespace tolvek
