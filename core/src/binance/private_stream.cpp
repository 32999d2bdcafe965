/*
 * Turns the frames of a Binance user-data stream into changes of one account's live balances and
 * positions. A frame is first read whole into reusable slots, without the state lock; only when it
 * has parsed to its end and proves to be an ACCOUNT_UPDATE are the slots merged under one lock,
 * together with the marks that say which lists came over the socket. An expired listen key is
 * reported through the outcome instead and changes no state. The coroutine at the end plugs this
 * handler into the common user-stream runner as its text callback.
 */
#include "binance/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "binance_common/user_stream.hpp"
#include "exchange/frame_json.hpp"
#include "state/account_state.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;

constexpr std::string_view kLog = "tolvek_core::binance";
// An amount closer to zero than this closes the position.
constexpr double kClosedAmount = 1e-12;

// Separates a value that is merely unusable, which becomes SUCCESS so that the caller skips it,
// from an error that means the frame itself is broken and must be given up.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// A member's text into `out` (kept capacity); another JSON type gives the empty text.
simdjson::error_code read_text(od::value& value, std::string& out) {
    out.clear();
    std::string_view text;
    if (auto error = value.get_string().get(text)) return real_error(error);
    out.assign(text);
    return simdjson::SUCCESS;
}

// One element of the `B` list, held here until the whole frame has been read.
struct BalanceValues {
    std::string currency;
    double wallet = 0.0;
    double cross_wallet = 0.0;
};

// One element of the `P` list; `amount` keeps the sign sent by the venue, positive for long and
// negative for short.
struct PositionValues {
    std::string symbol;
    double amount = 0.0;
    double entry = 0.0;
    double unrealized = 0.0;
    bool crossed = false;
};

// Elements are read into the first `used` slots of the vector, so that a steady stream reuses the
// strings' storage and allocates nothing.
template <class T>
T& next_slot(std::vector<T>& slots, std::size_t& used) {
    // A returned slot may still hold an earlier frame's values, so the caller has to reset every
    // member. Growing the vector can move its elements, so the reference is good only until the
    // next call.
    if (used == slots.size()) slots.emplace_back();
    return slots[used++];
}

}  // namespace

