#include "bitget/private_stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "bitget/stream.hpp"
#include "exchange/frame_json.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

std::string dump(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

bool is_dust(double value) {
    return !(std::fabs(value) > kBitgetStreamDustThreshold);
}

std::string text_of(od::value& value) {
    return std::string(frame_json::text(value).value_or(std::string_view()));
}

simdjson::error_code read_balance(simdjson::simdjson_result<od::value>& element, BalanceEntry& out) {
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "marginCoin")
            out.currency = text_of(value);
        else if (key == "equity")
            out.equity = frame_json::text_f64_or_zero(value);
        else if (key == "available")
            out.available = frame_json::text_f64_or_zero(value);
        else if (key == "unrealizedPL")
            out.unrealized_pnl = frame_json::text_f64_or_zero(value);
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_position(simdjson::simdjson_result<od::value>& element, PositionEntry& out) {
    out.margin_mode = "crossed";
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "instId") {
            out.symbol = text_of(value);
        } else if (key == "holdSide") {
            out.side = text_of(value);
        } else if (key == "marginMode") {
            auto text = frame_json::text(value);
            out.margin_mode = text ? std::string(*text) : std::string("crossed");
        } else if (key == "total") {
            out.size = frame_json::text_f64_or_zero(value);
        } else if (key == "openPriceAvg") {
            out.entry_price = frame_json::text_f64_or_zero(value);
        } else if (key == "unrealizedPL") {
            out.unrealized_pnl = frame_json::text_f64_or_zero(value);
        } else if (key == "achievedProfits") {
            out.realized_pnl = frame_json::text_f64_or_zero(value);
        } else if (key == "leverage") {
            out.leverage = frame_json::text_f64_or_zero(value);
        } else if (key == "liquidationPrice") {
            out.liquidation_price = frame_json::text_f64_or_zero(value);
        }
    }
    return simdjson::SUCCESS;
}

void merge_balance(std::vector<BalanceEntry>& list, BalanceEntry balance) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == balance.currency; });
    if (it != list.end())
        *it = std::move(balance);
    else
        list.push_back(std::move(balance));
}

}  // namespace

std::expected<BitgetLoginSign, std::string> bitget_ws_login_sign_at(std::string_view secret_key,
                                                                    std::string_view timestamp) {
    auto sign = hmac_sha256_base64(secret_key, fmt::format("{}GET/user/verify", timestamp));
    if (!sign) return std::unexpected(std::move(sign.error()));
    return BitgetLoginSign{std::string(timestamp), std::move(*sign)};
}

std::expected<BitgetLoginSign, std::string> bitget_ws_login_sign(std::string_view secret_key) {
    auto ms = timestamp_ms_string();
    if (!ms) return std::unexpected(std::move(ms.error()));
    // Whole seconds: the millisecond text without its last three digits ("0" below one second).
    const std::string seconds = ms->size() > 3 ? ms->substr(0, ms->size() - 3) : std::string("0");
    return bitget_ws_login_sign_at(secret_key, seconds);
}

std::string bitget_login_frame(std::string_view api_key, std::string_view passphrase, const BitgetLoginSign& sign) {
    Json arg{{"apiKey", std::string(api_key)},
             {"passphrase", std::string(passphrase)},
             {"sign", sign.sign},
             {"timestamp", sign.timestamp}};
    return dump(Json{{"args", Json::array({std::move(arg)})}, {"op", "login"}});
}

std::string bitget_private_subscribe_frame() {
    Json args = Json::array();
    args.push_back(Json{{"instType", "USDT-FUTURES"}, {"channel", "account"}, {"coin", "default"}});
    args.push_back(Json{{"instType", "USDT-FUTURES"}, {"channel", "positions"}, {"instId", "default"}});
    return dump(Json{{"args", std::move(args)}, {"op", "subscribe"}});
}

bool bitget_login_refused(std::string_view answer) {
    const Json j = Json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    if (auto event = j.find("event"); event != j.end() && event->is_string() && *event == "error") return true;
    auto code = j.find("code");
    if (code == j.end()) return false;
    if (code->is_number()) return code->get<double>() != 0.0;
    if (code->is_string()) return *code != "0";
    return true;
}

std::expected<void, std::string> check_bitget_login_answer(std::string_view answer) {
    if (bitget_login_refused(answer)) return std::unexpected(fmt::format("Bitget private WS login failed: {}", answer));
    return {};
}

void merge_bitget_stream_position(std::vector<PositionEntry>& list, PositionEntry position) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PositionEntry& e) {
        return e.symbol == position.symbol && e.side == position.side;
    });
    if (it != list.end())
        *it = std::move(position);
    else if (!is_dust(position.size))
        list.push_back(std::move(position));
    std::erase_if(list, [](const PositionEntry& e) { return is_dust(e.size); });
}

struct BitgetPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BalanceEntry> balances;
    std::vector<PositionEntry> positions;
};

BitgetPrivateHandler::BitgetPrivateHandler() : impl_(std::make_unique<Impl>()) {}
BitgetPrivateHandler::~BitgetPrivateHandler() = default;

