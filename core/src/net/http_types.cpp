#include "net/http_types.hpp"
#include "base/text.hpp"

#include "net/url.hpp"

namespace tolvek::net {

bool iequals(std::string_view a, std::string_view b) noexcept {
    return ascii_iequals(a, b);
}

void HttpHeaders::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

std::string_view method_name(HttpMethod method) noexcept {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Delete:
            return "DELETE";
    }
    return "GET";
}

HttpRequest HttpRequest::get(std::string url, HttpHeaders headers) {
    return HttpRequest{HttpMethod::Get, std::move(url), std::move(headers), std::nullopt, std::nullopt};
}

HttpRequest HttpRequest::del(std::string url, HttpHeaders headers) {
    return HttpRequest{HttpMethod::Delete, std::move(url), std::move(headers), std::nullopt, std::nullopt};
}

HttpRequest HttpRequest::post_json(std::string url, std::string json, HttpHeaders headers) {
    if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
    return HttpRequest{HttpMethod::Post, std::move(url), std::move(headers), std::move(json), std::nullopt};
}

HttpRequest HttpRequest::put_json(std::string url, std::string json, HttpHeaders headers) {
    if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
    return HttpRequest{HttpMethod::Put, std::move(url), std::move(headers), std::move(json), std::nullopt};
}

HttpRequest HttpRequest::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                                   HttpHeaders headers) {
    if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/x-www-form-urlencoded");
    return HttpRequest{HttpMethod::Post, std::move(url), std::move(headers), form_encode(fields), std::nullopt};
}

}  // namespace tolvek::net
