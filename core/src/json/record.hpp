// Reading and writing of typed values by the record rules:
// - records (json/record_fields.hpp): keys matched exactly; unknown keys skipped with their value;
//   a key given twice "duplicate field `{}`"; an absent key its default, or "missing field `{}`";
//   an array holding the fields in declared order accepted in place of the object; written with
//   every field (but those marked not_written) in declared order;
// - bool, std::string, integers (range-checked: "invalid value: integer `-1`, expected u32"),
//   double (integers accepted), std::optional (null or absent = empty), std::vector,
//   types with a reader of their own (json::ValueReader, json/record_fields.hpp),
//   std::map<std::string, T> (a free-form object, written in ascending key order), and
//   enumerations written as their names.
// Errors carry " at line {} column {}" and the path of the failing member (json/reader.hpp).
//
//   auto cfg = json::read<EdgeMonitorConfig>(text);      // std::expected<T, json::ReadError>
//   if (!cfg) log(cfg.error().text());
//   std::string out = json::write(*cfg, json::Style::pretty);
#pragma once

#include <fmt/format.h>

#include <array>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/record_fields.hpp"
#include "json/writer.hpp"

namespace tolvek::json {

template <class T>
void read_value(Reader& r, T& out);
template <class T>
void write_value(Writer& w, const T& value);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class>
inline constexpr bool unsupported = false;

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

template <class Tuple, class F, std::size_t... I>
void visit_at(const Tuple& tuple, std::size_t index, F&& f, std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(tuple)), 0) : 0), ...);
}

template <class T>
constexpr auto& record_fields() {
    return Record<T>::fields;
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr auto field_names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      Record<T>::fields);
}

template <class T, class F>
void with_field(std::size_t index, F&& f) {
    visit_at(Record<T>::fields, index, std::forward<F>(f), std::make_index_sequence<field_count<T>>{});
}

// An absent key: its default, or the error `on_required` builds.
template <class T, class E>
void apply_absent(Reader& r, T& out, std::size_t index, E&& on_required) {
    with_field<T>(index, [&](const auto& f) {
        using D = std::remove_cvref_t<decltype(f.absent_value)>;
        if (f.is_required) {
            r.fail_data(on_required(f.name));
        } else if constexpr (!std::is_same_v<D, NoDefault>) {
            if constexpr (std::is_invocable_v<const D&>)
                out.*(f.member) = f.absent_value();
            else
                out.*(f.member) = f.absent_value;
        }
    });
}

template <class T>
void read_record_value(Reader& r, T& out) {
    constexpr std::size_t n = field_count<T>;
    static constexpr auto names = field_names<T>();
    static const std::string expected = fmt::format("struct {}", Record<T>::name);
    out = T{};
    auto read_field = [&](std::size_t i) { with_field<T>(i, [&](const auto& f) { read_value(r, out.*(f.member)); }); };
    r.read_record(
        expected,
        [&] {
            std::array<bool, n> seen{};
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                std::size_t i = 0;
                while (i < n && names[i] != key) ++i;
                if (i == n) {
                    r.object_colon();
                    r.push_key(key);
                    r.skip_value();
                    r.pop_path();
                    continue;
                }
                if (seen[i]) r.fail_data(fmt::format("duplicate field `{}`", names[i]));
                seen[i] = true;
                r.object_colon();
                r.push_key(key);
                read_field(i);
                r.pop_path();
            }
            for (std::size_t i = 0; i < n; ++i)
                if (!seen[i])
                    apply_absent(r, out, i,
                                 [](std::string_view name) { return fmt::format("missing field `{}`", name); });
        },
        [&] {
            bool first = true;
            for (std::size_t i = 0; i < n; ++i) {
                if (r.next_element(first)) {
                    r.push_index(i);
                    read_field(i);
                    r.pop_path();
                } else {
                    apply_absent(r, out, i, [i](std::string_view) {
                        constexpr std::size_t count = field_count<T>;
                        return fmt::format("invalid length {}, expected {} with {} element{}", i, expected, count,
                                           count == 1 ? "" : "s");
                    });
                }
            }
        });
}