// Scratch memory that lives across frames. Only the first `balance_count` and `position_count`
// slots belong to the current frame; what follows them is left over from earlier ones. One handler
// can therefore work on one frame at a time.
struct BinanceUsdmUserDataHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BalanceValues> balances;
    std::vector<PositionValues> positions;
    std::size_t balance_count = 0;
    std::size_t position_count = 0;

    simdjson::error_code read_balances(od::array list) {
        for (auto element : list) {
            od::object object;
            // An element that is not an object is passed over before a slot is taken, so it leaves
            // no blank row for the merge.
            if (auto error = element.get_object().get(object)) {
                if (real_error(error)) return error;
                continue;
            }
            BalanceValues& values = next_slot(balances, balance_count);
            values.currency.clear();
            values.wallet = values.cross_wallet = 0.0;
            for (auto item : object) {
                od::field* member = nullptr;
                std::string_view key;
                if (auto error = frame_json::next_member(item, member, key)) return error;
                od::value& value = member->value();
                if (key == "a") {
                    if (auto error = read_text(value, values.currency)) return error;
                } else if (key == "wb") {
                    values.wallet = frame_json::text_f64_or_zero(value);
                } else if (key == "cw") {
                    values.cross_wallet = frame_json::text_f64_or_zero(value);
                }
            }
        }
        return simdjson::SUCCESS;
    }

    simdjson::error_code read_positions(od::array list) {
        for (auto element : list) {
            od::object object;
            if (auto error = element.get_object().get(object)) {
                if (real_error(error)) return error;
                continue;
            }
            PositionValues& values = next_slot(positions, position_count);
            values.symbol.clear();
            values.amount = values.entry = values.unrealized = 0.0;
            values.crossed = false;
            for (auto item : object) {
                od::field* member = nullptr;
                std::string_view key;
                if (auto error = frame_json::next_member(item, member, key)) return error;
                od::value& value = member->value();
                if (key == "s") {
                    if (auto error = read_text(value, values.symbol)) return error;
                } else if (key == "pa") {
                    values.amount = frame_json::text_f64_or_zero(value);
                } else if (key == "ep") {
                    values.entry = frame_json::text_f64_or_zero(value);
                } else if (key == "up") {
                    values.unrealized = frame_json::text_f64_or_zero(value);
                } else if (key == "mt") {
                    // Only the exact text "cross" sets this; any other text or a value that is not
                    // text leaves the position isolated.
                    values.crossed = frame_json::text(value) == std::optional<std::string_view>("cross");
                }
            }
        }
        return simdjson::SUCCESS;
    }

    // Reads the `B` and `P` lists of an update's `a`; false when the frame turns out not to be
    // valid JSON.
    bool read_update(od::object& update, bool& has_balances, bool& has_positions) {
        for (auto item : update) {
            od::field* member = nullptr;
            std::string_view key;
            if (frame_json::next_member(item, member, key)) return false;
            if (key != "B" && key != "P") continue;
            od::array list;
            // A `B` or `P` that is not an array leaves its flag unset, so that list is neither
            // merged nor marked.
            if (auto error = member->value().get_array().get(list)) {
                if (real_error(error)) return false;
                continue;
            }
            if (key == "B") {
                // The flag is set even for an empty list, which merges nothing but still counts as
                // received. Restarting the count makes a repeated `B` replace the rows of the
                // earlier one.
                has_balances = true;
                balance_count = 0;
                if (read_balances(list)) return false;
            } else {
                has_positions = true;
                position_count = 0;
                if (read_positions(list)) return false;
            }
        }
        return true;
    }

    // Updates or adds the currencies named in the frame and leaves the others alone, since an
    // update is not a full listing. The caller must hold the state lock.
    void merge_balances(EngineState& state, const std::string& account_id) const {
        auto& list = live_balances(state, account_id);
        for (std::size_t i = 0; i < balance_count; ++i) {
            const BalanceValues& b = balances[i];
            auto it =
                std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == b.currency; });
            if (it != list.end()) {
                // The wallet balance without the unrealised profit that the REST read put beside it
                // would make the shown equity jump by that profit with each writer.
                it->equity = b.wallet + it->unrealized_pnl;
                // With a wallet balance of 1000, a cross wallet balance of 900 and a stored
                // unrealised profit of 50, equity becomes 1050 and available 900; the stored
                // profit itself stays as it was.
                it->available = b.cross_wallet;
            } else {
                list.push_back(BalanceEntry{b.currency, b.wallet, b.cross_wallet, 0.0});
            }
        }
    }

    // Applies the position rows in frame order, matched by symbol: a closed one is removed, an
    // open one replaces its entry or is appended. Symbols the frame does not name keep their
    // entries. The caller must hold the state lock.
    void merge_positions(EngineState& state, const std::string& account_id, std::uint64_t now) const {
        auto& list = live_positions(state, account_id);
        for (std::size_t i = 0; i < position_count; ++i) {
            const PositionValues& p = positions[i];
            // Compared by magnitude because short amounts are negative: -0.5 stays open, while 0
            // removes the entry.
            if (std::fabs(p.amount) < kClosedAmount) {
                std::erase_if(list, [&](const PositionEntry& e) { return e.symbol == p.symbol; });
                continue;
            }
            auto it =
                std::find_if(list.begin(), list.end(), [&](const PositionEntry& e) { return e.symbol == p.symbol; });
            const bool found = it != list.end();
            PositionEntry entry;
            entry.symbol = p.symbol;
            // The sign moves into the side and the size is stored without it: an amount of -0.25
            // gives "short" with size 0.25.
            entry.side = p.amount > 0.0 ? "long" : "short";
            entry.margin_mode = p.crossed ? "crossed" : "isolated";
            entry.size = std::fabs(p.amount);
            // An entry price of 0 or one that did not read must not wipe out a known price; a new
            // position then starts at 0.
            entry.entry_price = p.entry > 0.0 ? p.entry : (found ? it->entry_price : 0.0);
            entry.unrealized_pnl = p.unrealized;
            entry.realized_pnl = 0.0;
            // Leverage and liquidation price are not read from the frame, so they are carried over
            // from the old entry, which has to happen before that entry is overwritten below.
            entry.leverage = found ? it->leverage : 0.0;
            entry.liquidation_price = found ? it->liquidation_price : 0.0;
            entry.updated_ms = now;
            if (found)
                *it = std::move(entry);
            else
                list.push_back(std::move(entry));
        }
    }
};

BinanceUsdmUserDataHandler::BinanceUsdmUserDataHandler() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, because destroying the owned object needs its full
// definition.
BinanceUsdmUserDataHandler::~BinanceUsdmUserDataHandler() = default;

