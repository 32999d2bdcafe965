#include "exchange/public_rest.hpp"

#include "net/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string public_query_url(std::string_view base, std::string_view path, const QueryParams& pairs) {
    std::string url;
    url.reserve(base.size() + path.size() + 16 * pairs.size());
    url.append(base).append(path);
    char separator = '?';
    for (const auto& [key, value] : pairs) {
        url.push_back(separator);
        url.append(net::percent_encode(key)).push_back('=');
        url.append(net::percent_encode(value));
        separator = '&';
    }
    return url;
}

std::expected<Json, std::string> decode_public_body(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
}

boost::asio::awaitable<std::expected<Json, std::string>> public_json_request(net::HttpClient client,
                                                                             net::HttpRequest request) {
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_public_body(answer->body);
}

const Json& json_member(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

const Json& json_first(const Json& object, std::string_view key) {
    static const Json null_value;
    const Json& list = json_member(object, key);
    return list.is_array() && !list.empty() ? list.front() : null_value;
}

std::optional<double> json_number(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<std::uint64_t> json_unsigned(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string_view> json_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

std::expected<double, std::string> parse_required_decimal(std::string_view text) {
    const auto value = parse_f64_finite(text);
    if (!value) return std::unexpected(std::string("invalid float literal"));
    return *value;
}

void sort_newest_first(std::vector<FundingSettlement>& list) {
    std::stable_sort(list.begin(), list.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms > b.settlement_ms;
    });
}

std::string json_written(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvek
