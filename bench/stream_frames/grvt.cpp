// Stream frame cases of GRVT tickers; the table at the bottom names their benchmarks.
#include "grvt/stream.hpp"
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

// ---- GRVT v1.ticker.s ----
// Snapshots of the ticker feed as GRVT's lite stream sends them every 500 ms: every value a JSON
// text, the instrument under "i", ten GRVT perpetuals on side A of the hedge tabs.

struct GrvtTicker {
    // The same text goes into the frame's "s1" and "i", into symbol_a and into the subscription,
    // so the three must keep taking it from here. For i = 3 it is COIN3_USDT_Perp.
    static std::string symbol(std::size_t i) { return fmt::format("COIN{}_USDT_Perp", i); }

    // The frames take the ten symbols in turn, and the fixed seed makes the walk of mid prices the
    // same on each call, so the bare read and the handler are timed on the same frames.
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
            // 50 ms in nanoseconds. A symbol comes round again after ten frames, 10 * 50 ms = 500
            // ms, which agrees with the "@500" in "s1".
            ns += 50'000'000;
            // Numbered placeholders let one argument fill several members: {3}, the mid price,
            // gives mp, mp1, lp and op. The sizes join two draws as text, so a draw of 7 after the
            // point reads as .7, not .07.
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

    // Side B stays as add_hedge_tabs set it; side A moves to a third account, put in the state
    // here under the id the tabs then carry.
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        const std::string grvt = "3c9d2e71-5a4b-4f0e-8d1c-7b6a5f4e3d21";
        state.credentials.put_account(tolvek::AccountCredentials{grvt, "grvt", "GRVT main", {}});
        for (std::size_t i = 0; i < state.tabs.size(); ++i) {
            auto& tab = state.tabs[i];
            tab.account_id_a = grvt;
            // Symbols go by position in the list, not by tab id. With 200 tabs the list is
            // shuffled, yet positions 0 to 9 still get the ten symbols the frames name, and the
            // rest get COIN10 and up.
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
        // Returns a sum only so that the reads have a result the benchmark can consume. A parse
        // error, or a frame without an object "f", gives 0.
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
                // The length sorts the keys before any text is compared, so a key such as "sv"
                // meets only the two-letter names, and one of four letters or more meets none.
                switch (key.size()) {
                    case 1:
                        if (is(key, "i") && !field.value().get_string().get(text))
                            sum += static_cast<double>(text.size());
                        break;
                    case 2:
                        if (is(key, "nf")) {
                            // Parsed as an integer because the text is a 19-digit count. As a
                            // double near 1.7e18 it is exact only to steps of 256, which does not
                            // matter for a sum that nobody interprets.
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

    // BM_Handler asks this after its timed loop and reports an error on false. One tab is enough,
    // but it must hold the book's time stamp, the open interest and the funding together.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.oi_from_ws && tab.funding_a.from_ws) return true;
        return false;
    }
};

}  // namespace

std::vector<FrameCase> grvt_cases() {
    return {
        frame_case<GrvtTicker>("grvt", "ticker"),
    };
}

}  // namespace tolvek::bench::frames
