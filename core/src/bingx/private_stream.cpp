/*
 * Obtains and extends the listen key over HTTP, and merges the private stream's frames into the
 * shared engine state. A binary frame is unpacked and then handled as text; a ping is answered at
 * once, other text is parsed and sorted by event name. Only an account update writes to the
 * engine: its lists are read into plain structs first, then merged under the engine lock. Order
 * and configuration events are just logged, and an expired key is reported in the outcome. A
 * handler reuses its parser and buffers, so it must be given one frame at a time.
 */
#include "bingx/private_stream.hpp"

#include "bingx/frames.hpp"
#include "bingx/rest.hpp"

#include "base/clock.hpp"
#include "base/leak_capture.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tolvek {

using Json = nlohmann::json;

namespace {

namespace od = frame_json::od;

constexpr double kClosedSize = 1e-12;

// Splits simdjson's errors in two: one that frame_json counts as absent becomes SUCCESS, so the
// caller treats the member as not given; any other is passed on and ends the reading of the frame.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

net::HttpHeaders listen_key_headers(std::string_view api_key) {
    net::HttpHeaders headers;
    headers.add(std::string(kBingxApiKeyHeader), std::string(api_key));
    add_bingx_source_header(headers);
    return headers;
}

struct BalanceValues {
    std::string asset;
    double wallet = 0.0;
    double cross_wallet = 0.0;
};

struct PositionValues {
    std::string symbol;
    std::string side;  // "long", "short", or empty for any other `ps`
    double size = 0.0;
    double entry = 0.0;
    double unrealized = 0.0;
    bool crossed = false;
};

// A member's text into `out`; another JSON type leaves `out` empty, a real error is returned.
simdjson::error_code read_text(od::value& value, std::string& out) {
    out.clear();
    std::string_view text;
    if (auto error = value.get_string().get(text)) return real_error(error);
    out.assign(text);
    return simdjson::SUCCESS;
}

simdjson::error_code read_balances(od::array list, std::vector<BalanceValues>& out) {
    for (auto element : list) {
        od::object object;
        if (auto error = element.get_object().get(object)) {
            // An element that is no object is skipped and the rest of the list still counts; a
            // real error is returned, and account_update then applies nothing of the frame.
            if (real_error(error)) return error;
            continue;
        }
        BalanceValues values;
        for (auto item : object) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            auto& value = member->value();
            if (key == "a") {
                if (auto error = read_text(value, values.asset)) return error;
            } else if (key == "wb") {
                values.wallet = frame_json::text_f64_or_zero(value);
            } else if (key == "cw") {
                values.cross_wallet = frame_json::text_f64_or_zero(value);
            }
        }
        if (!values.asset.empty()) out.push_back(std::move(values));
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_positions(od::array list, std::vector<PositionValues>& out) {
    for (auto element : list) {
        od::object object;
        if (auto error = element.get_object().get(object)) {
            if (real_error(error)) return error;
            continue;
        }
        PositionValues values;
        double amount = 0.0;
        for (auto item : object) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            auto& value = member->value();
            if (key == "s") {
                if (auto error = read_text(value, values.symbol)) return error;
            } else if (key == "pa") {
                amount = frame_json::text_f64_or_zero(value);
            } else if (key == "ps") {
                const auto side = frame_json::text(value);
                values.side = side == "LONG" ? "long" : side == "SHORT" ? "short" : "";
            } else if (key == "ep") {
                values.entry = frame_json::text_f64_or_zero(value);
            } else if (key == "up") {
                values.unrealized = frame_json::text_f64_or_zero(value);
            } else if (key == "mt") {
                values.crossed = frame_json::text(value) == "cross";
            }
        }
        // The sign is dropped because the side comes from `ps`: an amount of -0.5 with "SHORT"
        // becomes size 0.5, side "short".
        values.size = std::fabs(amount);
        if (!values.symbol.empty()) out.push_back(std::move(values));
    }
    return simdjson::SUCCESS;
}

// Merges by currency: a named currency is replaced or appended, and one the update does not name
// keeps its entry, so an update with only USDT leaves BTC alone. The caller holds the engine lock.
void apply_balances(EngineState& state, const std::string& account_id, const std::vector<BalanceValues>& balances) {
    auto& list = live_balances(state, account_id);
    for (const BalanceValues& b : balances) {
        BalanceEntry entry{b.asset, b.wallet, b.cross_wallet, 0.0};
        auto it = std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == b.asset; });
        if (it != list.end())
            *it = std::move(entry);
        else
            list.push_back(std::move(entry));
    }
}

