/*
 * Answers, for one side of a pair order, whether the state already held in memory forbids it, and
 * supplies the price and quantity figures used for sizing. A restriction check resolves the
 * account id to an exchange id, leaves at once when the venue is not its own, then looks the
 * symbol up in that venue's table; being listed there is what produces the refusal text. The
 * balance and position lookups hand back pointers into the engine state, so their results hold
 * only while the caller keeps the lock. The depth helpers work purely on their arguments, and
 * nothing here modifies the state.
 */
#include "engine/orders/pretrade_checks.hpp"

#include "base/log.hpp"
#include "engine/orders/delta_lim.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

// Account currencies and base tokens both pass through here before they are compared, which makes
// the balance lookups independent of letter case.
std::string upper(std::string_view text) {
    return to_upper_unicode(text);
}

// "%Y/%m/%d" in UTC, or "日付不明" when the time cannot be turned into a date.
std::string delisting_date_text(const std::optional<std::int64_t>& at_ms) {
    if (!at_ms) return "日付不明";
    // Integer division rounds toward zero, so a time before 1970 with a partial second needs one
    // second less: -1 ms gives 0 - 1 = -1, which is 1969/12/31, not 1970/01/01.
    const std::int64_t secs = *at_ms / 1000 - (*at_ms % 1000 < 0 ? 1 : 0);
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r returns null when the year does not fit in tm, so an absurd timestamp ends as the
    // placeholder text instead of a garbage date.
    if (gmtime_r(&t, &tm) == nullptr) return "日付不明";
    return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Null means the account has no balance entry at all, which differs from an entry with an empty
// list. The pointer refers into the state map.
const std::vector<BalanceEntry>* balance_list(const EngineState& state, const std::string& account_id) {
    auto it = state.balances.find(account_id);
    return it == state.balances.end() ? nullptr : &it->second;
}

}  // namespace

// The pointer refers to the entry inside the state; use account_or_default when the credentials
// must outlive the lock.
const AccountCredentials* side_account(const EngineState& state, const std::string& account_id) {
    auto it = state.credentials.accounts.find(account_id);
    return it == state.credentials.accounts.end() ? nullptr : &it->second;
}

// The view points at the exchange string stored in the credentials. The empty view of an unknown
// account equals none of the venue ids compared below, which is how such a side passes the venue
// checks.
std::string_view side_exchange_id(const EngineState& state, const std::string& account_id) {
    const AccountCredentials* account = side_account(state, account_id);
    return account == nullptr ? std::string_view() : std::string_view(account->exchange);
}

bool is_binance_usdm_id(std::string_view id) noexcept {
    return id == "binance" || id == "binance_perp" || id == "binance_pm";
}

bool is_kucoin_id(std::string_view id) noexcept {
    return id == "kucoin_perp" || id == "kucoin";
}

// Used for message text only. A code without a name here, such as "1", is still refused by
// check_kucoin_status and merely reads "Unknown".
std::string_view kucoin_status_name(std::string_view code) noexcept {
    if (code == "0") return "Init";
    if (code == "2") return "BeingSettled";
    if (code == "3") return "Settled";
    if (code == "4") return "Paused";
    if (code == "5") return "Closed";
    if (code == "6") return "CancelOnly";
    return "Unknown";
}

std::optional<std::string> check_oi_cap(const EngineState& state, const CheckedSide& side) {
    if (side_exchange_id(state, side.account_id) != "hyperliquid") return std::nullopt;
    // The capped set is keyed by coin, not by the full symbol, so the symbol is reduced to its
    // token first.
    const std::string coin = token_from_symbol(ExchangeType::Hyperliquid, side.symbol);
    if (!state.hyperliquid_oi_capped.contains(coin)) return std::nullopt;
    return fmt::format("発注中止(OI Cap): {} {} — Hyperliquid OI上限到達", side.label, coin);
}

// Takes neither the closing flag nor the product type into account: a listed symbol stops entries
// and exits alike.
std::optional<std::string> check_prelaunch(const EngineState& state, const CheckedSide& side) {
    if (side_exchange_id(state, side.account_id) != "bybit") return std::nullopt;
    if (!state.bybit_prelaunch.contains(std::string(side.symbol))) return std::nullopt;
    return fmt::format("発注中止(PreLaunch): {} {} — Bybit オークションモード", side.label, side.symbol);
}

