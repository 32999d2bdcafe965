/*
 * Builds, signs and sends BingX REST requests and judges their replies. A signed call enters
 * through bingx_signed_get or bingx_signed_post, which both lead to bingx_signed_request: it
 * builds the URL and headers, sends them on the one shared client, decodes the body and checks the
 * envelope's code. Failures along the way come back as text in std::expected. The source header is
 * added to signed and public requests alike, and the builders send nothing themselves, so their
 * output can be inspected without a network.
 */
#include "bingx/rest.hpp"

#include "base/clock.hpp"
#include "base/env_var.hpp"
#include "base/sign_text.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// 1 to 64 characters from "!" to "~": nothing that could end or fold a header line.
bool usable_source_key(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    // Bytes above 0x7F fail whichever way char is signed: they are either negative, so below '!',
    // or greater than '~'. The space sits just below '!' and is refused too.
    for (char c : text)
        if (c < '!' || c > '~') return false;
    return true;
}

}  // namespace

std::string bingx_rest_base() {
    return net::endpoints::base(kBingxRestEndpoint);
}

std::string bingx_source_key() {
    // The variable is looked up on each call. An unset or unusable value falls back to the default
    // without an error, so the header always has a value.
    if (auto value = env_text(kBingxSourceKeyVariable); value && usable_source_key(*value)) return *value;
    return std::string(kBingxDefaultSourceKey);
}

void add_bingx_source_header(net::HttpHeaders& headers) {
    headers.set(std::string(kBingxSourceHeader), bingx_source_key());
}

net::HttpRequest& add_bingx_source_header(net::HttpRequest& request) {
    add_bingx_source_header(request.headers);
    return request;
}

const net::HttpClient& bingx_http_client() {
    // A function-local static is built exactly once even when several threads ask at once.
    static const net::HttpClient client = [] {
        net::HttpClientOptions options;
        options.timeout = kBingxAuthClientTimeout;
        // The IPv4 wildcard address: it picks the address family without tying the client to one
        // interface.
        options.local_address = "0.0.0.0";
        return net::HttpClient(std::move(options));
    }();
    return client;
}

std::expected<void, std::string> check_bingx_response(const Json& reply, std::string_view operation) {
    // Starting from -1 makes refusal the default: a reply that is no object, or whose code is
    // absent, textual or out of range, ends as code=-1 and never as success.
    std::int64_t code = -1;
    std::string message;
    if (reply.is_object()) {
        if (auto it = reply.find("code"); it != reply.end()) {
            // The unsigned test must come first, because is_number_integer is also true for
            // unsigned values. The parser stores non-negative integers as unsigned, so an ordinary
            // 0 takes this branch, and negative codes take the next one.
            if (it->is_number_unsigned()) {
                const auto value = it->get<std::uint64_t>();
                // A larger value would turn negative in the cast and be reported as a code the
                // venue never sent; it stays -1 instead.
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    code = static_cast<std::int64_t>(value);
            } else if (it->is_number_integer()) {
                code = it->get<std::int64_t>();
            }
        }
        if (auto it = reply.find("msg"); it != reply.end() && it->is_string()) message = it->get<std::string>();
    }
    if (code == 0) return {};
    return std::unexpected(fmt::format("BingX {}: code={} msg={}", operation, code, message));
}

