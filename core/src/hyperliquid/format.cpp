#include "hyperliquid/format.hpp"

#include "base/helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>
#include <vector>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kMaxDecimals = 65535;

// Plain decimal text with exactly `decimals` digits after the point, correctly rounded from the
// binary value (an exact tie goes to the even digit).
std::string fixed(double value, std::uint32_t decimals) {
    decimals = std::min(decimals, kMaxDecimals);
    std::vector<char> buf(decimals + 400);
    auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, static_cast<int>(decimals));
    return std::string(buf.data(), res.ptr);
}

std::string strip_zeros(std::string text) {
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

// Decimals of the five-significant-figure rule.
std::uint32_t price_decimals(double price) {
    const double lg = std::floor(std::log10(std::fabs(price)));
    std::int64_t e = 0;
    if (!std::isnan(lg))
        e = lg >= static_cast<double>(INT_MAX)   ? INT_MAX
            : lg <= static_cast<double>(INT_MIN) ? INT_MIN
                                                 : static_cast<std::int64_t>(lg);
    const std::int64_t d = 4 - e;
    return d <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(d, kMaxDecimals));
}

// A non-negative JSON integer (text, negative and fractional numbers do not count).
std::optional<std::uint64_t> json_uint(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint32_t> decimals_of(const Json& entry) {
    auto it = entry.find("szDecimals");
    if (it == entry.end()) return std::nullopt;
    auto n = json_uint(*it);
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool name_is(const Json& entry, std::string_view coin) {
    if (!entry.is_object()) return false;
    auto it = entry.find("name");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == coin;
}

const Json* first_named(const Json& list, std::string_view coin) {
    if (!list.is_array()) return nullptr;
    for (const auto& entry : list) {
        if (name_is(entry, coin)) return &entry;
    }
    return nullptr;
}

const Json* member_array(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

// Token position and pair number of the coin's USDC pair.
std::optional<std::uint64_t> spot_pair_number(const Json& spot_meta, std::string_view coin) {
    const Json* universe = member_array(spot_meta, "universe");
    if (universe == nullptr) return std::nullopt;
    auto token = hyperliquid_spot_token_index(spot_meta, coin);
    if (!token) return std::nullopt;
    auto pair = find_hyperliquid_spot_pair(*universe, *token);
    if (!pair) return std::nullopt;
    return hyperliquid_spot_pair_number(pair->second, pair->first);
}

}  // namespace

std::string format_hyperliquid_price(double price) {
    if (price == 0.0) return "0";
    return strip_zeros(fixed(price, price_decimals(price)));
}

std::string format_hyperliquid_price(double price, std::uint32_t max_decimals) {
    if (price == 0.0) return "0";
    const std::uint32_t d = price_decimals(price);
    std::string text = fixed(price, d);
    if (d > max_decimals) {
        // Round the five-figure value once more, as the venue's own clients do.
        double rounded = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), rounded);
        text = fixed(rounded, max_decimals);
    }
    return strip_zeros(std::move(text));
}

std::uint32_t hyperliquid_max_price_decimals(std::uint32_t sz_decimals, bool spot) {
    const std::uint32_t limit = spot ? 8 : 6;
    return sz_decimals >= limit ? 0 : limit - sz_decimals;
}

std::string format_hyperliquid_size(double size, std::uint32_t decimals) {
    return strip_zeros(fixed(size, decimals));
}

std::optional<std::size_t> hyperliquid_asset_index(const Json& universe, std::string_view coin) {
    if (!universe.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < universe.size(); ++i) {
        if (name_is(universe[i], coin)) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> hyperliquid_sz_decimals(const Json& universe, std::string_view coin) {
    const Json* entry = first_named(universe, coin);
    if (entry == nullptr) return std::nullopt;
    return decimals_of(*entry);
}

std::optional<std::string> resolve_hyperliquid_spot_token(const Json& tokens, std::string_view coin) {
    if (first_named(tokens, coin) != nullptr) return std::string(coin);
    const std::string wrapped = "U" + std::string(coin);
    if (first_named(tokens, wrapped) != nullptr) return wrapped;
    return std::nullopt;
}

std::optional<std::size_t> hyperliquid_spot_token_index(const Json& spot_meta, std::string_view coin) {
    const Json* tokens = member_array(spot_meta, "tokens");
    if (tokens == nullptr) return std::nullopt;
    auto name = resolve_hyperliquid_spot_token(*tokens, coin);
    if (!name) return std::nullopt;
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        if (name_is((*tokens)[i], *name)) return i;
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::string>> find_hyperliquid_spot_pair(const Json& universe, std::size_t token) {
    if (!universe.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& pair = universe[i];
        const Json* tokens = member_array(pair, "tokens");
        if (tokens == nullptr || tokens->size() < 2) continue;
        const auto base = json_uint((*tokens)[0]);
        const auto quote = json_uint((*tokens)[1]);
        if (!base || *base != token || !quote || *quote != 0) continue;
        auto name = pair.find("name");
        return std::pair<std::size_t, std::string>(
            i, name != pair.end() && name->is_string() ? name->get<std::string>() : std::string());
    }
    return std::nullopt;
}

std::uint64_t hyperliquid_spot_pair_number(std::string_view pair_name, std::size_t pair_position) {
    if (pair_name.starts_with('@')) {
        if (auto n = parse_u64_decimal(pair_name.substr(1))) return *n;
    }
    return pair_position;
}

std::optional<std::uint64_t> hyperliquid_spot_asset_id(const Json& spot_meta, std::string_view coin) {
    auto n = spot_pair_number(spot_meta, coin);
    if (!n || *n > UINT64_MAX - 10000) return std::nullopt;
    return 10000 + *n;
}

std::optional<std::string> hyperliquid_spot_coin(const Json& spot_meta, std::string_view coin) {
    auto n = spot_pair_number(spot_meta, coin);
    if (!n) return std::nullopt;
    return fmt::format("@{}", *n);
}

std::optional<std::uint32_t> hyperliquid_spot_sz_decimals(const Json& spot_meta, std::string_view coin) {
    const Json* tokens = member_array(spot_meta, "tokens");
    if (tokens == nullptr) return std::nullopt;
    auto name = resolve_hyperliquid_spot_token(*tokens, coin);
    if (!name) return std::nullopt;
    const Json* entry = first_named(*tokens, *name);
    if (entry == nullptr) return std::nullopt;
    return decimals_of(*entry);
}

}  // namespace tolvek
