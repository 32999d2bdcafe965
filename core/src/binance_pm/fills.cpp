#include "binance_pm/fills.hpp"

#include "binance_common/fills.hpp"
#include "binance_common/rest.hpp"

namespace tolvek {

std::string_view binance_pm_trades_path(std::string_view product_type) noexcept {
    return product_type == "SPOT" ? kBinancePmMarginTradesPath : kBinancePmUmTradesPath;
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_binance_pm_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string symbol, std::string order_id,
    std::string product_type) {
    auto answer = co_await binance_signed_get(
        std::move(client), binance_pm_rest_base(), std::string(binance_pm_trades_path(product_type)),
        binance_trade_query(symbol, order_id), std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return summarize_binance_fills(*answer);
}

}  // namespace tolvek
