#include "config/app_config.hpp"
#include "config/order_types_file.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/clock.hpp"
#include "base/leak_capture.hpp"
#include "base/log.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_core::config";
namespace fs = std::filesystem;

struct FileText {
    enum class State { absent, unreadable, ok } state = State::absent;
    std::string text;
    std::string problem;  // why an existing file could not be read
};

FileText read_config_text() {
    FileText out;
    std::error_code ec;
    auto status = fs::status(kConfigFileName, ec);
    if (status.type() == fs::file_type::not_found) return out;
    out.state = FileText::State::unreadable;
    if (ec) {
        out.problem = ec.message();
        return out;
    }
    auto bytes = read_whole_file(std::string(kConfigFileName));
    if (!bytes) {
        // Gone between the two looks: as good as never there.
        if (fs::status(kConfigFileName, ec).type() == fs::file_type::not_found) out.state = FileText::State::absent;
        out.problem = bytes.error();
        return out;
    }
    out.text = std::move(*bytes);
    if (!is_valid_utf8(out.text)) {
        out.problem = "stream did not contain valid UTF-8";
        out.text.clear();
        return out;
    }
    out.state = FileText::State::ok;
    return out;
}

// The 0-based position of a field among a record's fields (its place in the array form).
template <typename T>
std::size_t field_position(std::string_view key) {
    static constexpr auto names = json::detail::field_names<T>();
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    return i;
}

// What the text's edge monitor holds of its alert rules: the thresholds of the format before alert
// rules, and whether it has an `alert_rules` member at all (in the object form or the array form
// of either record).
struct RuleSource {
    bool legacy_thresholds = false;
    bool rules_key = false;
};

RuleSource alert_rule_source(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* monitor = nullptr;
    if (doc.is_object()) {
        if (auto it = doc.find("edge_monitor"); it != doc.end()) monitor = &*it;
    } else if (doc.is_array() && doc.size() > field_position<AppConfig>("edge_monitor")) {
        monitor = &doc[field_position<AppConfig>("edge_monitor")];
    }
    RuleSource out;
    if (monitor == nullptr) return out;
    static constexpr std::string_view kLegacy[] = {"threshold_pct", "fr_diff_threshold_pct", "fr_diff_time_window_min"};
    if (monitor->is_object()) {
        for (std::string_view key : kLegacy)
            if (monitor->contains(std::string(key))) out.legacy_thresholds = true;
        out.rules_key = monitor->contains("alert_rules");
    } else if (monitor->is_array()) {
        out.legacy_thresholds = monitor->size() > field_position<EdgeMonitorConfig>(kLegacy[0]);
        out.rules_key = monitor->size() > field_position<EdgeMonitorConfig>("alert_rules");
    }
    return out;
}

struct FileConfig {
    AppConfig config;
    RuleSource rules;
};

// The configuration in the file, or why there is none ("" when the file is absent).
std::expected<FileConfig, std::string> read_config_file() {
    FileText file = read_config_text();
    if (file.state == FileText::State::absent) return std::unexpected(std::string());
    if (file.state == FileText::State::unreadable)
        return std::unexpected(fmt::format("Cannot read {}: {}", kConfigFileName, file.problem));
    auto parsed = json::read<AppConfig>(file.text);
    if (!parsed) return std::unexpected(fmt::format("Cannot parse {}: {}", kConfigFileName, parsed.error().text()));
    return FileConfig{std::move(*parsed), alert_rule_source(file.text)};
}

void add_legacy_tab(AppConfig& c) {
    if (!c.tabs.empty() || (c.token.empty() && c.grvt_symbol.empty())) return;
    TabConfig tab;
    tab.name = c.token;
    tab.token = c.token;
    tab.symbol_a = c.grvt_symbol;
    tab.symbol_b = c.bitget_symbol;
    tab.size1 = c.size1;
    tab.size2 = c.size2;
    tab.threshold1 = c.threshold1;
    tab.threshold2 = c.threshold2;
    tab.max_position_value = c.max_position_value;
    tab.page = "pro";
    c.tabs.push_back(std::move(tab));
}

// `rules`: what the file held of the alert rules. Rules are made only where the file has no rule
// list at all (a fresh install, or a file of the format before rules): an empty list is the
// trader's choice and stays empty. Only a migration of legacy thresholds is announced; a fresh
// install (no file, or none that loads) gets the built-in rules silently.
void repair(AppConfig& c, RuleSource rules) {
    add_legacy_tab(c);
    if (c.pnl_calc_mode.empty()) c.pnl_calc_mode = "all";
    if (c.kucoin_depth_display_count == 0 || c.kucoin_depth_display_count > 50) c.kucoin_depth_display_count = 25;
    if (!rules.rules_key) {
        c.edge_monitor.alert_rules = migrated_alert_rules(c.edge_monitor);
        if (rules.legacy_thresholds)
            log::info(kTarget, "[config] Migrated edge_monitor legacy thresholds to {} alert rules",
                      c.edge_monitor.alert_rules.size());
    }
    fill_unset_fr_history_values(c.fr_history);
}

