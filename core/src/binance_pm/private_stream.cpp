#include "binance_pm/private_stream.hpp"

#include "binance_common/rest.hpp"
#include "binance_common/user_stream.hpp"
#include "binance_pm/user_stream.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::binance_pm";

}  // namespace

BinancePmUserEvent apply_binance_pm_user_frame(std::string_view frame, const std::string& account_id,
                                               Shared<EngineState>& state) {
    // These events are rare (a few per order): the handlers read the whole event as a document.
    const nlohmann::json event = nlohmann::json::parse(frame, nullptr, false);
    if (!event.is_object()) return BinancePmUserEvent::Ignored;
    auto type = event.find("e");
    if (type == event.end() || !type->is_string()) return BinancePmUserEvent::Ignored;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "ACCOUNT_UPDATE") {
        apply_binance_pm_account_update(state, account_id, event);
        return BinancePmUserEvent::AccountUpdate;
    }
    if (name == "outboundAccountPosition") {
        apply_binance_pm_balance_update(state, account_id, event);
        return BinancePmUserEvent::BalanceUpdate;
    }
    if (name == "listenKeyExpired") return BinancePmUserEvent::ListenKeyExpired;
    return BinancePmUserEvent::Ignored;
}

boost::asio::awaitable<std::expected<void, std::string>> run_binance_pm_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> engine,
    std::stop_token stop) {
    (void)secret;  // the listen key is asked with the API key alone
    BinanceUserStreamPlan plan;
    plan.rest_base = binance_pm_rest_base();
    plan.listen_key_path = std::string(kBinancePmListenKeyPath);
    plan.stream_path = std::string(kBinancePmUserStreamPath);
    plan.log_target = kLog;
    plan.label = "BinancePM private WS";
    plan.no_key_error = "BinancePM: failed to get listenKey";
    plan.on_text = [account_id, engine](std::string_view text) {
        return apply_binance_pm_user_frame(text, account_id, *engine) == BinancePmUserEvent::ListenKeyExpired
                   ? BinanceUserFrame::ListenKeyExpired
                   : BinanceUserFrame::Continue;
    };
    co_return co_await run_binance_user_stream(std::move(plan), std::move(account_id), std::move(api_key), stop);
}

}  // namespace tolvek
