// Cost of one market frame through a stream's frame handler (parse, engine lock, subscriber scan,
// writes and the checks that run per message) beside a bare simdjson on-demand read of the same
// fields from the same frames, in one run. Reported in ns per frame; compare the medians.
//
// Each venue is one case type with:
//   static std::vector<std::string> frames();                       // the frames, in order
//   static void prepare(tolvek::EngineState&, tolvek::SubscriptionRegistry&);  // tabs and subscribers
//   struct Handler { void handle(std::string_view, const SubscriptionRegistry&, Shared<EngineState>&); };
//   struct Bare { double read(const simdjson::padded_string&); };   // the same fields, nothing else
//   static bool written(const tolvek::EngineState&);                // the handler wrote something
// and two registration lines at the bottom.
#include "base/helpers.hpp"
#include "binance/stream_messages.hpp"
#include "bybit/stream.hpp"
#include "exchange/frame_json.hpp"
#include "okx/stream.hpp"
#include "state/engine_state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <unistd.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using tolvek::EngineState;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;
namespace od = simdjson::ondemand;

constexpr std::size_t kFrames = 100'000;
constexpr std::size_t kTabs = 10;

double text_f64(od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return tolvek::parse_f64_decimal(s).value_or(0.0);
}

// A member key as it stands in the frame (the frames hold no escapes).
std::string_view plain_key(od::field& field) {
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"') ++end;
    return {start, static_cast<std::size_t>(end - start)};
}

// Ten tabs trading COIN{i}USDT, each with a Bybit linear side A and a Binance USD-M side B, on
// accounts with ids of the usual length. `books` gives both sides live prices, as while both
// streams run.
std::string coin(std::size_t i) {
    return fmt::format("COIN{}USDT", i);
}

void add_hedge_tabs(EngineState& state, bool books) {
    const std::string bybit = "5f0c2a9e-1b7d-4c3e-9a61-0d2f8b7e4c11";
    const std::string binance = "9b1e7c44-2f3a-4d8b-b5e0-6a9c1d2e3f47";
    state.credentials.put_account(tolvek::AccountCredentials{bybit, "bybit", "Bybit main", {}});
    state.credentials.put_account(tolvek::AccountCredentials{binance, "binance_perp", "Binance main", {}});
    state.tabs.clear();
    for (std::size_t i = 0; i < kTabs; ++i) {
        tolvek::TabState tab;
        tab.id = i + 1;
        tab.symbol_a = coin(i);
        tab.account_id_a = bybit;
        tab.symbol_b = coin(i);
        tab.account_id_b = binance;
        if (books) {
            for (tolvek::LegBook* book : {&tab.book_a, &tab.book_b}) {
                book->mark_price = 100.0 * static_cast<double>(i + 1);
                book->best_bid_price = book->mark_price - 0.05;
                book->best_ask_price = book->mark_price + 0.05;
            }
        }
        state.tabs.push_back(tab);
    }
}

// Mid prices of the ten symbols (100, 200, ...) taking small random steps, one symbol per frame.
struct MidWalk {
    explicit MidWalk(std::uint64_t seed) : rng(seed), mid(kTabs) {
        for (std::size_t i = 0; i < kTabs; ++i) mid[i] = 100.0 * static_cast<double>(i + 1);
    }
    double step(std::size_t i) {
        mid[i] += move(rng) * mid[i] * 1e-4;
        return mid[i];
    }
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> move{-0.5, 0.5};
    std::vector<double> mid;
};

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
            state.bybit_price_limits[tab.symbol_a] = tolvek::BybitPriceLimit{0.05, 0.1};
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        }
    }

    struct Handler {
        tolvek::BybitMarketHandler handler{"linear"};
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_text(frame, registry, state);
        }
    };

    // The handler's reads and nothing else: the topic and the ten numeric texts of data.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            std::string_view topic;
            if (doc.find_field_unordered("topic").get_string().get(topic)) return 0.0;
            od::object data;
            if (doc.find_field_unordered("data").get_object().get(data)) return 0.0;
            double sum = static_cast<double>(topic.size());
            for (auto item : data) {
                od::field field;
                if (std::move(item).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                switch (key.size()) {
                    case 8:
                        if (key == "bid1Size" || key == "ask1Size") sum += text_f64(field.value());
                        break;
                    case 9:
                        if (key == "bid1Price" || key == "ask1Price" || key == "markPrice")
                            sum += text_f64(field.value());
                        break;
                    case 10:
                        if (key == "indexPrice") sum += text_f64(field.value());
                        break;
                    case 11:
                        if (key == "fundingRate") sum += text_f64(field.value());
                        break;
                    case 12:
                        if (key == "openInterest") sum += text_f64(field.value());
                        break;
                    case 15:
                        if (key == "nextFundingTime") {
                            std::string_view s;
                            if (!field.value().get_string().get(s))
                                sum += static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
                        }
                        break;
                    case 17:
                        if (key == "openInterestValue") sum += text_f64(field.value());
                        break;
                    default:
                        break;
                }
            }
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_bid_price > 0) return true;
        return false;
    }
};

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
            handler.handle(frame, state, registry);
        }
    };
};

