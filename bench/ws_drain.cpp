// Socket to parser: FakeVenue pushes 100,000 ticker frames, encoded once, in one write; the client
// drains them and reads a few fields of each with simdjson on-demand, in place. Three readers of
// the same push, in one run:
//   BM_BareBeast        a bare Beast loop: async_read into a flat_buffer, the read in place
//   BM_PullRead         WsConnection::read() from a coroutine on the caller's executor
//   BM_PullReadOnStrand WsConnection::read() from a coroutine on the connection's own strand
// Reported per frame (manual time: the push's start to the last frame read); compare the medians.
// The push is one send of ~12 MB; the client reads while the fake writes.
#include "net/async.hpp"
#include "net/ws_client.hpp"
#include "support/figures.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace od = simdjson::ondemand;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 100'000;

// Bybit linear ticker deltas over ten symbols: best prices and sizes, now and then mark price.
std::vector<std::string> ticker_frames() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pct(0, 99);
    std::vector<double> mid(10);
    for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = 100.0 * static_cast<double>(i + 1);
    std::vector<std::string> out;
    out.reserve(kFrames);
    std::uint64_t ts = 1'700'000'000'000;
    for (std::size_t n = 0; n < kFrames; ++n) {
        const std::size_t i = n % mid.size();
        mid[i] += (pct(rng) - 50) * 0.01;
        std::string data = fmt::format(
            R"("symbol":"COIN{}USDT","bid1Price":"{:.2f}","bid1Size":"{}.{}","ask1Price":"{:.2f}","ask1Size":"{}.{}")",
            i, mid[i] - 0.05, pct(rng), pct(rng), mid[i] + 0.05, pct(rng), pct(rng));
        if (pct(rng) < 30) data += fmt::format(R"(,"markPrice":"{:.2f}","indexPrice":"{:.2f}")", mid[i], mid[i] + 0.01);
        out.push_back(fmt::format(R"({{"topic":"tickers.COIN{}USDT","type":"delta","data":{{{}}},"cs":{},"ts":{}}})", i,
                                  data, 24987956059 + n, ts += 7));
    }
    return out;
}

const std::string& pushed_bytes() {
    static const std::string bytes = testkit::encode_ws_text_frames(ticker_frames());
    return bytes;
}

