// The kind of key an account's secret holds, for the venues whose secrets come in more than one
// kind (Binance: an Ed25519 private key in PEM, else an HMAC secret). One table of venue arms: a
// venue with kinds of keys adds one row in signing_keys.cpp.
#pragma once

#include "exchange/exchange.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tolvek {

struct SigningKeyRow {
    std::vector<ExchangeType> venues;
    std::string_view (*kind)(std::string_view secret) = nullptr;
};

const std::vector<SigningKeyRow>& signing_key_arms();

// "ed25519" or "hmac" for a Binance secret; none for a venue without a row.
std::optional<std::string_view> signing_key_kind(ExchangeType venue, std::string_view secret);

}  // namespace tolvek
