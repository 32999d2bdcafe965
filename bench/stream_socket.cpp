// Socket to book: FakeVenue pushes 100,000 pre-encoded Bybit ticker frames in one write; measured
// is the drain time per frame from the push's start until the last frame has gone through the
// stream kit and the Bybit handler into the tabs' LegBook. Beside it, in the same run and from the
// same kind of push, two bare Beast read loops doing a bare simdjson read of the same fields:
//   BM_BareBeastDrain       blocking reads on a thread of their own (the cheapest possible loop)
//   BM_BareBeastAsyncDrain  async_read in a coroutine on a strand, as a runtime shared with other
//                           streams must read (what the kit does, minus the kit)
// A last case slows the handler on purpose and reports how far resident memory grew while the
// frames waited: it must stay flat (frames wait in the socket, not in a queue of ours).
// Repetitions are interleaved, so that a change in the machine's load falls on all cases alike;
// the ratios of the medians are printed after the table.
#include "base/helpers.hpp"
#include "bybit/stream.hpp"
#include "state/engine_state.hpp"
#include "stream/kit.hpp"
#include "support/figures.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace od = simdjson::ondemand;
namespace tb = tolvek::bench;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 100'000;
constexpr std::size_t kSymbols = 10;
constexpr const char* kPath = "/v5/public/linear";

std::string coin(std::size_t i) {
    return fmt::format("COIN{}USDT", i);
}

std::vector<std::string> ticker_frames() {
    std::vector<std::string> out;
    out.reserve(kFrames);
    for (std::size_t n = 0; n < kFrames; ++n) {
        const std::size_t i = n % kSymbols;
        const double mid = 100.0 * static_cast<double>(i + 1) + static_cast<double>(n % 97) * 0.01;
        out.push_back(fmt::format(
            R"({{"topic":"tickers.{}","type":"delta","data":{{"symbol":"{}","bid1Price":"{:.2f}","bid1Size":"1.5",)"
            R"("ask1Price":"{:.2f}","ask1Size":"2.5","markPrice":"{:.2f}"}},"cs":{},"ts":{}}})",
            coin(i), coin(i), mid - 0.05, mid + 0.05, mid, 24987956059 + n, 1700000000000 + n));
    }
    return out;
}

const std::string& pushed_bytes() {
    static const std::string bytes = testkit::encode_ws_text_frames(ticker_frames());
    return bytes;
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The bare read of the handler's fields: topic, then the five numbers of data.
double bare_read(od::parser& parser, simdjson::padded_string_view frame) {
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
        std::string_view key;
        if (field.unescaped_key().get(key)) return 0.0;
        if (key == "bid1Price" || key == "bid1Size" || key == "ask1Price" || key == "ask1Size" || key == "markPrice") {
            std::string_view text;
            if (!field.value().get_string().get(text)) sum += tolvek::parse_f64_finite(text).value_or(0.0);
        }
    }
    return sum;
}

// The push: every frame in one write from a thread of its own (the fake's calls block). `started`
// is when the write began.
class Push {
public:
    Push(std::shared_ptr<testkit::FakeWsSession> session, std::string bytes)
        : thread_([this, session, b = std::move(bytes)]() mutable {
              started_.set_value(Clock::now());
              session->send_raw(std::move(b));
          }) {}
    ~Push() { thread_.join(); }
    Clock::time_point started() { return started_.get_future().get(); }

private:
    std::promise<Clock::time_point> started_;
    std::thread thread_;
};

