// Stream frame cases of Binance: USD-M book tickers and mark prices, the portfolio margin, spot and
// Japan book tickers on the same handlers, and the USD-M user data frame; the table at the bottom
// names their benchmarks.
#include "binance/private_stream.hpp"
#include "binance/stream_messages.hpp"
#include "binance_spot/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- Binance USD-M book tickers and mark prices ----

// The hedge tabs with live books on both sides (the band needs a mark, bid and ask, and the other
// kind of message supplies what a case's frames do not carry); every symbol has a PERCENT_PRICE
// band, so the band check after each message runs in full.
struct BinanceTabs {
    static std::string symbol(std::size_t i) { return coin(i); }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, true);
        for (const auto& tab : state.tabs) {
            state.binance_percent_price_filters[tab.symbol_b] = tolvek::BinancePercentPrice{1.05, 0.95};
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_b, "", tab.id, false));
        }
    }

    struct Handler {
        tolvek::BinanceMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded(frame, state, registry);  // as the stream kit hands frames
        }
    };
};

// Reads the one-character members of a combined-stream envelope's data that `wanted` lists.
double bare_binance_read(od::parser& parser, const simdjson::padded_string& frame, std::string_view wanted) {
    return bare_envelope(parser, frame, "stream", [wanted](std::string_view key, od::value value) {
        if (key.size() != 1 || wanted.find(key[0]) == std::string_view::npos) return 0.0;
        od::json_type type;
        if (value.type().get(type)) return 0.0;
        if (type == od::json_type::number) return number(value);
        if (type != od::json_type::string) return 0.0;
        std::string_view text;
        if (value.get_string().get(text)) return 0.0;
        if (key[0] == 's' || key[0] == 'e') return static_cast<double>(text.size());
        return tolvek::parse_f64_finite(text).value_or(0.0);
    });
}

// Frames as the combined stream sends "<symbol>@bookTicker", spread over the ten symbols.
struct BinanceBookTicker : BinanceTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(7);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 3;
            out.push_back(fmt::format(
                R"({{"stream":"coin{}usdt@bookTicker","data":{{"e":"bookTicker","u":{},"s":"{}","b":"{:.8f}",)"
                R"("B":"{}.{}","a":"{:.8f}","A":"{}.{}","T":{},"E":{}}}}})",
                i, 400900217 + n, symbol(i), mid[i] - 0.05, pct(rng), pct(rng), mid[i] + 0.05, pct(rng), pct(rng), ts,
                ts + 2));
        }
        return out;
    }

    // The envelope, then s, b, B, a and A.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) { return bare_binance_read(parser, frame, "sbBaA"); }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_b.updated_ms != 0 && tab.book_b.best_bid_size > 0) return true;
        return false;
    }
};

// Frames as the combined stream sends "<symbol>@markPrice@1s": one per symbol and second, with
// the next funding time stepping by 8 hours now and then.
struct BinanceMarkPrice : BinanceTabs {
    // The handler takes the time of these frames from their `E` and reads no clock.
    static constexpr bool kUnstamped = true;

    static std::vector<std::string> frames() {
        MidWalk walk(11);
        const auto& mid = walk.mid;
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t second = 1'700'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            if (i == 0) ++second;
            walk.step(i);
            const std::uint64_t next_funding = (second / 28'800 + 1) * 28'800'000;
            out.push_back(
                fmt::format(R"({{"stream":"coin{}usdt@markPrice@1s","data":{{"e":"markPriceUpdate","E":{},"s":"{}",)"
                            R"("p":"{:.8f}","P":"{:.8f}","i":"{:.8f}","r":"0.00010000","T":{}}}}})",
                            i, second * 1000 + i, symbol(i), mid[i], mid[i] * 1.0001, mid[i] - 0.02, next_funding));
        }
        return out;
    }

    // The envelope, then e, s, p, i, r, T and E.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) { return bare_binance_read(parser, frame, "espirTE"); }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.funding_b.from_ws && tab.book_b.mark_price_from_ws) return true;
        return false;
    }
};

