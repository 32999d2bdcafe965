#include "hyperliquid/funding_board.hpp"

#include "base/clock.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/queries.hpp"
#include "hyperliquid/rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

using JsonResult = std::expected<Json, std::string>;

Json info_body(std::string_view type) {
    return Json{{"type", std::string(type)}};
}

Json book_body(std::string_view coin) {
    return Json{{"coin", std::string(coin)}, {"type", "l2Book"}};
}

// Both info requests at once on the caller's client, which this frame keeps alive.
boost::asio::awaitable<std::pair<JsonResult, JsonResult>> info_pair(net::HttpClient client, Json first, Json second) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first_job = hyperliquid_info_post(client, std::move(first));
    auto second_job = hyperliquid_info_post(client, std::move(second));
    auto [a, b] = co_await (std::move(first_job) && std::move(second_job));
    co_return std::pair{std::move(a), std::move(b)};
}

double numeric_text(const Json& value) {
    if (!value.is_string()) return 0.0;
    return parse_f64_finite(value.get_ref<const std::string&>()).value_or(0.0);
}

std::optional<double> numeric_text_opt(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse_f64_finite(value.get_ref<const std::string&>());
}

}  // namespace

FundingBoardResult build_hyperliquid_perp_board(const Json& meta_and_ctxs, const Json& mids, std::uint64_t next_ms) {
    if (!meta_and_ctxs.is_array()) return std::unexpected("metaAndAssetCtxs: expected array");
    if (meta_and_ctxs.size() < 2) return std::unexpected("metaAndAssetCtxs: expected 2 elements");
    const Json& universe = json_member(meta_and_ctxs[0], "universe");
    if (!universe.is_array()) return std::unexpected("no universe");
    const Json& contexts = meta_and_ctxs[1];
    if (!contexts.is_array()) return std::unexpected("no assetCtxs");
    FundingBoard board;
    board.reserve(universe.size());
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& coin = universe[i];
        const auto name = json_text(json_member(coin, "name"));
        if (!name || name->empty()) continue;
        if (json_member(coin, "isDelisted") == Json(true)) continue;
        if (i >= contexts.size()) continue;
        const Json& ctx = contexts[i];
        const double mid = numeric_text(json_member(mids, *name));
        FrCompareEntry entry;
        entry.symbol = std::string(*name);
        entry.underlying = entry.symbol;
        entry.fr = numeric_text(json_member(ctx, "funding"));
        entry.interval_hours = 1;
        entry.next_settlement = next_ms;
        entry.bid = entry.ask = mid;
        const Json& impact = json_member(ctx, "impactPxs");
        if (impact.is_array() && !impact.empty()) {
            entry.bid = numeric_text_opt(impact[0]).value_or(mid);
            entry.ask = impact.size() >= 2 ? numeric_text_opt(impact[1]).value_or(mid) : mid;
        }
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_perp_board(net::HttpClient client) {
    auto [meta, mids] = co_await info_pair(std::move(client), info_body("metaAndAssetCtxs"), info_body("allMids"));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    if (!mids) co_return std::unexpected(std::move(mids.error()));
    co_return build_hyperliquid_perp_board(*meta, *mids, hyperliquid_next_funding_ms(now_ms()));
}

FundingBoardResult build_hyperliquid_spot_board(const Json& spot, const Json& meta) {
    std::unordered_set<std::string_view> perp_names;
    if (const Json& universe = json_member(meta, "universe"); universe.is_array())
        for (const Json& coin : universe)
            if (auto name = json_text(json_member(coin, "name"))) perp_names.insert(*name);

    if (!spot.is_array()) return std::unexpected("spotMetaAndAssetCtxs: expected array");
    FundingBoard board;
    if (spot.size() < 2) return board;
    const Json& spot_meta = spot[0];
    std::unordered_map<std::string_view, const Json*> contexts;
    if (spot[1].is_array())
        for (const Json& ctx : spot[1])
            if (auto coin = json_text(json_member(ctx, "coin"))) contexts.insert_or_assign(*coin, &ctx);
    const Json& tokens = json_member(spot_meta, "tokens");
    if (!tokens.is_array()) return std::unexpected("no tokens");
    const Json& universe = json_member(spot_meta, "universe");
    if (!universe.is_array()) return std::unexpected("no universe");

    // The base token of a USDC pair: [base, 0] with base a token index.
    auto usdc_base = [&](const Json& pair) -> std::optional<std::uint64_t> {
        const Json& ids = json_member(pair, "tokens");
        if (!ids.is_array() || ids.size() < 2) return std::nullopt;
        const auto base = json_unsigned(ids[0]);
        if (json_unsigned(ids[1]) != std::optional<std::uint64_t>(0) || !base || *base >= tokens.size())
            return std::nullopt;
        return base;
    };
    std::unordered_set<std::string_view> usdc_bases;
    for (const Json& pair : universe)
        if (auto base = usdc_base(pair))
            if (auto name = json_text(json_member(tokens[*base], "name"))) usdc_bases.insert(*name);

    for (const Json& pair : universe) {
        const auto base = usdc_base(pair);
        if (!base) continue;
        const std::string_view key = json_text(json_member(pair, "name")).value_or("");
        const auto token = json_text(json_member(tokens[*base], "name"));
        if (!token) continue;
        std::string underlying(*token);
        if (token->starts_with('U')) {
            if (token->size() >= 2 && perp_names.contains(token->substr(1))) underlying = std::string(token->substr(1));
        } else if (usdc_bases.contains("U" + std::string(*token))) {
            continue;  // the U token stands for this asset
        }
        auto ctx = contexts.find(key);
        if (ctx == contexts.end()) continue;
        const auto mid = numeric_text_opt(json_member(*ctx->second, "midPx"));
        if (!mid || *mid < kSpotBoardMinPrice) continue;
        FrCompareEntry entry;
        entry.symbol = std::string(*token);
        entry.underlying = std::move(underlying);
        entry.bid = entry.ask = *mid;
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_spot_board(net::HttpClient client) {
    auto [spot, meta] = co_await info_pair(std::move(client), info_body("spotMetaAndAssetCtxs"), info_body("meta"));
    if (!spot) co_return std::unexpected(std::move(spot.error()));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return build_hyperliquid_spot_board(*spot, *meta);
}

std::expected<BidAsk, std::string> read_hyperliquid_single_ticker(const Json& book, std::string_view coin) {
    const Json& levels = json_member(book, "levels");
    if (!levels.is_array())
        return std::unexpected(fmt::format("Hyperliquid single ticker: levels missing for {}", coin));
    auto best = [&](std::size_t side) -> std::optional<double> {
        if (levels.size() <= side || !levels[side].is_array() || levels[side].empty()) return std::nullopt;
        return value_as_f64(json_member(levels[side][0], "px"));
    };
    const auto bid = best(0);
    if (!bid) return std::unexpected(fmt::format("Hyperliquid single ticker: best bid missing for {}", coin));
    const auto ask = best(1);
    if (!ask) return std::unexpected(fmt::format("Hyperliquid single ticker: best ask missing for {}", coin));
    return positive_ticker(ExchangeType::Hyperliquid, coin, *bid, *ask);
}

boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_hyperliquid_single_ticker(net::HttpClient client,
                                                                                           std::string coin) {
    auto book = co_await hyperliquid_info_post(client, book_body(coin));
    if (!book) co_return std::unexpected(std::move(book.error()));
    co_return read_hyperliquid_single_ticker(*book, coin);
}

}  // namespace tolvek
