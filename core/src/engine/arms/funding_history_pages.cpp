/*
 * Reads past funding settlements page by page, one way for the live route and another for the
 * collectors, and for some venues over all symbols at once. One table maps venues to up to three
 * coroutine pointers; the public functions look up the row and either await its arm or answer
 * themselves when the pointer is null. The live and collected arms turn the shared FundingPageCall
 * into the arguments of their venue's reader, and differ in which fields they use and whether they
 * sort the answer. Calls travel by value and are moved down, so each coroutine owns its client and
 * strings while it is suspended.
 */
#include "engine/arms/funding_history_pages.hpp"

#include "binance/market.hpp"
#include "bingx/queries.hpp"
#include "bitget/market.hpp"
#include "bitget_uta/queries.hpp"
#include "bybit/queries.hpp"
#include "engine/arms/not_built.hpp"
#include "engine/arms/row_lookup.hpp"
#include "exchange/public_rest.hpp"
#include "grvt/market.hpp"
#include "hyperliquid/queries.hpp"
#include "hyperliquid/rest.hpp"
#include "kucoin/queries.hpp"
#include "okx/queries.hpp"

#include <fmt/format.h>

#include <utility>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;

// Stands in for an empty product type on numbered Bitget pages, and is the fixed choice when no
// page is given.
constexpr std::string_view kDefaultProductType = "USDT-FUTURES";
// The classic Bitget history read without a page of its own.
constexpr std::uint32_t kBitgetFirstPage = 1;

// Only an empty string is replaced: "" becomes "USDT-FUTURES", while any other text goes to the
// venue as it came, unchecked.
std::string product_type_or_default(std::string product_type) {
    return product_type.empty() ? std::string(kDefaultProductType) : std::move(product_type);
}

// For readers whose order the live route does not take as it is. An error has no list to sort and
// passes through unchanged; dereferencing it would be undefined behaviour, hence the test.
FundingPageResult newest_first(FundingPageResult result) {
    if (result) sort_newest_first(*result);
    return result;
}

// An absent limit becomes 0, so the readers cannot tell it from an explicit 0. okx_collected hands
// over the optionals themselves instead.
std::uint32_t limit_of(const FundingPageCall& call) {
    return call.limit.value_or(0);
}

// An absent end becomes 0, which the arms use as "no end time"; bybit_collected depends on this in
// its range check.
std::uint64_t end_of(const FundingPageCall& call) {
    return call.end_ms.value_or(0);
}

// ---- The live route's arms ----

asio::awaitable<FundingPageResult> binance_live(FundingPageCall call) {
    // This arm also serves the collectors on binance_perp. It passes the limit and the end only,
    // so start_ms has no effect on either route.
    FundingPageResult result = co_await fetch_binance_funding_history(std::move(call.client), std::move(call.symbol),
                                                                      limit_of(call), end_of(call));
    co_return result;
}

// The 0 takes the place of the start time: a start_ms in a live call is ignored here, whereas
// bybit_collected uses it.
asio::awaitable<FundingPageResult> bybit_live(FundingPageCall call) {
    FundingPageResult result = co_await fetch_bybit_funding_history_page(std::move(call.client), std::move(call.symbol),
                                                                         limit_of(call), 0, end_of(call));
    co_return result;
}

// Without a page the classic history's first page of USDT perpetuals stands for both Bitget venues.
asio::awaitable<FundingPageResult> bitget_first_page(FundingPageCall call) {
    // The call's own product type and end_ms are not used: a call with another product type and
    // page 0 still reads USDT-FUTURES page 1.
    FundingPageResult result = newest_first(
        co_await fetch_bitget_funding_history(std::move(call.client), std::move(call.symbol),
                                              std::string(kDefaultProductType), limit_of(call), kBitgetFirstPage));
    co_return result;
}

