// The symbol lists of the funding-rate history: the venues' current perpetual contracts turned
// into canonical symbols and registered in fr_sync_state, where both collectors find their work.
// Registration only adds rows; a symbol a venue stops listing keeps its row and its history.
#pragma once

#include "fr_history/db.hpp"
#include "fr_history/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace tolvek::fr_history {

// Bybit, Bitget UTA, Binance USD-M, KuCoin and Hyperliquid: their five funding boards, each read
// through its venue's limiter; a symbol is registered for one of them only when at least one of the
// other four lists it too. Any board failing registers nothing; a registration failure stops the
// venues after it. Skipped (a success) while the Binance venue pause runs.
boost::asio::awaitable<std::expected<void, std::string>> refresh_history_symbols(FrHistoryContext ctx,
                                                                                 std::shared_ptr<FrHistoryDb> db);

// One venue's instrument list, every USDT perpetual registered; the number of symbols registered.
boost::asio::awaitable<std::expected<std::size_t, std::string>> refresh_okx_symbols(FrHistoryContext ctx,
                                                                                    std::shared_ptr<FrHistoryDb> db);
boost::asio::awaitable<std::expected<std::size_t, std::string>> refresh_grvt_symbols(FrHistoryContext ctx,
                                                                                     std::shared_ptr<FrHistoryDb> db);
boost::asio::awaitable<std::expected<std::size_t, std::string>> refresh_bingx_symbols(FrHistoryContext ctx,
                                                                                      std::shared_ptr<FrHistoryDb> db);

}  // namespace tolvek::fr_history
