// Socket to book: a loopback server pushes 100,000 pre-encoded Bybit ticker frames in one write;
// measured is the drain time per frame until the last one has gone through the stream kit and the
// Bybit handler into the tabs' LegBook, beside a bare Beast read loop doing a bare simdjson read of
// the same fields from the same kind of push, in the same run. A third case slows the handler on
// purpose and reports how far resident memory grew while the frames waited (it must stay flat:
// frames wait in the socket, not in a queue of ours).
#include "base/helpers.hpp"
#include "bybit/stream.hpp"
#include "exchange/frame_json.hpp"
#include "state/engine_state.hpp"
#include "stream/kit.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <simdjson.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace od = simdjson::ondemand;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 100'000;
constexpr std::size_t kSymbols = 10;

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

// Server-to-client WebSocket text frames (unmasked), back to back.
std::string encode(const std::vector<std::string>& frames) {
    std::string out;
    for (const std::string& f : frames) {
        out.push_back(static_cast<char>(0x81));
        if (f.size() < 126) {
            out.push_back(static_cast<char>(f.size()));
        } else {
            out.push_back(static_cast<char>(126));
            out.push_back(static_cast<char>((f.size() >> 8) & 0xFF));
            out.push_back(static_cast<char>(f.size() & 0xFF));
        }
        out += f;
    }
    return out;
}

const std::string& pushed_bytes() {
    static const std::string bytes = encode(ticker_frames());
    return bytes;
}

std::string accept_key(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return tolvek::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Accepts one WebSocket client, answers its upgrade and writes every pre-encoded frame at once.
class PushServer {
public:
    PushServer() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PushServer() {
        context_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // When the push started (set once the upgrade was answered).
    Clock::time_point wait_started() { return started_.get_future().get(); }

private:
    void serve() {
        try {
            tcp::socket socket(context_);
            acceptor_.accept(socket);
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n");
            std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
            const auto at = text.find("Sec-WebSocket-Key: ");
            const auto end = text.find("\r\n", at);
            const std::string key = text.substr(at + 19, end - at - 19);
            const std::string answer = fmt::format(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: {}\r\n\r\n",
                accept_key(key));
            asio::write(socket, asio::buffer(answer));
            // Give the client a moment to send its subscriptions, then push.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            started_.set_value(Clock::now());
            asio::write(socket, asio::buffer(pushed_bytes()));
            // Keep the connection open (and drain what the client sends) until the end.
            std::array<char, 4096> sink{};
            boost::system::error_code ec;
            while (!ec) socket.read_some(asio::buffer(sink), ec);
        } catch (...) {
        }
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::promise<Clock::time_point> started_;
};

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
            if (!field.value().get_string().get(text)) sum += tolvek::parse_f64_decimal(text).value_or(0.0);
        }
    }
    return sum;
}

// The bare Beast loop: read every frame into a flat buffer, copy it into a padded buffer, read it.
void BM_BareBeastDrain(benchmark::State& st) {
    (void)pushed_bytes();
    for (auto _ : st) {
        PushServer server;
        asio::io_context context(1);
        beast::websocket::stream<beast::tcp_stream> ws(context);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
        ws.handshake("127.0.0.1", "/v5/public/linear");
        ws.read_message_max(64 << 20);
        const auto started = server.wait_started();
        beast::flat_buffer buffer;
        std::string padded;
        od::parser parser;
        double sum = 0;
        for (std::size_t n = 0; n < kFrames; ++n) {
            buffer.clear();
            ws.read(buffer);
            const auto view = buffer.cdata();
            const std::size_t size = view.size();
            if (padded.size() < size + simdjson::SIMDJSON_PADDING) padded.resize(size + simdjson::SIMDJSON_PADDING);
            std::memcpy(padded.data(), view.data(), size);
            sum += bare_read(parser, simdjson::padded_string_view(padded.data(), size, padded.size()));
        }
        const auto done = Clock::now();
        benchmark::DoNotOptimize(sum);
        st.SetIterationTime(std::chrono::duration<double>(done - started).count());
        beast::get_lowest_layer(ws).socket().close();
    }
    st.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(st.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The Bybit stream on the kit: every frame through the handler into the ten tabs' books. `slow_ns`
// spins that long per frame to show where frames wait when the handler falls behind.
void drain_through_kit(benchmark::State& st, std::int64_t slow_ns) {
    (void)pushed_bytes();
    long grown = 0;
    for (auto _ : st) {
        PushServer server;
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
        tolvek::stream::SharedStreamSpec spec;
        tolvek::stream::LinkSpec link;
        const std::string url = fmt::format("ws://127.0.0.1:{}/v5/public/linear", server.port());
        link.url = [url](const std::vector<std::string>&) { return url; };
        link.subscribe = [](std::span<const std::string> keys, std::uint64_t) {
            return tolvek::bybit_subscribe_frame(tolvek::bybit_market_topic(keys.front(), false));
        };
        spec.links.push_back(std::move(link));
        spec.handler = [=](const tolvek::stream::Frame& frame, tolvek::stream::FrameContext& context) {
            handler->handle_text(frame.data, context.registry(), *state);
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
                std::move(spec),
                tolvek::stream::SharedStreamInput(
                    std::make_shared<tolvek::net::UnboundedReceiver<tolvek::StreamCommand>>(std::move(rx)),
                    std::move(initial), stop.get_token())),
            asio::use_future);
        std::thread runner([&] { context.run(); });
        const long before = resident_kib();
        const auto started = server.wait_started();
        auto finished = all_done->get_future();
        long peak = before;
        while (finished.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            peak = std::max(peak, resident_kib());
        const auto done = finished.get();
        st.SetIterationTime(std::chrono::duration<double>(done - started).count());
        grown = std::max(grown, peak - before);
        stop.request_stop();
        job.wait();
        runner.join();
        if (state->lock()->tabs[kSymbols - 1].book_a.mark_price <= 0) st.SkipWithError("no book was written");
    }
    st.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(st.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["rss_growth_kib"] = static_cast<double>(grown);
}

void BM_KitSocketToBook(benchmark::State& st) {
    drain_through_kit(st, 0);
}

void BM_KitSocketToBookSlowHandler(benchmark::State& st) {
    drain_through_kit(st, 5000);
}

BENCHMARK(BM_BareBeastDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_KitSocketToBook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_KitSocketToBookSlowHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
