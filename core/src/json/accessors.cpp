#include "json/accessors.hpp"

#include "base/helpers.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

const std::string* string_field(const nlohmann::json& value, std::string_view field) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(field);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

double json_str_f64(const nlohmann::json& value, std::string_view field) {
    const std::string* text = string_field(value, field);
    if (text == nullptr) return 0.0;
    return parse_f64_finite(*text).value_or(0.0);
}

std::optional<std::uint64_t> json_str_u64(const nlohmann::json& value, std::string_view field) {
    const std::string* text = string_field(value, field);
    if (text == nullptr) return std::nullopt;
    return parse_u64_decimal(*text);
}

}  // namespace tolvek