std::optional<std::string> check_percent_price(const EngineState& state, const CheckedSide& side) {
    if (!is_binance_usdm_id(side_exchange_id(state, side.account_id))) return std::nullopt;
    if (!state.binance_percent_price.contains(side.symbol)) return std::nullopt;
    return fmt::format("発注中止(PERCENT_PRICE): {} {} — 価格がマーク価格基準の許容範囲外", side.label, side.symbol);
}

std::optional<std::string> check_price_limit(const EngineState& state, const CheckedSide& side) {
    if (side_exchange_id(state, side.account_id) != "bybit") return std::nullopt;
    if (!state.bybit_price_limit.contains(std::string(side.symbol))) return std::nullopt;
    return fmt::format("発注中止(PriceLimit): {} {} — 価格がBybit Price Cap/Floor外", side.label, side.symbol);
}

std::optional<std::string> check_binance_status(const EngineState& state, const CheckedSide& side, bool is_closing) {
    if (side.is_spot() || !is_binance_usdm_id(side_exchange_id(state, side.account_id))) return std::nullopt;
    auto it = state.binance_blocked.find(std::string(side.symbol));
    if (it == state.binance_blocked.end()) return std::nullopt;
    const std::string& status = it->second;
    // This must come before the closing test below, because settlement stops exits as well as
    // entries.
    if (status == "SETTLING")
        return fmt::format("発注中止({}): {} {} — Binance 決済処理中（全取引不可）", status, side.label, side.symbol);
    if (is_closing) return std::nullopt;
    return fmt::format("発注中止({}): {} {} — Binance ステータス異常（新規エントリー不可）", status, side.label,
                       side.symbol);
}

std::optional<std::string> check_position_risk_control(const EngineState& state, const CheckedSide& side, bool buys,
                                                       bool reduce_only) {
    // Reduce-only orders leave before the lookup, so the listed direction never stands in the way
    // of shrinking a position.
    if (side.is_spot() || reduce_only || !is_binance_usdm_id(side_exchange_id(state, side.account_id)))
        return std::nullopt;
    auto it = state.binance_position_risk_control.find(std::string(side.symbol));
    if (it == state.binance_position_risk_control.end()) return std::nullopt;
    const std::string& value = it->second;
    const std::string_view order_side = buys ? "LONG" : "SHORT";
    if (value == "LONG" || value == "SHORT") {
        // Only the listed direction is refused: with "LONG" listed, a buy continues to the refusal
        // and a sell passes here.
        if (value != order_side) return std::nullopt;
    } else {
        // An unrecognised value does not return here; it falls through to the refusal, so a new
        // venue value blocks both directions until it is handled.
        log::warn(kLog, "[binance][position-risk-control] unknown positionControlSide={} for {}", value, side.symbol);
    }
    return fmt::format("発注中止(positionRiskControl={}): {} {} — Binance方向別制限中（{}発注不可、reduce-onlyのみ可）",
                       value, side.label, side.symbol, order_side);
}

std::optional<std::string> check_bitget_status(const EngineState& state, const CheckedSide& side, bool is_closing) {
    if (side.is_spot()) return std::nullopt;
    const std::string_view id = side_exchange_id(state, side.account_id);
    if (id != "bitget" && id != "bitget_uta") return std::nullopt;
    auto it = state.bitget_blocked.find(std::string(side.symbol));
    if (it == state.bitget_blocked.end()) return std::nullopt;
    const std::string& status = it->second;
    // The one status that still lets a closing order through. A status not known here takes the
    // stricter path below and blocks everything.
    if (status == "limit_open") {
        if (is_closing) return std::nullopt;
        return fmt::format("発注中止({}): {} {} — Bitget 新規ポジション制限中", status, side.label, side.symbol);
    }
    return fmt::format("発注中止({}): {} {} — Bitget 取引制限中（全取引不可）", status, side.label, side.symbol);
}

std::optional<std::string> check_kucoin_status(const EngineState& state, const CheckedSide& side, bool is_closing) {
    if (side.is_spot()) return std::nullopt;
    const std::string_view id = side_exchange_id(state, side.account_id);
    if (id != "kucoin_perp" && id != "kucoin") return std::nullopt;
    auto it = state.kucoin_blocked.find(std::string(side.symbol));
    if (it == state.kucoin_blocked.end()) return std::nullopt;
    const std::string& code = it->second;
    if (code == "6") {
        if (is_closing) return std::nullopt;
        return fmt::format("発注中止(KuCoin {}): {} {} — 新規エントリー不可", kucoin_status_name(code), side.label,
                           side.symbol);
    }
    return fmt::format("発注中止(KuCoin {}): {} {} — 全取引不可", kucoin_status_name(code), side.label, side.symbol);
}

