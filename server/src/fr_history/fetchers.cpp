#include "fr_history/fetchers.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bingx/queries.hpp"
#include "bitget_uta/queries.hpp"
#include "bybit/queries.hpp"
#include "exchange/http_status.hpp"
#include "exchange/public_rest.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/market.hpp"
#include "hyperliquid/rest.hpp"
#include "json/accessors.hpp"
#include "kucoin/queries.hpp"
#include "kucoin/rest.hpp"
#include "okx/queries.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kUsdt = "USDT";
constexpr std::string_view kHyperliquidLogTarget = "tolvek_core::hyperliquid";
// Settlements before this time are venue placeholders, not rates.
constexpr std::uint64_t kMinSettlementMs = 1'500'000'000'000;

std::optional<std::string_view> usdt_base(std::string_view symbol) {
    if (!symbol.ends_with(kUsdt)) return std::nullopt;
    return symbol.substr(0, symbol.size() - kUsdt.size());
}

}  // namespace

std::optional<std::string> grvt_instrument_name(std::string_view symbol) {
    const auto base = usdt_base(symbol);
    if (!base || base->empty()) return std::nullopt;
    return fmt::format("{}_USDT_Perp", *base);
}

std::string kucoin_contract_symbol(std::string_view symbol) {
    const auto base = usdt_base(symbol);
    if (!base) return std::string(symbol);
    if (base->starts_with("BTC")) return fmt::format("XBT{}USDTM", base->substr(3));
    return fmt::format("{}USDTM", *base);
}

std::string hyperliquid_coin_name(std::string_view symbol) {
    return std::string(usdt_base(symbol).value_or(symbol));
}

std::string grvt_unsupported_text(std::string_view symbol) {
    return fmt::format("unsupported grvt canonical symbol: {}", symbol);
}

namespace fr_history {
namespace {

SettlementsResult kucoin_rows(const net::HttpResponse& answer, std::string_view contract) {
    const std::string where = fmt::format("{} (symbol={})", kKucoinFundingHistoryPath, contract);
    if (!answer.ok()) return std::unexpected(http_status_error(answer.status, where, answer.body));
    Json reply;
    try {
        reply = Json::parse(answer.body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("JSON decode failed for {}: {}", where, e.what()));
    }
    if (auto ok = check_kucoin_response(reply); !ok) return std::unexpected(std::move(ok.error()));
    Settlements list;
    const Json& data = json_member(reply, "data");
    if (data.is_array()) {
        for (const Json& element : data) {
            const Json& rate_field = json_member(element, "fundingRate");
            // A rate that is missing or unreadable skips the row: stored as 0 it would stand as a real
            // settlement that no later answer replaces.
            std::optional<double> rate = json_number(rate_field);
            if (!rate) {
                if (auto text = json_text(rate_field)) rate = parse_f64_finite(*text);
            }
            const auto time = json_unsigned(json_member(element, "timepoint")).or_else([&] {
                return json_str_u64(element, "timepoint");
            });
            if (!rate || !std::isfinite(*rate) || !time || *time < kMinSettlementMs) continue;
            list.push_back(FundingSettlement{*time, *rate});
        }
    }
    sort_newest_first(list);
    return list;
}

SettlementsResult okx_rows(const Json& reply, std::string_view inst_id, std::string_view canonical) {
    const std::string code(json_text(json_member(reply, "code")).value_or(""));
    if (code != "0")
        return std::unexpected(fmt::format("OKX FR history error: code={} msg={}", code,
                                           json_text(json_member(reply, "msg")).value_or("")));
    Settlements list;
    const Json& data = json_member(reply, "data");
    if (!data.is_array()) return list;
    for (const Json& row : data) {
        const auto time = json_str_u64(row, "fundingTime");
        if (!time) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with invalid fundingTime: instId={} canonical={} row={}",
                      inst_id, canonical, row.dump());
            continue;
        }
        const std::string_view realized = json_text(json_member(row, "realizedRate")).value_or("");
        if (realized.empty()) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with empty realizedRate: instId={} canonical={} "
                      "funding_time={}",
                      inst_id, canonical, *time);
            continue;
        }
        const auto rate = parse_required_decimal(realized);
        if (!rate) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with invalid realizedRate: instId={} canonical={} "
                      "funding_time={} realized_rate={}",
                      inst_id, canonical, *time, realized);
            continue;
        }
        list.push_back(FundingSettlement{*time, *rate});
    }
    return list;
}

}  // namespace

