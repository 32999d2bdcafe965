#include "grvt/fills.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/rest.hpp"
#include "json/accessors.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kRawLogBytes = 500;
constexpr std::size_t kParseErrorBodyBytes = 200;

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& value, std::string_view name) {
    static const Json kNull;
    if (!value.is_object()) return kNull;
    auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

// The first element of a list of numeric texts; 0 otherwise.
double first_text_number(const Json& list) {
    if (!list.is_array() || list.empty() || !list.front().is_string()) return 0.0;
    return parse_f64_decimal(list.front().get_ref<const std::string&>()).value_or(0.0);
}

bool finished(std::string_view status) {
    return status == "FILLED" || status == "IOC_CANCEL" || status == "MARKET_CANCEL";
}

// The parser's own message on failure.
std::expected<Json, std::string> parse(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

FillSummary from_order_state(const GrvtOrderState& state) {
    return FillSummary{"USDT", state.avg_fill_price, state.traded_size, 0.0};
}

}  // namespace

net::HttpRequest build_grvt_private_post(std::string_view base, std::string_view path, std::string body,
                                         std::string_view session) {
    net::HttpHeaders headers;
    headers.add("Cookie", grvt_cookie_header(session));
    return net::HttpRequest::post_json(fmt::format("{}{}", base, path), std::move(body), std::move(headers));
}

std::string grvt_order_query_by_client_id(std::string_view client_order_id, std::string_view sub_account_id) {
    return dump(
        Json{{"client_order_id", std::string(client_order_id)}, {"sub_account_id", std::string(sub_account_id)}});
}

std::string grvt_order_query_by_id(std::string_view order_id, std::string_view sub_account_id) {
    return dump(Json{{"order_id", std::string(order_id)}, {"sub_account_id", std::string(sub_account_id)}});
}

std::string grvt_fill_history_query(std::uint64_t end_ns, std::string_view sub_account_id) {
    const std::uint64_t start_ns = end_ns >= kGrvtFillWindowNs ? end_ns - kGrvtFillWindowNs : 0;
    return dump(Json{{"end_time", fmt::format("{}", end_ns)},
                     {"limit", kGrvtFillPageLimit},
                     {"start_time", fmt::format("{}", start_ns)},
                     {"sub_account_id", std::string(sub_account_id)}});
}

GrvtOrderState read_grvt_order_state(const Json& answer) {
    GrvtOrderState out;
    const Json& result = member(answer, "result");
    const Json& state = member(result, "state");
    if (const Json& status = member(state, "status"); status.is_string()) out.status = status.get<std::string>();
    out.traded_size = first_text_number(member(state, "traded_size"));
    out.avg_fill_price = first_text_number(member(state, "avg_fill_price"));
    if (const Json& id = member(result, "order_id"); id.is_string()) out.order_id = id.get<std::string>();
    return out;
}

bool grvt_order_id_unassigned(std::string_view order_id) noexcept {
    return order_id.empty() || order_id == "0x00" || order_id == "0";
}

std::optional<FillSummary> sum_grvt_fills(const Json& answer, std::string_view order_id) {
    const Json& fills = member(answer, "result");
    if (!fills.is_array()) return std::nullopt;
    double notional = 0.0;
    double quantity = 0.0;
    double fees = 0.0;
    for (const Json& fill : fills) {
        const Json& id = member(fill, "order_id");
        if (!id.is_string() || id.get_ref<const std::string&>() != order_id) continue;
        const double size = json_str_f64(fill, "size");
        notional += size * json_str_f64(fill, "price");
        quantity += size;
        fees += json_str_f64(fill, "fee");
    }
    if (!(quantity > 0.0)) return std::nullopt;
    return FillSummary{"USDT", notional / quantity, quantity, std::fabs(fees)};
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_grvt_order_fills(net::HttpClient client,
                                                                                       std::string order_ref,
                                                                                       std::string sub_account_id,
                                                                                       std::string session) {
    const std::string base = net::endpoints::base(kGrvtTradesEndpoint);
    std::string order_id = order_ref;

    if (order_ref.starts_with(kGrvtClientOrderPrefix)) {
        const std::string client_order_id = order_ref.substr(kGrvtClientOrderPrefix.size());
        log::info(kGrvtLogTarget, "Grvt GetOrder: coid={} sub_account_id={} cookie_len={}", client_order_id,
                  sub_account_id, session.size());
        net::HttpRequest request = build_grvt_private_post(
            base, kGrvtOrderPath, grvt_order_query_by_client_id(client_order_id, sub_account_id), session);
        net::HttpResult answer = co_await client.send(std::move(request));
        if (!answer) co_return std::unexpected(answer.error());
        record_grvt_rate_limit(kGrvtOrderRateKey, answer->headers);
        log::info(kGrvtLogTarget, "Grvt GetOrder raw response: {}", utf8_cut(answer->body, kRawLogBytes));

        auto document = parse(answer->body);
        if (!document) {
            co_return std::unexpected(fmt::format("Grvt GetOrder JSON parse error: {} body: {}", document.error(),
                                                  utf8_cut(answer->body, kParseErrorBodyBytes)));
        }
        log::info(kGrvtLogTarget, "Grvt GetOrder response: {}", dump(*document));

        const GrvtOrderState state = read_grvt_order_state(*document);
        // An unfinished order counts only once part of it traded.
        if (!finished(state.status) && !(state.traded_size > 0.0)) {
            co_return std::unexpected(fmt::format("Grvt order not yet filled (status={})", state.status));
        }
        if (grvt_order_id_unassigned(state.order_id)) {
            if (state.avg_fill_price > 0.0 && state.traded_size > 0.0) {
                log::warn(kGrvtLogTarget, "Grvt: order_id still 0x00, using Get Order state (fee=0)");
                co_return from_order_state(state);
            }
            co_return std::unexpected(std::string("Grvt order_id not yet assigned"));
        }
        order_id = state.order_id;
    }

    const std::uint64_t end_ns = grvt_now_ns().value_or(0);
    net::HttpRequest history_request =
        build_grvt_private_post(base, kGrvtFillHistoryPath, grvt_fill_history_query(end_ns, sub_account_id), session);
    net::HttpResult history = co_await client.send(std::move(history_request));
    if (!history) co_return std::unexpected(history.error());
    record_grvt_rate_limit(kGrvtFillHistoryRateKey, history->headers);
    log::info(kGrvtLogTarget, "Grvt fill_history raw response (first 500): {}", utf8_cut(history->body, kRawLogBytes));

    auto fills = parse(history->body);
    if (!fills) co_return std::unexpected(fmt::format("Grvt fill_history JSON parse error: {}", fills.error()));
    if (auto summary = sum_grvt_fills(*fills, order_id)) co_return *summary;

    log::warn(kGrvtLogTarget, "Grvt fill_history: no matching fills for order_id={}. Using GetOrder data (fee=0)",
              order_id);
    net::HttpRequest fallback_request =
        build_grvt_private_post(base, kGrvtOrderPath, grvt_order_query_by_id(order_id, sub_account_id), session);
    net::HttpResult fallback = co_await client.send(std::move(fallback_request));
    if (!fallback) co_return std::unexpected(fallback.error());
    auto document = decode_grvt_body(fallback->body);
    if (!document) co_return std::unexpected(document.error());
    co_return from_order_state(read_grvt_order_state(*document));
}

}  // namespace tolvek
