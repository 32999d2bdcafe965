// Cost of one market frame through a stream's frame handler (parse, engine lock, subscriber scan,
// writes and the checks that run per message) beside a bare simdjson on-demand read of the same
// fields from the same frames, in one run; and the same handler with 200 tabs, 190 of them on
// symbols no frame names. One row of the table at the bottom per venue variant and stream kind.
// Reported in ns per frame; the figures compare the medians.
//
// Each case is one type with:
//   static std::vector<std::string> frames();                       // the frames, in order
//   static void prepare(tolvek::EngineState&, tolvek::SubscriptionRegistry&);  // tabs and subscribers
//   struct Handler { void handle(std::string_view, const SubscriptionRegistry&, Shared<EngineState>&); };
//   struct Bare { double read(const simdjson::padded_string&); };   // the same fields, nothing else
//   static bool written(const tolvek::EngineState&);                // the handler wrote something
#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "binance/private_stream.hpp"
#include "binance/stream_messages.hpp"
#include "binance_spot/stream.hpp"
#include "bingx/stream.hpp"
#include "bitbank/stream.hpp"
#include "bitget/stream.hpp"
#include "bitopro/stream.hpp"
#include "bybit/stream.hpp"
#include "coinw/stream.hpp"
#include "exchange/frame_json.hpp"
#include "grvt/stream.hpp"
#include "hyperliquid/private_stream.hpp"
#include "hyperliquid/stream.hpp"
#include "kucoin/stream.hpp"
#include "okx/stream.hpp"
#include "state/engine_state.hpp"
#include "support/figures.hpp"
#include "testkit/pki.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tolvek::EngineState;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;
namespace od = simdjson::ondemand;
namespace tb = tolvek::bench;
using tolvek::frame_json::is;  // a key against a literal, compared inline as the handlers compare

// Distinct frames per case (fewer in the smoke run); the benchmarks cycle through them.
const std::size_t kFrames = tb::sized(100'000, 2'000);
constexpr std::size_t kTabs = 10;

double text_f64(od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return tolvek::parse_f64_finite(s).value_or(0.0);
}

// A text of decimal digits, as a double to add up.
double text_u64(od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
}

// A JSON number; 0 for anything else.
double number(od::value& v) {
    double n = 0.0;
    return v.get_double().get(n) ? 0.0 : n;
}

// A member key as it stands in the frame (the frames hold no escapes).
std::string_view plain_key(od::field& field) {
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"') ++end;
    return {start, static_cast<std::size_t>(end - start)};
}

// fn(key, value) for each member of an object, in place; false when the object is not one or fn
// stops the walk (gives false).
template <class Fn>
bool for_members(od::object object, Fn&& fn) {
    for (auto item : object) {
        od::field field;
        if (std::move(item).get(field)) return false;
        if (!fn(plain_key(field), field.value())) return false;
    }
    return true;
}

template <class Fn>
bool for_members(od::value value, Fn&& fn) {
    od::object object;
    if (value.get_object().get(object)) return false;
    return for_members(object, std::forward<Fn>(fn));
}

// The shape most venues' frames share: the envelope's text `head` (topic, stream, channel), then
// the members of the object `data`, each given to fn(key, value), which gives what it read. The
// sum of those and the head's length; 0 for a frame of another shape.
template <class Fn>
double bare_envelope(od::parser& parser, simdjson::padded_string_view frame, std::string_view head, Fn&& fn) {
    od::document doc;
    if (parser.iterate(frame).get(doc)) return 0.0;
    std::string_view text;
    if (doc.find_field_unordered(head).get_string().get(text)) return 0.0;
    od::object data;
    if (doc.find_field_unordered("data").get_object().get(data)) return 0.0;
    double sum = static_cast<double>(text.size());
    if (!for_members(data, [&](std::string_view key, od::value value) {
            sum += fn(key, value);
            return true;
        }))
        return 0.0;
    return sum;
}

// Ten tabs trading COIN{i}USDT, each with a Bybit linear side A and a Binance USD-M side B, on
// accounts with ids of the usual length. `books` gives both sides live prices, as while both
// streams run.
std::string coin(std::size_t i) {
    return fmt::format("COIN{}USDT", i);
}

// Tabs beyond the ten that trade OTHER{j}USDT on the same accounts: subscribed, with their checks
// configured, but never named by a frame (the 200-tab case has 190 of them).
std::size_t g_extra_tabs = 0;

