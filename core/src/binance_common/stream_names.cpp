#include "binance_common/stream_names.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tolvek {

std::string binance_book_ticker_stream(std::string_view key) {
    return fmt::format("{}@bookTicker", to_ascii_lower(key));
}

std::string binance_mark_price_stream(std::string_view key) {
    return fmt::format("{}@markPrice@1s", to_ascii_lower(key));
}

std::string binance_control_frame(std::uint64_t id, std::string_view method, std::string_view stream) {
    nlohmann::json frame = {{"id", id}, {"method", method}, {"params", nlohmann::json::array({stream})}};
    return frame.dump();
}

std::string binance_control_frame(std::uint64_t id, std::string_view method, std::span<const std::string> streams) {
    nlohmann::json params = nlohmann::json::array();
    for (const std::string& name : streams) params.push_back(name);
    nlohmann::json frame = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    return frame.dump();
}

}  // namespace tolvek
