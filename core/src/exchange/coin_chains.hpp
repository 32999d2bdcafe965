// What the venues tell of one coin's wallet: whether its chains accept deposits and withdrawals,
// and whether the coin trades as a spot pair against USDT.
#pragma once

#include <optional>
#include <string>

namespace tolvek {

// Whether any chain accepts deposits and withdrawals; both absent when the answer lists no chain.
struct ChainFlags {
    std::optional<bool> deposit;
    std::optional<bool> withdraw;
    bool operator==(const ChainFlags&) const = default;
};

// The key pair of an account that a signed wallet read uses.
struct ApiKeyPair {
    std::string api_key;
    std::string secret_key;
};

// A coin's status on one venue as the coin-status route reads it.
struct CoinWalletStatus {
    std::optional<bool> withdraw_enabled;  // none: the venue's answer did not tell
    std::optional<bool> deposit_enabled;
    bool spot_available = false;
    bool operator==(const CoinWalletStatus&) const = default;
};

}  // namespace tolvek
