// The monitors' endpoints: the edge-monitor settings (which also start and stop the monitor task)
// and its alert list for the pages' banner; the asset report's settings and its test send; and the
// profit-calculation mode of the trade history.
#pragma once

#include "app_state.hpp"
#include "config/edge_monitor.hpp"
#include "http/router.hpp"
#include "net/http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek {

// The ten public settings keys, at every level in ascending byte order; a condition's value with
// a fraction (5 as 5.0); the legacy thresholds left out.
std::string edge_monitor_settings_json(const EdgeMonitorConfig& config);

// What a PUT changes before storing: 0 for either interval becomes 1; muted tokens trimmed of
// white space and upper-cased, empty ones dropped.
void normalize_edge_monitor_settings(EdgeMonitorConfig& config);

// The alert file as the pages get it: its JSON re-written compactly with keys in byte order, or
// {"alerts":[],"timestamp":0} when it is missing, unreadable, not JSON, a link, not a regular file,
// not owned by this process's user, or larger than a sane bound.
std::string edge_alerts_answer(const std::filesystem::path& path);

// GET /api/edge-monitor/settings.
net::HttpResponse get_edge_monitor_settings(AppState& state);

// PUT /api/edge-monitor/settings: replaces the settings, then starts a monitor on the executor
// when `enabled` and none runs ("[edge-monitor] Started"), or stops the running one when not
// ("[edge-monitor] Stopped"), then writes the configuration back. 200 with an empty body, also
// when the file could not be written (the write-back logs that); a refused body changes nothing:
// besides the body reader's refusals, 400 {"error":"<key>: no such setting"} for a key that the
// settings, a rule or a condition do not have, and 400 for a webhook address that
// net::check_webhook_url refuses or a number that does not fit.
net::HttpResponse put_edge_monitor_settings(AppState& state, const net::ServerRequest& request,
                                            const boost::asio::any_io_executor& executor);

// GET /api/edge-alerts: the empty answer while web notification is off, else the alert file's.
net::HttpResponse get_edge_alerts(AppState& state);

// GET /api/asset-notify/settings: "enabled", "groups" (each "accounts", "id", "name"), "webhook_url".
net::HttpResponse get_asset_notify_settings(AppState& state);

// PUT /api/asset-notify/settings: applies "enabled", "webhook_url" and "groups" each when present,
// then writes the configuration back; 200 with an empty body. 400 {"error":"<field>: <why>"} and
// nothing changed for a body that is not an object, a member of the wrong type (a group is an
// object with texts "id" and "name" and an array of texts "accounts") or a webhook address that
// net::check_webhook_url refuses.
net::HttpResponse put_asset_notify_settings(AppState& state, const net::ServerRequest& request);

// POST /api/asset-notify/test: starts a forced report on the executor and answers {"ok":true} at once.
net::HttpResponse post_asset_notify_test(const AppStateHandle& state, const boost::asio::any_io_executor& executor);

// GET /api/settings/pnl-calc-mode: {"mode": the file's pnl_calc_mode}.
net::HttpResponse get_pnl_calc_mode();

// PUT /api/settings/pnl-calc-mode: the body's "mode", "all" or "hedged" (anything else, or no
// "mode", is 400 {"error":"mode: must be \"all\" or \"hedged\""}); loads, changes and saves the
// file under the configuration write-back lock. 200 with an empty body; 500
// {"error":"設定ファイルの保存に失敗しました"} when the file could not be written (the mode lives only there).
net::HttpResponse put_pnl_calc_mode(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
