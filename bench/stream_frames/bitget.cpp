// Stream frame cases of the Bitget shared stream's "books1" and "ticker" pushes, for Bitget and
// Bitget UTA; the table at the bottom names their benchmarks.
#include "bitget/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <benchmark/benchmark.h>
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

// ---- Bitget shared stream: "books1" and "ticker" pushes ----
// Both Bitget venues run this handler; ten tabs each hold one usdt-futures side A of their symbol.

struct BitgetTabs {
    // Builds the tabs in the engine state and the matching subscriptions in the registry side by
    // side. The two are tied only by tab id and symbol, so a change to either must be made in
    // both. With g_extra_tabs at zero the second loop does nothing and just the first kTabs tabs
    // remain.
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        const std::string account = "3c7d9a10-5e2b-4f61-8d0a-b4c2e19f7a55";
        state.credentials.put_account(tolvek::AccountCredentials{account, "bitget", "Bitget main", {}});
        // Starts from an empty list, so the ids given below cannot meet those of earlier tabs and
        // the insert positions depend on this function alone.
        state.tabs.clear();
        for (std::size_t i = 0; i < kTabs; ++i) {
            tolvek::TabState tab;
            tab.id = i + 1;
            tab.symbol_a = coin(i);
            tab.account_id_a = account;
            tab.product_type_a = "USDT-FUTURES";
            state.tabs.push_back(tab);
            // The product type is upper case here and in the tab, while the frames carry it as
            // "usdt-futures" in lower case.
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(coin(i), "USDT-FUTURES", tab.id, true));
        }
        // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
        for (std::size_t j = 0; j < g_extra_tabs; ++j) {
            tolvek::TabState tab;
            // Ids run on from the first loop, which used 1 to kTabs: with ten tabs, j = 0 gets id
            // 11.
            tab.id = kTabs + j + 1;
            tab.symbol_a = other(j);
            tab.account_id_a = account;
            tab.product_type_a = "USDT-FUTURES";
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(other(j), "USDT-FUTURES", tab.id, true));
            // The position is taken from the size before the insert. With ten tabs to start from,
            // j = 0 goes to 0 % 10 = 0, j = 1 to 7 % 11 = 7 and j = 2 to 14 % 12 = 2. After this a
            // tab's index no longer follows from its id. The modulo needs a non-empty list, which
            // the first loop provides.
            state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
        }
    }

    struct Handler {
        tolvek::BitgetMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            // Marks the handler's result as used, so the compiler cannot drop the work that yields
            // it.
            benchmark::DoNotOptimize(handler.handle_padded_text(frame, registry, state));
        }
    };
};

// The handler's reads of the envelope: action, and topic, instType and symbol of arg. Leaves the
// parser at data's first element and adds the lengths it read to `sum`.
bool bare_bitget_envelope(od::document& doc, od::object& first, double& sum) {
    // The three lookups follow the order in which the frames write action, arg and data, so the
    // forward-reading parser need not wrap round to find a member. A get that reports an error
    // ends the read with false.
    std::string_view action;
    if (doc.find_field_unordered("action").get_string().get(action)) return false;
    od::object arg;
    if (doc.find_field_unordered("arg").get_object().get(arg)) return false;
    // Using the lengths keeps the string reads from being optimised away. For a books1 frame
    // action adds 8, instType 12 and topic 6, then the symbol's own length. A later failure leaves
    // these in `sum`, so callers discard it on false.
    sum += static_cast<double>(action.size());
    for (auto item : arg) {
        od::field field;
        if (std::move(item).get(field)) return false;
        std::string_view text;
        // Every member of arg has to be a string; one of another type fails the whole envelope.
        if (field.value().get_string().get(text)) return false;
        sum += static_cast<double>(text.size());
    }
    od::array data;
    if (doc.find_field_unordered("data").get_array().get(data)) return false;
    // Returns on the first pass, so later elements are not visited, and an empty data array falls
    // through to false. `first` reads on from the document's current position, so the caller must
    // use it while the document and parser are alive.
    for (auto element : data) return element.get_object().get(first) == simdjson::SUCCESS;
    return false;
}

