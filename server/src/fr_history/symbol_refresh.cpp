#include "fr_history/symbol_refresh.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/funding_board.hpp"
#include "bingx/rest.hpp"
#include "bitget/market.hpp"
#include "bybit/market.hpp"
#include "exchange/public_rest.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/queries.hpp"
#include "kucoin/funding_board.hpp"
#include "net/endpoints.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek::fr_history {

namespace {

using Json = nlohmann::json;
using Outcome = std::expected<void, std::string>;
using Count = std::expected<std::size_t, std::string>;
using SymbolSet = std::unordered_set<std::string>;
constexpr std::string_view kT = kFrBackfillLogTarget;
constexpr std::string_view kUsdt = "USDT";

// The five venues of the cross-listed refresh, in their registration order.
constexpr std::array<std::string_view, 5> kCrossVenues = {"bybit", "bitget_uta", "binance_perp", "kucoin",
                                                          "hyperliquid"};

std::vector<std::string> sorted(SymbolSet set) {
    std::vector<std::string> list(std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));
    std::sort(list.begin(), list.end());
    return list;
}

// XBTUSDTM -> BTCUSDT, ETHUSDTM -> ETHUSDT; none for a contract not settled in USDT.
std::optional<std::string> kucoin_canonical(std::string_view contract) {
    constexpr std::string_view suffix = "USDTM";
    if (!contract.ends_with(suffix)) return std::nullopt;
    std::string_view base = contract.substr(0, contract.size() - suffix.size());
    if (base.starts_with("XBT")) return fmt::format("BTC{}USDT", base.substr(3));
    return fmt::format("{}USDT", base);
}

// BTC -> BTCUSDT; a name that already ends in USDT stays.
std::string hyperliquid_canonical(std::string_view coin) {
    return coin.ends_with(kUsdt) ? std::string(coin) : fmt::format("{}USDT", coin);
}

// A live USDT-settled swap "BTC-USDT-SWAP" -> BTCUSDT. An instrument without a text state counts
// as live.
std::optional<std::string> okx_canonical(const Json& instrument) {
    constexpr std::string_view suffix = "-USDT-SWAP";
    if (json_text(json_member(instrument, "settleCcy")) != std::optional<std::string_view>(kUsdt)) return std::nullopt;
    const auto state = json_text(json_member(instrument, "state"));
    if (state && *state != "live") return std::nullopt;
    const std::string_view inst_id = json_text(json_member(instrument, "instId")).value_or("");
    if (!inst_id.ends_with(suffix)) return std::nullopt;
    return fmt::format("{}USDT", inst_id.substr(0, inst_id.size() - suffix.size()));
}

// "BTC_USDT_Perp" -> BTCUSDT; the suffix alone is no instrument.
std::optional<std::string> grvt_canonical(const Json& instrument) {
    constexpr std::string_view suffix = "_USDT_Perp";
    const std::string_view name = json_text(json_member(instrument, "instrument")).value_or("");
    if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
    return fmt::format("{}USDT", name.substr(0, name.size() - suffix.size()));
}

// A trading USDT contract "BTC-USDT" (status the JSON integer 1) -> BTCUSDT.
std::optional<std::string> bingx_canonical(const Json& contract) {
    if (json_integer(json_member(contract, "status")) != std::optional<std::int64_t>(1)) return std::nullopt;
    if (json_text(json_member(contract, "currency")) != std::optional<std::string_view>(kUsdt)) return std::nullopt;
    std::string symbol(json_text(json_member(contract, "symbol")).value_or(""));
    std::erase(symbol, '-');
    if (!symbol.ends_with(kUsdt)) return std::nullopt;
    return symbol;
}

// For each venue, its symbols that at least one of the others lists too, ascending.
std::array<std::vector<std::string>, kCrossVenues.size()> cross_listed(
    const std::array<SymbolSet, kCrossVenues.size()>& sets) {
    std::array<std::vector<std::string>, kCrossVenues.size()> lists;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        SymbolSet others;
        for (std::size_t j = 0; j < sets.size(); ++j)
            if (j != i) others.insert(sets[j].begin(), sets[j].end());
        SymbolSet kept;
        for (const std::string& symbol : sets[i])
            if (others.contains(symbol)) kept.insert(symbol);
        lists[i] = sorted(std::move(kept));
    }
    return lists;
}

