#include "hyperliquid/klines.hpp"

#include "base/clock.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/rest.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::int64_t hyperliquid_candle_ms(std::string_view interval) noexcept {
    if (interval == "5m") return 300'000;
    if (interval == "15m") return 900'000;
    if (interval == "1h") return 3'600'000;
    return 60'000;
}

std::string hyperliquid_spot_coin_from_meta(const Json& spot_meta, std::string_view symbol) {
    const Json& tokens = json_member(spot_meta, "tokens");
    const Json& universe = json_member(spot_meta, "universe");
    if (!tokens.is_array() || !universe.is_array()) return std::string(symbol);
    const std::string prefixed = "U" + std::string(symbol);
    std::optional<std::uint64_t> position;
    for (std::size_t i = 0; i < tokens.size() && !position; ++i) {
        const auto name = json_text(json_member(tokens[i], "name"));
        if (name && (*name == symbol || *name == prefixed)) position = i;
    }
    if (!position) return std::string(symbol);
    for (const Json& pair : universe) {
        const Json& ids = json_member(pair, "tokens");
        if (!ids.is_array() || ids.size() < 2) continue;
        if (json_unsigned(ids[0]) != position || json_unsigned(ids[1]) != std::optional<std::uint64_t>(0)) continue;
        const auto name = json_text(json_member(pair, "name"));
        return name ? std::string(*name) : std::string(symbol);
    }
    return std::string(symbol);
}

Json hyperliquid_candle_body(std::string_view coin, std::string_view interval, std::int64_t start_ms,
                             std::int64_t end_ms) {
    return Json{{"type", "candleSnapshot"},
                {"req", {{"coin", coin}, {"interval", interval}, {"startTime", start_ms}, {"endTime", end_ms}}}};
}

CloseSeriesResult read_hyperliquid_candles(const Json& answer) {
    if (!answer.is_array()) return std::unexpected("Hyperliquid candleSnapshot: no array");
    CloseSeries out;
    out.reserve(answer.size());
    for (const Json& item : answer) {
        const Json& close = json_member(item, "c");
        if (!close.is_string()) continue;
        const double value = json_text_f64(close);
        if (value > 0.0) out.push_back({json_integer(json_member(item, "t")).value_or(0), value});
    }
    return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_hyperliquid_spot_coin(net::HttpClient client,
                                                                                              std::string symbol) {
    auto meta = co_await fetch_hyperliquid_spot_meta(client);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return hyperliquid_spot_coin_from_meta(*meta, symbol);
}

boost::asio::awaitable<CloseSeriesResult> fetch_hyperliquid_close_series(net::HttpClient client, std::string symbol,
                                                                         bool spot, std::string interval,
                                                                         std::uint32_t limit) {
    std::string coin = std::move(symbol);
    if (spot) {
        auto resolved = co_await resolve_hyperliquid_spot_coin(client, coin);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        coin = std::move(*resolved);
    }
    const auto now = static_cast<std::int64_t>(now_ms());
    const std::int64_t span = static_cast<std::int64_t>(limit) * hyperliquid_candle_ms(interval);
    const std::int64_t start = now > span ? now - span : 0;
    auto answer = co_await hyperliquid_info_post(client, hyperliquid_candle_body(coin, interval, start, now));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_hyperliquid_candles(*answer);
}

}  // namespace tolvek