// Frames as the v3 public stream pushes "books1": the best level of each side, one symbol a frame.
struct BitgetBooks1 : BitgetTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(23);
        auto& rng = walk.rng;
        // A reference into the walk, so mid[i] below is the value after the latest step.
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            // Symbols take turns: frames 0 to kTabs - 1 cover each one once, then frame kTabs
            // starts again at symbol 0.
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 5;
            // Each pseq equals the seq of the frame before it, whatever its symbol: frame 1 has
            // pseq 88000000, which is frame 0's seq. The outer ts is one above the ts in data.
            // Sizes join two unpadded draws, so 5 and 7 give "5.7".
            out.push_back(fmt::format(
                R"({{"action":"snapshot","arg":{{"instType":"usdt-futures","topic":"books1","symbol":"{}"}},)"
                R"("data":[{{"a":[["{:.2f}","{}.{}"]],"b":[["{:.2f}","{}.{}"]],"checksum":0,"seq":{},"pseq":{},)"
                R"("ts":"{}"}}],"ts":{}}})",
                coin(i), mid[i] + 0.05, pct(rng), pct(rng), mid[i] - 0.05, pct(rng), pct(rng), 88'000'000 + n,
                87'999'999 + n, ts, ts + 1));
        }
        return out;
    }

    // The envelope, then the four texts of the first level of a and b.
    struct Bare {
        od::parser parser;
        // Any failed read gives 0.0 and throws away what was summed so far.
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            double sum = 0.0;
            od::object first;
            if (!bare_bitget_envelope(doc, first, sum)) return 0.0;
            for (auto item : first) {
                od::field field;
                if (std::move(item).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                // Members passed over here, such as checksum and seq, are skipped by the parser
                // when the loop moves on. The sides are matched by key, so their order does not
                // matter.
                if (!is(key, "a") && !is(key, "b")) continue;
                od::array levels;
                if (field.value().get_array().get(levels)) return 0.0;
                for (auto level : levels) {
                    od::array entry;
                    if (level.get_array().get(entry)) return 0.0;
                    for (auto text : entry) {
                        od::value value;
                        if (text.get(value)) return 0.0;
                        sum += text_f64(value);
                    }
                    // Stops after the best level even if a side holds more. A side with no levels
                    // adds nothing and is not a failure.
                    break;
                }
            }
            return sum;
        }
    };

    // One tab with both a time and a positive bid is enough; it does not show that every tab was
    // reached.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_bid_price > 0) return true;
        return false;
    }
};

// Frames as the v3 public stream pushes "ticker": every member each time, funding and open
// interest included.
struct BitgetTicker : BitgetTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(29);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 9;
            // Numbered arguments let one value fill several members: {2} is both the open and the
            // low. Draws of 12 and 34 give bid1Size "12.34", ask1Size "34.12", fundingRate
            // "0.00012" and openInterest "534123.4".
            out.push_back(fmt::format(
                R"({{"action":"snapshot","arg":{{"instType":"usdt-futures","topic":"ticker","symbol":"{0}"}},)"
                R"("data":[{{"symbol":"{0}","lastPrice":"{1:.2f}","openPrice24h":"{2:.2f}","highPrice24h":"{3:.2f}",)"
                R"("lowPrice24h":"{2:.2f}","ask1Price":"{4:.2f}","bid1Price":"{5:.2f}","bid1Size":"{6}.{7}",)"
                R"("ask1Size":"{7}.{6}","price24hPcnt":"0.0123","volume24h":"25111.4","turnover24h":"1623841223.7",)"
                R"("indexPrice":"{1:.2f}","markPrice":"{8:.2f}","fundingRate":"0.000{6}","openInterest":"5{7}123.4",)"
                R"("deliveryStartTime":"","deliveryTime":"","deliveryStatus":"","nextFundingTime":"1700006400000"}}],)"
                R"("ts":{9}}})",
                coin(i), mid[i], mid[i] * 0.99, mid[i] * 1.01, mid[i] + 0.05, mid[i] - 0.05, pct(rng), pct(rng),
                mid[i] + 0.01, ts));
        }
        return out;
    }

    // The envelope, then lastPrice, markPrice, fundingRate, openInterest and nextFundingTime.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            double sum = 0.0;
            od::object first;
            if (!bare_bitget_envelope(doc, first, sum)) return 0.0;
            for (auto item : first) {
                od::field field;
                if (std::move(item).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                if (is(key, "lastPrice") || is(key, "markPrice") || is(key, "fundingRate") || is(key, "openInterest")) {
                    sum += text_f64(field.value());
                } else if (is(key, "nextFundingTime")) {
                    std::string_view s;
                    // Unlike the failures above, a value that is not a string adds nothing and
                    // keeps the sum, and text that does not parse counts as 0. The frames'
                    // 1700006400000 is below 2^53, so the cast to double is exact.
                    if (!field.value().get_string().get(s))
                        sum += static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
                }
            }
            return sum;
        }
    };

    // All three marks must be set on the same tab, so a handler that wrote only the mark price
    // would not pass.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.mark_price_from_ws && tab.funding_a.from_ws && tab.book_a.oi_from_ws) return true;
        return false;
    }
};

// Reuses the frames, handler, bare read and check of BitgetTicker. Its static prepare hides the
// inherited one by name, with no virtual call, so it takes effect only where this type itself is
// named.
struct BitgetUtaTicker : BitgetTicker {
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        BitgetTabs::prepare(state, registry);
        // Puts the account under the same id that the tabs hold in account_id_a, now with venue
        // "bitget_uta", so the tabs need no change. The two id texts must stay equal.
        state.credentials.put_account(
            tolvek::AccountCredentials{"3c7d9a10-5e2b-4f61-8d0a-b4c2e19f7a55", "bitget_uta", "Bitget UTA", {}});
    }
};

}  // namespace

std::vector<FrameCase> bitget_cases() {
    return {
        frame_case<BitgetBooks1>("bitget", "books1"),
        frame_case<BitgetTicker>("bitget", "ticker"),
        frame_case<BitgetUtaTicker>("bitget_uta", "ticker"),
    };
}

}  // namespace tolvek::bench::frames
