/*
 * Judges single request values and whole JSON bodies, giving back a refusal text or nothing. The
 * value checks look at their arguments alone and store nothing, so a handler can list them in
 * first_problem and pass the text it returns to input_refused. Numbers in a body need a separate
 * walk with Scanner, since a parsed double no longer shows how many digits were written. Scanner
 * keeps a stack of the open objects and arrays, from which it names the place of what it finds.
 */
#include "api/input_checks.hpp"

#include "base/text.hpp"
#include "exchange/exchange.hpp"
#include "http/replies.hpp"
#include "net/url.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <vector>

namespace tolvek {

namespace {

// Digits a double holds as written: any decimal of up to 17 significant digits reads back to a
// double whose shortest text has the same value to that many digits.
constexpr std::size_t kMaxSignificantDigits = 17;

// Counts from the first to the last nonzero digit, skipping sign and point. "0.00120" leaves
// "000120", with nonzero digits at 3 and 4, so the result is 2; zeros between nonzero digits do
// count.
std::size_t significant_digits(std::string_view mantissa) {
    std::string digits;
    for (char c : mantissa)
        if (c >= '0' && c <= '9') digits += c;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    const auto last = digits.find_last_not_of('0');
    return last - first + 1;
}

std::size_t significant_digits(std::uint64_t value) {
    // Zero has no last nonzero digit, so without this line the loop that strips trailing zeros
    // would not end.
    if (value == 0) return 0;
    while (value % 10 == 0) value /= 10;
    std::size_t n = 0;
    for (; value != 0; value /= 10) ++n;
    return n;
}

bool float_text_fits(double value, std::string_view text) {
    // The exponent is cut off first, or its digits would be counted too: "1.5e300" has 2
    // significant digits. Without an exponent the whole text is the mantissa.
    const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    const std::size_t digits = significant_digits(mantissa);
    if (digits == 0) return true;  // a zero, however written
    if (digits > kMaxSignificantDigits) return false;
    // The text is known to be nonzero here, so a value below DBL_MIN has lost precision or
    // vanished: 1e-310 becomes a subnormal and is refused.
    return std::isfinite(value) && std::fabs(value) >= DBL_MIN;
}

// nlohmann's SAX events over a body, with the path of the value being read.
class Scanner {
public:
    using json = nlohmann::json;

