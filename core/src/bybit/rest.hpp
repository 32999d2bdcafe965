// What every request to Bybit's v5 REST API shares: the REST base, the HMAC signature over
// timestamp + api key + receive window + parameters, the signed GET with its retCode check, the
// signed POST that orders and leverage go through, and the copy of Bybit's rate-limit headers into
// the process-wide "bybit" registry. Nothing here retries or logs; failures come back as texts.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBybitRestEndpoint = "BYBIT_REST";
inline constexpr std::string_view kBybitLogTarget = "tolvek_core::bybit";
// Milliseconds the venue accepts a signed request after its timestamp.
inline constexpr std::string_view kBybitRecvWindow = "5000";
inline constexpr std::string_view kBybitSignType = "2";
inline constexpr std::string_view kBybitTickersPath = "/v5/market/tickers";

// The REST base from the endpoint table, without a trailing slash.
std::string bybit_rest_base();

// HMAC-SHA256 of the pre-hash under the secret as 64 lower-case hex digits; "HMAC init error: {}"
// when the MAC refuses the key.
std::expected<std::string, std::string> bybit_sign(std::string_view api_secret, std::string_view prehash);

// timestamp + api key + "5000" + payload (the query text of a GET, the body text of a POST).
std::string bybit_prehash(std::string_view timestamp, std::string_view api_key, std::string_view payload);

// X-BAPI-API-KEY, X-BAPI-SIGN, X-BAPI-SIGN-TYPE, X-BAPI-TIMESTAMP, X-BAPI-RECV-WINDOW, in this order.
net::HttpHeaders bybit_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp);

// A signed GET of base + path, with "?" + query when the query is not empty. The query is used as
// written: it is signed and sent byte for byte.
std::expected<net::HttpRequest, std::string> build_bybit_signed_get(std::string_view base, std::string_view path,
                                                                    std::string_view query, std::string_view api_key,
                                                                    std::string_view api_secret,
                                                                    std::string_view timestamp);

// A signed POST of base + path carrying the body text that was signed, with the five signed headers
// and then "Content-Type: application/json".
std::expected<net::HttpRequest, std::string> build_bybit_signed_post(std::string_view base, std::string_view path,
                                                                     std::string body, std::string_view api_key,
                                                                     std::string_view api_secret,
                                                                     std::string_view timestamp);

// retCode as a JSON integer (-1 when missing, not an integer or beyond int64) and retMsg as a JSON
// string (empty otherwise).
struct BybitRetStatus {
    std::int64_t code = -1;
    std::string message;
};
BybitRetStatus read_bybit_ret(const nlohmann::json& answer);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_bybit_body(std::string_view body);
std::string bybit_decode_error(std::string_view detail);

// The document itself when its retCode is 0, else "Bybit API error: retCode={} retMsg={}".
std::expected<nlohmann::json, std::string> check_bybit_answer(nlohmann::json answer);

// Copies X-Bapi-Limit, X-Bapi-Limit-Status and X-Bapi-Limit-Reset-Timestamp into the "bybit"
// registry under the endpoint (a path without query). Needs both limit headers; a missing or
// unusable reset time becomes the time of recording. Never fails.
void record_bybit_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers);

// Signs and sends a GET (timestamp taken here), records the answer's rate-limit headers under the
// path whatever the status, and gives the whole document when its retCode is 0. Errors: the clock,
// the signature, the transport, the decoding, or "Bybit API error: retCode={} retMsg={}".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bybit_signed_get(net::HttpClient client,
                                                                                    std::string path, std::string query,
                                                                                    std::string api_key,
                                                                                    std::string api_secret);

// Takes the timestamp right before signing, signs the body text and POSTs exactly that text,
// records the rate-limit headers under the path whatever the status, and gives the decoded
// document whatever its retCode (its meaning is the caller's business).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bybit_signed_post(net::HttpClient client,
                                                                                     std::string path, std::string body,
                                                                                     std::string api_key,
                                                                                     std::string api_secret);

}  // namespace tolvek
