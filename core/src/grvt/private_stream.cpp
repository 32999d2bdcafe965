#include "grvt/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "grvt/rest.hpp"
#include "grvt/stream.hpp"
#include "net/endpoints.hpp"
#include "state/account_state.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;

// What a header value may hold: visible characters, blanks, tabs and bytes of non-ASCII text; no
// control character (a line break would start a header of its own).
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

// One position push; numbers as JSON texts, anything else 0. The realized-profit members are kept
// with whether they came as text, which picks between the short and the long name.
struct PositionValues {
    std::optional<std::string_view> instrument;
    double size = 0.0;
    double entry_price = 0.0;
    double unrealized_pnl = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;
    std::optional<double> rp;  // text: its value, or 0 when it does not parse
    double realized_pnl = 0.0;
    std::optional<double> cr;
    double cumulative_funding = 0.0;
};

template <class Value>
std::optional<double> text_or_zero_when_text(Value&& value) {
    const auto t = frame_json::text(value);
    if (!t) return std::nullopt;
    return parse_f64_decimal(*t).value_or(0.0);
}

simdjson::error_code read_position(od::object& feed, PositionValues& out) {
    for (auto item : feed) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        if (key == "instrument") {
            out.instrument = frame_json::text(field.value());
        } else if (key == "size") {
            out.size = frame_json::text_f64_or_zero(field.value());
        } else if (key == "entry_price") {
            out.entry_price = frame_json::text_f64_or_zero(field.value());
        } else if (key == "unrealized_pnl") {
            out.unrealized_pnl = frame_json::text_f64_or_zero(field.value());
        } else if (key == "leverage") {
            out.leverage = frame_json::text_f64_or_zero(field.value());
        } else if (key == "liquidation_price") {
            out.liquidation_price = frame_json::text_f64_or_zero(field.value());
        } else if (key == "rp") {
            out.rp = text_or_zero_when_text(field.value());
        } else if (key == "realized_pnl") {
            out.realized_pnl = frame_json::text_f64_or_zero(field.value());
        } else if (key == "cr") {
            out.cr = text_or_zero_when_text(field.value());
        } else if (key == "cumulative_realized_funding_payment") {
            out.cumulative_funding = frame_json::text_f64_or_zero(field.value());
        }
    }
    return simdjson::SUCCESS;
}

PositionEntry entry_of(const PositionValues& v, std::uint64_t now) {
    PositionEntry e;
    e.symbol = std::string(*v.instrument);
    e.side = v.size > 0 ? "long" : "short";
    e.margin_mode = "crossed";
    e.size = std::fabs(v.size);
    e.entry_price = v.entry_price;
    e.unrealized_pnl = v.unrealized_pnl;
    e.realized_pnl = v.rp.value_or(v.realized_pnl) - v.cr.value_or(v.cumulative_funding);
    e.leverage = v.leverage;
    e.liquidation_price = v.liquidation_price;
    e.updated_ms = now;
    return e;
}

}  // namespace

std::string grvt_position_stream_url() {
    return net::endpoints::base(kGrvtTradesWsEndpoint) + std::string(kGrvtWsPath);
}

std::expected<net::HttpHeaders, std::string> grvt_position_stream_headers(std::string_view session,
                                                                          std::string_view sub_account_id) {
    if (!valid_header_value(session)) return std::unexpected(std::string("invalid header value for Cookie"));
    if (!valid_header_value(sub_account_id))
        return std::unexpected(std::string("invalid header value for X-Grvt-Account-Id"));
    net::HttpHeaders headers;
    headers.add("Cookie", grvt_cookie_header(session));
    headers.add("X-Grvt-Account-Id", std::string(sub_account_id));
    return headers;
}

std::string grvt_position_subscribe_frame(std::string_view sub_account_id) {
    return grvt_stream_frame("subscribe", kGrvtPositionStream, {std::string(sub_account_id)}, true);
}

struct GrvtPositionHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
};

GrvtPositionHandler::GrvtPositionHandler() : impl_(std::make_unique<Impl>()) {}

GrvtPositionHandler::~GrvtPositionHandler() = default;

void GrvtPositionHandler::handle_text(std::string_view frame, const std::string& account_id,
                                      Shared<EngineState>& state) {
    log::info(kGrvtLogTarget, "Grvt private WS position update: {}", utf8_cut(frame, kGrvtPositionLogBytes));
    Impl& p = *impl_;
    od::document doc;
    if (p.parser.iterate(p.buffer.view(frame)).get(doc)) return;
    od::object feed;
    if (doc.find_field_unordered("feed").get_object().get(feed)) return;
    PositionValues values;
    if (auto error = read_position(feed, values); error && !frame_json::is_absent(error)) return;
    if (!values.instrument || values.instrument->empty()) return;
    const PositionEntry entry = entry_of(values, now_ms());

    auto guard = state.lock();
    mark_positions_from_ws(*guard, account_id);
    std::vector<PositionEntry>& positions = live_positions(*guard, account_id);
    auto same = std::find_if(positions.begin(), positions.end(),
                             [&](const PositionEntry& p) { return p.symbol == entry.symbol; });
    if (same != positions.end()) {
        *same = entry;
    } else if (entry.size > kGrvtMinPositionSize) {
        positions.push_back(entry);
    }
    std::erase_if(positions, [](const PositionEntry& p) { return !(std::fabs(p.size) > kGrvtMinPositionSize); });
}

}  // namespace tolvek