namespace {

// The requests sent inside a limiter; each owns its arguments, as an awaitable starts only when
// the limiter runs it.
Task<SettlementsResult> bybit_request(net::HttpClient client, std::string symbol, std::uint64_t start_ms,
                                      std::uint64_t end_ms, std::uint32_t limit) {
    if (start_ms != 0 && end_ms == 0)
        co_return std::unexpected(fmt::format("Bybit funding history: startTime requires endTime (symbol={})", symbol));
    co_return co_await fetch_bybit_funding_history_page(std::move(client), std::move(symbol), limit, start_ms, end_ms);
}

Task<SettlementsResult> kucoin_request(net::HttpClient client, std::string contract, std::uint64_t from_ms,
                                       std::uint64_t to_ms) {
    const QueryParams pairs = {{"symbol", contract}, {"from", std::to_string(from_ms)}, {"to", std::to_string(to_ms)}};
    net::HttpResult answer = co_await client.send(
        net::HttpRequest::get(public_query_url(kucoin_rest_base(), kKucoinFundingHistoryPath, pairs)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    record_kucoin_rate_limit(kKucoinFundingHistoryPath, answer->headers);
    co_return kucoin_rows(*answer, contract);
}

Task<SettlementsResult> okx_request(net::HttpClient client, std::string symbol, std::optional<std::uint64_t> before,
                                    std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit) {
    const auto base = usdt_base(symbol);
    if (!base) co_return std::unexpected(fmt::format("OKX FR history invalid canonical symbol: {}", symbol));
    const std::string inst_id = fmt::format("{}-USDT-SWAP", *base);
    const std::uint32_t count =
        std::max<std::uint32_t>(std::min(limit.value_or(kOkxHistoryMaxLimit), kOkxHistoryMaxLimit), 1);
    QueryParams pairs = {{"instId", inst_id}, {"limit", std::to_string(count)}};
    if (before) pairs.emplace_back("before", std::to_string(*before));
    if (after) pairs.emplace_back("after", std::to_string(*after));
    auto reply = co_await public_json_request(
        std::move(client), net::HttpRequest::get(public_query_url(okx_rest_base(), kOkxFundingHistoryPath, pairs)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return okx_rows(*reply, inst_id, symbol);
}

Task<SettlementsResult> hyperliquid_range_request(net::HttpClient client, std::string coin, std::uint64_t start_ms,
                                                  std::uint64_t end_ms, std::uint32_t max_entries,
                                                  std::chrono::milliseconds chunk_pause) {
    const std::uint64_t end = end_ms == 0 ? now_ms() : end_ms;
    Settlements entries;
    if (start_ms > end) co_return entries;
    std::uint64_t chunks = 0;
    std::uint64_t cursor = start_ms;
    while (cursor <= end) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t span_end =
            cursor > kMax - kHyperliquidRangeChunkMs ? kMax : cursor + kHyperliquidRangeChunkMs;
        const std::uint64_t chunk_end = std::min(span_end, end);
        Json body = {{"type", "fundingHistory"}, {"coin", coin}, {"startTime", cursor}, {"endTime", chunk_end}};
        auto reply = co_await hyperliquid_info_post(client, std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!reply->is_array())
            co_return std::unexpected(
                fmt::format("fundingHistory range: expected array (coin={} start={} end={})", coin, cursor, chunk_end));
        const Settlements chunk = parse_hyperliquid_funding_history(*reply);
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
    log::debug(kHyperliquidLogTarget, "[hyperliquid] fundingHistory range fetched coin={} chunks={} entries={}", coin,
               chunks, entries.size());
    co_return entries;
}

Task<SettlementsResult> hyperliquid_request(net::HttpClient client, std::string coin, std::uint64_t before_ms,
                                            std::uint32_t limit) {
    co_return co_await fetch_hyperliquid_funding_history(client, std::move(coin), before_ms, limit);
}

}  // namespace

Task<SettlementsResult> fetch_bybit_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit) {
    co_return co_await ctx.bybit->run_paced(bybit_request(ctx.client, std::move(symbol), 0, end_ms, limit));
}

Task<SettlementsResult> fetch_bybit_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms,
                                                          std::uint32_t limit) {
    co_return co_await ctx.bybit->run_paced(bybit_request(ctx.client, std::move(symbol), start_ms, end_ms, limit));
}

Task<SettlementsResult> fetch_bitget_uta_funding_history(FrHistoryContext ctx, std::string symbol, std::string category,
                                                         std::uint32_t limit, std::uint32_t cursor) {
    co_return co_await ctx.bitget_uta->run_paced(
        ::tolvek::fetch_bitget_uta_funding_history(ctx.client, std::move(symbol), std::move(category), limit, cursor));
}

Task<SettlementsResult> fetch_kucoin_funding_history(FrHistoryContext ctx, std::string contract, std::uint64_t from_ms,
                                                     std::uint64_t to_ms) {
    co_return co_await ctx.kucoin->run_paced(kucoin_request(ctx.client, std::move(contract), from_ms, to_ms));
}

Task<SettlementsResult> fetch_okx_funding_history(FrHistoryContext ctx, std::string symbol,
                                                  std::optional<std::uint64_t> before,
                                                  std::optional<std::uint64_t> after,
                                                  std::optional<std::uint32_t> limit) {
    co_return co_await ctx.okx->run_paced(okx_request(ctx.client, std::move(symbol), before, after, limit));
}

Task<SettlementsResult> fetch_bingx_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit) {
    co_return co_await ctx.bingx->run_paced(
        ::tolvek::fetch_bingx_funding_history(ctx.client, std::move(symbol), limit, 0, end_ms));
}

Task<SettlementsResult> fetch_bingx_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms) {
    co_return co_await ctx.bingx->run_paced(
        ::tolvek::fetch_bingx_funding_history(ctx.client, std::move(symbol), 1000, start_ms, end_ms));
}