// Page 0 means no page was given. Page 2 with an empty product type reads the second USDT-FUTURES
// page; with page 0 the product type is not looked at. Going further back is done by page number,
// as end_ms is not passed on.
asio::awaitable<FundingPageResult> bitget_live(FundingPageCall call) {
    if (call.page == 0) co_return co_await bitget_first_page(std::move(call));
    const std::uint32_t limit = limit_of(call);
    const std::uint32_t page = call.page;
    FundingPageResult result = newest_first(
        co_await fetch_bitget_funding_history(std::move(call.client), std::move(call.symbol),
                                              product_type_or_default(std::move(call.product_type)), limit, page));
    co_return result;
}

// Page 0 is answered by the classic Bitget history, any other page by the unified-account reader.
// Only the first is sorted here; numbered pages keep the order that reader returns.
asio::awaitable<FundingPageResult> bitget_uta_live(FundingPageCall call) {
    if (call.page == 0) co_return co_await bitget_first_page(std::move(call));
    const std::uint32_t limit = limit_of(call);
    const std::uint32_t page = call.page;
    FundingPageResult result =
        co_await fetch_bitget_uta_funding_history(std::move(call.client), std::move(call.symbol),
                                                  product_type_or_default(std::move(call.product_type)), limit, page);
    co_return result;
}

// As with Bybit, the 0 is the start time, so a live call is bounded by its end and limit alone.
asio::awaitable<FundingPageResult> bingx_live(FundingPageCall call) {
    FundingPageResult result = co_await fetch_bingx_funding_history(std::move(call.client), std::move(call.symbol),
                                                                    limit_of(call), 0, end_of(call));
    co_return result;
}

// The latest (limit + 1) hours; no end time.
asio::awaitable<FundingPageResult> hyperliquid_live(FundingPageCall call) {
    // The client lives in this frame's call until the read is done.
    FundingPageResult result =
        co_await fetch_hyperliquid_recent_funding(call.client, std::move(call.symbol), limit_of(call));
    co_return result;
}

// The latest `limit`; no end time.
asio::awaitable<FundingPageResult> okx_live(FundingPageCall call) {
    FundingPageResult result =
        co_await fetch_okx_funding_history(std::move(call.client), std::move(call.symbol), limit_of(call));
    co_return result;
}

asio::awaitable<FundingPageResult> kucoin_live(FundingPageCall call) {
    // The live read goes by limit and end; the collectors' arm uses a different reader that takes
    // a window and no limit.
    FundingPageResult result = co_await fetch_kucoin_funding_history(std::move(call.client), std::move(call.symbol),
                                                                     limit_of(call), end_of(call));
    co_return result;
}

// This reader takes the end before the limit, the reverse of most calls here. Both are integers,
// so swapped arguments would still compile. The sort is the only difference from grvt_collected.
asio::awaitable<FundingPageResult> grvt_live(FundingPageCall call) {
    FundingPageResult result = newest_first(co_await fetch_grvt_funding_history(
        std::move(call.client), std::move(call.symbol), end_of(call), limit_of(call)));
    co_return result;
}

// ---- The collectors' arms ----

// Up to end_ms, or the range from start_ms, which the venue takes only with an end.
asio::awaitable<FundingPageResult> bybit_collected(FundingPageCall call) {
    const std::uint64_t start = call.start_ms.value_or(0);
    const std::uint64_t end = end_of(call);
    // Refused before any request is made. A start of 1700000000000 without an end gives this
    // error, while a start that is absent or 0 passes and reads up to the end. The message needs
    // call.symbol, so the check must come before the symbol is moved.
    if (start != 0 && end == 0)
        co_return std::unexpected(
            fmt::format("Bybit funding history: startTime requires endTime (symbol={})", call.symbol));
    FundingPageResult result = co_await fetch_bybit_funding_history_page(std::move(call.client), std::move(call.symbol),
                                                                         limit_of(call), start, end);
    co_return result;
}

