// Stream frame cases of Bybit linear tickers; the table at the bottom names their benchmarks.
#include "bybit/stream.hpp"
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

// ---- Bybit linear tickers ----

// Frames in the shape Bybit's linear ticker stream sends: a snapshot now and then, otherwise
// deltas that carry the best prices and, less often, mark and index price, open interest and
// funding, spread over the ten symbols the tabs trade.
struct BybitTicker {
    static std::string symbol(std::size_t i) { return coin(i); }

    static std::vector<std::string> frames() {
        MidWalk walk(42);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            const double bid = mid[i] - 0.05, ask = mid[i] + 0.05;
            ts += 7;
            std::string data;
            if (n % 20 == i) {
                data = fmt::format(
                    R"("symbol":"{0}","tickDirection":"PlusTick","price24hPcnt":"0.017103","lastPrice":"{1:.2f}",)"
                    R"("prevPrice24h":"{1:.2f}","highPrice24h":"{2:.2f}","lowPrice24h":"{3:.2f}","prevPrice1h":"{1:.2f}",)"
                    R"("markPrice":"{1:.2f}","indexPrice":"{1:.2f}","openInterest":"68744.761",)"
                    R"("openInterestValue":"1183601235.91","turnover24h":"1570383121.943499","volume24h":"91705.276",)"
                    R"("nextFundingTime":"1700006400000","fundingRate":"-0.000212","bid1Price":"{4:.2f}",)"
                    R"("bid1Size":"84.489","ask1Price":"{5:.2f}","ask1Size":"83.020")",
                    symbol(i), mid[i], mid[i] * 1.01, mid[i] * 0.99, bid, ask);
            } else {
                data = fmt::format(R"("symbol":"{}","bid1Price":"{:.2f}","bid1Size":"{}.{}","ask1Price":"{:.2f}",)"
                                   R"("ask1Size":"{}.{}")",
                                   symbol(i), bid, pct(rng), pct(rng), ask, pct(rng), pct(rng));
                if (pct(rng) < 30)
                    data += fmt::format(R"(,"markPrice":"{:.2f}","indexPrice":"{:.2f}")", mid[i], mid[i] + 0.01);
                if (pct(rng) < 20)
                    data += fmt::format(R"(,"openInterest":"{}.5","openInterestValue":"{}.25")", 60000 + pct(rng),
                                        1183601235 + pct(rng));
                if (pct(rng) < 10) data += R"(,"fundingRate":"-0.000212","nextFundingTime":"1700006400000")";
            }
            out.push_back(fmt::format(R"({{"topic":"tickers.{}","type":"{}","data":{{{}}},"cs":{},"ts":{}}})",
                                      symbol(i), n % 20 == i ? "snapshot" : "delta", data, 24987956059 + n, ts));
        }
        return out;
    }

    // The hedge tabs; every symbol has price-limit ratios, as the refresher keeps them, so the
    // per-message check runs in full.
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (const auto& tab : state.tabs) {
            state.bybit_price_limits[tab.symbol_a] = tolvek::BybitPriceLimit{0.05, 0.1};  // every tab's symbol
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        }
    }

    struct Handler {
        tolvek::BybitMarketHandler handler{"linear"};
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);  // as the stream kit hands frames
        }
    };

    // The handler's reads and nothing else: the topic and the ten numeric texts of data.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            return bare_envelope(parser, frame, "topic", [](std::string_view key, od::value value) {
                switch (key.size()) {
                    case 8:
                        if (is(key, "bid1Size") || is(key, "ask1Size")) return text_f64(value);
                        break;
                    case 9:
                        if (is(key, "bid1Price") || is(key, "ask1Price") || is(key, "markPrice"))
                            return text_f64(value);
                        break;
                    case 10:
                        if (is(key, "indexPrice")) return text_f64(value);
                        break;
                    case 11:
                        if (is(key, "fundingRate")) return text_f64(value);
                        break;
                    case 12:
                        if (is(key, "openInterest")) return text_f64(value);
                        break;
                    case 15:
                        if (is(key, "nextFundingTime")) return text_u64(value);
                        break;
                    case 17:
                        if (is(key, "openInterestValue")) return text_f64(value);
                        break;
                    default:
                        break;
                }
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

}  // namespace

std::vector<FrameCase> bybit_cases() {
    return {
        frame_case<BybitTicker>("bybit", "linear tickers"),
    };
}

}  // namespace tolvek::bench::frames
