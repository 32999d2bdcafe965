// What every request to BingX's REST API shares: the REST base, the source header every request
// carries, the one authenticated client of the process, the signed query (through
// sign_query_params), the signed POST and GET, and the check of the {code, msg, data} envelope.
// Nothing here retries or logs; failures come back as texts.
#pragma once

#include "base/helpers.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxRestEndpoint = "BINGX_REST";
inline constexpr std::string_view kBingxWsEndpoint = "BINGX_WS";
inline constexpr std::string_view kBingxLogTarget = "tolvek_core::bingx";

inline constexpr std::string_view kBingxApiKeyHeader = "X-BX-APIKEY";
inline constexpr std::string_view kBingxSourceHeader = "X-SOURCE-KEY";
// The setting that replaces the source tag, and the tag of our own used without it.
inline constexpr const char* kBingxSourceKeyVariable = "TOLVEK_BINGX_SOURCE_KEY";
inline constexpr std::string_view kBingxDefaultSourceKey = "TOLVEK-CORE";

inline constexpr std::string_view kBingxBalancePath = "/openApi/swap/v3/user/balance";
inline constexpr std::string_view kBingxPositionsPath = "/openApi/swap/v2/user/positions";
inline constexpr std::string_view kBingxLeveragePath = "/openApi/swap/v2/trade/leverage";
inline constexpr std::string_view kBingxPremiumIndexPath = "/openApi/swap/v2/quote/premiumIndex";
inline constexpr std::string_view kBingxContractsPath = "/openApi/swap/v2/quote/contracts";

// Whole-request time-out of the authenticated client.
inline constexpr std::chrono::milliseconds kBingxAuthClientTimeout{15000};

// The REST base from the endpoint table, without a trailing slash.
std::string bingx_rest_base();

// The source tag: TOLVEK_BINGX_SOURCE_KEY when it is set to 1 to 64 printable ASCII characters
// without blanks (a header value that cannot break the request), else the default tag. Read anew
// at every call.
std::string bingx_source_key();

// Adds the X-SOURCE-KEY line; every BingX request, signed or public, carries it once.
void add_bingx_source_header(net::HttpHeaders& headers);
net::HttpRequest& add_bingx_source_header(net::HttpRequest& request);

// The process-wide client of signed requests, the order arm's look-ups and the listen-key
// requests: 15 s per request, bound to the local address 0.0.0.0 so that it speaks IPv4 only.
// Made once, on first use, by whichever thread comes first; shared without a lock afterwards.
const net::HttpClient& bingx_http_client();

// Success when `code` is the JSON integer 0; else "BingX {operation}: code={code} msg={msg}", where
// a missing, textual or fractional code counts as -1 and a msg that is not text is empty.
std::expected<void, std::string> check_bingx_response(const nlohmann::json& reply, std::string_view operation);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_bingx_body(std::string_view body);

// A signed request of base + path: the parameters signed by sign_query_params (timestamp taken
// from now_ms, recvWindow "5000", sorted by key, signature last) form-encoded as the URL's query in
// that order; the X-BX-APIKEY and then the X-SOURCE-KEY line; no body, no content type.
std::expected<net::HttpRequest, std::string> build_bingx_signed_request(net::HttpMethod method, std::string_view base,
                                                                        std::string_view path,
                                                                        const QueryParams& params,
                                                                        std::string_view api_key,
                                                                        std::string_view secret);

// Signs and sends one request on bingx_http_client, reads the body as JSON whatever the HTTP status
// and gives the whole reply when it passes check_bingx_response under the operation text. Errors:
// the signer's, the transport's, the JSON reader's, or the envelope's. One attempt.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bingx_signed_request(
    net::HttpMethod method, std::string path, QueryParams params, std::string api_key, std::string secret,
    std::string operation);
// The same with the path as the operation text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bingx_signed_post(std::string path,
                                                                                     QueryParams params,
                                                                                     std::string api_key,
                                                                                     std::string secret);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bingx_signed_get(std::string path,
                                                                                    QueryParams params,
                                                                                    std::string api_key,
                                                                                    std::string secret);

// An unsigned GET of base + path + "?symbol=" + the symbol (percent-encoded) with the source header
// and the given time-out, for the public market reads that go through a caller's own client.
net::HttpRequest build_bingx_public_get(std::string_view base, std::string_view path, std::string_view symbol,
                                        std::chrono::milliseconds timeout);

}  // namespace tolvek