// Merges by symbol and side, so a long and a short of one symbol are separate entries. Positions
// the update does not name stay as they are; only a size near 0 removes one. The caller holds the
// engine lock and passes one time for the whole update.
void apply_positions(EngineState& state, const std::string& account_id, const std::vector<PositionValues>& positions,
                     std::uint64_t now) {
    auto& list = live_positions(state, account_id);
    for (const PositionValues& p : positions) {
        if (p.size < kClosedSize) {
            // A closed position; without a named side (one-way "BOTH") every side of the symbol goes.
            std::erase_if(list, [&](const PositionEntry& e) {
                return e.symbol == p.symbol && (p.side.empty() || e.side == p.side);
            });
            continue;
        }
        if (p.side.empty()) continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const PositionEntry& e) { return e.symbol == p.symbol && e.side == p.side; });
        const bool found = it != list.end();
        // Built from the old entry before that entry is overwritten below. Leverage and
        // liquidation price are not among the values read from the frame, so they are carried
        // over, and so is the entry price unless the new one is above 0: a stored long at 30,000
        // with leverage 10, updated with size 2 and entry 0, keeps 30,000 and 10. A new position
        // starts with 0 for what is not known.
        PositionEntry entry{p.symbol,
                            p.side,
                            p.crossed ? "crossed" : "isolated",
                            p.size,
                            p.entry > 0 ? p.entry
                            : found     ? it->entry_price
                                        : 0.0,
                            p.unrealized,
                            0.0,
                            found ? it->leverage : 0.0,
                            found ? it->liquidation_price : 0.0,
                            now};
        if (found)
            *it = std::move(entry);
        else
            list.push_back(std::move(entry));
    }
}

// Serves log lines only, so a missing member, another type and broken JSON all give "?" instead of
// an error.
std::string text_or_unknown(od::object& object, std::string_view key) {
    std::string_view text;
    if (frame_json::field(object, key).get_string().get(text)) return "?";
    return std::string(text);
}

// Accepts a JSON integer only; a number sent as text, such as "20" in quotes, gives 0.
std::int64_t integer_or_zero(od::object& object, std::string_view key) {
    std::int64_t value = 0;
    if (frame_json::field(object, key).get_int64().get(value)) return 0;
    return value;
}

}  // namespace

net::HttpRequest build_bingx_listen_key_request(std::string_view base, std::string_view api_key) {
    return net::HttpRequest(net::HttpMethod::Post, fmt::format("{}{}", base, kBingxListenKeyPath),
                            listen_key_headers(api_key));
}

net::HttpRequest build_bingx_listen_key_keepalive(std::string_view base, std::string_view api_key,
                                                  std::string_view listen_key) {
    // The key goes into the query, so it is percent-encoded; a raw & or # in it would cut the
    // parameter short.
    return net::HttpRequest(
        net::HttpMethod::Put,
        fmt::format("{}{}?listenKey={}", base, kBingxListenKeyPath, net::percent_encode(listen_key)),
        listen_key_headers(api_key));
}