std::string other(std::size_t j) {
    return fmt::format("OTHER{}USDT", j);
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
    for (std::size_t j = 0; j < g_extra_tabs; ++j) {
        tolvek::TabState tab;
        tab.id = kTabs + j + 1;
        tab.symbol_a = other(j);
        tab.account_id_a = bybit;
        tab.symbol_b = other(j);
        tab.account_id_b = binance;
        // Shuffled in among the ten, as tabs are opened over a day.
        state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
    }
}

// Where a handler must keep levels (a depth list in the LegBook, or a venue's whole book), the bare
// read keeps them too, in the least it can: a plain array allocated once, no checks beyond the read.
struct PlainLevels {
    static constexpr std::size_t kCapacity = 1024;
    std::array<tolvek::BookLevel, kCapacity> at{};
    std::size_t count = 0;

    void clear() noexcept { count = 0; }
    void push(double price, double size) noexcept {
        if (count < kCapacity) at[count++] = tolvek::BookLevel{price, size};
    }
    // One level of a difference into levels kept in `before` order (before(a, b): price a stands
    // before price b): the size replaced, the level removed at size 0, or inserted in place.
    template <class Before>
    void apply(double price, double size, Before before) noexcept {
        tolvek::BookLevel* begin = at.data();
        tolvek::BookLevel* end = begin + count;
        tolvek::BookLevel* it =
            std::partition_point(begin, end, [&](const tolvek::BookLevel& l) { return before(l.price, price); });
        if (it != end && it->price == price) {
            if (size > 0) {
                it->size = size;
            } else {
                std::memmove(it, it + 1, static_cast<std::size_t>(end - it - 1) * sizeof(tolvek::BookLevel));
                --count;
            }
        } else if (size > 0 && count < kCapacity) {
            std::memmove(it + 1, it, static_cast<std::size_t>(end - it) * sizeof(tolvek::BookLevel));
            *it = tolvek::BookLevel{price, size};
            ++count;
        }
    }
};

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

// ---- GRVT v1.ticker.s ----
// Snapshots of the ticker feed as GRVT's lite stream sends them every 500 ms: every value a JSON
// text, the instrument under "i", ten GRVT perpetuals on side A of the hedge tabs.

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
            handler.handle_padded_text(frame, registry, state);  // as the stream kit hands frames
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
                        if (is(key, "i") && !field.value().get_string().get(text))
                            sum += static_cast<double>(text.size());
                        break;
                    case 2:
                        if (is(key, "nf")) {
                            if (!field.value().get_string().get(text))
                                sum += static_cast<double>(tolvek::parse_u64_decimal(text).value_or(0));
                        } else if (is(key, "bb") || is(key, "ba") || is(key, "mp") || is(key, "oi")) {
                            sum += text_f64(field.value());
                        }
                        break;
                    case 3:
                        if (is(key, "bb1") || is(key, "ba1") || is(key, "fr2")) sum += text_f64(field.value());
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

