// Stream frame cases of Bitbank depth whole books and differences; the table at the bottom names
// their benchmarks.
#include "bitbank/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- Bitbank depth differences ----
// Socket.IO depth events of ten yen pairs, each pair's book 200 levels a side from a whole snapshot,
// then differences of 10 ask and 10 bid levels near the top (a fifth of them removals), each pair
// subscribed by both sides of one tab, converted at a USD/JPY rate of 150.

struct BitbankDepth {
    // Bare here carries state from one frame to the next, so its time covers the merge as well as
    // the parse.
    static constexpr const char* kBareKeeps = "each pair's whole book, merged into plain arrays";
    static constexpr int kLevels = 200;
    static constexpr int kChanged = 10;

    static std::string pair(std::size_t i) { return fmt::format("coin{}_jpy", i); }
    // Each pair's book is centred on its own multiple of a million: offset 3 gives 1000003 for
    // pair 0 and 4000003 for pair 3, so a level filed under the wrong pair is easy to spot.
    static double price(std::size_t i, int offset) { return 1'000'000.0 * static_cast<double>(i + 1) + offset; }

    // Writes offsets and amounts as a JSON list of string pairs, in the order given; pair 0 with
    // offset 1 and amount 0.101 becomes [["1000001","0.101"]], and an empty input becomes [].
    static std::string levels(std::size_t i, const std::vector<std::pair<int, std::string>>& at) {
        std::string out = "[";
        for (const auto& [offset, amount] : at) {
            if (out.size() > 1) out += ',';
            out += fmt::format(R"(["{:.0f}","{}"])", price(i, offset), amount);
        }
        return out + "]";
    }

