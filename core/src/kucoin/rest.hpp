// What every request to KuCoin's futures REST API shares: the REST base, the key-version-3
// authentication (HMAC-SHA256 request signature and signed passphrase, both Base64), the signed GET
// and POST with their rate-limit records, the reply envelope check, and the public reads of one
// contract and its ticker. Nothing here retries or logs; failures come back as texts.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinFuturesRestEndpoint = "KUCOIN_FUTURES_REST";
inline constexpr std::string_view kKucoinLogTarget = "tolvek_core::kucoin";
inline constexpr std::string_view kKucoinApiKeyVersion = "3";
// The envelope code of a successful reply.
inline constexpr std::string_view kKucoinSuccessCode = "200000";
inline constexpr std::string_view kKucoinContractPath = "/api/v1/contracts/";
inline constexpr std::string_view kKucoinTickerPath = "/api/v1/ticker";

// The futures REST base from the endpoint table, without a trailing slash.
std::string kucoin_rest_base();

// timestamp + method + endpoint + body, without separators. The endpoint of a GET carries its
// "?query"; the body of a GET is empty.
std::string kucoin_prehash(std::string_view timestamp, std::string_view method, std::string_view endpoint,
                           std::string_view body);

// Base64 HMAC-SHA256 of the pre-hash under the secret key (44 characters).
std::expected<std::string, std::string> kucoin_sign(std::string_view secret_key, std::string_view timestamp,
                                                    std::string_view method, std::string_view endpoint,
                                                    std::string_view body);

// The passphrase as it is sent: Base64 HMAC-SHA256 of it under the secret key, never the text itself.
std::expected<std::string, std::string> kucoin_signed_passphrase(std::string_view secret_key,
                                                                 std::string_view passphrase);

// KC-API-KEY, KC-API-SIGN, KC-API-TIMESTAMP, KC-API-PASSPHRASE, KC-API-KEY-VERSION "3" and
// Content-Type "application/json", in this order (a GET carries the content type as well).
net::HttpHeaders kucoin_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                       std::string_view signed_passphrase);

// A signed GET of base + path, with "?" + query when the query is not empty; the query is signed
// and sent as written.
std::expected<net::HttpRequest, std::string> build_kucoin_signed_get(std::string_view base, std::string_view path,
                                                                     std::string_view query, std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view passphrase,
                                                                     std::string_view timestamp);

// A signed POST of base + path whose body is exactly the text that was signed.
std::expected<net::HttpRequest, std::string> build_kucoin_signed_post(std::string_view base, std::string_view path,
                                                                      std::string body, std::string_view api_key,
                                                                      std::string_view secret_key,
                                                                      std::string_view passphrase,
                                                                      std::string_view timestamp);

// The compact JSON text of a body the system built: every object's keys in byte order.
std::string kucoin_body_text(const nlohmann::json& body);

// Success when the member `code` is the JSON text "200000"; otherwise
// "KuCoin API error: code={} msg={}" with the code text (empty unless a JSON text) and `msg`
// ("unknown error" unless a JSON text).
std::expected<void, std::string> check_kucoin_response(const nlohmann::json& reply);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_kucoin_body(std::string_view body);

// Decodes a body and checks its envelope: the whole reply, or the decoding or envelope error.
std::expected<nlohmann::json, std::string> kucoin_checked_reply(std::string_view body);

// Signs (timestamp taken here) and sends a GET; the answer's rate-limit headers are recorded under
// the path (without the query) whatever its status, before the body is read; the whole reply
// comes back when its envelope is a success. Errors: the clock, the transport, the decoding or the
// envelope.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> kucoin_signed_get(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string path,
    std::string query);

// Serialises the body once (its text is both signed and sent; an empty object is "{}"), then as
// the GET: records the limits under the path and checks the envelope.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> kucoin_signed_post(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string path,
    nlohmann::json body);

// base + "/api/v1/contracts/" + the symbol as one percent-encoded path segment.
std::string kucoin_contract_url(std::string_view base, std::string_view symbol);
// base + "/api/v1/ticker?symbol=" + the percent-encoded symbol.
std::string kucoin_ticker_url(std::string_view base, std::string_view symbol);

// The public contract read (no authentication, no rate-limit record): the whole reply when its
// envelope is a success, else the transport, decoding or envelope error.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_kucoin_contract(net::HttpClient client,
                                                                                         std::string symbol);

// The contract multiplier (coins per contract) of a contract reply's `data`: a positive, finite
// JSON number, or with `accept_text` also a JSON text holding one. None for anything else: absent,
// null, zero, negative or unreadable. A multiplier of 0 would size an order to infinity and a
// position to nothing, so it counts as unknown.
std::optional<double> kucoin_contract_multiplier(const nlohmann::json& contract_reply, bool accept_text);

// "KuCoin: multiplier unknown for {symbol}: {reason}".
std::string kucoin_multiplier_unknown(std::string_view symbol, std::string_view reason);
// The reason given when a contract reply holds no usable multiplier.
inline constexpr std::string_view kKucoinNoMultiplierReason = "the contract answer carries no usable multiplier";

// The contract read for sizing positions: the multiplier as a JSON number, or
// "KuCoin: multiplier unknown for {symbol}: {reason}" with the transport, decoding or envelope
// error, or the missing multiplier, as the reason.
boost::asio::awaitable<std::expected<double, std::string>> fetch_kucoin_contract_multiplier(net::HttpClient client,
                                                                                            std::string symbol);

}  // namespace tolvek
