// Every JSON body the API accepts, read by the request readers the handlers call: one row per
// body record. A body is answered by a refusal or read whole, and what the handlers write back
// from what they read (the edge-monitor settings answer) is JSON.
#include "api/accounts.hpp"
#include "api/monitors.hpp"
#include "api/order_settings.hpp"
#include "api/orders.hpp"
#include "api/settings.hpp"
#include "api/tabs.hpp"
#include "config/asset_notify.hpp"
#include "config/edge_monitor.hpp"
#include "fuzz_support.hpp"
#include "http/password.hpp"
#include "http/request_readers.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace {

using namespace tolvek;

net::ServerRequest json_request(std::string_view body) {
    net::ServerRequest request;
    request.method = "POST";
    request.headers.add("Content-Type", "application/json");
    request.body = std::string(body);
    request.peer_address = "127.0.0.1";
    return request;
}

void check_refusal(const net::HttpResponse& refusal) {
    FUZZ_CHECK(refusal.status == 400 || refusal.status == 422, std::to_string(refusal.status) + " " + refusal.body);
}

template <class T>
void read_body(std::string_view body) {
    auto value = read_json_body<T>(json_request(body));
    if (!value) check_refusal(value.error());
}

void edge_monitor_settings(std::string_view body) {
    auto value = read_json_body<EdgeMonitorConfig>(json_request(body));
    if (!value) return check_refusal(value.error());
    normalize_edge_monitor_settings(*value);
    const std::string answer = edge_monitor_settings_json(*value);
    FUZZ_CHECK(nlohmann::json::accept(answer), answer);
}

void password(std::string_view body) {
    auto value = read_password_body(json_request(body));
    if (!value) check_refusal(value.error());
}

// The asset-notification settings take any JSON value and apply what of it fits.
void asset_notify(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return;
    AssetNotifyConfig config;
    apply_asset_notify_change(config, value);
}

struct Row {
    std::string_view name;
    void (*run)(std::string_view payload);
};

constexpr std::array kRows{
    Row{"account", read_body<SaveAccountReq>},
    Row{"edge_monitor", edge_monitor_settings},
    Row{"order_setting", read_body<OrderSettingUpdateReq>},
    Row{"order", read_body<OrderReq>},
    Row{"settings", read_body<SettingsReq>},
    Row{"webhook", read_body<WebhookReq>},
    Row{"add_tab", read_body<AddTabReq>},
    Row{"tab_config", read_body<TabConfigReq>},
    Row{"memo", read_body<MemoBody>},
    Row{"password", password},
    Row{"asset_notify", asset_notify},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_named_row(kRows, data, size);
    return 0;
}
