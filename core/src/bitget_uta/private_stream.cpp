#include "bitget_uta/private_stream.hpp"

#include "base/clock.hpp"
#include "bitget/private_stream.hpp"
#include "bitget/rest.hpp"
#include "exchange/frame_json.hpp"
#include "state/account_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

std::string text_of(od::value& value) {
    return std::string(frame_json::text(value).value_or(std::string_view()));
}

simdjson::error_code read_coin(simdjson::simdjson_result<od::value>& element, BalanceEntry& out) {
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "coin")
            out.currency = text_of(value);
        else if (key == "equity")
            out.equity = frame_json::text_f64_or_zero(value);
        else if (key == "available")
            out.available = frame_json::text_f64_or_zero(value);
    }
    return simdjson::SUCCESS;
}

// The coins of the first element of `data`; the further elements are not read.
simdjson::error_code read_coins(od::array& data, std::vector<BalanceEntry>& coins) {
    for (auto element : data) {
        od::object first;
        if (auto error = element.get_object().get(first)) return real_error(error);
        od::array list;
        if (auto error = frame_json::field(first, "coin").get_array().get(list)) return real_error(error);
        for (auto item : list) {
            if (item.error()) return item.error();
            BalanceEntry coin;
            if (auto error = read_coin(item, coin)) return error;
            coins.push_back(std::move(coin));
        }
        break;
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_position(simdjson::simdjson_result<od::value>& element, PositionEntry& out) {
    out.margin_mode = "crossed";
    double realized[4] = {0.0, 0.0, 0.0, 0.0};
    std::optional<double> liq_price;          // `liqPrice` sent as text
    std::optional<double> liquidation_price;  // `liquidationPrice` sent as text
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "symbol") {
            out.symbol = text_of(value);
        } else if (key == "posSide") {
            out.side = text_of(value);
        } else if (key == "marginMode") {
            auto text = frame_json::text(value);
            out.margin_mode = text ? std::string(*text) : std::string("crossed");
        } else if (key == "size") {
            out.size = frame_json::text_f64_or_zero(value);
        } else if (key == "avgPrice") {
            out.entry_price = frame_json::text_f64_or_zero(value);
        } else if (key == "unrealisedPnl") {
            out.unrealized_pnl = frame_json::text_f64_or_zero(value);
        } else if (key == "curRealisedPnl") {
            realized[0] = frame_json::text_f64_or_zero(value);
        } else if (key == "totalFundingFee") {
            realized[1] = frame_json::text_f64_or_zero(value);
        } else if (key == "openFeeTotal") {
            realized[2] = frame_json::text_f64_or_zero(value);
        } else if (key == "closeFeeTotal") {
            realized[3] = frame_json::text_f64_or_zero(value);
        } else if (key == "leverage") {
            out.leverage = frame_json::text_f64_or_zero(value);
        } else if (key == "liqPrice") {
            auto text = frame_json::text(value);
            liq_price = text ? std::optional<double>(parse_f64_finite(*text).value_or(0.0)) : std::nullopt;
        } else if (key == "liquidationPrice") {
            auto text = frame_json::text(value);
            liquidation_price = text ? std::optional<double>(parse_f64_finite(*text).value_or(0.0)) : std::nullopt;
        }
    }
    // Added in this order whatever order the members came in.
    out.realized_pnl = ((realized[0] + realized[1]) + realized[2]) + realized[3];
    out.liquidation_price = liq_price ? *liq_price : liquidation_price.value_or(0.0);
    return simdjson::SUCCESS;
}

void merge_coin(std::vector<BalanceEntry>& list, BalanceEntry coin) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == coin.currency; });
    coin.unrealized_pnl = 0.0;
    if (it != list.end())
        *it = std::move(coin);
    else if (std::fabs(coin.equity) > kBitgetStreamDustThreshold)
        list.push_back(std::move(coin));
}

}  // namespace

std::string bitget_uta_private_subscribe_frame() {
    Json args = Json::array();
    args.push_back(Json{{"instType", "UTA"}, {"topic", "account"}});
    args.push_back(Json{{"instType", "UTA"}, {"topic", "position"}});
    return Json{{"args", std::move(args)}, {"op", "subscribe"}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> check_bitget_uta_login_answer(std::string_view answer) {
    if (bitget_login_refused(answer))
        return std::unexpected(fmt::format("Bitget UTA private WS login failed: {}", answer));
    return {};
}

struct BitgetUtaPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BalanceEntry> coins;
    std::vector<PositionEntry> positions;
};

BitgetUtaPrivateHandler::BitgetUtaPrivateHandler() : impl_(std::make_unique<Impl>()) {}
BitgetUtaPrivateHandler::~BitgetUtaPrivateHandler() = default;

void BitgetUtaPrivateHandler::handle_text(std::string_view frame, const std::string& account_id,
                                          Shared<EngineState>& state) {
    Impl& p = *impl_;
    od::document doc;
    if (p.parser.iterate(p.buffer.view(frame)).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;

    std::string_view topic;
    {
        od::object arg;
        if (auto error = frame_json::field(root, "arg").get_object().get(arg)) {
            if (real_error(error)) return;
        } else {
            std::optional<std::string_view> by_topic;
            std::optional<std::string_view> by_channel;
            for (auto item : arg) {
                od::field* member = nullptr;
                std::string_view key;
                if (frame_json::next_member(item, member, key)) return;
                if (key == "topic")
                    by_topic = frame_json::text(member->value());
                else if (key == "channel")
                    by_channel = frame_json::text(member->value());
            }
            topic = by_topic ? *by_topic : by_channel.value_or(std::string_view());
        }
    }
    const bool account = topic == "account";
    if (!account && topic != "position") return;  // "positions" is the classic channel: not ours

    od::array data;
    if (frame_json::field(root, "data").get_array().get(data)) return;
    p.coins.clear();
    p.positions.clear();
    if (account) {
        if (read_coins(data, p.coins)) return;
    } else {
        for (auto element : data) {
            if (element.error()) return;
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
        for (BalanceEntry& coin : p.coins) merge_coin(list, std::move(coin));
    } else {
        mark_positions_from_ws(*guard, account_id);
        auto& list = live_positions(*guard, account_id);
        for (PositionEntry& position : p.positions) merge_bitget_stream_position(list, std::move(position));
    }
}

boost::asio::awaitable<std::expected<void, std::string>> run_bitget_uta_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop) {
    // Named first: g++ 12 mishandles an aggregate temporary inside a co_await expression.
    net::WsConnectOptions options;
    co_return co_await run_bitget_uta_private_stream(std::move(account_id), std::move(api_key), std::move(secret_key),
                                                     std::move(passphrase), std::move(engine), stop,
                                                     std::move(options));
}

boost::asio::awaitable<std::expected<void, std::string>> run_bitget_uta_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop, net::WsConnectOptions options) {
    auto handler = std::make_shared<BitgetUtaPrivateHandler>();
    BitgetPrivateFlavour flavour;
    flavour.log_target = kBitgetUtaLogTarget;
    flavour.name = "Bitget UTA";
    flavour.subscribe_frame = bitget_uta_private_subscribe_frame();
    flavour.subscribed_line = "Bitget UTA private WS: subscribed to account + position";
    flavour.check_login = [](std::string_view answer) { return check_bitget_uta_login_answer(answer); };
    flavour.on_push = [handler, account_id, engine](std::string_view frame) {
        handler->handle_text(frame, account_id, *engine);
    };
    co_return co_await run_bitget_private_pass(std::move(flavour), std::move(api_key), std::move(secret_key),
                                               std::move(passphrase), stop, std::move(options));
}

}  // namespace tolvek
