// The funding boards of every venue for the funding-rate comparison, the common-token list and
// the edge monitor: the perpetual board (fetch_perp_board) and the spot board (fetch_spot_board),
// each one table of venue arms over the venues' board readers. Boards are read afresh on every
// call; calls that ask for the same board on the same client while one is being built wait for
// that build and get a copy of its result (nothing is kept once it is done).
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kUsdtFuturesProductType = "USDT-FUTURES";

// A perpetual board with the entries whose funding read did not come back (OKX): they keep their
// prices on the board, and the comparison leaves them out of its rows.
struct PerpBoard {
    FundingBoard entries;
    std::vector<bool> without_funding;  // empty, or one flag per entry
};
using PerpBoardResult = std::expected<PerpBoard, std::string>;

// Not an aggregate: g++ 12 mis-destroys aggregate temporaries inside a co_await expression.
struct BoardCall {
    BoardCall(net::HttpClient c, ExchangeType v, std::string p)
        : client(std::move(c)), venue(v), product_type(std::move(p)) {}
    net::HttpClient client;
    ExchangeType venue = ExchangeType::Grvt;
    std::string product_type;
};

enum class PerpBoardArm : std::uint8_t {
    None,  // binance_spot, binance_japan: an empty board, no request
    BinanceUsdm,
    Bybit,
    Bitget,  // always "USDT-FUTURES"
    BitgetUta,
    Kucoin,
    BingX,
    CoinW,
    Hyperliquid,
    Grvt,
    Okx,
    BitoPro,
    Bitbank,
};

using PerpBoardTask = boost::asio::awaitable<PerpBoardResult> (*)(BoardCall call);

struct PerpBoardRow {
    PerpBoardArm arm;
    std::vector<ExchangeType> venues;
    PerpBoardTask task = nullptr;
    bool reads_product_type = false;  // the product type selects the board (else it is ignored)
};

const std::vector<PerpBoardRow>& perp_board_arms();
PerpBoardArm perp_board_arm(ExchangeType venue) noexcept;

enum class SpotBoardArm : std::uint8_t {
    BinanceSpot,
    BinanceJapan,
    Bitget,
    Bybit,
    Hyperliquid,
    PerpBoard,  // bitopro, bitbank: their perpetual board as it is
    Fallback,   // the USDT perpetual board with every funding field 0
};

using SpotBoardTask = boost::asio::awaitable<FundingBoardResult> (*)(BoardCall call);

struct SpotBoardRow {
    SpotBoardArm arm;
    std::vector<ExchangeType> venues;
    SpotBoardTask task = nullptr;
};

const std::vector<SpotBoardRow>& spot_board_arms();
SpotBoardArm spot_board_arm(ExchangeType venue) noexcept;

// The perpetual board of the venue; the product type is read by Bitget UTA only.
boost::asio::awaitable<FundingBoardResult> fetch_perp_board(net::HttpClient client, ExchangeType venue,
                                                            std::string product_type);
// The same with the entries marked whose funding read did not come back.
boost::asio::awaitable<PerpBoardResult> fetch_marked_perp_board(net::HttpClient client, ExchangeType venue,
                                                                std::string product_type);
// fetch_perp_board with "USDT-FUTURES".
boost::asio::awaitable<FundingBoardResult> fetch_usdt_perp_board(net::HttpClient client, ExchangeType venue);
// The spot markets of the venue in USD terms, funding fields 0.
boost::asio::awaitable<FundingBoardResult> fetch_spot_board(net::HttpClient client, ExchangeType venue);

// Boards being built now (shared by their callers); tests wait on it.
std::size_t board_builds_in_flight();

}  // namespace tolvek
