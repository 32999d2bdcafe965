// What every request to CoinW's perpetual-futures REST API shares: the REST base, the query text,
// the HMAC-SHA256 signature (Base64) over timestamp + method + path + query or body, the signed
// GET, POST and DELETE, the public GET, the check of the answer envelope, the instrument name of
// any symbol form, and the lenient readers of numbers that CoinW sends as JSON numbers or as text.
// Nothing here retries, logs or reads rate-limit headers; failures come back as texts.
#pragma once

#include "base/helpers.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kCoinwRestEndpoint = "COINW_REST";
inline constexpr std::string_view kCoinwLogTarget = "tolvek_core::coinw";

// The REST base from the endpoint table, without a trailing slash.
std::string coinw_rest_base();

// Each pair as "key=value", joined with "&" in the caller's order (nothing is sorted). Values are
// percent-encoded, so that a value holding "&" or "=" cannot add parameters to a signed query;
// symbols and numbers consist of unreserved characters and go out unchanged. No pairs: "".
std::string coinw_query_string(const QueryParams& pairs);

// now_ms() in decimal digits; "0" while the clock reads before 1970.
std::string coinw_timestamp();

// HMAC-SHA256 of the pre-hash under the secret key, standard Base64 with padding (44 characters).
std::expected<std::string, std::string> coinw_sign(std::string_view secret_key, std::string_view prehash);

// timestamp + "GET" + path, then "?" + query when the query is not empty. Never the base address.
std::string coinw_get_prehash(std::string_view timestamp, std::string_view path, std::string_view query);
// timestamp + method ("POST", "DELETE") + path + the exact body text, without separators.
std::string coinw_body_prehash(std::string_view timestamp, net::HttpMethod method, std::string_view path,
                               std::string_view body);

// base + path, then "?" + query when the query is not empty.
std::string coinw_get_url(std::string_view base, std::string_view path, std::string_view query);

// "sign", "api_key", "timestamp", in this order.
net::HttpHeaders coinw_signed_headers(std::string_view signature, std::string_view api_key, std::string_view timestamp);

// A signed GET: the query text is built once and is both signed and sent. No body.
std::expected<net::HttpRequest, std::string> build_coinw_signed_get(std::string_view base, std::string_view path,
                                                                    const QueryParams& pairs, std::string_view api_key,
                                                                    std::string_view secret_key,
                                                                    std::string_view timestamp);

// A signed POST or DELETE of base + path (no query) carrying exactly the body text that was
// signed, with the three signed headers and then "Content-type: application/json".
std::expected<net::HttpRequest, std::string> build_coinw_signed_body(net::HttpMethod method, std::string_view base,
                                                                     std::string_view path, std::string body,
                                                                     std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view timestamp);

// The compact JSON text of a body the system built: every object's keys in byte order.
std::string coinw_body_text(const nlohmann::json& body);

// Success when `code` is 0: a JSON integer, or a JSON text holding a signed decimal integer.
// Anything else (absent, null, a fraction such as 0.0, other text) counts as -1. Failure text:
// "CoinW {context} error: code={} msg={}" with `msg` when it is a text, else `message` when it is
// a text, else "unknown error". Callers pass the request path as the context.
std::expected<void, std::string> check_coinw_response(const nlohmann::json& answer, std::string_view context);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_coinw_body(std::string_view body);

// CoinW's instrument name of any symbol form: trimmed, upper-cased, cut before the first "-" and
// then before the first "_", then a trailing "USDT" and after it a trailing "USDC" removed when
// something stands before it (" btc_usdt " -> "BTC", "BTC-USDT-SWAP" -> "BTC", "ETHUSDC" -> "ETH",
// "USDT" stays "USDT").
std::string coinw_instrument_name(std::string_view symbol);
// The same into `out` (its old content replaced), so that a frame handler reuses one buffer.
void coinw_instrument_name_into(std::string_view symbol, std::string& out);

// The member of an object; JSON null when the member is absent or the value is not an object.
const nlohmann::json& coinw_member(const nlohmann::json& object, std::string_view key);

// A JSON number as a double, or a text that is a whole finite decimal floating-point number; else
// 0.0 ("inf" and "nan" are no amount, price or rate).
double coinw_value_f64(const nlohmann::json& value);
// A JSON integer, or a text that is a whole signed decimal integer; else 0 (also 3.0 and "3.5").
std::int64_t coinw_value_i64(const nlohmann::json& value);
// A non-negative JSON integer, or a text that is a whole unsigned decimal integer; else 0.
std::uint64_t coinw_value_u64(const nlohmann::json& value);
// The same readers on a member: coinw_value_*(coinw_member(object, key)).
double coinw_f64(const nlohmann::json& object, std::string_view key);
std::int64_t coinw_i64(const nlohmann::json& object, std::string_view key);
std::uint64_t coinw_u64(const nlohmann::json& object, std::string_view key);

// Decimal text readers behind the value readers, for handlers that read frames without nlohmann:
// an optional sign ("+" or "-") and digits, the whole text, within the type's range.
std::optional<std::int64_t> parse_coinw_i64_text(std::string_view text) noexcept;

// GET base + path [+ "?" + query] with no headers; the body is read as JSON whatever the HTTP
// status and its envelope checked with the path as context. The whole answer, or the transport,
// decoding or envelope error. `timeout` bounds this one request (none: the client's own setting).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> coinw_public_get(
    net::HttpClient client, std::string path, QueryParams pairs,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The signed GET (timestamp taken here), then as the public GET.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> coinw_signed_get(net::HttpClient client,
                                                                                    std::string path, QueryParams pairs,
                                                                                    std::string api_key,
                                                                                    std::string secret_key);

// The signed POST or DELETE of exactly this body text (timestamp taken here), then as the GET.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> coinw_signed_send(net::HttpClient client,
                                                                                     net::HttpMethod method,
                                                                                     std::string path, std::string body,
                                                                                     std::string api_key,
                                                                                     std::string secret_key);

}  // namespace tolvek
