#include "api/position_mode.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "bitget/rest.hpp"
#include "bybit/rest.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "net/async.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace tolvek {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvek_server::position_mode";

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// positionIdx as an integer, or a text holding one; anything else 0.
std::int64_t position_idx(const Json& element) {
    const Json* idx = member(element, "positionIdx");
    if (idx == nullptr) return 0;
    if (idx->is_number_integer()) return idx->get<std::int64_t>();
    if (idx->is_string()) {
        const std::string& text = idx->get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return value;
    }
    return 0;
}

struct AccountToCheck {
    std::string id;
    std::string exchange;
    AccountCredentials credentials;
};

asio::awaitable<PositionModeOutcome> check_bingx(net::HttpClient client, std::string api_key, std::string secret) {
    const QueryParams no_params;
    auto request = build_bingx_signed_request(net::HttpMethod::Get, bingx_rest_base(),
                                              "/openApi/swap/v1/positionSide/dual", no_params, api_key, secret);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await client.send(std::move(*request));
    if (!answer) co_return std::unexpected(answer.error());
    auto body = decode_bingx_body(answer->body);
    if (!body) co_return std::unexpected(body.error());
    co_return read_bingx_dual_side(*body);
}

}  // namespace

std::string position_mode_warning(std::string_view display_name) {
    return fmt::format(
        "{} は hedge mode で運用中です。Tolvek は one-way mode "
        "前提なので、発注ロジックが正しく動きません。取引所側で one-way mode に切り替えてください。",
        display_name);
}

PositionModeOutcome read_bitget_hold_mode(const Json& answer) {
    const Json* data = member(answer, "data");
    const Json* mode = data == nullptr ? nullptr : member(*data, "holdMode");
    if (mode == nullptr || !mode->is_string())
        return std::unexpected(std::string("Bitget UTA account/settings: missing holdMode"));
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "one_way_mode") return PositionMode::one_way;
    if (text == "hedge_mode") return PositionMode::hedge;
    return PositionMode::undetermined;
}

PositionModeOutcome read_bybit_position_mode(const Json& answer) {
    const Json* result = member(answer, "result");
    const Json* list = result == nullptr ? nullptr : member(*result, "list");
    if (list == nullptr || !list->is_array() || list->empty()) return PositionMode::undetermined;
    for (const Json& element : *list) {
        const std::int64_t idx = position_idx(element);
        if (idx == 1 || idx == 2) return PositionMode::hedge;
    }
    return PositionMode::one_way;
}

PositionModeOutcome read_dual_side_position(const Json& holder, std::string_view missing_error) {
    const Json* dual = member(holder, "dualSidePosition");
    if (dual != nullptr && dual->is_boolean()) return dual->get<bool>() ? PositionMode::hedge : PositionMode::one_way;
    if (dual != nullptr && dual->is_string())
        return ascii_iequals(dual->get_ref<const std::string&>(), "true") ? PositionMode::hedge : PositionMode::one_way;
    return std::unexpected(std::string(missing_error));
}

PositionModeOutcome read_okx_pos_mode(const Json& answer) {
    const Json* data = member(answer, "data");
    const Json* mode =
        data != nullptr && data->is_array() && !data->empty() ? member(data->front(), "posMode") : nullptr;
    if (mode == nullptr || !mode->is_string())
        return std::unexpected(std::string("OKX account/config: missing posMode"));
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "net_mode") return PositionMode::one_way;
    if (text == "long_short_mode") return PositionMode::hedge;
    return PositionMode::undetermined;
}

PositionModeOutcome read_bingx_dual_side(const Json& answer) {
    if (auto checked = check_bingx_response(answer, "positionSide/dual"); !checked)
        return std::unexpected(checked.error());
    constexpr std::string_view kMissing = "BingX positionSide/dual: missing dualSidePosition";
    const Json* data = member(answer, "data");
    if (data == nullptr) return std::unexpected(std::string(kMissing));
    return read_dual_side_position(*data, kMissing);
}

