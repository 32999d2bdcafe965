#include "kucoin/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "kucoin/rest.hpp"
#include "kucoin/ws_protocol.hpp"
#include "state/account_state.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;

constexpr std::string_view kPositionSubject = "position.change";
constexpr std::string_view kWalletSubject = "availableBalance.change";
constexpr double kClosedQuantity = 1e-12;
// A connection follows the positions of one account; far fewer symbols than this.
constexpr std::size_t kMaxCachedMultipliers = 1024;

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

double number_only(od::value& value) {
    double number = 0.0;
    if (value.get_double().get(number)) return 0.0;
    return number;
}

// A JSON text holding a finite decimal number, or a JSON number; 0 for anything else.
double number_or_text(od::value& value) {
    od::json_type type;
    if (value.type().get(type)) return 0.0;
    if (type == od::json_type::string) {
        const double parsed = frame_json::text_f64_or_zero(value);
        return std::isfinite(parsed) ? parsed : 0.0;
    }
    return type == od::json_type::number ? number_only(value) : 0.0;
}

// One position change as the message gives it.
struct PositionChange {
    std::string symbol;
    double quantity = 0.0;  // contracts, signed: positive long, negative short
    bool crossed = false;
    double entry_price = 0.0;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;
    std::optional<double> multiplier;  // only a positive, finite JSON number counts

    bool closes() const { return std::fabs(quantity) < kClosedQuantity; }
};

struct BalanceChange {
    std::string currency = "USDT";
    double available = 0.0;
    double hold = 0.0;
};

simdjson::error_code read_position(od::object& data, PositionChange& out) {
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "symbol") {
            std::string_view symbol;
            if (auto error = value.get_string().get(symbol)) {
                if (real_error(error)) return error;
                out.symbol.clear();
            } else {
                out.symbol.assign(symbol);
            }
        } else if (key == "currentQty") {
            out.quantity = number_only(value);
        } else if (key == "crossMode") {
            bool crossed = false;
            out.crossed = value.get_bool().get(crossed) == simdjson::SUCCESS && crossed;
        } else if (key == "avgEntryPrice") {
            out.entry_price = number_only(value);
        } else if (key == "unrealisedPnl") {
            out.unrealized_pnl = number_only(value);
        } else if (key == "realisedPnl") {
            out.realized_pnl = number_only(value);
        } else if (key == "realLeverage") {
            out.leverage = number_only(value);
        } else if (key == "liquidationPrice") {
            out.liquidation_price = number_only(value);
        } else if (key == "multiplier") {
            double multiplier = 0.0;
            if (value.get_double().get(multiplier) == simdjson::SUCCESS && std::isfinite(multiplier) && multiplier > 0)
                out.multiplier = multiplier;
            else
                out.multiplier.reset();
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_balance(od::object& data, BalanceChange& out) {
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "currency") {
            std::string_view currency;
            if (auto error = value.get_string().get(currency)) {
                if (real_error(error)) return error;
                out.currency = "USDT";
            } else {
                out.currency.assign(currency);
            }
        } else if (key == "availableBalance") {
            out.available = number_or_text(value);
        } else if (key == "holdBalance") {
            out.hold = number_or_text(value);
        }
    }
    return simdjson::SUCCESS;
}

void write_position(const PositionChange& change, double multiplier, const std::string& account_id,
                    Shared<EngineState>& state) {
    std::optional<PositionEntry> entry;
    if (!change.closes()) {
        entry.emplace();
        entry->symbol = change.symbol;
        entry->side = change.quantity > 0 ? "long" : "short";
        entry->margin_mode = change.crossed ? "crossed" : "isolated";
        entry->size = std::fabs(change.quantity) * multiplier;
        entry->entry_price = change.entry_price;
        entry->unrealized_pnl = change.unrealized_pnl;
        entry->realized_pnl = change.realized_pnl;
        entry->leverage = change.leverage;
        entry->liquidation_price = change.liquidation_price;
        entry->updated_ms = now_ms();
    }
    {
        auto guard = state.lock();
        std::vector<PositionEntry>& list = live_positions(*guard, account_id);
        if (!entry) {
            std::erase_if(list, [&](const PositionEntry& p) { return p.symbol == change.symbol; });
        } else {
            auto same = std::find_if(list.begin(), list.end(),
                                     [&](const PositionEntry& p) { return p.symbol == change.symbol; });
            if (same != list.end())
                *same = std::move(*entry);
            else
                list.push_back(std::move(*entry));
        }
        mark_positions_from_ws(*guard, account_id);
    }
    log::info(kKucoinLogTarget, "KuCoin private WS position change (account {})", account_id);
}

