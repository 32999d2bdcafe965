// Stream frame cases of BingX book tickers, as plain text and as gzip-compressed binary frames; the
// table at the bottom names their benchmarks.
#include "bingx/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"
#include "testkit/pki.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::bench::frames {
namespace {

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

}  // namespace

std::vector<FrameCase> bingx_cases() {
    return {
        frame_case<BingxBookTicker>("bingx", "bookTicker"),
        frame_case<BingxGzipBookTicker>("bingx", "bookTicker gzip"),
    };
}

}  // namespace tolvek::bench::frames
