/*
 * Turns webData2 messages of a private WebSocket into changes of the shared engine state. simdjson
 * reads a message in one forward pass into a WebData: the read_* functions each take one JSON
 * object or array, fill plain fields and hand real parse errors upward. When the whole of `data`
 * has been read, write_web_data takes the engine lock once and puts the USDC balance and the
 * positions in place, so a message that breaks off halfway changes nothing. The handler keeps its
 * parser, buffer and reading from message to message, and the stream function at the end wires it
 * into the stream kit, with an account check before each write.
 */
#include "hyperliquid/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "hyperliquid/account.hpp"
#include "hyperliquid/stream.hpp"
#include "net/ws_client.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvek_core::hyperliquid";

// Separates "nothing usable here" from a broken document. An error that frame_json counts as
// absent becomes success, so the caller leaves its defaults and the pass goes on; any other error
// is passed up and ends the reading of the whole message.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// A JSON text holding a finite decimal number; 0 for anything else (a JSON number included).
double text_number(od::value& value) {
    const double number = frame_json::text_f64_or_zero(value);
    return std::isfinite(number) ? number : 0.0;
}

// What one clearinghouse object holds of the members read.
struct Clearinghouse {
    // Tells a missing summary from one whose numbers are zero. write_web_data needs the
    // difference, because without a summary there is no balance to compute and an empty position
    // list is not believed.
    bool summary = false;  // `marginSummary` is an object
    double account_value = 0.0;
    double total_raw_usd = 0.0;
    bool positions_array = false;  // `assetPositions` is an array
    // Counted apart from `positions`, since a list made up of dust leaves `positions` empty
    // although the venue did send elements. Such a list still replaces the stored one, but without
    // the warning for an empty array.
    std::size_t elements = 0;      // its elements, dust included
    std::vector<PositionEntry> positions;

    void clear() {
        summary = false;
        account_value = 0.0;
        total_raw_usd = 0.0;
        positions_array = false;
        elements = 0;
        // Clearing a vector keeps its capacity, so a reading reused for the next message need not
        // allocate again for a list of similar length.
        positions.clear();
    }
};

// Collects both possible places of the clearinghouse members side by side. The choice is made
// after the pass, so it does not matter whether `clearinghouseState` comes before or after the
// members of `data` itself.
struct WebData {
    bool nested = false;  // `data` has a `clearinghouseState` member
    Clearinghouse clearinghouse;
    Clearinghouse top;  // `marginSummary` and `assetPositions` of `data` itself
    double spot_usdc = 0.0;

    void clear() {
        nested = false;
        clearinghouse.clear();
        top.clear();
        spot_usdc = 0.0;
    }
    // The presence of the member decides, not its content: with `clearinghouseState` set to null,
    // `nested` is true and the top-level members are ignored, so the message then writes neither
    // balance nor positions.
    const Clearinghouse& chosen() const { return nested ? clearinghouse : top; }
};

simdjson::error_code read_summary(od::value& value, Clearinghouse& out) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    // Set once the value is known to be an object, before its members are read. An object without
    // `accountValue` therefore still counts as a summary, with 0 as its account value.
    out.summary = true;
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "accountValue"))
            out.account_value = text_number(member->value());
        else if (frame_json::is(key, "totalRawUsd"))
            out.total_raw_usd = text_number(member->value());
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_leverage(od::value& value, HyperliquidPositionFields& f) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "type")) {
            const auto type = frame_json::text(member->value());
            // Cross is the answer for a type that is not text as well as for "cross"; any other
            // text, such as "isolated", gives false.
            f.cross = !type || *type == "cross";
        } else if (frame_json::is(key, "value")) {
            od::value& v = member->value();
            od::json_type type;
            // The type is looked at before the value is taken, because the leverage is accepted
            // both as text and as a number: "5" and 5 both give 5.0. Other JSON types leave the
            // field as it was.
            if (auto error = v.type().get(type)) return error;
            if (type == od::json_type::string) {
                f.leverage = text_number(v);
            } else if (type == od::json_type::number) {
                double number = 0.0;
                // Unlike the text branch, which stores 0 for an unusable number, this one keeps
                // the previous leverage when the number cannot be read as a finite double.
                if (v.get_double().get(number) == simdjson::SUCCESS && std::isfinite(number)) f.leverage = number;
            }
        }
    }
    return simdjson::SUCCESS;
}

// Leaves `out` untouched when the value is no object or has no `sinceOpen`, so the caller's
// default stands.
simdjson::error_code read_since_open(od::value& value, double& out) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "sinceOpen")) out = text_number(member->value());
    }
    return simdjson::SUCCESS;
}

