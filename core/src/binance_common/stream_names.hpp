// What the Binance USD-M and spot streams share: the stream names of a symbol and the
// SUBSCRIBE / UNSUBSCRIBE control frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

// One SUBSCRIBE / UNSUBSCRIBE carries at most this many stream names.
inline constexpr std::size_t kBinanceNamesPerControlFrame = 200;

// "{key in lower case}@bookTicker" and "{key in lower case}@markPrice@1s".
std::string binance_book_ticker_stream(std::string_view key);
std::string binance_mark_price_stream(std::string_view key);

// {"id":N,"method":"SUBSCRIBE"|"UNSUBSCRIBE","params":["stream", ...]}, compact.
std::string binance_control_frame(std::uint64_t id, std::string_view method, std::string_view stream);
std::string binance_control_frame(std::uint64_t id, std::string_view method, std::span<const std::string> streams);

}  // namespace tolvek
