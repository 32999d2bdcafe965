// Paged reads of the settled funding rates of one perpetual over the venue's public REST API: the
// live history route's read (a page before an end time, or a numbered page on the Bitget venues)
// and the funding-history collectors' read (a page up to an end time, a time range, a numbered page
// or OKX's cursors, as each venue pages), plus the one all-symbol range read (Binance USD-M). The two
// callers read some venues differently on purpose (other rates, other paging), so a row holds one
// arm for each. One table of venue arms: a new connector adds one row in funding_history_pages.cpp.
// Nothing here paces, retries or stores: the callers do.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

using FundingPageResult = std::expected<std::vector<FundingSettlement>, std::string>;

// What a paged-read arm is given; each venue reads the fields its paging uses. Built by the caller,
// never inside a co_await expression.
struct FundingPageCall {
    net::HttpClient client;
    std::string symbol;                          // the venue's own form (OKX's collector read: the canonical BTCUSDT)
    std::string product_type;                    // the Bitget venues' category; empty: "USDT-FUTURES"
    std::optional<std::uint32_t> limit;          // rows asked; the collectors' Hyperliquid range: rows kept at most
    std::optional<std::uint64_t> start_ms;       // oldest time asked (OKX: "before"); none: no lower bound
    std::optional<std::uint64_t> end_ms;         // newest time asked (OKX: "after"); none or 0: up to now
    std::uint32_t page = 0;                      // numbered page from 1 on the venues that page by number; 0: none
    std::chrono::milliseconds pause_between{0};  // between two requests of a read that takes several
};

using FundingPageTask = boost::asio::awaitable<FundingPageResult> (*)(FundingPageCall call);

struct FundingSymbolSettlement {
    std::string symbol;
    std::uint64_t settlement_ms = 0;
    double rate = 0.0;
    bool operator==(const FundingSymbolSettlement&) const = default;
};
using FundingAllSymbolsResult = std::expected<std::vector<FundingSymbolSettlement>, std::string>;
using FundingAllSymbolsTask = boost::asio::awaitable<FundingAllSymbolsResult> (*)(net::HttpClient client,
                                                                                  std::uint64_t start_ms,
                                                                                  std::uint64_t end_ms,
                                                                                  std::uint32_t limit);

struct FundingHistoryPagesRow {
    std::vector<ExchangeType> venues;
    FundingPageTask live = nullptr;               // null: the live route asks nothing (an empty list)
    FundingPageTask collected = nullptr;          // null: the collectors have no read of the venue
    FundingAllSymbolsTask all_symbols = nullptr;  // null: no all-symbol read
    bool numbered_pages = false;                  // the live route pages it by number without an end time
    std::uint32_t all_symbols_max_rows = 0;       // the venue's cap on one all-symbol read's rows
};

const std::vector<FundingHistoryPagesRow>& funding_history_pages_arms();
// True for the venues the live route pages by number when no end time is given (the Bitget ones).
bool live_pages_by_number(ExchangeType exchange) noexcept;

// The live route's page of one side, newest first (BingX: in the venue's order): with `page` above
// 0 on Bitget the classic history's page of the product type, on Bitget UTA the unified account's;
// otherwise up to `limit` rows before `end_ms` (0: now), where the classic Bitget history's first
// page of USDT perpetuals stands for both Bitget venues. A venue without funding history (the spot
// venues, BitoPro, CoinW) gives an empty list without a request.
boost::asio::awaitable<FundingPageResult> fetch_live_funding_page(ExchangeType exchange, FundingPageCall call);

// The collectors' read of one symbol, in the form the venue pages (see the rows). A venue without
// a collector read fails with "{venue} funding history page read is not built yet".
boost::asio::awaitable<FundingPageResult> fetch_collected_funding_page(ExchangeType exchange, FundingPageCall call);

// Every symbol's settlements of [start_ms, end_ms] (0: that bound absent) in one read, ascending by
// time and then by symbol. A venue without one fails with "{venue} all-symbol funding history read
// is not built yet".
// The most rows one all-symbol read of the venue carries (its cap on "limit"); 0 without such a read.
std::uint32_t all_symbols_funding_max_rows(ExchangeType exchange) noexcept;
boost::asio::awaitable<FundingAllSymbolsResult> fetch_all_symbols_funding_range(
    ExchangeType exchange, net::HttpClient client, std::uint64_t start_ms, std::uint64_t end_ms, std::uint32_t limit);

}  // namespace tolvek