// ---- Binance spot and Binance Japan book tickers ----
// The spot stream (binance_spot, binance_japan and the spot sides of binance_pm): book tickers of
// the ten symbols on side B of the hedge tabs, on a spot account. Japan's pairs are quoted in yen
// and written in US dollars at a USD/JPY rate of 150.
template <bool Yen>
struct BinanceSpotBookTickerOf {
    static std::string symbol(std::size_t i) { return Yen ? fmt::format("COIN{}JPY", i) : coin(i); }
    static std::string stream(std::size_t i) {
        return Yen ? fmt::format("coin{}jpy", i) : fmt::format("coin{}usdt", i);
    }
    static constexpr double kQuote = Yen ? 150.0 : 1.0;

    static std::vector<std::string> frames() {
        MidWalk walk(Yen ? 53 : 47);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            out.push_back(fmt::format(
                R"({{"stream":"{}@bookTicker","data":{{"u":{},"s":"{}","b":"{:.8f}","B":"{}.{}","a":"{:.8f}",)"
                R"("A":"{}.{}"}}}})",
                stream(i), 400900217 + n, symbol(i), (mid[i] - 0.05) * kQuote, pct(rng), pct(rng),
                (mid[i] + 0.05) * kQuote, pct(rng), pct(rng)));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, true);
        const std::string account =
            Yen ? "6d2b8f13-7c4e-4a9d-b1e5-3f0a7c9d2e68" : "2a7f4c19-8e3d-4b6a-9c05-1d8e7f3a2b94";
        state.credentials.put_account(
            tolvek::AccountCredentials{account, Yen ? "binance_japan" : "binance_spot", "Binance spot", {}});
        state.usdjpy_rate = 150.0;
        state.usdjpy_updated_ms = 1'700'000'000'000;
        for (std::size_t i = 0; i < state.tabs.size(); ++i) {
            auto& tab = state.tabs[i];
            tab.account_id_b = account;
            tab.symbol_b = symbol(i);
            tab.product_type_b = "SPOT";
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_b, "", tab.id, false));
        }
    }

    struct Handler {
        tolvek::BinanceSpotBookHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle(frame, state, registry);
        }
    };

    // The envelope, then s, b, B, a and A.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) { return bare_binance_read(parser, frame, "sbBaA"); }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_b.updated_ms != 0 && tab.book_b.best_bid_size > 0) return true;
        return false;
    }
};
using BinanceSpotBookTicker = BinanceSpotBookTickerOf<false>;
using BinanceJapanBookTicker = BinanceSpotBookTickerOf<true>;

// ---- Binance portfolio margin, on the USD-M handler ----

// Binance portfolio margin: its USD-M sides read the USD-M stream through the USD-M handler.
struct BinancePmBookTicker : BinanceBookTicker {
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        BinanceTabs::prepare(state, registry);
        state.credentials.put_account(
            tolvek::AccountCredentials{"9b1e7c44-2f3a-4d8b-b5e0-6a9c1d2e3f47", "binance_pm", "Binance PM", {}});
        for (auto& tab : state.tabs) tab.product_type_b = "UM";
    }
};

// ---- Binance USD-M user data: one ACCOUNT_UPDATE frame, parsed and merged ----
// The account holds 20 positions and three balances; each frame carries one balance and two of the
// positions (one opened or moved, one moved), as an order fill does. Beside it the bare simdjson
// read of the same members.

constexpr std::size_t kUsdmAccountPositions = 20;

std::vector<std::string> usdm_account_frames() {
    MidWalk walk(41);
    std::vector<std::string> out;
    out.reserve(kFrames);
    for (std::size_t n = 0; n < kFrames; ++n) {
        const std::size_t a = n % kUsdmAccountPositions;
        const std::size_t b = (n * 7 + 3) % kUsdmAccountPositions;
        out.push_back(fmt::format(
            R"({{"e":"ACCOUNT_UPDATE","E":1700000000{:03},"T":1700000000{:03},"a":{{"m":"ORDER",)"
            R"("B":[{{"a":"USDT","wb":"{:.4f}","cw":"{:.4f}","bc":"0"}}],)"
            R"("P":[{{"s":"{}","pa":"{:.3f}","ep":"{:.2f}","cr":"0","up":"{:.4f}","mt":"cross","iw":"0","ps":"BOTH"}},)"
            R"({{"s":"{}","pa":"-{:.3f}","ep":"{:.2f}","cr":"0","up":"{:.4f}","mt":"isolated","iw":"1.5","ps":"BOTH"}}]}}}})",
            n % 1000, n % 1000, 10000 + walk.step(0), 9000 + walk.step(1), coin(a), 0.5 + (n % 7) * 0.1,
            walk.step(a % kTabs), walk.step(2) - 100, coin(b), 0.2 + (n % 5) * 0.1, walk.step(b % kTabs),
            walk.step(3) - 100));
    }
    return out;
}

