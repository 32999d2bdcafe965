// Stream frame cases of OKX tickers and books; the table at the bottom names their benchmarks.
#include "okx/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- OKX tickers and books ----
// Ten tabs whose side A trades COIN{i}-USDT-SWAP on OKX. Tickers: the venue's full ticker push.
// Books: 100 ms update pushes of a few levels each, into books that hold 400 levels a side.

std::string okx_inst(std::size_t i) {
    // The tabs' symbols, the frames' instId and the names in OkxBooks::Bare all come from here,
    // and they must stay the same text: a frame whose instId differs finds no book. For i = 3 it
    // gives COIN3-USDT-SWAP.
    return fmt::format("COIN{}-USDT-SWAP", i);
}

// Fills the state and the registry together: each tab is subscribed under the same symbol and id
// that it carries in state.tabs. Tabs already in the state are dropped, so anything a case adds to
// a tab has to come after this call.
void add_okx_tabs(EngineState& state, SubscriptionRegistry& registry) {
    const std::string okx = "3c7d9e21-4a5b-4f6c-8d7e-9f0a1b2c3d4e";
    state.credentials.put_account(tolvek::AccountCredentials{okx, "okx", "OKX main", {}});
    state.tabs.clear();
    for (std::size_t i = 0; i < kTabs; ++i) {
        tolvek::TabState tab;
        // Ids start at 1 and follow the symbol index, so tab.id - 1 gives back i. The other tabs
        // further down continue from kTabs + 1, which keeps the two groups apart by id alone.
        tab.id = i + 1;
        tab.symbol_a = okx_inst(i);
        tab.account_id_a = okx;
        tab.symbol_b = coin(i);
        state.tabs.push_back(tab);
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
    }
    // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
    for (std::size_t j = 0; j < g_extra_tabs; ++j) {
        tolvek::TabState tab;
        tab.id = kTabs + j + 1;
        tab.symbol_a = fmt::format("OTHER{}-USDT-SWAP", j);
        tab.account_id_a = okx;
        tab.symbol_b = other(j);
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        // The size grows with each insert, so the places scatter: from ten tabs, j = 0 goes to 0,
        // j = 1 to 7 % 11 = 7 and j = 2 to 14 % 12 = 2. After this a tab's position no longer
        // tells its symbol; only its id does.
        state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
    }
}

// Reads arg.channel and arg.instId, then the members of data[0] that `read(key, value, instId)`
// takes.
template <class Read>
double bare_okx_read(od::parser& parser, const simdjson::padded_string& frame, Read&& read) {
    od::document doc;
    // get returns an error code, so a true condition means failure here and in the checks below.
    // Most failures give up the whole frame with 0.0 and drop what was summed so far.
    if (parser.iterate(frame).get(doc)) return 0.0;
    od::object root;
    if (doc.get_object().get(root)) return 0.0;
    // Text lengths and the callback's numbers all go into one sum, so the result depends on every
    // value read. A ticker frame of COIN0 starts with 7 for "tickers" and 15 for the instId, 22 in
    // all.
    double sum = 0.0;
    // Stays empty until arg has been read, so the callback gets the instrument only when arg comes
    // before data, as it does in the frames built here. The view points into the parser's own
    // buffer and is good only until the next iterate.
    std::string_view inst;
    for (auto item : root) {
        od::field field;
        if (std::move(item).get(field)) return 0.0;
        const std::string_view key = plain_key(field);
        if (is(key, "arg")) {
            od::object arg;
            if (field.value().get_object().get(arg)) return 0.0;
            for (auto member : arg) {
                od::field f;
                if (std::move(member).get(f)) return 0.0;
                std::string_view text;
                // A member of arg that is not a string is passed over; it does not end the read.
                if (f.value().get_string().get(text)) continue;
                sum += static_cast<double>(text.size());
                if (is(plain_key(f), "instId")) inst = text;
            }
        } else if (is(key, "action")) {
            std::string_view text;
            if (!field.value().get_string().get(text)) sum += static_cast<double>(text.size());
        } else if (is(key, "data")) {
            od::array data;
            if (field.value().get_array().get(data)) return 0.0;
            for (auto element : data) {
                od::object object;
                if (element.get_object().get(object)) return 0.0;
                for (auto member : object) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    sum += read(plain_key(f), f.value(), inst);
                }
                // Only the first element is read; the frames built here carry just one.
                break;
            }
        }
    }
    return sum;
}

