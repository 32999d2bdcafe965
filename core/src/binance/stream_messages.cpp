/*
 * Parses market frames and merges them into the books and funding of the subscribed tab sides,
 * then checks the symbol's bid and ask against its PERCENT_PRICE band. Mark prices also feed two
 * process-wide stores, the inferred funding interval and the recent premium samples, which other
 * code reads through the free functions at the end. A mark-price message releases the stores'
 * mutex before it takes the engine lock. The band check returns its log line instead of writing
 * it, so that the handler can write it once the engine lock is released. A REST answer can fill a
 * book that has not been fed yet.
 */
#include "binance/stream_messages.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "binance_common/event_members.hpp"
#include "binance_common/rest.hpp"
#include "exchange/frame_json.hpp"
#include "exchange/handler_table.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"
#include "state/engine_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;
using binance_frames::BinanceEventMembers;
using binance_frames::read_binance_event;

constexpr std::string_view kLog = "tolvek_core::binance";
constexpr std::uint64_t kHourMs = 3'600'000;
// Added before dividing by the hour, so that a step slightly short of whole hours still counts in
// full: 28,790,000 ms plus 60,000 is 28,850,000, which divides to 8 hours; without the slack it
// would give 7.
constexpr std::uint64_t kIntervalSlackMs = 60'000;
constexpr std::string_view kBookTickerPath = "/fapi/v1/ticker/bookTicker";

// Whether a tab side trades on Binance USD-M: binance_perp, or binance_pm on a product type other
// than "SPOT". Only such sides feed the PERCENT_PRICE band: a Bybit or spot book of the same name is
// another market.
bool trades_binance_usdm(const EngineState& state, const std::string& account_id, const std::string& exchange_type,
                         const std::string& product_type) {
    // A side whose exchange cannot be resolved does not count as USD-M.
    const auto venue = side_exchange(state, account_id, exchange_type);
    if (!venue) return false;
    return *venue == ExchangeType::BinancePerp || (*venue == ExchangeType::BinancePm && product_type != "SPOT");
}

// The mark, bid and ask of the first books that have them, as the band check reads them.
struct BandPrices {
    double mark = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    // The first positive value wins and later books only fill gaps, so the three prices may come
    // from different books.
    void gather(const LegBook& book) {
        if (mark <= 0 && book.mark_price > 0) mark = book.mark_price;
        if (bid <= 0 && book.best_bid_price > 0) bid = book.best_bid_price;
        if (ask <= 0 && book.best_ask_price > 0) ask = book.best_ask_price;
    }
    bool complete() const { return mark > 0 && bid > 0 && ask > 0; }
};

// Declared early for the two apply functions; the definition stands in the later unnamed namespace
// block, which is the same namespace within one source file.
std::optional<log::Deferred> evaluate_band(EngineState& state, std::string_view symbol, BandPrices prices);

// A value of 0 means "nothing to apply": the book then keeps what it had.
struct BookTicker {
    double bid_price = 0.0;
    double bid_size = 0.0;
    double ask_price = 0.0;
    double ask_size = 0.0;
};

struct MarkPrice {
    double mark = 0.0;
    double index = 0.0;
    double rate = 0.0;
    // 0 when the message carried no next funding time.
    std::uint64_t next_funding_ms = 0;
};

// The engine lock is held by the caller. Only positive values overwrite the book, but the time
// stamp is set in every case, which also keeps a late REST seed from replacing this side. Prices
// are gathered after the merge, so the band check sees the new ticker together with the mark price
// stored earlier.
std::optional<log::Deferred> apply_book_ticker(EngineState& state, std::string_view symbol,
                                               const std::vector<Subscriber>& subscribers, const BookTicker& ticker,
                                               std::uint64_t now) {
    BandPrices prices;
    for_each_subscribed_side(state, subscribers, [&](TabState& tab, bool side_a) {
        LegBook& book = side_book(tab, side_a);
        if (ticker.bid_price > 0) book.best_bid_price = ticker.bid_price;
        if (ticker.bid_size > 0) book.best_bid_size = ticker.bid_size;
        if (ticker.ask_price > 0) book.best_ask_price = ticker.ask_price;
        if (ticker.ask_size > 0) book.best_ask_size = ticker.ask_size;
        book.updated_ms = now;
        prices.gather(book);
    });
    return evaluate_band(state, symbol, prices);
}