void prepare_usdm_account(EngineState& state) {
    auto& positions = state.positions["acc-usdm-0001"];
    for (std::size_t i = 0; i < kUsdmAccountPositions; ++i)
        positions.push_back(tolvek::PositionEntry{coin(i), "long", "crossed", 1.0, 100.0, 0.0, 0.0, 10.0, 50.0, 1});
    state.balances["acc-usdm-0001"] = {{"BNB", 1, 1, 0}, {"USDC", 50, 50, 0}, {"USDT", 10000, 9000, 12}};
}

void BM_BinanceUsdmAccountUpdate(benchmark::State& st) {
    static const std::vector<std::string> frames = usdm_account_frames();
    auto engine = std::make_shared<Shared<EngineState>>();
    prepare_usdm_account(*engine->lock());
    const std::string account = "acc-usdm-0001";
    tolvek::BinanceUsdmUserDataHandler handler;
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(handler.apply(frames[i], account, *engine));
        if (++i == frames.size()) i = 0;
    }
    {
        auto s = engine->lock();
        if (!s->from_ws[account].pos_from_ws || s->positions[account].size() != kUsdmAccountPositions)
            st.SkipWithError("the handler did not merge the positions");
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

// The members the handler reads, and nothing else.
void BM_BinanceUsdmAccountUpdateBareRead(benchmark::State& st) {
    static const std::vector<std::string> frames = usdm_account_frames();
    std::vector<simdjson::padded_string> padded;
    padded.reserve(frames.size());
    for (const auto& f : frames) padded.emplace_back(f);
    od::parser parser;
    auto read = [&](const simdjson::padded_string& frame) {
        double sum = 0.0;
        od::document doc;
        if (parser.iterate(frame).get(doc)) return sum;
        od::object root;
        if (doc.get_object().get(root)) return sum;
        for_members(root, [&](std::string_view k, od::value v) {
            if (is(k, "e")) {
                std::string_view text;
                if (!v.get_string().get(text)) sum += static_cast<double>(text.size());
            } else if (is(k, "a")) {
                od::object update;
                if (v.get_object().get(update)) return false;
                for_members(update, [&](std::string_view list_key, od::value list_value) {
                    if (!is(list_key, "B") && !is(list_key, "P")) return true;
                    od::array list;
                    if (list_value.get_array().get(list)) return false;
                    for (auto element : list) {
                        od::object object;
                        if (element.get_object().get(object)) return false;
                        for_members(object, [&](std::string_view name, od::value field) {
                            std::string_view text;
                            if (is(name, "a") || is(name, "s") || is(name, "mt")) {
                                if (!field.get_string().get(text)) sum += static_cast<double>(text.size());
                            } else if (is(name, "wb") || is(name, "cw") || is(name, "pa") || is(name, "ep") ||
                                       is(name, "up")) {
                                sum += text_f64(field);
                            }
                            return true;
                        });
                    }
                    return true;
                });
            }
            return true;
        });
        return sum;
    };
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(read(padded[i]));
        if (++i == padded.size()) i = 0;
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

BENCHMARK(BM_BinanceUsdmAccountUpdateBareRead)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(tb::repetitions(9))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BinanceUsdmAccountUpdate)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(tb::repetitions(9))
    ->ReportAggregatesOnly(true);

}  // namespace

std::vector<FrameCase> binance_cases() {
    return {
        frame_case<BinanceBookTicker>("binance_perp", "bookTicker"),
        frame_case<BinanceMarkPrice>("binance_perp", "markPrice"),
        frame_case<BinancePmBookTicker>("binance_pm", "bookTicker"),
        frame_case<BinanceSpotBookTicker>("binance_spot", "bookTicker"),
        frame_case<BinanceJapanBookTicker>("binance_japan", "bookTicker"),
    };
}

Figure binance_account_update_figure() {
    return {"1. binance_perp ACCOUNT_UPDATE (user data): frame merged against a bare simdjson read",
            {"BM_BinanceUsdmAccountUpdate", "cpu"},
            tb::Measure{"BM_BinanceUsdmAccountUpdateBareRead", "cpu"},
            tb::Bound::none,
            0,
            "ns",
            "context: a private stream, not a market frame"};
}

}  // namespace tolvek::bench::frames