// Accepts the key at the top level or inside a `data` object, the top level first:
// {"listenKey":"k"} and {"data":{"listenKey":"k"}} both give k. A decoded answer with neither
// becomes an error that quotes it.
std::expected<std::string, std::string> parse_bingx_listen_key(std::string_view body) {
    auto answer = decode_bingx_body(body);
    if (!answer) return std::unexpected(answer.error());
    const auto found = [](const Json& key) {
        std::string text = key.get<std::string>();
        leak_capture::secret(leak_capture::kListenKey, text);
        return text;
    };
    if (answer->is_object()) {
        if (auto it = answer->find("listenKey"); it != answer->end() && it->is_string()) return found(*it);
        if (auto data = answer->find("data"); data != answer->end() && data->is_object()) {
            if (auto it = data->find("listenKey"); it != data->end() && it->is_string()) return found(*it);
        }
    }
    // The replace handler is needed because dump() throws by default on a string that is not valid
    // UTF-8; here such bytes are replaced and the caller still gets an error text.
    return std::unexpected(fmt::format("BingX listenKey: cannot parse response: {}",
                                       answer->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_bingx_listen_key(std::string api_key) {
    net::HttpRequest request = build_bingx_listen_key_request(bingx_rest_base(), api_key);
    net::HttpResult response = co_await bingx_http_client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return parse_bingx_listen_key(response->body);
}

boost::asio::awaitable<std::expected<void, std::string>> extend_bingx_listen_key(std::string api_key,
                                                                                 std::string listen_key) {
    net::HttpRequest request = build_bingx_listen_key_keepalive(bingx_rest_base(), api_key, listen_key);
    net::HttpResult response = co_await bingx_http_client().send(std::move(request));
    // The client's error texts carry the address without its query; strip any address all the same.
    if (!response) co_return std::unexpected(net::redact_urls_in_text(response.error()));
    co_return std::expected<void, std::string>{};
}

// Kept between frames so that their memory is reused. simdjson values point into the parser and
// the buffer, so nothing read from one frame may be used once the next is being parsed, unless it
// was copied.
struct BingxPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    BingxGzipDecoder gzip;
    std::vector<BalanceValues> balances;
    std::vector<PositionValues> positions;

    BingxPrivateOutcome apply(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);
    void account_update(od::object& root, const std::string& account_id, Shared<EngineState>& state);
};

// Reads the whole update first and touches the engine last, so a real parse error in it returns
// with the state as it was. The loop takes the members in whatever order they come.
void BingxPrivateHandler::Impl::account_update(od::object& root, const std::string& account_id,
                                               Shared<EngineState>& state) {
    balances.clear();
    positions.clear();
    // These flags tell an empty list from a missing one: "P":[] still marks the account's
    // positions as coming from the stream, although it removes none.
    bool has_balances = false;
    bool has_positions = false;
    std::string reason = "?";
    od::object update;
    if (auto error = frame_json::field(root, "a").get_object().get(update)) {
        // An absent `a` is not an error: the update goes on without lists, creates the flags entry
        // and logs.
        if (real_error(error)) return;
    } else {
        for (auto item : update) {
            od::field* member = nullptr;
            std::string_view key;
            if (frame_json::next_member(item, member, key)) return;
            auto& value = member->value();
            if (key == "m") {
                std::string_view text;
                if (auto error = value.get_string().get(text)) {
                    if (real_error(error)) return;
                    reason = "?";
                } else {
                    reason.assign(text);
                }
            } else if (key == "B" || key == "P") {
                od::array list;
                if (auto error = value.get_array().get(list)) {
                    if (real_error(error)) return;
                    continue;
                }
                if (key == "B") {
                    has_balances = true;
                    // If the member appears twice, the later list replaces the earlier one instead
                    // of being joined to it.
                    balances.clear();
                    if (read_balances(list, balances)) return;
                } else {
                    has_positions = true;
                    positions.clear();
                    if (read_positions(list, positions)) return;
                }
            }
        }
    }

    const std::uint64_t now = now_ms();
    {
        // Taken only after the parsing, so other users of the engine wait just for the merge. The
        // marks are set under the same lock, so nobody who locks the engine sees a new mark
        // without its data.
        auto guard = state.lock();
        if (has_balances) apply_balances(*guard, account_id, balances);
        if (has_positions) apply_positions(*guard, account_id, positions, now);
        // The flags entry exists after any update, both false until a list came.
        (void)guard->from_ws[account_id];
        if (has_balances) mark_balances_from_ws(*guard, account_id);
        if (has_positions) mark_positions_from_ws(*guard, account_id);
    }
    log::info(kBingxLogTarget, "BingX private WS ACCOUNT_UPDATE (account {}) reason={}", account_id, reason);
}

BingxPrivateOutcome BingxPrivateHandler::Impl::apply(std::string_view frame, const std::string& account_id,
                                                     Shared<EngineState>& state) {
    BingxPrivateOutcome outcome;
    od::document doc;
    // simdjson may read past the end of its input, so the frame goes through the padded buffer
    // first. A frame that does not parse gives the empty outcome and no log line.
    if (parser.iterate(buffer.view(frame)).get(doc)) return outcome;
    od::object root;
    if (doc.get_object().get(root)) return outcome;
    std::string_view event;
    // An absent `e` leaves the event empty, which matches no branch below, so the frame is
    // ignored.
    if (auto error = frame_json::field(root, "e").get_string().get(event)) {
        if (real_error(error)) return outcome;
        event = {};
    }
    if (event == "ACCOUNT_UPDATE") {
        account_update(root, account_id, state);
    } else if (event == "ORDER_TRADE_UPDATE") {
        std::string symbol = "?", status = "?", execution = "?";
        od::object order;
        if (!frame_json::field(root, "o").get_object().get(order)) {
            symbol = text_or_unknown(order, "s");
            status = text_or_unknown(order, "X");
            execution = text_or_unknown(order, "x");
        }
        log::info(kBingxLogTarget, "BingX private WS ORDER_TRADE_UPDATE (account {}) symbol={} status={} exec={}",
                  account_id, symbol, status, execution);
    } else if (event == "ACCOUNT_CONFIG_UPDATE") {
        std::string symbol = "?";
        std::int64_t long_leverage = 0;
        std::int64_t short_leverage = 0;
        od::object config;
        if (!frame_json::field(root, "ac").get_object().get(config)) {
            symbol = text_or_unknown(config, "s");
            long_leverage = integer_or_zero(config, "l");
            // Member names are case-sensitive: `s` is the symbol, `S` the short side's leverage.
            short_leverage = integer_or_zero(config, "S");
        }
        log::info(kBingxLogTarget,
                  "BingX private WS ACCOUNT_CONFIG_UPDATE (account {}) symbol={} long_lev={} short_lev={}", account_id,
                  symbol, long_leverage, short_leverage);
    } else if (event == "listenKeyExpired") {
        log::warn(kBingxLogTarget, "BingX private WS listenKeyExpired (account {})", account_id);
        // Only sets a flag: the frame handler of the running pass finishes the connection on it,
        // and a new pass obtains a new key in its prepare step.
        outcome.listen_key_expired = true;
    }
    return outcome;
}

BingxPrivateHandler::BingxPrivateHandler() : impl_(std::make_unique<Impl>()) {}
BingxPrivateHandler::~BingxPrivateHandler() = default;

BingxPrivateOutcome BingxPrivateHandler::handle_text(std::string_view frame, const std::string& account_id,
                                                     Shared<EngineState>& state) {
    // Checked before the JSON parse; the reply is handed back for the caller to send, and the
    // engine is not touched.
    if (is_bingx_ping(frame)) return BingxPrivateOutcome{std::string(kBingxPong), false};
    return impl_->apply(frame, account_id, state);
}

BingxPrivateOutcome BingxPrivateHandler::handle_binary(std::string_view frame, const std::string& account_id,
                                                       Shared<EngineState>& state) {
    auto text = impl_->gzip.decode(frame);
    if (!text) {
        // A frame that cannot be unpacked is dropped alone; the empty outcome lets the connection
        // go on.
        log::warn(kBingxLogTarget, "BingX private WS gzip decode failed: {}", text.error());
        return {};
    }
    // Goes through handle_text so that a ping in a compressed frame is answered too.
    BingxPrivateOutcome outcome = handle_text(*text, account_id, state);
    if (outcome.listen_key_expired)
        log::warn(kBingxLogTarget, "BingX private WS: listenKey expired, reconnecting (account {})", account_id);
    return outcome;
}

}  // namespace tolvek
