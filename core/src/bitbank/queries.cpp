#include "bitbank/queries.hpp"

#include "base/text.hpp"
#include "bitbank/rest.hpp"
#include "exchange/public_rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::int64_t signed_digits(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || !is_ascii_digit(digits.front())) return 0;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

}  // namespace

std::int64_t bitbank_amount_digits(const Json& pair) {
    const Json& digits = json_member(pair, "amount_digits");
    if (const auto number = json_integer(digits)) return *number;
    if (const auto text = json_text(digits)) return signed_digits(*text);
    return 0;
}

std::expected<MinOrderInfo, std::string> bitbank_pair_min_order_info(const Json& reply, std::string_view symbol) {
    if (json_integer(json_member(reply, "success")) != std::optional<std::int64_t>(1))
        return std::unexpected(fmt::format("Bitbank /spot/pairs API error: {}", json_written(reply)));
    const Json& pairs = json_member(json_member(reply, "data"), "pairs");
    if (!pairs.is_array()) return std::unexpected(std::string("Bitbank /spot/pairs: no pairs array"));
    const std::string wanted = to_ascii_lower(symbol);
    for (const Json& pair : pairs) {
        const auto name = json_text(json_member(pair, "name"));
        if (!name || to_ascii_lower(*name) != wanted) continue;
        const auto unit_text = json_text(json_member(pair, "unit_amount"));
        const auto unit = unit_text ? parse_f64_finite(*unit_text) : std::nullopt;
        if (!unit) return std::unexpected(fmt::format("Bitbank /spot/pairs: no unit_amount for {}", symbol));
        const std::int64_t digits = bitbank_amount_digits(pair);
        MinOrderInfo info;
        info.min_qty = *unit;
        info.min_notional = 0.0;
        info.qty_step = digits > 0 ? std::pow(10.0, -static_cast<double>(digits)) : *unit;
        return info;
    }
    return std::unexpected(fmt::format("Bitbank /spot/pairs: pair {} not found", symbol));
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitbank_min_order_info(net::HttpClient client,
                                                                                              std::string symbol) {
    net::HttpRequest request = net::HttpRequest::get(bitbank_rest_base() + std::string(kBitbankPairsPath));
    auto reply = co_await public_json_request(std::move(client), std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return bitbank_pair_min_order_info(*reply, symbol);
}

}  // namespace tolvek
