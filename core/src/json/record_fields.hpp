// How a record tells the JSON layer its fields: each field once, in declared order, with its key,
// its member and what an absent key means. Reading and writing (json/record.hpp) come from this.
//
//   struct AlertRule { std::string id; std::string name; bool enabled = true; ... };
//
//   template <>
//   struct json::Record<AlertRule> {
//       static constexpr std::string_view name = "AlertRule";   // "expected struct AlertRule"
//       static constexpr auto fields = std::tuple{
//           json::field("id", &AlertRule::id).required(),        // absent: "missing field `id`"
//           json::field("name", &AlertRule::name).required(),
//           json::field("enabled", &AlertRule::enabled),         // absent: the member's initializer
//           json::field("zone", &AlertRule::zone).when_absent("Asia/Tokyo"),  // absent: this value
//           json::field("old_key", &AlertRule::old_key).not_written(),        // read, never written
//       };
//   };
//
// Enumerations are written as names; list them in the order of the enumerators (0, 1, 2 ...):
//
//   template <>
//   struct json::EnumNames<AlertLogic> {
//       static constexpr std::array<std::string_view, 2> names{"and", "or"};
//   };
//
// This header is light on purpose: record headers include it to declare their description next to
// the struct. Code that reads or writes includes json/record.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tolvek::json {

struct NoDefault {};

template <class T, class M, class D = NoDefault>
struct Field {
    std::string_view name;
    M T::*member;
    // The value of an absent key (a value or a function giving one); NoDefault keeps the
    // member's own initializer.
    D absent_value{};
    bool is_required = false;
    bool is_written = true;

    // An absent key is an error ("missing field `{}`"; in the array form "invalid length").
    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    // Read from older files but never written.
    constexpr Field not_written() const {
        Field f = *this;
        f.is_written = false;
        return f;
    }
    template <class V>
    constexpr Field<T, M, V> when_absent(V value) const {
        return Field<T, M, V>{name, member, value, is_required, is_written};
    }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

// Specialise for each record: `name` (for "struct {name}") and `fields` (a tuple of field(...)).
template <class T>
struct Record;

// Specialise for each enumeration: `names`, one per enumerator in declared order.
template <class E>
struct EnumNames;

class Reader;

// Specialise for a value type that reads itself (a venue field given in more than one JSON form):
// `static void read(Reader& r, T& out)`, failing through the reader's fail_* members. Wherever a
// T is read (a record field, a list element, an option) this reader is used.
template <class T>
struct ValueReader;

template <class T>
concept RecordType = requires {
    Record<T>::name;
    Record<T>::fields;
};

template <class T>
concept SelfReading = requires(Reader& r, T& out) {
    ValueReader<T>::read(r, out);
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace tolvek::json
