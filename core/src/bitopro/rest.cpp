/*
 * Signs BitoPro requests, sends them and turns the answers into JSON or an error text. A GET signs
 * a small payload holding a nonce from the clock, a POST signs its own body; key, payload and
 * signature then travel as headers. The coroutines at the end run these steps in order and stop at
 * the first failure, so nothing is sent unless signing and header building succeeded. Replies to a
 * GET are judged by their body alone, those to a POST by the HTTP status as well. No state is kept
 * between calls.
 */
#include "bitopro/rest.hpp"

#include "base/helpers.hpp"
#include "base/sign_text.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// The clock as a nonce; before 1970 the clock's own error (the same text every signed request of
// the system gives).
std::expected<std::uint64_t, std::string> nonce_now() {
    // The clock is read as text so that its error can be passed on unchanged; the text is then
    // turned into a number because the payload carries the nonce as a JSON number, as in
    // {"identity":"","nonce":1700000000000}.
    auto text = timestamp_ms_string();
    if (!text) return std::unexpected(text.error());
    auto value = parse_u64_decimal(*text);
    if (!value) return std::unexpected(fmt::format("clock reading {} is not a nonce", *text));
    return *value;
}

boost::asio::awaitable<std::expected<Json, std::string>> send_checked(net::HttpClient client,
                                                                      net::HttpRequest request) {
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return bitopro_checked_reply(response->body);
}

// Unlike send_checked this passes the HTTP status on, which the order check needs when a refusal
// carries no text `error`.
boost::asio::awaitable<std::expected<Json, std::string>> send_checked_post(net::HttpClient client,
                                                                           net::HttpRequest request) {
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return bitopro_checked_post_reply(response->status, response->body);
}

}  // namespace

std::string bitopro_rest_base() {
    return net::endpoints::base(kBitoproRestEndpoint);
}

// Indent -1 keeps the document on one line, and `false` leaves non-ASCII letters as UTF-8 instead
// of writing them as escapes.
std::string bitopro_payload_text(const Json& payload) {
    // nlohmann's objects keep their members sorted by name, so dump() writes them in byte order.
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json bitopro_nonce_payload(std::string_view identity, std::uint64_t nonce) {
    Json payload = Json::object();
    payload["identity"] = std::string(identity);
    payload["nonce"] = nonce;
    return payload;
}

std::expected<BitoproSignedPayload, std::string> bitopro_sign_text(std::string_view payload_text,
                                                                   std::string_view secret_key) {
    BitoproSignedPayload out;
    append_base64(out.payload, payload_text);
    // SHA-384 yields 48 bytes, which are 96 hex digits.
    out.signature.reserve(96);
    // Runs over out.payload, so the Base64 text has to be complete by now; signing payload_text
    // itself would give a signature that does not belong to the header value.
    if (auto signed_ok = append_hmac_sha384_hex(out.signature, secret_key, out.payload); !signed_ok)
        return std::unexpected(std::move(signed_ok.error()));
    return out;
}

std::expected<BitoproSignedPayload, std::string> bitopro_sign_payload(const Json& payload,
                                                                      std::string_view secret_key) {
    return bitopro_sign_text(bitopro_payload_text(payload), secret_key);
}

// An empty value passes, and so does every byte from 0x80 up, such as those of UTF-8 letters.
bool bitopro_header_value_ok(std::string_view value) noexcept {
    for (char c : value) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20; the
        // cast keeps it at 195.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
    }
    return true;
}

std::expected<net::HttpHeaders, std::string> bitopro_auth_headers(std::string_view api_key,
                                                                  BitoproSignedPayload signed_payload) {
    // The key is the one value checked: the other two, as bitopro_sign_text makes them, are Base64
    // and hex digits, which hold no control characters.
    if (!bitopro_header_value_ok(api_key)) return std::unexpected("BitoPro API key cannot be sent as a header value");
    net::HttpHeaders headers;
    headers.add(std::string(kBitoproApiKeyHeader), std::string(api_key));
    headers.add(std::string(kBitoproPayloadHeader), std::move(signed_payload.payload));
    headers.add(std::string(kBitoproSignatureHeader), std::move(signed_payload.signature));
    return headers;
}

