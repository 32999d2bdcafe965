// What the USD-M, portfolio-margin and spot order arms share: one signed form POST per order, and
// for an IOC limit order the price 3 % through the book, read anew for every order from the best
// bid and ask and the symbol's price tick. Each arm names its route (where the order goes, what its
// body adds, where the book and the tick are read, how its check texts read); the algorithm is one.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The doubles nearest to 1.03 and 0.97: how far through the book an IOC limit order is priced.
inline constexpr double kBinanceIocBuyFactor = 1.03;
inline constexpr double kBinanceIocSellFactor = 0.97;

// Where an IOC limit order reads the best bid and ask and the price tick; both requests are public.
struct BinanceMarketDataRoute {
    std::string base;
    std::string_view book_path;    // also the rate-limit key of its answer
    std::string_view rules_path;   // likewise
    bool rules_by_symbol = false;  // spot rules are asked for the symbol; USD-M gives its whole list
};

// The USD-M book and rules ("/fapi/v1/ticker/bookTicker", the whole "/fapi/v1/exchangeInfo").
BinanceMarketDataRoute binance_usdm_market_data();
// The spot book and rules ("/api/v3/ticker/bookTicker", "/api/v3/exchangeInfo?symbol=").
BinanceMarketDataRoute binance_spot_market_data();

// The wording of a route's check texts. Each format holds one "{}" for the symbol.
struct BinanceOrderTexts {
    std::string_view label;           // opens every text: "Binance", "Binance PM UM", "Binance Spot"
    std::string_view symbol_missing;  // follows "{label} exchangeInfo: "
    std::string_view tick_missing;    // likewise, for a tickSize that is absent or not text
};

// One order route.
struct BinanceOrderRoute {
    std::string base;
    std::string_view order_path;  // also the rate-limit key of the order's answer
    // Follows the quantity (market) or the price (limit) in the body.
    std::string_view body_tail;
    bool sends_reduce_only = false;  // "&reduceOnly=true" closes the body of a reduce-only order
    BinanceMarketDataRoute market;
    BinanceOrderTexts texts;
};

// One order as an arm is handed it.
struct BinanceOrderArgs {
    std::string api_key;
    std::string secret;
    std::string symbol;
    bool buy = true;
    double quantity = 0.0;  // sent as given, in its shortest plain decimal text
    bool reduce_only = false;
    std::string order_type;
};

// The form text before the timestamp: "symbol={}&side={}&type=MARKET&quantity={}", or with a price
// "symbol={}&side={}&type=LIMIT&timeInForce=IOC&quantity={}&price={}", then the route's tail and,
// where the route sends it and the order is reduce-only, "&reduceOnly=true". The symbol is
// percent-encoded (a listed symbol is unreserved characters only and reaches the wire unchanged).
std::string binance_order_params(const BinanceOrderRoute& route, std::string_view symbol, bool buy, double quantity,
                                 bool reduce_only, const std::optional<std::string>& price_text);

struct BinanceBook {
    double bid = 0.0;
    double ask = 0.0;
};

// bidPrice and askPrice of a book-ticker answer, each a JSON text of a finite number (anything else
// reads as 0); both must be above 0, else "{label} {book path} invalid bid/ask for {symbol}".
std::expected<BinanceBook, std::string> read_binance_book(const BinanceOrderRoute& route, const nlohmann::json& answer,
                                                          std::string_view symbol);

struct BinanceTick {
    double tick = 0.0;
    std::size_t decimals = 0;  // step_decimals of the tickSize text as received
};

// The PRICE_FILTER tickSize of the first "symbols" element whose "symbol" equals the symbol, read
// from the exchange-information body (the USD-M one lists every symbol, so it is read with simdjson);
// a body that is not JSON gives the decoding error.
std::expected<BinanceTick, std::string> read_binance_tick(const BinanceOrderRoute& route, std::string_view body,
                                                          std::string_view symbol);

// The IOC limit price text: ask x 1.03 rounded up to the tick for a buy, bid x 0.97 rounded down for
// a sell, written with the tick's decimals; "{label} limit_ioc price became non-positive: symbol={}
// raw={} tick={}" when the price is not above 0.
std::expected<std::string, std::string> binance_ioc_price_text(const BinanceOrderRoute& route, std::string_view symbol,
                                                               bool buy, const BinanceBook& book,
                                                               const BinanceTick& tick);

// Places one order on the route: for "limit_ioc" the book, then the rules (each answer's rate-limit
// headers recorded under its path), then the order; for any other type the order alone. The answer
// is binance_signed_post's, unchanged. A failure before the order sends no order.
boost::asio::awaitable<OrderResponse> place_binance_route_order(net::HttpClient client, BinanceOrderRoute route,
                                                                BinanceOrderArgs args);

}  // namespace tolvek
