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

// ==== Bitbank depth differences ====
// Socket.IO depth events of ten yen pairs, each pair's book 200 levels a side from a whole snapshot,
// then differences of 10 ask and 10 bid levels near the top (a fifth of them removals), each pair
// subscribed by both sides of one tab, converted at a USD/JPY rate of 150.

#include "bitbank/stream.hpp"

namespace {

struct BitbankDepth {
    static constexpr int kLevels = 200;
    static constexpr int kChanged = 10;

    static std::string pair(std::size_t i) { return fmt::format("coin{}_jpy", i); }
    static double price(std::size_t i, int offset) { return 1'000'000.0 * static_cast<double>(i + 1) + offset; }

    static std::string levels(std::size_t i, const std::vector<std::pair<int, std::string>>& at) {
        std::string out = "[";
        for (const auto& [offset, amount] : at) {
            if (out.size() > 1) out += ',';
            out += fmt::format(R"(["{:.0f}","{}"])", price(i, offset), amount);
        }
        return out + "]";
    }

    static std::vector<std::string> frames() {
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int> near(1, 30);
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t i = 0; i < kTabs; ++i) {
            std::vector<std::pair<int, std::string>> asks, bids;
            for (int k = 1; k <= kLevels; ++k) {
                asks.emplace_back(k, fmt::format("0.{}", 100 + k));
                bids.emplace_back(-k, fmt::format("0.{}", 300 + k));
            }
            out.push_back(fmt::format(
                R"(42["message",{{"room_name":"depth_whole_{}","message":{{"data":{{"asks":{},"bids":{},)"
                R"("asks_over":"0.1","bids_under":"0.2","timestamp":1700000000000,"sequenceId":"100"}}}}}}])",
                pair(i), levels(i, asks), levels(i, bids)));
        }
        std::vector<std::uint64_t> sequence(kTabs, 100);
        while (out.size() < kFrames) {
            const std::size_t i = out.size() % kTabs;
            std::vector<std::pair<int, std::string>> asks, bids;
            for (int n = 0; n < kChanged; ++n) {
                const bool removal = pct(rng) < 20;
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
            tab.id = i + 1;
            tab.symbol_a = pair(i);
            tab.symbol_b = pair(i);
            state.tabs.push_back(tab);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(pair(i), "", tab.id, true));
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(pair(i), "", tab.id, false));
        }
    }

    struct Handler {
        tolvek::BitbankDepthHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_text(frame, registry, state);
        }
    };

    // The event's room and sequence and the two numbers of every level, nothing else.
    struct Bare {
        od::parser parser;
        static double levels(od::value value) {
            od::array list;
            if (value.get_array().get(list)) return 0.0;
            double sum = 0.0;
            for (auto level : list) {
                od::array pair;
                if (level.get_array().get(pair)) return 0.0;
                for (auto number : pair) {
                    od::value v;
                    if (number.get(v)) return 0.0;
                    sum += text_f64(v);
                }
            }
            return sum;
        }
        double read(const simdjson::padded_string& frame) {
            const std::string_view text(frame.data(), frame.size());
            simdjson::padded_string_view view(text.substr(2), frame.size() - 2 + simdjson::SIMDJSON_PADDING);
            od::document doc;
            if (parser.iterate(view).get(doc)) return 0.0;
            od::array root;
            if (doc.get_array().get(root)) return 0.0;
            double sum = 0.0;
            std::size_t index = 0;
            for (auto element : root) {
                if (index++ == 0) continue;
                od::object body;
                if (element.get_object().get(body)) return 0.0;
                for (auto member : body) {
                    od::field field;
                    if (std::move(member).get(field)) return 0.0;
                    const std::string_view key = plain_key(field);
                    if (key == "room_name") {
                        std::string_view room;
                        if (field.value().get_string().get(room)) return 0.0;
                        sum += static_cast<double>(room.size());
                    } else if (key == "message") {
                        od::object data;
                        if (field.value().find_field_unordered("data").get_object().get(data)) return 0.0;
                        for (auto item : data) {
                            od::field f;
                            if (std::move(item).get(f)) return 0.0;
                            const std::string_view k = plain_key(f);
                            if (k == "a" || k == "b" || k == "asks" || k == "bids") {
                                sum += levels(f.value());
                            } else if (k == "s" || k == "sequenceId") {
                                std::string_view s;
                                if (!f.value().get_string().get(s))
                                    sum += static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
                            }
                        }
                    }
                }
            }
            return sum;
        }
    };

    // Both legs of the first pair's tab (the only one a one-frame calibration run reaches).
    static bool written(const EngineState& state) {
        const tolvek::TabState* tab = state.find_tab(1);
        return tab != nullptr && tab->book_a.updated_ms != 0 && tab->book_b.updated_ms != 0 &&
               tab->book_b.best_ask_price > 0;
    }
};

STREAM_FRAME_CASE(BitbankDepth);

}  // namespace
// ==== end of Bitbank depth differences ====
