// BitoPro's answer to the venue-wide order-rules query: the size rules of one pair from the public
// trading-pair list, with the minimum market-buy value turned from Taiwan into US dollars.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace tolvek {

inline constexpr std::string_view kBitoproTradingPairsPath = "/provisioning/trading-pairs";
inline constexpr double kBitoproDefaultMinQty = 0.001;

// {minLimitBaseAmount or 0.001, minMarketBuyQuoteAmount / twd_per_usd, 10^-amountPrecision (8 when
// absent)} of the pair named as the symbol without regard to letter case. Errors:
// "BitoPro trading-pairs: no data", "BitoPro: no info for pair {}".
std::expected<MinOrderInfo, std::string> bitopro_pair_min_order_info(const nlohmann::json& reply,
                                                                     std::string_view symbol, double twd_per_usd);

// The pair list, then the USD/TWD rate (32.0 when that read fails for any reason).
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitopro_min_order_info(net::HttpClient client,
                                                                                              std::string symbol);

}  // namespace tolvek
