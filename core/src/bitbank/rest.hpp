// What every request to Bitbank's private REST API shares: the request time, the hex HMAC-SHA256
// signature over time + time window + (signed path and query | body), the five request headers, and
// the reply envelope ({"success":1,"data":...}) that decides success. Building a request is apart
// from sending it, so the signed bytes are checked without a socket.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the private REST API; its base ends in the API root "/v1".
inline constexpr std::string_view kBitbankRestEndpoint = "BITBANK_REST_PRIVATE";
inline constexpr std::string_view kBitbankLogTarget = "tolvek_core::bitbank";
// The API root that every private path is signed under ("/v1" + "/user/assets").
inline constexpr std::string_view kBitbankApiRoot = "/v1";
// Milliseconds the venue accepts a request after its request time.
inline constexpr std::string_view kBitbankTimeWindow = "5000";

// The private REST base from the endpoint table (root included), without a trailing slash.
std::string bitbank_rest_base();

// The wall clock in whole milliseconds as plain decimal digits; the clock's error before 1970.
std::expected<std::string, std::string> bitbank_request_time();

// HMAC-SHA256 of the message under the secret, 64 lower-case hex digits; "HMAC init error: {}"
// when the MAC refuses the key.
std::expected<std::string, std::string> bitbank_sign(std::string_view secret, std::string_view message);

// The signed message of a GET: time + "5000" + "/v1" + path, and "?" + query when there is one.
std::string bitbank_get_message(std::string_view request_time, std::string_view path, std::string_view query);
// The signed message of a POST: time + "5000" + the body text exactly as it is sent.
std::string bitbank_post_message(std::string_view request_time, std::string_view body);

// ACCESS-KEY, ACCESS-REQUEST-TIME, ACCESS-TIME-WINDOW, ACCESS-SIGNATURE and Content-Type
// ("application/json", on a GET too), in this order.
net::HttpHeaders bitbank_signed_headers(std::string_view api_key, std::string_view request_time,
                                        std::string_view signature);

// A signed GET of base + path ("?" + query only when the query is not empty). `path` lies below the
// API root and starts with "/"; `query` is already encoded and is signed and sent byte for byte.
std::expected<net::HttpRequest, std::string> build_bitbank_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view query, std::string_view api_key,
                                                                      std::string_view secret,
                                                                      std::string_view request_time);

// A signed POST of base + path carrying exactly the body text that was signed.
std::expected<net::HttpRequest, std::string> build_bitbank_signed_post(std::string_view base, std::string_view path,
                                                                       std::string body, std::string_view api_key,
                                                                       std::string_view secret,
                                                                       std::string_view request_time);

// The reply itself when its `success` is the JSON integer 1. Anything else (0, true, "1", no
// envelope) logs at error level and fails with "Bitbank API error: code={} response={}": the
// integer `data`.`code` (0 when missing or not an integer) and the reply as compact JSON.
std::expected<nlohmann::json, std::string> check_bitbank_answer(nlohmann::json answer);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_bitbank_body(std::string_view body);

// Takes the request time, signs and sends the GET with the caller's client, and judges the reply by
// its envelope alone, whatever the HTTP status. Errors: the clock, the signature, the transport,
// the decoding, or the venue's refusal (see check_bitbank_answer).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitbank_signed_get(
    net::HttpClient client, std::string path, std::string query, std::string api_key, std::string secret);

// The same for a POST of the body text (the order arm's form): signed over time + "5000" + body.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitbank_signed_post(
    net::HttpClient client, std::string path, std::string body, std::string api_key, std::string secret);

}  // namespace tolvek