double number(od::value value) {
    std::string_view text;
    if (value.get_string().get(text)) return 0.0;
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

// The topic and three prices, read where the frame lies (it has the padding behind it).
double read_fields(od::parser& parser, const char* data, std::size_t size, std::size_t capacity) {
    od::document doc;
    if (parser.iterate(simdjson::padded_string_view(data, size, capacity)).get(doc)) return 0.0;
    std::string_view topic;
    if (doc.find_field_unordered("topic").get_string().get(topic)) return 0.0;
    od::object fields;
    if (doc.find_field_unordered("data").get_object().get(fields)) return 0.0;
    double sum = static_cast<double>(topic.size());
    for (auto item : fields) {
        od::field field;
        if (std::move(item).get(field)) return 0.0;
        std::string_view key;
        if (field.unescaped_key().get(key)) return 0.0;
        if (key == "bid1Price" || key == "ask1Price" || key == "markPrice") sum += number(field.value());
    }
    return sum;
}

// One push of the bytes on the session, from a thread of its own (the fake's calls block).
struct Push {
    Push(std::shared_ptr<testkit::FakeWsSession> session, std::string bytes)
        : thread([session, b = std::move(bytes)]() mutable { session->send_raw(std::move(b)); }) {}
    ~Push() { thread.join(); }
    std::thread thread;
};

void report(benchmark::State& state, Clock::duration took, std::size_t frames, double checksum) {
    if (frames != kFrames || checksum <= 0.0) state.SkipWithError("the drain did not read every frame");
    state.SetIterationTime(std::chrono::duration<double>(took).count() / static_cast<double>(kFrames));
}

asio::awaitable<std::pair<std::size_t, double>> pull_drain(std::shared_ptr<net::WsConnection> conn) {
    od::parser parser;
    std::size_t frames = 0;
    double checksum = 0.0;
    while (frames < kFrames) {
        auto view = co_await conn->read();
        if (!view || view->end) break;
        if (view->type != net::WsFrameType::Text) continue;
        checksum += read_fields(parser, view->data.data(), view->data.size(), view->capacity);
        ++frames;
    }
    co_return std::pair{frames, checksum};
}

void pull_read(benchmark::State& state, bool on_strand) {
    testkit::FakeVenue venue;
    std::size_t index = 0;
    for (auto _ : state) {
        const std::string path = fmt::format("/drain{}", index++);
        net::run_local([&]() -> asio::awaitable<void> {
            auto connected = co_await net::ws_connect(venue.ws_url() + path);
            if (!connected) {
                state.SkipWithError(connected.error().message.c_str());
                co_return;
            }
            auto conn = *connected;
            auto session = venue.wait_ws(path);
            std::string bytes = pushed_bytes();
            const auto started = Clock::now();
            std::pair<std::size_t, double> drained;
            {
                Push push(session, std::move(bytes));
                if (on_strand)
                    drained = co_await asio::co_spawn(conn->executor(), pull_drain(conn), asio::use_awaitable);
                else
                    drained = co_await pull_drain(conn);
            }
            report(state, Clock::now() - started, drained.first, drained.second);
            conn->drop();
        }());
    }
}

void BM_PullRead(benchmark::State& state) {
    pull_read(state, false);
}

void BM_PullReadOnStrand(benchmark::State& state) {
    pull_read(state, true);
}

void bare_beast(benchmark::State& state, bool on_strand) {
    testkit::FakeVenue venue;
    std::size_t index = 0;
    for (auto _ : state) {
        const std::string path = fmt::format("/drain{}", index++);
        auto drain = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), venue.port());
            beast::websocket::stream<beast::tcp_stream> ws(ex);
            co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
            beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
            ws.read_message_max(64u << 20);
            co_await ws.async_handshake("127.0.0.1", path, asio::use_awaitable);
            auto session = venue.wait_ws(path);
            od::parser parser;
            beast::flat_buffer buffer;
            std::size_t frames = 0;
            double checksum = 0.0;
            std::string bytes = pushed_bytes();
            const auto started = Clock::now();
            {
                Push push(session, std::move(bytes));
                while (frames < kFrames) {
                    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                    if (ec) break;
                    buffer.prepare(simdjson::SIMDJSON_PADDING);
                    checksum += read_fields(parser, static_cast<const char*>(buffer.data().data()), n,
                                            n + simdjson::SIMDJSON_PADDING);
                    buffer.consume(n);
                    ++frames;
                }
            }
            report(state, Clock::now() - started, frames, checksum);
            beast::get_lowest_layer(ws).close();
        };
        net::run_local([&]() -> asio::awaitable<void> {
            if (on_strand) {
                auto ex = co_await asio::this_coro::executor;
                auto strand = asio::make_strand(*ex.target<asio::io_context::executor_type>());
                co_await asio::co_spawn(strand, drain(), asio::use_awaitable);
            } else {
                co_await drain();
            }
        }());
    }
}

void BM_BareBeast(benchmark::State& state) {
    bare_beast(state, false);
}

// For comparison only: the bare loop made safe for a multi-threaded runtime by a strand.
void BM_BareBeastOnStrand(benchmark::State& state) {
    bare_beast(state, true);
}

// Run with --benchmark_enable_random_interleaving=true, so that a change in the machine's load
// falls on all three alike.
BENCHMARK(BM_BareBeast)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tolvek::bench::repetitions(9))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareBeastOnStrand)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tolvek::bench::repetitions(9))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PullRead)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tolvek::bench::repetitions(9))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PullReadOnStrand)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tolvek::bench::repetitions(9))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