Task<SettlementsResult> fetch_hyperliquid_funding_history_range(FrHistoryContext ctx, std::string coin,
                                                                std::uint64_t start_ms, std::uint64_t end_ms,
                                                                std::uint32_t max_entries,
                                                                std::chrono::milliseconds chunk_pause) {
    co_return co_await ctx.hyperliquid->run_paced(
        hyperliquid_range_request(ctx.client, std::move(coin), start_ms, end_ms, max_entries, chunk_pause));
}

Task<SettlementsResult> fetch_hyperliquid_history_paced(FrHistoryContext ctx, std::string coin, std::uint64_t before_ms,
                                                        std::uint32_t limit) {
    co_return co_await ctx.hyperliquid->run_paced(hyperliquid_request(ctx.client, std::move(coin), before_ms, limit));
}

Task<SettlementsResult> fetch_grvt_history_paced(FrHistoryContext ctx, std::string instrument, std::uint64_t end_ms,
                                                 std::uint32_t limit) {
    co_return co_await ctx.grvt->run_paced(
        fetch_grvt_funding_history(ctx.client, std::move(instrument), end_ms, limit));
}

Task<SettlementsResult> fetch_binance_symbol_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms) {
    auto result = co_await ctx.binance_perp->run_paced(
        fetch_binance_funding_history(ctx.client, std::move(symbol), 1000, end_ms));
    if (!result) note_binance_history_failure(*ctx.binance_perp, result.error());
    co_return result;
}

Task<std::expected<std::vector<BinanceFundingRecord>, std::string>> fetch_binance_history_range_all_paced(
    FrHistoryContext ctx, std::uint64_t start_ms, std::uint64_t end_ms, std::uint32_t limit) {
    auto result = co_await ctx.binance_perp->run_paced(
        fetch_binance_funding_history_range_all(ctx.client, start_ms, end_ms, limit));
    if (!result) note_binance_history_failure(*ctx.binance_perp, result.error());
    co_return result;
}

SymbolSettlements group_binance_records(const std::vector<BinanceFundingRecord>& records) {
    SymbolSettlements groups;
    for (const BinanceFundingRecord& record : records)
        groups[record.symbol].push_back(FundingSettlement{record.settlement_ms, record.rate});
    for (auto& [symbol, list] : groups) {
        std::stable_sort(list.begin(), list.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
            return a.settlement_ms < b.settlement_ms;
        });
        const auto last = std::unique(
            list.begin(), list.end(),
            [](const FundingSettlement& a, const FundingSettlement& b) { return a.settlement_ms == b.settlement_ms; });
        list.erase(last, list.end());
    }
    return groups;
}

}  // namespace fr_history
}  // namespace tolvek
