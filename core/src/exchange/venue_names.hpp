// The names a venue goes by besides its display name (ExchangeType::display_name), each where its
// own screen or message shows it. They are columns of the one venue table in exchange.cpp, so a
// new venue adds one row there and every name with it.
#pragma once

#include "exchange/exchange.hpp"

#include <optional>
#include <string_view>

namespace tolvek {

// The venue of an id exactly as `as_str` gives it; none for an alias or anything else.
std::optional<ExchangeType> exchange_from_canonical_id(std::string_view id) noexcept;

// The accounts screen's name ("Binance Global Perp", "KuCoin", "GRVT"), also the start of a new
// account's label.
std::string_view venue_account_name(ExchangeType venue) noexcept;

// The name in the list of venues a new account can be opened on ("KuCoin Classic Perp",
// "CoinW Perp").
std::string_view venue_account_offer_name(ExchangeType venue) noexcept;

// The venue in a trade message's heading ("Bybit", "Bitget" for both Bitget venues, "Bitbank",
// "GRVT"); empty for a venue that the message names by its id.
std::string_view venue_trade_notice_name(ExchangeType venue) noexcept;

}  // namespace tolvek
