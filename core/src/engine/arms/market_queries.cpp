/*
 * Sorts a side by venue first and by product type second, with no request.
 */
#include "engine/arms/market_queries.hpp"

namespace tolvek {

bool market_without_funding(ExchangeType exchange, std::string_view product_type) noexcept {
    if (exchange == ExchangeType::BinanceSpot || exchange == ExchangeType::BitoPro ||
        exchange == ExchangeType::Bitbank || exchange == ExchangeType::BinanceJapan)
        return true;
    if (exchange == ExchangeType::BinancePm || exchange == ExchangeType::Hyperliquid) return product_type == "SPOT";
    // A venue not named above is asked, even for "SPOT".
    return false;
}

}  // namespace tolvek
