/*
 * Finds the kind of an account's secret by looking up the venue's row and calling that row's
 * function on the secret. Only the four Binance venues listed here have a row; for another venue
 * the answer is none and the secret is not examined.
 */
#include "engine/arms/signing_keys.hpp"

#include "binance_common/signing.hpp"
#include "engine/arms/row_lookup.hpp"

namespace tolvek {
namespace {

std::string_view binance_kind(std::string_view secret) {
    return binance_secret_is_ed25519(secret) ? "ed25519" : "hmac";
}

}  // namespace

const std::vector<SigningKeyRow>& signing_key_arms() {
    using E = ExchangeType;
    static const std::vector<SigningKeyRow> rows = {
        {{E::BinanceSpot, E::BinanceJapan, E::BinancePerp, E::BinancePm}, binance_kind},
    };
    return rows;
}

std::optional<std::string_view> signing_key_kind(ExchangeType venue, std::string_view secret) {
    const SigningKeyRow* row = row_for(signing_key_arms(), venue);
    if (row == nullptr || row->kind == nullptr) return std::nullopt;
    return row->kind(secret);
}

}  // namespace tolvek
