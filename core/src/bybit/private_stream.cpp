#include "bybit/private_stream.hpp"

#include "bybit/rest.hpp"
#include "bybit/stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/ws_client.hpp"
#include "state/account_state.hpp"
#include "stream/stream_timing.hpp"
#include "stream/ws_events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::string_view kLog = "tolvek_core::bybit";
constexpr std::uint64_t kAuthExpiryMs = 10000;

std::string dump(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

struct CoinValues {
    std::string currency;
    double equity = 0.0;
    double unrealized = 0.0;
    std::optional<double> available;  // none: keep an existing entry's value
};

struct PositionValues {
    std::string symbol;
    std::string side;  // Bybit's text
    double size = 0.0;
    double avg_price = 0.0;
    double unrealized = 0.0;
    double realized = 0.0;
    double leverage = 0.0;
    double liquidation = 0.0;
    bool crossed = false;  // tradeMode is the JSON integer 0
};

simdjson::error_code read_coin(od::object coin, CoinValues& out) {
    std::optional<double> withdrawable;
    std::optional<double> wallet;
    for (auto item : coin) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        auto& value = field.value();
        if (key == "coin") {
            out.currency = std::string(frame_json::text(value).value_or(std::string_view()));
        } else if (key == "equity") {
            out.equity = frame_json::text_f64_or_zero(value);
        } else if (key == "unrealisedPnl") {
            out.unrealized = frame_json::text_f64_or_zero(value);
        } else if (key == "availableToWithdraw") {
            auto t = frame_json::text(value);
            withdrawable = t && !t->empty() ? parse_f64_finite(*t) : std::nullopt;
        } else if (key == "walletBalance") {
            wallet = frame_json::text_f64(value);
        }
    }
    out.available = withdrawable ? withdrawable : wallet;
    return simdjson::SUCCESS;
}

simdjson::error_code read_wallet(od::array data, std::vector<CoinValues>& coins) {
    for (auto element : data) {
        od::object account;
        if (auto error = element.get_object().get(account)) {
            if (real_error(error)) return error;
            continue;
        }
        const std::size_t start = coins.size();
        for (auto item : account) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            od::field& field = *member;
            if (key != "coin") continue;
            coins.resize(start);  // a repeated member replaces the earlier one
            od::array list;
            if (auto error = field.value().get_array().get(list)) {
                if (real_error(error)) return error;
                continue;
            }
            for (auto item : list) {
                od::object coin;
                if (auto error = item.get_object().get(coin)) {
                    if (real_error(error)) return error;
                    continue;
                }
                CoinValues values;
                if (auto error = read_coin(coin, values)) return error;
                coins.push_back(std::move(values));
            }
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_positions(od::array data, std::vector<PositionValues>& positions, std::size_t& count) {
    for (auto element : data) {
        ++count;
        PositionValues values;
        od::object object;
        if (auto error = element.get_object().get(object)) {
            // An element that is no object reads as one without members.
            if (real_error(error)) return error;
            positions.push_back(std::move(values));
            continue;
        }
        for (auto item : object) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            od::field& field = *member;
            auto& value = field.value();
            if (key == "symbol") {
                values.symbol = std::string(frame_json::text(value).value_or(std::string_view()));
            } else if (key == "side") {
                values.side = std::string(frame_json::text(value).value_or(std::string_view()));
            } else if (key == "size") {
                values.size = frame_json::text_f64_or_zero(value);
            } else if (key == "avgPrice") {
                values.avg_price = frame_json::text_f64_or_zero(value);
            } else if (key == "unrealisedPnl") {
                values.unrealized = frame_json::text_f64_or_zero(value);
            } else if (key == "curRealisedPnl") {
                values.realized = frame_json::text_f64_or_zero(value);
            } else if (key == "leverage") {
                values.leverage = frame_json::text_f64_or_zero(value);
            } else if (key == "liqPrice") {
                values.liquidation = frame_json::text_f64_or_zero(value);
            } else if (key == "tradeMode") {
                std::int64_t mode = 1;
                values.crossed = value.get_int64().get(mode) == simdjson::SUCCESS && mode == 0;
            }
        }
        positions.push_back(std::move(values));
    }
    return simdjson::SUCCESS;
}

void apply_wallet(EngineState& state, const std::string& account_id, const std::vector<CoinValues>& coins) {
    mark_balances_from_ws(state, account_id);
    auto& list = live_balances(state, account_id);
    for (const CoinValues& coin : coins) {
        auto it =
            std::find_if(list.begin(), list.end(), [&](const BalanceEntry& b) { return b.currency == coin.currency; });
        if (it != list.end()) {
            it->equity = coin.equity;
            it->unrealized_pnl = coin.unrealized;
            if (coin.available) it->available = *coin.available;
        } else {
            list.push_back(BalanceEntry{coin.currency, coin.equity, coin.available.value_or(0.0), coin.unrealized});
        }
    }
}

void apply_positions(EngineState& state, const std::string& account_id, const std::vector<PositionValues>& positions,
                     std::uint64_t now) {
    mark_positions_from_ws(state, account_id);
    auto& list = live_positions(state, account_id);
    for (const PositionValues& p : positions) {
        if (std::fabs(p.size) < 1e-12) {
            std::erase_if(list, [&](const PositionEntry& e) { return e.symbol == p.symbol; });
            continue;
        }
        std::string side = p.side == "Buy" ? "long" : p.side == "Sell" ? "short" : p.side;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const PositionEntry& e) { return e.symbol == p.symbol && e.side == side; });
        const double entry = p.avg_price > 0 ? p.avg_price : it != list.end() ? it->entry_price : 0.0;
        PositionEntry updated{p.symbol,   std::move(side), p.crossed ? "crossed" : "isolated",
                              p.size,     entry,           p.unrealized,
                              p.realized, p.leverage,      p.liquidation,
                              now};
        if (it != list.end())
            *it = std::move(updated);
        else
            list.push_back(std::move(updated));
    }
}

