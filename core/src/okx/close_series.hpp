// OKX candles as a close series of up to 1000 candles: one page of at most 100, then the older
// pages all at once, each ending where the pages before it left off.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::uint32_t kOkxCloseSeriesMax = 1000;
inline constexpr std::uint32_t kOkxCandlePage = 100;

// "1h" is "1H"; every other text goes out as it is.
std::string okx_kline_bar(std::string_view interval);

// Milliseconds of one candle of the bar ("1m" 60,000 ... "1D"/"1Dutc" 86,400,000); 60,000 for
// a bar not known.
std::int64_t okx_bar_ms(std::string_view bar) noexcept;

// The first page: "OKX klines error: code={} msg={}" unless `code` is the text "0"; else the
// array rows of `data`, in the venue's order.
CloseSeriesResult read_okx_first_page(const nlohmann::json& answer);

// One page of `first` = min(limit, 100), then ceil((min(limit, 1000) - first) / 100) pages with
// `after` stepping back 100 bars each; a failed later page is logged and left out. Ascending,
// without repeated open times (a single page is only sorted).
boost::asio::awaitable<CloseSeriesResult> fetch_okx_close_series(net::HttpClient client, std::string symbol,
                                                                 std::string bar, std::uint32_t limit);

}  // namespace tolvek
