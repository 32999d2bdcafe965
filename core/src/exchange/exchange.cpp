/*
 * Keeps one constant row of names per venue and answers name lookups from it, by position for a
 * known venue and by linear scan for an incoming id. Several texts can lead to the same venue,
 * while a venue gives back a single id. The symbol helpers work on text alone: token_from_symbol
 * picks a cutting rule by venue, and the case conversion it uses for some venues decodes and
 * re-encodes UTF-8 one code point at a time. Apart from the constant tables, the only shared state
 * is a locale made on first use.
 */
#include "exchange/exchange.hpp"
#include "base/text.hpp"
#include "exchange/venue_names.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

namespace tolvek {
namespace {

// Every name a venue goes by; the texts differ on purpose, each where its own screen or message
// shows it.
struct VenueRow {
    // Must be unique in the table, because the scan in exchange_from_canonical_id stops at the
    // first match.
    std::string_view id;
    std::string_view display;  // pages, API rows and Discord texts
    std::string_view account;  // the accounts screen's rows and new accounts' labels
    std::string_view offer;    // the list of venues a new account can be opened on
    std::string_view notice;   // a trade message's heading; empty: the message names the id
    std::string_view debug;
};

// Indexed by ExchangeType::index(); a new venue adds its row here.
constexpr std::array<VenueRow, ExchangeType::count> kVenues{{
    {"grvt", "Grvt", "GRVT", "GRVT", "GRVT", "Grvt"},
    {"bitget", "Bitget", "Bitget", "Bitget", "Bitget", "Bitget"},
    {"bitget_uta", "Bitget UTA", "Bitget UTA", "Bitget UTA", "Bitget", "BitgetUta"},
    {"bybit", "Bybit", "Bybit", "Bybit", "Bybit", "Bybit"},
    {"binance_perp", "Binance Perp", "Binance Global Perp", "Binance Global Perp", "", "BinancePerp"},
    {"binance_spot", "Binance Spot", "Binance Global Spot", "Binance Global Spot", "", "BinanceSpot"},
    {"bitopro", "BitoPro", "BitoPro", "BitoPro", "", "BitoPro"},
    {"bitbank", "bitbank", "bitbank", "bitbank", "Bitbank", "Bitbank"},
    {"hyperliquid", "Hyperliquid", "Hyperliquid", "Hyperliquid", "", "Hyperliquid"},
    {"okx", "OKX", "OKX", "OKX", "", "Okx"},
    {"kucoin_perp", "KuCoin Classic Perp", "KuCoin", "KuCoin Classic Perp", "", "KucoinPerp"},
    {"binance_japan", "Binance Japan", "Binance Japan", "Binance Japan", "", "BinanceJapan"},
    {"binance_pm", "Binance PM", "Binance PM", "Binance PM", "", "BinancePm"},
    {"coinw", "CoinW", "CoinW", "CoinW Perp", "", "CoinW"},
    {"bingx", "BingX", "BingX", "BingX Perp", "", "BingX"},
}};

// Ids the analysis pages send for a venue's spot or USDC market, and older short ids; the market
// itself travels as the product type.
constexpr std::array<std::pair<std::string_view, ExchangeType>, 6> kAliases{{
    {"binance", ExchangeType::BinancePerp},
    {"bybit_spot", ExchangeType::Bybit},
    {"bitget_uta_spot", ExchangeType::BitgetUta},
    {"bitget_uta_usdc", ExchangeType::BitgetUta},
    {"hyperliquid_spot", ExchangeType::Hyperliquid},
    {"kucoin", ExchangeType::KucoinPerp},
}};

// The symbol without one trailing suffix, when it carries it.
std::optional<std::string> strip_suffix(std::string_view symbol, std::string_view suffix) {
    // A symbol equal to the suffix also passes and gives an empty text, not nullopt.
    if (!symbol.ends_with(suffix)) return std::nullopt;
    return std::string(symbol.substr(0, symbol.size() - suffix.size()));
}

// Removes at most one suffix, the first in list order that fits; a symbol with none of them comes
// back whole.
std::string strip_first_of(std::string_view symbol, std::initializer_list<std::string_view> suffixes) {
    for (auto suffix : suffixes) {
        if (auto stripped = strip_suffix(symbol, suffix)) return *stripped;
    }
    return std::string(symbol);
}

// The result points into symbol, so it must be copied before that text goes away;
// token_from_symbol does so in the same expression.
std::string_view before(std::string_view symbol, char c) {
    auto pos = symbol.find(c);
    return pos == std::string_view::npos ? symbol : symbol.substr(0, pos);
}

// The C.UTF-8 locale carries the Unicode (one-to-one) case tables; made once, never freed.
// Without it, only ASCII letters change case.
locale_t utf8_locale() {
    // Initialised once even when threads race here. If newlocale fails, the null handle is kept
    // and not retried.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

template <bool Upper>
std::string change_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            const char c = static_cast<char>(b);
            // ASCII needs no locale, so it converts even when utf8_locale() is null.
            out.push_back(Upper ? ascii_upper(c) : ascii_lower(c));
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        // Length 0 means no valid sequence at i. The step of one byte is needed here, since adding
        // len would leave i in place and the loop would not end.
        if (len == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // With a null locale cp is written back as it was read.
        if (auto loc = utf8_locale()) {
            const auto wc = static_cast<wint_t>(cp);
            cp = static_cast<char32_t>(Upper ? towupper_l(wc, loc) : towlower_l(wc, loc));
        }
        // The mapped character may have another UTF-8 length than its source, so i moves by the
        // length read, not by the length written.
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

}  // namespace

std::optional<ExchangeType> exchange_from_canonical_id(std::string_view id) noexcept {
    // The row position is cast straight to the enum value: "okx" is found at 9, which is
    // Value::Okx. Rows and enumerators must therefore keep the same order; a swapped pair would
    // still compile and return the wrong venue.
    for (std::size_t i = 0; i < kVenues.size(); ++i) {
        if (kVenues[i].id == id) return ExchangeType(static_cast<ExchangeType::Value>(i));
    }
    return std::nullopt;
}

std::optional<ExchangeType> ExchangeType::from_id(std::string_view id) noexcept {
    // Canonical ids win over aliases. "kucoin" matches no row, then its alias gives KucoinPerp,
    // whose as_str() is "kucoin_perp", so an alias is not preserved on the way back.
    if (auto venue = exchange_from_canonical_id(id)) return venue;
    for (const auto& [alias, venue] : kAliases) {
        if (alias == id) return venue;
    }
    return std::nullopt;
}

std::string_view ExchangeType::as_str() const noexcept {
    return kVenues[index()].id;
}
std::string_view ExchangeType::display_name() const noexcept {
    return kVenues[index()].display;
}
std::string_view venue_account_name(ExchangeType venue) noexcept {
    return kVenues[venue.index()].account;
}
std::string_view venue_account_offer_name(ExchangeType venue) noexcept {
    return kVenues[venue.index()].offer;
}
// May be empty, as for Okx; the caller then has to use the id instead.
std::string_view venue_trade_notice_name(ExchangeType venue) noexcept {
    return kVenues[venue.index()].notice;
}
std::string_view ExchangeType::debug_name() const noexcept {
    return kVenues[index()].debug;
}

std::string token_from_symbol(ExchangeType venue, std::string_view symbol) {
    switch (venue) {
        case ExchangeType::Grvt:
            return std::string(before(symbol, '_'));
        case ExchangeType::BitoPro:
        case ExchangeType::Bitbank:
            // Cut first, then raised, so "btc_jpy" gives "BTC".
            return to_upper_unicode(before(symbol, '_'));
        case ExchangeType::Hyperliquid:
            return std::string(symbol);
        case ExchangeType::Okx:
            return std::string(before(symbol, '-'));
        case ExchangeType::KucoinPerp:
            return strip_first_of(symbol, {"USDTM"});
        case ExchangeType::BinanceJapan:
            return strip_first_of(symbol, {"JPY"});
        case ExchangeType::CoinW:
            // Nothing is cut here: the whole symbol counts as the token and only its case changes.
            return to_upper_unicode(symbol);
        case ExchangeType::BingX:
            // The dash belongs to the suffix: "BTC-USDT" gives "BTC", while an undashed "BTCUSDT"
            // comes back whole.
            return strip_first_of(symbol, {"-USDT", "-USDC"});
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
        case ExchangeType::Bybit:
        case ExchangeType::BinancePerp:
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinancePm:
            return strip_first_of(symbol, {"USDT", "PERP", "USDC"});
    }
    // Reached only by a value outside the enumerators. The switch has no default label so that
    // -Wswitch can report a venue without a rule.
    return std::string(symbol);
}

std::string to_dash_symbol(std::string_view symbol) {
    // This test comes first because "BTC-USDT" also ends in USDT and would otherwise become
    // "BTC--USDT".
    if (symbol.find('-') != std::string_view::npos) return std::string(symbol);
    if (auto base = strip_suffix(symbol, "USDT")) return fmt::format("{}-USDT", *base);
    if (auto base = strip_suffix(symbol, "USDC")) return fmt::format("{}-USDC", *base);
    return std::string(symbol);
}

// The kind leads in the key although it is the second parameter. To split back correctly, the kind
// must hold no ":", and with an empty kind the symbol must hold none either.
std::string join_stream_key(std::string_view symbol, std::string_view kind) {
    if (kind.empty()) return std::string(symbol);
    return fmt::format("{}:{}", kind, symbol);
}

std::pair<std::string, std::string> split_stream_key(std::string_view key) {
    auto pos = key.find(':');
    if (pos == std::string_view::npos) return {std::string(), std::string(key)};
    // Only the first ":" separates, so later ones stay in the symbol: "a:x:y" gives ("a", "x:y").
    return {std::string(key.substr(0, pos)), std::string(key.substr(pos + 1))};
}

std::string to_upper_unicode(std::string_view text) {
    return change_case<true>(text);
}
std::string to_lower_unicode(std::string_view text) {
    return change_case<false>(text);
}

}  // namespace tolvek
