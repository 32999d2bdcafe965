#include "hyperliquid/rest.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/nonce.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>>
fetch_hyperliquid_funding_history_range(const net::HttpClient& client, std::string coin, std::uint64_t start_ms,
                                        std::uint64_t end_ms, std::uint32_t max_entries,
                                        std::chrono::milliseconds chunk_pause) {
    const std::uint64_t end = end_ms == 0 ? now_ms() : end_ms;
    std::vector<FundingSettlement> entries;
    if (start_ms > end) co_return entries;
    std::uint64_t chunks = 0;
    std::uint64_t cursor = start_ms;
    while (cursor <= end) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t span_end =
            cursor > kMax - kHyperliquidFundingRangeChunkMs ? kMax : cursor + kHyperliquidFundingRangeChunkMs;
        const std::uint64_t chunk_end = std::min(span_end, end);
        Json body = {{"type", "fundingHistory"}, {"coin", coin}, {"startTime", cursor}, {"endTime", chunk_end}};
        auto reply = co_await hyperliquid_info_post(client, std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!reply->is_array())
            co_return std::unexpected(
                fmt::format("fundingHistory range: expected array (coin={} start={} end={})", coin, cursor, chunk_end));
        const std::vector<FundingSettlement> chunk = parse_hyperliquid_funding_history(*reply);
        entries.insert(entries.end(), chunk.begin(), chunk.end());
        ++chunks;
        if (entries.size() >= max_entries || chunk_end >= end) break;
        cursor = chunk_end + 1;
        co_await net::sleep_for(chunk_pause);
    }
    sort_newest_first(entries);
    // The oldest ones stay: the caller stores them and asks on from the newest, leaving no gap.
    if (entries.size() > max_entries)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - max_entries));
    log::debug(kTarget, "[hyperliquid] fundingHistory range fetched coin={} chunks={} entries={}", coin, chunks,
               entries.size());
    co_return entries;
}

std::string hyperliquid_canonical_symbol(std::string_view coin) {
    return coin.ends_with("USDT") ? std::string(coin) : fmt::format("{}USDT", coin);
}

std::string hyperliquid_coin_of(std::string_view canonical) {
    constexpr std::string_view kUsdt = "USDT";
    if (!canonical.ends_with(kUsdt)) return std::string(canonical);
    return std::string(canonical.substr(0, canonical.size() - kUsdt.size()));
}

}  // namespace tolvek