    // The whole books must come first, one per pair, because a difference only makes sense on a
    // book already held. The fixed seed repeats the same draws on each run.
    static std::vector<std::string> frames() {
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int> near(1, 30);
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t i = 0; i < kTabs; ++i) {
            std::vector<std::pair<int, std::string>> asks, bids;
            for (int k = 1; k <= kLevels; ++k) {
                // Both lists run best first. Ask offsets are positive and bid offsets negative,
                // here and in the differences, so a book cannot cross: pair 0 starts at 999999 bid
                // and 1000001 ask.
                asks.emplace_back(k, fmt::format("0.{}", 100 + k));
                bids.emplace_back(-k, fmt::format("0.{}", 300 + k));
            }
            out.push_back(fmt::format(
                R"(42["message",{{"room_name":"depth_whole_{}","message":{{"data":{{"asks":{},"bids":{},)"
                R"("asks_over":"0.1","bids_under":"0.2","timestamp":1700000000000,"sequenceId":"100"}}}}}}])",
                pair(i), levels(i, asks), levels(i, bids)));
        }
        // Starts at the sequenceId of the whole books; the increment before use makes a pair's
        // first difference 101, the next 102, without gaps.
        std::vector<std::uint64_t> sequence(kTabs, 100);
        while (out.size() < kFrames) {
            // The frame count goes on choosing the pair, so the rotation runs through from the
            // whole books and each pair's differences appear in sequence order.
            const std::size_t i = out.size() % kTabs;
            std::vector<std::pair<int, std::string>> asks, bids;
            for (int n = 0; n < kChanged; ++n) {
                const bool removal = pct(rng) < 20;
                // Amount 0 marks a removal. The added 1 keeps other amounts above zero, since a
                // draw of 0 would otherwise print 0.0 and read as a removal. Offsets are drawn
                // independently, so one frame may name a price twice or remove a level that is
                // already gone.
                asks.emplace_back(near(rng), removal ? "0" : fmt::format("0.{}", pct(rng) + 1));
                bids.emplace_back(-near(rng), pct(rng) < 20 ? "0" : fmt::format("0.{}", pct(rng) + 1));
            }
            out.push_back(
                fmt::format(R"(42["message",{{"room_name":"depth_diff_{}","message":{{"data":{{"a":{},"b":{},)"
                            R"("ao":"1","bu":"2","t":1700000000001,"s":"{}"}}}}}}])",
                            pair(i), levels(i, asks), levels(i, bids), ++sequence[i]));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        state.tabs.clear();
        state.usdjpy_rate = 150.0;
        for (std::size_t i = 0; i < kTabs; ++i) {
            tolvek::TabState tab;
            // Ids start at 1 and follow the pair order; written() relies on id 1 being the tab of
            // the first frame's pair.
            tab.id = i + 1;
            tab.symbol_a = pair(i);
            tab.symbol_b = pair(i);
            state.tabs.push_back(tab);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(pair(i), "", tab.id, true));
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(pair(i), "", tab.id, false));
        }
        // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
        for (std::size_t j = 0; j < g_extra_tabs; ++j) {
            // Ids continue after the pairs' tabs, and no frame names these symbols, so the tabs
            // add subscriptions and scan length but receive no book.
            tolvek::TabState tab;
            tab.id = kTabs + j + 1;
            tab.symbol_a = fmt::format("other{}_jpy", j);
            tab.symbol_b = tab.symbol_a;
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, false));
            // The modulus uses the current size, which is at least kTabs, so it is never zero and
            // the position stays in range. With ten pairs, the first three go in at 0, 7 and 2. A
            // tab's index therefore no longer follows from its id.
            state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
        }
    }

    struct Handler {
        // Kept across calls, because a difference builds on the book left by earlier frames.
        tolvek::BitbankDepthHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };

    // The event's room and sequence and the two numbers of every level, kept in each pair's two
    // sides, plain arrays with the best level last: a whole book replaces them, a difference is
    // merged (the handler keeps each pair's whole book, and writes its best levels).
    struct Bare {
        od::parser parser;
        std::vector<std::string> rooms;
        // Indexed like rooms: the position where a room name is found selects the pair's asks and
        // bids.
        std::vector<PlainLevels> asks = std::vector<PlainLevels>(kTabs);
        std::vector<PlainLevels> bids = std::vector<PlainLevels>(kTabs);
        Bare() {
            // Formatted once here, so that read() only compares names and its time holds no
            // formatting.
            for (std::size_t i = 0; i < kTabs; ++i) rooms.push_back(pair(i));
        }
        // Asks fall and bids rise towards the back.
        static bool ask_before(double a, double b) { return a > b; }
        static bool bid_before(double a, double b) { return a < b; }
        // Applies one side's list to its array and returns the resulting best price. The ask flag
        // picks the sort order for a merge; a whole book ignores it, as its levels are pushed in
        // list order.
        static double levels(od::value value, PlainLevels& side, bool whole, bool ask) {
            od::array list;
            if (value.get_array().get(list)) return 0.0;
            if (whole) side.clear();
            for (auto level : list) {
                od::array entry;
                if (level.get_array().get(entry)) return 0.0;
                double numbers[2] = {0.0, 0.0};
                std::size_t k = 0;
                for (auto number : entry) {
                    od::value v;
                    if (number.get(v)) return 0.0;
                    // Only price and amount are kept; the bound on k stops a longer entry from
                    // writing past the array.
                    if (k < 2) numbers[k++] = text_f64(v);
                }
                if (whole)
                    side.push(numbers[0], numbers[1]);
                else if (ask)
                    side.apply(numbers[0], numbers[1], ask_before);
                else
                    side.apply(numbers[0], numbers[1], bid_before);
            }
            // Pushing best first leaves the best at the front, so the used part is turned round:
            // asks 1000001 to 1000200 end with 1000001 last. Merges depend on this order.
            if (whole)  // the venue lists a whole book best first
                std::reverse(side.at.begin(), side.at.begin() + static_cast<std::ptrdiff_t>(side.count));
            // The best level is the last used one; an empty side gives 0 instead of indexing
            // before the array.
            return side.count ? side.at[side.count - 1].price : 0.0;
        }
        double read(const simdjson::padded_string& frame) {
            const std::string_view text(frame.data(), frame.size());
            // The JSON starts after the two characters 42. Skipping them shortens length and
            // capacity alike: a 1000-byte frame gives a 998-byte view with capacity 998 plus the
            // padding, ending where the frame's own buffer ends. The frame must hold at least two
            // bytes.
            simdjson::padded_string_view view(text.substr(2), frame.size() - 2 + simdjson::SIMDJSON_PADDING);
            od::document doc;
            if (parser.iterate(view).get(doc)) return 0.0;
            od::array root;
            if (doc.get_array().get(root)) return 0.0;
            double sum = 0.0;
            std::size_t index = 0;
            for (auto element : root) {
                // The first element is the event name; the body follows it.
                if (index++ == 0) continue;
                od::object body;
                if (element.get_object().get(body)) return 0.0;
                // kTabs means no pair found yet. The message is read only once room_name has
                // matched, so room_name has to come first in the body, as frames() writes it.
                std::size_t book = kTabs;
                bool whole = false;
                for (auto member : body) {
                    od::field field;
                    if (std::move(member).get(field)) return 0.0;
                    const std::string_view key = plain_key(field);
                    if (is(key, "room_name")) {
                        std::string_view room;
                        if (field.value().get_string().get(room)) return 0.0;
                        whole = room.starts_with("depth_whole_");
                        // The prefixes are 12 and 11 characters long, and a room that is not a
                        // whole book is taken as a difference. What remains, such as coin3_jpy, is
                        // compared with rooms; an unknown pair leaves book at kTabs and its
                        // message is skipped.
                        room.remove_prefix(whole ? 12 : 11);
                        book = 0;
                        while (book < kTabs && rooms[book] != room) ++book;
                    } else if (is(key, "message") && book < kTabs) {
                        od::object data;
                        if (field.value().find_field_unordered("data").get_object().get(data)) return 0.0;
                        for (auto item : data) {
                            od::field f;
                            if (std::move(item).get(f)) return 0.0;
                            const std::string_view k = plain_key(f);
                            // Differences use the short keys and whole books the long ones, so one
                            // pass serves both.
                            if (is(k, "a") || is(k, "asks")) {
                                sum += levels(f.value(), asks[book], whole, true);
                            } else if (is(k, "b") || is(k, "bids")) {
                                sum += levels(f.value(), bids[book], whole, false);
                            } else if (is(k, "s") || is(k, "sequenceId")) {
                                // The sequence arrives as a string and is only added to the sum,
                                // with no check for gaps; text that does not parse counts as 0.
                                std::string_view s;
                                if (!f.value().get_string().get(s))
                                    sum += static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
                            }
                        }
                    }
                }
            }
            // Best prices and sequence together make the result depend on each part read: pair 0's
            // whole book gives 1000001 + 999999 + 100 = 2000100.
            return sum;
        }
    };

    // Both legs of the first pair's tab (the only one a one-frame calibration run reaches).
    static bool written(const EngineState& state) {
        // Looked up by id because the extra tabs may have moved it from the front.
        const tolvek::TabState* tab = state.find_tab(1);
        return tab != nullptr && tab->book_a.updated_ms != 0 && tab->book_b.updated_ms != 0 &&
               tab->book_b.best_ask_price > 0;
    }
};

}  // namespace

// A single row covers both kinds of frame: the whole books open the set and the differences make
// up the rest.
std::vector<FrameCase> bitbank_cases() {
    return {
        frame_case<BitbankDepth>("bitbank", "depth diff"),
    };
}

}  // namespace tolvek::bench::frames