asio::awaitable<PositionModeOutcome> check_position_mode(net::HttpClient client, ExchangeType venue,
                                                         AccountCredentials account) {
    // Every argument of the calls below is a named local: g++ 12 destroys temporaries built inside a
    // co_await expression twice.
    std::string api_key = credential_field(account, "api_key");
    std::string secret = credential_field(account, "secret_key");
    std::string passphrase = credential_field(account, "passphrase");
    std::string no_query;
    if (venue == ExchangeType::BitgetUta) {
        std::string url = bitget_rest_base() + "/api/v3/account/settings";
        auto answer = co_await bitget_signed_get(client, std::move(url), std::move(no_query), std::move(api_key),
                                                 std::move(secret), std::move(passphrase));
        if (!answer) co_return std::unexpected(answer.error());
        co_return read_bitget_hold_mode(*answer);
    }
    if (venue == ExchangeType::Bybit) {
        std::string path = "/v5/position/list";
        std::string query = "category=linear&settleCoin=USDT";
        auto answer =
            co_await bybit_signed_get(client, std::move(path), std::move(query), std::move(api_key), std::move(secret));
        if (!answer) co_return std::unexpected(answer.error());
        co_return read_bybit_position_mode(*answer);
    }
    if (venue == ExchangeType::BinancePerp || venue == ExchangeType::BinancePm) {
        const bool pm = venue == ExchangeType::BinancePm;
        std::string base = pm ? binance_pm_rest_base() : binance_usdm_rest_base();
        std::string path = pm ? "/papi/v1/um/positionSide/dual" : "/fapi/v1/positionSide/dual";
        auto answer = co_await binance_signed_get(client, std::move(base), std::move(path), std::move(no_query),
                                                  std::move(api_key), std::move(secret));
        if (!answer) co_return std::unexpected(answer.error());
        co_return read_dual_side_position(*answer, pm ? "BinancePM positionSide/dual: missing dualSidePosition"
                                                      : "Binance positionSide/dual: missing dualSidePosition");
    }
    if (venue == ExchangeType::Okx) {
        std::string path = "/api/v5/account/config";
        auto answer = co_await okx_signed_get(client, std::move(api_key), std::move(secret), std::move(passphrase),
                                              std::move(path), std::move(no_query));
        if (!answer) co_return std::unexpected(answer.error());
        co_return read_okx_pos_mode(*answer);
    }
    if (venue == ExchangeType::BingX) co_return co_await check_bingx(client, std::move(api_key), std::move(secret));
    co_return PositionMode::undetermined;
}

asio::awaitable<void> run_position_mode_pass(AppStateHandle state, std::stop_token stop) {
    std::vector<AccountToCheck> accounts;
    {
        auto s = state->engine.state->lock();
        for (const auto& [id, account] : s->credentials.accounts) accounts.push_back({id, account.exchange, account});
    }
    for (AccountToCheck& account : accounts) {
        if (stop.stop_requested()) co_return;
        const auto venue = ExchangeType::from_id(account.exchange);
        if (!venue) continue;
        const std::string_view name = venue->display_name();
        const PositionModeOutcome outcome =
            co_await check_position_mode(state->http_client, *venue, std::move(account.credentials));
        // A pass left running after the stop writes nothing.
        if (stop.stop_requested()) co_return;
        if (!outcome) {
            log::debug(kTarget, "[position-mode] {} ({}) check failed: {}", name, account.id, outcome.error());
            continue;
        }
        {
            auto s = state->engine.state->lock();
            if (*outcome == PositionMode::hedge)
                s->position_mode_warnings[account.id] = position_mode_warning(name);
            else
                s->position_mode_warnings.erase(account.id);
        }
        if (*outcome == PositionMode::hedge)
            log::warn(kTarget, "[position-mode] {} ({}): hedge mode detected", name, account.id);
        else if (*outcome == PositionMode::one_way)
            log::debug(kTarget, "[position-mode] {} ({}): one-way mode OK", name, account.id);
    }
}

asio::awaitable<void> run_position_mode_checker(AppStateHandle state, std::stop_token stop) {
    if (!co_await net::sleep_for(kPositionModeFirstDelay.get(), stop)) co_return;
    JobPass pass = [state, stop] { return run_position_mode_pass(state, stop); };
    std::string name = "position-mode checker";
    const JobPacing pacing = JobPacing::fixed_rate(kPositionModeInterval.get());
    co_await run_paced_job(std::move(name), pacing, stop, std::move(pass));
}

}  // namespace tolvek
