/*
 * Turns one order leg into signed CoinW requests. An opening leg fetches the contract rules,
 * converts coins into whole contracts and posts a single order body. A reduce-only leg fetches the
 * position rows, works out its close steps from that one answer, then sends them one after another
 * and stops at the first failure. The counting, planning and body functions do no network work, so
 * the two coroutines only put them in sequence around the requests. Failures travel back as the
 * error text of the response.
 */
#include "coinw/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "coinw/market.hpp"
#include "coinw/rest.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// A value that is not a text becomes an empty text, so such a direction matches neither side,
// while a row without a text status still counts as not closed.
std::string lower_text(const Json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    ascii_lower_in_place(text);
    return text;
}

// A double as a signed 64-bit integer: NaN 0, out of range the nearest end.
std::int64_t saturating_i64(double value) {
    // NaN has to go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    // The cast drops any fraction, but callers pass results of floor or ceil, so nothing is lost
    // here.
    return static_cast<std::int64_t>(value);
}

// A position id: a JSON integer within the signed range, or a text holding one.
std::optional<std::int64_t> position_id(const Json& value) {
    // The unsigned case comes first because is_number_integer is also true for unsigned numbers;
    // without this branch an id above the signed range would be converted instead of refused.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(id);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) return parse_coinw_i64_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Closes already carried out are not undone when a later one fails, so the log keeps a record of
// them; an empty list logs nothing.
void warn_closed_before_failure(const std::vector<CoinwCloseStep>& executed) {
    for (const auto& step : executed)
        log::warn(kCoinwLogTarget, "CoinW reduce-only: closed id={} closeNum={} before failure", step.position_id,
                  plain_decimal(step.close_num));
}

// The symbol is passed on as given: the contract read names it the same way as the cache key.
boost::asio::awaitable<OrderResponse> open_position(std::string symbol, std::string instrument, std::string margin_mode,
                                                    std::string api_key, std::string secret_key, double size,
                                                    EngineStateHandle engine, net::HttpClient client, bool is_buy) {
    // The client is not moved here because the order request below still needs it; engine and
    // symbol have no later use.
    auto rules = co_await fetch_coinw_contract_sizes(std::move(engine), std::move(symbol), client);
    if (!rules) co_return std::unexpected(rules.error());
    const double lot = rules->contract_size;
    // Written as a negated comparison so that NaN is refused too. A zero lot would make the
    // division infinite and the contract count the largest integer.
    if (!(lot > 0)) {
        co_return std::unexpected(
            fmt::format("CoinW {}: instrument.oneLotSize is not positive (got {})", instrument, plain_decimal(lot)));
    }
    // For example, a size of 1.75 at a lot of 0.5 gives 3.5, cut down to 3 contracts. A size of
    // 0.25 gives 0, which is refused below because the minimum is at least 1; negative and NaN
    // sizes end the same way.
    const std::int64_t contracts = coinw_contract_count(size, lot);
    const std::int64_t minimum = coinw_min_contract_count(rules->min_contracts);
    if (contracts < minimum) {
        co_return std::unexpected(
            fmt::format("CoinW {}: requested base size {} -> {} contracts is below min {} contracts (oneLotSize={})",
                        instrument, plain_decimal(size), contracts, minimum, plain_decimal(lot)));
    }
    std::string body = coinw_open_body_text(instrument, is_buy, margin_mode, contracts);
    co_return co_await coinw_signed_send(std::move(client), net::HttpMethod::Post, std::string(kCoinwOrderPath),
                                         std::move(body), std::move(api_key), std::move(secret_key));
}

boost::asio::awaitable<OrderResponse> close_positions(std::string instrument, std::string api_key,
                                                      std::string secret_key, double size, net::HttpClient client,
                                                      bool is_buy) {
    QueryParams query = {{"instrument", instrument}};
    // Client and keys are passed without a move, as each close request in the loop uses them
    // again.
    auto rows =
        co_await coinw_signed_get(client, std::string(kCoinwPositionsPath), std::move(query), api_key, secret_key);
    if (!rows) co_return std::unexpected(rows.error());
    const CoinwClosePlan plan = plan_coinw_closes(*rows, instrument, is_buy, size);

    std::vector<Json> answers;
    std::vector<CoinwCloseStep> executed;
    // Each request is awaited before the next one starts, and a step enters executed only after
    // its answer has succeeded. The failing position is therefore named in the returned error and
    // not in the warnings.
    for (const CoinwCloseStep& step : plan.closes) {
        std::string body = coinw_body_text(build_coinw_close_body(step.position_id, step.close_num));
        auto answer = co_await coinw_signed_send(client, net::HttpMethod::Delete, std::string(kCoinwPositionsPath),
                                                 std::move(body), api_key, secret_key);
        if (!answer) {
            warn_closed_before_failure(executed);
            co_return coinw_close_error_context(std::move(answer), step.position_id);
        }
        answers.push_back(std::move(*answer));
        executed.push_back(step);
    }
    // A plan can hold both closes and an error: if the first row has an id and a later row,
    // reached with size still to cover, has none, the first is closed and the leg then still
    // fails.
    if (plan.error) {
        warn_closed_before_failure(executed);
        co_return std::unexpected(*plan.error);
    }
    co_return coinw_close_answer(std::move(answers));
}

}  // namespace

