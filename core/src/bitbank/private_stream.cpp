#include "bitbank/private_stream.hpp"

#include "base/env_var.hpp"
#include "base/log.hpp"
#include "bitbank/account.hpp"
#include "bitbank/rest.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kHidden = "***";
constexpr int kRefusedStatus = 403;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        at += with.size();
    }
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const Json* array_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_array() ? value : nullptr;
}

std::string status_text(const net::HttpResponse& response) {
    if (response.reason.empty()) return fmt::format("{}", response.status);
    return fmt::format("{} {}", response.status, response.reason);
}

BitbankPollOutcome pause_for(std::chrono::milliseconds pause, const BitbankChannel& channel) {
    BitbankPollOutcome outcome;
    outcome.next = BitbankPollOutcome::Next::Pause;
    outcome.pause = pause;
    outcome.timetoken = channel.timetoken;
    return outcome;
}

}  // namespace

std::string bitbank_pubnub_subscribe_key() {
    auto value = env_text(kBitbankPubnubKeySetting);
    if (!value || value->empty()) return std::string(kBitbankPubnubDefaultKey);
    return std::move(*value);
}

net::HttpClientOptions bitbank_pubnub_client_options() {
    net::HttpClientOptions options;
    options.timeout = kBitbankPubnubPollTimeout.get();
    return options;
}

std::expected<BitbankChannel, std::string> read_bitbank_channel(const Json& answer) {
    const Json* data = member(answer, "data");
    const std::string* channel = data != nullptr ? text_member(*data, "pubnub_channel") : nullptr;
    if (channel == nullptr) return std::unexpected(std::string("no pubnub_channel in response"));
    const std::string* token = text_member(*data, "pubnub_token");
    if (token == nullptr) return std::unexpected(std::string("no pubnub_token in response"));
    BitbankChannel out;
    out.channel = *channel;
    out.token = *token;
    return out;
}

