#include "grvt/rest.hpp"

#include "base/clock.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tolvek {

std::string grvt_cookie_header(std::string_view session) {
    std::string header = "gravity=";
    header.append(session);
    return header;
}

std::expected<nlohmann::json, std::string> decode_grvt_body(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

std::expected<std::uint64_t, std::string> grvt_now_ns() {
    if (!clock_hook::active()) {
        using namespace std::chrono;
        const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
        if (ns >= 0) return static_cast<std::uint64_t>(ns);
    }
    const std::int64_t ms = clock_reading_ms();
    if (ms < 0) return std::unexpected(fmt::format("system clock reads {} ms, before the Unix epoch", ms));
    return static_cast<std::uint64_t>(ms) * 1'000'000u;
}

}  // namespace tolvek
