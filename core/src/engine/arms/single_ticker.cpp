/*
 * Reads one symbol's bid and ask again by finding the venue's row in a static table and awaiting
 * the coroutine the row points to. The adapters give fetchers with different parameters the one
 * signature the table can store. A venue whose row holds a null task and a venue without a row end
 * in the same error text.
 */
#include "engine/arms/single_ticker.hpp"

#include "binance/funding_board.hpp"
#include "bitget/funding_board.hpp"
#include "bybit/funding_board.hpp"
#include "engine/arms/row_lookup.hpp"
#include "hyperliquid/funding_board.hpp"
#include "kucoin/funding_board.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;

// The only adapter that hands the venue on, because its fetcher takes it; the others leave that
// parameter unnamed.
asio::awaitable<SingleTickerResult> bitget_uta_arm(net::HttpClient client, ExchangeType venue, std::string symbol) {
    co_return co_await fetch_bitget_single_ticker(std::move(client), venue, std::move(symbol));
}

asio::awaitable<SingleTickerResult> bybit_arm(net::HttpClient client, ExchangeType, std::string symbol) {
    co_return co_await fetch_bybit_single_ticker(std::move(client), std::move(symbol));
}

asio::awaitable<SingleTickerResult> binance_arm(net::HttpClient client, ExchangeType, std::string symbol) {
    co_return co_await fetch_binance_single_ticker(std::move(client), std::move(symbol));
}

asio::awaitable<SingleTickerResult> hyperliquid_arm(net::HttpClient client, ExchangeType, std::string symbol) {
    co_return co_await fetch_hyperliquid_single_ticker(std::move(client), std::move(symbol));
}

asio::awaitable<SingleTickerResult> kucoin_arm(net::HttpClient client, ExchangeType, std::string symbol) {
    co_return co_await fetch_kucoin_single_ticker(std::move(client), std::move(symbol));
}

}  // namespace

const std::vector<SingleTickerRow>& single_ticker_arms() {
    // Built on the first call and kept until the program ends, so a row pointer from row_for stays
    // valid across a co_await.
    static const std::vector<SingleTickerRow> rows = {
        {{E::BitgetUta}, bitget_uta_arm},
        {{E::Bybit}, bybit_arm},
        {{E::BinancePerp}, binance_arm},
        {{E::Hyperliquid}, hyperliquid_arm},
        {{E::KucoinPerp}, kucoin_arm},
        {{E::Grvt, E::Bitget, E::BinanceSpot, E::BitoPro, E::Bitbank, E::Okx, E::BinanceJapan, E::BinancePm, E::CoinW,
          E::BingX},
         nullptr},
    };
    return rows;
}

asio::awaitable<SingleTickerResult> fetch_single_ticker(net::HttpClient client, ExchangeType venue,
                                                        std::string symbol) {
    // Both tests are needed: OKX, for example, does find a row, the last one, but its task is null
    // and must not be called.
    if (const SingleTickerRow* row = row_for(single_ticker_arms(), venue); row != nullptr && row->task != nullptr)
        co_return co_await row->task(std::move(client), venue, std::move(symbol));
    co_return std::unexpected(
        fmt::format("single ticker is not supported for {} in edge reverify", venue.display_name()));
}

}  // namespace tolvek
