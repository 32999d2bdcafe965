#include "binance_spot/user_data.hpp"

#include "binance_common/signing.hpp"
#include "exchange/frame_json.hpp"
#include "json/accessors.hpp"
#include "state/account_state.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> binance_spot_subscribe_request(std::string_view api_key,
                                                                       std::string_view secret,
                                                                       std::uint64_t timestamp_ms) {
    auto signature = binance_sign(secret, fmt::format("apiKey={}&timestamp={}", api_key, timestamp_ms));
    if (!signature) return std::unexpected(std::move(signature.error()));
    Json request = {{"id", 1},
                    {"method", "userDataStream.subscribe.signature"},
                    {"params", {{"apiKey", api_key}, {"signature", *signature}, {"timestamp", timestamp_ms}}}};
    return request.dump();
}

std::string binance_spot_ping_request(std::uint64_t id) {
    Json request = {{"id", id}, {"method", "ping"}};
    return request.dump();
}

std::optional<BinanceSpotSubscribeAnswer> parse_binance_spot_subscribe_answer(std::string_view text) {
    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned() ? id->get<std::uint64_t>() != 1 : id->get<std::int64_t>() != 1) return std::nullopt;
    BinanceSpotSubscribeAnswer answer;
    if (auto status = value.find("status"); status != value.end() && status->is_number_unsigned())
        answer.status = status->get<std::uint64_t>();
    answer.error_msg = "unknown";
    if (auto error = value.find("error"); error != value.end() && error->is_object()) {
        if (auto msg = error->find("msg"); msg != error->end() && msg->is_string())
            answer.error_msg = msg->get<std::string>();
    }
    return answer;
}

std::optional<nlohmann::json> binance_spot_balance_changes(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    if (auto wrapped = value.find("event"); wrapped != value.end()) {
        Json event = std::move(*wrapped);
        value = std::move(event);
    }
    if (text_member(value, "e") != "outboundAccountPosition") return std::nullopt;
    auto changes = value.find("B");
    if (changes == value.end()) return Json();  // no list: nothing to merge, but still an account event
    return std::move(*changes);
}

namespace {

void merge_one(std::vector<BalanceEntry>& list, const std::string& asset, double free, double locked) {
    const double total = free + locked;
    auto it = std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == asset; });
    if (it != list.end()) {
        it->equity = total;
        it->available = free;
        it->unrealized_pnl = 0.0;
    } else if (std::fabs(total) > kBinanceSpotBalanceEpsilon) {
        list.push_back(BalanceEntry{asset, total, free, 0.0});
    }
}

namespace od = simdjson::ondemand;

simdjson::error_code read_change(od::object object, BinanceSpotBalanceChange& out) {
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (key == "a") {
            out.asset = std::string(frame_json::text(member->value()).value_or(std::string_view()));
        } else if (key == "f") {
            out.free = frame_json::text_f64_or_zero(member->value());
        } else if (key == "l") {
            out.locked = frame_json::text_f64_or_zero(member->value());
        }
    }
    return simdjson::SUCCESS;
}

}  // namespace

struct BinanceSpotAccountReader::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    BinanceSpotAccountReader::Event event;
    std::vector<BinanceSpotBalanceChange>& changes = event.changes;

    // The event object: `event` when the frame wraps one, else the frame itself.
    bool read(std::string_view text) {
        changes.clear();
        event.listed = false;
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc)) return false;
        od::object root;
        if (doc.get_object().get(root)) return false;
        od::object event;
        {
            const auto error = frame_json::field(root, "event").get_object().get(event);
            if (error == simdjson::SUCCESS) return read_event(event);
            if (!frame_json::is_absent(error)) return false;
        }
        bool empty = false;
        if (root.reset().get(empty)) return false;
        return read_event(root);
    }

    bool read_event(od::object object) {
        od::object& event = object;
        std::string_view kind;
        if (frame_json::field(event, "e").get_string().get(kind) || kind != "outboundAccountPosition") return false;
        bool reset = false;
        if (event.reset().get(reset)) return false;
        od::array list;
        const auto error = frame_json::field(event, "B").get_array().get(list);
        if (error) return frame_json::is_absent(error);
        this->event.listed = true;
        for (auto element : list) {
            od::object object;
            BinanceSpotBalanceChange change;
            if (auto e = element.get_object().get(object)) {
                if (!frame_json::is_absent(e)) return false;
                changes.push_back(std::move(change));  // not an object: a change without members
                continue;
            }
            if (read_change(object, change)) return false;
            changes.push_back(std::move(change));
        }
        return true;
    }
};

BinanceSpotAccountReader::BinanceSpotAccountReader() : impl_(std::make_unique<Impl>()) {}
BinanceSpotAccountReader::~BinanceSpotAccountReader() = default;

const BinanceSpotAccountReader::Event* BinanceSpotAccountReader::account_event(std::string_view text) {
    return impl_->read(text) ? &impl_->event : nullptr;
}

void merge_binance_spot_balances(EngineState& state, const std::string& account_id,
                                 const std::vector<BinanceSpotBalanceChange>& changes) {
    auto& list = live_balances(state, account_id);
    for (const auto& change : changes) merge_one(list, change.asset, change.free, change.locked);
    mark_balances_from_ws(state, account_id);
}

void merge_binance_spot_balances(EngineState& state, const std::string& account_id, const nlohmann::json& changes) {
    if (!changes.is_array()) return;
    auto& list = live_balances(state, account_id);
    for (const auto& change : changes) {
        const std::string asset = text_member(change, "a");
        const double free = json_str_f64(change, "f");
        const double locked = json_str_f64(change, "l");
        const double total = free + locked;
        auto it = std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == asset; });
        if (it != list.end()) {
            it->equity = total;
            it->available = free;
            it->unrealized_pnl = 0.0;
        } else if (std::fabs(total) > kBinanceSpotBalanceEpsilon) {
            list.push_back(BalanceEntry{asset, total, free, 0.0});
        }
    }
    mark_balances_from_ws(state, account_id);
}

}  // namespace tolvek