// The engine lock is held by the caller. The rate is written even when it is 0, since a zero rate
// is a valid one, whereas a missing funding time, interval or mark leaves the stored value alone.
std::optional<log::Deferred> apply_mark_price(EngineState& state, std::string_view symbol,
                                              const std::vector<Subscriber>& subscribers, const MarkPrice& update,
                                              std::optional<std::uint64_t> interval) {
    BandPrices prices;
    for_each_subscribed_side(state, subscribers, [&](TabState& tab_state, bool side_a) {
        TabState* tab = &tab_state;
        const bool side = side_a;
        FundingInfo& funding = side_funding(*tab, side);
        funding.rate = update.rate;
        funding.from_ws = true;
        if (update.next_funding_ms != 0) funding.next_settlement_ms = update.next_funding_ms;
        if (interval) funding.interval_hours = *interval;
        if (update.mark > 0) {
            LegBook& book = side_book(*tab, side);
            book.mark_price = update.mark;
            book.mark_price_from_ws = true;
            // The USDT value follows the mark: a quantity of 1,500 at a mark of 20 gives 30,000.
            // Without a known quantity the old value stays.
            if (book.open_interest_qty > 0) book.open_interest_usdt = book.open_interest_qty * update.mark;
        }
        // Outside the mark test on purpose of the check: a message without a usable mark still
        // contributes the mark, bid and ask already in the book.
        prices.gather(side_book(*tab, side));
    });
    return evaluate_band(state, symbol, prices);
}

// ---- Process-wide stores ----

struct FundingTEntry {
    // 0 until the first funding time is seen; there is no step to measure before the second one.
    std::uint64_t last_next_funding_ms = 0;
    // The last accepted result; it survives steps that are too small or out of range.
    std::optional<std::uint64_t> inferred_interval_hours;
};

// Both stores share one plain mutex: a mark-price message updates both under one lock, readers
// are rare, and a shared mutex would cost each message several times what this one does.
std::mutex& stores_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct FundingTState {
    // Refers to the same mutex as the other store, so a thread that holds one store's lock must
    // not lock the other: std::mutex is not recursive. Being obtained while the store is
    // constructed, the mutex is also destroyed after it.
    std::mutex& mutex = stores_mutex();
    // The hash and std::equal_to<> accept a string_view, so a lookup builds no std::string.
    std::unordered_map<std::string, FundingTEntry, StreamKeyHash, std::equal_to<>> entries;
};

FundingTState& funding_t_state() {
    static FundingTState state;
    return state;
}

struct PremiumSamples {
    std::mutex& mutex = stores_mutex();
    std::unordered_map<std::string, std::deque<BinancePremiumSample>, StreamKeyHash, std::equal_to<>> samples;
};

PremiumSamples& premium_samples() {
    static PremiumSamples samples;
    return samples;
}

// The symbol's entry of a store, created empty when missing. The store's lock is held. Entries are
// never removed (clearing resets them in place), so their addresses stay valid for the process.
template <class Map>
typename Map::mapped_type& entry_of(Map& map, std::string_view symbol) {
    // Growth of the map is harmless too: std::unordered_map keeps the addresses of its elements
    // when it rehashes. Another kind of map here would break the pointers that handlers keep.
    auto it = map.find(symbol);
    if (it == map.end()) it = map.emplace(std::string(symbol), typename Map::mapped_type{}).first;
    return it->second;
}