void BitgetPrivateHandler::handle_text(std::string_view frame, const std::string& account_id,
                                       Shared<EngineState>& state) {
    Impl& p = *impl_;
    od::document doc;
    if (p.parser.iterate(p.buffer.view(frame)).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;

    std::string_view channel;
    {
        od::object arg;
        if (auto error = frame_json::field(root, "arg").get_object().get(arg)) {
            if (real_error(error)) return;
        } else if (auto error = frame_json::field(arg, "channel").get_string().get(channel)) {
            if (real_error(error)) return;
            channel = {};
        }
    }
    const bool account = channel == "account";
    if (!account && channel != "positions") return;  // no other channel changes anything

    od::array data;
    if (frame_json::field(root, "data").get_array().get(data)) return;
    p.balances.clear();
    p.positions.clear();
    for (auto element : data) {
        if (element.error()) return;
        if (account) {
            BalanceEntry balance;
            if (read_balance(element, balance)) return;
            p.balances.push_back(std::move(balance));
        } else {
            PositionEntry position;
            if (read_position(element, position)) return;
            position.updated_ms = now_ms();
            p.positions.push_back(std::move(position));
        }
    }

    auto guard = state.lock();
    if (account) {
        mark_balances_from_ws(*guard, account_id);
        auto& list = live_balances(*guard, account_id);
        for (BalanceEntry& balance : p.balances) merge_balance(list, std::move(balance));
    } else {
        mark_positions_from_ws(*guard, account_id);
        auto& list = live_positions(*guard, account_id);
        for (PositionEntry& position : p.positions) merge_bitget_stream_position(list, std::move(position));
    }
}

namespace {

namespace asio = boost::asio;

// Login, its one answer and the subscription, before the kit starts reading.
asio::awaitable<std::expected<void, std::string>> open_private_pass(stream::OpenContext& open,
                                                                    std::shared_ptr<const BitgetPrivateFlavour> flavour,
                                                                    std::string api_key, std::string secret_key,
                                                                    std::string passphrase) {
    auto sign = bitget_ws_login_sign(secret_key);
    if (!sign) co_return std::unexpected(std::move(sign.error()));
    std::string login = bitget_login_frame(api_key, passphrase, *sign);
    auto sent = co_await open.send_text(std::move(login));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    const auto deadline = stream::Clock::now() + stream::kLoginTimeout.get();
    stream::OpenRead answer = co_await open.next(deadline);
    switch (answer.kind) {
        case stream::OpenRead::Kind::Frame:
            if (answer.frame.type == net::WsFrameType::Text) {
                log::info(flavour->log_target, "{} private WS login response: {}", flavour->name, answer.frame.data);
                auto checked = flavour->check_login(answer.frame.data);
                if (!checked) co_return std::unexpected(std::move(checked.error()));
            }
            break;
        case stream::OpenRead::Kind::Closed:
        case stream::OpenRead::Kind::Error:
            // The subscription send then fails, or the first read reports the end.
            break;
        case stream::OpenRead::Kind::TimedOut:
            // The unanswered read is still pending on the connection: the pass cannot read on.
            co_return std::unexpected(fmt::format("{} private WS login timeout (10s)", flavour->name));
        case stream::OpenRead::Kind::Stopped:
            co_return std::unexpected(std::string("stopped"));
    }

    std::string subscribe = flavour->subscribe_frame;
    sent = co_await open.send_text(std::move(subscribe));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    log::info(flavour->log_target, "{}", flavour->subscribed_line);
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_bitget_private_pass(BitgetPrivateFlavour flavour,
                                                                          std::string api_key, std::string secret_key,
                                                                          std::string passphrase, std::stop_token stop,
                                                                          net::WsConnectOptions options) {
    auto shared = std::make_shared<const BitgetPrivateFlavour>(std::move(flavour));
    // A read error ends the pass like the end of the stream: the connection is finished either way.
    auto read_failed = std::make_shared<bool>(false);

    stream::PrivateStreamPlan plan;
    plan.link.name = "private";
    plan.link.url = [url = bitget_ws_private_url()](const std::vector<std::string>&) { return url; };
    plan.link.options = std::move(options);
    plan.link.open = [shared, api_key, secret_key, passphrase](stream::OpenContext& open) {
        return open_private_pass(open, shared, api_key, secret_key, passphrase);
    };
    plan.handler = [shared](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type != net::WsFrameType::Text) return;
        log::debug(shared->log_target, "{} private WS: {}", shared->name, frame.data);
        shared->on_push(frame.data);
    };
    plan.ping.interval = kBitgetPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(std::string(kBitgetPing)); };
    plan.silence_error = [shared](stream::Millis) {
        return fmt::format("{} private WS: no frame for {}s", shared->name, bitget_silence_seconds());
    };
    plan.log.closed = [shared] { log::warn(shared->log_target, "{} private WS closed", shared->name); };
    plan.log.read_error = [shared, read_failed](std::string_view) {
        *read_failed = true;
        log::warn(shared->log_target, "{} private WS closed", shared->name);
    };
    auto result = co_await stream::run_private_stream(std::move(plan), stop);
    if (!result && *read_failed) co_return std::expected<void, std::string>{};
    co_return result;
}

boost::asio::awaitable<std::expected<void, std::string>> run_bitget_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop) {
    // Named first: g++ 12 mishandles an aggregate temporary inside a co_await expression.
    net::WsConnectOptions options;
    co_return co_await run_bitget_private_stream(std::move(account_id), std::move(api_key), std::move(secret_key),
                                                 std::move(passphrase), std::move(engine), stop, std::move(options));
}

asio::awaitable<std::expected<void, std::string>> run_bitget_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop, net::WsConnectOptions options) {
    auto handler = std::make_shared<BitgetPrivateHandler>();
    BitgetPrivateFlavour flavour;
    flavour.log_target = kBitgetLogTarget;
    flavour.name = "Bitget";
    flavour.subscribe_frame = bitget_private_subscribe_frame();
    flavour.subscribed_line = "Bitget private WS: subscribed to account + positions";
    flavour.check_login = [](std::string_view answer) { return check_bitget_login_answer(answer); };
    flavour.on_push = [handler, account_id, engine](std::string_view frame) {
        handler->handle_text(frame, account_id, *engine);
    };
    co_return co_await run_bitget_private_pass(std::move(flavour), std::move(api_key), std::move(secret_key),
                                               std::move(passphrase), stop, std::move(options));
}

}  // namespace tolvek