// ---- Bitget shared stream: "books1" and "ticker" pushes ----
// Both Bitget venues run this handler; ten tabs each hold one usdt-futures side A of their symbol.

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
        // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
        for (std::size_t j = 0; j < g_extra_tabs; ++j) {
            tolvek::TabState tab;
            tab.id = kTabs + j + 1;
            tab.symbol_a = other(j);
            tab.account_id_a = account;
            tab.product_type_a = "USDT-FUTURES";
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(other(j), "USDT-FUTURES", tab.id, true));
            state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
        }
    }

    struct Handler {
        tolvek::BitgetMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            benchmark::DoNotOptimize(handler.handle_padded_text(frame, registry, state));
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
                if (is(key, "lastPrice") || is(key, "markPrice") || is(key, "fundingRate") || is(key, "openInterest")) {
                    sum += text_f64(field.value());
                } else if (is(key, "nextFundingTime")) {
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

// ---- OKX tickers and books ----
// Ten tabs whose side A trades COIN{i}-USDT-SWAP on OKX. Tickers: the venue's full ticker push.
// Books: 100 ms update pushes of a few levels each, into books that hold 400 levels a side.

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
    // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
    for (std::size_t j = 0; j < g_extra_tabs; ++j) {
        tolvek::TabState tab;
        tab.id = kTabs + j + 1;
        tab.symbol_a = fmt::format("OTHER{}-USDT-SWAP", j);
        tab.account_id_a = okx;
        tab.symbol_b = other(j);
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
    }
}

// Reads arg.channel and arg.instId, then the members of data[0] that `read(key, value, instId)`
// takes.
template <class Read>
double bare_okx_read(od::parser& parser, const simdjson::padded_string& frame, Read&& read) {
    od::document doc;
    if (parser.iterate(frame).get(doc)) return 0.0;
    od::object root;
    if (doc.get_object().get(root)) return 0.0;
    double sum = 0.0;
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
            handler.handle_padded_text(frame, registry, state);
        }
    };

    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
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
        for (auto& tab : state.tabs) {
            if (tab.id > kTabs) continue;  // the 200-tab case's other tabs keep empty books
            const std::size_t i = tab.id - 1;
            tolvek::LegBook& book = tab.book_a;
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
        double read(const simdjson::padded_string& frame) {
            return bare_okx_read(parser, frame, [&](std::string_view key, od::value& value, std::string_view inst) {
                const bool bid_side = is(key, "bids");
                if (!bid_side && !is(key, "asks")) return 0.0;
                std::size_t book = 0;
                while (book < names.size() && names[book] != inst) ++book;
                if (book == names.size()) return 0.0;
                PlainLevels& side = bid_side ? bids[book] : asks[book];
                od::array levels;
                if (value.get_array().get(levels)) return 0.0;
                for (auto level : levels) {
                    od::array entry;
                    if (level.get_array().get(entry)) return 0.0;
                    double price = 0.0;
                    double size = 0.0;
                    std::size_t index = 0;
                    for (auto item : entry) {
                        od::value v;
                        if (std::move(item).get(v)) return 0.0;
                        (index == 0 ? price : size) = text_f64(v);
                        if (++index == 2) break;
                    }
                    if (bid_side)
                        side.apply(price, size, [](double a, double b) { return a > b; });
                    else
                        side.apply(price, size, [](double a, double b) { return a < b; });
                }
                return side.count ? side.at[0].price : 0.0;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.depth_bids.size() > kLevels / 2) return true;
        return false;
    }
};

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

// ---- BingX book tickers (plain text and gzip-compressed binary frames) ----
// BingX sends its market data as gzip-compressed binary frames. The plain case measures the handler
// beside a bare read of the same fields; the gzip case adds inflating the frame to both sides, so
// its ratio shows what the handler costs beyond the inflate and the read that any reader needs.

std::string bingx_symbol(std::size_t i) {
    return fmt::format("COIN{}-USDT", i);
}

struct BingxBookTicker {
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
                R"({{"code":0,"dataType":"{0}@bookTicker","data":{{"e":"bookTicker","u":{1},"E":{2},"T":{2},)"
                R"("s":"{0}","b":"{3:.4f}","B":"{4}.{5}","a":"{6:.4f}","A":"{7}.{8}"}}}})",
                bingx_symbol(i), 700'000'000 + n, ts, mid[i] - 0.05, pct(rng), pct(rng), mid[i] + 0.05, pct(rng),
                pct(rng)));
        }
        return out;
    }

    // The hedge tabs with a BingX side A on each symbol, subscribed under the dashed symbol.
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (auto& tab : state.tabs) {
            tab.symbol_a = bingx_symbol(tab.id - 1);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
        }
    }

    struct Handler {
        tolvek::BingxMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            // As the stream kit hands frames.
            benchmark::DoNotOptimize(handler.handle_padded_text(frame, registry, state));
        }
    };

    // dataType, then b, B, a and A of data.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) { return read_view(frame); }
        double read_view(simdjson::padded_string_view frame) {
            return bare_envelope(parser, frame, "dataType", [](std::string_view key, od::value value) {
                if (key.size() == 1 && (key[0] == 'b' || key[0] == 'B' || key[0] == 'a' || key[0] == 'A'))
                    return text_f64(value);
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

struct BingxGzipBookTicker : BingxBookTicker {
    static std::vector<std::string> frames() {
        std::vector<std::string> out = BingxBookTicker::frames();
        for (auto& frame : out) frame = testkit::gzip(frame);
        return out;
    }

    struct Handler {
        tolvek::BingxMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            benchmark::DoNotOptimize(handler.handle_binary(frame, registry, state));
        }
    };

    // A reused zlib stream inflating into a padded buffer, then the bare read in place.
    struct Bare {
        Bare() { inflateInit2(&stream, 16 + MAX_WBITS); }
        ~Bare() { inflateEnd(&stream); }
        Bare(const Bare&) = delete;
        Bare& operator=(const Bare&) = delete;

        double read(const simdjson::padded_string& frame) {
            inflateReset(&stream);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
            stream.avail_in = static_cast<uInt>(frame.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size() - simdjson::SIMDJSON_PADDING);
            if (inflate(&stream, Z_FINISH) != Z_STREAM_END) return 0.0;
            return json.read_view(simdjson::padded_string_view(out.data(), stream.total_out, out.size()));
        }

        z_stream stream{};
        std::string out = std::string(64 * 1024, '\0');
        BingxBookTicker::Bare json;
    };
};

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

// ---- Bitbank depth differences ----
// Socket.IO depth events of ten yen pairs, each pair's book 200 levels a side from a whole snapshot,
// then differences of 10 ask and 10 bid levels near the top (a fifth of them removals), each pair
// subscribed by both sides of one tab, converted at a USD/JPY rate of 150.

struct BitbankDepth {
    static constexpr const char* kBareKeeps = "each pair's whole book, merged into plain arrays";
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
        // The 200-tab case's other tabs, subscribed and shuffled in as add_hedge_tabs places them.
        for (std::size_t j = 0; j < g_extra_tabs; ++j) {
            tolvek::TabState tab;
            tab.id = kTabs + j + 1;
            tab.symbol_a = fmt::format("other{}_jpy", j);
            tab.symbol_b = tab.symbol_a;
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, true));
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(tab.symbol_a, "", tab.id, false));
            state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
        }
    }

    struct Handler {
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
        std::vector<PlainLevels> asks = std::vector<PlainLevels>(kTabs);
        std::vector<PlainLevels> bids = std::vector<PlainLevels>(kTabs);
        Bare() {
            for (std::size_t i = 0; i < kTabs; ++i) rooms.push_back(pair(i));
        }
        // Asks fall and bids rise towards the back.
        static bool ask_before(double a, double b) { return a > b; }
        static bool bid_before(double a, double b) { return a < b; }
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
                    if (k < 2) numbers[k++] = text_f64(v);
                }
                if (whole)
                    side.push(numbers[0], numbers[1]);
                else if (ask)
                    side.apply(numbers[0], numbers[1], ask_before);
                else
                    side.apply(numbers[0], numbers[1], bid_before);
            }
            if (whole)  // the venue lists a whole book best first
                std::reverse(side.at.begin(), side.at.begin() + static_cast<std::ptrdiff_t>(side.count));
            return side.count ? side.at[side.count - 1].price : 0.0;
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
                            if (is(k, "a") || is(k, "asks")) {
                                sum += levels(f.value(), asks[book], whole, true);
                            } else if (is(k, "b") || is(k, "bids")) {
                                sum += levels(f.value(), bids[book], whole, false);
                            } else if (is(k, "s") || is(k, "sequenceId")) {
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

// ---- Hyperliquid: l2Book, activeAssetCtx and webData2 ----
// Ten tabs whose side A trades the perpetual COIN{i} on Hyperliquid. Books as the venue sends them
// (20 levels a side, every level {"px","sz","n"}), asset contexts with every member the venue
// includes, and webData2 account messages that also carry the venue's metadata and contexts of
// 150 assets, of which the handler reads only the account's own members.

struct HyperliquidTabs {
    static std::string symbol(std::size_t i) { return fmt::format("COIN{}", i); }

    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (std::size_t i = 0; i < state.tabs.size(); ++i) {
            state.tabs[i].symbol_a = symbol(i);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(symbol(i), "", state.tabs[i].id, true));
        }
    }

    struct Handler {
        tolvek::HyperliquidMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };

    // `channel`, then data's `coin` and `read` of every other member of data.
    template <class Read>
    static double bare(od::parser& parser, const simdjson::padded_string& frame, Read&& read) {
        return bare_envelope(parser, frame, "channel", [&](std::string_view key, od::value value) {
            if (!is(key, "coin")) return read(key, value);
            std::string_view coin;
            return value.get_string().get(coin) ? 0.0 : static_cast<double>(coin.size());
        });
    }
};

