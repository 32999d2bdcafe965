/*
 * Builds, signs and sends CoinW REST requests and turns each answer into checked JSON or an error
 * text. A signed call takes one timestamp, forms its query or body text once, signs timestamp,
 * method, path and that text, and sends the same pieces, because a single differing byte would
 * spoil the signature. Answers pass through decoding and then the envelope check, and the first
 * failure is returned. The number readers rest on one member lookup and give 0 for what they
 * cannot read. Between calls only a per-thread signing buffer and a constant null value are kept.
 */
#include "coinw/rest.hpp"

#include "base/clock.hpp"
#include "base/sign_text.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// Compares by hand rather than with std::isspace, which depends on the locale and is undefined for
// negative char values, as bytes above 127 can be.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads the body and checks the envelope of one answer.
std::expected<Json, std::string> checked_answer(const net::HttpResult& response, std::string_view path) {
    if (!response) return std::unexpected(response.error());
    auto answer = decode_coinw_body(response->body);
    if (!answer) return std::unexpected(answer.error());
    // JSON of any shape gets this far: an array or a bare number has no code member, counts as
    // code -1 and so becomes an error.
    auto checked = check_coinw_response(*answer, path);
    if (!checked) return std::unexpected(checked.error());
    // The move is needed because *answer is not a plain local name; without it the whole JSON tree
    // would be copied.
    return std::move(*answer);
}

// The envelope code: a JSON integer, or a JSON text of a signed integer; -1 for anything else.
std::int64_t envelope_code(const Json& answer) {
    const Json& code = coinw_member(answer, "code");
    if (code.is_number_integer()) {
        // is_number_integer also holds for unsigned values, which is how the parser stores
        // non-negative literals. They are range-checked first, since 9223372036854775808 would
        // turn negative in a plain cast.
        if (code.is_number_unsigned()) {
            const auto value = code.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
            return static_cast<std::int64_t>(value);
        }
        return code.get<std::int64_t>();
    }
    // "0" and "+0" both count as success here, while an empty or non-numeric text becomes -1.
    if (code.is_string()) return parse_coinw_i64_text(code.get_ref<const std::string&>()).value_or(-1);
    return -1;
}

}  // namespace

std::string coinw_rest_base() {
    return net::endpoints::base(kCoinwRestEndpoint);
}

// Keys are written as they stand, so callers must pass keys that need no encoding. The pairs
// symbol = "BTC" and note = "a&b" give "symbol=BTC&note=a%26b".
std::string coinw_query_string(const QueryParams& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        if (!text.empty()) text += '&';
        text += key;
        text += '=';
        text += net::percent_encode(value);
    }
    return text;
}

std::string coinw_timestamp() {
    return std::to_string(now_ms());
}

std::expected<std::string, std::string> coinw_sign(std::string_view secret_key, std::string_view prehash) {
    std::string signature;
    // HMAC-SHA256 yields 32 bytes, and Base64 writes 4 characters for each started group of 3: 11
    // groups, 44 characters.
    signature.reserve(44);
    if (auto signed_ok = append_hmac_sha256_base64(signature, secret_key, prehash); !signed_ok)
        return std::unexpected(std::move(signed_ok.error()));
    return signature;
}

// The "?" appears under the same condition as in coinw_get_url, and the two must stay in step, or
// the signed text differs from the one requested. Timestamp "1000", path "/p" and query "a=1" give
// "1000GET/p?a=1".
std::string coinw_get_prehash(std::string_view timestamp, std::string_view path, std::string_view query) {
    if (query.empty()) return fmt::format("{}GET{}", timestamp, path);
    return fmt::format("{}GET{}?{}", timestamp, path, query);
}

// build_coinw_signed_body writes the same sequence itself, so a change of order or content has to
// be made in both places.
std::string coinw_body_prehash(std::string_view timestamp, net::HttpMethod method, std::string_view path,
                               std::string_view body) {
    return fmt::format("{}{}{}{}", timestamp, net::method_name(method), path, body);
}

std::string coinw_get_url(std::string_view base, std::string_view path, std::string_view query) {
    if (query.empty()) return fmt::format("{}{}", base, path);
    return fmt::format("{}{}?{}", base, path, query);
}

net::HttpHeaders coinw_signed_headers(std::string_view signature, std::string_view api_key,
                                      std::string_view timestamp) {
    net::HttpHeaders headers;
    headers.add("sign", std::string(signature));
    headers.add("api_key", std::string(api_key));
    headers.add("timestamp", std::string(timestamp));
    return headers;
}