// The key of field I of T in quotes, made when the program is built; `plain` when the name needs
// no escaping, so that the quoted form is the written one.
template <class T, std::size_t I>
struct FieldKey {
    static constexpr std::string_view name = std::get<I>(Record<T>::fields).name;
    static constexpr bool plain = [] {
        for (char c : name)
            if (needs_escape(c)) return false;
        return true;
    }();
    static constexpr std::array<char, name.size() + 2> quoted = [] {
        std::array<char, name.size() + 2> q{};
        q.front() = '"';
        for (std::size_t i = 0; i < name.size(); ++i) q[i + 1] = name[i];
        q.back() = '"';
        return q;
    }();
};

template <class T, std::size_t I>
void write_record_field(Writer& w, const T& value) {
    constexpr const auto& f = std::get<I>(Record<T>::fields);
    if constexpr (f.is_written) {
        using Key = FieldKey<T, I>;
        if constexpr (Key::plain)
            w.quoted_key(Key::quoted);
        else
            w.key(f.name);
        write_value(w, value.*(f.member));
    }
}

template <class T, std::size_t... I>
void write_record_fields(Writer& w, const T& value, std::index_sequence<I...>) {
    (write_record_field<T, I>(w, value), ...);
}

template <class T>
void write_record_value(Writer& w, const T& value) {
    w.begin_object();
    write_record_fields(w, value, std::make_index_sequence<field_count<T>>{});
    w.end_object();
}

}  // namespace detail

template <class T>
void read_value(Reader& r, T& out) {
    if constexpr (SelfReading<T>) {
        ValueReader<T>::read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = r.read_string();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(
            r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>()));
    } else if constexpr (std::is_same_v<T, double>) {
        out = r.read_double();
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.take_null()) {
            out.reset();
        } else {
            typename T::value_type v{};
            read_value(r, v);
            out = std::move(v);
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out.clear();
        r.read_array("a sequence", [&] {
            bool first = true;
            for (std::size_t i = 0; r.next_element(first); ++i) {
                r.push_index(i);
                typename T::value_type v{};
                read_value(r, v);
                out.push_back(std::move(v));
                r.pop_path();
            }
        });
    } else if constexpr (detail::is_text_map<T>::value) {
        out.clear();
        r.read_object("a map", [&] {
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                r.object_colon();
                r.push_key(key);
                typename T::mapped_type v{};
                read_value(r, v);
                out.insert_or_assign(key, std::move(v));  // a repeated key: the later value
                r.pop_path();
            }
        });
    } else if constexpr (NamedEnum<T>) {
        const auto& names = EnumNames<T>::names;
        out = static_cast<T>(r.read_variant(names.data(), names.size()));
    } else if constexpr (RecordType<T>) {
        detail::read_record_value(r, out);
    } else {
        static_assert(detail::unsupported<T>, "this type has no JSON form");
    }
}

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.bool_value(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string_value(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.uint_value(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.int_value(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.double_value(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value)
            write_value(w, *value);
        else
            w.null_value();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& v : value) write_value(w, v);
        w.end_array();
    } else if constexpr (detail::is_text_map<T>::value) {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            write_value(w, v);
        }
        w.end_object();
    } else if constexpr (NamedEnum<T>) {
        w.string_value(enum_name(value));
    } else if constexpr (RecordType<T>) {
        detail::write_record_value(w, value);
    } else {
        static_assert(detail::unsupported<T>, "this type has no JSON form");
    }
}

// Reads one whole JSON text as a T; only whitespace may follow the value.
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
    T value{};
    Reader r(text);
    if (auto err = r.run([&] {
            read_value(r, value);
            r.end();
        }))
        return std::unexpected(std::move(*err));
    return value;
}

template <class T>
std::string write(const T& value, Style style = Style::compact) {
    Writer w(style);
    write_value(w, value);
    return w.take();
}

}  // namespace tolvek::json