// Reads the one-character members of a combined-stream envelope's data that `wanted` lists.
double bare_binance_read(od::parser& parser, const simdjson::padded_string& frame, std::string_view wanted) {
    od::document doc;
    if (parser.iterate(frame).get(doc)) return 0.0;
    std::string_view stream;
    if (doc.find_field_unordered("stream").get_string().get(stream)) return 0.0;
    od::object data;
    if (doc.find_field_unordered("data").get_object().get(data)) return 0.0;
    double sum = static_cast<double>(stream.size());
    for (auto item : data) {
        od::field field;
        if (std::move(item).get(field)) return 0.0;
        const std::string_view key = plain_key(field);
        if (key.size() != 1 || wanted.find(key[0]) == std::string_view::npos) continue;
        od::value value = field.value();
        od::json_type type;
        if (value.type().get(type)) return 0.0;
        if (type == od::json_type::number) {
            double number = 0.0;
            if (!value.get_double().get(number)) sum += number;
        } else if (type == od::json_type::string) {
            std::string_view text;
            if (value.get_string().get(text)) return 0.0;
            if (key[0] == 's' || key[0] == 'e')
                sum += static_cast<double>(text.size());
            else
                sum += tolvek::parse_f64_decimal(text).value_or(0.0);
        }
    }
    return sum;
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

// ---- The two measurements ----

template <class Case>
void BM_Handler(benchmark::State& st) {
    static const std::vector<std::string> frames = Case::frames();
    auto engine = std::make_shared<Shared<EngineState>>();
    SubscriptionRegistry registry;
    Case::prepare(*engine->lock(), registry);
    typename Case::Handler handler;
    std::size_t i = 0;
    for (auto _ : st) {
        handler.handle(frames[i], registry, *engine);
        if (++i == frames.size()) i = 0;
    }
    if (!Case::written(*engine->lock())) st.SkipWithError("the handler wrote nothing");
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

template <class Case>
void BM_BareRead(benchmark::State& st) {
    static const std::vector<std::string> frames = Case::frames();
    std::vector<simdjson::padded_string> padded;
    padded.reserve(frames.size());
    for (const auto& f : frames) padded.emplace_back(f);
    typename Case::Bare bare;
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(bare.read(padded[i]));
        if (++i == padded.size()) i = 0;
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

#define STREAM_FRAME_CASE(Case)                                                                                      \
    BENCHMARK_TEMPLATE(BM_BareRead, Case)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true); \
    BENCHMARK_TEMPLATE(BM_Handler, Case)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true)

STREAM_FRAME_CASE(BybitTicker);
STREAM_FRAME_CASE(BinanceBookTicker);
STREAM_FRAME_CASE(BinanceMarkPrice);

// Prints, after the table, each case's handler median over its bare-read median.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::string handler = "BM_Handler<";
        for (const auto& [name, ns] : medians_) {
            if (!name.starts_with(handler)) continue;
            const std::string bare = "BM_BareRead<" + name.substr(handler.size());
            auto it = medians_.find(bare);
            if (it == medians_.end() || it->second <= 0) continue;
            GetOutputStream() << fmt::format("{}: handler {:.0f} ns / bare read {:.0f} ns per frame = {:.2f}x\n",
                                             name.substr(handler.size(), name.size() - handler.size() - 1), ns,
                                             it->second, ns / it->second);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

// Repetitions of the two measurements are interleaved by default, so that both see the same
// machine load.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// ==== GRVT v1.ticker.s ====
// Snapshots of the ticker feed as GRVT's lite stream sends them every 500 ms: every value a JSON
// text, the instrument under "i", ten GRVT perpetuals on side A of the hedge tabs.
#include "grvt/stream.hpp"

namespace {

struct GrvtTicker {
    static std::string symbol(std::size_t i) { return fmt::format("COIN{}_USDT_Perp", i); }

    static std::vector<std::string> frames() {
        MidWalk walk(21);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ns = 1'700'000'000'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ns += 50'000'000;
            out.push_back(fmt::format(
                R"({{"s":"v1.ticker.s","s1":"{0}@500","sn":"{1}","f":{{"et":"{2}","i":"{0}","mp":"{3:.4f}",)"
                R"("ip":"{4:.4f}","mp1":"{3:.4f}","lp":"{3:.2f}","ls":"0.{5}","bb":"{6:.2f}","bb1":"{7}.{8}",)"
                R"("ba":"{9:.2f}","ba1":"{10}.{11}","fr1":"0.0100","fr2":"0.0125","nf":"1700006400000000000",)"
                R"("oi":"{12}.5","bv":"1234.5","sv":"1200.25","bq":"5.5","sq":"4.25","hp":"{13:.2f}",)"
                R"("lo":"{14:.2f}","op":"{3:.2f}"}}}})",
                symbol(i), 1'000'000 + n, ns, mid[i], mid[i] + 0.01, pct(rng), mid[i] - 0.05, pct(rng), pct(rng),
                mid[i] + 0.05, pct(rng), pct(rng), 60000 + pct(rng), mid[i] * 1.01, mid[i] * 0.99));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        const std::string grvt = "3c9d2e71-5a4b-4f0e-8d1c-7b6a5f4e3d21";
        state.credentials.put_account(tolvek::AccountCredentials{grvt, "grvt", "GRVT main", {}});
        for (std::size_t i = 0; i < state.tabs.size(); ++i) {
            auto& tab = state.tabs[i];
            tab.account_id_a = grvt;
            tab.symbol_a = symbol(i);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        }
    }

    struct Handler {
        tolvek::GrvtMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_text(frame, registry, state);
        }
    };

    // The handler's reads and nothing else: the object "f", the instrument and the eight values.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            od::object f;
            if (doc.find_field_unordered("f").get_object().get(f)) return 0.0;
            double sum = 0.0;
            for (auto item : f) {
                // Members read in place, as the handler reads them.
                od::field* member = nullptr;
                std::string_view key;
                if (tolvek::frame_json::next_member(item, member, key)) return 0.0;
                od::field& field = *member;
                std::string_view text;
                switch (key.size()) {
                    case 1:
                        if (key == "i" && !field.value().get_string().get(text))
                            sum += static_cast<double>(text.size());
                        break;
                    case 2:
                        if (key == "nf") {
                            if (!field.value().get_string().get(text))
                                sum += static_cast<double>(tolvek::parse_u64_decimal(text).value_or(0));
                        } else if (key == "bb" || key == "ba" || key == "mp" || key == "oi") {
                            sum += text_f64(field.value());
                        }
                        break;
                    case 3:
                        if (key == "bb1" || key == "ba1" || key == "fr2") sum += text_f64(field.value());
                        break;
                    default:
                        break;
                }
            }
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.oi_from_ws && tab.funding_a.from_ws) return true;
        return false;
    }
};

