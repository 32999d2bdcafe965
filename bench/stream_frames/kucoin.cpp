// Stream frame cases of KuCoin futures level2Depth50 and tickerV2; the table at the bottom names
// their benchmarks.
#include "kucoin/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- KuCoin futures: level2Depth50 and tickerV2 ----

// The ten hedge tabs with side A subscribed to COIN{i}USDTM, the KuCoin contract of the symbol.
struct KucoinTabs {
    static std::string symbol(std::size_t i) { return coin(i) + "M"; }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (std::size_t i = 0; i < state.tabs.size(); ++i)
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(symbol(i), "", state.tabs[i].id, true));
    }

    struct Handler {
        tolvek::KucoinMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };
};

// Depth frames hold 50 levels a side (about 2 kB), so fewer distinct frames are kept than for the
// small tickers; they still spread over the ten symbols and change from frame to frame.
constexpr std::size_t kKucoinDepthFrames = 4'000;

struct KucoinDepth50 : KucoinTabs {
    static constexpr const char* kBareKeeps = "the 50 levels of each side in a plain array";
    static std::vector<std::string> frames() {
        MidWalk walk(23);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> lots(1, 5000);
        std::vector<std::string> out;
        out.reserve(kKucoinDepthFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kKucoinDepthFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 5;
            std::string bids;
            std::string asks;
            for (int level = 0; level < 50; ++level) {
                const double offset = 0.01 * (level + 1);
                bids += fmt::format(R"({}["{:.2f}",{}])", level ? "," : "", mid[i] - offset, lots(rng));
                asks += fmt::format(R"({}["{:.2f}",{}])", level ? "," : "", mid[i] + offset, lots(rng));
            }
            out.push_back(fmt::format(
                R"({{"topic":"/contractMarket/level2Depth50:{}","type":"message","subject":"level2","sn":{},)"
                R"("data":{{"bids":[{}],"sequence":{},"timestamp":{},"ts":{},"asks":[{}]}}}})",
                symbol(i), 1709736223561 + n, bids, 1709736223561 + n, ts, ts, asks));
        }
        return out;
    }

    // The topic, then every level's price text and size number of both sides, kept in two plain
    // arrays (the handler keeps the 50 levels of each side in the LegBook).
    struct Bare {
        od::parser parser;
        PlainLevels bids;
        PlainLevels asks;
        static double levels(od::value side, PlainLevels& out) {
            out.clear();
            od::array list;
            if (side.get_array().get(list)) return 0.0;
            for (auto level : list) {
                od::array pair;
                if (level.get_array().get(pair)) return 0.0;
                double price = 0.0;
                double size = 0.0;
                std::size_t k = 0;
                for (auto item : pair) {
                    od::value v;
                    if (item.get(v)) return 0.0;
                    if (k++ == 0) {
                        price = text_f64(v);
                    } else {
                        if (v.get_double().get(size)) size = 0.0;
                    }
                }
                out.push(price, size);
            }
            return out.count ? out.at[0].price : 0.0;
        }
        double read(const simdjson::padded_string& frame) {
            return bare_envelope(parser, frame, "topic", [this](std::string_view key, od::value value) {
                if (is(key, "bids")) return levels(value, bids);
                if (is(key, "asks")) return levels(value, asks);
                return 0.0;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.depth_bids.size() == 50 && tab.book_a.depth_asks.size() == 50) return true;
        return false;
    }
};

// Ticker frames as the tickerV2 channel sends them: prices as texts, sizes as numbers.
struct KucoinTickerV2 : KucoinTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(29);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> lots(1, 5000);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 3'000'000;
            out.push_back(fmt::format(
                R"({{"topic":"/contractMarket/tickerV2:{0}","type":"message","subject":"tickerV2","sn":{1},)"
                R"("data":{{"symbol":"{0}","sequence":{1},"bestBidSize":{2},"bestBidPrice":"{3:.2f}",)"
                R"("bestAskPrice":"{4:.2f}","bestAskSize":{5},"ts":{6}}}}})",
                symbol(i), 1709736223561 + n, lots(rng), mid[i] - 0.05, mid[i] + 0.05, lots(rng), ts));
        }
        return out;
    }

    // The topic and the four best-quote members.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            return bare_envelope(parser, frame, "topic", [](std::string_view key, od::value value) {
                if (is(key, "bestBidPrice") || is(key, "bestAskPrice")) return text_f64(value);
                if (is(key, "bestBidSize") || is(key, "bestAskSize")) return number(value);
                return 0.0;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_ask_size > 0) return true;
        return false;
    }
};

}  // namespace

std::vector<FrameCase> kucoin_cases() {
    return {
        frame_case<KucoinDepth50>("kucoin_perp", "level2Depth50"),
        frame_case<KucoinTickerV2>("kucoin_perp", "tickerV2"),
    };
}

}  // namespace tolvek::bench::frames