boost::asio::awaitable<std::expected<BitbankChannel, std::string>> open_bitbank_channel(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string secret) {
    auto answer = co_await bitbank_signed_get(std::move(client), std::string(kBitbankSubscribePath), std::string(),
                                              std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(answer.error());
    auto channel = read_bitbank_channel(*answer);
    if (!channel) co_return std::unexpected(channel.error());
    log::info(kBitbankLogTarget, "Bitbank private stream: channel={}", channel->channel);
    co_return channel;
}

std::string bitbank_pubnub_poll_url(std::string_view base, std::string_view subscribe_key,
                                    const BitbankChannel& channel) {
    const std::string encoded_channel = net::percent_encode(channel.channel);
    return fmt::format("{}/v2/subscribe/{}/{}/0?tt={}&auth={}&pnsdk={}&uuid={}", base,
                       net::percent_encode(subscribe_key), encoded_channel, net::percent_encode(channel.timetoken),
                       net::percent_encode(channel.token), net::percent_encode(kBitbankPubnubSdk), encoded_channel);
}

std::string hide_bitbank_token(std::string_view text, std::string_view token) {
    std::string out(text);
    if (token.empty()) return out;
    replace_all(out, token, kHidden);
    replace_all(out, net::percent_encode(token), kHidden);
    return out;
}

std::string bitbank_body_excerpt(std::string_view body, std::string_view token) {
    // A token that starts inside the quoted part ends within this many bytes.
    const std::size_t window = kBitbankPubnubBodyExcerpt + 3 * token.size();
    std::string text = net::redact_urls_in_text(hide_bitbank_token(body.substr(0, window), token));
    if (text.size() <= kBitbankPubnubBodyExcerpt) return text;
    std::size_t cut = kBitbankPubnubBodyExcerpt;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
    text.resize(cut);
    return text;
}

void handle_bitbank_channel_message(const Json& element, Shared<EngineState>& state, const std::string& account_id) {
    if (log::enabled(kBitbankLogTarget, log::Level::trace))
        log::trace(kBitbankLogTarget, "Bitbank PubNub msg: {}",
                   element.dump(-1, ' ', false, Json::error_handler_t::replace));
    static const Json kNothing;
    const Json* envelope = member(element, "d");
    if (envelope == nullptr) envelope = &kNothing;
    const Json* inner = member(*envelope, "message");
    const Json& event = inner != nullptr && inner->is_object() ? *inner : *envelope;

    const std::string* method = text_member(event, "method");
    if (method == nullptr) method = text_member(*envelope, "method");
    const std::string_view name = method != nullptr ? std::string_view(*method) : std::string_view();
    if (name != "asset_update") {
        log::debug(kBitbankLogTarget, "Bitbank private: method={}", name);
        return;
    }
    const Json* params = array_member(event, "params");
    if (params == nullptr) params = array_member(*envelope, "params");
    if (params == nullptr) return;
    apply_bitbank_asset_update(state, account_id, *params);
}

BitbankPollOutcome handle_bitbank_poll_answer(const net::HttpResponse& response, const BitbankChannel& channel,
                                              Shared<EngineState>& state, const std::string& account_id) {
    if (!response.ok()) {
        log::warn(kBitbankLogTarget, "Bitbank PubNub HTTP {}: {}", status_text(response),
                  bitbank_body_excerpt(response.body, channel.token));
        if (response.status == kRefusedStatus) {
            BitbankPollOutcome end;
            end.next = BitbankPollOutcome::Next::End;
            end.error = "Bitbank PubNub access refused (403)";
            end.timetoken = channel.timetoken;
            return end;
        }
        return pause_for(kBitbankPubnubStatusPause.get(), channel);
    }
    Json answer;
    try {
        answer = Json::parse(response.body);
    } catch (const Json::exception& e) {
        log::warn(kBitbankLogTarget, "Bitbank PubNub parse error: {} body={}", e.what(),
                  bitbank_body_excerpt(response.body, channel.token));
        return pause_for(kBitbankPubnubRetryPause.get(), channel);
    }

    BitbankPollOutcome outcome;
    outcome.timetoken = channel.timetoken;
    const Json* messages = array_member(answer, "m");
    if (messages != nullptr && !messages->empty())
        log::debug(kBitbankLogTarget, "Bitbank PubNub: {} messages received", messages->size());
    const std::string* next = nullptr;
    if (const Json* t = member(answer, "t"); t != nullptr) next = text_member(*t, "t");
    if (next != nullptr) outcome.timetoken = *next;
    if (messages != nullptr)
        for (const Json& element : *messages) handle_bitbank_channel_message(element, state, account_id);
    if (next == nullptr) {
        // Asking again at once with the same timetoken would spin as fast as such answers come.
        log::warn(kBitbankLogTarget, "Bitbank PubNub: answer without a timetoken, polling again in 3s");
        outcome.next = BitbankPollOutcome::Next::Pause;
        outcome.pause = kBitbankPubnubRetryPause.get();
    }
    return outcome;
}

BitbankPollOutcome handle_bitbank_poll_failure(std::string_view error, const BitbankChannel& channel) {
    log::warn(kBitbankLogTarget, "Bitbank PubNub subscribe error: {}",
              net::redact_urls_in_text(hide_bitbank_token(error, channel.token)));
    return pause_for(kBitbankPubnubRetryPause.get(), channel);
}

boost::asio::awaitable<BitbankPollOutcome> poll_bitbank_channel(net::HttpClient client, BitbankChannel channel,
                                                                EngineStateHandle state, std::string account_id) {
    net::HttpRequest request(net::HttpMethod::Get, bitbank_pubnub_poll_url(net::endpoints::base(kBitbankPubnubEndpoint),
                                                                           bitbank_pubnub_subscribe_key(), channel));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return handle_bitbank_poll_failure(response.error(), channel);
    co_return handle_bitbank_poll_answer(*response, channel, *state, account_id);
}

}  // namespace tolvek