// One non-zero next funding time through the inference; the store's lock is held.
std::optional<std::uint64_t> infer_interval(FundingTEntry& entry, std::string_view symbol,
                                            std::uint64_t next_funding_ms) {
    // Only a forward step from a known time is measured. The first time seen, a repeat of the same
    // time and a step back all skip the inference and return the earlier result, if there is one.
    // A step of 14,400,000 ms gives 4 hours.
    if (entry.last_next_funding_ms != 0 && next_funding_ms > entry.last_next_funding_ms) {
        const std::uint64_t diff = next_funding_ms - entry.last_next_funding_ms;
        if (diff >= kBinanceMinFundingStepMs) {
            // Saturates instead of wrapping: a huge step would otherwise turn into a small sum and
            // could pass for a plausible interval.
            const std::uint64_t padded = diff > std::numeric_limits<std::uint64_t>::max() - kIntervalSlackMs
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : diff + kIntervalSlackMs;
            const std::uint64_t hours = padded / kHourMs;
            // A result outside 1 to 24 hours is dropped and the previous interval stays.
            if (hours >= 1 && hours <= 24) {
                // An empty optional differs from every number, so the first inference is logged as
                // well as each change, but a confirmation is not.
                if (entry.inferred_interval_hours != hours)
                    log::info(kLog, "[binance][ws] inferred funding interval: symbol={} hours={} diff_ms={}", symbol,
                              hours, diff);
                entry.inferred_interval_hours = hours;
            }
        }
    }
    // Stored even when the step was rejected or went backwards, so the next step is measured from
    // the latest message.
    entry.last_next_funding_ms = next_funding_ms;
    return entry.inferred_interval_hours;
}

// One sample into a symbol's queue; the store's write lock is held.
void record_sample(std::deque<BinancePremiumSample>& queue, std::uint64_t time_ms, double premium) {
    const BinancePremiumSample sample{time_ms, premium};
    // Keeps one sample per clock second, the latest: times 1,000 and 1,999 share second 1 and the
    // later arrival replaces the earlier, while 2,000 starts a new entry. Only the newest entry is
    // compared, so the queue stays in order of arrival.
    if (!queue.empty() && queue.back().time_ms / 1000 == time_ms / 1000) {
        queue.back() = sample;
    } else {
        queue.push_back(sample);
    }
    // Guards the unsigned subtraction, which would wrap for a time smaller than the window and
    // make every sample look too old. A sample exactly one window old is kept. The size limit
    // afterwards applies in either case and drops from the old end.
    if (time_ms >= kBinancePremiumWindowMs) {
        const std::uint64_t oldest = time_ms - kBinancePremiumWindowMs;
        while (!queue.empty() && queue.front().time_ms < oldest) queue.pop_front();
    }
    while (queue.size() > kBinancePremiumSampleLimit) queue.pop_front();
}

}  // namespace

// ---- Handler ----

struct BinanceMarketHandler::Impl {
    // Reused for each frame. An on-demand document reads through its parser, so one handler must
    // finish a frame before it starts the next and must not be shared between threads without a
    // lock.
    od::parser parser;
    // Serves handle(), whose text need not be padded; handle_padded() goes around it.
    frame_json::PaddedBuffer buffer;
    // Each symbol's entries in the two process-wide stores, found once: a steady stream then takes
    // the stores' locks without searching them.
    struct StoreSlots {
        // Both pointers stay null until the symbol first needs the store, and then point into the
        // process-wide map. They are set and followed under the stores' mutex.
        FundingTEntry* funding = nullptr;
        std::deque<BinancePremiumSample>* samples = nullptr;
    };
    HandlerTable<StoreSlots> slots;

    // Finds or creates the handler's own slot for a symbol. This touches no shared data, so it
    // runs before the stores are locked.
    StoreSlots& slots_of(std::string_view symbol) {
        auto it = slots.find(symbol);
        if (it == slots.end()) it = slots.emplace(std::string(symbol), StoreSlots{}).first;
        return it->second;
    }