constexpr std::size_t kHyperliquidBookFrames = 4'000;

struct HyperliquidL2Book : HyperliquidTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(31);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> lots(1, 5000);
        std::uniform_int_distribution<int> orders(1, 12);
        std::vector<std::string> out;
        out.reserve(kHyperliquidBookFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kHyperliquidBookFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            ts += 7;
            std::string bids;
            std::string asks;
            for (int level = 0; level < 20; ++level) {
                const double offset = 0.01 * (level + 1);
                bids += fmt::format(R"({}{{"px":"{:.2f}","sz":"{:.3f}","n":{}}})", level ? "," : "", mid[i] - offset,
                                    lots(rng) / 100.0, orders(rng));
                asks += fmt::format(R"({}{{"px":"{:.2f}","sz":"{:.3f}","n":{}}})", level ? "," : "", mid[i] + offset,
                                    lots(rng) / 100.0, orders(rng));
            }
            out.push_back(fmt::format(R"({{"channel":"l2Book","data":{{"coin":"{}","time":{},"levels":[[{}],[{}]]}}}})",
                                      symbol(i), ts, bids, asks));
        }
        return out;
    }

    // The coin and the first level's px and sz of both sides.
    struct Bare {
        od::parser parser;
        static double first_level(od::value side) {
            od::array levels;
            if (side.get_array().get(levels)) return 0.0;
            double sum = 0.0;
            for (auto level : levels) {
                od::object object;
                if (level.get_object().get(object)) return 0.0;
                for (auto member : object) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    const std::string_view key = plain_key(f);
                    if (is(key, "px") || is(key, "sz")) sum += text_f64(f.value());
                }
                break;
            }
            return sum;
        }
        double read(const simdjson::padded_string& frame) {
            return bare(parser, frame, [](std::string_view key, od::value value) {
                if (!is(key, "levels")) return 0.0;
                od::array sides;
                if (value.get_array().get(sides)) return 0.0;
                double sum = 0.0;
                std::size_t k = 0;
                for (auto side : sides) {
                    od::value v;
                    if (side.get(v)) return 0.0;
                    sum += first_level(v);
                    if (++k == 2) break;
                }
                return sum;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_ask_size > 0 && tab.book_a.best_bid_price > 0)
                return true;
        return false;
    }
};