std::optional<std::string> check_delisting_schedule(const EngineState& state, const CheckedSide& side,
                                                    const DelistingSource& source) {
    std::string_view id = side_exchange_id(state, side.account_id);
    if (side.is_spot()) {
        // Only the local id is rewritten, so that it can match the source rows for spot; the
        // account's own exchange id stays as it is.
        if (id == "bybit") id = "bybit_spot";
        if (id == "bitget" || id == "bitget_uta") id = "bitget_uta_spot";
    }
    if (!source.applies_to(id, side.is_spot())) return std::nullopt;
    auto entries = state.pending_delistings.find(std::string(source.key));
    if (entries == state.pending_delistings.end()) return std::nullopt;
    auto entry = entries->second.find(std::string(side.symbol));
    if (entry == entries->second.end()) return std::nullopt;
    // Being listed is enough to refuse. The date is not compared with the current time and serves
    // only the message, so an entry without a usable date blocks too.
    return fmt::format("発注中止({} 上場廃止予定): {} {} — {} に上場廃止予定（新規エントリー不可）",
                       source.display_name, side.label, side.symbol,
                       delisting_date_text(entry->second.delisting_at_ms));
}

std::optional<std::string> check_hyperliquid_delisted(const EngineState& state, const CheckedSide& side) {
    if (side.is_spot() || side_exchange_id(state, side.account_id) != "hyperliquid") return std::nullopt;
    if (!state.hyperliquid_delisted.contains(std::string(side.symbol))) return std::nullopt;
    return fmt::format("発注中止(Hyperliquid Perp 上場廃止済): {} {} — 既に廃止済みのため取引不可", side.label,
                       side.symbol);
}

std::optional<std::string> check_margin_balance(const EngineState& state, const CheckedSide& side, double quantity,
                                                double price) {
    // Starting at zero means that an account with no balances, or with none of the accepted
    // currencies, is refused for any order of positive value.
    double available = 0.0;
    std::string currency = "USDT";
    if (const auto* list = balance_list(state, side.account_id)) {
        for (const BalanceEntry& b : *list) {
            std::string c = upper(b.currency);
            // The first match in list order decides and the amounts are not added up. With USDT 50
            // listed before USDC 500, only the 50 counts.
            if (c == "USDT" || c == "USDC" || c == "UNIFIED") {
                available = b.available;
                currency = c == "UNIFIED" ? "USDT" : c;
                break;
            }
        }
    }
    const double required = quantity * price;
    // An exact match passes: with 100 available, 0.5 x 200 = 100 goes through, while 0.51 x 200 =
    // 102 is refused.
    if (!(available < required)) return std::nullopt;
    return fmt::format("発注中止(残高不足): {} avail={:.2f} {} < 必要{:.2f} {} ({:.4f}×{:.2f})", side.label, available,
                       currency, required, currency, quantity, price);
}

const BalanceEntry* venue_base_balance(const EngineState& state, const std::string& account_id,
                                       std::string_view symbol) {
    const std::optional<ExchangeType> venue = ExchangeType::from_id(side_exchange_id(state, account_id));
    // Without a known venue there is no rule for cutting the base token out of the symbol, so the
    // lookup gives up.
    if (!venue) return nullptr;
    const auto* list = balance_list(state, account_id);
    if (list == nullptr) return nullptr;
    const std::string base = upper(token_from_symbol(*venue, symbol));
    const std::string spot = base + "_SPOT";
    for (const BalanceEntry& b : *list) {
        const std::string c = upper(b.currency);
        // Both spellings rank equally; whichever comes first in the list is returned, even if the
        // other one follows.
        if (c == base || c == spot) return &b;
    }
    return nullptr;
}

// Unlike venue_base_balance, this needs no known exchange and does not accept the "_SPOT"
// spelling.
const BalanceEntry* generic_base_balance(const EngineState& state, const std::string& account_id,
                                         std::string_view symbol) {
    const auto* list = balance_list(state, account_id);
    if (list == nullptr) return nullptr;
    const std::string base = upper(symbol_base_asset(symbol));
    for (const BalanceEntry& b : *list)
        if (upper(b.currency) == base) return &b;
    return nullptr;
}