// Rounding down keeps the order from exceeding the requested size. The contract size must be
// positive, which open_position checks before calling.
std::int64_t coinw_contract_count(double size, double contract_size) {
    return saturating_i64(std::floor(size / contract_size));
}

std::int64_t coinw_min_contract_count(double min_contracts) {
    // A minimum of 2.3 becomes 3 and 0.5 becomes 1; zero, negative and NaN values fail the test
    // and fall to 1.
    if (min_contracts > 0) return saturating_i64(std::ceil(min_contracts));
    return 1;
}

std::string coinw_open_body_text(std::string_view instrument, bool is_buy, std::string_view margin_mode,
                                 std::int64_t contracts) {
    const int position_model = margin_mode == "isolated" ? 0 : 1;
    // This branch and the writer below must give the same members, types and key order, so a
    // change to one belongs in the other. The JSON library sorts keys itself; the writer emits
    // them in the order they are called.
    if (!is_valid_utf8(instrument)) {
        // The JSON library's replacement of bytes that are no UTF-8, as in every other CoinW body.
        Json body = Json::object();
        body["direction"] = is_buy ? "long" : "short";
        body["instrument"] = instrument;
        body["leverage"] = kCoinwOrderLeverage;
        body["positionModel"] = position_model;
        body["positionType"] = "execute";
        body["quantity"] = std::to_string(contracts);
        body["quantityUnit"] = 1;
        return coinw_body_text(body);
    }
    // A signed 64-bit number takes at most 20 characters, so the conversion cannot run out of
    // room. It writes no terminator, hence the length taken from written.ptr.
    char digits[24];
    const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), contracts);
    json::Writer w;
    w.reserve(128 + instrument.size());
    w.begin_object();
    w.key("direction");
    w.string_value(is_buy ? "long" : "short");
    w.key("instrument");
    w.string_value(instrument);
    w.key("leverage");
    w.int_value(kCoinwOrderLeverage);
    w.key("positionModel");
    w.int_value(position_model);
    w.key("positionType");
    w.string_value("execute");
    w.key("quantity");
    w.string_value(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    w.key("quantityUnit");
    w.int_value(1);
    w.end_object();
    return w.take();
}

// closeNum goes out as a JSON number, unlike the quantity of an opening order, which is a text.
Json build_coinw_close_body(std::int64_t position_id, double close_num) {
    Json body = Json::object();
    body["closeNum"] = close_num;
    body["id"] = position_id;
    body["positionType"] = "execute";
    return body;
}