void per_frame(benchmark::State& st) {
    st.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(st.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The blocking loop: read every frame into a flat buffer, give it the parser's padding where it
// lies, read it.
void BM_BareBeastDrain(benchmark::State& st) {
    (void)pushed_bytes();
    testkit::FakeVenue venue;
    std::size_t sessions = 0;
    for (auto _ : st) {
        asio::io_context context(1);
        beast::websocket::stream<beast::tcp_stream> ws(context);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", kPath);
        ws.read_message_max(64 << 20);
        auto session = venue.wait_ws(kPath, sessions++);
        beast::flat_buffer buffer;
        od::parser parser;
        double sum = 0;
        Clock::time_point started;
        Clock::time_point done;
        {
            Push push(session, pushed_bytes());
            for (std::size_t n = 0; n < kFrames; ++n) {
                const std::size_t size = ws.read(buffer);
                buffer.prepare(simdjson::SIMDJSON_PADDING);
                sum += bare_read(parser, simdjson::padded_string_view(static_cast<const char*>(buffer.data().data()),
                                                                      size, size + simdjson::SIMDJSON_PADDING));
                buffer.consume(size);
            }
            done = Clock::now();
            started = push.started();
        }
        benchmark::DoNotOptimize(sum);
        if (sum <= 0) st.SkipWithError("nothing was read");
        st.SetIterationTime(std::chrono::duration<double>(done - started).count());
        beast::get_lowest_layer(ws).socket().close();
    }
    per_frame(st);
}

// The same reads as async_read in a coroutine on a strand of a one-thread runtime.
void BM_BareBeastAsyncDrain(benchmark::State& st) {
    (void)pushed_bytes();
    testkit::FakeVenue venue;
    std::size_t sessions = 0;
    for (auto _ : st) {
        asio::io_context context(1);
        double sum = 0;
        Clock::time_point started;
        Clock::time_point done;
        auto drain = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            beast::websocket::stream<beast::tcp_stream> ws(ex);
            tcp::endpoint endpoint(asio::ip::address_v4::loopback(), venue.port());
            co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
            ws.read_message_max(64 << 20);
            co_await ws.async_handshake("127.0.0.1", kPath, asio::use_awaitable);
            auto session = venue.wait_ws(kPath, sessions++);
            beast::flat_buffer buffer;
            od::parser parser;
            {
                Push push(session, pushed_bytes());
                for (std::size_t n = 0; n < kFrames; ++n) {
                    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                    if (ec) break;
                    buffer.prepare(simdjson::SIMDJSON_PADDING);
                    sum +=
                        bare_read(parser, simdjson::padded_string_view(static_cast<const char*>(buffer.data().data()),
                                                                       size, size + simdjson::SIMDJSON_PADDING));
                    buffer.consume(size);
                }
                done = Clock::now();
                started = push.started();
            }
            beast::get_lowest_layer(ws).close();
        };
        asio::co_spawn(asio::make_strand(context), drain(), asio::detached);
        context.run();
        benchmark::DoNotOptimize(sum);
        if (sum <= 0) st.SkipWithError("nothing was read");
        st.SetIterationTime(std::chrono::duration<double>(done - started).count());
    }
    per_frame(st);
}

// The Bybit stream on the kit: every frame through the handler into the ten tabs' books. `slow_ns`
// spins that long per frame to show where frames wait when the handler falls behind.
void drain_through_kit(benchmark::State& st, std::int64_t slow_ns) {
    (void)pushed_bytes();
    testkit::FakeVenue venue;
    long grown = 0;
    std::size_t sessions = 0;
    for (auto _ : st) {
        auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
        std::vector<tolvek::StreamCommand> initial;
        {
            auto g = state->lock();
            g->tabs.clear();
            for (std::size_t i = 0; i < kSymbols; ++i) {
                tolvek::TabState tab;
                tab.id = i + 1;
                tab.symbol_a = coin(i);
                g->tabs.push_back(tab);
                initial.push_back(tolvek::StreamCommand::subscribe(coin(i), "", tab.id, true));
            }
        }
        auto handler = std::make_shared<tolvek::BybitMarketHandler>("linear");
        auto count = std::make_shared<std::atomic<std::size_t>>(0);
        auto all_done = std::make_shared<std::promise<Clock::time_point>>();
        tolvek::stream::SharedStreamPlan plan;
        tolvek::stream::LinkPlan link;
        const std::string url = venue.ws_url() + kPath;
        link.url = [url](const std::vector<std::string>&) { return url; };
        link.subscribe = [](std::span<const std::string> keys, std::uint64_t) {
            return tolvek::bybit_subscribe_frame(tolvek::bybit_market_topic(keys.front(), false));
        };
        plan.links.push_back(std::move(link));
        plan.frames_per_second = kSymbols;
        plan.handler = [=](const tolvek::stream::Frame& frame, tolvek::stream::FrameContext& context) {
            handler->handle_padded_text(frame.data, context.registry(), *state);
            if (slow_ns > 0) {
                const auto until = Clock::now() + std::chrono::nanoseconds(slow_ns);
                while (Clock::now() < until) {
                }
            }
            if (++*count == kFrames) all_done->set_value(Clock::now());
        };
        auto [tx, rx] = tolvek::net::make_unbounded_channel<tolvek::StreamCommand>();
        std::stop_source stop;
        asio::io_context context(1);
        auto job = asio::co_spawn(
            context,
            tolvek::stream::run_shared_stream(
                std::move(plan),
                tolvek::stream::SharedStreamInput(
                    std::make_shared<tolvek::net::UnboundedReceiver<tolvek::StreamCommand>>(std::move(rx)),
                    std::move(initial), stop.get_token())),
            asio::use_future);
        std::thread runner([&] { context.run(); });
        auto session = venue.wait_ws(kPath, sessions++);
        if (!session || !session->wait_for_texts(kSymbols)) {
            st.SkipWithError("the stream did not subscribe");
            stop.request_stop();
            runner.join();
            break;
        }
        std::string bytes = pushed_bytes();  // copied before the first reading
        const long before = resident_kib();
        auto finished = all_done->get_future();
        long peak = before;
        Clock::time_point started;
        {
            Push push(session, std::move(bytes));
            while (finished.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
                peak = std::max(peak, resident_kib());
            started = push.started();
        }
        const auto done = finished.get();
        st.SetIterationTime(std::chrono::duration<double>(done - started).count());
        grown = std::max(grown, peak - before);
        stop.request_stop();
        job.wait();
        runner.join();
        if (state->lock()->tabs[kSymbols - 1].book_a.mark_price <= 0) st.SkipWithError("no book was written");
    }
    per_frame(st);
    st.counters["rss_growth_kib"] = static_cast<double>(grown);
}

void BM_KitSocketToBook(benchmark::State& st) {
    drain_through_kit(st, 0);
}

// 5 µs per frame: the 100,000 frames (12 MB) take half a second to go through, all of them
// waiting meanwhile.
void BM_KitSocketToBookSlowHandler(benchmark::State& st) {
    drain_through_kit(st, 5000);
}

BENCHMARK(BM_BareBeastDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_BareBeastAsyncDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_KitSocketToBook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_KitSocketToBookSlowHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
    return tb::run_with_figures(
        argc, argv,
        {
            {"11. Socket to book, 100,000 frames: stream kit against a bare async Beast loop",
             {"BM_KitSocketToBook", ""}, tb::Measure{"BM_BareBeastAsyncDrain", ""}, tb::Bound::ratio_at_most, 1.5, "ms",
             "per push of 100,000 frames; reference: async_read on a strand with the bare simdjson read"},
            {"11. Socket to book, 100,000 frames: stream kit against a bare blocking Beast loop",
             {"BM_KitSocketToBook", ""}, tb::Measure{"BM_BareBeastDrain", ""}, tb::Bound::none, 0, "ms",
             "context: blocking reads on a thread of their own"},
            {"11. Socket to book with a slow handler: resident memory growth", {"BM_KitSocketToBookSlowHandler",
             "rss_growth_kib"}, std::nullopt, tb::Bound::none, 0, "KiB", "frames wait in the socket, not in a queue"},
        });
}
