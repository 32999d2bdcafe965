// Helpers for reading stream frames with simdjson on-demand: a reusable padded copy of the frame
// and readers of numbers that venues send as JSON text. Include only from .cpp files of stream
// handlers (simdjson is a heavy header).
#pragma once

#include "base/helpers.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::frame_json {

namespace od = simdjson::ondemand;

// simdjson reads a little past the end of its input; frames are copied into one buffer that has
// that room, reused from frame to frame so that a steady stream allocates nothing.
class PaddedBuffer {
public:
    simdjson::padded_string_view view(std::string_view text) {
        const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
        if (buffer_.size() < need) buffer_.resize(need);
        if (!text.empty()) std::memcpy(buffer_.data(), text.data(), text.size());
        return simdjson::padded_string_view(buffer_.data(), text.size(), buffer_.size());
    }

private:
    std::string buffer_;
};

// A frame that is already followed by simdjson's padding (the stream kit hands every frame so,
// stream::kFramePadding readable bytes), parsed where it lies.
inline simdjson::padded_string_view in_place(std::string_view padded_text) noexcept {
    return simdjson::padded_string_view(padded_text.data(), padded_text.size(),
                                        padded_text.size() + simdjson::SIMDJSON_PADDING);
}

// The key of an object member: the frame's own bytes when the key holds no escape (the usual case,
// no copy), else its unescaped text.
inline simdjson::error_code member_key(od::field& field, std::string_view& key) noexcept {
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"') {
        if (*end == '\\') return field.unescaped_key().get(key);
        ++end;
    }
    key = std::string_view(start, static_cast<std::size_t>(end - start));
    return simdjson::SUCCESS;
}

// Whether a member key or a text equals a literal: the length first, then the bytes with a size
// known at compile time, so that the comparison is a few inline loads and compares rather than a
// library call (a handler compares each member's key with several literals on every frame).
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view text, const char (&literal)[N]) noexcept {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// One member of an object being iterated, in place: `for (auto item : object) { od::field* f;
// std::string_view key; if (auto e = next_member(item, f, key)) return e; ... f->value() ... }`.
// The field is not copied out of the iteration step: the copy of that small struct right after
// simdjson wrote it costs a store-forwarding stall on every member.
inline simdjson::error_code next_member(simdjson::simdjson_result<od::field>& item, od::field*& field,
                                        std::string_view& key) noexcept {
    if (auto error = item.error()) return error;
    field = &item.value_unsafe();
    return member_key(*field, key);
}

namespace detail {

// The iterator inside an object, to ask whether its document has already failed and whether the
// object stands at its first member; simdjson keeps both out of the object's public interface.
struct ObjectIterator : od::object {
    static const od::value_iterator& of(const od::object& object) noexcept {
        constexpr od::value_iterator od::object::* iterator = &ObjectIterator::iter;
        return object.*iterator;
    }
};

// The rest of a lookup whose forward search reached the end of the object: once more from the
// first member. Out of line: frames seldom need it, and the lookups stay small where they are used.
[[gnu::noinline, gnu::cold]] inline simdjson::simdjson_result<od::value> field_from_first(od::object& object,
                                                                                       std::string_view key) noexcept {
    bool has_members = false;
    if (auto error = object.reset().get(has_members)) return error;
    if (!has_members) return simdjson::NO_SUCH_FIELD;
    return object.find_field(key);
}

}  // namespace detail

// The member `key` of an object wherever it stands among the members, as simdjson's
// find_field_unordered finds it, but read only by checked forward searches: the search goes on from
// where the last lookup left the object and, when it reaches the end, once more from the first
// member. (simdjson's own unordered search re-reads the members before its starting point without
// checking them, assuming them well-formed; a malformed frame there is undefined behaviour.) Lookups
// in the members' own order cost one forward step each. A document that has already failed to read
// gives its error: simdjson drops its parser then, and a restarted search would read through it.
[[gnu::always_inline]] inline simdjson::simdjson_result<od::value> field(od::object& object,
                                                                         std::string_view key) noexcept {
    const od::value_iterator& iterator = detail::ObjectIterator::of(object);
    if (auto error = iterator.error()) [[unlikely]]
        return error;
    const bool from_first = iterator.at_first_field();
    auto found = object.find_field(key);
    if (from_first || found.error() != simdjson::NO_SUCH_FIELD) [[likely]]
        return found;
    return detail::field_from_first(object, key);
}

// A JSON string as text; none for any other JSON type.
template <class Value>
std::optional<std::string_view> text(Value&& value) {
    std::string_view t;
    if (value.get_string().get(t) != simdjson::SUCCESS) return std::nullopt;
    return t;
}

// A JSON string holding a finite decimal number; none for any other JSON type, unparsable text,
// "inf" / "nan" and numbers beyond the double range.
template <class Value>
std::optional<double> text_f64(Value&& value) {
    const auto t = text(value);
    if (!t) return std::nullopt;
    return parse_f64_finite(*t);
}

// As text_f64, with 0 for anything that is not numeric text.
template <class Value>
double text_f64_or_zero(Value&& value) {
    return text_f64(value).value_or(0.0);
}

// A JSON string of decimal digits (optional leading "+") read as an unsigned integer.
template <class Value>
std::optional<std::uint64_t> text_u64(Value&& value) {
    const auto t = text(value);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

// Errors that only mean "absent or of another type"; every other error means the frame is not
// valid JSON and is dropped as a whole.
inline bool is_absent(simdjson::error_code error) noexcept {
    return error == simdjson::NO_SUCH_FIELD || error == simdjson::INCORRECT_TYPE;
}

// The event of a frame that comes either wrapped in a combined-stream envelope ({"stream": text,
// "data": event}) or bare: `data` when `stream` is a JSON text, else the whole object. False when
// the frame is not an object, or an envelope's `data` is not one.
inline bool envelope_event(od::document& doc, od::object& event) {
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return false;
    bool envelope = false;
    {
        od::value stream;
        const auto error = field(root, "stream").get(stream);
        if (error == simdjson::SUCCESS) {
            od::json_type type;
            if (stream.type().get(type) != simdjson::SUCCESS) return false;
            envelope = type == od::json_type::string;
        } else if (!is_absent(error)) {
            return false;
        }
    }
    if (envelope) return field(root, "data").get_object().get(event) == simdjson::SUCCESS;
    // A bare event: the search for `stream` went through it, so start it over.
    bool empty = false;
    if (root.reset().get(empty) != simdjson::SUCCESS) return false;
    event = root;
    return true;
}

}  // namespace tolvek::frame_json
