#include "coinw/ws_protocol.hpp"

#include "coinw/rest.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tolvek {

using Json = nlohmann::json;

namespace {

std::string compact(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::array<std::string, 4> market_frames(std::string_view event, std::string_view key) {
    std::array<std::string, 4> frames;
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = coinw_ws_sub_message(event, key, kCoinwMarketChannels[i]);
    return frames;
}

std::string private_subscribe_frame(std::string_view type) {
    Json params = Json::object();
    params["biz"] = "futures";
    params["type"] = type;
    return compact(Json{{"event", "sub"}, {"params", std::move(params)}});
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size()))
        text.replace(at, needle.size(), replacement);
}

}  // namespace

std::string coinw_ws_url() {
    return net::endpoints::base(kCoinwWsEndpoint) + std::string(kCoinwWsPath);
}

std::string coinw_ws_sub_message(std::string_view event, std::string_view symbol, std::string_view type) {
    Json params = Json::object();
    params["biz"] = "futures";
    params["pairCode"] = coinw_instrument_name(symbol);
    params["type"] = type;
    Json frame = Json::object();
    frame["event"] = event;
    frame["params"] = std::move(params);
    return compact(frame);
}

std::array<std::string, 4> coinw_market_subscribe_frames(std::string_view key) {
    return market_frames("sub", key);
}

std::array<std::string, 4> coinw_market_unsubscribe_frames(std::string_view key) {
    return market_frames("unsub", key);
}

std::array<std::string, 2> coinw_private_subscribe_frames() {
    return {private_subscribe_frame("assets"), private_subscribe_frame("position")};
}

std::string coinw_ping_frame() {
    return R"({"event":"ping"})";
}

std::string coinw_ws_login_message(std::string_view api_key, std::string_view secret_key) {
    Json params = Json::object();
    params["api_key"] = api_key;
    params["passphrase"] = secret_key;
    Json frame = Json::object();
    frame["event"] = "login";
    frame["params"] = std::move(params);
    return compact(frame);
}

std::string coinw_mask_secrets(std::string_view text, std::string_view api_key, std::string_view secret_key) {
    std::vector<std::string> needles;
    for (std::string_view secret : {api_key, secret_key}) {
        if (secret.empty()) continue;
        needles.emplace_back(secret);
        // The form a JSON echo carries: the dumped string without its quotes.
        const std::string escaped = compact(Json(std::string(secret)));
        if (escaped.size() >= 2) needles.push_back(escaped.substr(1, escaped.size() - 2));
    }
    // Longer first, so that a secret holding the other one is replaced whole.
    std::sort(needles.begin(), needles.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string masked(text);
    for (const auto& needle : needles) replace_all(masked, needle, "***");
    return masked;
}

CoinwLoginAnswer check_coinw_login_answer(std::string_view text, std::string_view api_key,
                                          std::string_view secret_key) {
    const Json answer = Json::parse(text, nullptr, false);
    if (answer.is_discarded()) return {};
    const Json& channel = coinw_member(answer, "channel");
    if (!channel.is_string() || channel.get_ref<const std::string&>() != "login") return {};
    const Json& result = coinw_member(coinw_member(answer, "data"), "result");
    if (result.is_boolean() && result.get<bool>()) return {CoinwLoginVerdict::Accept, {}};
    return {CoinwLoginVerdict::Refuse,
            fmt::format("CoinW private WS login failed: {}", coinw_mask_secrets(text, api_key, secret_key))};
}

}  // namespace tolvek