struct HyperliquidAssetCtx : HyperliquidTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(37);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_real_distribution<double> funding(-0.00005, 0.00005);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            out.push_back(fmt::format(
                R"({{"channel":"activeAssetCtx","data":{{"coin":"{}","ctx":{{"funding":"{:.8f}",)"
                R"("openInterest":"{:.2f}","prevDayPx":"{:.2f}","dayNtlVlm":"1523456789.12","premium":"0.0001",)"
                R"("oraclePx":"{:.2f}","markPx":"{:.2f}","midPx":"{:.2f}","impactPxs":["{:.2f}","{:.2f}"],)"
                R"("dayBaseVlm":"15234.5"}}}}}})",
                symbol(i), funding(rng), 20000.0 + static_cast<double>(n % 977), mid[i] * 0.98, mid[i] + 0.02,
                mid[i] + 0.01, mid[i], mid[i] - 0.01, mid[i] + 0.01));
        }
        return out;
    }

    // The coin, then funding, openInterest and markPx of ctx.
    struct Bare {
        od::parser parser;
        double read(const simdjson::padded_string& frame) {
            return bare(parser, frame, [](std::string_view key, od::value value) {
                if (!is(key, "ctx")) return 0.0;
                od::object ctx;
                if (value.get_object().get(ctx)) return 0.0;
                double sum = 0.0;
                for (auto member : ctx) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    const std::string_view name = plain_key(f);
                    if (is(name, "funding") || is(name, "openInterest") || is(name, "markPx"))
                        sum += text_f64(f.value());
                }
                return sum;
            });
        }
    };

    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.funding_a.from_ws && tab.book_a.mark_price_from_ws && tab.book_a.oi_from_ws) return true;
        return false;
    }
};

const std::string kHyperliquidAccount = "7a2b4c6d-8e9f-4a1b-9c3d-5e6f7a8b9c0d";
constexpr std::size_t kWebDataFrames = 200;
constexpr std::size_t kWebDataAssets = 150;

