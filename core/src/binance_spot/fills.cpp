#include "binance_spot/fills.hpp"

#include "binance_common/fills.hpp"
#include "binance_common/rest.hpp"

namespace tolvek {

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_binance_spot_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string symbol, std::string order_id) {
    auto answer =
        co_await binance_signed_get(std::move(client), binance_spot_rest_base(), std::string(kBinanceSpotMyTradesPath),
                                    binance_trade_query(symbol, order_id), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return fold_binance_trades(*answer, BinanceFeeAsset::FirstGiven, "");
}

}  // namespace tolvek
