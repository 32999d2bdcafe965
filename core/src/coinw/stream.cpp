/*
 * Turns CoinW's market pushes into order book tops, funding values, prices and premium samples of
 * the engine state. A frame is parsed into a local record first, and the engine lock is taken only
 * when all of it has been read, so a frame that fails to parse changes nothing there. Type and
 * instrument are matched against the subscription registry before the payload is read where the
 * member order allows it. Parser, buffers, funding intervals and the latest prices live in the
 * handler between frames without a lock of their own, so calls on one handler must not overlap.
 */
#include "coinw/stream.hpp"

#include "base/clock.hpp"
#include "coinw/frame_values.hpp"
#include "coinw/rest.hpp"
#include "exchange/handler_table.hpp"

#include <unordered_map>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using coinw_frame::is;
using coinw_frame::read_f64;
using coinw_frame::read_text;
using coinw_frame::read_u64;
using coinw_frame::real_error;

// None stands for both a type not handled here and a push whose type has not been read yet.
enum class Kind { None, Depth, Funding, Mark, Index };

Kind kind_of(std::string_view type) {
    if (is(type, "depth")) return Kind::Depth;
    if (is(type, "funding_rate")) return Kind::Funding;
    if (is(type, "mark_price")) return Kind::Mark;
    if (is(type, "index_price")) return Kind::Index;
    return Kind::None;
}

// Zero means that the frame gave no value; the depth case in handle writes only what is above
// zero.
struct Level {
    double price = 0.0;
    double size = 0.0;
};

// `p` and `m` of the first element of a depth side; nothing when the side is not a non-empty
// array or its first element is not an object.
simdjson::error_code read_first_level(od::value& side, Level& level) {
    od::array levels;
    if (auto error = side.get_array().get(levels)) return real_error(error);
    for (auto element : levels) {
        od::value first;
        if (auto error = element.get(first)) return error;
        od::object members;
        if (auto error = first.get_object().get(members)) return real_error(error);
        // The members are walked in the order they arrive, so price and size may come either way
        // round, and other keys are passed over.
        for (auto item : members) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            if (is(key, "p")) {
                if (auto error = read_f64(member->value(), level.price)) return error;
            } else if (is(key, "m")) {
                if (auto error = read_f64(member->value(), level.size)) return error;
            }
        }
        break;  // the rest of the side is skipped
    }
    return simdjson::SUCCESS;
}

// What one frame said, gathered without the lock. Zero means absent for prices, sizes and times,
// but not for the rate, which may be zero or negative and is written as it stands.
struct Push {
    Kind kind = Kind::None;
    Level bid;
    Level ask;
    double rate = 0.0;
    std::uint64_t next_settlement = 0;
    double price = 0.0;
    std::uint64_t data_ts = 0;
    std::uint64_t top_ts = 0;
};

// push.kind must be set before the call, because it decides which members are read: "p" is a price
// in mark and index pushes and is ignored directly under data in the other kinds.
simdjson::error_code read_data(od::value& value, Push& push) {
    od::object data;
    if (auto error = value.get_object().get(data)) return real_error(error);
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& v = member->value();
        simdjson::error_code error = simdjson::SUCCESS;
        if (is(key, "ts")) {
            error = read_u64(v, push.data_ts);
        } else {
            switch (push.kind) {
                case Kind::Depth:
                    if (is(key, "bids"))
                        error = read_first_level(v, push.bid);
                    else if (is(key, "asks"))
                        error = read_first_level(v, push.ask);
                    break;
                case Kind::Funding:
                    if (is(key, "r"))
                        error = read_f64(v, push.rate);
                    else if (is(key, "nt"))
                        error = read_u64(v, push.next_settlement);
                    break;
                case Kind::Mark:
                case Kind::Index:
                    if (is(key, "p")) error = read_f64(v, push.price);
                    break;
                case Kind::None:
                    break;
            }
        }
        // Values read before the error stay in push, but handle then drops the whole push, so no
        // half-read data reaches the state.
        if (error) return error;
    }
    return simdjson::SUCCESS;
}

// The latest mark and index price of an instrument, each 0 until its first push. They arrive in
// separate frames, and a premium needs both.
struct Prices {
    double mark = 0.0;
    double index = 0.0;
};

template <class Value>
using KeyTable = HandlerTable<Value>;

}  // namespace

void record_coinw_premium_sample(std::map<std::string, std::deque<CoinwPremiumSample>>& history, const std::string& key,
                                 std::uint64_t time_ms, double premium) {
    record_coinw_premium_sample(history, key, time_ms, premium, now_ms());
}