    // Anything that fails to parse, is no event, or lacks a symbol is dropped without a log line
    // or a change of state. The members are read once, and `mark_update` then chooses between the
    // two kinds of event.
    void handle(simdjson::padded_string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry) {
        od::document doc;
        if (parser.iterate(text).get(doc) != simdjson::SUCCESS) return;
        od::object event;
        if (!frame_json::envelope_event(doc, event)) return;

        BinanceEventMembers members;
        if (read_binance_event(event, members) != simdjson::SUCCESS) return;
        if (!members.symbol) return;
        if (members.mark_update) {
            handle_mark_price(*members.symbol, members, state, registry);
        } else {
            handle_book_ticker(*members.symbol, members, state, registry);
        }
    }

    static void handle_book_ticker(std::string_view symbol, const BinanceEventMembers& m, Shared<EngineState>& state,
                                   const SubscriptionRegistry& registry) {
        const BookTicker ticker{m.b, m.B, m.a, m.A};
        const std::uint64_t now = now_ms();
        auto it = registry.find(symbol);
        // A symbol without subscribers ends here, before the engine lock is taken.
        if (it == registry.end() || it->second.empty()) return;
        std::optional<log::Deferred> line;
        {
            auto guard = state.lock();
            line = apply_book_ticker(*guard, symbol, it->second, ticker, now);
        }
        // The guard's scope has closed, so writing the line does not hold up other users of the
        // engine state.
        if (line) log::write(kLog, line->level, line->text);
    }

    void handle_mark_price(std::string_view symbol, const BinanceEventMembers& m, Shared<EngineState>& state,
                           const SubscriptionRegistry& registry) {
        MarkPrice update;
        update.mark = m.p;
        update.index = m.i;
        update.rate = m.r;
        update.next_funding_ms = m.T.value_or(0);

        // Taken for unsubscribed symbols too, because their funding times also go through the
        // inference.
        StoreSlots& slot = slots_of(symbol);
        auto it = registry.find(symbol);
        const bool wanted = it != registry.end() && !it->second.empty();
        std::optional<double> premium;
        // The premium is the mark's relative distance from the index: a mark of 100.5 over an
        // index of 100 gives 0.005. The index must be positive as the divisor, and a quotient that
        // overflows is discarded.
        if (wanted && update.mark > 0 && update.index > 0) {
            const double value = (update.mark - update.index) / update.index;
            if (std::isfinite(value)) premium = value;
        }
        // Uses the event's own time, with the local clock as a fallback; the 0 is never stored,
        // since it goes with an absent premium.
        const std::uint64_t time_ms = premium ? (m.E ? *m.E : now_ms()) : 0;
        // The inference follows every symbol of the stream, subscribed or not; both stores are
        // written under their one lock.
        std::optional<std::uint64_t> interval;
        // A premium exists only for a wanted symbol, so this condition also covers the sample
        // below. With neither a funding time nor a subscriber the mutex is not taken at all.
        if (update.next_funding_ms != 0 || wanted) {
            std::lock_guard lock(stores_mutex());
            auto& funding = funding_t_state();
            if (update.next_funding_ms != 0) {
                if (slot.funding == nullptr) slot.funding = &entry_of(funding.entries, symbol);
                interval = infer_interval(*slot.funding, symbol, update.next_funding_ms);
            } else if (slot.funding != nullptr) {
                // The message has no funding time, so the last inferred interval is reused. The
                // lookup in the next branch covers an entry made by another handler or by the free
                // function, and creates none itself.
                interval = slot.funding->inferred_interval_hours;
            } else if (auto entry = funding.entries.find(symbol); entry != funding.entries.end()) {
                interval = entry->second.inferred_interval_hours;
            }
            if (premium) {
                if (slot.samples == nullptr) slot.samples = &entry_of(premium_samples().samples, symbol);
                record_sample(*slot.samples, time_ms, *premium);
            }
        }
        // Unsubscribed symbols stop here: they have fed the inference but touch no tab.
        if (!wanted) return;
        std::optional<log::Deferred> line;
        {
            auto guard = state.lock();
            line = apply_mark_price(*guard, symbol, it->second, update, interval);
        }
        if (line) log::write(kLog, line->level, line->text);
    }
};

