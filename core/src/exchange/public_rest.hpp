// What the unsigned market reads of every venue share: the URL of a public GET (query values
// percent-encoded, so outside text cannot add a parameter), the request sent on the caller's client
// with its body read as JSON whatever the HTTP status, and the readers of JSON fields by kind
// (a JSON number, a non-negative JSON integer, a JSON text). Nothing here retries or logs.
#pragma once

#include "base/helpers.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// base + path, then "?" and the pairs as "key=value" joined by "&" in the given order, every key
// and value percent-encoded per component; no "?" without pairs.
std::string public_query_url(std::string_view base, std::string_view path, const QueryParams& pairs);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_public_body(std::string_view body);

// Sends the request on the client and reads the answer's body as JSON whatever its status. Errors:
// the client's transport text or the decoding text above.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> public_json_request(net::HttpClient client,
                                                                                       net::HttpRequest request);

// The member of an object, or JSON null when the value is not an object or lacks it.
const nlohmann::json& json_member(const nlohmann::json& object, std::string_view key);
// The first element of an array member; null when the member is not a non-empty array.
const nlohmann::json& json_first(const nlohmann::json& object, std::string_view key);

// A JSON number (integer or not) as a double; none for every other type, a numeric text included.
std::optional<double> json_number(const nlohmann::json& value);
// A JSON integer that is not negative; none for anything else (a numeric text, a fraction, -1).
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// A JSON integer within the signed 64-bit range; none for anything else.
std::optional<std::int64_t> json_integer(const nlohmann::json& value);
// The text of a JSON string; none for every other type.
std::optional<std::string_view> json_text(const nlohmann::json& value);
// A required decimal text: the number, or "invalid float literal" when the text does not read as a
// finite decimal number.
std::expected<double, std::string> parse_required_decimal(std::string_view text);
// Stable sort by settlement time, newest first: equal times keep their order.
void sort_newest_first(std::vector<FundingSettlement>& list);

// The value written as compact JSON ("null" for an absent member, a text in double quotes).
std::string json_written(const nlohmann::json& value);

}  // namespace tolvek