CoinwClosePlan plan_coinw_closes(const Json& positions_answer, std::string_view instrument, bool is_buy, double size) {
    CoinwClosePlan plan;
    const std::string_view wanted = is_buy ? "short" : "long";
    // Pointers into the caller's answer, so no row is copied; they are used only during this call.
    std::vector<const Json*> kept;
    if (const Json& data = coinw_member(positions_answer, "data"); data.is_array()) {
        for (const Json& row : data)
            if (lower_text(coinw_member(row, "direction")) == wanted &&
                lower_text(coinw_member(row, "status")) != "close")
                kept.push_back(&row);
    }
    if (kept.empty()) {
        plan.error = fmt::format("CoinW reduce-only: no open {} position found for {}", wanted, instrument);
        return plan;
    }

    // Zero means close everything, and negative or NaN sizes are turned into it as well.
    double remaining = size > 0 ? size : 0.0;
    for (const Json* row : kept) {
        // The id is checked before the amounts, so a row without a usable id ends the plan even if
        // it holds nothing to close.
        const auto id = position_id(coinw_member(*row, "id"));
        if (!id) {
            plan.error = "CoinW reduce-only: missing position id";
            return plan;
        }
        const double pieces = coinw_f64(*row, "currentPiece");
        const double base = coinw_f64(*row, "baseSize");
        // Skips rows with zero, negative or NaN amounts, which also keeps the division below from
        // dividing by zero.
        if (!(pieces > 0) || !(base > 0)) continue;
        const double per_contract = base / pieces;
        double close_num = pieces;
        // Example: 10 contracts over 5 coins are 0.5 coins each. A size of 1.75 takes floor(3.5) =
        // 3 contracts and leaves 0.25; a next row at the same ratio has floor(0.5) = 0, so it
        // closes 1 contract, and the remainder is clamped to 0.
        if (remaining > 0 && per_contract > 0) {
            const double whole = std::floor(remaining / per_contract);
            close_num = whole > 0 ? std::min(whole, pieces) : 1.0;
        }
        plan.closes.push_back(CoinwCloseStep{*id, close_num});
        if (remaining > 0) {
            remaining = std::max(remaining - close_num * per_contract, 0.0);
            // This stop is essential: with remaining at 0 the next row would be treated as in the
            // close-everything case and closed in full.
            if (remaining == 0) break;
        }
    }
    // Reached with no steps when every matching row was skipped for its amounts. Rows that cover
    // less than the size are not an error.
    if (plan.closes.empty()) plan.error = "CoinW reduce-only: no closable position found";
    return plan;
}

std::expected<Json, std::string> coinw_close_error_context(std::expected<Json, std::string> result,
                                                           std::int64_t position_id) {
    if (result) return result;
    return std::unexpected(fmt::format("CoinW close position failed: id={}: {}", position_id, result.error()));
}

// data is an array even for a single close, so the caller sees one shape however many requests
// were sent.
Json coinw_close_answer(std::vector<Json> answers) {
    Json answer = Json::object();
    answer["code"] = 0;
    answer["data"] = Json(std::move(answers));
    answer["msg"] = "";
    return answer;
}

boost::asio::awaitable<OrderResponse> place_coinw_order(std::string symbol, std::string margin_mode,
                                                        std::string api_key, std::string secret_key, double size,
                                                        EngineStateHandle engine, net::HttpClient client, bool is_buy,
                                                        bool reduce_only) {
    // Derived before the branches because the opening one moves symbol away; that branch needs
    // both, the symbol for the contract rules and the instrument for the body and error texts.
    std::string instrument = coinw_instrument_name(symbol);
    // Closing uses neither the margin mode nor the engine state; it works from the positions
    // answer alone.
    if (reduce_only) {
        co_return co_await close_positions(std::move(instrument), std::move(api_key), std::move(secret_key), size,
                                           std::move(client), is_buy);
    }
    co_return co_await open_position(std::move(symbol), std::move(instrument), std::move(margin_mode),
                                     std::move(api_key), std::move(secret_key), size, std::move(engine),
                                     std::move(client), is_buy);
}

}  // namespace tolvek
