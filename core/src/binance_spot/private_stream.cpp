#include "binance_spot/private_stream.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "binance_spot/stream.hpp"
#include "binance_spot/user_data.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>

#include <atomic>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::binance_spot";

// Sends the signed subscription and waits kLoginTimeout for its answer (the frame with id 1).
asio::awaitable<std::expected<void, std::string>> open_user_data(stream::OpenContext& open, std::string account_id,
                                                                 std::string api_key, std::string secret) {
    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    auto request = binance_spot_subscribe_request(api_key, secret, parse_u64_decimal(*timestamp).value_or(0));
    if (!request) co_return std::unexpected(std::move(request.error()));
    stream::AnswerCheck check = [account_id](std::string_view text) {
        const auto answer = parse_binance_spot_subscribe_answer(text);
        if (!answer) return stream::LoginAnswer{};
        if (answer->status == 200) {
            log::info(kLog, "BinanceSpot private WS: subscribe.signature OK (account {}) response: {}", account_id,
                      text);
            return stream::LoginAnswer{stream::AnswerVerdict::Accept, {}};
        }
        log::warn(kLog, "BinanceSpot subscribe.signature failed: {} (status {}) — REST pollingにフォールバック",
                  answer->error_msg, answer->status);
        return stream::LoginAnswer{stream::AnswerVerdict::Refuse,
                                   fmt::format("Binance spot private WS subscription refused: {}", text)};
    };
    stream::LoginTexts texts;
    texts.timeout = "BinanceSpot private WS: subscribe timeout";
    texts.closed = "BinanceSpot private WS: closed before subscribe";
    texts.read_error_prefix = "BinanceSpot private WS error: ";
    auto answer = co_await stream::login(open, std::move(*request), std::move(check), std::move(texts),
                                         kBinanceSpotSubscribeTimeout.get());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state) {
    co_return co_await run_binance_spot_private_stream(std::move(account_id), std::move(api_key), std::move(secret),
                                                       std::move(state), std::stop_token());
}

asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state,
    std::stop_token stop) {
    stream::PrivateStreamPlan plan;
    plan.link.name = "private";
    plan.link.url = [](const std::vector<std::string>&) {
        return net::endpoints::base(kBinanceSpotWsApiEndpoint) + "/ws-api/v3";
    };
    plan.link.open = [account_id, api_key, secret](stream::OpenContext& open) {
        return open_user_data(open, account_id, api_key, secret);
    };
    auto reader = std::make_shared<BinanceSpotAccountReader>();
    plan.handler = [reader, account_id, state](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type != net::WsFrameType::Text) return;
        const BinanceSpotAccountReader::Event* event = reader->account_event(frame.data);
        if (event == nullptr) return;
        log::info(kLog, "BinanceSpot private WS: outboundAccountPosition (account {})", account_id);
        if (!event->listed) return;
        auto guard = state->lock();
        merge_binance_spot_balances(*guard, account_id, event->changes);
    };
    auto ping_id = std::make_shared<std::uint64_t>(100);
    plan.ping.interval = kBinanceSpotPingInterval.get();
    plan.ping.frame = [ping_id] { return stream::Outgoing::text(binance_spot_ping_request(++*ping_id)); };
    plan.ping.server_interval = kBinanceSpotServerPing.get();
    plan.frames_per_second = kBinanceSpotFramesPerSecond;
    plan.count_server_pings = true;
    plan.log.closed = [] { log::warn(kLog, "BinanceSpot private WS closed"); };
    plan.read_error = [](std::string_view error) { return fmt::format("BinanceSpot private WS error: {}", error); };
    plan.silence_error = [](stream::Millis limit) {
        return fmt::format("BinanceSpot private WS: no frame for {}s", limit.count() / 1000);
    };
    co_return co_await stream::run_private_stream(std::move(plan), stop);
}

}  // namespace tolvek