// Fills the raw fields of one position in whatever order the members arrive; unknown members are
// passed over. Nothing is judged here: whether the fields make a position is decided by
// hyperliquid_position_entry in read_positions.
simdjson::error_code read_position(od::value& value, HyperliquidPositionFields& f) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& v = member->value();
        if (frame_json::is(key, "coin")) {
            // Copied into a string of its own, because the view points into memory tied to the
            // current parse. A coin that is not text becomes the empty string.
            f.coin = std::string(frame_json::text(v).value_or(std::string_view()));
        } else if (frame_json::is(key, "szi")) {
            f.szi = text_number(v);
        } else if (frame_json::is(key, "entryPx")) {
            f.entry_px = text_number(v);
        } else if (frame_json::is(key, "unrealizedPnl")) {
            f.unrealized_pnl = text_number(v);
        } else if (frame_json::is(key, "liquidationPx")) {
            f.liquidation_px = text_number(v);
        } else if (frame_json::is(key, "leverage")) {
            if (auto error = read_leverage(v, f)) return error;
        } else if (frame_json::is(key, "cumFunding")) {
            if (auto error = read_since_open(v, f.cum_funding_since_open)) return error;
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_positions(od::value& value, Clearinghouse& out, std::uint64_t now) {
    od::array list;
    if (auto error = value.get_array().get(list)) return real_error(error);
    out.positions_array = true;
    // Starting afresh makes a repeated `assetPositions` array replace the earlier one instead of
    // adding to it.
    out.elements = 0;
    out.positions.clear();
    for (auto element : list) {
        // Counted before the element's type is checked, so a null element also makes the list
        // non-empty.
        ++out.elements;
        od::object object;
        if (auto error = element.get_object().get(object)) {
            if (real_error(error)) return error;
            continue;
        }
        HyperliquidPositionFields fields;
        for (auto item : object) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            if (frame_json::is(key, "position")) {
                // A second `position` member in the same element must not inherit fields from the
                // first.
                fields = HyperliquidPositionFields{};
                if (auto error = read_position(member->value(), fields)) return error;
            }
        }
        // Elements that yield no entry are dropped here but stay in the count. With sizes "1.5",
        // "0.0" and "-2", `elements` is 3 and `positions` holds 2.
        if (auto entry = hyperliquid_position_entry(fields, now)) out.positions.push_back(std::move(*entry));
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_clearinghouse(od::value& value, Clearinghouse& out, std::uint64_t now) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "marginSummary")) {
            if (auto error = read_summary(member->value(), out)) return error;
        } else if (frame_json::is(key, "assetPositions")) {
            if (auto error = read_positions(member->value(), out, now)) return error;
        }
    }
    return simdjson::SUCCESS;
}

