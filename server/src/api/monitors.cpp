/*
 * Answers the requests that read and change the edge-monitor settings, the asset-notification
 * settings and the profit-calculation mode, and serves the alerts the monitor leaves in a file. A
 * change is checked in full before anything is stored, so a refused request leaves the settings as
 * they were. The two settings records live in memory under locks of their own and are then written
 * back through persist_config; the mode is loaded from and saved to the configuration directly,
 * and a failed save is reported to the caller. Saving the edge-monitor settings also starts or
 * stops the monitor task.
 */
#include "api/monitors.hpp"

#include "api/config_writeback.hpp"
#include "api/input_checks.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/app_config.hpp"
#include "edge_monitor/monitor.hpp"
#include "exchange/exchange.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"
#include "json/record_fields.hpp"
#include "json/writer.hpp"
#include "reports/asset_report.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <mutex>
#include <optional>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::monitors";
constexpr std::string_view kEdgeTarget = "tolvek_server::edge_monitor";
// Given when notifications are off and when the alert file cannot be read or holds no JSON, so the
// pages meet an ordinary empty list and not an error.
constexpr std::string_view kEmptyAlerts = R"({"alerts":[],"timestamp":0})";
// The monitor writes one line per alert of a cycle; anything far larger is not its file.
constexpr std::size_t kMaxAlertFileBytes = 16u << 20;

using Awaitable = boost::asio::awaitable<net::HttpResponse>;

// A body read as any JSON value: the JSON body reader's 415 and 400 refusals, nothing else.
std::expected<nlohmann::json, net::HttpResponse> read_json_value(const net::ServerRequest& request) {
    // Judged before the body, so a request with both a wrong type and broken JSON gets the 415.
    if (!is_json_content_type(request.headers))
        return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    auto value = nlohmann::json::parse(request.body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(text_response(400, "Failed to parse the request body as JSON"));
    return value;
}

// The whole file, opened without following a link; none unless it is a regular file of this
// process's user within the size bound.
std::optional<std::string> read_own_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // hanging on a FIFO without a writer, which the regular-file test below then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    // fstat asks about the opened descriptor and not the path, so the file that is tested is the
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxAlertFileBytes) {
        std::string text;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                text.clear();
                break;
            }
            if (n == 0) {
                // Only the end of the file sets the result; a read error or too much text gives
                // none, not a part of the content.
                out = std::move(text);
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            // The file can grow after fstat, so the bound of 16 << 20 = 16777216 bytes is checked
            // again while reading.
            if (text.size() > kMaxAlertFileBytes) break;
        }
    }
    ::close(fd);
    return out;
}

// The first key of an object that the record T does not have, as `path.key`.
template <class T>
std::optional<std::string> unknown_key(const nlohmann::json& object, const std::string& path) {
    // Taken from the record's own field list, so a field added there is accepted here without a
    // change.
    static constexpr auto names = json::detail::field_names<T>();
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : names) known = known || name == key;
        if (!known) return path.empty() ? key : path + "." + key;
    }
    return std::nullopt;
}

// A key that the edge-monitor settings, their rules or the rules' conditions do not have: a PUT
// replaces the whole record, so a misspelt key would silently reset the setting it meant.
std::optional<std::string> unknown_edge_monitor_key(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;  // the array form names no keys
    // The top level is checked first, then each rule and its conditions, and the first unknown key
    // ends the search. A misspelt key in the first condition of the second rule is reported as
    // alert_rules[1].conditions[0] followed by a dot and the key.
    if (auto key = unknown_key<EdgeMonitorConfig>(body, "")) return key;
    const auto rules = body.find("alert_rules");
    if (rules == body.end() || !rules->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const nlohmann::json& rule = (*rules)[i];
        // An entry that is not an object has no keys to compare; its type is a matter for
        // read_json_body, which has run before.
        if (!rule.is_object()) continue;
        const std::string rule_path = fmt::format("alert_rules[{}]", i);
        if (auto key = unknown_key<AlertRule>(rule, rule_path)) return key;
        const auto conditions = rule.find("conditions");
        if (conditions == rule.end() || !conditions->is_array()) continue;
        for (std::size_t k = 0; k < conditions->size(); ++k) {
            const nlohmann::json& condition = (*conditions)[k];
            if (!condition.is_object()) continue;
            if (auto key = unknown_key<AlertCondition>(condition, fmt::format("{}.conditions[{}]", rule_path, k)))
                return key;
        }
    }
    return std::nullopt;
}