// Every early return before the lock leaves the state as it was, whether the frame is broken, is
// not an object or carries another event.
BinanceUsdmUserDataHandler::Outcome BinanceUsdmUserDataHandler::apply(std::string_view frame,
                                                                      const std::string& account_id,
                                                                      Shared<EngineState>& state) {
    Outcome outcome;
    Impl& impl = *impl_;
    od::document doc;
    // simdjson reads a little past the end of its input, hence the padded buffer. The buffer and
    // the parser must stay untouched while the document is being walked.
    if (impl.parser.iterate(impl.buffer.view(frame)).get(doc)) return outcome;
    od::object root;
    if (doc.get_object().get(root)) return outcome;
    // One pass over the event, to its end, so that a frame cut short changes nothing. The venue
    // sends `e` first; an `a` met before it is read all the same.
    std::string_view event;
    bool has_balances = false;
    bool has_positions = false;
    // The slots survive from the previous frame, so the counts must start at zero or old rows
    // would be merged again.
    impl.balance_count = impl.position_count = 0;
    for (auto item : root) {
        od::field* member = nullptr;
        std::string_view key;
        if (frame_json::next_member(item, member, key)) return outcome;
        if (key == "e") {
            // The text is a view into the parser's own storage, valid until its next document, so
            // it can be compared after the loop without a copy.
            if (auto error = member->value().get_string().get(event)) {
                if (real_error(error)) return outcome;
                event = {};
            }
        } else if (key == "a" && (event.empty() || event == "ACCOUNT_UPDATE")) {
            od::object update;
            if (auto error = member->value().get_object().get(update)) {
                if (real_error(error)) return outcome;
                continue;
            }
            if (!impl.read_update(update, has_balances, has_positions)) return outcome;
        }
    }
    if (event == "listenKeyExpired") {
        outcome.listen_key_expired = true;
        return outcome;
    }
    // Also drops a frame whose `a` was read ahead of an `e` that names another event, or that has
    // no usable `e`; its slots are simply never merged.
    if (event != "ACCOUNT_UPDATE") return outcome;

    // Taken once, so that the positions of one frame carry the same update time.
    const std::uint64_t now = now_ms();
    {
        // Data and marks change under the same lock, so a reader holding it never sees new rows
        // without their mark.
        auto guard = state.lock();
        if (has_balances) impl.merge_balances(*guard, account_id);
        if (has_positions) impl.merge_positions(*guard, account_id, now);
        // The flags entry exists after any update, both false until a list came.
        (void)guard->from_ws[account_id];
        if (has_balances) mark_balances_from_ws(*guard, account_id);
        if (has_positions) mark_positions_from_ws(*guard, account_id);
    }
    // Set for an update without either list too; it tells that the event was accepted, not that
    // any row changed.
    outcome.account_update = true;
    return outcome;
}

// Logs only once `apply` has returned, when the state lock is already released.
BinanceUsdmUserDataHandler::Outcome BinanceUsdmUserDataHandler::handle(std::string_view frame,
                                                                       const std::string& account_id,
                                                                       Shared<EngineState>& state) {
    const Outcome outcome = apply(frame, account_id, state);
    if (outcome.account_update) log::info(kLog, "Binance private WS ACCOUNT_UPDATE (account {})", account_id);
    return outcome;
}

boost::asio::awaitable<std::expected<void, std::string>> run_binance_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> engine,
    std::stop_token stop) {
    (void)secret;  // the listen key is asked with the API key alone
    // Copies of the callback share this one handler, and with it the parser and the slots that are
    // reused from frame to frame.
    auto handler = std::make_shared<BinanceUsdmUserDataHandler>();
    BinanceUserStreamPlan plan;
    plan.rest_base = binance_usdm_rest_base();
    plan.listen_key_path = std::string(kBinanceListenKeyPath);
    plan.stream_path = std::string(kBinanceUserStreamPath);
    plan.log_target = kLog;
    plan.label = "Binance private WS";
    plan.no_key_error = "Binance: failed to get listenKey";
    // The callback keeps its own copy of the account id, which must be taken before the original
    // is moved into the runner below, and its share of the engine keeps the state alive as long as
    // the callback exists.
    plan.on_text = [handler, account_id, engine](std::string_view text) {
        const auto outcome = handler->handle(text, account_id, *engine);
        return outcome.listen_key_expired ? BinanceUserFrame::ListenKeyExpired : BinanceUserFrame::Continue;
    };
    co_return co_await run_binance_user_stream(std::move(plan), std::move(account_id), std::move(api_key), stop);
}

}  // namespace tolvek
