// What every private request to OKX's v5 REST API shares: the REST base, the timestamp text that is
// both signed and sent, the Base64 HMAC-SHA256 signature over timestamp + method + request path +
// body, the four OK-ACCESS headers, and the signed GET and POST with their success checks. The
// builders and checks are pure; the two coroutines only send what the builders made. Nothing here
// retries or logs; failures come back as texts.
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

inline constexpr std::string_view kOkxRestEndpoint = "OKX_REST";
inline constexpr std::string_view kOkxLogTarget = "tolvek_core::okx";
inline constexpr std::string_view kOkxInstrumentsPath = "/api/v5/public/instruments";

// The REST base from the endpoint table, without a trailing slash.
std::string okx_rest_base();

// "2026-06-06T11:53:07.007Z": UTC, milliseconds always three digits.
std::string okx_timestamp_at(std::uint64_t ms);
// okx_timestamp_at(now_ms()).
std::string okx_timestamp();

// Base64 (padded) HMAC-SHA256 of the pre-hash under the secret; "HMAC init error: {}" when the
// MAC refuses the key.
std::expected<std::string, std::string> okx_sign(std::string_view secret, std::string_view prehash);

// OK-ACCESS-KEY, OK-ACCESS-SIGN, OK-ACCESS-TIMESTAMP, OK-ACCESS-PASSPHRASE and
// "Content-Type: application/json", in this order.
net::HttpHeaders okx_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                    std::string_view passphrase);

// A signed GET. The query (without "?", as the caller wrote it) is signed verbatim as path + "?" +
// query; the URL carries its "k=v" pieces form-encoded in the same order, and a piece without "="
// is signed but not sent. An empty query signs the bare path and sends no "?".
std::expected<net::HttpRequest, std::string> build_okx_signed_get(std::string_view base, std::string_view path,
                                                                  std::string_view query, std::string_view api_key,
                                                                  std::string_view secret, std::string_view passphrase,
                                                                  std::string_view timestamp);

// A signed POST of base + path whose body is exactly the signed body text.
std::expected<net::HttpRequest, std::string> build_okx_signed_post(std::string_view base, std::string_view path,
                                                                   std::string body, std::string_view api_key,
                                                                   std::string_view secret, std::string_view passphrase,
                                                                   std::string_view timestamp);

// The body text of a POST: compact, every object's keys in ascending byte order. Fails with the
// writer's message for text that is not UTF-8.
std::expected<std::string, std::string> okx_body_text(const nlohmann::json& body);

// The named member when it is a JSON string, else the empty text.
std::string okx_text(const nlohmann::json& object, std::string_view field);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_okx_body(std::string_view body);

// The answer itself when its `code` is "0", else "OKX API error: code={} msg={}". The status is
// not looked at.
std::expected<nlohmann::json, std::string> check_okx_get_answer(nlohmann::json answer);

// A status outside 2xx fails with "OKX API error ({status} {reason}): {compact answer}" whatever
// the code; then `code` "0" passes, anything else fails with "OKX API error: code={} msg={}"
// followed by " [detail: sCode={} sMsg={}]" when the first `data` element names either.
std::expected<nlohmann::json, std::string> check_okx_post_answer(int status, std::string_view reason,
                                                                 nlohmann::json answer);

// Signs and sends a GET (a fresh timestamp per call) and gives the whole envelope when its `code`
// is "0". Errors: the signature, the transport, the decoding, or the refusal text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> okx_signed_get(net::HttpClient client,
                                                                                  std::string api_key,
                                                                                  std::string secret,
                                                                                  std::string passphrase,
                                                                                  std::string path, std::string query);

// Serialises the body once, signs that text and POSTs exactly it; gives the whole envelope when the
// status is 2xx and `code` is "0". Errors as check_okx_post_answer, or the serialisation, the
// signature, the transport or the decoding.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> okx_signed_post(
    net::HttpClient client, std::string api_key, std::string secret, std::string passphrase, std::string path,
    nlohmann::json body);

}  // namespace tolvek