STREAM_FRAME_CASE(GrvtTicker);

}  // namespace

// ==== Bitget shared stream: "books1" and "ticker" pushes ====
// Both Bitget venues run this handler; ten tabs each hold one usdt-futures side A of their symbol.
// Kept as one section at the end of the file, registrations included.
#include "bitget/stream.hpp"

namespace {

struct BitgetTabs {
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        const std::string account = "3c7d9a10-5e2b-4f61-8d0a-b4c2e19f7a55";
        state.credentials.put_account(tolvek::AccountCredentials{account, "bitget", "Bitget main", {}});
        state.tabs.clear();
        for (std::size_t i = 0; i < kTabs; ++i) {
            tolvek::TabState tab;
            tab.id = i + 1;
            tab.symbol_a = coin(i);
            tab.account_id_a = account;
            tab.product_type_a = "USDT-FUTURES";
            state.tabs.push_back(tab);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(coin(i), "USDT-FUTURES", tab.id, true));
        }
    }

    struct Handler {
        tolvek::BitgetMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            benchmark::DoNotOptimize(handler.handle_text(frame, registry, state));
        }
    };
};

// The handler's reads of the envelope: action, and topic, instType and symbol of arg. Leaves the
// parser at data's first element and adds the lengths it read to `sum`.
bool bare_bitget_envelope(od::document& doc, od::object& first, double& sum) {
    std::string_view action;
    if (doc.find_field_unordered("action").get_string().get(action)) return false;
    od::object arg;
    if (doc.find_field_unordered("arg").get_object().get(arg)) return false;
    sum += static_cast<double>(action.size());
    for (auto item : arg) {
        od::field field;
        if (std::move(item).get(field)) return false;
        std::string_view text;
        if (field.value().get_string().get(text)) return false;
        sum += static_cast<double>(text.size());
    }
    od::array data;
    if (doc.find_field_unordered("data").get_array().get(data)) return false;
    for (auto element : data) return element.get_object().get(first) == simdjson::SUCCESS;
    return false;
}

