// Stream frame cases of BitoPro order books; the table at the bottom names their benchmarks.
#include "bitopro/stream.hpp"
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

// ---- BitoPro order books (depth 1) ----

// ORDER_BOOK pushes of ten TWD pairs as BitoPro sends them (pair in upper case, prices and amounts
// as texts, one level a side), read into side A of the ten hedge tabs, which subscribed the pairs
// in the engine's lower-case form; prices are divided by a USD/TWD rate of 32.
struct BitoproOrderBook {
    static std::string pair(std::size_t i) { return fmt::format("coin{}_twd", i); }
    static std::string upper_pair(std::size_t i) { return fmt::format("COIN{}_TWD", i); }

    static std::vector<std::string> frames() {
        MidWalk walk(31);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_real_distribution<double> amount(0.001, 5.0);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 7;
            const double bid = mid[i] * 32.0 - 1.0;
            const double ask = mid[i] * 32.0 + 1.0;
            const double bid_amount = amount(rng);
            const double ask_amount = amount(rng);
            out.push_back(fmt::format(
                R"({{"event":"ORDER_BOOK","timestamp":{},"datetime":"2023-11-14T22:13:20.123Z","pair":"{}",)"
                R"("limit":1,"scale":0,"bids":[{{"price":"{:.2f}","amount":"{:.8f}","count":1,"total":"{:.8f}"}}],)"
                R"("asks":[{{"price":"{:.2f}","amount":"{:.8f}","count":2,"total":"{:.8f}"}}]}})",
                ts, upper_pair(i), bid, bid_amount, bid_amount, ask, ask_amount, ask_amount));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        state.usdtwd_rate = 32.0;
        for (std::size_t i = 0; i < state.tabs.size(); ++i)
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(pair(i), "", state.tabs[i].id, true));
    }

    struct Handler {
        tolvek::BitoproBookHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_text(frame, registry, state);
        }
    };

    // The event, the pair, and the price and amount of the first level of both sides.
    struct Bare {
        od::parser parser;
        static double first_level(od::value side) {
            od::array levels;
            if (side.get_array().get(levels)) return 0.0;
            double sum = 0.0;
            for (auto item : levels) {
                od::object level;
                if (item.get_object().get(level)) return 0.0;
                for (auto member : level) {
                    od::field field;
                    if (std::move(member).get(field)) return 0.0;
                    const std::string_view key = plain_key(field);
                    if (is(key, "price") || is(key, "amount")) sum += text_f64(field.value());
                }
                break;
            }
            return sum;
        }
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            od::object root;
            if (doc.get_object().get(root)) return 0.0;
            double sum = 0.0;
            for (auto member : root) {
                od::field field;
                if (std::move(member).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                if (is(key, "event") || is(key, "pair")) {
                    std::string_view text;
                    if (field.value().get_string().get(text)) return 0.0;
                    sum += static_cast<double>(text.size());
                } else if (is(key, "bids") || is(key, "asks")) {
                    sum += first_level(field.value());
                }
            }
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_bid_price > 0 && tab.book_a.best_bid_price < 2000)
                return true;
        return false;
    }
};

}  // namespace

std::vector<FrameCase> bitopro_cases() {
    return {
        frame_case<BitoproOrderBook>("bitopro", "ORDER_BOOK"),
    };
}

}  // namespace tolvek::bench::frames
