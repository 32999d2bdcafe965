// Plain HTTP request and response records shared by the client, the server core and the test kit.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::net {

bool iequals(std::string_view a, std::string_view b) noexcept;

// Header lines in arrival order; names are compared without regard to case.
class HttpHeaders {
public:
    using Item = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Item> items) : items_(items) {}

    void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every line of that name with one line.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of the name.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<Item> items_;
};

enum class HttpMethod { Get, Post, Put, Delete };
std::string_view method_name(HttpMethod method) noexcept;

// Has constructors on purpose: g++ 12 mis-destroys aggregate temporaries written inside a co_await
// expression (`co_await client.send(HttpRequest{...})`).
struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(HttpMethod m, std::string u, HttpHeaders h = {}, std::optional<std::string> b = std::nullopt,
                std::optional<std::chrono::milliseconds> t = std::nullopt)
        : method(m), url(std::move(u)), headers(std::move(h)), body(std::move(b)), timeout(t) {}

    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;
    // None: the request has no body. A present empty body is sent with "Content-Length: 0".
    std::optional<std::string> body;
    // Overrides the client's time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Follow http and https redirects (at most 10). Only for requests without credentials (public
    // pages): a redirect to another host would receive every header and the body again. Signed
    // requests never set it, so a redirect reaches them as the answer it is.
    bool follow_redirects = false;

    static HttpRequest get(std::string url, HttpHeaders headers = {});
    static HttpRequest del(std::string url, HttpHeaders headers = {});
    // The body with "Content-Type: application/json".
    static HttpRequest post_json(std::string url, std::string json, HttpHeaders headers = {});
    static HttpRequest put_json(std::string url, std::string json, HttpHeaders headers = {});
    // The pairs form-encoded with "Content-Type: application/x-www-form-urlencoded".
    static HttpRequest post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                                 HttpHeaders headers = {});
};

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(int s, std::string r = {}, HttpHeaders h = {}, std::string b = {})
        : status(s), reason(std::move(r)), headers(std::move(h)), body(std::move(b)) {}

    int status = 0;
    std::string reason;  // reason phrase of the status line ("OK"); may be empty
    HttpHeaders headers;
    std::string body;

    bool ok() const { return status >= 200 && status <= 299; }
};

// A transport failure (no connection, TLS, time-out) is the error; any HTTP status is a response.
using HttpResult = std::expected<HttpResponse, std::string>;

}  // namespace tolvek::net