// What of an asset-notification change has the wrong type; every key is optional.
InputProblem asset_notify_problem(const nlohmann::json& body) {
    if (!body.is_object()) return std::string("the body must be a JSON object");
    // An absent key passes, but a present one needs its type, so an explicit null is refused.
    if (auto it = body.find("enabled"); it != body.end() && !it->is_boolean())
        return std::string("enabled: must be true or false");
    if (auto it = body.find("webhook_url"); it != body.end()) {
        if (!it->is_string()) return std::string("webhook_url: must be a text");
        if (auto problem = check_webhook("webhook_url", it->get<std::string>())) return problem;
    }
    const auto groups = body.find("groups");
    if (groups == body.end()) return std::nullopt;
    if (!groups->is_array()) return std::string("groups: must be an array");
    for (std::size_t i = 0; i < groups->size(); ++i) {
        const nlohmann::json& group = (*groups)[i];
        if (!group.is_object()) return fmt::format("groups[{}]: must be an object", i);
        // The groups key is optional, yet within a given group the id, the name and the accounts
        // are all required.
        for (const char* key : {"id", "name"}) {
            const auto it = group.find(key);
            if (it == group.end() || !it->is_string()) return fmt::format("groups[{}].{}: must be a text", i, key);
        }
        const auto accounts = group.find("accounts");
        if (accounts == group.end() || !accounts->is_array())
            return fmt::format("groups[{}].accounts: must be an array of account ids", i);
        // The message counts from 0: a number as the second account of the first group gives
        // "groups[0].accounts[1]: must be a text". An empty list passes.
        for (std::size_t k = 0; k < accounts->size(); ++k)
            if (!(*accounts)[k].is_string()) return fmt::format("groups[{}].accounts[{}]: must be a text", i, k);
    }
    return std::nullopt;
}

}  // namespace

// Keys are written in alphabetical order at every level, and a new one belongs in its sorted
// place. A setting missing here would be absent from the answer, and a page that sends the whole
// answer back in a PUT would reset it.
std::string edge_monitor_settings_json(const EdgeMonitorConfig& config) {
    json::Writer w;
    w.begin_object();
    w.key("alert_rules");
    w.begin_array();
    for (const AlertRule& rule : config.alert_rules) {
        w.begin_object();
        w.key("conditions");
        w.begin_array();
        for (const AlertCondition& condition : rule.conditions) {
            w.begin_object();
            w.key("metric");
            w.string_value(json::enum_name(condition.metric));
            w.key("op");
            w.string_value(json::enum_name(condition.op));
            w.key("value");
            w.double_value(condition.value);
            w.end_object();
        }
        w.end_array();
        w.key("enabled");
        w.bool_value(rule.enabled);
        w.key("id");
        w.string_value(rule.id);
        w.key("logic");
        w.string_value(json::enum_name(rule.logic));
        w.key("name");
        w.string_value(rule.name);
        w.end_object();
    }
    w.end_array();
    w.key("base_url");
    w.string_value(config.base_url);
    w.key("check_interval_sec");
    w.uint_value(config.check_interval_sec);
    w.key("enabled");
    w.bool_value(config.enabled);
    w.key("muted_tokens");
    w.begin_array();
    for (const std::string& token : config.muted_tokens) w.string_value(token);
    w.end_array();
    w.key("webhook_url");
    w.string_value(config.webhook_url);
    w.key("webui_notify_enabled");
    w.bool_value(config.webui_notify_enabled);
    w.key("webui_poll_interval_sec");
    w.uint_value(config.webui_poll_interval_sec);
    w.key("webui_sound_enabled");
    w.bool_value(config.webui_sound_enabled);
    w.key("webui_sound_file");
    w.string_value(config.webui_sound_file);
    w.end_object();
    return w.take();
}

