#include "usdjpy/feed.hpp"

#include "base/clock.hpp"
#include "base/failure_log.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "usdjpy/rate.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view kSubscribeSendFailed = "GMO FX WS: subscribe send failed";

}  // namespace

std::string usdjpy_ws_url(std::string_view base) {
    return fmt::format("{}{}", base, kUsdjpyWsPath);
}

std::string usdjpy_subscribe_frame() {
    return fmt::format(R"({{"channel":"ticker","command":"subscribe","symbol":"{}"}})", kUsdjpySymbol);
}

std::string_view usdjpy_log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // A byte of the form 10xxxxxx continues the character before it: cut before that character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

struct UsdjpyTickerHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;

    std::optional<double> read_mid(std::string_view text) {
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc) != simdjson::SUCCESS) return std::nullopt;
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
        std::optional<std::string_view> symbol;
        std::optional<std::string_view> ask;
        std::optional<std::string_view> bid;
        for (auto member : root) {
            od::field* field = nullptr;
            std::string_view key;
            if (frame_json::next_member(member, field, key)) return std::nullopt;
            if (key == "symbol")
                symbol = frame_json::text(field->value());
            else if (key == "ask")
                ask = frame_json::text(field->value());
            else if (key == "bid")
                bid = frame_json::text(field->value());
        }
        if (!symbol) return std::nullopt;
        return usdjpy_quote_mid(*symbol, ask, bid);
    }
};

UsdjpyTickerHandler::UsdjpyTickerHandler() : impl_(std::make_unique<Impl>()) {}
UsdjpyTickerHandler::~UsdjpyTickerHandler() = default;

std::optional<double> UsdjpyTickerHandler::read_mid(std::string_view text) {
    return impl_->read_mid(text);
}

std::optional<double> UsdjpyTickerHandler::handle_text(std::string_view text, Shared<EngineState>& state) {
    log::debug(kUsdjpyLogTarget, "GMO FX WS recv: {}", usdjpy_log_excerpt(text));
    const auto mid = impl_->read_mid(text);
    if (!mid) return std::nullopt;
    store_last_usdjpy_rate(*mid);
    const std::uint64_t now = now_ms();
    auto guard = state.lock();
    apply_usdjpy_rate(*guard, *mid, now);
    return mid;
}

namespace {

using Outcome = std::expected<void, std::string>;

// How far the current connection got; read by the hooks after the pass (passes run one at a time).
struct FeedPass {
    bool connected = false;
    bool subscribed = false;
};

// The opening step of every connection: the connect line, then the subscribe frame.
boost::asio::awaitable<Outcome> subscribe_ticker(stream::OpenContext& open, std::shared_ptr<FeedPass> pass,
                                                 std::shared_ptr<FailureLog> failures) {
    pass->connected = true;
    log::info(kUsdjpyLogTarget, "GMO FX WS: connected (USD/JPY)");
    failures->succeeded();
    auto sent = co_await open.send_text(usdjpy_subscribe_frame());
    if (!sent) {
        log::error(kUsdjpyLogTarget, "{}", kSubscribeSendFailed);
        co_return std::unexpected(std::string(kSubscribeSendFailed));
    }
    pass->subscribed = true;
    co_return Outcome{};
}

std::string silence_text(stream::Millis limit) {
    return fmt::format("GMO FX WS read error: no frame for {}s", limit.count() / 1000);
}

stream::PrivateStreamPlan ticker_plan(const std::string& url, const std::shared_ptr<FeedPass>& pass,
                                      const std::shared_ptr<UsdjpyTickerHandler>& handler,
                                      const EngineStateHandle& state, const std::shared_ptr<FailureLog>& failures) {
    *pass = FeedPass{};
    stream::PrivateStreamPlan plan;
    plan.link.name = "ticker";
    plan.link.url = [url](const std::vector<std::string>&) { return url; };
    plan.link.options.handshake_timeout = kUsdjpyConnectTimeout.get();
    plan.link.open = [pass, failures](stream::OpenContext& open) { return subscribe_ticker(open, pass, failures); };
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, *state);
    };
    plan.ping.interval = kUsdjpyPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::ws_ping(); };
    // Pongs to the pings count as life: a half-open connection is left after the limit.
    const stream::Millis limit = kUsdjpySilenceLimit.get();
    plan.silence.limit = limit;
    plan.silence.on_silent = [limit](std::size_t) { log::error(kUsdjpyLogTarget, "{}", silence_text(limit)); };
    plan.silence_error = [](stream::Millis quiet) { return silence_text(quiet); };
    plan.connect_error = [](const stream::ConnectError& error) {
        return fmt::format("GMO FX WS connect error: {}", error.message);
    };
    plan.read_error = [](std::string_view error) { return fmt::format("GMO FX WS read error: {}", error); };
    plan.log.read_error = [](std::string_view error) {
        log::error(kUsdjpyLogTarget, "GMO FX WS read error: {}", error);
    };
    return plan;
}

}  // namespace

boost::asio::awaitable<void> run_usdjpy_feed(EngineStateHandle state, std::stop_token stop) {
    // Once per process, before the first connection; never again on a reconnect.
    auto first = usdjpy_initial_read(state);
    auto read = co_await stream::race(std::move(first), stop);
    if (read.index() != 0) co_return;

    const std::string url = usdjpy_ws_url(net::endpoints::base(kGmoFxWsEndpoint));
    auto pass = std::make_shared<FeedPass>();
    auto handler = std::make_shared<UsdjpyTickerHandler>();
    stream::ForeverHooks hooks;
    // Read errors, silence and a failed subscribe log their own lines as they happen; a connection
    // that never came up is logged here.
    // Connections that keep failing are told once, then once a minute, then when one comes up.
    auto failures = std::make_shared<FailureLog>(kUsdjpyLogTarget, "GMO FX WS");
    hooks.on_pass_end = [pass, failures](const Outcome& result) {
        if (!result && !pass->connected) failures->failed(result.error());
    };
    hooks.reconnecting = [pass](std::int64_t seconds) {
        if (pass->subscribed) log::warn(kUsdjpyLogTarget, "GMO FX WS: reconnecting in {}s...", seconds);
    };
    hooks.reconnect_delay = &kUsdjpyReconnectDelay;
    std::function<stream::PrivateStreamPlan()> make_plan = [url, pass, handler, state, failures] {
        return ticker_plan(url, pass, handler, state, failures);
    };
    co_await stream::run_private_stream_forever(std::move(make_plan), std::move(hooks), stop);
}

}  // namespace tolvek
