#include "grvt/account.hpp"

#include "base/clock.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/fills.hpp"
#include "grvt/rest.hpp"
#include "json/accessors.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

bool is_text(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The first key when it holds a text, else the second (each read as a text number).
double text_number_or(const Json& object, std::string_view key, std::string_view fallback) {
    return json_str_f64(object, is_text(object, key) ? key : fallback);
}

const Json* array_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string grvt_account_summary_body(std::string_view sub_account_id) {
    return Json{{"sub_account_id", std::string(sub_account_id)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AccountSnapshot parse_grvt_account_summary(const Json& answer, std::uint64_t now) {
    AccountSnapshot snapshot;
    static const Json kEmpty = Json::object();
    const Json* result = &kEmpty;
    if (answer.is_object())
        if (auto it = answer.find("result"); it != answer.end() && it->is_object()) result = &*it;

    if (const Json* spot = array_member(*result, "spot_balances")) {
        for (const Json& element : *spot) {
            const double amount = json_str_f64(element, "balance");
            if (std::fabs(amount) < kGrvtDustThreshold) continue;
            snapshot.balances.push_back(BalanceEntry{text_member(element, "currency"), amount, amount, 0.0});
        }
    }

    const double total = json_str_f64(*result, "total_equity");
    if (std::fabs(total) > kGrvtDustThreshold) {
        std::string settle = is_text(*result, "settle_currency") ? text_member(*result, "settle_currency") : "USDT";
        const double available = json_str_f64(*result, "available_balance");
        const double unrealized = json_str_f64(*result, "unrealized_pnl");
        auto it = std::find_if(snapshot.balances.begin(), snapshot.balances.end(),
                               [&](const BalanceEntry& b) { return b.currency == settle; });
        if (it != snapshot.balances.end()) {
            // The settlement account's figures replace the spot amount of that currency.
            it->equity = total;
            it->available = available;
            it->unrealized_pnl = unrealized;
        } else {
            snapshot.balances.push_back(BalanceEntry{std::move(settle), total, available, unrealized});
        }
    }

    if (const Json* positions = array_member(*result, "positions")) {
        for (const Json& p : *positions) {
            const double amount = json_str_f64(p, "size");
            if (std::fabs(amount) < kGrvtDustThreshold) continue;
            PositionEntry entry;
            entry.symbol = text_member(p, "instrument");
            entry.side = amount > 0.0 ? "long" : "short";
            entry.margin_mode = "crossed";
            entry.size = std::fabs(amount);
            entry.entry_price = json_str_f64(p, "entry_price");
            entry.unrealized_pnl = json_str_f64(p, "unrealized_pnl");
            // The realised profit without the funding payments.
            entry.realized_pnl = text_number_or(p, "realized_pnl", "rp") -
                                 text_number_or(p, "cumulative_realized_funding_payment", "cr");
            entry.leverage = json_str_f64(p, "leverage");
            entry.liquidation_price = json_str_f64(p, "liquidation_price");
            entry.updated_ms = now;
            snapshot.positions.push_back(std::move(entry));
        }
    }
    return snapshot;
}

std::string grvt_account_summary_status_error(int status, std::string_view body) {
    if (status == 401 || status == 403) return fmt::format("GRVT account_summary: {} Unauthorized", status);
    return fmt::format("GRVT account_summary: HTTP {} \u2014 {}", status, utf8_cut(body, kGrvtErrorBodyBytes));
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_grvt_account_summary(
    net::HttpClient client, std::string sub_account_id, std::string session) {
    net::HttpRequest request =
        build_grvt_private_post(net::endpoints::base(kGrvtTradesEndpoint), kGrvtAccountSummaryPath,
                                grvt_account_summary_body(sub_account_id), session);
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    record_grvt_rate_limit(kGrvtAccountSummaryRateKey, answer->headers);
    if (!answer->ok()) co_return std::unexpected(grvt_account_summary_status_error(answer->status, answer->body));
    auto body = decode_grvt_body(answer->body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_grvt_account_summary(*body, now_ms());
}

}  // namespace tolvek
