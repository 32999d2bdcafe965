/*
 * Turns a tab's two held quantities, its order sizes and a price into either no value or a
 * formatted reason. The public checks come in pairs, one that searches the position lists and one
 * that takes positions already found, and both end in the same arithmetic, so they agree when
 * given the same positions. Data flows from the tab check through the book mid to the holding
 * lookup of each side and then to the comparison. Nothing is stored between calls, so a result
 * holds only for the state it was computed from.
 */
#include "engine/orders/delta_lim.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tolvek {
namespace {

// Folds just a to z, so the result does not depend on the locale and other bytes must match
// exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The underscore is tried first, so "BTC_USDT" is cut at the separator and "BTCUSDT" by its
// suffix; both give "BTC".
std::string symbol_base_asset(std::string_view symbol) {
    if (auto pos = symbol.find('_'); pos != std::string_view::npos) return std::string(symbol.substr(0, pos));
    for (std::string_view quote : {std::string_view("USDT"), std::string_view("USDC"), std::string_view("JPY")}) {
        if (symbol.ends_with(quote)) return std::string(symbol.substr(0, symbol.size() - quote.size()));
    }
    return std::string(symbol);
}

double delta_limit_held_qty(const PositionsByAccount& positions, const BalancesByAccount& balances,
                            const std::string& account_id, std::string_view symbol, std::string_view product_type) {
    // Points into the caller's list, so the positions must not change until the size has been
    // read.
    const PositionEntry* first = nullptr;
    if (product_type != "SPOT") {
        if (auto list = positions.find(account_id); list != positions.end()) {
            for (const PositionEntry& p : list->second) {
                if (p.symbol == symbol) {
                    first = &p;
                    break;
                }
            }
        }
    }
    return delta_limit_held_qty(first, balances, account_id, symbol, product_type);
}

// A spot side ignores the position argument, which is why the overload above can skip its scan and
// pass null. A perpetual side returns the size as stored, without looking at long or short.
double delta_limit_held_qty(const PositionEntry* position, const BalancesByAccount& balances,
                            const std::string& account_id, std::string_view symbol, std::string_view product_type) {
    if (product_type == "SPOT") {
        auto list = balances.find(account_id);
        if (list == balances.end()) return 0.0;
        const std::string base = symbol_base_asset(symbol);
        for (const BalanceEntry& b : list->second)
            if (equals_ignoring_ascii_case(b.currency, base)) return b.equity;
        return 0.0;
    }
    return position == nullptr ? 0.0 : position->size;
}

namespace {

// With order sizes 1000 and 800, price 50000 and multiplier 2, the unit is 1000 / 50000 = 0.02 and
// the allowance 0.04; holdings of 0.10 and 0.05 differ by 0.05 and give a reason.
std::optional<std::string> deviation_reason(const TabState& tab, double held_a, double held_b, double multiplier,
                                            double price, bool convert, double rate) {
    const double p = convert && rate > 0.0 ? price / rate : price;
    // fmax passes over a size that is not a number in favour of the other.
    const double unit = p > 0.0 ? std::fmax(tab.size1, tab.size2) / p : 0.0;
    const double allowance = multiplier * unit;
    const double diff = std::fabs(held_a - held_b);
    // The comparison uses unrounded values, so a difference of 0.00012 over an allowance of
    // 0.00011 is reported although both print as 0.0001.
    if (allowance > 0.0 && diff > allowance)
        return fmt::format("許容ズレ幅超過: |{:.4f} - {:.4f}| = {:.4f} > {:.4f}", held_a, held_b, diff, allowance);
    return std::nullopt;
}

double book_mid(const TabState& tab) {
    return (tab.book_a.best_bid_price + tab.book_a.best_ask_price) * 0.5;
}

}  // namespace

std::optional<std::string> price_deviation_reason(const TabState& tab, const PositionsByAccount& positions,
                                                  const BalancesByAccount& balances, double multiplier, double price,
                                                  bool convert, double rate) {
    // Written as a negated comparison so that a multiplier that is not a number also returns here,
    // before any lookup.
    if (!(multiplier > 0.0)) return std::nullopt;
    const double held_a = delta_limit_held_qty(positions, balances, tab.account_id_a, tab.symbol_a, tab.product_type_a);
    const double held_b = delta_limit_held_qty(positions, balances, tab.account_id_b, tab.symbol_b, tab.product_type_b);
    return deviation_reason(tab, held_a, held_b, multiplier, price, convert, rate);
}

std::optional<std::string> price_deviation_reason(const TabState& tab, const SidePositions& positions,
                                                  const BalancesByAccount& balances, double multiplier, double price,
                                                  bool convert, double rate) {
    if (!(multiplier > 0.0)) return std::nullopt;
    const double held_a =
        delta_limit_held_qty(positions.a, balances, tab.account_id_a, tab.symbol_a, tab.product_type_a);
    const double held_b =
        delta_limit_held_qty(positions.b, balances, tab.account_id_b, tab.symbol_b, tab.product_type_b);
    return deviation_reason(tab, held_a, held_b, multiplier, price, convert, rate);
}

std::optional<std::string> tab_delta_limit_reason(const EngineState& state, const TabState& tab, double multiplier) {
    if (!(multiplier > 0.0)) return std::nullopt;
    // With convert false the mid is used unchanged and the rate passed along has no effect.
    return price_deviation_reason(tab, state.positions, state.balances, multiplier, book_mid(tab), false,
                                  state.usdjpy_rate);
}

std::optional<std::string> tab_delta_limit_reason(const EngineState& state, const SidePositions& positions,
                                                  const TabState& tab, double multiplier) {
    if (!(multiplier > 0.0)) return std::nullopt;
    return price_deviation_reason(tab, positions, state.balances, multiplier, book_mid(tab), false, state.usdjpy_rate);
}

}  // namespace tolvek