BinanceMarketHandler::BinanceMarketHandler() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
BinanceMarketHandler::~BinanceMarketHandler() = default;

void BinanceMarketHandler::handle(std::string_view text, Shared<EngineState>& state,
                                  const SubscriptionRegistry& registry) {
    impl_->handle(impl_->buffer.view(text), state, registry);
}

// Parses the text where it lies. The caller must keep the padding that simdjson requires readable
// behind the text, and both must stay in place until the call returns.
void BinanceMarketHandler::handle_padded(std::string_view text, Shared<EngineState>& state,
                                         const SubscriptionRegistry& registry) {
    impl_->handle(frame_json::in_place(text), state, registry);
}

void handle_binance_market_message(std::string_view text, Shared<EngineState>& state,
                                   const SubscriptionRegistry& registry) {
    // One handler per thread gives each thread its own parser and buffer, so they need no lock,
    // and keeps the slots found so far from call to call.
    thread_local BinanceMarketHandler handler;
    handler.handle(text, state, registry);
}

// ---- PERCENT_PRICE band ----

void check_binance_percent_price(EngineState& state, std::string_view symbol) {
    if (auto line = evaluate_binance_percent_price(state, symbol, nullptr)) log::write(kLog, line->level, line->text);
}

// With subscribers, their books are tried first; with null, or when those books lack a price, the
// check searches the tabs instead. The caller writes the returned line.
std::optional<log::Deferred> evaluate_binance_percent_price(EngineState& state, std::string_view symbol,
                                                            const std::vector<Subscriber>* subscribers) {
    BandPrices prices;
    if (subscribers != nullptr)
        for_each_subscribed_side(state, *subscribers,
                                 [&](TabState& tab, bool side_a) { prices.gather(side_book(tab, side_a)); });
    return evaluate_band(state, symbol, prices);
}

namespace {

// A symbol looked up in a map ordered by std::less<> over std::string, compared as std::string
// compares (bytes as unsigned char, then the length) but inline, eight bytes at a time: the band's
// filter lookup on every message otherwise makes a memcmp call at each node of the search.
struct InlineKey {
    std::string_view text;

    static int compare(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a.data() + k, 8);
            std::memcpy(&y, b.data() + k, 8);
            if (x != y) {
                // A little-endian load puts the first byte in the lowest place. Swapping moves it
                // to the highest, so that comparing the integers compares the bytes from left to
                // right: bytes 41 42 load as 4241 and become 4142.
                if constexpr (std::endian::native == std::endian::little) {
                    x = __builtin_bswap64(x);
                    y = __builtin_bswap64(y);
                }
                return x < y ? -1 : 1;
            }
        }
        for (; k < n; ++k) {
            // The cast makes bytes from 0x80 upwards sort after ASCII, as std::string orders them.
            // A signed char would reverse that, and the search would go down the wrong branch of
            // the map.
            const auto x = static_cast<unsigned char>(a[k]);
            const auto y = static_cast<unsigned char>(b[k]);
            if (x != y) return x < y ? -1 : 1;
        }
        // With an equal common part the shorter text comes first: "BTCUSD" before "BTCUSDT".
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    // The map's search compares in both directions, node with key and key with node, so both
    // operators are needed. They must agree with the order in which the map was built.
    friend bool operator<(const std::string& a, InlineKey b) noexcept { return compare(a, b.text) < 0; }
    friend bool operator<(InlineKey a, const std::string& b) noexcept { return compare(a.text, b) < 0; }
};