// Reads the answer to the login frame; transport pings and pongs in between are skipped.
asio::awaitable<std::expected<void, std::string>> read_auth_answer(net::WsConnection& conn) {
    for (;;) {
        auto next = co_await conn.next();
        if (!next) co_return std::unexpected(fmt::format("Bybit private WS auth failed: {}", next.error()));
        if (!*next) co_return std::unexpected(std::string("Bybit private WS auth failed: connection closed"));
        const net::WsFrame& frame = **next;
        if (frame.type == net::WsFrameType::Ping || frame.type == net::WsFrameType::Pong) continue;
        if (frame.type != net::WsFrameType::Text)
            co_return std::unexpected(
                fmt::format("Bybit private WS auth failed: {} frame", net::frame_type_name(frame.type)));
        log::info(kLog, "Bybit private WS auth response: {}", frame.data);
        co_return check_bybit_auth_answer(frame.data);
    }
}

}  // namespace

std::expected<std::string, std::string> bybit_private_auth_frame(std::string_view api_key, std::string_view api_secret,
                                                                 std::uint64_t expiry_ms) {
    const std::string expiry = std::to_string(expiry_ms);
    auto signature = bybit_sign(api_secret, "GET/realtime" + expiry);
    if (!signature) return std::unexpected(signature.error());
    return dump(Json{{"args", Json::array({std::string(api_key), expiry, *signature})}, {"op", "auth"}});
}

std::string bybit_private_subscribe_frame() {
    return dump(Json{{"args", Json::array({"position.linear", "wallet"})}, {"op", "subscribe"}});
}

std::expected<void, std::string> check_bybit_auth_answer(std::string_view answer) {
    const auto j = Json::parse(answer, nullptr, false);
    const bool ok = j.is_object() && j.contains("op") && j["op"] == "auth" && j.contains("success") &&
                    j["success"].is_boolean() && j["success"].get<bool>();
    if (ok) return {};
    return std::unexpected(fmt::format("Bybit private WS auth failed: {}", answer));
}