// Frames as the v3 public stream pushes "books1": the best level of each side, one symbol a frame.
struct BitgetBooks1 : BitgetTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(23);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 5;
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
                if (key != "a" && key != "b") continue;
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
                    break;
                }
            }
            return sum;
        }
    };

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
                if (key == "lastPrice" || key == "markPrice" || key == "fundingRate" || key == "openInterest") {
                    sum += text_f64(field.value());
                } else if (key == "nextFundingTime") {
                    std::string_view s;
                    if (!field.value().get_string().get(s))
                        sum += static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
                }
            }
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.mark_price_from_ws && tab.funding_a.from_ws && tab.book_a.oi_from_ws) return true;
        return false;
    }
};

STREAM_FRAME_CASE(BitgetBooks1);
STREAM_FRAME_CASE(BitgetTicker);

}  // namespace

// ======================================================================================
// ---- OKX tickers and books (OKX section) ----
// Ten tabs whose side A trades COIN{i}-USDT-SWAP on OKX. Tickers: the venue's full ticker push.
// Books: 100 ms update pushes of a few levels each, into books that hold 400 levels a side.
// ======================================================================================
namespace {

std::string okx_inst(std::size_t i) {
    return fmt::format("COIN{}-USDT-SWAP", i);
}

void add_okx_tabs(EngineState& state, SubscriptionRegistry& registry) {
    const std::string okx = "3c7d9e21-4a5b-4f6c-8d7e-9f0a1b2c3d4e";
    state.credentials.put_account(tolvek::AccountCredentials{okx, "okx", "OKX main", {}});
    state.tabs.clear();
    for (std::size_t i = 0; i < kTabs; ++i) {
        tolvek::TabState tab;
        tab.id = i + 1;
        tab.symbol_a = okx_inst(i);
        tab.account_id_a = okx;
        tab.symbol_b = coin(i);
        state.tabs.push_back(tab);
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
    }
}

// Reads arg.channel and arg.instId, then the members of data[0] that `read` takes.
template <class Read>
double bare_okx_read(od::parser& parser, const simdjson::padded_string& frame, Read&& read) {
    od::document doc;
    if (parser.iterate(frame).get(doc)) return 0.0;
    od::object root;
    if (doc.get_object().get(root)) return 0.0;
    double sum = 0.0;
    for (auto item : root) {
        od::field field;
        if (std::move(item).get(field)) return 0.0;
        const std::string_view key = plain_key(field);
        if (key == "arg") {
            od::object arg;
            if (field.value().get_object().get(arg)) return 0.0;
            for (auto member : arg) {
                od::field f;
                if (std::move(member).get(f)) return 0.0;
                std::string_view text;
                if (!f.value().get_string().get(text)) sum += static_cast<double>(text.size());
            }
        } else if (key == "action") {
            std::string_view text;
            if (!field.value().get_string().get(text)) sum += static_cast<double>(text.size());
        } else if (key == "data") {
            od::array data;
            if (field.value().get_array().get(data)) return 0.0;
            for (auto element : data) {
                od::object object;
                if (element.get_object().get(object)) return 0.0;
                for (auto member : object) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    sum += read(plain_key(f), f.value());
                }
                break;
            }
        }
    }
    return sum;
}

