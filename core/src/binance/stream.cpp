#include "binance/stream.hpp"

#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tolvek {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string binance_book_ticker_stream(std::string_view key) {
    return fmt::format("{}@bookTicker", ascii_lower(key));
}

std::string binance_mark_price_stream(std::string_view key) {
    return fmt::format("{}@markPrice@1s", ascii_lower(key));
}

std::string binance_control_frame(std::uint64_t id, std::string_view method, std::string_view stream) {
    nlohmann::json frame = {{"id", id}, {"method", method}, {"params", nlohmann::json::array({stream})}};
    return frame.dump();
}

BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const SubscriptionRegistry& registry) {
    if (registry.empty())
        return BinanceUsdmStreamUrls{fmt::format("{}/public/ws/dummy", base), fmt::format("{}/market/ws/dummy", base)};
    std::string books;
    std::string marks;
    for (const auto& [key, subscribers] : registry) {
        if (!books.empty()) {
            books += '/';
            marks += '/';
        }
        // The symbol is outside text: encoded, so that it cannot change the address.
        const std::string symbol = net::percent_encode(key);
        books += binance_book_ticker_stream(symbol);
        marks += binance_mark_price_stream(symbol);
    }
    return BinanceUsdmStreamUrls{fmt::format("{}/public/stream?streams={}", base, books),
                                 fmt::format("{}/market/stream?streams={}", base, marks)};
}

}  // namespace tolvek