// Takes the current time as an argument so that handle can pass on the clock reading it already
// has.
void record_coinw_premium_sample(std::map<std::string, std::deque<CoinwPremiumSample>>& history, const std::string& key,
                                 std::uint64_t time_ms, double premium, std::uint64_t now) {
    // The values are unsigned, so the smaller is taken from the larger; a plain subtraction would
    // wrap. Samples too far in the future are refused just like those too far in the past.
    const std::uint64_t skew = now > time_ms ? now - time_ms : time_ms - now;
    if (skew > kCoinwPremiumClockSkewMs) return;
    // Indexing creates a missing entry, which is why it follows the skew test: a refused sample
    // leaves no empty history behind.
    auto& samples = history[key];
    if (!samples.empty()) {
        CoinwPremiumSample& newest = samples.back();
        // A time at or before the newest sample gives 0 instead of wrapping round to a huge gap.
        const std::uint64_t after = time_ms > newest.ms ? time_ms - newest.ms : 0;
        if (after < kCoinwPremiumSampleSpacingMs) {
            newest = CoinwPremiumSample{time_ms, premium};
            return;
        }
    }
    samples.push_back(CoinwPremiumSample{time_ms, premium});
    while (samples.size() > kCoinwPremiumHistoryLimit) samples.pop_front();
}

// Parser, buffer and key are working memory kept from frame to frame to save allocations; the two
// tables are the knowledge that has to survive between frames.
struct CoinwMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::string key;  // the instrument name of the push being handled
    KeyTable<std::uint64_t> intervals;
    KeyTable<Prices> prices;

    Prices& prices_of(const std::string& name) {
        auto it = prices.find(name);
        if (it == prices.end()) it = prices.emplace(name, Prices{}).first;
        return it->second;
    }

    void handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
};

CoinwMarketHandler::CoinwMarketHandler() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete: the unique pointer could not destroy a type that is only
// declared.
CoinwMarketHandler::~CoinwMarketHandler() = default;

bool CoinwMarketHandler::has_interval(std::string_view key) const {
    return impl_->intervals.find(key) != impl_->intervals.end();
}

std::optional<std::uint64_t> CoinwMarketHandler::interval(std::string_view key) const {
    auto it = impl_->intervals.find(key);
    if (it == impl_->intervals.end()) return std::nullopt;
    return it->second;
}

void CoinwMarketHandler::set_interval(std::string_view key, std::uint64_t hours) {
    // Zero hours is ignored, so an interval already known stays, and an unknown instrument keeps
    // falling back to the default in handle.
    if (hours == 0) return;
    auto it = impl_->intervals.find(key);
    if (it == impl_->intervals.end())
        impl_->intervals.emplace(std::string(key), hours);
    else
        it->second = hours;
}

void CoinwMarketHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                     Shared<EngineState>& state) {
    impl_->handle(impl_->buffer.view(text), registry, state);
}

// simdjson may read past the end of the text, so a caller of this form must have the required
// padding behind it. handle_text goes through the handler's own buffer instead.
void CoinwMarketHandler::handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                            Shared<EngineState>& state) {
    impl_->handle(frame_json::in_place(text), registry, state);
}

