// The venue enum with its ids, aliases and display names, and the symbol rules every subsystem
// shares: the base token of a venue's symbol, the dashed BingX form and shared-stream keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

// A venue. Wraps the enum so that a value has members (`as_str`, `display_name`) and still works
// as a switch condition (with -Wswitch checking that every venue is handled), a std::map or
// std::unordered_map key and in comparisons:
//   switch (venue) { case ExchangeType::Bybit: ... }
//   if (venue == ExchangeType::Okx) ...
//   ExchangeType::Okx.display_name()
class ExchangeType {
public:
    // Declaration order is fixed: every table of venues uses it.
    enum class Value : std::uint8_t {
        Grvt,
        Bitget,
        BitgetUta,
        Bybit,
        BinancePerp,
        BinanceSpot,
        BitoPro,
        Bitbank,
        Hyperliquid,
        Okx,
        KucoinPerp,
        BinanceJapan,
        BinancePm,
        CoinW,
        BingX,
    };

    // The variants as constants of this type (defined below), usable as case labels.
    static const ExchangeType Grvt, Bitget, BitgetUta, Bybit, BinancePerp, BinanceSpot, BitoPro, Bitbank, Hyperliquid,
        Okx, KucoinPerp, BinanceJapan, BinancePm, CoinW, BingX;

    static constexpr std::size_t count = 15;

    constexpr ExchangeType(Value value) noexcept : value_(value) {}  // NOLINT(implicit)
    constexpr operator Value() const noexcept { return value_; }     // NOLINT(implicit)
    constexpr Value value() const noexcept { return value_; }

    // Exact, case-sensitive match of an id or one of the aliases; none for anything else.
    static std::optional<ExchangeType> from_id(std::string_view id) noexcept;

    // The id under which the venue is stored and exchanged ("binance_perp").
    std::string_view as_str() const noexcept;
    // The label of pages, API rows and Discord texts ("Binance Perp").
    std::string_view display_name() const noexcept;
    // The variant name ("BinancePerp"), for diagnostic log lines only.
    std::string_view debug_name() const noexcept;

    // Index in declaration order (0 for Grvt ... 14 for BingX).
    constexpr std::size_t index() const noexcept { return static_cast<std::size_t>(value_); }

private:
    Value value_;
};

inline constexpr ExchangeType ExchangeType::Grvt{Value::Grvt};
inline constexpr ExchangeType ExchangeType::Bitget{Value::Bitget};
inline constexpr ExchangeType ExchangeType::BitgetUta{Value::BitgetUta};
inline constexpr ExchangeType ExchangeType::Bybit{Value::Bybit};
inline constexpr ExchangeType ExchangeType::BinancePerp{Value::BinancePerp};
inline constexpr ExchangeType ExchangeType::BinanceSpot{Value::BinanceSpot};
inline constexpr ExchangeType ExchangeType::BitoPro{Value::BitoPro};
inline constexpr ExchangeType ExchangeType::Bitbank{Value::Bitbank};
inline constexpr ExchangeType ExchangeType::Hyperliquid{Value::Hyperliquid};
inline constexpr ExchangeType ExchangeType::Okx{Value::Okx};
inline constexpr ExchangeType ExchangeType::KucoinPerp{Value::KucoinPerp};
inline constexpr ExchangeType ExchangeType::BinanceJapan{Value::BinanceJapan};
inline constexpr ExchangeType ExchangeType::BinancePm{Value::BinancePm};
inline constexpr ExchangeType ExchangeType::CoinW{Value::CoinW};
inline constexpr ExchangeType ExchangeType::BingX{Value::BingX};

// Every venue, in declaration order.
inline constexpr std::array<ExchangeType, ExchangeType::count> all_exchange_types{
    ExchangeType::Grvt,        ExchangeType::Bitget,      ExchangeType::BitgetUta,  ExchangeType::Bybit,
    ExchangeType::BinancePerp, ExchangeType::BinanceSpot, ExchangeType::BitoPro,    ExchangeType::Bitbank,
    ExchangeType::Hyperliquid, ExchangeType::Okx,         ExchangeType::KucoinPerp, ExchangeType::BinanceJapan,
    ExchangeType::BinancePm,   ExchangeType::CoinW,       ExchangeType::BingX,
};

// The base token (traded asset) of a venue's symbol: "BTC_USDT_Perp" on GRVT gives "BTC",
// "XBTUSDTM" on KuCoin gives "XBT", "BTCUSDT" on Bybit gives "BTC".
std::string token_from_symbol(ExchangeType venue, std::string_view symbol);

// The dashed form BingX uses: "BTCUSDT" gives "BTC-USDT"; a symbol that already holds "-" or ends
// in neither USDT nor USDC is returned unchanged.
std::string to_dash_symbol(std::string_view symbol);

// A shared-stream key: "{kind}:{symbol}" when the kind is not empty, else the symbol alone.
std::string join_stream_key(std::string_view symbol, std::string_view kind);

// The inverse of join_stream_key: (kind, symbol), split at the first ":"; a key without ":" has an
// empty kind.
std::pair<std::string, std::string> split_stream_key(std::string_view key);

// Upper- and lower-casing of UTF-8 text code point by code point (the one-to-one Unicode mapping,
// so a letter whose upper case is two letters, such as "ß", stays as it is); bytes that are not
// valid UTF-8 are kept as they are.
std::string to_upper_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);

}  // namespace tolvek

template <>
struct std::hash<tolvek::ExchangeType> {
    std::size_t operator()(tolvek::ExchangeType venue) const noexcept { return venue.index(); }
};
