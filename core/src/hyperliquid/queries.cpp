/*
 * Answers market questions about Hyperliquid through its info requests: open interest, funding
 * rates and history, minimum order sizes, the premium reading and whether a coin is listed on
 * spot. Most perpetual lookups rest on two parallel arrays, where the position of a coin in the
 * metadata's `universe` is also the position of its context in the second array. The fetch
 * coroutines check the reply's shape before indexing and, apart from the spot listing check,
 * return failures as error text. Funding is treated as hourly throughout, and the next settlement
 * is worked out from the local clock rather than taken from a reply.
 */
#include "hyperliquid/queries.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/format.hpp"
#include "hyperliquid/info.hpp"
#include "hyperliquid/rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kHourMs = 3'600'000;

// The error texts of one reader of the asset contexts.
struct ContextTexts {
    std::string_view no_universe;
    std::string_view not_found;  // {} = the coin
    std::string_view not_array;
    std::string_view no_context;  // {} = the index
};

// Filled by position, in the order of the fields above. The two sets differ in wording alone, so
// one lookup can serve both readers while each keeps its own error texts.
constexpr ContextTexts kInterestTexts{"Hyperliquid meta: no universe", "Hyperliquid: symbol {} not found",
                                      "Hyperliquid: assetCtxs not array", "Hyperliquid: no assetCtx at index {}"};
// The shape errors of the funding readers (one coin, and the whole board).
constexpr std::string_view kNoUniverseArray = "Hyperliquid meta: no universe array";
constexpr std::string_view kContextsNotArray = "Hyperliquid: assetCtxs not an array";
constexpr ContextTexts kFundingTexts{kNoUniverseArray, "Hyperliquid: symbol {} not found in universe",
                                     kContextsNotArray, "Hyperliquid: no assetCtx for index {}"};

// The asset context of the coin in a (meta, contexts) pair.
std::expected<Json, std::string> asset_context(const std::pair<Json, Json>& both, std::string_view coin,
                                               const ContextTexts& texts) {
    const Json& universe = json_member(both.first, "universe");
    if (!universe.is_array()) return std::unexpected(std::string(texts.no_universe));
    const auto index = hyperliquid_asset_index(universe, coin);
    // The format text is chosen at run time, hence fmt::runtime. The compiler then does not check
    // the placeholder, and a text with a wrong one would throw when the error is reported.
    if (!index) return std::unexpected(fmt::format(fmt::runtime(texts.not_found), coin));
    if (!both.second.is_array()) return std::unexpected(std::string(texts.not_array));
    // The contexts may be shorter than the universe. A coin at index 3 with three contexts gives
    // the error for index 3 instead of reading past the end.
    if (*index >= both.second.size()) return std::unexpected(fmt::format(fmt::runtime(texts.no_context), *index));
    // Returns a copy, so the context outlives the pair it came from.
    return both.second[*index];
}

// The smallest size step is ten to the minus `sz_decimals`: 3 gives 0.001 and 0 gives 1. It fills
// both the first and the last field. The cast comes before the minus sign because negating an
// unsigned number would wrap around.
MinOrderInfo size_rules(std::uint32_t sz_decimals) {
    const double step = std::pow(10.0, -static_cast<double>(sz_decimals));
    return MinOrderInfo{step, kHyperliquidMinNotional, step};
}

}  // namespace