// The timestamp is a parameter because the pre-hash and the header must hold the same digits; two
// separate clock reads could differ by a millisecond and void the signature.
std::expected<net::HttpRequest, std::string> build_coinw_signed_get(std::string_view base, std::string_view path,
                                                                    const QueryParams& pairs, std::string_view api_key,
                                                                    std::string_view secret_key,
                                                                    std::string_view timestamp) {
    const std::string query = coinw_query_string(pairs);
    auto signature = coinw_sign(secret_key, coinw_get_prehash(timestamp, path, query));
    if (!signature) return std::unexpected(signature.error());
    return net::HttpRequest(net::HttpMethod::Get, coinw_get_url(base, path, query),
                            coinw_signed_headers(*signature, api_key, timestamp));
}

std::expected<net::HttpRequest, std::string> build_coinw_signed_body(net::HttpMethod method, std::string_view base,
                                                                     std::string_view path, std::string body,
                                                                     std::string_view api_key,
                                                                     std::string_view secret_key,
                                                                     std::string_view timestamp) {
    // The bytes of coinw_body_prehash, in one buffer per thread that keeps its room between
    // requests; the signature moves into its header line.
    thread_local std::string prehash;
    const std::string_view method_text = net::method_name(method);
    // Clearing keeps the capacity for the next request. Sharing the buffer among coroutines of one
    // thread works because nothing in this function suspends between filling and signing it.
    prehash.clear();
    prehash.reserve(timestamp.size() + method_text.size() + path.size() + body.size());
    prehash.append(timestamp).append(method_text).append(path).append(body);
    auto signature = coinw_sign(secret_key, prehash);
    if (!signature) return std::unexpected(std::move(signature.error()));

    net::HttpHeaders headers;
    // These three headers match coinw_signed_headers in name and order; they are added by hand so
    // that the signature can be moved instead of copied.
    headers.add("sign", std::move(*signature));
    headers.add("api_key", std::string(api_key));
    headers.add("timestamp", std::string(timestamp));
    headers.add("Content-type", "application/json");
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);
    // The body may be moved only now, after the pre-hash has taken its bytes. It is sent without
    // being written out again, so it stays identical to the signed text.
    return net::HttpRequest(method, std::move(url), std::move(headers), std::move(body));
}

std::string coinw_body_text(const Json& body) {
    // nlohmann's objects keep their keys sorted, so dump() writes them in byte order. Text that is
    // not valid UTF-8 is replaced rather than thrown on: the text written is the text signed.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> check_coinw_response(const Json& answer, std::string_view context) {
    const std::int64_t code = envelope_code(answer);
    if (code == 0) return {};
    std::string message = "unknown error";
    // The type decides, not the presence: a null or numeric msg falls through to message, while an
    // empty text still counts as msg. For path "/p", code "9", a null msg and message "busy" the
    // result is "CoinW /p error: code=9 msg=busy".
    if (const Json& msg = coinw_member(answer, "msg"); msg.is_string()) {
        message = msg.get<std::string>();
    } else if (const Json& alt = coinw_member(answer, "message"); alt.is_string()) {
        message = alt.get<std::string>();
    }
    return std::unexpected(fmt::format("CoinW {} error: code={} msg={}", context, code, message));
}

// The parser reports failure by throwing, an empty body included; the exception stops here so that
// callers deal with returned errors alone.
std::expected<Json, std::string> decode_coinw_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

void coinw_instrument_name_into(std::string_view symbol, std::string& name) {
    while (!symbol.empty() && is_blank(symbol.front())) symbol.remove_prefix(1);
    while (!symbol.empty() && is_blank(symbol.back())) symbol.remove_suffix(1);
    // Cutting before the first "-" and then before the first "_" is cutting before the first of
    // the two.
    std::size_t end = 0;
    while (end < symbol.size() && symbol[end] != '-' && symbol[end] != '_') ++end;
    name.assign(symbol.data(), end);  // one copy, then upper-cased in place
    // Only ASCII letters change, whatever the locale. This has to precede the suffix test below,
    // which compares with upper-case quotes.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Each quote is tried once, in this order: "BTCUSDCUSDT" loses both and becomes "BTC", while
    // "BTCUSDTUSDC" loses only the last and stays "BTCUSDT".
    for (std::string_view quote : {"USDT", "USDC"})
        if (name.size() > quote.size() && name.ends_with(quote)) name.resize(name.size() - quote.size());
}