void CoinwMarketHandler::Impl::handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry,
                                      Shared<EngineState>& state) {
    Impl& p = *this;
    od::document doc;
    // The on-demand parser validates as it goes, so a broken frame may fail here or at a later
    // member. Each such failure returns before the engine state is locked.
    if (p.parser.iterate(text).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;

    Push push;
    bool have_type = false;
    bool have_pair = false;
    bool data_seen = false;
    bool data_read = false;
    const std::vector<Subscriber>* subscribers = nullptr;
    // The buffer still holds the name from the previous push; left in place, it could be taken for
    // this one's.
    p.key.clear();

    // The key's subscribers once type and pair are known: a push nobody wants costs no further
    // reading and no lock.
    auto resolve = [&]() -> bool {
        if (p.key.empty()) return false;
        auto it = registry.find(std::string_view(p.key));
        if (it == registry.end()) return false;
        subscribers = &it->second;
        return true;
    };

    for (auto item : root) {
        od::field* member = nullptr;
        std::string_view key;
        if (frame_json::next_member(item, member, key)) return;
        od::value& value = member->value();
        if (is(key, "event")) {
            // Control frames carry no market data: a pong, or an answer to subscribe or
            // unsubscribe in the next branch, ends the work at once.
            const auto event = read_text(value);
            if (event && is(*event, "pong")) return;
        } else if (is(key, "channel")) {
            const auto channel = read_text(value);
            if (channel && (is(*channel, "subscribe") || is(*channel, "unsubscribe"))) return;
        } else if (is(key, "type")) {
            push.kind = kind_of(read_text(value).value_or(std::string_view()));
            if (push.kind == Kind::None) return;
            have_type = true;
        } else if (is(key, "pairCode")) {
            // The pair is brought to the instrument name by which the registry is searched, so
            // "btc_usdt" looks up "BTC". A missing or non-text pair gives an empty name and drops
            // the push.
            coinw_instrument_name_into(read_text(value).value_or(std::string_view()), p.key);
            if (p.key.empty()) return;
            have_pair = true;
        } else if (is(key, "ts")) {
            if (read_u64(value, push.top_ts)) return;
        } else if (is(key, "data")) {
            data_seen = true;
            // Without type and pair the payload cannot be interpreted yet, so it is left unread
            // and the loop moves on; the rewind after the loop fetches it.
            if (have_type && have_pair) {
                if (!resolve()) return;
                if (read_data(value, push)) return;
                data_read = true;
            }
        }
    }
    if (!have_type || !have_pair) return;
    // Still unresolved when data came early or not at all; a push without subscribers ends here at
    // the latest.
    if (subscribers == nullptr && !resolve()) return;
    if (data_seen && !data_read) {
        // `data` came before the type or the pair: go back for it.
        bool empty = false;
        // On-demand reading runs forward only, so the object has to be rewound before an earlier
        // member can be found again.
        if (root.reset().get(empty)) return;
        od::value data;
        if (frame_json::field(root, "data").get(data)) return;
        if (read_data(data, push)) return;
    }

    // The clock is read once per push, and only where it is needed.
    std::uint64_t now = 0;
    const auto clock = [&now] {
        if (now == 0) now = now_ms();
        return now;
    };
    // The payload's own time comes first, then the frame's, then the local clock: a data time of 0
    // and a top time of 500 give 500.
    const std::uint64_t time = push.data_ts != 0 ? push.data_ts : push.top_ts != 0 ? push.top_ts : clock();
    switch (push.kind) {
        case Kind::Depth: {
            // The guard lives to the end of this block, so all subscribed sides get the push under
            // a single lock.
            auto guard = state.lock();
            for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
                LegBook& book = side_book(tab, side_a);
                // A value that is missing or not positive leaves the old one standing, so a push
                // with bids alone does not wipe the asks. The time below is set in either case.
                if (push.bid.price > 0) book.best_bid_price = push.bid.price;
                if (push.bid.size > 0) book.best_bid_size = push.bid.size;
                if (push.ask.price > 0) book.best_ask_price = push.ask.price;
                if (push.ask.size > 0) book.best_ask_size = push.ask.size;
                book.updated_ms = time;
            });
            break;
        }
        case Kind::Funding: {
            auto known = p.intervals.find(std::string_view(p.key));
            // The push is not asked for the interval; it comes from set_interval, or is the
            // default while none has been set for this instrument.
            const std::uint64_t hours = known != p.intervals.end() ? known->second : kCoinwDefaultFundingHours;
            // This stamp is the local time of arrival, not the time stated in the push.
            const std::uint64_t wall = clock();
            auto guard = state.lock();
            for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
                side_book(tab, side_a).oi_updated_ms = wall;
                FundingInfo& funding = side_funding(tab, side_a);
                funding.rate = push.rate;
                funding.from_ws = true;
                // Without a settlement time in the push the one already known is kept, whereas the
                // rate is replaced each time.
                if (push.next_settlement != 0) funding.next_settlement_ms = push.next_settlement;
                funding.interval_hours = hours;
            });
            break;
        }
        case Kind::Mark:
        case Kind::Index: {
            // Written as a negation so that a NaN would be dropped too, along with the 0 of a push
            // that has no price.
            if (!(push.price > 0)) return;
            Prices& prices = p.prices_of(p.key);
            const bool mark = push.kind == Kind::Mark;
            (mark ? prices.mark : prices.index) = push.price;
            const double other = mark ? prices.index : prices.mark;
            auto guard = state.lock();
            // No sample is made until both prices have been seen once.
            if (other > 0) {
                // Both branches compute (mark - index) / index, and only the side just pushed
                // differs. With index 100 and mark 101 either order of arrival gives 0.01.
                const double premium = mark ? (push.price - other) / other : (other - push.price) / push.price;
                // Recorded once per push, outside the loop over sides, so an instrument shown in
                // several tabs does not add its sample several times. The history belongs to the
                // engine state and needs the lock taken above.
                record_coinw_premium_sample(guard->coinw_funding, p.key, time, premium, clock());
            }
            for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
                LegBook& book = side_book(tab, side_a);
                if (mark) {
                    book.mark_price = push.price;
                    book.mark_price_from_ws = true;
                } else {
                    book.index_price = push.price;
                }
            });
            break;
        }
        // Not reached, since an unhandled type has already returned in the member loop; the case
        // keeps the switch complete.
        case Kind::None:
            break;
    }
}

}  // namespace tolvek
