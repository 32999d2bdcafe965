// The Bitbank private channel task: the channel and token over signed REST, then the long poll
// on the stream kit.
#include "bitbank/private_stream.hpp"
#include "net/http_client.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

// Everything one poll step uses, shared so that an abandoned poll leaves nothing dangling.
struct PollState {
    net::HttpClient client{bitbank_pubnub_client_options()};
    BitbankChannel channel;
    std::shared_ptr<Shared<EngineState>> engine;
    std::string account_id;
    std::uint64_t generation = 0;
    std::optional<std::string> ending_error;
};

boost::asio::awaitable<std::expected<bool, std::string>> poll_step(std::shared_ptr<PollState> s, std::stop_token stop) {
    // A deleted or replaced key must not be used again.
    if (!account_current(*s->engine->lock(), s->account_id, s->generation)) co_return false;
    net::HttpClient client = s->client;
    BitbankChannel channel = s->channel;
    EngineStateHandle engine = s->engine;
    std::string account_id = s->account_id;
    BitbankPollOutcome out =
        co_await poll_bitbank_channel(std::move(client), std::move(channel), std::move(engine), std::move(account_id));
    s->channel.timetoken = std::move(out.timetoken);
    switch (out.next) {
        case BitbankPollOutcome::Next::Poll:
            co_return true;
        case BitbankPollOutcome::Next::End:
            s->ending_error = std::move(out.error);
            co_return false;
        case BitbankPollOutcome::Next::Pause:
            // The poll already logged why; the pause is the venue's own, so the kit logs nothing.
            co_return co_await stream::wait_for(out.pause, stop);
    }
    co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_bitbank_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::shared_ptr<Shared<EngineState>> engine,
    std::uint64_t generation, std::stop_token stop) {
    net::HttpClient plain;
    auto opened = co_await stream::race(open_bitbank_channel(plain, std::move(api_key), std::move(secret_key)), stop);
    if (opened.index() != 0) co_return std::expected<void, std::string>{};
    auto& channel = std::get<0>(opened);
    if (!channel) co_return std::unexpected(std::move(channel.error()));

    auto state = std::make_shared<PollState>();
    state->channel = std::move(*channel);
    state->engine = std::move(engine);
    state->account_id = std::move(account_id);
    state->generation = generation;
    stream::PollStep step = [state](std::stop_token token) { return poll_step(state, token); };
    stream::LongPollHooks hooks;
    co_await stream::run_long_poll(std::move(step), std::move(hooks), stop);
    if (state->ending_error) co_return std::unexpected(std::move(*state->ending_error));
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