// Handler and Bare take the same frames by different ways: Handler writes into the EngineState,
// while Bare only parses and sums. written looks at the state afterwards to tell whether the
// handler's way had an effect.
struct OkxTickers {
    static std::vector<std::string> frames() {
        MidWalk walk(23);
        // Both are references into walk, so the loop below sees mid as walk.step leaves it.
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        // One is added to each draw, so sizes run from 1 to 100 and no quote has size zero.
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 5;
            // The numbered placeholders let one argument fill several members: {1} is the last,
            // open and both sod prices. A mid of 100 gives bid 99.95, ask 100.05, high 101.00 and
            // low 99.00.
            out.push_back(fmt::format(
                R"({{"arg":{{"channel":"tickers","instId":"{0}"}},"data":[{{"instType":"SWAP","instId":"{0}",)"
                R"("last":"{1:.2f}","lastSz":"1","askPx":"{2:.2f}","askSz":"{3}","bidPx":"{4:.2f}","bidSz":"{5}",)"
                R"("open24h":"{1:.2f}","high24h":"{6:.2f}","low24h":"{7:.2f}","volCcy24h":"2222.5","vol24h":"222250",)"
                R"("sodUtc0":"{1:.2f}","sodUtc8":"{1:.2f}","ts":"{8}"}}]}})",
                okx_inst(i), mid[i], mid[i] + 0.05, pct(rng) + 1, mid[i] - 0.05, pct(rng) + 1, mid[i] * 1.01,
                mid[i] * 0.99, ts));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) { add_okx_tabs(state, registry); }

    struct Handler {
        tolvek::OkxMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };

    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            // Members other than the four add 0.0. With bid 99.95, ask 100.05 and sizes 7 and 9, a
            // COIN0 frame comes to 22 + 200 + 16 = 238.
            return bare_okx_read(parser, frame, [](std::string_view key, od::value& value, std::string_view) {
                if (is(key, "bidPx") || is(key, "bidSz") || is(key, "askPx") || is(key, "askSz"))
                    return text_f64(value);
                return 0.0;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_bid_price > 0) return true;
        return false;
    }
};

struct OkxBooks {
    static constexpr const char* kBareKeeps = "each instrument's whole book, merged into plain arrays";
    static constexpr std::size_t kLevels = 400;
    static constexpr double kTick = 0.1;
    static double mid(std::size_t i) { return 100.0 * static_cast<double>(i + 1); }
    // k counts from 1 at the best level; k = 0 would put both sides on the mid. For i = 0 the bids
    // run from 99.9 down to 60.0 and the asks from 100.1 up to 140.0.
    static double bid_price(std::size_t i, std::size_t k) { return mid(i) - static_cast<double>(k) * kTick; }
    static double ask_price(std::size_t i, std::size_t k) { return mid(i) + static_cast<double>(k) * kTick; }

    // Each push changes two to four levels a side, mostly near the top; about one in four is a
    // removal, so the books stay close to their 400 levels.
    static std::vector<std::string> frames() {
        std::mt19937_64 rng(31);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> count(2, 4);
        std::uniform_int_distribution<int> size(1, 500);
        auto level = [&](bool bid, std::size_t i) {
            // The product of two draws leans towards zero, which favours levels near the top: 0.5
            // and 0.5 give 399 * 0.25 = 99.75, cut to 99, so k = 100. k stays inside the seeded
            // price range. Levels are drawn independently, so one push can name a price twice.
            const auto k = 1 + static_cast<std::size_t>(static_cast<double>(kLevels - 1) * unit(rng) * unit(rng));
            // Size 0 marks a removal, and the entry's last text is then 0 as well.
            const int sz = unit(rng) < 0.25 ? 0 : size(rng);
            return fmt::format(R"(["{:.1f}","{}","0","{}"])", bid ? bid_price(i, k) : ask_price(i, k), sz, sz ? 1 : 0);
        };
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            ts += 10;
            std::string asks, bids;
            // count is drawn once per side, as the loop starts, so the two sides of a push can
            // differ in length.
            for (int j = count(rng); j > 0; --j) asks += (asks.empty() ? "" : ",") + level(false, i);
            for (int j = count(rng); j > 0; --j) bids += (bids.empty() ? "" : ",") + level(true, i);
            // The sequence numbers run over all frames, not per instrument: frame 0 carries 123456
            // and 123457, frame 1 carries 123457 and 123458.
            out.push_back(fmt::format(
                R"({{"arg":{{"channel":"books","instId":"{}"}},"action":"update","data":[{{"asks":[{}],"bids":[{}],)"
                R"("ts":"{}","checksum":-1200119424,"prevSeqId":{},"seqId":{}}}]}})",
                okx_inst(i), asks, bids, ts, 123456 + n, 123457 + n));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_okx_tabs(state, registry);
        for (auto& tab : state.tabs) {
            if (tab.id > kTabs) continue;  // the 200-tab case's other tabs keep empty books
            // The index comes from the id because the other tabs may have shifted the positions.
            const std::size_t i = tab.id - 1;
            tolvek::LegBook& book = tab.book_a;
            // Rising k appends the levels best first on both sides. Bare's constructor seeds the
            // same prices and sizes, so a change here belongs there too.
            for (std::size_t k = 1; k <= kLevels; ++k) {
                book.depth_bids.push_back({bid_price(i, k), 100});
                book.depth_asks.push_back({ask_price(i, k), 100});
            }
        }
    }

