// One pass over the members of a Binance market event (book ticker or mark-price update), shared by
// the USD-M and spot stream handlers. Include only from their .cpp files (simdjson is a heavy header).
#pragma once

#include "base/helpers.hpp"
#include "exchange/frame_json.hpp"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek::binance_frames {

namespace od = simdjson::ondemand;

// A JSON number or a string holding a decimal number; 0 for anything else. A getter that finds
// another type leaves the value unread, so the second one can still take it.
static inline double binance_number_or_text(od::value& value) {
    if (const auto text = frame_json::text(value)) return parse_f64_finite(*text).value_or(0.0);
    double number = 0.0;
    return value.get_double().get(number) == simdjson::SUCCESS ? number : 0.0;
}

// A non-negative JSON integer or a string of decimal digits; none for anything else.
static inline std::optional<std::uint64_t> binance_time_value(od::value& value) {
    std::uint64_t number = 0;
    if (value.get_uint64().get(number) == simdjson::SUCCESS) return number;
    if (const auto text = frame_json::text(value)) return parse_u64_decimal(*text);
    return std::nullopt;
}

// Every member a book ticker or a mark-price update carries, gathered in one pass over the event
// (all keys are one character long); which of them count is decided by `e` afterwards. Once `e` has
// been read (the venue sends it first), the members only the other kind uses are skipped unread. A
// reader of book tickers alone (the spot stream) starts with the kind known, and `e` is then not
// looked at.
struct BinanceEventMembers {
    static BinanceEventMembers book_ticker_only() {
        BinanceEventMembers members;
        members.kind_known = true;
        members.fixed_kind = true;
        return members;
    }
    bool mark_update = false;
    bool kind_known = false;
    bool fixed_kind = false;
    std::optional<std::string_view> symbol;
    double b = 0.0, B = 0.0, a = 0.0, A = 0.0;  // text only
    double p = 0.0, i = 0.0, r = 0.0;           // number or text
    std::optional<std::uint64_t> T, E;
};

// Internal linkage, as each handler's own copy: the compiler then folds it into its single caller
// on the per-frame path.
static inline simdjson::error_code read_binance_event(od::object event, BinanceEventMembers& out) {
    for (auto item : event) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        if (key.size() != 1) continue;
        od::value& value = field.value();
        switch (key[0]) {
            case 'e':
                if (out.fixed_kind) break;
                if (const auto kind = frame_json::text(value))
                    out.mark_update = frame_json::is(*kind, "markPriceUpdate");
                else
                    out.mark_update = false;
                out.kind_known = true;
                break;
            case 's':
                out.symbol = frame_json::text(value);
                break;
            case 'b':
                if (out.kind_known && out.mark_update) break;
                out.b = frame_json::text_f64_or_zero(value);
                break;
            case 'B':
                if (out.kind_known && out.mark_update) break;
                out.B = frame_json::text_f64_or_zero(value);
                break;
            case 'a':
                if (out.kind_known && out.mark_update) break;
                out.a = frame_json::text_f64_or_zero(value);
                break;
            case 'A':
                if (out.kind_known && out.mark_update) break;
                out.A = frame_json::text_f64_or_zero(value);
                break;
            case 'p':
                if (out.kind_known && !out.mark_update) break;
                out.p = binance_number_or_text(value);
                break;
            case 'i':
                if (out.kind_known && !out.mark_update) break;
                out.i = binance_number_or_text(value);
                break;
            case 'r':
                if (out.kind_known && !out.mark_update) break;
                out.r = binance_number_or_text(value);
                break;
            case 'T':
                if (out.kind_known && !out.mark_update) break;
                out.T = binance_time_value(value);
                break;
            case 'E':
                if (out.kind_known && !out.mark_update) break;
                out.E = binance_time_value(value);
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

}  // namespace tolvek::binance_frames