void write_balance(const BalanceChange& change, const std::string& account_id, Shared<EngineState>& state) {
    {
        auto guard = state.lock();
        std::vector<BalanceEntry>& list = live_balances(*guard, account_id);
        const double equity = change.available + change.hold;
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const BalanceEntry& b) { return b.currency == change.currency; });
        if (same != list.end()) {
            same->equity = equity;
            same->available = change.available;  // the unrealised profit stays as polled
        } else {
            list.push_back(BalanceEntry{change.currency, equity, change.available, 0.0});
        }
        mark_balances_from_ws(*guard, account_id);
    }
    log::info(kKucoinLogTarget, "KuCoin private WS balance change (account {})", account_id);
}

}  // namespace

struct KucoinPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::map<std::string, double, std::less<>> multipliers;
    std::optional<PositionChange> pending;
};

KucoinPrivateHandler::KucoinPrivateHandler() : impl_(std::make_unique<Impl>()) {}

KucoinPrivateHandler::~KucoinPrivateHandler() = default;

std::optional<std::string> KucoinPrivateHandler::handle_text(std::string_view text, const std::string& account_id,
                                                             Shared<EngineState>& state) {
    Impl& p = *impl_;
    p.pending.reset();
    od::document doc;
    if (p.parser.iterate(p.buffer.view(text)).get(doc)) return std::nullopt;
    od::object root;
    if (doc.get_object().get(root)) return std::nullopt;
    std::string_view topic;
    std::string_view subject;
    if (root.find_field_unordered("topic").get_string().get(topic)) return std::nullopt;
    const bool position = topic == kKucoinPositionTopic;
    if (!position && topic != kKucoinWalletTopic) return std::nullopt;
    if (root.find_field_unordered("subject").get_string().get(subject)) return std::nullopt;
    if (subject != (position ? kPositionSubject : kWalletSubject)) return std::nullopt;

    od::object data;
    const auto found = root.find_field_unordered("data").get_object().get(data);
    const bool has_data = found == simdjson::SUCCESS;
    if (!has_data && real_error(found)) return std::nullopt;

    if (!position) {
        BalanceChange change;
        if (has_data && read_balance(data, change)) return std::nullopt;
        write_balance(change, account_id, state);
        return std::nullopt;
    }

    PositionChange change;
    if (has_data && read_position(data, change)) return std::nullopt;
    std::optional<double> multiplier = change.multiplier;
    if (!multiplier && !change.closes()) {
        if (auto cached = p.multipliers.find(change.symbol); cached != p.multipliers.end()) multiplier = cached->second;
    }
    if (!multiplier && !change.closes()) {
        std::string symbol = change.symbol;
        p.pending = std::move(change);
        return symbol;
    }
    write_position(change, multiplier.value_or(0.0), account_id, state);
    return std::nullopt;
}

void KucoinPrivateHandler::resolve_pending(double multiplier, const std::string& account_id,
                                           Shared<EngineState>& state) {
    Impl& p = *impl_;
    if (!p.pending) return;
    PositionChange change = std::move(*p.pending);
    p.pending.reset();
    if (p.multipliers.size() < kMaxCachedMultipliers || p.multipliers.contains(change.symbol))
        p.multipliers[change.symbol] = multiplier;
    write_position(change, multiplier, account_id, state);
}

void KucoinPrivateHandler::drop_pending(const std::string& account_id, std::string_view error) {
    if (!impl_->pending) return;
    impl_->pending.reset();
    log::warn(kKucoinLogTarget, "KuCoin private WS: position change skipped (account {}): {}", account_id, error);
}

void KucoinPrivateHandler::reset_connection() {
    impl_->multipliers.clear();
    impl_->pending.reset();
}

std::size_t KucoinPrivateHandler::cached_multipliers() const {
    return impl_->multipliers.size();
}

boost::asio::awaitable<void> apply_kucoin_private_frame(net::HttpClient client, KucoinPrivateHandler& handler,
                                                        std::string_view text, const std::string& account_id,
                                                        Shared<EngineState>& state) {
    const std::optional<std::string> symbol = handler.handle_text(text, account_id, state);
    if (!symbol) co_return;
    auto multiplier = co_await fetch_kucoin_contract_multiplier(std::move(client), *symbol);
    if (multiplier)
        handler.resolve_pending(*multiplier, account_id, state);
    else
        handler.drop_pending(account_id, multiplier.error());
}

}  // namespace tolvek
