#include "grvt/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "grvt/rest.hpp"
#include "grvt/stream.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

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
    return parse_f64_finite(*t).value_or(0.0);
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
    od::object root;
    if (doc.get_object().get(root)) return;
    od::object feed;
    if (frame_json::field(root, "feed").get_object().get(feed)) return;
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

namespace {

// The transport hands over a connection only after the upgrade was answered with this status.
constexpr int kUpgradeStatus = 101;

// What one pass learned beyond its result: whether the subscription went out (from then on every
// end is a success) and whether the end was already told in its own words. Written and read on the
// pass's strand, and read by the caller after the pass has returned.
struct PassOutcome {
    bool subscribed = false;
    bool told = false;
    bool handler_failed = false;
};

boost::asio::awaitable<std::expected<void, std::string>> open_position_stream(stream::OpenContext& open,
                                                                              std::string sub_account_id,
                                                                              std::shared_ptr<PassOutcome> outcome) {
    log::info(kGrvtLogTarget, "Grvt private WS: connected (status={})", kUpgradeStatus);
    std::string frame = grvt_position_subscribe_frame(sub_account_id);
    auto sent = co_await open.send_text(std::move(frame));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    log::info(kGrvtLogTarget, "Grvt private WS: subscribed to {}", kGrvtPositionStream);
    outcome->subscribed = true;
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_grvt_private_stream(std::string account_id,
                                                                                 std::string sub_account_id,
                                                                                 std::string session,
                                                                                 EngineStateHandle engine,
                                                                                 std::stop_token stop) {
    co_return co_await run_grvt_private_stream(std::move(account_id), std::move(sub_account_id), std::move(session),
                                               std::move(engine), stop, std::string());
}

boost::asio::awaitable<std::expected<void, std::string>> run_grvt_private_stream(
    std::string account_id, std::string sub_account_id, std::string session, EngineStateHandle engine,
    std::stop_token stop, std::string extra_ca_pem) {
    auto headers = grvt_position_stream_headers(session, sub_account_id);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    const std::string url = grvt_position_stream_url();
    log::info(kGrvtLogTarget, "Grvt private WS: connecting to {} ...", net::redact_url(url));

    auto outcome = std::make_shared<PassOutcome>();
    stream::PrivateStreamPlan plan;
    plan.link.name = "position";
    plan.link.url = [url](const std::vector<std::string>&) { return url; };
    plan.link.options.headers = std::move(*headers);
    plan.link.options.ipv4_first = true;
    plan.link.options.extra_ca_pem = std::move(extra_ca_pem);
    plan.link.open = [sub_account_id, outcome](stream::OpenContext& open) {
        return open_position_stream(open, sub_account_id, outcome);
    };
    auto handler = std::make_shared<GrvtPositionHandler>();
    plan.handler = [handler, account_id, engine, outcome](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type != net::WsFrameType::Text) return;  // binary frames only count as life
        try {
            handler->handle_text(frame.data, account_id, *engine);
        } catch (...) {
            outcome->handler_failed = true;  // the kit ends the pass with the failure's text
            throw;
        }
    };
    plan.ping.interval = kGrvtPingInterval.get();
    plan.ping.frame = [] {
        net::WsFrame ping = grvt_ping_frame();
        return stream::Outgoing(ping.type, std::move(ping.data));
    };
    plan.silence.limit = kGrvtSilenceLimit.get();
    plan.silence.check_every = kGrvtPingInterval.get();
    plan.silence.on_silent = [outcome](std::size_t) {
        outcome->told = true;
        log::warn(kGrvtLogTarget, "Grvt private WS: 30秒データなし, 再接続");
    };
    plan.connect_error = [url](const stream::ConnectError& error) { return grvt_connect_error(error, url); };
    plan.log.read_error = [outcome](std::string_view error) {
        outcome->told = true;
        log::warn(kGrvtLogTarget, "Grvt private WS error: {}", error);
    };
    plan.log.closed = [] { log::warn(kGrvtLogTarget, "Grvt private WS closed"); };

    auto result = co_await stream::run_private_stream(std::move(plan), stop);
    if (result || !outcome->subscribed || outcome->handler_failed) co_return result;
    // An established connection ends with success whatever ended it; the account thread connects
    // again after its wait. After the subscription the stream writes nothing but its pings, so a
    // failure the kit did not name is a failed ping.
    if (!outcome->told) log::warn(kGrvtLogTarget, "Grvt private WS: ping送信失敗: {}", result.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
