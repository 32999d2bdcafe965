// Answers of the handlers: JSON and plain-text responses, and ad hoc JSON objects whose members
// are written in ascending byte order of their names.
#pragma once

#include "net/http_types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

net::HttpResponse json_response(int status, std::string body);
net::HttpResponse text_response(int status, std::string body);
// {"error": error} with the status.
net::HttpResponse json_error(int status, std::string_view error);
// A status with an empty body and no content type (201, 204, or a bare 200 / 404).
net::HttpResponse empty_response(int status);

// Whether a request path lies under /api/, where every refusal is a JSON object a client can read.
bool is_under_api(std::string_view path);
// A 4xx answer without a body gets {"error": its reason phrase in lower case} ("not found",
// "method not allowed"), keeping its status and headers; any other answer is returned as it is.
net::HttpResponse with_error_body(net::HttpResponse response);
// The same for an answer to `path`, when it lies under /api/.
net::HttpResponse with_api_error_body(std::string_view path, net::HttpResponse response);

// An object of scalar members, written compactly with its keys in ascending byte order whatever
// the order they were added in; doubles by json::format_double. A key added twice keeps the last value.
class SortedObject {
public:
    SortedObject& add(std::string key, std::string_view text);
    SortedObject& add(std::string key, const char* text) { return add(std::move(key), std::string_view(text)); }
    SortedObject& add(std::string key, bool value);
    SortedObject& add(std::string key, std::uint64_t value);
    SortedObject& add(std::string key, double value);
    std::string text() const;

private:
    using Value = std::variant<std::string, bool, std::uint64_t, double>;
    std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace tolvek