std::string coinw_instrument_name(std::string_view symbol) {
    std::string name;
    coinw_instrument_name_into(symbol, name);
    return name;
}

const Json& coinw_member(const Json& object, std::string_view key) {
    // Static because a reference to it is returned. Otherwise the result points into the object
    // passed in, so that object must outlive its use; a temporary will not do.
    static const Json kNull;
    if (!object.is_object()) return kNull;
    // Looks up with find because operator[] on a const object is undefined for an absent key. A
    // member that is present but null looks the same to callers as an absent one.
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

double coinw_value_f64(const Json& value) {
    if (value.is_number()) return value.get<double>();
    // Callers cannot tell a real zero from an unreadable value: both arrive as 0.0.
    if (value.is_string()) return parse_f64_finite(value.get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

std::int64_t coinw_value_i64(const Json& value) {
    // Tested before the signed branch, which would accept unsigned values too and wrap the large
    // ones. Beyond the signed range the result is 0, not a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) return parse_coinw_i64_text(value.get_ref<const std::string&>()).value_or(0);
    return 0;
}

std::uint64_t coinw_value_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // A negative number becomes 0; cast directly, -3 would read as 18446744073709551613.
        return number < 0 ? 0 : static_cast<std::uint64_t>(number);
    }
    if (value.is_string()) return parse_u64_decimal(value.get_ref<const std::string&>()).value_or(0);
    return 0;
}

double coinw_f64(const Json& object, std::string_view key) {
    return coinw_value_f64(coinw_member(object, key));
}

std::int64_t coinw_i64(const Json& object, std::string_view key) {
    return coinw_value_i64(coinw_member(object, key));
}

std::uint64_t coinw_u64(const Json& object, std::string_view key) {
    return coinw_value_u64(coinw_member(object, key));
}

std::optional<std::int64_t> parse_coinw_i64_text(std::string_view text) noexcept {
    // from_chars takes a leading "-" but no "+", so the plus is removed by hand. Without the check
    // that follows, "+-5" would then be read as -5. A lone "+" leaves an empty text and is
    // refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-5" is no number.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    // from_chars stops at the first character that does not fit: for "3.5" it reads 3 and leaves
    // end at the ".", so the end is compared as well. A value out of range, such as
    // "9223372036854775808", sets the error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// All parameters are values because the coroutine outlives the call expression that made it; path
// in particular is needed again after the answer has come.
boost::asio::awaitable<std::expected<Json, std::string>> coinw_public_get(
    net::HttpClient client, std::string path, QueryParams pairs, std::optional<std::chrono::milliseconds> timeout) {
    net::HttpRequest request(net::HttpMethod::Get, coinw_get_url(coinw_rest_base(), path, coinw_query_string(pairs)),
                             {}, std::nullopt, timeout);
    net::HttpResult response = co_await client.send(std::move(request));
    co_return checked_answer(response, path);
}

boost::asio::awaitable<std::expected<Json, std::string>> coinw_signed_get(net::HttpClient client, std::string path,
                                                                          QueryParams pairs, std::string api_key,
                                                                          std::string secret_key) {
    // An asio awaitable starts only when awaited, so the timestamp is taken just before sending
    // and does not age while the awaitable lies unused.
    const std::string timestamp = coinw_timestamp();
    auto request = build_coinw_signed_get(coinw_rest_base(), path, pairs, api_key, secret_key, timestamp);
    if (!request) co_return std::unexpected(request.error());
    net::HttpResult response = co_await client.send(std::move(*request));
    co_return checked_answer(response, path);
}

boost::asio::awaitable<std::expected<Json, std::string>> coinw_signed_send(net::HttpClient client,
                                                                           net::HttpMethod method, std::string path,
                                                                           std::string body, std::string api_key,
                                                                           std::string secret_key) {
    const std::string timestamp = coinw_timestamp();
    // The body is given away to the builder, but the path is only lent, since it names the request
    // in an error text afterwards.
    auto request =
        build_coinw_signed_body(method, coinw_rest_base(), path, std::move(body), api_key, secret_key, timestamp);
    if (!request) co_return std::unexpected(request.error());
    net::HttpResult response = co_await client.send(std::move(*request));
    co_return checked_answer(response, path);
}

}  // namespace tolvek