struct HyperliquidWebData2 {
    static constexpr const char* kBareKeeps = "the positions in a plain array";
    static std::vector<std::string> frames() {
        MidWalk walk(41);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_real_distribution<double> pnl(-50.0, 50.0);
        // The market part of the message: the same for every message of one run.
        std::string universe;
        std::string ctxs;
        for (std::size_t a = 0; a < kWebDataAssets; ++a) {
            universe += fmt::format(R"({}{{"szDecimals":{},"name":"ASSET{}","maxLeverage":{},"marginTableId":{}}})",
                                    a ? "," : "", a % 6, a, 3 + a % 48, 50 + a % 3);
            ctxs += fmt::format(
                R"({}{{"funding":"0.0000125","openInterest":"{}.5","prevDayPx":"{}.1","dayNtlVlm":"1234567.8",)"
                R"("premium":"0.0002","oraclePx":"{}.2","markPx":"{}.3","midPx":"{}.25","impactPxs":["{}.2","{}.3"],)"
                R"("dayBaseVlm":"9876.5"}})",
                a ? "," : "", 1000 + a, 10 + a, 10 + a, 10 + a, 10 + a, 10 + a, 10 + a);
        }
        std::vector<std::string> out;
        out.reserve(kWebDataFrames);
        for (std::size_t n = 0; n < kWebDataFrames; ++n) {
            std::string positions;
            for (std::size_t i = 0; i < 3; ++i) {
                walk.step(i);
                positions += fmt::format(
                    R"({}{{"type":"oneWay","position":{{"coin":"COIN{}","szi":"{}","leverage":{{"type":"cross","value":5}},)"
                    R"("entryPx":"{:.2f}","positionValue":"{:.2f}","unrealizedPnl":"{:.4f}","returnOnEquity":"0.01",)"
                    R"("liquidationPx":"{:.2f}","marginUsed":"{:.2f}","maxLeverage":40,)"
                    R"("cumFunding":{{"allTime":"12.5","sinceOpen":"1.25","sinceChange":"0.5"}}}}}})",
                    i ? "," : "", i, i % 2 ? "-1.5" : "2.25", mid[i], mid[i] * 2, pnl(rng), mid[i] * 0.7, mid[i] * 0.4);
            }
            out.push_back(fmt::format(
                R"({{"channel":"webData2","data":{{"clearinghouseState":{{"marginSummary":{{"accountValue":"{:.4f}",)"
                R"("totalNtlPos":"3000.0","totalRawUsd":"{:.4f}","totalMarginUsed":"600.0"}},"crossMarginSummary":)"
                R"({{"accountValue":"10000.0","totalNtlPos":"3000.0","totalRawUsd":"9900.0","totalMarginUsed":"600.0"}},)"
                R"("crossMaintenanceMarginUsed":"80.0","withdrawable":"9000.0","assetPositions":[{}],"time":{}}},)"
                R"("leadingVaults":[],"totalVaultEquity":"0.0","openOrders":[{{"coin":"COIN1","side":"B",)"
                R"("limitPx":"150.0","sz":"1.0","oid":123456,"timestamp":1700000000000,"origSz":"1.0"}}],)"
                R"("agentAddress":"0x1111111111111111111111111111111111111111","agentValidUntil":1700100000000,)"
                R"("cumLedger":"10000.0","meta":{{"universe":[{}],"marginTables":[]}},"assetCtxs":[{}],)"
                R"("serverTime":{},"isVault":false,"user":"0x2222222222222222222222222222222222222222",)"
                R"("twapStates":[],"spotState":{{"balances":[{{"coin":"USDC","token":0,"hold":"0.0","total":"{:.4f}",)"
                R"("entryNtl":"0.0"}},{{"coin":"PURR","token":1,"hold":"0.0","total":"1000.0","entryNtl":"200.0"}}]}},)"
                R"("perpsAtOpenInterestCap":["ASSET7"]}}}})",
                10000.0 + pnl(rng), 9900.0 + pnl(rng), positions, 1700000000000 + n, universe, ctxs, 1700000000000 + n,
                500.0 + pnl(rng)));
        }
        return out;
    }

    static void prepare(EngineState& state, SubscriptionRegistry&) { add_hedge_tabs(state, false); }

    struct Handler {
        tolvek::HyperliquidPrivateHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry&, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, kHyperliquidAccount, state);
        }
    };

    // The channel, the margin summary's two values, the position members the handler reads, and the
    // spot balances' coin and total, passing over everything else. The positions are kept in a plain
    // array, the coin's text copied (the handler keeps the account's positions).
    struct Bare {
        struct Position {
            std::array<char, 32> coin{};
            double szi = 0.0, entry = 0.0, pnl = 0.0, liquidation = 0.0, leverage = 0.0, since_open = 0.0;
        };
        od::parser parser;
        std::array<Position, 64> positions{};
        std::size_t count = 0;

        static double members(od::value value, std::initializer_list<std::string_view> keys) {
            double sum = 0.0;
            for_members(value, [&](std::string_view key, od::value v) {
                for (std::string_view k : keys)
                    if (key == k) sum += text_f64(v);
                return true;
            });
            return sum;
        }
        static bool position(od::value value, Position& p) {
            return for_members(value, [&](std::string_view key, od::value v) {
                if (is(key, "coin")) {
                    std::string_view coin;
                    if (v.get_string().get(coin)) return true;
                    const std::size_t n = std::min(coin.size(), p.coin.size());
                    std::memcpy(p.coin.data(), coin.data(), n);
                } else if (is(key, "szi")) {
                    p.szi = text_f64(v);
                } else if (is(key, "entryPx")) {
                    p.entry = text_f64(v);
                } else if (is(key, "unrealizedPnl")) {
                    p.pnl = text_f64(v);
                } else if (is(key, "liquidationPx")) {
                    p.liquidation = text_f64(v);
                } else if (is(key, "leverage")) {
                    for_members(v, [&](std::string_view name, od::value l) {
                        if (is(name, "value")) p.leverage = number(l);
                        return true;
                    });
                } else if (is(key, "cumFunding")) {
                    p.since_open = members(v, {"sinceOpen"});
                }
                return true;
            });
        }
        double read(const simdjson::padded_string& frame) {
            count = 0;
            const double sum = bare_envelope(parser, frame, "channel", [&](std::string_view key, od::value value) {
                double part = 0.0;
                if (is(key, "clearinghouseState")) {
                    for_members(value, [&](std::string_view name, od::value v) {
                        if (is(name, "marginSummary")) {
                            part += members(v, {"accountValue", "totalRawUsd"});
                        } else if (is(name, "assetPositions")) {
                            od::array list;
                            if (v.get_array().get(list)) return false;
                            for (auto element : list) {
                                od::value e;
                                if (element.get(e)) return false;
                                for_members(e, [&](std::string_view m, od::value pv) {
                                    if (is(m, "position") && count < positions.size()) position(pv, positions[count++]);
                                    return true;
                                });
                            }
                        }
                        return true;
                    });
                } else if (is(key, "spotState")) {
                    for_members(value, [&](std::string_view name, od::value v) {
                        if (!is(name, "balances")) return true;
                        od::array balances;
                        if (v.get_array().get(balances)) return false;
                        for (auto b : balances) {
                            od::value bv;
                            if (b.get(bv)) return false;
                            part += members(bv, {"total"});
                        }
                        return true;
                    });
                }
                return part;
            });
            return count ? sum + positions[0].szi : sum;
        }
    };

    static bool written(const EngineState& state) {
        auto balances = state.balances.find(kHyperliquidAccount);
        auto positions = state.positions.find(kHyperliquidAccount);
        return balances != state.balances.end() && !balances->second.empty() && positions != state.positions.end() &&
               positions->second.size() == 3;
    }
};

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