struct OkxTickers {
    static std::vector<std::string> frames() {
        MidWalk walk(23);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 5;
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
            handler.handle_text(frame, registry, state);
        }
    };

    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            return bare_okx_read(parser, frame, [](std::string_view key, od::value& value) {
                if (key == "bidPx" || key == "bidSz" || key == "askPx" || key == "askSz") return text_f64(value);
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
    static constexpr std::size_t kLevels = 400;
    static constexpr double kTick = 0.1;
    static double mid(std::size_t i) { return 100.0 * static_cast<double>(i + 1); }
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
            const auto k = 1 + static_cast<std::size_t>(static_cast<double>(kLevels - 1) * unit(rng) * unit(rng));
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
            for (int j = count(rng); j > 0; --j) asks += (asks.empty() ? "" : ",") + level(false, i);
            for (int j = count(rng); j > 0; --j) bids += (bids.empty() ? "" : ",") + level(true, i);
            out.push_back(fmt::format(
                R"({{"arg":{{"channel":"books","instId":"{}"}},"action":"update","data":[{{"asks":[{}],"bids":[{}],)"
                R"("ts":"{}","checksum":-1200119424,"prevSeqId":{},"seqId":{}}}]}})",
                okx_inst(i), asks, bids, ts, 123456 + n, 123457 + n));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_okx_tabs(state, registry);
        for (std::size_t i = 0; i < kTabs; ++i) {
            tolvek::LegBook& book = state.tabs[i].book_a;
            for (std::size_t k = 1; k <= kLevels; ++k) {
                book.depth_bids.push_back({bid_price(i, k), 100});
                book.depth_asks.push_back({ask_price(i, k), 100});
            }
        }
    }

    using Handler = OkxTickers::Handler;

    // The levels' price and size texts of both sides.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            return bare_okx_read(parser, frame, [](std::string_view key, od::value& value) {
                if (key != "bids" && key != "asks") return 0.0;
                double sum = 0.0;
                od::array levels;
                if (value.get_array().get(levels)) return 0.0;
                for (auto level : levels) {
                    od::array entry;
                    if (level.get_array().get(entry)) return 0.0;
                    std::size_t index = 0;
                    for (auto item : entry) {
                        od::value v;
                        if (std::move(item).get(v)) return 0.0;
                        sum += text_f64(v);
                        if (++index == 2) break;
                    }
                }
                return sum;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.depth_bids.size() > kLevels / 2) return true;
        return false;
    }
};

STREAM_FRAME_CASE(OkxTickers);
STREAM_FRAME_CASE(OkxBooks);

}  // namespace

// ==== KuCoin futures: level2Depth50 and tickerV2 ====

#include "kucoin/stream.hpp"

namespace {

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
            handler.handle_text(frame, registry, state);
        }
    };
};

// Depth frames hold 50 levels a side (about 2 kB), so fewer distinct frames are kept than for the
// small tickers; they still spread over the ten symbols and change from frame to frame.
constexpr std::size_t kKucoinDepthFrames = 4'000;

struct KucoinDepth50 : KucoinTabs {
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

