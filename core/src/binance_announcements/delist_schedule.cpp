#include "binance_announcements/delist_schedule.hpp"

#include "binance/rest.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// The value as a JSON integer: signed, or unsigned as its text when beyond 64 signed bits.
std::optional<std::string> integer_text(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

// A JSON integer that fits 64 signed bits; anything else is 0.
std::int64_t signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                         : 0;
    }
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

}  // namespace

std::expected<std::vector<DelistingPair>, std::string> parse_binance_spot_delist_schedule(std::string_view body) {
    auto decoded = decode_binance_body(body);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const Json& answer = *decoded;
    if (answer.is_object()) {
        if (auto code = answer.find("code"); code != answer.end()) {
            if (auto text = integer_text(*code); text && *text != "0" && *text != "200") {
                std::string msg;
                if (auto m = answer.find("msg"); m != answer.end() && m->is_string()) msg = m->get<std::string>();
                return std::unexpected(
                    fmt::format("Binance Spot delist-schedule API error: code={} msg={}", *text, msg));
            }
        }
    }
    if (!answer.is_array()) return std::unexpected(std::string("delist-schedule: unexpected response shape"));

    std::vector<DelistingPair> pairs;
    for (const Json& entry : answer) {
        if (!entry.is_object()) continue;
        auto time_it = entry.find("delistTime");
        const std::int64_t time = time_it == entry.end() ? 0 : signed_integer(*time_it);
        if (time <= 0) continue;
        auto symbols = entry.find("symbols");
        if (symbols == entry.end() || !symbols->is_array()) continue;
        for (const Json& symbol : *symbols) {
            if (!symbol.is_string()) continue;
            const auto& text = symbol.get_ref<const std::string&>();
            if (!text.empty()) pairs.push_back(DelistingPair{text, time});
        }
    }
    return pairs;
}

boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_binance_spot_delist_schedule(
    net::HttpClient client, std::string api_key) {
    net::HttpHeaders headers;
    headers.add("X-MBX-APIKEY", std::move(api_key));
    auto answer = co_await binance_public_get_response(std::move(client), binance_spot_rest_base(),
                                                       std::string(kBinanceSpotDelistSchedulePath), "",
                                                       BinanceStatusCheck::Ignore, std::move(headers));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_binance_spot_delist_schedule(answer->body);
}

}  // namespace tolvek