// ---- Binance spot and Binance Japan book tickers ----
// The spot stream (binance_spot, binance_japan and the spot sides of binance_pm): book tickers of
// the ten symbols on side B of the hedge tabs, on a spot account. Japan's pairs are quoted in yen
// and written in US dollars at a USD/JPY rate of 150.
template <bool Yen>
struct BinanceSpotBookTickerOf {
    static std::string symbol(std::size_t i) { return Yen ? fmt::format("COIN{}JPY", i) : coin(i); }
    static std::string stream(std::size_t i) { return Yen ? fmt::format("coin{}jpy", i) : fmt::format("coin{}usdt", i); }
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
        const std::string account = Yen ? "6d2b8f13-7c4e-4a9d-b1e5-3f0a7c9d2e68" : "2a7f4c19-8e3d-4b6a-9c05-1d8e7f3a2b94";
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

// ---- Venues that share a handler with another ----

// Binance portfolio margin: its USD-M sides read the USD-M stream through the USD-M handler.
struct BinancePmBookTicker : BinanceBookTicker {
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        BinanceTabs::prepare(state, registry);
        state.credentials.put_account(
            tolvek::AccountCredentials{"9b1e7c44-2f3a-4d8b-b5e0-6a9c1d2e3f47", "binance_pm", "Binance PM", {}});
        for (auto& tab : state.tabs) tab.product_type_b = "UM";
    }
};

// Bitget UTA runs the Bitget stream handler on its own connection.
struct BitgetUtaTicker : BitgetTicker {
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        BitgetTabs::prepare(state, registry);
        state.credentials.put_account(
            tolvek::AccountCredentials{"3c7d9a10-5e2b-4f61-8d0a-b4c2e19f7a55", "bitget_uta", "Bitget UTA", {}});
    }
};

// ---- The measurements ----