// The engine lock is held by the caller. Returns a line only when the symbol changes between
// blocked and unblocked. Without a filter for the symbol, or with a price missing, the set of
// blocked symbols is left as it is.
std::optional<log::Deferred> evaluate_band(EngineState& state, std::string_view symbol, BandPrices prices) {
    if (state.binance_percent_price_filters.empty()) return std::nullopt;
    auto filter = state.binance_percent_price_filters.find(InlineKey{symbol});
    if (filter == state.binance_percent_price_filters.end()) return std::nullopt;

    double mark = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    // Unlike BandPrices, a later positive value replaces an earlier one here, until the scan stops
    // at the first tab after which all three are known.
    auto gather = [&](const LegBook& book) {
        if (book.mark_price > 0) mark = book.mark_price;
        if (book.best_bid_price > 0) bid = book.best_bid_price;
        if (book.best_ask_price > 0) ask = book.best_ask_price;
    };
    // Tab symbols are short and mostly differ in their first bytes: compared inline, eight bytes
    // at a time, rather than through a memcmp call twice per tab on every message.
    auto same = [symbol](const std::string& text) {
        // The length is compared first, which keeps the eight-byte loads below inside both texts.
        const std::size_t n = text.size();
        if (n != symbol.size()) return false;
        const char* a = text.data();
        const char* b = symbol.data();
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            if (x != y) return false;
        }
        for (; k < n; ++k)
            if (a[k] != b[k]) return false;
        return true;
    };
    // Gathered prices count only as a complete set; otherwise they are dropped and the scan starts
    // from zero.
    if (prices.complete()) {
        mark = prices.mark;
        bid = prices.bid;
        ask = prices.ask;
    } else {
        for (const TabState& tab : state.tabs) {
            // The symbol is compared first, so the exchange is looked up only for sides that
            // match.
            if (same(tab.symbol_a) &&
                trades_binance_usdm(state, tab.account_id_a, tab.exchange_type_a, tab.product_type_a))
                gather(tab.book_a);
            if (same(tab.symbol_b) &&
                trades_binance_usdm(state, tab.account_id_b, tab.exchange_type_b, tab.product_type_b))
                gather(tab.book_b);
            if (mark > 0 && bid > 0 && ask > 0) break;
        }
    }
    if (!(mark > 0 && bid > 0 && ask > 0)) return std::nullopt;

    // With a mark of 100 and multipliers of 1.25 and 0.75 the band is 75 to 125: an ask of 126 or
    // a bid of 74 blocks, while a price exactly on an edge is still inside.
    const double upper = mark * filter->second.multiplier_up;
    const double lower = mark * filter->second.multiplier_down;
    if (ask > upper || bid < lower) {
        // The insertion succeeds only when the symbol was not blocked yet, so the warning appears
        // once per block and not with every message.
        if (state.binance_percent_price.insert(std::string(symbol)).second)
            return log::Deferred{
                log::Level::warn,
                fmt::format("PERCENT_PRICE blocked: {} (bid={:.6f}, ask={:.6f}, mark={:.6f}, range={:.6f}..{:.6f})",
                            symbol, bid, ask, mark, lower, upper)};
    } else if (!state.binance_percent_price.empty()) {
        // Erasing the symbol likewise limits the "unblocked" line to one per return into the band.
        auto blocked = state.binance_percent_price.find(symbol);
        if (blocked != state.binance_percent_price.end()) {
            state.binance_percent_price.erase(blocked);
            return log::Deferred{log::Level::info,
                                 fmt::format("PERCENT_PRICE unblocked: {} (bid={:.6f}, ask={:.6f}, mark={:.6f})",
                                             symbol, bid, ask, mark)};
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- Process-wide stores ----

std::optional<std::uint64_t> infer_binance_funding_interval(std::string_view symbol, std::uint64_t next_funding_ms) {
    auto& store = funding_t_state();
    std::lock_guard lock(store.mutex);
    return infer_interval(entry_of(store.entries, symbol), symbol, next_funding_ms);
}

// A pure lookup that adds no entry. The result is empty both for an unknown symbol and for one
// whose interval has not been inferred yet.
std::optional<std::uint64_t> binance_inferred_interval(std::string_view symbol) {
    auto& store = funding_t_state();
    std::lock_guard lock(store.mutex);
    auto it = store.entries.find(symbol);
    if (it == store.entries.end()) return std::nullopt;
    return it->second.inferred_interval_hours;
}

void record_binance_premium_sample(std::string_view symbol, std::uint64_t time_ms, double premium) {
    auto& store = premium_samples();
    std::lock_guard lock(store.mutex);
    record_sample(entry_of(store.samples, symbol), time_ms, premium);
}

void read_binance_premium_samples(std::string_view symbol,
                                  const std::function<void(const std::deque<BinancePremiumSample>&)>& reader) {
    static const std::deque<BinancePremiumSample> kNone;
    auto& store = premium_samples();
    std::lock_guard lock(store.mutex);
    auto it = store.samples.find(symbol);
    // The reader runs exactly once, with an empty queue for an unknown symbol, and under the
    // stores' mutex. It must therefore not call any function here that locks a store, and must
    // copy what it wants to keep, since the queue can change after it returns.
    reader(it == store.samples.end() ? kNone : it->second);
}

void clear_binance_market_stores() {
    // Entries are reset, not removed: handlers keep their addresses.
    {
        auto& store = funding_t_state();
        std::lock_guard lock(store.mutex);
        for (auto& [symbol, entry] : store.entries) entry = FundingTEntry{};
    }
    // The block above has ended and released the mutex that both stores share; locking it a second
    // time while still held would deadlock.
    auto& store = premium_samples();
    std::lock_guard lock(store.mutex);
    for (auto& [symbol, queue] : store.samples) queue.clear();
}

// ---- Book-ticker seed over REST ----

void apply_binance_initial_book_ticker(EngineState& state, std::string_view symbol,
                                       const std::vector<Subscriber>& subscribers, const nlohmann::json& answer,
                                       std::uint64_t now) {
    const double bid_price = json_str_f64(answer, "bidPrice");
    const double bid_size = json_str_f64(answer, "bidQty");
    const double ask_price = json_str_f64(answer, "askPrice");
    const double ask_size = json_str_f64(answer, "askQty");
    // Both prices are required, so a one-sided answer changes nothing. The negated comparison also
    // rejects NaN.
    if (!(bid_price > 0) || !(ask_price > 0)) return;
    for (const Subscriber& sub : subscribers) {
        TabState* tab = state.find_tab(sub.tab_id);
        // The tab may have been closed while the request was running.
        if (tab == nullptr) continue;
        LegBook& book = side_book(*tab, sub.side);
        if (book.updated_ms != 0) continue;  // the stream has fed this side already
        book.best_bid_price = bid_price;
        book.best_bid_size = bid_size;
        book.best_ask_price = ask_price;
        book.best_ask_size = ask_size;
        // The stamp marks the side as fed, so a later seed leaves it alone.
        book.updated_ms = now;
        log::info(kLog, "Binance initial bookTicker (REST fallback): {} bid={} ask={}", symbol,
                  plain_decimal(bid_price), plain_decimal(ask_price));
    }
}

// Parameters are taken by value because the coroutine suspends during the request and the caller's
// objects may be gone when it resumes. The engine is locked only after the answer has arrived, so
// the lock is not held across the suspension.
boost::asio::awaitable<void> fetch_binance_initial_book_ticker(net::HttpClient client,
                                                               std::shared_ptr<Shared<EngineState>> state,
                                                               std::string symbol,
                                                               std::vector<Subscriber> subscribers) {
    auto answer =
        co_await binance_public_get_response(std::move(client), binance_usdm_rest_base(), std::string(kBookTickerPath),
                                             "symbol=" + net::percent_encode(symbol), BinanceStatusCheck::Ignore);
    if (!answer) {
        log::debug(kLog, "Binance initial bookTicker fetch error ({}): {}", symbol, answer.error());
        co_return;
    }
    // Parses without exceptions: a body that is not JSON yields a discarded value, and the book
    // waits for the stream.
    const auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) co_return;
    const std::uint64_t now = now_ms();
    auto guard = state->lock();
    apply_binance_initial_book_ticker(*guard, symbol, subscribers, value, now);
}

}  // namespace tolvek
