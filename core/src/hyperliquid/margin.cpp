#include "hyperliquid/margin.hpp"

#include "base/log.hpp"
#include "hyperliquid/format.hpp"
#include "hyperliquid/msgpack.hpp"
#include "hyperliquid/nonce.hpp"
#include "hyperliquid/order.hpp"
#include "hyperliquid/rest.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "tolvek_core::hyperliquid";

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One built action: its JSON copy, the bytes that are signed, and its log line.
struct BuiltAction {
    Json json;
    MsgpackBuffer msgpack;
    std::string log_line;
};

// Signs and sends a built action, then judges the answer. `type` names the action in the texts.
boost::asio::awaitable<std::expected<Json, std::string>> send_action(const net::HttpClient& client,
                                                                     std::string_view type, BuiltAction action,
                                                                     std::string private_key) {
    const std::uint64_t nonce = next_hyperliquid_nonce();
    auto request = sign_hyperliquid_exchange_request(action.json, action.msgpack, nonce, private_key);
    if (!request) co_return std::unexpected(std::move(request.error()));
    log::info(kTarget, "{}", action.log_line);
    auto answer = co_await hyperliquid_exchange_post(client, std::move(request->body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto reason = hyperliquid_exchange_refusal(*answer)) {
        co_return std::unexpected(fmt::format("Hyperliquid {} failed: {}", type, *reason));
    }
    log::info(kTarget, "Hyperliquid: {} OK: {}", type, compact(*answer));
    co_return std::move(*answer);
}

}  // namespace

std::expected<std::uint64_t, std::string> hyperliquid_meta_asset(const Json& meta, std::string_view coin) {
    const Json* universe = nullptr;
    if (meta.is_object()) {
        auto it = meta.find("universe");
        if (it != meta.end() && it->is_array()) universe = &*it;
    }
    if (universe == nullptr) return std::unexpected(std::string("Hyperliquid: no universe in meta"));
    auto index = hyperliquid_asset_index(*universe, coin);
    if (!index) return std::unexpected(fmt::format("Hyperliquid: {} not found in universe", coin));
    return static_cast<std::uint64_t>(*index);
}

std::int64_t hyperliquid_ntli(double amount) noexcept {
    if (std::isnan(amount)) return 0;
    const double scaled = std::round(amount * 1'000'000.0);
    // 2^63 is exact in a double; every double below it converts without overflow.
    constexpr double kLimit = 9'223'372'036'854'775'808.0;
    if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

Json hyperliquid_leverage_action_json(std::uint64_t asset, bool is_cross, std::uint32_t leverage) {
    return Json{{"type", "updateLeverage"}, {"asset", asset}, {"isCross", is_cross}, {"leverage", leverage}};
}

Json hyperliquid_isolated_margin_action_json(std::uint64_t asset, bool is_buy, std::int64_t ntli) {
    return Json{{"type", "updateIsolatedMargin"}, {"asset", asset}, {"isBuy", is_buy}, {"ntli", ntli}};
}

boost::asio::awaitable<std::expected<Json, std::string>> update_hyperliquid_leverage(
    const net::HttpClient& client, std::string coin, std::string private_key, bool is_cross, std::uint32_t leverage) {
    auto meta = co_await fetch_hyperliquid_meta(client);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto asset = hyperliquid_meta_asset(*meta, coin);
    if (!asset) co_return std::unexpected(std::move(asset.error()));
    BuiltAction action{hyperliquid_leverage_action_json(*asset, is_cross, leverage),
                       encode_hyperliquid_leverage_action(*asset, is_cross, leverage),
                       fmt::format("Hyperliquid: updateLeverage {} isCross={} leverage={}x", coin, is_cross, leverage)};
    co_return co_await send_action(client, "updateLeverage", std::move(action), std::move(private_key));
}

boost::asio::awaitable<std::expected<Json, std::string>> update_hyperliquid_isolated_margin(
    const net::HttpClient& client, std::string coin, std::string private_key, double amount, bool is_buy) {
    auto meta = co_await fetch_hyperliquid_meta(client);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto asset = hyperliquid_meta_asset(*meta, coin);
    if (!asset) co_return std::unexpected(std::move(asset.error()));
    const std::int64_t ntli = hyperliquid_ntli(amount);
    BuiltAction action{
        hyperliquid_isolated_margin_action_json(*asset, is_buy, ntli),
        encode_hyperliquid_isolated_margin_action(*asset, is_buy, ntli),
        fmt::format("Hyperliquid: updateIsolatedMargin {} isBuy={} ntli={} (${:.2f})", coin, is_buy, ntli, amount)};
    co_return co_await send_action(client, "updateIsolatedMargin", std::move(action), std::move(private_key));
}

}  // namespace tolvek
