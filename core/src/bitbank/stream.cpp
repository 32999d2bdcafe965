#include "bitbank/stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::string_view kWholePrefix = "depth_whole_";
constexpr std::string_view kDiffPrefix = "depth_diff_";

std::string room_frame(std::string_view action, std::string_view room) {
    // The room name goes through the JSON writer, so that no pair text can break the frame.
    Json event = Json::array({std::string(action), std::string(room)});
    return "42" + event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::uint64_t member_u64_or(const Json& object, const char* name, std::uint64_t fallback) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return fallback;
    return it->get<std::uint64_t>();
}

// An error that means the event is not JSON at all; a member that is missing or of another type is
// not one (the member is skipped).
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// A finite decimal number held in a JSON string.
std::optional<double> level_number(simdjson::simdjson_result<od::value>& value) {
    const auto number = frame_json::text_f64(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// [[price, amount], ...] into readable levels; unreadable levels are left out.
simdjson::error_code read_levels(od::value& value, std::vector<BitbankLevel>& out) {
    od::array levels;
    if (auto error = value.get_array().get(levels)) return real_error(error);
    for (auto item : levels) {
        od::value level_value;
        if (auto error = item.get(level_value)) return error;
        od::array level;
        if (auto error = level_value.get_array().get(level)) {
            if (real_error(error)) return error;
            continue;
        }
        std::optional<double> price;
        std::optional<double> amount;
        std::size_t index = 0;
        for (auto element : level) {
            if (auto error = element.error()) return error;
            if (index == 0) {
                price = level_number(element);
            } else {
                amount = level_number(element);
                break;
            }
            ++index;
        }
        if (price && amount) out.push_back(BitbankLevel{bitbank_price_key(*price), *amount});
    }
    return simdjson::SUCCESS;
}

// A sequence id given as an unsigned JSON integer or as decimal text; 0 otherwise.
std::uint64_t read_sequence(od::value& value) {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return 0;
    if (type == od::json_type::number) {
        std::uint64_t number = 0;
        if (value.get_uint64().get(number) != simdjson::SUCCESS) return 0;
        return number;
    }
    if (type == od::json_type::string) return frame_json::text_u64(value).value_or(0);
    return 0;
}

enum class RoomKind { Unknown, Whole, Diff };

}  // namespace

std::string bitbank_stream_url() {
    return net::endpoints::base(kBitbankStreamEndpoint) + std::string(kBitbankSocketPath);
}

std::chrono::milliseconds BitbankOpenPacket::ping_limit() const noexcept {
    if (!valid) return kBitbankDefaultPingLimit;
    const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    std::uint64_t sum = ping_interval_ms + ping_timeout_ms;
    if (sum < ping_interval_ms || sum > most) sum = most;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(sum));
}

