#include "hyperliquid/rest.hpp"

#include "base/log.hpp"
#include "hyperliquid/nonce.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"

#include <optional>

namespace tolvek {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "tolvek_core::hyperliquid";

boost::asio::awaitable<std::expected<Json, std::string>> post_json(const net::HttpClient& client, std::string_view path,
                                                                   std::string body) {
    const std::string url = net::endpoints::base(kHyperliquidApiEndpoint) + std::string(path);
    auto response = co_await client.send(net::HttpRequest::post_json(url, std::move(body)));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return decode_hyperliquid_reply(response->body);
}

}  // namespace

boost::asio::awaitable<std::expected<Json, std::string>> hyperliquid_info_post(const net::HttpClient& client,
                                                                               Json body) {
    co_return co_await post_json(client, kHyperliquidInfoPath, body.dump());
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_hyperliquid_meta(const net::HttpClient& client) {
    co_return co_await post_json(client, kHyperliquidInfoPath, hyperliquid_info_body("meta"));
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_hyperliquid_spot_meta(const net::HttpClient& client) {
    co_return co_await post_json(client, kHyperliquidInfoPath, hyperliquid_info_body("spotMeta"));
}

boost::asio::awaitable<std::expected<std::pair<Json, Json>, std::string>> fetch_hyperliquid_meta_and_asset_ctxs(
    const net::HttpClient& client) {
    auto reply = co_await post_json(client, kHyperliquidInfoPath, hyperliquid_info_body("metaAndAssetCtxs"));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return split_hyperliquid_meta_and_asset_ctxs(*reply);
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_hyperliquid_funding_history(
    const net::HttpClient& client, std::string coin, std::uint64_t before_ms, std::uint32_t limit) {
    auto reply = co_await post_json(client, kHyperliquidInfoPath, hyperliquid_funding_history_body(coin, before_ms));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return select_hyperliquid_funding_history(*reply, coin, limit);
}

boost::asio::awaitable<std::expected<Json, std::string>> hyperliquid_exchange_post(const net::HttpClient& client,
                                                                                   std::string body) {
    co_return co_await post_json(client, kHyperliquidExchangePath, std::move(body));
}

boost::asio::awaitable<std::expected<Json, std::string>> place_hyperliquid_order(const net::HttpClient& client,
                                                                                 HyperliquidOrderInput input,
                                                                                 HyperliquidOrderTimings timings) {
    std::optional<HyperliquidOrderSetup> setup;
    for (int attempt = 1; !setup; ++attempt) {
        auto mids = co_await post_json(client, kHyperliquidInfoPath, hyperliquid_info_body("allMids"));
        std::optional<std::expected<Json, std::string>> metadata;
        if (mids) {
            if (input.spot) {
                metadata = co_await fetch_hyperliquid_spot_meta(client);
            } else {
                metadata = co_await fetch_hyperliquid_meta(client);
            }
        }
        auto verdict =
            judge_hyperliquid_setup_attempt(attempt, mids, metadata ? &*metadata : nullptr, input.coin, input.spot);
        if (verdict.setup) {
            setup = std::move(verdict.setup);
            break;
        }
        if (!verdict.error.empty()) co_return std::unexpected(std::move(verdict.error));
        log::warn(kTarget, "{}", verdict.retry_warning);
        co_await net::sleep_for(attempt * timings.setup_pause);
    }

    const std::uint64_t nonce = next_hyperliquid_nonce();
    auto request = prepare_hyperliquid_order(input, *setup, nonce);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto answer = co_await hyperliquid_exchange_post(client, request->body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_hyperliquid_order_answer(std::move(*answer), *request);
}

}  // namespace tolvek