// `total` of the first `balances` element whose `coin` is "USDC".
simdjson::error_code read_spot_usdc(od::value& value, double& out) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (!frame_json::is(key, "balances")) continue;
        od::array balances;
        if (auto error = member->value().get_array().get(balances)) {
            if (real_error(error)) return error;
            continue;
        }
        for (auto element : balances) {
            od::object balance;
            if (auto error = element.get_object().get(balance)) {
                if (real_error(error)) return error;
                continue;
            }
            // Declared per element, so a coin or total from one balance cannot leak into the next.
            bool usdc = false;
            double total = 0.0;
            for (auto field_item : balance) {
                od::field* f = nullptr;
                std::string_view name;
                if (auto error = frame_json::next_member(field_item, f, name)) return error;
                if (frame_json::is(name, "coin"))
                    usdc = frame_json::text(f->value()) == std::optional<std::string_view>("USDC");
                else if (frame_json::is(name, "total"))
                    total = text_number(f->value());
            }
            // Decided after all members of the element are read, since `total` may come before
            // `coin`. For {"total":"25.5","coin":"USDC"} the total is already held when the coin
            // is recognised, and `out` becomes 25.5.
            if (usdc) {
                out = total;
                // Leaving the nested loops early is fine with simdjson's on-demand reader: the
                // enclosing object's iteration skips the unread rest of this value when it moves
                // on.
                return simdjson::SUCCESS;
            }
        }
        return simdjson::SUCCESS;
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_web_data(od::value& data, WebData& out, std::uint64_t now) {
    od::object object;
    // A `data` that is null or another non-object ends here as success with an empty reading,
    // which write_web_data then drops.
    if (auto error = data.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        // A webData2 message also carries the venue's whole metadata and asset contexts: dispatch on
        // the length first and leave every other member unread.
        switch (key.size()) {
            // Each label is the exact length of the name tested below it: 9 for `spotState`, 13,
            // 14 and 18 for the others. A new member needs the case of its own length or it is
            // silently left unread. The name is still compared, because unrelated members can have
            // the same length.
            case 9:
                if (frame_json::is(key, "spotState")) {
                    if (auto error = read_spot_usdc(member->value(), out.spot_usdc)) return error;
                }
                break;
            case 13:
                if (frame_json::is(key, "marginSummary")) {
                    if (auto error = read_summary(member->value(), out.top)) return error;
                }
                break;
            case 14:
                if (frame_json::is(key, "assetPositions")) {
                    if (auto error = read_positions(member->value(), out.top, now)) return error;
                }
                break;
            case 18:
                if (frame_json::is(key, "clearinghouseState")) {
                    // Set before the value is read, so that even an unusable `clearinghouseState`
                    // takes the place of the top-level members. The clear that follows keeps a
                    // repeated member from mixing with the first.
                    out.nested = true;
                    out.clearinghouse.clear();
                    if (auto error = read_clearinghouse(member->value(), out.clearinghouse, now)) return error;
                }
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

// Writes what was read; `data_json` gives the data's JSON value for the warning (asked only then).
template <class DataJson>
void write_web_data(const WebData& reading, const std::string& account_id, Shared<EngineState>& state,
                    DataJson&& data_json) {
    const Clearinghouse& ch = reading.chosen();
    std::optional<BalanceEntry> usdc;
    // The result may be empty even with a summary, when the equity is practically zero; the stored
    // USDC entry then stays as it is.
    if (ch.summary) usdc = hyperliquid_usdc_balance(ch.account_value, ch.total_raw_usd, reading.spot_usdc);
    // An empty list stands for "no positions" only beside a margin summary: a message that carries
    // positions but no summary may be partial, and must not close positions that are still open.
    const bool positions = ch.positions_array && (ch.elements > 0 || ch.summary);
    // Leaves before the lock is taken, so a message without usable content neither blocks other
    // users of the state nor sets a from-stream flag.
    if (!usdc && !positions) return;

    std::size_t cleared = 0;
    {
        // Balance and positions are written under one lock, so whoever locks the state next sees
        // both from the same message.
        auto guard = state.lock();
        if (usdc) {
            mark_balances_from_ws(*guard, account_id);
            auto& list = live_balances(*guard, account_id);
            auto it =
                std::find_if(list.begin(), list.end(), [](const BalanceEntry& b) { return b.currency == "USDC"; });
            if (it != list.end())
                *it = *usdc;
            else
                list.push_back(*usdc);
        }
        if (positions) {
            mark_positions_from_ws(*guard, account_id);
            auto& list = live_positions(*guard, account_id);
            // The old size must be taken before the assignment below, which wipes the list the
            // warning reports on.
            if (ch.elements == 0) cleared = list.size();
            list = ch.positions;
        }
    }
    // Runs after the guard is gone, since data_json() parses the message a second time and
    // formatting and logging are slow; none of it should hold up the engine state.
    if (cleared > 0)
        log::warn(kTarget,
                  "Hyperliquid: empty assetPositions for {} (clearing {} stored positions) | webData2 raw head: {}",
                  account_id, cleared, hyperliquid_redacted_head(data_json(), kHyperliquidWebDataHeadChars));
}

// With exceptions switched off, nlohmann gives a discarded value for bad text. It is turned into
// null, so callers receive an ordinary JSON value.
Json parse_or_null(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    return value.is_discarded() ? Json() : value;
}

}  // namespace

std::string hyperliquid_web_data_subscribe_frame(std::string_view user) {
    const Json frame{{"method", "subscribe"},
                     {"subscription", Json{{"type", kHyperliquidWebDataType}, {"user", user}}}};
    // Compact output. The replace handler matters for an address with invalid UTF-8: dump would
    // throw by default, whereas here the bad bytes become replacement characters.
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What is kept between messages to save allocations. Because every call overwrites these members,
// two calls on one handler must not overlap.
struct HyperliquidPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    WebData reading;

    bool handle(simdjson::padded_string_view frame, const std::string& account_id, Shared<EngineState>& state) {
        // The document and the values taken from it refer to the parser and the frame's bytes, so
        // both must stay in place until the reading is complete.
        od::document doc;
        if (parser.iterate(frame).get(doc)) return false;
        od::object root;
        if (doc.get_object().get(root)) return false;
        std::string_view channel;
        if (frame_json::field(root, "channel").get_string().get(channel)) return false;
        // Checked before `data` is fetched, so pongs and other channels are turned away without
        // reading a payload.
        if (channel != kHyperliquidWebDataType) return false;
        od::value data;
        if (frame_json::field(root, "data").get(data)) return false;
        // Without this, a message lacking a summary or positions would write those of the previous
        // message again.
        reading.clear();
        // An error at any depth ends up here, before the write. The half-filled reading does no
        // harm, as the next message clears it.
        if (read_web_data(data, reading, now_ms())) return false;
        // The on-demand values are already consumed, so the warning's JSON has to come from the
        // frame text again. The captured view stays valid because write_web_data calls this before
        // it returns.
        write_web_data(reading, account_id, state, [frame] {
            const Json whole = parse_or_null(frame);
            return whole.is_object() && whole.contains("data") ? whole["data"] : Json();
        });
        return true;
    }
};

HyperliquidPrivateHandler::HyperliquidPrivateHandler() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete; unique_ptr cannot delete the type that the header merely
// declares.
HyperliquidPrivateHandler::~HyperliquidPrivateHandler() = default;

bool HyperliquidPrivateHandler::handle_text(std::string_view frame, const std::string& account_id,
                                            Shared<EngineState>& state) {
    // simdjson may read some bytes past the end of its input, so a plain view first goes through
    // the padded buffer.
    return impl_->handle(impl_->buffer.view(frame), account_id, state);
}

bool HyperliquidPrivateHandler::handle_padded_text(std::string_view frame, const std::string& account_id,
                                                   Shared<EngineState>& state) {
    // Relies on the caller: the readable padding must really follow the frame, and the memory must
    // stay alive for the whole call.
    return impl_->handle(frame_json::in_place(frame), account_id, state);
}

void apply_hyperliquid_web_data(Shared<EngineState>& state, const std::string& account_id, std::string_view data) {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    od::document doc;
    if (parser.iterate(buffer.view(data)).get(doc)) return;
    od::value value;
    // simdjson refuses to hand out a bare scalar document as a value, so a text such as null or 5
    // ends here with nothing written.
    if (doc.get_value().get(value)) return;
    WebData reading;
    if (read_web_data(value, reading, now_ms())) return;
    write_web_data(reading, account_id, state, [data] { return parse_or_null(data); });
}

namespace {

// Subscribes the account's webData2 feed; the venue's subscriptionResponse is not awaited.
boost::asio::awaitable<std::expected<void, std::string>> open_web_data(stream::OpenContext& open,
                                                                       std::string account_id,
                                                                       std::string wallet_address) {
    auto sent = co_await open.send_text(hyperliquid_web_data_subscribe_frame(wallet_address));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The account id only: the address stays out of every log line.
    log::info(kTarget, "Hyperliquid private WS: subscribed webData2 for {}", account_id);
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_hyperliquid_private_stream(
    std::string account_id, std::string wallet_address, std::shared_ptr<Shared<EngineState>> engine,
    std::uint64_t generation, std::stop_token stop, HyperliquidStreamOptions options) {
    stream::PrivateStreamPlan plan;
    plan.link.name = "private";
    plan.link.url = [](const std::vector<std::string>&) { return hyperliquid_ws_url(); };
    plan.link.options.extra_ca_pem = std::move(options.extra_ca_pem);
    // open_web_data takes both strings by value, so its coroutine keeps its own copies while it is
    // suspended in the send.
    plan.link.open = [account_id, wallet_address](stream::OpenContext& open) {
        return open_web_data(open, account_id, wallet_address);
    };
    // The handler cannot be copied, so the lambda holds it through a shared pointer. One handler,
    // with its buffers, thereby serves all frames of this pass.
    auto handler = std::make_shared<HyperliquidPrivateHandler>();
    plan.handler = [handler, account_id, engine, generation](const stream::Frame& frame,
                                                             stream::FrameContext& context) {
        if (frame.type != net::WsFrameType::Text) return;
        // The check has its own short lock. The guard must be released before the handler runs,
        // because the handler locks the same state itself.
        bool current = false;
        {
            auto guard = engine->lock();
            current = account_current(*guard, account_id, generation);
        }
        // An account removed or saved with another address while connected: nothing more of this
        // connection is written, and the pass ends (the account thread then stops).
        if (!current) {
            context.finish();
            return;
        }
        handler->handle_padded_text(frame.data, account_id, *engine);
    };
    plan.ping.interval = kHyperliquidPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(hyperliquid_ping_frame()); };
    // A broken connection ends the pass like the venue's close; the account thread connects again
    // after its backoff.
    plan.read_error_is_end = true;
    plan.silence_error = [](stream::Millis limit) {
        // Whole seconds by integer division: a limit of 90500 is shown as 90s.
        return fmt::format("Hyperliquid private WS: no frame for {}s", limit.count() / 1000);
    };
    co_return co_await stream::run_private_stream(std::move(plan), stop);
}

}  // namespace tolvek