    // Filled while the events arrive. Each field is set once, so later finds do not replace the
    // first.
    BodyScan result;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool string(std::string&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool number_integer(json::number_integer_t v) {
        // Negating in unsigned arithmetic is defined even for the lowest 64-bit integer, where -v
        // would overflow. Its magnitude 9223372036854775808 has 19 significant digits and does not
        // fit.
        const std::uint64_t magnitude =
            v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return number(significant_digits(magnitude) <= kMaxSignificantDigits);
    }
    // Trailing zeros are free, so 1000000000000000000 counts as one digit and fits. Integers too
    // large for 64 bits arrive in number_float with their text instead.
    bool number_unsigned(json::number_unsigned_t v) { return number(significant_digits(v) <= kMaxSignificantDigits); }
    bool number_float(json::number_float_t v, const std::string& text) { return number(float_text_fits(v, text)); }
    bool start_object(std::size_t) {
        // The object is itself a value of its parent, so the parent's index must advance before
        // the new frame hides it.
        value();
        frames_.push_back(Frame{true, {}, -1, {}});
        return true;
    }
    bool key(std::string& k) {
        Frame& top = frames_.back();
        top.key = k;
        // The key is put in the frame before this test, so path() ends in the repeated key:
        // {"a":{"b":1,"b":2}} gives "a.b".
        if (!top.keys.insert(k).second && !result.repeated_key) result.repeated_key = path();
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        // Must come before the push: afterwards it would advance the new array's own index, and
        // its first element would be named [1].
        value();
        frames_.push_back(Frame{false, {}, -1, {}});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // One open object or array. Objects use key and keys, arrays use index.
    struct Frame {
        bool object = true;
        std::string key;
        // Starts one below the first element, because value() advances it before an element is
        // named.
        long index = -1;
        // Kept per object, so the same key in two different objects is no repeat.
        std::set<std::string> keys;
    };
    std::vector<Frame> frames_;

    // A value begins: in an array it is the next element.
    bool value() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }
    bool number(bool fits) {
        // Advances the array index first, so that path() names this number and not the element
        // before it.
        value();
        if (!fits && !result.unfit_number) result.unfit_number = path();
        return true;
    }
    // Joins the frames from the outermost in: key "a", index 1 and key "b" give "a[1].b". A value
    // outside any object or array has the empty path.
    std::string path() const {
        std::string out;
        for (const Frame& f : frames_) {
            if (f.object) {
                if (!out.empty()) out += '.';
                out += f.key;
            } else {
                out += fmt::format("[{}]", f.index);
            }
        }
        return out;
    }
};

// Compares plain ASCII ranges, independent of the locale; the bytes of a non-ASCII letter all
// fail.
bool is_symbol_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/' || c == '.' || c == ':';
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool holds_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, the bytes of multi-byte characters are negative and would pass for
        // controls below 0x20 without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // The second byte is tested only after 0xc2, since 0x80 to 0x9f also occur inside ordinary
        // characters. The pair c2 a0, a no-break space, passes.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace

net::HttpResponse input_refused(const std::string& problem) {
    return json_error(400, problem);
}

// The list is built before the call, so every check in it has already run. The order picks which
// text is shown, and no check may rely on an earlier one having passed.
InputProblem first_problem(std::initializer_list<InputProblem> problems) {
    for (const InputProblem& problem : problems)
        if (problem) return problem;
    return std::nullopt;
}

BodyScan scan_json_body(std::string_view body) {
    Scanner scanner;
    try {
        (void)nlohmann::json::sax_parse(body, &scanner);
    } catch (const std::exception&) {
        // Not JSON: the body readers refuse it with their own texts.
    }
    // A body that breaks off midway still gives what was found before the error.
    return scanner.result;
}

// Gives nothing for a body without an unfit number, which includes text that is not JSON at all,
// so passing here does not mean the body can be read.
InputProblem check_body_numbers(std::string_view body) {
    const BodyScan scan = scan_json_body(body);
    if (!scan.unfit_number) return std::nullopt;
    return fmt::format(
        "{}: the number does not fit (more than {} significant digits, or outside the range of a "
        "double)",
        *scan.unfit_number, kMaxSignificantDigits);
}

InputProblem check_tab_name(std::string_view field, std::string_view name) {
    if (utf8_length(name) > kMaxTabNameChars)
        return fmt::format("{}: longer than {} characters", field, kMaxTabNameChars);
    if (holds_control_char(name)) return fmt::format("{}: holds a control character", field);
    return std::nullopt;
}

InputProblem check_symbol(std::string_view field, std::string_view symbol) {
    for (char c : symbol)
        if (!is_symbol_char(c)) return fmt::format("{}: only letters, digits and -_/.: are allowed", field);
    // A single dot is an allowed character, so the pair needs its own test: "A.B" passes and
    // "A..B" does not.
    if (symbol.find("..") != std::string_view::npos) return fmt::format("{}: must not hold \"..\"", field);
    return std::nullopt;
}

// Control characters are not looked for, unlike in a tab name, so a memo may hold line breaks.
InputProblem check_memo(std::string_view memo) {
    if (utf8_length(memo) > kMaxMemoChars) return fmt::format("memo: longer than {} characters", kMaxMemoChars);
    return std::nullopt;
}

InputProblem check_exchange_id(std::string_view field, std::string_view id) {
    if (ExchangeType::from_id(id)) return std::nullopt;
    return fmt::format("{}: unknown exchange id", field);
}

// The comparison is exact, so "spot" in lower case is refused.
InputProblem check_product_type(std::string_view field, std::string_view type) {
    for (std::string_view known : {"USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES", "SPOT"})
        if (type == known) return std::nullopt;
    return fmt::format("{}: must be one of USDT-FUTURES, USDC-FUTURES, COIN-FUTURES, SPOT", field);
}

InputProblem check_page(std::string_view field, std::string_view page) {
    if (page == "pro" || page == "trade") return std::nullopt;
    return fmt::format("{}: must be \"pro\" or \"trade\"", field);
}

InputProblem check_non_negative(std::string_view field, double value) {
    // Infinity would pass the comparison alone, hence the finite test. Negative zero passes.
    if (std::isfinite(value) && value >= 0.0) return std::nullopt;
    return fmt::format("{}: must be a finite number of 0 or more", field);
}

InputProblem check_finite(std::string_view field, double value) {
    if (std::isfinite(value)) return std::nullopt;
    return fmt::format("{}: must be a finite number", field);
}

InputProblem check_webhook(std::string_view field, std::string_view url) {
    if (url.empty()) return std::nullopt;
    // The texts name why without the address, whose path is its token.
    if (auto checked = net::check_webhook_url(url); !checked) return fmt::format("{}: {}", field, checked.error());
    return std::nullopt;
}

InputProblem check_time_zone(std::string_view field, std::string_view zone) {
    // The trimming serves the lookup alone: the caller's text is unchanged and may still carry the
    // spaces around the name.
    const std::string_view name = trim_unicode_space(zone);
    if (name.empty()) return std::nullopt;
    // locate_zone reports an unknown name by throwing, so the catch is the ordinary way to a
    // refusal.
    try {
        (void)date::locate_zone(std::string(name));
        return std::nullopt;
    } catch (const std::exception&) {
        return fmt::format("{}: unknown time zone", field);
    }
}

}  // namespace tolvek