// The five boards, read one after another; the first failure ends the read.
boost::asio::awaitable<std::expected<std::array<SymbolSet, kCrossVenues.size()>, std::string>> read_cross_boards(
    FrHistoryContext& ctx) {
    std::array<SymbolSet, kCrossVenues.size()> sets;
    auto bybit = co_await ctx.bybit->run_paced(fetch_bybit_funding_rates(ctx.client));
    if (!bybit) co_return std::unexpected(std::move(bybit.error()));
    // The Bybit and Binance boards hold only the symbols that end in USDT.
    for (const FundingBoardEntry& row : *bybit) sets[0].insert(row.symbol);

    auto bitget = co_await ctx.bitget_uta->run_paced(fetch_bitget_funding_tickers(ctx.client, "USDT-FUTURES"));
    if (!bitget) co_return std::unexpected(std::move(bitget.error()));
    for (const BitgetFundingTicker& row : *bitget) sets[1].insert(row.symbol);

    auto binance = co_await ctx.binance_perp->run_paced(fetch_binance_perp_board(ctx.client));
    if (!binance) co_return std::unexpected(std::move(binance.error()));
    for (const FrCompareEntry& row : *binance) sets[2].insert(row.symbol);

    auto kucoin = co_await ctx.kucoin->run_paced(fetch_kucoin_funding_rates(ctx.client));
    if (!kucoin) co_return std::unexpected(std::move(kucoin.error()));
    for (const FrCompareEntry& row : *kucoin)
        if (auto symbol = kucoin_canonical(row.symbol)) sets[3].insert(std::move(*symbol));

    auto hyperliquid = co_await ctx.hyperliquid->run_paced(fetch_hyperliquid_funding_rates(ctx.client));
    if (!hyperliquid) co_return std::unexpected(std::move(hyperliquid.error()));
    for (const FrCompareEntry& row : *hyperliquid) sets[4].insert(hyperliquid_canonical(row.symbol));
    co_return sets;
}

// Built outside the coroutines: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest okx_instruments_request() {
    return net::HttpRequest::get(public_query_url(okx_rest_base(), kOkxInstrumentsPath, {{"instType", "SWAP"}}));
}

net::HttpRequest grvt_instruments_request() {
    Json body = Json::object();
    body["is_active"] = true;
    body["kind"] = Json::array({"PERPETUAL"});
    return net::HttpRequest::post_json(net::endpoints::base(kGrvtMarketEndpoint) + std::string(kGrvtInstrumentsPath),
                                       body.dump());
}

net::HttpRequest bingx_contracts_request() {
    net::HttpRequest request = net::HttpRequest::get(bingx_rest_base() + std::string(kBingxContractsPath));
    add_bingx_source_header(request);
    return request;
}

// The canonical symbols of each element of the array (none when it is not one).
template <class Convert>
std::vector<std::string> canonical_symbols(const Json& rows, Convert convert) {
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    for (const Json& row : rows)
        if (auto symbol = convert(row)) out.push_back(std::move(*symbol));
    return out;
}

// A set of the symbols, as a list in ascending order.
std::vector<std::string> distinct_sorted(std::vector<std::string> symbols) {
    return sorted(SymbolSet(std::make_move_iterator(symbols.begin()), std::make_move_iterator(symbols.end())));
}

Count registered(FrHistoryDb& db, std::string_view venue, const std::vector<std::string>& list) {
    if (auto r = db.register_symbols(venue, list); !r) return std::unexpected(std::move(r.error()));
    return list.size();
}

}  // namespace

boost::asio::awaitable<Outcome> refresh_history_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    if (auto left = ctx.binance_perp->pause_remaining()) {
        log::warn(kT, "[fr-history][backfill][binance_perp] paused, skip symbol refresh for {}",
                  duration_unit_text(*left));
        co_return Outcome{};
    }
    auto sets = co_await read_cross_boards(ctx);
    if (!sets) co_return std::unexpected(std::move(sets.error()));
    const auto lists = cross_listed(*sets);
    for (std::size_t i = 0; i < lists.size(); ++i)
        if (auto r = db->register_symbols(kCrossVenues[i], lists[i]); !r) co_return r;
    log::info(kT,
              "[fr-history][backfill] symbol refresh complete: bybit={} bitget={} binance={} kucoin={} hyperliquid={}",
              lists[0].size(), lists[1].size(), lists[2].size(), lists[3].size(), lists[4].size());
    co_return Outcome{};
}

boost::asio::awaitable<Count> refresh_okx_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto reply = co_await ctx.okx->run_paced(public_json_request(ctx.client, okx_instruments_request()));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const std::string_view code = json_text(json_member(*reply, "code")).value_or("");
    if (code != "0")
        co_return std::unexpected(fmt::format("OKX instruments error: code={} msg={}", code,
                                              json_text(json_member(*reply, "msg")).value_or("")));
    co_return registered(*db, "okx", distinct_sorted(canonical_symbols(json_member(*reply, "data"), okx_canonical)));
}

boost::asio::awaitable<Count> refresh_grvt_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto reply = co_await ctx.grvt->run_paced(public_json_request(ctx.client, grvt_instruments_request()));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json& result = json_member(*reply, "result");
    if (!result.is_array()) co_return std::unexpected(std::string("instruments API: no result array"));
    co_return registered(*db, "grvt", distinct_sorted(canonical_symbols(result, grvt_canonical)));
}

boost::asio::awaitable<Count> refresh_bingx_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto reply = co_await ctx.bingx->run_paced(public_json_request(ctx.client, bingx_contracts_request()));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (json_integer(json_member(*reply, "code")) != std::optional<std::int64_t>(0))
        co_return std::unexpected(fmt::format("BingX contracts: code={} msg={}",
                                              json_written(json_member(*reply, "code")),
                                              json_written(json_member(*reply, "msg"))));
    // Duplicates stay: registration ignores rows that exist.
    std::vector<std::string> list = canonical_symbols(json_member(*reply, "data"), bingx_canonical);
    std::sort(list.begin(), list.end());
    co_return registered(*db, "bingx", list);
}

}  // namespace tolvek::fr_history
