// The lenient number readers of CoinW pushes on simdjson on-demand values: JSON numbers and JSON
// texts holding numbers read alike, anything else as 0. Each gives an error only when the frame is
// not valid JSON. Include only from the CoinW handlers' .cpp files (simdjson is a heavy header).
#pragma once

#include "coinw/rest.hpp"
#include "exchange/frame_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvek::coinw_frame {

namespace od = frame_json::od;

// An error that means the frame is not JSON; a missing or differently typed member is not one.
inline simdjson::error_code real_error(simdjson::error_code error) noexcept {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

using frame_json::is;

// A JSON text read in place: the frame's own bytes when the text holds no escape (the usual case
// for types, channels and instrument names, no copy), else its unescaped text; none for any other
// JSON type.
inline std::optional<std::string_view> read_text(od::value& value) {
    const std::string_view raw = value.raw_json_token();
    if (raw.empty() || raw.front() != '"') return std::nullopt;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\\') return frame_json::text(value);
        if (raw[i] == '"') return raw.substr(1, i - 1);
    }
    return std::nullopt;
}

// A JSON number, or a JSON text holding a decimal number; 0 for anything else.
inline simdjson::error_code read_f64(od::value& value, double& out) {
    out = 0.0;
    od::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == od::json_type::number) return real_error(value.get_double().get(out));
    if (type == od::json_type::string) {
        std::string_view text;
        if (auto error = value.get_string().get(text)) return error;
        out = parse_f64_decimal(text).value_or(0.0);
    }
    return simdjson::SUCCESS;
}

// The kind of a JSON number; integers beyond 64 bits count as fractions (both read as 0).
inline od::number_type number_kind(od::value& value) {
    od::number_type kind;
    if (value.get_number_type().get(kind)) return od::number_type::floating_point_number;
    return kind;
}

// A non-negative JSON integer, or a JSON text of decimal digits; 0 for anything else.
inline simdjson::error_code read_u64(od::value& value, std::uint64_t& out) {
    out = 0;
    od::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == od::json_type::string) {
        std::string_view text;
        if (auto error = value.get_string().get(text)) return error;
        out = parse_u64_decimal(text).value_or(0);
        return simdjson::SUCCESS;
    }
    if (type != od::json_type::number) return simdjson::SUCCESS;
    const od::number_type kind = number_kind(value);
    if (kind == od::number_type::unsigned_integer) return real_error(value.get_uint64().get(out));
    if (kind == od::number_type::signed_integer) {
        std::int64_t signed_value = 0;
        if (auto error = value.get_int64().get(signed_value)) return real_error(error);
        out = signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
    }
    return simdjson::SUCCESS;
}

// A JSON integer within the signed range, or a JSON text of a signed decimal integer; else 0.
inline simdjson::error_code read_i64(od::value& value, std::int64_t& out) {
    out = 0;
    od::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == od::json_type::string) {
        std::string_view text;
        if (auto error = value.get_string().get(text)) return error;
        out = parse_coinw_i64_text(text).value_or(0);
        return simdjson::SUCCESS;
    }
    if (type != od::json_type::number) return simdjson::SUCCESS;
    const od::number_type kind = number_kind(value);
    if (kind == od::number_type::signed_integer) return real_error(value.get_int64().get(out));
    return simdjson::SUCCESS;  // fractions and integers beyond the signed range read as 0
}

}  // namespace tolvek::coinw_frame