std::optional<BitbankOpenPacket> read_bitbank_open_packet(std::string_view text) {
    if (!text.starts_with("0{") && !text.starts_with("0 {")) return std::nullopt;
    BitbankOpenPacket packet;
    const Json body = Json::parse(text.substr(1), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return packet;
    packet.valid = true;
    packet.ping_interval_ms = member_u64_or(body, "pingInterval", kBitbankDefaultPingIntervalMs);
    packet.ping_timeout_ms = member_u64_or(body, "pingTimeout", kBitbankDefaultPingTimeoutMs);
    return packet;
}

bool is_bitbank_namespace_ack(std::string_view text) noexcept {
    return text.starts_with("40");
}

std::string bitbank_whole_room(std::string_view pair) {
    return std::string(kWholePrefix) + std::string(pair);
}

std::string bitbank_diff_room(std::string_view pair) {
    return std::string(kDiffPrefix) + std::string(pair);
}

std::array<std::string, 2> bitbank_join_frames(std::string_view pair) {
    return {room_frame("join-room", bitbank_whole_room(pair)), room_frame("join-room", bitbank_diff_room(pair))};
}

std::array<std::string, 2> bitbank_leave_frames(std::string_view pair) {
    return {room_frame("leave-room", bitbank_whole_room(pair)), room_frame("leave-room", bitbank_diff_room(pair))};
}

using BitbankBooks = std::unordered_map<std::string, BitbankDepthBook, StreamKeyHash, std::equal_to<>>;

struct BitbankDepthHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    BitbankBooks books;

    // What one event carried, reused from event to event.
    RoomKind kind = RoomKind::Unknown;
    std::string pair;
    bool have_data = false;
    std::vector<BitbankLevel> whole_asks;
    std::vector<BitbankLevel> whole_bids;
    std::uint64_t whole_sequence = 0;
    BitbankDepthDiff diff;

    void clear_event() {
        kind = RoomKind::Unknown;
        pair.clear();
        have_data = false;
        whole_asks.clear();
        whole_bids.clear();
        whole_sequence = 0;
        diff.asks.clear();
        diff.bids.clear();
        diff.sequence = 0;
    }

    simdjson::error_code read_data(od::object& data) {
        for (auto item : data) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            od::value& value = member->value();
            simdjson::error_code error = simdjson::SUCCESS;
            if (frame_json::is(key, "a")) {
                error = read_levels(value, diff.asks);
            } else if (frame_json::is(key, "b")) {
                error = read_levels(value, diff.bids);
            } else if (frame_json::is(key, "s")) {
                diff.sequence = read_sequence(value);
            } else if (frame_json::is(key, "asks")) {
                error = read_levels(value, whole_asks);
            } else if (frame_json::is(key, "bids")) {
                error = read_levels(value, whole_bids);
            } else if (frame_json::is(key, "sequenceId")) {
                whole_sequence = read_sequence(value);
            }
            if (error) return error;
        }
        have_data = true;
        return simdjson::SUCCESS;
    }

    simdjson::error_code read_message(od::value& value) {
        od::object message;
        if (auto error = value.get_object().get(message)) return real_error(error);
        for (auto item : message) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            if (!frame_json::is(key, "data")) continue;
            od::object data;
            if (auto error = member->value().get_object().get(data)) return real_error(error);
            return read_data(data);
        }
        return simdjson::SUCCESS;
    }

    // False when the event is to be ignored: unreadable, another event, an unknown room or a pair
    // nobody subscribed.
    bool read_event(simdjson::padded_string_view event, const SubscriptionRegistry& registry) {
        clear_event();
        od::document doc;
        if (parser.iterate(event).get(doc)) return false;
        od::array root;
        if (doc.get_array().get(root)) return false;
        std::size_t index = 0;
        for (auto element : root) {
            od::value value;
            if (element.get(value)) return false;
            if (index == 0) {
                std::string_view name;
                if (value.get_string().get(name) || !frame_json::is(name, "message")) return false;
                ++index;
                continue;
            }
            od::object body;
            if (value.get_object().get(body)) return false;
            for (auto item : body) {
                od::field* member = nullptr;
                std::string_view key;
                if (frame_json::next_member(item, member, key)) return false;
                if (frame_json::is(key, "room_name")) {
                    std::string_view room;
                    if (member->value().get_string().get(room)) return false;
                    if (room.starts_with(kWholePrefix)) {
                        kind = RoomKind::Whole;
                        room.remove_prefix(kWholePrefix.size());
                    } else if (room.starts_with(kDiffPrefix)) {
                        kind = RoomKind::Diff;
                        room.remove_prefix(kDiffPrefix.size());
                    } else {
                        return false;
                    }
                    // Skip the levels of a pair without subscribers (a room being left).
                    if (registry.find(room) == registry.end()) return false;
                    pair.assign(room);
                } else if (frame_json::is(key, "message")) {
                    if (read_message(member->value())) return false;
                }
            }
            return kind != RoomKind::Unknown && have_data;
        }
        return false;  // not an array of more than one element
    }

    void handle_event(simdjson::padded_string_view event, const SubscriptionRegistry& registry,
                      Shared<EngineState>& state) {
        if (!read_event(event, registry)) return;
        auto subscribers = registry.find(pair);
        if (subscribers == registry.end()) return;

        auto found = books.find(pair);
        if (found == books.end()) found = books.emplace(pair, BitbankDepthBook{}).first;
        BitbankDepthBook& book = found->second;
        if (kind == RoomKind::Whole)
            apply_bitbank_depth_whole(book, whole_asks, whole_bids, whole_sequence);
        else
            take_bitbank_depth_diff(book, diff);

        if (!book.initialized) return;
        const BitbankBest best = book.best();
        if (!(best.bid_price > 0) && !(best.ask_price > 0)) return;

        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        const double rate = guard->usdjpy_rate;
        if (!(rate > 0)) return;
        const double bid = best.bid_price / rate;
        const double ask = best.ask_price / rate;
        for_each_subscribed_side(*guard, subscribers->second, [&](TabState& tab, bool side_a) {
            LegBook& leg = side_book(tab, side_a);
            leg.best_bid_price = bid;
            leg.best_bid_size = best.bid_size;
            leg.best_ask_price = ask;
            leg.best_ask_size = best.ask_size;
            leg.updated_ms = now;
        });
    }
};

BitbankDepthHandler::BitbankDepthHandler() : impl_(std::make_unique<Impl>()) {}
BitbankDepthHandler::~BitbankDepthHandler() = default;

namespace {

// A socket.io frame: the server's ping is answered, an event ("42...") goes to `event`.
template <typename Event>
BitbankFrameOutcome read_socket_frame(std::string_view text, Event&& event) {
    BitbankFrameOutcome outcome;
    if (text == kBitbankPing) {
        outcome.server_ping = true;
        outcome.reply = std::string(kBitbankPong);
    } else if (text.starts_with("42")) {
        event(text.substr(2));
    }
    return outcome;
}

}  // namespace

BitbankFrameOutcome BitbankDepthHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                                     Shared<EngineState>& state) {
    return read_socket_frame(text, [&](std::string_view event) {
        impl_->handle_event(impl_->buffer.view(event), registry, state);
    });
}

BitbankFrameOutcome BitbankDepthHandler::handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                                            Shared<EngineState>& state) {
    // The event ends where the frame does, so the frame's padding follows it too.
    return read_socket_frame(text, [&](std::string_view event) {
        impl_->handle_event(frame_json::in_place(event), registry, state);
    });
}

void BitbankDepthHandler::handle_event(std::string_view event, const SubscriptionRegistry& registry,
                                       Shared<EngineState>& state) {
    impl_->handle_event(impl_->buffer.view(event), registry, state);
}

void BitbankDepthHandler::reset() {
    impl_->books.clear();
}

void BitbankDepthHandler::remove_pair(std::string_view pair) {
    if (auto it = impl_->books.find(pair); it != impl_->books.end()) impl_->books.erase(it);
}

const BitbankDepthBook* BitbankDepthHandler::book(std::string_view pair) const {
    auto it = impl_->books.find(pair);
    return it == impl_->books.end() ? nullptr : &it->second;
}

}  // namespace tolvek