std::expected<Json, std::string> decode_bingx_body(std::string_view body) {
    try {
        // Parse failures are thrown by the library and turned into an error value here, so callers
        // have a single way to handle them.
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

std::expected<net::HttpRequest, std::string> build_bingx_signed_request(net::HttpMethod method, std::string_view base,
                                                                        std::string_view path,
                                                                        const QueryParams& params,
                                                                        std::string_view api_key,
                                                                        std::string_view secret) {
    // The pairs are signed and written as views: nothing of the caller's is copied but into the URL.
    char digits[24];
    // A 64-bit integer needs at most 20 characters, so the buffer has room to spare. It must live
    // until the URL is written, because the timestamp is only a view into it.
    const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), now_ms());
    const std::string_view timestamp(digits, static_cast<std::size_t>(written.ptr - digits));
    // Kept per thread so that its capacity is reused between calls. This function never suspends,
    // so no other coroutine on the thread can touch the vector between signing and writing. Its
    // views refer to this call's data and must not be read after the return.
    thread_local std::vector<QueryView> order;
    std::string signature;
    signature.reserve(64);
    if (auto signed_ok = sign_query_views(params, timestamp, secret, order, signature); !signed_ok)
        return std::unexpected(std::move(signed_ok.error()));

    std::size_t size = base.size() + path.size() + 1 + 11 + signature.size();
    // The extra 2 are for '=' and '&': symbol with BTC-USDT takes 6 + 8 + 2 = 16 characters. The
    // sum only sizes the reservation; the string still grows if escapes need more.
    for (const auto& [key, value] : order) size += key.size() + value.size() + 2;
    std::string url;
    url.reserve(size + size / 4);  // room for a few escapes
    url.append(base).append(path).push_back('?');
    // Writes from `order`, not from `params`, so the URL carries the pairs in the sequence the
    // signing step left. Each pair ends with '&', which lets the signature follow directly as the
    // last parameter.
    for (const auto& [key, value] : order) {
        // The short keys and values of a query come back in the string's own room: no allocation.
        url.append(net::form_urlencode(key)).push_back('=');
        url.append(net::form_urlencode(value));
        url.push_back('&');
    }
    url.append("signature=").append(signature);

    net::HttpHeaders headers;
    headers.add(std::string(kBingxApiKeyHeader), std::string(api_key));
    add_bingx_source_header(headers);
    return net::HttpRequest(method, std::move(url), std::move(headers));
}

boost::asio::awaitable<std::expected<Json, std::string>> bingx_signed_request(net::HttpMethod method, std::string path,
                                                                              QueryParams params, std::string api_key,
                                                                              std::string secret,
                                                                              std::string operation) {
    // Holding a reference across the awaits below is fine because the client is a static that
    // outlives the coroutine.
    const net::HttpClient& client = bingx_http_client();
    // Built right before sending, because the timestamp is taken and signed inside this call; a
    // request kept for later would carry an old one.
    auto request = build_bingx_signed_request(method, bingx_rest_base(), path, params, api_key, secret);
    if (!request) co_return std::unexpected(request.error());

    net::HttpResult response = co_await client.send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    // BingX answers refusals with 4xx statuses and an envelope: the code decides, not the status.
    auto reply = decode_bingx_body(response->body);
    if (!reply) co_return std::unexpected(reply.error());
    if (auto checked = check_bingx_response(*reply, operation); !checked) co_return std::unexpected(checked.error());
    co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<Json, std::string>> bingx_signed_post(std::string path, QueryParams params,
                                                                           std::string api_key, std::string secret) {
    // The path also serves as the operation name in error texts. It is copied first because the
    // call below moves the path away.
    std::string operation = path;
    co_return co_await bingx_signed_request(net::HttpMethod::Post, std::move(path), std::move(params),
                                            std::move(api_key), std::move(secret), std::move(operation));
}

boost::asio::awaitable<std::expected<Json, std::string>> bingx_signed_get(std::string path, QueryParams params,
                                                                          std::string api_key, std::string secret) {
    // Copied before the move, as in bingx_signed_post.
    std::string operation = path;
    co_return co_await bingx_signed_request(net::HttpMethod::Get, std::move(path), std::move(params),
                                            std::move(api_key), std::move(secret), std::move(operation));
}

// The symbol is escaped but otherwise sent as given, so the caller must already have put it in the
// venue's form. The timeout applies to this request alone.
net::HttpRequest build_bingx_public_get(std::string_view base, std::string_view path, std::string_view symbol,
                                        std::chrono::milliseconds timeout) {
    net::HttpRequest request(net::HttpMethod::Get,
                             fmt::format("{}{}?symbol={}", base, path, net::percent_encode(symbol)), {}, std::nullopt,
                             timeout);
    add_bingx_source_header(request);
    return request;
}

}  // namespace tolvek