// One numbered page of the category.
asio::awaitable<FundingPageResult> bitget_uta_collected(FundingPageCall call) {
    // Unlike the live arm, page 0 is not diverted to the classic history; it goes to the reader as
    // given.
    const std::uint32_t limit = limit_of(call);
    const std::uint32_t page = call.page;
    FundingPageResult result =
        co_await fetch_bitget_uta_funding_history(std::move(call.client), std::move(call.symbol),
                                                  product_type_or_default(std::move(call.product_type)), limit, page);
    co_return result;
}

// The window [start_ms, end_ms].
asio::awaitable<FundingPageResult> kucoin_collected(FundingPageCall call) {
    // The limit is not passed on, so the window alone decides how much is asked for. An absent
    // bound is sent as 0.
    FundingPageResult result = co_await fetch_kucoin_funding_window(std::move(call.client), std::move(call.symbol),
                                                                    call.start_ms.value_or(0), end_of(call));
    co_return result;
}

// The realised rates between the "before" (start) and "after" (end) cursors.
asio::awaitable<FundingPageResult> okx_collected(FundingPageCall call) {
    // The optionals go through unopened, so here the reader can still tell an absent cursor or
    // limit from 0.
    FundingPageResult result = co_await fetch_okx_realized_funding_history(
        std::move(call.client), std::move(call.symbol), call.start_ms, call.end_ms, call.limit);
    co_return result;
}

// Up to end_ms, from start_ms when given.
asio::awaitable<FundingPageResult> bingx_collected(FundingPageCall call) {
    FundingPageResult result = co_await fetch_bingx_funding_history(
        std::move(call.client), std::move(call.symbol), limit_of(call), call.start_ms.value_or(0), end_of(call));
    co_return result;
}

// With a start the chunked range (limit: rows kept); without one the 21 days before end_ms.
asio::awaitable<FundingPageResult> hyperliquid_collected(FundingPageCall call) {
    FundingPageResult result;
    // The client lives in this frame's call until the read is done.
    if (call.start_ms)
        result = co_await fetch_hyperliquid_funding_history_range(call.client, std::move(call.symbol), *call.start_ms,
                                                                  end_of(call), limit_of(call), call.pause_between);
    else
        result = co_await fetch_hyperliquid_funding_history(call.client, std::move(call.symbol), end_of(call),
                                                            limit_of(call));
    co_return result;
}

// Rows stay in the reader's order; a collector that needs newest first has to sort them itself.
asio::awaitable<FundingPageResult> grvt_collected(FundingPageCall call) {
    FundingPageResult result = co_await fetch_grvt_funding_history(std::move(call.client), std::move(call.symbol),
                                                                   end_of(call), limit_of(call));
    co_return result;
}

