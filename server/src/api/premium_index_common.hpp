// Readers and answers that the premium-index handlers share (not part of the routes' interface).
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::premium_detail {

// A JSON text member read as a decimal number; 0 otherwise.
double text_number(const nlohmann::json& object, std::string_view field);
// A JSON text value read as a decimal number; 0 otherwise.
double text_value(const nlohmann::json& value);
// A non-negative JSON integer, else a text of an unsigned decimal integer; 0 otherwise.
std::uint64_t unsigned_text_or_integer(const nlohmann::json& value);
// A text of an unsigned decimal integer; none otherwise.
std::optional<std::uint64_t> unsigned_text(const nlohmann::json& value);
// A text of a signed decimal integer; 0 otherwise.
std::int64_t signed_text(const nlohmann::json& value);

// An unsigned public GET whose body is read as JSON whatever the status.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const net::HttpClient& client,
                                                                            std::string url);

// 502 {"error": text}.
net::HttpResponse premium_error(std::string_view text);

// interval x 60 and interval x 3,600,000, stopping at the limit of the type.
std::uint64_t points_wanted(std::uint64_t interval_hours);
std::int64_t interval_ms(std::uint64_t interval_hours);

}  // namespace tolvek::premium_detail