// Rounds down to the full hour and adds one. 7,300,000 gives 10,800,000, and so does 7,200,000: on
// an exact hour the answer is the following hour, so the result lies after `now_ms`.
std::uint64_t hyperliquid_next_funding_ms(std::uint64_t now_ms) noexcept {
    return now_ms - now_ms % kHourMs + kHourMs;
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_hyperliquid_open_interest(
    const net::HttpClient& client, std::string coin) {
    auto both = co_await fetch_hyperliquid_meta_and_asset_ctxs(client);
    if (!both) co_return std::unexpected(std::move(both.error()));
    auto context = asset_context(*both, coin, kInterestTexts);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const double oi = json_str_f64(*context, "openInterest");
    // The first number is the value at the mark price, the second the amount in coins: a mark
    // price of 2.5 and an open interest of 1000 give {2500, 1000}.
    co_return std::pair{json_str_f64(*context, "markPx") * oi, oi};
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_hyperliquid_funding_rate(
    const net::HttpClient& client, std::string coin) {
    auto both = co_await fetch_hyperliquid_meta_and_asset_ctxs(client);
    if (!both) co_return std::unexpected(std::move(both.error()));
    auto context = asset_context(*both, coin, kFundingTexts);
    if (!context) co_return std::unexpected(std::move(context.error()));
    FundingInfo info;
    info.rate = json_str_f64(*context, "funding");
    info.next_settlement_ms = hyperliquid_next_funding_ms(now_ms());
    info.interval_hours = 1;
    // Marks the reading as coming from a request, not from a stream.
    info.from_ws = false;
    co_return info;
}

// Works on JSON already fetched and takes the settlement time as an argument, so it needs neither
// network nor clock. Wrong shapes of the two arrays are errors, while a single unusable coin is
// just left out.
FundingBoardResult build_hyperliquid_funding_rates(const Json& meta, const Json& contexts, std::uint64_t next_ms) {
    const Json& universe = json_member(meta, "universe");
    if (!universe.is_array()) return std::unexpected(std::string(kNoUniverseArray));
    if (!contexts.is_array()) return std::unexpected(std::string(kContextsNotArray));
    FundingBoard board;
    // Runs by index because `i` also selects the context. Skipped coins still advance it, so the
    // pairing holds after a delisted one.
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& coin = universe[i];
        const auto name = json_text(json_member(coin, "name"));
        // Only a literal true counts as delisted; a coin without the member, or with false, is
        // kept.
        if (!name || json_member(coin, "isDelisted") == Json(true)) continue;
        FrCompareEntry entry;
        entry.symbol = std::string(*name);
        entry.underlying = underlying_of_symbol(*name, ExchangeType::Hyperliquid);
        // A coin beyond the end of the contexts stays on the board with the entry's default rate,
        // and a rate that cannot be read becomes 0.
        if (i < contexts.size()) entry.fr = value_as_f64(json_member(contexts[i], "funding")).value_or(0.0);
        entry.next_settlement = next_ms;
        entry.interval_hours = 1;
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_funding_rates(const net::HttpClient& client) {
    auto both = co_await fetch_hyperliquid_meta_and_asset_ctxs(client);
    if (!both) co_return std::unexpected(std::move(both.error()));
    co_return build_hyperliquid_funding_rates(both->first, both->second, hyperliquid_next_funding_ms(now_ms()));
}

Json hyperliquid_funding_window_body(std::string_view coin, std::uint64_t now, std::uint32_t count) {
    // One hour wider than `count`, so the reply can hold more settlements than asked for; the
    // caller trims them. With a count of 2 the window is 10,800,000 ms. Widening to 64 bits first
    // keeps the addition from wrapping at the largest count.
    const std::uint64_t window = (static_cast<std::uint64_t>(count) + 1) * kHourMs;
    Json body = Json::object();
    body["type"] = "fundingHistory";
    body["coin"] = coin;
    // The times are unsigned, so a window reaching back before zero is cut to 0 instead of
    // wrapping to a huge start time.
    body["startTime"] = now > window ? now - window : 0;
    body["endTime"] = now;
    return body;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_hyperliquid_recent_funding(
    const net::HttpClient& client, std::string coin, std::uint32_t count) {
    Json body = hyperliquid_funding_window_body(coin, now_ms(), count);
    auto reply = co_await hyperliquid_info_post(client, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->is_array()) co_return std::unexpected(std::string("fundingHistory: expected array"));
    std::vector<FundingSettlement> list = parse_hyperliquid_funding_history(*reply);
    // Sorting has to come before the cut, so that the oldest settlements are the ones dropped.
    sort_newest_first(list);
    // The test matters: resize on a shorter list would pad it with empty settlements. Fewer than
    // `count` entries are returned as they are.
    if (list.size() > count) list.resize(count);
    co_return list;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_hyperliquid_min_order_info(
    const net::HttpClient& client, std::string coin, bool spot) {
    Json body = Json::object();
    // Spot and perpetual coins are described by different replies with their own lookups of the
    // size decimals; both branches then end in size_rules.
    body["type"] = spot ? "spotMeta" : "meta";
    auto reply = co_await hyperliquid_info_post(client, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (spot) {
        const auto sz = hyperliquid_spot_sz_decimals(*reply, coin);
        if (!sz) co_return std::unexpected(fmt::format("Hyperliquid Spot: {} not found in spotMeta tokens", coin));
        co_return size_rules(*sz);
    }
    const Json& universe = json_member(*reply, "universe");
    if (!universe.is_array()) co_return std::unexpected(std::string("Hyperliquid meta: no universe"));
    const auto sz = hyperliquid_sz_decimals(universe, coin);
    if (!sz) co_return std::unexpected(fmt::format("Hyperliquid: symbol {} not found in universe", coin));
    co_return size_rules(*sz);
}

// ---- The premium-index route and the spot listing ----

boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_hyperliquid_premium_reading(
    net::HttpClient client, std::string symbol) {
    using Json = nlohmann::json;
    using premium_detail::number_lenient;
    constexpr std::uint64_t kHourMs = 3'600'000;
    Json body = Json::object();
    body["type"] = "metaAndAssetCtxs";
    auto reply = co_await hyperliquid_info_post(client, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The length must be known before [0] and [1] are used, as indexing an nlohmann value that is
    // no array throws.
    if (!reply->is_array() || reply->size() < 2) co_return std::unexpected(std::string("unexpected response shape"));
    const Json& universe = json_member((*reply)[0], "universe");
    const Json& contexts = (*reply)[1];
    if (!universe.is_array() || !contexts.is_array())
        co_return std::unexpected(std::string("missing universe/assetCtxs"));

    // A symbol that is not found is no error here, unlike in asset_context: the reading comes back
    // with symbol, interval and funding time set and the market values at their defaults.
    PremiumIndexReading a;
    a.symbol = symbol;
    a.interval_hours = 1;
    // Both sides are compared in upper case, so "kPEPE" and "KPEPE" find the same coin.
    const std::string wanted = to_ascii_upper(symbol);
    for (std::size_t i = 0; i < universe.size(); ++i) {
        auto name = json_text(json_member(universe[i], "name"));
        if (!name || to_ascii_upper(*name) != wanted) continue;
        if (i < contexts.size()) {
            const Json& ctx = contexts[i];
            a.mark_price = number_lenient(json_member(ctx, "markPx"));
            a.index_price = number_lenient(json_member(ctx, "oraclePx"));
            a.premium_current = number_lenient(json_member(ctx, "premium"));
            a.current_fr = number_lenient(json_member(ctx, "funding"));
        }
        // The first match ends the search, even when it has no context.
        break;
    }
    const std::uint64_t now = now_ms();
    // The same rounding as hyperliquid_next_funding_ms, except that a clock reading of 0 gives 0
    // rather than the first hour.
    a.next_funding_time = now == 0 ? 0 : now / kHourMs * kHourMs + kHourMs;
    co_return a;
}

boost::asio::awaitable<bool> fetch_hyperliquid_spot_listed(net::HttpClient client, std::string upper_coin) {
    auto meta = co_await fetch_hyperliquid_spot_meta(client);
    // A failed request gives the same false as a coin that is not listed, so the caller cannot
    // tell the two apart. Names are compared exactly, without changing case here.
    if (!meta) co_return false;
    const nlohmann::json& tokens = json_member(*meta, "tokens");
    if (!tokens.is_array()) co_return false;
    for (const nlohmann::json& token : tokens)
        if (json_text(json_member(token, "name")).value_or("") == upper_coin) co_return true;
    co_return false;
}

}  // namespace tolvek
