// Signed and public Binance REST calls. Request building and answer reading are plain functions;
// the coroutines send through the caller's HTTP client, record the rate-limit headers of every
// answer, and read the body as JSON whatever the HTTP status: a venue code names the refusal, and a
// non-2xx answer without one fails with its status.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entries of the three REST bases.
inline constexpr std::string_view kBinanceUsdmRestEndpoint = "BINANCE_USDM_REST";  // "/fapi/..."
inline constexpr std::string_view kBinancePmRestEndpoint = "BINANCE_PM_REST";      // "/papi/..."
inline constexpr std::string_view kBinanceSpotRestEndpoint = "BINANCE_SPOT_REST";  // "/api/v3/...", "/sapi/..."

std::string binance_usdm_rest_base();
std::string binance_pm_rest_base();
std::string binance_spot_rest_base();

using BinanceJson = std::expected<nlohmann::json, std::string>;

// "{params}&timestamp={ts}", or "timestamp={ts}" for empty params. The params are sent as the
// caller wrote them (no sorting, no encoding): callers percent-encode outside text themselves.
std::string binance_query_text(std::string_view params, std::string_view timestamp);

// GET "{base}{path}?{query}&signature={escaped}" with the header "X-MBX-APIKEY". Fails only when
// signing fails.
std::expected<net::HttpRequest, std::string> build_binance_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view params,
                                                                      std::string_view timestamp,
                                                                      std::string_view api_key,
                                                                      std::string_view secret);
// POST "{base}{path}" with the form body "{query}&signature={escaped}", "X-MBX-APIKEY" and
// "Content-Type: application/x-www-form-urlencoded".
std::expected<net::HttpRequest, std::string> build_binance_signed_post(std::string_view base, std::string_view path,
                                                                       std::string_view params,
                                                                       std::string_view timestamp,
                                                                       std::string_view api_key,
                                                                       std::string_view secret);

// The body parsed as JSON; a body that is not JSON gives a decoding error text.
BinanceJson decode_binance_body(std::string_view body);
// The answer of a signed call: refused with "Binance API error: code={} msg={}" when `code` is an
// integer (fitting 64 signed bits) other than 0 and 200; any other value passes whole.
BinanceJson check_binance_answer(nlohmann::json value);

// One signed GET / POST; errors: the clock's, the signature's, the client's transport error, the
// decoding error, or the venue's refusal. `base` has no trailing slash; `path` starts with "/".
boost::asio::awaitable<BinanceJson> binance_signed_get(net::HttpClient client, std::string base, std::string path,
                                                       std::string params, std::string api_key, std::string secret);
boost::asio::awaitable<BinanceJson> binance_signed_post(net::HttpClient client, std::string base, std::string path,
                                                        std::string params, std::string api_key, std::string secret);

enum class BinanceStatusCheck { Ignore, Require2xx };

// "HTTP {status} from {path}: body_snippet={first 1000 characters of the body}".
std::string binance_http_status_error(int status, std::string_view path, std::string_view body);

// One unsigned GET of "{base}{path}" (with "?{query}" when the query is not empty), on the
// caller's client with no time-out or retry of its own. The rate-limit headers are recorded; with
// Require2xx a non-2xx answer fails with binance_http_status_error. No `code` check.
boost::asio::awaitable<BinanceJson> binance_public_get(net::HttpClient client, std::string base, std::string path,
                                                       std::string query, BinanceStatusCheck check);

// As binance_public_get, but gives the answer itself (status, headers, raw body) once the rate-limit
// headers are recorded and the status passed the check; for bodies read with another JSON reader.
// `headers` go out with the request (an unsigned call that only names its key, "X-MBX-APIKEY").
boost::asio::awaitable<net::HttpResult> binance_public_get_response(net::HttpClient client, std::string base,
                                                                    std::string path, std::string query,
                                                                    BinanceStatusCheck check,
                                                                    net::HttpHeaders headers = {});

}  // namespace tolvek