struct BybitPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<CoinValues> coins;
    std::vector<PositionValues> positions;
};

BybitPrivateHandler::BybitPrivateHandler() : impl_(std::make_unique<Impl>()) {}
BybitPrivateHandler::~BybitPrivateHandler() = default;

void BybitPrivateHandler::handle_text(std::string_view text, const std::string& account_id,
                                      Shared<EngineState>& state) {
    Impl& p = *impl_;
    od::document doc;
    if (p.parser.iterate(p.buffer.view(text)).get(doc)) return;
    std::string_view topic;
    if (auto error = doc.find_field_unordered("topic").get_string().get(topic)) {
        if (real_error(error)) return;
        topic = {};
    }
    od::array data;
    if (doc.find_field_unordered("data").get_array().get(data)) return;

    if (topic == "wallet") {
        p.coins.clear();
        if (read_wallet(data, p.coins)) return;
        auto guard = state.lock();
        log::info(kLog, "Bybit private WS wallet update");
        apply_wallet(*guard, account_id, p.coins);
    } else if (topic.starts_with("position")) {
        p.positions.clear();
        std::size_t count = 0;
        if (read_positions(data, p.positions, count)) return;
        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        log::info(kLog, "Bybit private WS position update: {} items", count);
        apply_positions(*guard, account_id, p.positions, now);
    }
}

namespace {

// Connects, logs in and subscribes; the connection ready for pushes, or the error of the step that
// failed.
asio::awaitable<std::expected<std::shared_ptr<net::WsConnection>, std::string>> open_private_stream(
    const std::string& account_id, const std::string& api_key, const std::string& api_secret) {
    auto connected = co_await net::ws_connect(net::endpoints::base("BYBIT_WS_PRIVATE") + "/v5/private");
    if (!connected) co_return std::unexpected(std::move(connected.error().message));
    std::shared_ptr<net::WsConnection> conn = *connected;

    auto now = timestamp_ms_string();
    if (!now) co_return std::unexpected(now.error());
    auto login = bybit_private_auth_frame(api_key, api_secret, parse_u64_decimal(*now).value_or(0) + kAuthExpiryMs);
    if (!login) co_return std::unexpected(login.error());
    auto sent = co_await conn->send_text(std::move(*login));
    if (!sent) co_return std::unexpected(sent.error());
    // A refused key must not look like a healthy connection: the account thread retries.
    auto answer = co_await read_auth_answer(*conn);
    if (!answer) co_return std::unexpected(answer.error());

    sent = co_await conn->send_text(bybit_private_subscribe_frame());
    if (!sent) co_return std::unexpected(sent.error());
    log::info(kLog, "Bybit private WS: subscribed (account {})", account_id);
    co_return conn;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_bybit_private_stream(
    std::string account_id, std::string api_key, std::string api_secret, std::shared_ptr<Shared<EngineState>> engine) {
    using Result = std::expected<void, std::string>;
    const StreamTimings timings = stream_timings();
    auto opened = co_await open_private_stream(account_id, api_key, api_secret);
    if (!opened) co_return std::unexpected(opened.error());
    std::shared_ptr<net::WsConnection> conn = *opened;

    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    stream_loop::ConnectionEvents events(executor, conn, timings.bybit_ping_interval, wake);
    BybitPrivateHandler handler;
    using Kind = stream_loop::SocketEvent::Kind;
    for (;;) {
        auto event = events.try_pop();
        if (!event) {
            co_await wake->wait();
            continue;
        }
        switch (event->kind) {
            case Kind::Tick: {
                auto sent = co_await conn->send_text(bybit_ping_frame());
                (void)sent;
                break;
            }
            case Kind::Frame:
                if (event->frame.type == net::WsFrameType::Text)
                    handler.handle_text(event->frame.data, account_id, *engine);
                else if (event->frame.type == net::WsFrameType::Close)
                    co_return Result{};
                break;
            // A read error finishes the connection; its end is an orderly return.
            case Kind::End:
            case Kind::ReadError:
                co_return Result{};
        }
    }
}

}  // namespace tolvek
