#include "engine/arms/symbol_lists.hpp"

#include "binance/funding_board.hpp"
#include "bingx/queries.hpp"
#include "bitget/market.hpp"
#include "bybit/market.hpp"
#include "engine/arms/not_built.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/market.hpp"
#include "hyperliquid/queries.hpp"
#include "hyperliquid/rest.hpp"
#include "kucoin/funding_board.hpp"
#include "kucoin/queries.hpp"
#include "okx/queries.hpp"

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

// The Bybit and Binance boards hold only symbols that end in USDT, already canonical.
asio::awaitable<SymbolListResult> bybit_board(net::HttpClient client) {
    auto board = co_await fetch_bybit_funding_rates(std::move(client));
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::vector<std::string> out;
    for (FundingBoardEntry& row : *board) out.push_back(std::move(row.symbol));
    co_return out;
}

asio::awaitable<SymbolListResult> bitget_uta_board(net::HttpClient client) {
    auto board = co_await fetch_bitget_funding_tickers(std::move(client), "USDT-FUTURES");
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::vector<std::string> out;
    for (BitgetFundingTicker& row : *board) out.push_back(std::move(row.symbol));
    co_return out;
}

asio::awaitable<SymbolListResult> binance_board(net::HttpClient client) {
    auto board = co_await fetch_binance_perp_board(std::move(client));
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::vector<std::string> out;
    for (FrCompareEntry& row : *board) out.push_back(std::move(row.symbol));
    co_return out;
}

// Contracts not settled in USDT are left out.
asio::awaitable<SymbolListResult> kucoin_board(net::HttpClient client) {
    auto board = co_await fetch_kucoin_funding_rates(std::move(client));
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::vector<std::string> out;
    for (const FrCompareEntry& row : *board)
        if (auto symbol = kucoin_canonical_symbol(row.symbol)) out.push_back(std::move(*symbol));
    co_return out;
}

asio::awaitable<SymbolListResult> hyperliquid_board(net::HttpClient client) {
    // The read takes the client by reference; it lives in this frame until the read is done.
    auto board = co_await fetch_hyperliquid_funding_rates(client);
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::vector<std::string> out;
    for (const FrCompareEntry& row : *board) out.push_back(hyperliquid_canonical_symbol(row.symbol));
    co_return out;
}

asio::awaitable<SymbolListResult> okx_swaps(net::HttpClient client) {
    co_return co_await fetch_okx_usdt_swaps(std::move(client));
}

asio::awaitable<SymbolListResult> grvt_perpetuals(net::HttpClient client) {
    co_return co_await fetch_grvt_usdt_perpetuals(std::move(client));
}

asio::awaitable<SymbolListResult> bingx_contracts(net::HttpClient client) {
    co_return co_await fetch_bingx_usdt_contracts(std::move(client));
}

std::optional<std::string> kucoin_contract(std::string_view canonical) {
    return kucoin_contract_of(canonical);
}

std::optional<std::string> hyperliquid_coin(std::string_view canonical) {
    return hyperliquid_coin_of(canonical);
}

}  // namespace

const std::vector<SymbolListRow>& symbol_list_arms() {
    // OKX's collector read takes the canonical symbol, and BingX's read puts in the dash itself.
    static const std::vector<SymbolListRow> rows = {
        {{E::Bybit}, bybit_board, nullptr},
        {{E::BitgetUta}, bitget_uta_board, nullptr},
        {{E::BinancePerp}, binance_board, nullptr},
        {{E::KucoinPerp}, kucoin_board, kucoin_contract},
        {{E::Hyperliquid}, hyperliquid_board, hyperliquid_coin},
        {{E::Okx}, okx_swaps, nullptr},
        {{E::Grvt}, grvt_perpetuals, grvt_perpetual_of},
        {{E::BingX}, bingx_contracts, nullptr},
    };
    return rows;
}

asio::awaitable<SymbolListResult> fetch_usdt_perpetual_symbols(ExchangeType exchange, net::HttpClient client) {
    const SymbolListRow* row = row_for(symbol_list_arms(), exchange);
    if (row == nullptr || row->task == nullptr) co_return std::unexpected(not_built_text(exchange, "symbol list"));
    co_return co_await row->task(std::move(client));
}

std::optional<std::string> venue_symbol_of(ExchangeType exchange, std::string_view canonical) {
    const SymbolListRow* row = row_for(symbol_list_arms(), exchange);
    if (row == nullptr || row->venue_symbol == nullptr) return std::string(canonical);
    return row->venue_symbol(canonical);
}

}  // namespace tolvek