// Converts the venue's records to the shared type, one row per record in the same order. Rows of
// different symbols can stand side by side, so each carries its symbol.
asio::awaitable<FundingAllSymbolsResult> binance_all_symbols(net::HttpClient client, std::uint64_t start_ms,
                                                             std::uint64_t end_ms, std::uint32_t limit) {
    auto records = co_await fetch_binance_funding_history_range_all(std::move(client), start_ms, end_ms, limit);
    // A failed read is passed on with its text unchanged; no partial list is returned.
    if (!records) co_return std::unexpected(std::move(records.error()));
    std::vector<FundingSymbolSettlement> out;
    out.reserve(records->size());
    for (BinanceFundingRecord& record : *records)
        out.push_back(FundingSymbolSettlement{std::move(record.symbol), record.settlement_ms, record.rate});
    co_return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the row pointers from row_for stay
// valid across a co_await. The pointers in a row are the live, collected and all-symbols arms,
// then come the numbered-pages flag and the all-symbols row cap. A null arm is meaningful:
// binance_pm and classic Bitget have a live arm only, and the venues of the first row have none.
const std::vector<FundingHistoryPagesRow>& funding_history_pages_arms() {
    static const std::vector<FundingHistoryPagesRow> rows = {
        {{E::BinanceSpot, E::BinanceJapan, E::Bitbank, E::BitoPro, E::CoinW}, nullptr, nullptr, nullptr, false},
        {{E::BinancePerp}, binance_live, binance_live, binance_all_symbols, false, kBinanceHistoryMaxLimit},
        {{E::BinancePm}, binance_live, nullptr, nullptr, false},
        {{E::Bybit}, bybit_live, bybit_collected, nullptr, false},
        {{E::Bitget}, bitget_live, nullptr, nullptr, true},
        {{E::BitgetUta}, bitget_uta_live, bitget_uta_collected, nullptr, true},
        {{E::BingX}, bingx_live, bingx_collected, nullptr, false},
        {{E::Hyperliquid}, hyperliquid_live, hyperliquid_collected, nullptr, false},
        {{E::Okx}, okx_live, okx_collected, nullptr, false},
        {{E::KucoinPerp}, kucoin_live, kucoin_collected, nullptr, false},
        {{E::Grvt}, grvt_live, grvt_collected, nullptr, false},
    };
    return rows;
}

// True for the two Bitget venues, whose live arms go back by page number; the other live arms do
// not read the page. A venue without a row gives false.
bool live_pages_by_number(ExchangeType exchange) noexcept {
    const FundingHistoryPagesRow* row = row_for(funding_history_pages_arms(), exchange);
    return row != nullptr && row->numbered_pages;
}

asio::awaitable<FundingPageResult> fetch_live_funding_page(ExchangeType exchange, FundingPageCall call) {
    FundingPageResult result;
    const FundingHistoryPagesRow* row = row_for(funding_history_pages_arms(), exchange);
    // A venue without a live arm answers with an empty list, not an error: a default-constructed
    // expected holds a value. CoinW, for example, gives an empty list here without a request.
    if (row == nullptr || row->live == nullptr) co_return result;
    result = co_await row->live(std::move(call));
    co_return result;
}

// Differs from the live read when the arm is missing: a collector gets an error, so it cannot
// mistake an unsupported venue for one with no settlements.
asio::awaitable<FundingPageResult> fetch_collected_funding_page(ExchangeType exchange, FundingPageCall call) {
    FundingPageResult result;
    const FundingHistoryPagesRow* row = row_for(funding_history_pages_arms(), exchange);
    if (row == nullptr || row->collected == nullptr) {
        result = std::unexpected(not_built_text(exchange, "funding history page read"));
        co_return result;
    }
    result = co_await row->collected(std::move(call));
    co_return result;
}

// 0 means the venue has no all-symbols read, so callers can test for support before asking. The
// cap in the row is looked at only when the arm exists; at present that is binance_perp with
// kBinanceHistoryMaxLimit.
std::uint32_t all_symbols_funding_max_rows(ExchangeType exchange) noexcept {
    const FundingHistoryPagesRow* row = row_for(funding_history_pages_arms(), exchange);
    return row == nullptr || row->all_symbols == nullptr ? 0 : row->all_symbols_max_rows;
}

asio::awaitable<FundingAllSymbolsResult> fetch_all_symbols_funding_range(ExchangeType exchange, net::HttpClient client,
                                                                         std::uint64_t start_ms, std::uint64_t end_ms,
                                                                         std::uint32_t limit) {
    FundingAllSymbolsResult result;
    const FundingHistoryPagesRow* row = row_for(funding_history_pages_arms(), exchange);
    // Venues for which all_symbols_funding_max_rows gives 0 because they have no arm end here with
    // an error and no request.
    if (row == nullptr || row->all_symbols == nullptr) {
        result = std::unexpected(not_built_text(exchange, "all-symbol funding history read"));
        co_return result;
    }
    // The range and limit reach the arm as given; they are not compared with the row's cap on the
    // way.
    result = co_await row->all_symbols(std::move(client), start_ms, end_ms, limit);
    co_return result;
}

}  // namespace tolvek
