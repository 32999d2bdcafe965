// The harness of the stream frame benchmarks: the helpers the bare reads share, the hedge tabs the
// cases subscribe, and the three measurements every case runs (bare read, handler with 10 tabs,
// handler with 200 tabs). Each venue family's file holds its cases and a table of them.
//
// Each case is one type with:
//   static std::vector<std::string> frames();                       // the frames, in order
//   static void prepare(tolvek::EngineState&, tolvek::SubscriptionRegistry&);  // tabs and subscribers
//   struct Handler { void handle(std::string_view, const SubscriptionRegistry&, Shared<EngineState>&); };
//   struct Bare { double read(const simdjson::padded_string&); };   // the same fields, nothing else
//   static bool written(const tolvek::EngineState&);                // the handler wrote something
// and optionally `kUnstamped` (the handler reads no clock per frame) and `kBareKeeps` (what the bare
// read keeps beyond the fields, for the figure's note).
#pragma once

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "exchange/frame_json.hpp"
#include "exchange/subscriptions.hpp"
#include "state/engine_state.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::bench::frames {

namespace tb = tolvek::bench;
namespace od = simdjson::ondemand;
using tolvek::frame_json::is;  // a key against a literal, compared inline as the handlers compare

// Distinct frames per case (fewer in the smoke run); the benchmarks cycle through them.
extern const std::size_t kFrames;
inline constexpr std::size_t kTabs = 10;

// The bare reads' helpers are defined here, inline, so that every case's timed loop can inline
// them: a baseline pays for no call the handler does not.
inline double text_f64(od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return tolvek::parse_f64_finite(s).value_or(0.0);
}

// A text of decimal digits, as a double to add up.
inline double text_u64(od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return static_cast<double>(tolvek::parse_u64_decimal(s).value_or(0));
}

// A JSON number; 0 for anything else.
inline double number(od::value& v) {
    double n = 0.0;
    return v.get_double().get(n) ? 0.0 : n;
}

// A member key as it stands in the frame (the frames hold no escapes).
inline std::string_view plain_key(od::field& field) {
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

// The symbol the ten hedge tabs trade: COIN{i}USDT.
std::string coin(std::size_t i);

// Tabs beyond the ten that trade OTHER{j}USDT on the same accounts: subscribed, with their checks
// configured, but never named by a frame (the 200-tab case has 190 of them).
extern std::size_t g_extra_tabs;

std::string other(std::size_t j);

// Ten tabs trading COIN{i}USDT, each with a Bybit linear side A and a Binance USD-M side B, on
// accounts with ids of the usual length, and the g_extra_tabs others shuffled in among them.
// `books` gives both sides of the ten live prices, as while both streams run.
void add_hedge_tabs(EngineState& state, bool books);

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
constexpr bool kStamped = !requires {
    Case::kUnstamped;
};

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

// ---- The tables: one row per venue variant and stream kind ----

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

// One row of a venue family's table: the variant and stream kind that name its benchmarks, and
// the three measurements of its case.
struct FrameCase {
    std::string variant;
    std::string kind;
    void (*bare_read)(benchmark::State&);
    void (*handler)(benchmark::State&);
    void (*handler200)(benchmark::State&);
    std::string bare_note;
};

template <class Case>
FrameCase frame_case(std::string variant, std::string kind) {
    return {.variant = std::move(variant),
            .kind = std::move(kind),
            .bare_read = &BM_BareRead<Case>,
            .handler = &BM_Handler<Case>,
            .handler200 = &BM_Handler200<Case>,
            .bare_note = bare_note<Case>()};
}

// Registers the three measurements of each row, in the table's order, and adds its two figures.
void register_cases(const std::vector<FrameCase>& table, std::vector<Figure>& figures);

}  // namespace tolvek::bench::frames
