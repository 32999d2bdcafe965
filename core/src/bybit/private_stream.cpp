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
#include "stream/kit.hpp"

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
    od::object root;
    if (doc.get_object().get(root)) return;
    std::string_view topic;
    if (auto error = frame_json::field(root, "topic").get_string().get(topic)) {
        if (real_error(error)) return;
        topic = {};
    }
    od::array data;
    if (frame_json::field(root, "data").get_array().get(data)) return;

    if (topic == "wallet") {
        p.coins.clear();
        if (read_wallet(data, p.coins)) return;
        log::info(kLog, "Bybit private WS wallet update");
        auto guard = state.lock();
        apply_wallet(*guard, account_id, p.coins);
    } else if (topic.starts_with("position")) {
        p.positions.clear();
        std::size_t count = 0;
        if (read_positions(data, p.positions, count)) return;
        const std::uint64_t now = now_ms();
        log::info(kLog, "Bybit private WS position update: {} items", count);
        auto guard = state.lock();
        apply_positions(*guard, account_id, p.positions, now);
    }
}

namespace {

// Logs in with the key, waiting kLoginTimeout for the answer, then subscribes.
asio::awaitable<std::expected<void, std::string>> open_private_stream(stream::OpenContext& open, std::string account_id,
                                                                      std::string api_key, std::string api_secret) {
    auto now = timestamp_ms_string();
    if (!now) co_return std::unexpected(now.error());
    auto login = bybit_private_auth_frame(api_key, api_secret, parse_u64_decimal(*now).value_or(0) + kAuthExpiryMs);
    if (!login) co_return std::unexpected(login.error());
    stream::AnswerCheck check = [](std::string_view answer) {
        log::info(kLog, "Bybit private WS auth response: {}", answer);
        auto checked = check_bybit_auth_answer(answer);
        if (checked) return stream::LoginAnswer{stream::AnswerVerdict::Accept, {}};
        return stream::LoginAnswer{stream::AnswerVerdict::Refuse, std::move(checked.error())};
    };
    stream::LoginTexts texts;
    texts.timeout = "Bybit private WS auth timeout (10s)";
    texts.closed = "Bybit private WS auth failed: connection closed";
    texts.read_error_prefix = "Bybit private WS auth failed: ";
    // A refused key must not look like a healthy connection: the account thread retries.
    auto answer = co_await stream::login(open, std::move(*login), std::move(check), std::move(texts));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto sent = co_await open.send_text(bybit_private_subscribe_frame());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    log::info(kLog, "Bybit private WS: subscribed (account {})", account_id);
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_bybit_private_stream(
    std::string account_id, std::string api_key, std::string api_secret, std::shared_ptr<Shared<EngineState>> engine) {
    co_return co_await run_bybit_private_stream(std::move(account_id), std::move(api_key), std::move(api_secret),
                                                std::move(engine), std::stop_token());
}

asio::awaitable<std::expected<void, std::string>> run_bybit_private_stream(std::string account_id, std::string api_key,
                                                                           std::string api_secret,
                                                                           std::shared_ptr<Shared<EngineState>> engine,
                                                                           std::stop_token stop) {
    stream::PrivateStreamPlan plan;
    plan.link.name = "private";
    plan.link.url = [](const std::vector<std::string>&) {
        return net::endpoints::base("BYBIT_WS_PRIVATE") + "/v5/private";
    };
    plan.link.open = [account_id, api_key, api_secret](stream::OpenContext& open) {
        return open_private_stream(open, account_id, api_key, api_secret);
    };
    auto handler = std::make_shared<BybitPrivateHandler>();
    plan.handler = [handler, account_id, engine](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, account_id, *engine);
    };
    plan.ping.interval = kBybitPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(bybit_ping_frame()); };
    plan.read_error = [](std::string_view error) { return fmt::format("Bybit private WS read error: {}", error); };
    plan.silence_error = [](stream::Millis limit) {
        return fmt::format("Bybit private WS: no frame for {}s", limit.count() / 1000);
    };
    co_return co_await stream::run_private_stream(std::move(plan), stop);
}

}  // namespace tolvek