    using Handler = OkxTickers::Handler;

    // The levels' price and size texts of both sides, merged into each instrument's two sides kept
    // best first in plain arrays that start as the tabs' books do (the handler keeps the whole book
    // of each instrument in the LegBook).
    struct Bare {
        od::parser parser;
        // names, bids and asks share one index: the instrument at names[i] has its sides at
        // bids[i] and asks[i].
        std::vector<std::string> names;
        std::vector<PlainLevels> bids = std::vector<PlainLevels>(kTabs);
        std::vector<PlainLevels> asks = std::vector<PlainLevels>(kTabs);
        Bare() {
            for (std::size_t i = 0; i < kTabs; ++i) {
                names.push_back(okx_inst(i));
                for (std::size_t k = 1; k <= kLevels; ++k) {
                    bids[i].push(bid_price(i, k), 100);
                    asks[i].push(ask_price(i, k), 100);
                }
            }
        }
        // The books carry over from call to call, so each frame is merged into what the earlier
        // ones left.
        double read(const simdjson::padded_string& frame) {
            return bare_okx_read(parser, frame, [&](std::string_view key, od::value& value, std::string_view inst) {
                const bool bid_side = is(key, "bids");
                if (!bid_side && !is(key, "asks")) return 0.0;
                std::size_t book = 0;
                while (book < names.size() && names[book] != inst) ++book;
                // An unknown instrument adds nothing and leaves the books untouched.
                if (book == names.size()) return 0.0;
                PlainLevels& side = bid_side ? bids[book] : asks[book];
                od::array levels;
                if (value.get_array().get(levels)) return 0.0;
                for (auto level : levels) {
                    od::array entry;
                    // Levels applied before a malformed one stay in the book, although the call
                    // returns 0.0.
                    if (level.get_array().get(entry)) return 0.0;
                    double price = 0.0;
                    double size = 0.0;
                    std::size_t index = 0;
                    for (auto item : entry) {
                        od::value v;
                        if (std::move(item).get(v)) return 0.0;
                        (index == 0 ? price : size) = text_f64(v);
                        // Price and size are the first two of an entry's four texts; the rest are
                        // not converted.
                        if (++index == 2) break;
                    }
                    if (bid_side)
                        side.apply(price, size, [](double a, double b) { return a > b; });
                    else
                        side.apply(price, size, [](double a, double b) { return a < b; });
                }
                // Returning the best price after the merge ties the sum to the merged book; an
                // emptied side gives 0.0.
                return side.count ? side.at[0].price : 0.0;
            });
        }
    };

    // prepare already puts 400 levels in each book but does not set updated_ms, so the timestamp
    // is what shows a write. The size test, more than 200 bids, fails if a push of two to four
    // levels replaced the book instead of being merged.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.depth_bids.size() > kLevels / 2) return true;
        return false;
    }
};

}  // namespace

// The case structs are local to this file, so they reach the harness only through this list.
std::vector<FrameCase> okx_cases() {
    return {
        frame_case<OkxTickers>("okx", "tickers"),
        frame_case<OkxBooks>("okx", "books"),
    };
}

}  // namespace tolvek::bench::frames
