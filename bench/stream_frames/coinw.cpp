// Stream frame cases of CoinW futures "depth" and "mark_price" pushes; the table at the bottom
// names their benchmarks.
#include "coinw/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- CoinW futures: "depth" and "mark_price" pushes ----
// Pushes in the order of CoinW's documented answer (biz, type, channel, pairCode, data). Depth
// pushes carry 100 levels a side, of which the handler reads the first; mark prices come with the
// index of each symbol known, so every push also records a premium sample.

// The ten hedge tabs with side A subscribed to COIN{i}, the CoinW instrument of the symbol.
struct CoinwTabs {
    static std::string key(std::size_t i) { return fmt::format("COIN{}", i); }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (std::size_t i = 0; i < state.tabs.size(); ++i)
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(key(i), "", state.tabs[i].id, true));
    }

    struct Handler {
        tolvek::CoinwMarketHandler handler;
        // The index price of every symbol, as the index_price channel gives it before marks arrive.
        Handler() {
            Shared<EngineState> scratch;
            SubscriptionRegistry registry;
            prepare(*scratch.lock(), registry);
            for (std::size_t i = 0; i < kTabs; ++i)
                handler.handle_text(fmt::format(R"({{"biz":"futures","type":"index_price","channel":"push",)"
                                                R"("pairCode":"{}","data":{{"p":"{}","n":"coin{}"}}}})",
                                                key(i), 100 * (i + 1), i),
                                    registry, scratch);
        }
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };
};

// 100 levels a side make a push of about 6 kB, so fewer distinct pushes are kept than for the
// small ones; they still spread over the ten symbols and change from push to push.
constexpr std::size_t kCoinwDepthFrames = 2'000;

struct CoinwDepth : CoinwTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(31);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> lots(1, 5000);
        std::vector<std::string> out;
        out.reserve(kCoinwDepthFrames);
        for (std::size_t n = 0; n < kCoinwDepthFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            std::string bids;
            std::string asks;
            for (int level = 0; level < 100; ++level) {
                const double offset = 0.01 * (level + 1);
                bids += fmt::format(R"({}{{"p":"{:.2f}","m":"{:.3f}"}})", level ? "," : "", mid[i] - offset,
                                    lots(rng) / 1000.0);
                asks += fmt::format(R"({}{{"p":"{:.2f}","m":"{:.3f}"}})", level ? "," : "", mid[i] + offset,
                                    lots(rng) / 1000.0);
            }
            out.push_back(fmt::format(R"({{"biz":"futures","type":"depth","channel":"push","pairCode":"{}",)"
                                      R"("data":{{"asks":[{}],"bids":[{}]}}}})",
                                      key(i), asks, bids));
        }
        return out;
    }

    // Type, channel (read to drop subscription answers), pair and the price and size of the first ask and
    // the first bid.
    struct Bare {
        od::parser parser;
        static double first_level(od::value side) {
            od::array levels;
            if (side.get_array().get(levels)) return 0.0;
            double sum = 0.0;
            for (auto level : levels) {
                od::object object;
                if (level.get_object().get(object)) return 0.0;
                for_members(object, [&](std::string_view k, od::value v) {
                    if (is(k, "p") || is(k, "m")) sum += text_f64(v);
                    return true;
                });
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
            for_members(root, [&](std::string_view k, od::value v) {
                std::string_view text;
                if (is(k, "type") || is(k, "channel") || is(k, "pairCode")) {
                    if (!v.get_string().get(text)) sum += static_cast<double>(text.size());
                } else if (is(k, "data")) {
                    od::object data;
                    if (v.get_object().get(data)) return false;
                    for_members(data, [&](std::string_view side, od::value levels) {
                        if (is(side, "asks") || is(side, "bids")) sum += first_level(levels);
                        return true;
                    });
                }
                return true;
            });
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_ask_size > 0 && tab.book_a.best_bid_price > 0)
                return true;
        return false;
    }
};

struct CoinwMarkPrice : CoinwTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(37);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            out.push_back(fmt::format(R"({{"biz":"futures","type":"mark_price","channel":"push","pairCode":"{}",)"
                                      R"("data":{{"p":"{:.4f}","n":"coin{}"}}}})",
                                      key(i), walk.step(i), i));
        }
        return out;
    }

    // Type, channel (the handler must read it to drop subscription answers), pair and the price.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            od::object root;
            if (doc.get_object().get(root)) return 0.0;
            double sum = 0.0;
            for_members(root, [&](std::string_view k, od::value v) {
                std::string_view text;
                if (is(k, "type") || is(k, "channel") || is(k, "pairCode")) {
                    if (!v.get_string().get(text)) sum += static_cast<double>(text.size());
                } else if (is(k, "data")) {
                    od::object data;
                    if (v.get_object().get(data)) return false;
                    for_members(data, [&](std::string_view name, od::value price) {
                        if (is(name, "p")) sum += text_f64(price);
                        return true;
                    });
                }
                return true;
            });
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        if (state.coinw_funding.empty()) return false;
        for (const auto& tab : state.tabs)
            if (tab.book_a.mark_price_from_ws) return true;
        return false;
    }
};

}  // namespace

std::vector<FrameCase> coinw_cases() {
    return {
        frame_case<CoinwDepth>("coinw", "depth"),
        frame_case<CoinwMarkPrice>("coinw", "mark_price"),
    };
}

}  // namespace tolvek::bench::frames