std::expected<net::HttpRequest, std::string> build_bitopro_signed_get(std::string_view base, std::string_view path,
                                                                      std::string_view api_key,
                                                                      std::string_view secret_key,
                                                                      std::uint64_t nonce) {
    auto signed_payload = bitopro_sign_payload(bitopro_nonce_payload("", nonce), secret_key);
    if (!signed_payload) return std::unexpected(signed_payload.error());
    auto headers = bitopro_auth_headers(api_key, std::move(*signed_payload));
    if (!headers) return std::unexpected(headers.error());
    return net::HttpRequest(net::HttpMethod::Get, fmt::format("{}{}", base, path), std::move(*headers));
}

std::expected<net::HttpRequest, std::string> build_bitopro_signed_post_text(std::string_view base,
                                                                            std::string_view path, std::string body,
                                                                            std::string_view api_key,
                                                                            std::string_view secret_key) {
    // One text: the bytes encoded into the payload are the bytes sent.
    auto signed_payload = bitopro_sign_text(body, secret_key);
    if (!signed_payload) return std::unexpected(std::move(signed_payload.error()));
    auto headers = bitopro_auth_headers(api_key, std::move(*signed_payload));
    if (!headers) return std::unexpected(std::move(headers.error()));
    headers->add("Content-Type", "application/json");
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);
    // The body is moved only here, after signing has read it; moving it earlier would sign a text
    // that is already gone.
    return net::HttpRequest(net::HttpMethod::Post, std::move(url), std::move(*headers), std::move(body));
}

std::expected<net::HttpRequest, std::string> build_bitopro_signed_post(std::string_view base, std::string_view path,
                                                                       const Json& body, std::string_view api_key,
                                                                       std::string_view secret_key) {
    return build_bitopro_signed_post_text(base, path, bitopro_payload_text(body), api_key, secret_key);
}

std::expected<Json, std::string> decode_bitopro_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

std::expected<Json, std::string> bitopro_checked_reply(std::string_view body) {
    auto reply = decode_bitopro_body(body);
    if (!reply) return std::unexpected(reply.error());
    // An array or a bare number has no member `error` to look up and is passed through as a good
    // reply.
    if (reply->is_object()) {
        if (auto it = reply->find("error"); it != reply->end() && it->is_string())
            return std::unexpected(fmt::format("BitoPro API error: {}", it->get_ref<const std::string&>()));
    }
    return std::move(*reply);
}

// The body check comes first, so the venue's own `error` text wins over the status, and a body
// that is not JSON, such as an HTML page sent with a 502, ends as a decoding error. Only a reply
// that passes is measured by its status: 400 with {"code":7} fails with the text BitoPro API
// error: {"code":7}.
std::expected<Json, std::string> bitopro_checked_post_reply(int status, std::string_view body) {
    auto reply = bitopro_checked_reply(body);
    if (!reply) return reply;
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("BitoPro API error: {}", bitopro_payload_text(*reply)));
    return reply;
}

// The strings are taken by value because the coroutine can be suspended while the request is under
// way, and views into the caller's strings might not last that long.
boost::asio::awaitable<std::expected<Json, std::string>> bitopro_signed_get(net::HttpClient client, std::string path,
                                                                            std::string api_key,
                                                                            std::string secret_key) {
    // Read for each call, right before signing, so the nonce is as recent as the request.
    auto nonce = nonce_now();
    if (!nonce) co_return std::unexpected(nonce.error());
    auto request = build_bitopro_signed_get(bitopro_rest_base(), path, api_key, secret_key, *nonce);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_checked(std::move(client), std::move(*request));
}

boost::asio::awaitable<std::expected<Json, std::string>> bitopro_signed_post(net::HttpClient client, std::string path,
                                                                             Json body, std::string api_key,
                                                                             std::string secret_key) {
    co_return co_await bitopro_signed_post_text(std::move(client), std::move(path), bitopro_payload_text(body),
                                                std::move(api_key), std::move(secret_key));
}

boost::asio::awaitable<std::expected<Json, std::string>> bitopro_signed_post_text(net::HttpClient client,
                                                                                  std::string path, std::string body,
                                                                                  std::string api_key,
                                                                                  std::string secret_key) {
    // Takes no nonce, unlike the GET: the payload is the body itself, so the caller's text must
    // already carry its timestamp.
    auto request = build_bitopro_signed_post_text(bitopro_rest_base(), path, std::move(body), api_key, secret_key);
    if (!request) co_return std::unexpected(request.error());
    co_return co_await send_checked_post(std::move(client), std::move(*request));
}

}  // namespace tolvek