// Raises a zero interval to one second and brings the muted tokens into one form: " btc ", "  "
// and "Eth" become "BTC" and "ETH". Order and duplicates are kept.
void normalize_edge_monitor_settings(EdgeMonitorConfig& config) {
    if (config.check_interval_sec == 0) config.check_interval_sec = 1;
    if (config.webui_poll_interval_sec == 0) config.webui_poll_interval_sec = 1;
    std::vector<std::string> tokens;
    for (const std::string& token : config.muted_tokens) {
        // A view into the old list, which is why the upper-case copy is made before that list is
        // replaced below.
        const std::string_view trimmed = trim_unicode_space(token);
        if (!trimmed.empty()) tokens.push_back(to_upper_unicode(trimmed));
    }
    config.muted_tokens = std::move(tokens);
}

// Whatever JSON value the file holds is passed on; its shape is not checked. Parsing and dumping
// again means that a half-written file gives the empty answer and not broken JSON.
std::string edge_alerts_answer(const std::filesystem::path& path) {
    const auto text = read_own_file(path);
    if (!text) return std::string(kEmptyAlerts);
    try {
        const auto value = nlohmann::json::parse(*text, nullptr, false);
        if (value.is_discarded()) return std::string(kEmptyAlerts);
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::string(kEmptyAlerts);
    }
}

net::HttpResponse get_edge_monitor_settings(AppState& state) {
    std::string body;
    {
        auto settings = state.edge_monitor_settings->lock();
        // Turned into text while the lock is held, so the answer cannot mix the settings of two
        // saves.
        body = edge_monitor_settings_json(*settings);
    }
    return json_response(200, std::move(body));
}

net::HttpResponse put_edge_monitor_settings(AppState& state, const net::ServerRequest& request,
                                            const boost::asio::any_io_executor& executor) {
    // The checks run from the form of the request to its values, and each returns before the
    // settings are touched.
    auto config = read_json_body<EdgeMonitorConfig>(request);
    if (!config) return std::move(config.error());
    // The body is parsed a second time because the record holds only the fields it knows and
    // cannot show an unknown key.
    if (auto key = unknown_edge_monitor_key(nlohmann::json::parse(request.body, nullptr, false)))
        return input_refused(fmt::format("{}: no such setting", *key));
    if (auto problem = check_body_numbers(request.body)) return input_refused(*problem);
    if (auto problem = check_webhook("webhook_url", config->webhook_url)) return input_refused(*problem);
    normalize_edge_monitor_settings(*config);
    // Copied now, because the record is moved into the shared settings before the value is needed.
    const bool enabled = config->enabled;
    std::string_view change;
    {
        // Stored and acted on under the task's lock: of two saves at once, the one whose settings
        // stay is also the one that starts or stops the monitor, so it runs exactly when the
        // stored settings say so.
        auto slot = state.edge_monitor_task.lock();
        *state.edge_monitor_settings->lock() = std::move(*config);
        // A task that ended by itself can still sit in the slot; it counts as not running, so the
        // next save with the monitor enabled starts a new one.
        const bool running = slot->has_value() && !(*slot)->finished();
        // A save that leaves the monitor enabled and running does neither: the task was started
        // with the same settings handle that was just stored through.
        if (enabled && !running) {
            *slot = spawn_edge_monitor(executor, state.edge_monitor_settings);
            change = "[edge-monitor] Started";
        } else if (!enabled && running) {
            (*slot)->stop.request_stop();
            // Emptied right after the stop request, so a later save that enables the monitor does
            // not take the stopping task for a running one.
            slot->reset();
            change = "[edge-monitor] Stopped";
        }
    }
    // Empty when the save neither started nor stopped the monitor; logged only after the task's
    // lock is released.
    if (!change.empty()) log::info(kEdgeTarget, "{}", change);
    // A failed write is logged there with its reason; the settings hold in memory all the same.
    (void)persist_config(state);
    return empty_response(200);
}