// Moves a configuration file that does not load out of the way of a save. An error when it exists,
// does not load and cannot be moved.
std::expected<void, std::string> keep_unreadable_file_aside() {
    auto current = read_config_file();
    if (current || current.error().empty()) return {};
    auto aside = keep_file_aside(std::string(kConfigFileName), KeepAside::Move, true);
    if (!aside)
        return std::unexpected(fmt::format("cannot keep the unreadable {} aside: {}", kConfigFileName, aside.error()));
    log::warn(kTarget, "[config] Kept the unreadable {} as {} ({})", kConfigFileName, aside->string(), current.error());
    return {};
}

// The webhook addresses, for the leak capture (base/leak_capture.hpp).
void note_webhooks(const AppConfig& config) {
    if (!leak_capture::on()) return;
    for (const std::string* url : {&config.webhook_url, &config.error_webhook_url, &config.edge_monitor.webhook_url,
                                   &config.asset_notify.webhook_url})
        leak_capture::secret(leak_capture::kWebhook, *url);
}

// Saves of this process so far: a save always makes the next order read the file again.
std::atomic<std::uint64_t> g_saves{0};

// What tells one state of the configuration file from another without reading it.
struct FileIdentity {
    std::uint64_t saves = 0;
    std::string folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> config_file_identity() {
#if defined(_WIN32)
    return std::nullopt;  // no inode and change time to go by: the file is read every time
#else
    FileIdentity id;
    id.saves = g_saves.load();
    std::error_code ec;
    id.folder = fs::current_path(ec).string();
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat(std::string(kConfigFileName).c_str(), &st) != 0) return std::nullopt;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
#endif
}

bool settled(const FileIdentity& id) {
    constexpr std::int64_t kSettleNs = 1'000'000'000;
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    return now_ns - std::max(id.modified_ns, id.changed_ns) > kSettleNs;
}

// `from_file`: the configuration came from a file that read cleanly.
AppConfig load(bool& from_file) {
    AppConfig config;
    RuleSource rules;
    from_file = false;
    if (auto file = read_config_file()) {
        config = std::move(file->config);
        rules = file->rules;
        from_file = true;
    } else if (!file.error().empty()) {
        log::warn(kTarget, "[config] {}; using the built-in configuration", file.error());
    }
    repair(config, rules);
    note_webhooks(config);
    return config;
}

struct KeptOrderSettings {
    std::mutex mutex;
    std::optional<FileIdentity> identity;
    std::map<std::string, std::string> settings;
};

KeptOrderSettings& kept_order_settings() {
    static KeptOrderSettings k;
    return k;
}

}  // namespace

AppConfig load_config() {
    bool from_file = false;
    return load(from_file);
}

std::map<std::string, std::string> load_order_settings() {
    auto& kept = kept_order_settings();
    const auto before = config_file_identity();
    if (before) {
        std::lock_guard lock(kept.mutex);
        if (kept.identity == before) return kept.settings;
    }
    bool from_file = false;
    AppConfig config = load(from_file);
    // Kept only when the file read cleanly, did not move while it was read, and was last written
    // over a second ago: file times advance in coarse steps, so a write within the same step as
    // this read could leave them as they are; one a second later cannot.
    if (before && from_file && settled(*before) && config_file_identity() == before) {
        std::lock_guard lock(kept.mutex);
        kept.identity = before;
        kept.settings = config.order_settings;
    }
    return std::move(config.order_settings);
}

std::expected<void, std::string> save_config(const AppConfig& config) {
    // Counted before and after the write: a read racing with it is never kept as the new state.
    g_saves.fetch_add(1);
    struct CountAfter {
        ~CountAfter() { g_saves.fetch_add(1); }
    } count_after;
    note_webhooks(config);
    std::string text = json::write(config, json::Style::pretty);
    if (auto aside = keep_unreadable_file_aside(); !aside) return aside;
    // Owner only: the file holds the webhook addresses, whose paths are their tokens.
    auto written = replace_file(std::string(kConfigFileName), text, 0600);
    if (!written) return std::unexpected(fmt::format("cannot write {}: {}", kConfigFileName, written.error()));
    return {};
}

}  // namespace tolvek
