#include "config/app_config.hpp"
#include "text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "clock.hpp"
#include "json/record.hpp"
#include "log.hpp"

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_core::config";
namespace fs = std::filesystem;

struct FileText {
    enum class State { absent, unreadable, ok } state = State::absent;
    std::string text;
    std::string problem;  // why an existing file could not be read
};


std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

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
    std::FILE* f = std::fopen(std::string(kConfigFileName).c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) out.state = FileText::State::absent;
        out.problem = errno_text(errno);
        return out;
    }
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.text.append(buf, n);
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) {
        out.problem = errno_text(err);
        out.text.clear();
        return out;
    }
    if (!is_valid_utf8(out.text)) {
        out.problem = "stream did not contain valid UTF-8";
        out.text.clear();
        return out;
    }
    out.state = FileText::State::ok;
    return out;
}

// The configuration in the file, or why there is none ("" when the file is absent).
std::expected<AppConfig, std::string> read_config_file() {
    FileText file = read_config_text();
    if (file.state == FileText::State::absent) return std::unexpected(std::string());
    if (file.state == FileText::State::unreadable)
        return std::unexpected(fmt::format("Cannot read {}: {}", kConfigFileName, file.problem));
    auto parsed = json::read<AppConfig>(file.text);
    if (!parsed) return std::unexpected(fmt::format("Cannot parse {}: {}", kConfigFileName, parsed.error().text()));
    return std::move(*parsed);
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

void repair(AppConfig& c) {
    add_legacy_tab(c);
    if (c.pnl_calc_mode.empty()) c.pnl_calc_mode = "all";
    if (c.kucoin_depth_display_count == 0 || c.kucoin_depth_display_count > 50) c.kucoin_depth_display_count = 25;
    if (c.edge_monitor.alert_rules.empty()) {
        c.edge_monitor.alert_rules = migrated_alert_rules(c.edge_monitor);
        log::info(kTarget, "[config] Migrated edge_monitor legacy thresholds to {} alert rules",
                  c.edge_monitor.alert_rules.size());
    }
    fill_unset_fr_history_values(c.fr_history);
}

// A name for the temporary file that no other save, in this process or another, is using.
std::string temp_name() {
    static const std::uint64_t salt = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}.tmp-{:x}-{}", kConfigFileName, salt, counter.fetch_add(1));
}

bool write_file_synced(const std::string& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fflush(f) == 0 && ok;
#if defined(_WIN32)
    ok = ok && _commit(_fileno(f)) == 0;
#else
    ok = ok && fsync(fileno(f)) == 0;
#endif
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// Moves a configuration file that does not load out of the way of a save. False when it exists,
// does not load and cannot be moved.
bool keep_unreadable_file_aside() {
    auto current = read_config_file();
    if (current || current.error().empty()) return true;
    std::error_code ec;
    std::string aside;
    for (std::uint64_t ms = now_ms();; ++ms) {
        aside = fmt::format("{}.unreadable-{}", kConfigFileName, ms);
        if (!fs::exists(aside, ec)) break;
    }
    fs::rename(kConfigFileName, aside, ec);
    if (ec) return false;
    log::warn(kTarget, "[config] Kept the unreadable {} as {} ({})", kConfigFileName, aside, current.error());
    return true;
}

}  // namespace

AppConfig load_config() {
    AppConfig config;
    if (auto file = read_config_file()) {
        config = std::move(*file);
    } else if (!file.error().empty()) {
        log::warn(kTarget, "[config] {}; using the built-in configuration", file.error());
    }
    repair(config);
    return config;
}

bool save_config(const AppConfig& config) {
    std::string text = json::write(config, json::Style::pretty);
    if (!keep_unreadable_file_aside()) return false;
    std::string temp = temp_name();
    std::error_code ec;
    if (!write_file_synced(temp, text)) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, kConfigFileName, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace tolvek
