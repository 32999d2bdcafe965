// Readers of a request's inputs into typed records, by the record rules of json/record.hpp
// (unknown keys skipped, a repeated key refused, absent keys as each record says). A refusal is
// the complete answer, plain text:
// - JSON body: no JSON content type 415 "Expected request with `Content-Type: application/json`";
//   text that is not JSON 400 "Failed to parse the request body as JSON"; JSON that does not fit
//   the record 422 "Failed to deserialize the JSON body into the target type: {detail}";
// - query string (percent-decoded, "+" as a blank; a number member may carry one leading "+"
//   written as "%2B"): a missing or ill-typed key 400
//   "Failed to deserialize query string: {detail}".
#pragma once

#include "http/replies.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvek {

// Whether the Content-Type names JSON: application/json or application/<anything>+json.
bool is_json_content_type(const net::HttpHeaders& headers);

// The query's key=value pairs, decoded, in order (a pair without "=" has an empty value).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

namespace detail {

template <class M>
struct unwrap_optional {
    using type = M;
};
template <class M>
struct unwrap_optional<std::optional<M>> {
    using type = M;
};

// Whether the text is one JSON number token.
bool is_json_number(std::string_view text);

// The query value as the JSON value of a member of type M: texts quoted; numbers and booleans
// as they are when they read as such, else quoted (so the record reader names the wrong type).
template <class M>
void append_query_value(std::string& out, const std::string& value) {
    using V = typename unwrap_optional<M>::type;
    if constexpr (std::is_same_v<V, bool>) {
        if (value == "true" || value == "false") {
            out += value;
            return;
        }
    } else if constexpr (std::is_arithmetic_v<V>) {
        // One "+" may stand before the digits ("%2B4"); a raw "+" decodes to a blank and is refused.
        std::string_view number = value;
        if (number.size() > 1 && number[0] == '+' && number[1] >= '0' && number[1] <= '9') number.remove_prefix(1);
        if (is_json_number(number)) {
            out += number;
            return;
        }
    }
    json::append_quoted(out, value);
}

template <class T>
std::string query_as_json(std::string_view query) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : query_pairs(query)) {
        std::apply(
            [&](const auto&... field) {
                (
                    [&] {
                        if (field.name != key) return;
                        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
                        if (!first) out += ',';
                        first = false;
                        json::append_quoted(out, key);
                        out += ':';
                        append_query_value<M>(out, value);
                    }(),
                    ...);
            },
            json::Record<T>::fields);
    }
    out += '}';
    return out;
}

}  // namespace detail

template <class T>
std::expected<T, net::HttpResponse> read_json_body(const net::ServerRequest& request) {
    if (!is_json_content_type(request.headers))
        return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
    auto value = json::read<T>(request.body);
    if (!value) {
        if (!value.error().is_data())
            return std::unexpected(text_response(400, "Failed to parse the request body as JSON"));
        return std::unexpected(text_response(
            422, "Failed to deserialize the JSON body into the target type: " + value.error().text_with_path()));
    }
    return std::move(*value);
}

template <class T>
std::expected<T, net::HttpResponse> read_query(const net::ServerRequest& request) {
    auto value = json::read<T>(detail::query_as_json<T>(request.query));
    if (!value)
        return std::unexpected(text_response(400, "Failed to deserialize query string: " + value.error().message));
    return std::move(*value);
}

// A route's answer: the query read into T (a refusal is the answer), then the handler's answer
// for it. `handle` takes the record and gives the awaitable answer.
template <class T, class Handle>
boost::asio::awaitable<net::HttpResponse> answer_with_query(net::ServerRequest request, Handle handle) {
    auto query = read_query<T>(request);
    if (!query) co_return std::move(query.error());
    // Called outside the co_await: g++ 12 mis-destroys aggregate temporaries inside one.
    auto answer = handle(std::move(*query));
    co_return co_await std::move(answer);
}

}  // namespace tolvek
