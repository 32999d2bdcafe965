// What every private request to Bitget shares, on the classic v2 API and the unified-account v3
// API alike: the REST base, the request path that is signed, the Base64 HMAC-SHA256 signature of
// timestamp + method + path (+ body), the four ACCESS-* headers, the signed GET judged by its
// `code` and the signed POST judged by its HTTP status and then its `code`. Both record the
// remaining-limit header of every answer. Nothing here keeps state, logs or retries.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The spot ticker list: the spot price board and the spot leg of an order read it.
inline constexpr std::string_view kBitgetSpotTickersPath = "/api/v2/spot/market/tickers";

inline constexpr std::string_view kBitgetRestEndpoint = "BITGET_REST";
inline constexpr std::string_view kBitgetWsPublicEndpoint = "BITGET_WS_PUBLIC";
inline constexpr std::string_view kBitgetWsPrivateEndpoint = "BITGET_WS_PRIVATE";
inline constexpr std::string_view kBitgetLogTarget = "tolvek_core::bitget";
inline constexpr std::string_view kBitgetUtaLogTarget = "tolvek_core::bitget_uta";
// The `code` of an answer that succeeded.
inline constexpr std::string_view kBitgetSuccessCode = "00000";

// The REST base from the endpoint table, without a trailing slash.
std::string bitget_rest_base();
// The two stream addresses: the public and the private endpoint entry with their paths.
std::string bitget_ws_public_url();
std::string bitget_ws_private_url();

// The URL with every occurrence of the base removed, the rest kept in order; unchanged when it
// holds no copy of the base (or the base is empty). The one-argument form uses bitget_rest_base().
std::string bitget_request_path(std::string_view url, std::string_view base);
std::string bitget_request_path(std::string_view url);

// "BTC_USDT" gives "BTCUSDT": with two or more "_"-separated pieces the first two joined, else the
// symbol unchanged.
std::string bitget_plain_symbol(std::string_view symbol);

// "{timestamp}GET{request path}" and "{timestamp}POST{request path}{body}".
std::string bitget_get_prehash(std::string_view timestamp, std::string_view request_path);
std::string bitget_post_prehash(std::string_view timestamp, std::string_view request_path, std::string_view body);

// ACCESS-KEY, ACCESS-SIGN, ACCESS-TIMESTAMP, ACCESS-PASSPHRASE, Content-Type: application/json,
// in this order and nothing else.
net::HttpHeaders bitget_signed_headers(std::string_view api_key, std::string_view signature, std::string_view timestamp,
                                       std::string_view passphrase);

// The pairs a query text puts into the URL: split on "&", each piece at its first "=" (the value
// may hold more); a piece without "=" gives nothing.
std::vector<std::pair<std::string, std::string>> bitget_query_pairs(std::string_view query);

// A signed GET of the URL (the base followed by a path, no query). The path with "?" and the query
// is what is signed; the URL carries the query's pairs form-encoded. Fails only when signing fails.
std::expected<net::HttpRequest, std::string> build_bitget_signed_get(std::string_view base, std::string_view url,
                                                                     std::string_view query, std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view passphrase,
                                                                     std::string_view timestamp);

// A signed POST of the URL carrying exactly the body text that was signed.
std::expected<net::HttpRequest, std::string> build_bitget_signed_post(std::string_view base, std::string_view url,
                                                                      std::string body, std::string_view api_key,
                                                                      std::string_view secret_key,
                                                                      std::string_view passphrase,
                                                                      std::string_view timestamp);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_bitget_body(std::string_view body);

// `code` and `msg` of an answer, each the empty text when missing or not a JSON string.
struct BitgetCode {
    std::string code;
    std::string msg;
};
BitgetCode read_bitget_code(const nlohmann::json& answer);

// The answer itself when its `code` is "00000", else "Bitget API error: code={} msg={}".
std::expected<nlohmann::json, std::string> check_bitget_code(nlohmann::json answer);

// "Bitget API error ({status} {reason}): {the whole answer as compact JSON}".
std::string bitget_post_status_error(int status, const nlohmann::json& answer);

// Why a signed call failed, for callers that treat a venue's refusal apart from a lost or
// unreadable answer.
enum class BitgetFailure {
    Local,      // the clock, the signature or the body text
    Transport,  // no answer arrived
    Decode,     // the answer body is not JSON
    Status,     // a POST answered outside 200 to 299
    Code,       // the answer's `code` is not "00000"
};
struct BitgetError {
    BitgetFailure kind = BitgetFailure::Local;
    std::string text;
};

// The signed GET: timestamp, signature, send, record the remaining limit under the request path
// (query included; the record keys on the part before "?") for every answer, read the body as JSON
// whatever the status, then the `code` check. The whole answer on success.
boost::asio::awaitable<std::expected<nlohmann::json, BitgetError>> bitget_signed_get_classified(
    net::HttpClient client, std::string url, std::string query, std::string api_key, std::string secret_key,
    std::string passphrase);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitget_signed_get(net::HttpClient client,
                                                                                     std::string url, std::string query,
                                                                                     std::string api_key,
                                                                                     std::string secret_key,
                                                                                     std::string passphrase);

// The signed POST of the body's compact JSON text (written once, signed and sent as written):
// record the remaining limit, read the body as JSON (before the status, so an HTML error page
// gives the decoding error), refuse a status outside 200 to 299 with bitget_post_status_error,
// then the `code` check.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bitget_signed_post(
    net::HttpClient client, std::string url, std::string api_key, std::string secret_key, std::string passphrase,
    nlohmann::json body);

// An unsigned GET of base + path with the pairs percent-encoded into the query, on the caller's
// client; no header of its own, nothing recorded.
net::HttpRequest build_bitget_public_get(std::string_view base, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace tolvek