// Frames reach a handler as the stream kit hands them: followed by the parser's padding.
template <class Case>
void BM_Handler(benchmark::State& st) {
    static const std::vector<simdjson::padded_string> frames = [] {
        std::vector<simdjson::padded_string> out;
        for (const auto& f : Case::frames()) out.emplace_back(f);
        return out;
    }();
    auto engine = std::make_shared<Shared<EngineState>>();
    SubscriptionRegistry registry;
    Case::prepare(*engine->lock(), registry);
    typename Case::Handler handler;
    std::size_t i = 0;
    for (auto _ : st) {
        handler.handle(std::string_view(frames[i].data(), frames[i].size()), registry, *engine);
        if (++i == frames.size()) i = 0;
    }
    if (!Case::written(*engine->lock())) st.SkipWithError("the handler wrote nothing");
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

// The same handler with 200 tabs, 190 of them trading symbols that no frame names.
template <class Case>
void BM_Handler200(benchmark::State& st) {
    g_extra_tabs = 190;
    BM_Handler<Case>(st);
    g_extra_tabs = 0;
}

// Whether a case's handler reads the wall clock for each frame, to stamp what it writes
// (`updated_ms` and the like); its bare read then takes the clock once per frame too.
template <class Case>
constexpr bool kStamped = !requires { Case::kUnstamped; };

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
        if constexpr (kStamped<Case>) benchmark::DoNotOptimize(tolvek::now_ms());
        if (++i == padded.size()) i = 0;
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

// ---- The table: one row per venue variant and stream kind ----

// What the row's bare read does beyond reading the fields, where it stands for a handler that
// must keep more than the fields.
template <class Case>
std::string bare_note() {
    std::string note = "CPU time per frame";
    if constexpr (requires { Case::kBareKeeps; }) note += std::string("; the bare read keeps ") + Case::kBareKeeps;
    if constexpr (kStamped<Case>)
        note += "; the bare read takes the wall clock once, as the handler must to stamp its write";
    return note;
}

// Registers the three measurements of a case and gives its two figures.
template <class Case>
void add_case(std::vector<tb::Figure>& figures, const std::string& variant, const std::string& kind) {
    const std::string id = variant + "/" + kind;
    for (auto [name, fn] : {std::pair{"BM_BareRead/", &BM_BareRead<Case>}, std::pair{"BM_Handler/", &BM_Handler<Case>},
                            std::pair{"BM_Handler200/", &BM_Handler200<Case>}})
        benchmark::RegisterBenchmark((name + id).c_str(), fn)
            ->Unit(benchmark::kNanosecond)
            ->MinTime(tb::small_run() ? 0.001 : 0.2)
            ->Repetitions(tb::repetitions(9))
            ->ReportAggregatesOnly(true);
    figures.push_back({"1. " + variant + " " + kind + ": frame to LegBook against a bare simdjson read",
                       {"BM_Handler/" + id, "cpu"},
                       tb::Measure{"BM_BareRead/" + id, "cpu"},
                       tb::Bound::ratio_at_most,
                       1.5,
                       "ns",
                       bare_note<Case>()});
    figures.push_back({"1. " + variant + " " + kind + ": 200 tabs against 10 tabs",
                       {"BM_Handler200/" + id, "cpu"},
                       tb::Measure{"BM_Handler/" + id, "cpu"},
                       tb::Bound::ratio_at_most,
                       1.2,
                       "ns",
                       "CPU time per frame"});
}

std::vector<tb::Figure> register_frame_cases() {
    std::vector<tb::Figure> f;
    add_case<BybitTicker>(f, "bybit", "linear tickers");
    add_case<BinanceBookTicker>(f, "binance_perp", "bookTicker");
    add_case<BinanceMarkPrice>(f, "binance_perp", "markPrice");
    add_case<BinancePmBookTicker>(f, "binance_pm", "bookTicker");
    add_case<BinanceSpotBookTicker>(f, "binance_spot", "bookTicker");
    add_case<BinanceJapanBookTicker>(f, "binance_japan", "bookTicker");
    add_case<GrvtTicker>(f, "grvt", "ticker");
    add_case<BitgetBooks1>(f, "bitget", "books1");
    add_case<BitgetTicker>(f, "bitget", "ticker");
    add_case<BitgetUtaTicker>(f, "bitget_uta", "ticker");
    add_case<OkxTickers>(f, "okx", "tickers");
    add_case<OkxBooks>(f, "okx", "books");
    add_case<KucoinDepth50>(f, "kucoin_perp", "level2Depth50");
    add_case<KucoinTickerV2>(f, "kucoin_perp", "tickerV2");
    add_case<BingxBookTicker>(f, "bingx", "bookTicker");
    add_case<BingxGzipBookTicker>(f, "bingx", "bookTicker gzip");
    add_case<BitoproOrderBook>(f, "bitopro", "ORDER_BOOK");
    add_case<BitbankDepth>(f, "bitbank", "depth diff");
    add_case<HyperliquidL2Book>(f, "hyperliquid", "l2Book");
    add_case<HyperliquidAssetCtx>(f, "hyperliquid", "activeAssetCtx");
    add_case<HyperliquidWebData2>(f, "hyperliquid", "webData2");
    add_case<CoinwDepth>(f, "coinw", "depth");
    add_case<CoinwMarkPrice>(f, "coinw", "mark_price");
    f.push_back({"1. binance_perp ACCOUNT_UPDATE (user data): frame merged against a bare simdjson read",
                 {"BM_BinanceUsdmAccountUpdate", "cpu"},
                 tb::Measure{"BM_BinanceUsdmAccountUpdateBareRead", "cpu"},
                 tb::Bound::none,
                 0,
                 "ns",
                 "context: a private stream, not a market frame"});
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    return tb::run_with_figures(argc, argv, register_frame_cases());
}
