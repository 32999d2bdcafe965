// Checks of what a request brings in before anything of it is stored: each gives nothing when
// the value is acceptable, or the text of the refusal naming the field and why
// ("symbol_a: only letters, digits and -_/.: are allowed"), which the handler answers as 400
// {"error": text}. Values already in the configuration file are never put through these: a
// stored file keeps loading whatever it holds.
#pragma once

#include "net/http_server.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

using InputProblem = std::optional<std::string>;

// 400 {"error": problem}.
net::HttpResponse input_refused(const std::string& problem);

// The first problem of the checks, in order.
InputProblem first_problem(std::initializer_list<InputProblem> problems);

// The check of a value the request may leave out: none when it is left out.
template <class T, class Check>
InputProblem check_given(const std::optional<T>& value, Check check) {
    return value ? check(*value) : std::nullopt;
}

inline constexpr std::size_t kMaxTabNameChars = 100;
inline constexpr std::size_t kMaxMemoChars = 10000;
inline constexpr std::size_t kMaxAccountLabelChars = 100;
inline constexpr std::size_t kMaxCredentialFieldBytes = 16 * 1024;  // a PEM private key fits

// What a walk over a JSON body that reads finds. Paths are written as `a.b[2].c`.
struct BodyScan {
    // The first number that a double does not hold as written: more than 17 significant digits
    // (a 30-digit integer), or a value that is not 0 turned into 0, a subnormal or an infinity
    // (1e-400, 1e400).
    std::optional<std::string> unfit_number;
    // The first key given twice inside one object, at any depth.
    std::optional<std::string> repeated_key;
};
BodyScan scan_json_body(std::string_view body);

// The refusal of a body's first number that does not fit, if it has one.
InputProblem check_body_numbers(std::string_view body);

// A tab name: at most 100 characters, no control characters.
InputProblem check_tab_name(std::string_view field, std::string_view name);
// A symbol or token: letters, digits and -_/.: only, and no "..". The empty text passes.
InputProblem check_symbol(std::string_view field, std::string_view symbol);
// A memo: at most 10,000 characters.
InputProblem check_memo(std::string_view memo);
// A venue id that ExchangeType knows (aliases included).
InputProblem check_exchange_id(std::string_view field, std::string_view id);
// "USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES" or "SPOT".
InputProblem check_product_type(std::string_view field, std::string_view type);
// "pro" or "trade".
InputProblem check_page(std::string_view field, std::string_view page);
// A size, value or multiplier: finite and not below 0.
InputProblem check_non_negative(std::string_view field, double value);
// A threshold: finite.
InputProblem check_finite(std::string_view field, double value);
// A webhook address that net::check_webhook_url accepts; the empty text (no webhook) passes.
InputProblem check_webhook(std::string_view field, std::string_view url);
// A time zone the time-zone database knows; a blank text (the default zone) passes.
InputProblem check_time_zone(std::string_view field, std::string_view zone);

}  // namespace tolvek