    // The topic, then every level's price text and size number of both sides.
    struct Bare {
        od::parser parser;
        static double levels(od::value side) {
            double sum = 0.0;
            od::array list;
            if (side.get_array().get(list)) return 0.0;
            for (auto level : list) {
                od::array pair;
                if (level.get_array().get(pair)) return 0.0;
                std::size_t k = 0;
                for (auto item : pair) {
                    od::value v;
                    if (item.get(v)) return 0.0;
                    if (k++ == 0) {
                        sum += text_f64(v);
                    } else {
                        double size = 0.0;
                        if (!v.get_double().get(size)) sum += size;
                    }
                }
            }
            return sum;
        }
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            std::string_view topic;
            if (doc.find_field_unordered("topic").get_string().get(topic)) return 0.0;
            od::object data;
            if (doc.find_field_unordered("data").get_object().get(data)) return 0.0;
            double sum = static_cast<double>(topic.size());
            for (auto item : data) {
                od::field field;
                if (std::move(item).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                if (key == "bids" || key == "asks") sum += levels(field.value());
            }
            return sum;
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
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            std::string_view topic;
            if (doc.find_field_unordered("topic").get_string().get(topic)) return 0.0;
            od::object data;
            if (doc.find_field_unordered("data").get_object().get(data)) return 0.0;
            double sum = static_cast<double>(topic.size());
            for (auto item : data) {
                od::field field;
                if (std::move(item).get(field)) return 0.0;
                const std::string_view key = plain_key(field);
                if (key == "bestBidPrice" || key == "bestAskPrice") {
                    sum += text_f64(field.value());
                } else if (key == "bestBidSize" || key == "bestAskSize") {
                    double size = 0.0;
                    if (!field.value().get_double().get(size)) sum += size;
                }
            }
            return sum;
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_ask_size > 0) return true;
        return false;
    }
};

STREAM_FRAME_CASE(KucoinDepth50);
STREAM_FRAME_CASE(KucoinTickerV2);

}  // namespace

// ==== CoinW futures: "depth" and "mark_price" pushes ====
// Pushes in the order of CoinW's documented answer (biz, type, channel, pairCode, data). Depth
// pushes carry 100 levels a side, of which the handler reads the first; mark prices come with the
// index of each symbol known, so every push also records a premium sample.

#include "coinw/stream.hpp"

namespace {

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
            handler.handle_text(frame, registry, state);
        }
    };

    // A member of an object by key, walking the members in place.
    template <class Fn>
    static bool members(od::object object, Fn&& fn) {
        for (auto item : object) {
            od::field field;
            if (std::move(item).get(field)) return false;
            if (!fn(plain_key(field), field.value())) return false;
        }
        return true;
    }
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

    // Type, pair and the price and size of the first ask and the first bid.
    struct Bare {
        od::parser parser;
        static double first_level(od::value side) {
            od::array levels;
            if (side.get_array().get(levels)) return 0.0;
            double sum = 0.0;
            for (auto level : levels) {
                od::object object;
                if (level.get_object().get(object)) return 0.0;
                members(object, [&](std::string_view k, od::value v) {
                    if (k == "p" || k == "m") sum += text_f64(v);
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
            members(root, [&](std::string_view k, od::value v) {
                std::string_view text;
                if (k == "type" || k == "pairCode") {
                    if (!v.get_string().get(text)) sum += static_cast<double>(text.size());
                } else if (k == "data") {
                    od::object data;
                    if (v.get_object().get(data)) return false;
                    members(data, [&](std::string_view side, od::value levels) {
                        if (side == "asks" || side == "bids") sum += first_level(levels);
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

    // Type, pair and the price.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            od::document doc;
            if (parser.iterate(frame).get(doc)) return 0.0;
            od::object root;
            if (doc.get_object().get(root)) return 0.0;
            double sum = 0.0;
            members(root, [&](std::string_view k, od::value v) {
                std::string_view text;
                if (k == "type" || k == "pairCode") {
                    if (!v.get_string().get(text)) sum += static_cast<double>(text.size());
                } else if (k == "data") {
                    od::object data;
                    if (v.get_object().get(data)) return false;
                    members(data, [&](std::string_view name, od::value price) {
                        if (name == "p") sum += text_f64(price);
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

STREAM_FRAME_CASE(CoinwDepth);
STREAM_FRAME_CASE(CoinwMarkPrice);

}  // namespace