const PositionEntry* side_position(const EngineState& state, const std::string& account_id, std::string_view symbol) {
    auto it = state.positions.find(account_id);
    if (it == state.positions.end()) return nullptr;
    for (const PositionEntry& p : it->second)
        if (p.symbol == symbol) return &p;
    return nullptr;
}

// The text is set for a cap as well as for a refusal, so callers must tell the two apart by the
// quantity. An unknown venue or a missing balance counts as nothing held and gives the refusal.
SpotCap cap_spot_sell_to_balance(const EngineState& state, const CheckedSide& side, bool buys, double quantity) {
    if (!side.is_spot() || buys) return {quantity, std::nullopt};
    const std::optional<ExchangeType> venue = ExchangeType::from_id(side_exchange_id(state, side.account_id));
    const std::string base = venue ? upper(token_from_symbol(*venue, side.symbol)) : std::string();
    const BalanceEntry* held_entry = venue ? venue_base_balance(state, side.account_id, side.symbol) : nullptr;
    const double held = held_entry == nullptr ? 0.0 : held_entry->equity;
    // Holdings below 1e-12 count as none, so rounding dust is not offered for sale. Holding 0.8,
    // an order of 1.0 becomes 0.8 with a note, and one of 0.5 stays unchanged without text.
    if (held >= 1e-12 && quantity > held)
        return {held,
                fmt::format("SpotBalance: {}={} 残高{:.4f}にキャップ (発注{:.4f})", side.label, base, held, quantity)};
    if (held >= 1e-12) return {quantity, std::nullopt};
    return {0.0, fmt::format("発注中止(SpotBalance): {}={} 残高なし", side.label, base)};
}

// Example with levels 100 x 2 and 101 x 3: q = 4 takes 2 and 2, so 402 / 4 = 100.5.
double vwap_for_qty(const std::vector<BookLevel>& levels, double fallback, double q) {
    if (levels.empty() || !(q > 0.0)) return fallback;
    double remaining = q;
    double sum = 0.0;
    double total = 0.0;
    for (const BookLevel& level : levels) {
        if (!(remaining > 0.0)) break;
        const double take = std::min(level.size, remaining);
        sum += level.price * take;
        remaining -= take;
        total += take;
    }
    if (remaining > 0.0) {
        // The book is thinner than q, so the rest is priced at the last level. With the levels
        // above and q = 10, the missing 5 cost 505, giving 1008 / 10 = 100.8.
        sum += remaining * levels.back().price;
        total += remaining;
    }
    if (total > 0.0) {
        const double mean = sum / total;
        if (mean > 0.0) return mean;
    }
    return fallback;
}

double depth_edge_at_qty(OrderDirection direction, const LegBook& book_a, const LegBook& book_b, bool a_kucoin,
                         bool b_kucoin, double q) {
    // The sold leg is priced from bids and the bought leg from asks, for the top of book and the
    // depth alike; the choices below must stay in step.
    const bool a_short = direction == OrderDirection::a_short_b_long;
    const double top_a = a_short ? book_a.best_bid_price : book_a.best_ask_price;
    const double top_b = a_short ? book_b.best_ask_price : book_b.best_bid_price;
    const double a = a_kucoin ? vwap_for_qty(a_short ? book_a.depth_bids : book_a.depth_asks, top_a, q) : top_a;
    const double b = b_kucoin ? vwap_for_qty(a_short ? book_b.depth_asks : book_b.depth_bids, top_b, q) : top_b;
    if (!(b > 0.0)) return 0.0;
    // Both forms divide by B's price and are positive when the sold leg is dearer than the bought
    // one. Selling A at 101 against B at 100 gives 1%, as does buying A at 99 against B at 100.
    return a_short ? (a / b - 1.0) * 100.0 : (1.0 - a / b) * 100.0;
}

std::string format_adaptive(double x) {
    // The number of decimals is chosen before rounding, so 999.99999 prints as "1000.0000".
    // Negative values fail every threshold and get 8 decimals.
    if (x >= 1000.0) return fmt::format("{:.2f}", x);
    if (x >= 1.0) return fmt::format("{:.4f}", x);
    if (x >= 0.01) return fmt::format("{:.6f}", x);
    return fmt::format("{:.8f}", x);
}

// Returns a copy, which stays usable after the engine lock is released, unlike the pointer from
// side_account.
AccountCredentials account_or_default(const EngineState& state, const std::string& account_id) {
    const AccountCredentials* account = side_account(state, account_id);
    return account == nullptr ? AccountCredentials{} : *account;
}

}  // namespace tolvek