net::HttpResponse get_edge_alerts(AppState& state) {
    bool notify = false;
    {
        auto settings = state.edge_monitor_settings->lock();
        notify = settings->webui_notify_enabled;
    }
    // With notifications off the alert file is not opened at all, so alerts still lying in it are
    // not shown.
    if (!notify) return json_response(200, std::string(kEmptyAlerts));
    return json_response(200, edge_alerts_answer(edge_alert_file_path()));
}

net::HttpResponse get_asset_notify_settings(AppState& state) {
    // A copy, so that the lock is not held while the answer is written.
    AssetNotifyConfig config;
    {
        auto settings = state.asset_notify_settings->lock();
        config = *settings;
    }
    json::Writer w;
    w.begin_object();
    w.key("enabled");
    w.bool_value(config.enabled);
    w.key("groups");
    w.begin_array();
    for (const AssetNotifyGroup& group : config.groups) {
        w.begin_object();
        w.key("accounts");
        w.begin_array();
        for (const std::string& account : group.accounts) w.string_value(account);
        w.end_array();
        w.key("id");
        w.string_value(group.id);
        w.key("name");
        w.string_value(group.name);
        w.end_object();
    }
    w.end_array();
    w.key("webhook_url");
    w.string_value(config.webhook_url);
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse put_asset_notify_settings(AppState& state, const net::ServerRequest& request) {
    auto body = read_json_value(request);
    if (!body) return std::move(body.error());
    if (auto problem = asset_notify_problem(*body)) return input_refused(*problem);
    {
        auto settings = state.asset_notify_settings->lock();
        // asset_notify_problem has run by now, so the types are known to be right and the lock
        // covers only the change itself.
        apply_asset_notify_change(*settings, *body);
    }
    (void)persist_config(state);
    return empty_response(200);
}

net::HttpResponse post_asset_notify_test(const AppStateHandle& state, const boost::asio::any_io_executor& executor) {
    // The report runs detached: the answer below says only that it was started, and a failed send
    // does not show in it.
    boost::asio::co_spawn(executor, send_asset_report(state, true), boost::asio::detached);
    return json_response(200, SortedObject().add("ok", true).text());
}

net::HttpResponse get_pnl_calc_mode() {
    // Loaded anew for each request, so the answer follows the last successful save.
    return json_response(200, SortedObject().add("mode", load_config().pnl_calc_mode).text());
}

net::HttpResponse put_pnl_calc_mode(AppState& state, const net::ServerRequest& request) {
    auto body = read_json_value(request);
    if (!body) return std::move(body.error());
    // For a body that is not an object this is the end iterator. The tests below run left to
    // right, so the value is looked at only after both have passed.
    const auto given = body->is_object() ? body->find("mode") : body->end();
    if (!body->is_object() || given == body->end() || !given->is_string() ||
        (given->get<std::string>() != "all" && given->get<std::string>() != "hedged"))
        return input_refused("mode: must be \"all\" or \"hedged\"");
    const std::string mode = given->get<std::string>();
    std::expected<void, std::string> saved;
    {
        // Held across the load and the save: another writer under the same lock could otherwise
        // save in between, and its change would be lost.
        std::lock_guard write_back(state.config_write_lock);
        AppConfig config = load_config();
        config.pnl_calc_mode = mode;
        saved = save_config(config);
    }
    // Unlike the settings above, the new mode is kept nowhere else here, so a failed save means
    // the change did not happen and is answered with a 500. The reason goes to the log, not into
    // the answer.
    if (!saved) {
        log::error(kTarget, "Profit-calculation mode save failed: {}", saved.error());
        return json_response(500, SortedObject().add("error", "設定ファイルの保存に失敗しました").text());
    }
    return empty_response(200);
}

}  // namespace tolvek
