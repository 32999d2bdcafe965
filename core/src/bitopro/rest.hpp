// What every authenticated request to BitoPro shares: the payload scheme (a compact JSON document
// sent as Base64 in X-BITOPRO-PAYLOAD and signed with HMAC-SHA384 over that Base64 text), the three
// authentication headers, the signed GET of account reads and the signed POST of orders, and the
// reply check. Nothing here retries or logs; failures come back as texts.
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

// Endpoint-table entry of the REST API; its base ends in "/v3".
inline constexpr std::string_view kBitoproRestEndpoint = "BITOPRO_REST";
inline constexpr std::string_view kBitoproLogTarget = "tolvek_core::bitopro";

inline constexpr std::string_view kBitoproApiKeyHeader = "X-BITOPRO-APIKEY";
inline constexpr std::string_view kBitoproPayloadHeader = "X-BITOPRO-PAYLOAD";
inline constexpr std::string_view kBitoproSignatureHeader = "X-BITOPRO-SIGNATURE";

// The REST base from the endpoint table, without a trailing slash.
std::string bitopro_rest_base();

// The two signed header values: the payload as standard Base64 (with "=" fill) and the lower-case
// hex HMAC-SHA384 of that Base64 text (96 digits).
struct BitoproSignedPayload {
    std::string payload;
    std::string signature;
    bool operator==(const BitoproSignedPayload&) const = default;
};

// The compact JSON text of a payload or body the system built: no blanks, every object's members
// in byte order of their names. Text that is not valid UTF-8 is replaced, never thrown on.
std::string bitopro_payload_text(const nlohmann::json& payload);

// {"identity": identity, "nonce": nonce}: the payload of a signed GET (identity empty) and of the
// account-balance stream's upgrade (identity the account's email).
nlohmann::json bitopro_nonce_payload(std::string_view identity, std::uint64_t nonce);

// Signs a payload text as it is: Base64 of the text, then HMAC-SHA384 under the secret over the
// Base64 text. Fails only when the HMAC implementation does.
std::expected<BitoproSignedPayload, std::string> bitopro_sign_text(std::string_view payload_text,
                                                                   std::string_view secret_key);

// bitopro_sign_text of bitopro_payload_text(payload).
std::expected<BitoproSignedPayload, std::string> bitopro_sign_payload(const nlohmann::json& payload,
                                                                      std::string_view secret_key);

// Whether the text can be carried as one header value: no control character other than a tab (a
// CR or LF would end the line and start another header).
bool bitopro_header_value_ok(std::string_view value) noexcept;

// X-BITOPRO-APIKEY, X-BITOPRO-PAYLOAD, X-BITOPRO-SIGNATURE in this order. Fails with
// "BitoPro API key cannot be sent as a header value" when the key holds a line break or another
// control character (the key itself is never quoted).
// The signed values move into their lines.
std::expected<net::HttpHeaders, std::string> bitopro_auth_headers(std::string_view api_key,
                                                                  BitoproSignedPayload signed_payload);

// The signed GET of base + path with the nonce payload (empty identity); no body, no other header.
std::expected<net::HttpRequest, std::string> build_bitopro_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view api_key,
                                                                      std::string_view secret_key, std::uint64_t nonce);

// The signed POST of base + path: the body text is both the request body and the Base64 payload.
// Headers: the three above, then Content-Type "application/json".
std::expected<net::HttpRequest, std::string> build_bitopro_signed_post_text(std::string_view base,
                                                                            std::string_view path, std::string body,
                                                                            std::string_view api_key,
                                                                            std::string_view secret_key);
// The same with the body written to text once by bitopro_payload_text.
std::expected<net::HttpRequest, std::string> build_bitopro_signed_post(std::string_view base, std::string_view path,
                                                                       const nlohmann::json& body,
                                                                       std::string_view api_key,
                                                                       std::string_view secret_key);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_bitopro_body(std::string_view body);

// Decodes a reply whatever its HTTP status: "BitoPro API error: {}" when it has a member `error`
// that is a JSON text; an `error` of any other type (null, number, object) is no error, and the
// whole reply comes back.
std::expected<nlohmann::json, std::string> bitopro_checked_reply(std::string_view body);

// The reply of a signed POST (an order): as bitopro_checked_reply, and beyond it an HTTP status
// outside 200-299 fails with "BitoPro API error: {}" and the reply as compact JSON, also when it
// carries no text `error`: a refused order must never read as a placed one.
std::expected<nlohmann::json, std::string> bitopro_checked_post_reply(int status, std::string_view body);

// Takes the nonce from the clock (its error, before 1970, sends nothing), signs and sends the GET
// of base + path ("/accounts/balance"), and checks the reply. Errors: the clock, the header check,
// the transport, the decoding or the venue's `error` text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitopro_signed_get(net::HttpClient client,
                                                                                      std::string path,
                                                                                      std::string api_key,
                                                                                      std::string secret_key);

// Signs and sends a POST of base + path ("/orders/btc_twd") whose body is the object itself (the
// caller puts its own `timestamp` in it), and checks the reply with bitopro_checked_post_reply.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitopro_signed_post(
    net::HttpClient client, std::string path, nlohmann::json body, std::string api_key, std::string secret_key);
// The same with the body as its compact text, sent and signed as it is.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitopro_signed_post_text(
    net::HttpClient client, std::string path, std::string body, std::string api_key, std::string secret_key);

}  // namespace tolvek
