// The strict record reader on the records the system keeps in files: the configuration file (read
// through load_config, which also repairs and migrates it), tabs, alert rules and the other
// sections. Whatever a record reads as must be written and read back unchanged: a save must never
// lose or alter what was loaded.
#include "config/app_config.hpp"
#include "config/asset_notify.hpp"
#include "config/edge_monitor.hpp"
#include "config/fr_history.hpp"
#include "config/tab_config.hpp"
#include "config/trade_defaults.hpp"
#include "fuzz_support.hpp"
#include "json/record.hpp"
#include "testkit/env.hpp"

#include <array>
#include <fstream>
#include <memory>

namespace {

using namespace tolvek;

// The value reads back from its written text (both styles) as itself.
template <class T>
void check_round_trip(const T& value) {
    for (const auto style : {json::Style::compact, json::Style::pretty}) {
        const std::string text = json::write(value, style);
        auto again = json::read<T>(text);
        FUZZ_CHECK(again.has_value(), text + "\n" + (again ? std::string() : again.error().text_with_path()));
        FUZZ_CHECK(*again == value, text);
    }
}

template <class T>
void read_record(std::string_view text) {
    auto value = json::read<T>(text);
    if (value) check_round_trip(*value);
}

void read_alert_rules(std::string_view text) {
    auto rules = deserialize_alert_rules(text);
    if (rules) check_round_trip(*rules);
}

void read_trade_defaults(std::string_view text) {
    auto defaults = deserialize_trade_defaults(text);
    if (defaults) check_round_trip(*defaults);
}

// The file as the server reads it at every use: absent, broken or valid, load_config gives a
// whole configuration, and that configuration survives a save.
void load_config_file(std::string_view text) {
    {
        std::ofstream out(std::string(kConfigFileName), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const AppConfig loaded = load_config();
    check_round_trip(loaded);
}

struct Row {
    std::string_view name;
    void (*run)(std::string_view payload);
};

constexpr std::array kRows{
    Row{"config", read_record<AppConfig>},
    Row{"config_file", load_config_file},
    Row{"tab", read_record<TabConfig>},
    Row{"tabs", read_record<std::vector<TabConfig>>},
    Row{"alert_rules", read_alert_rules},
    Row{"edge_monitor", read_record<EdgeMonitorConfig>},
    Row{"trade_defaults", read_trade_defaults},
    Row{"asset_notify", read_record<AssetNotifyConfig>},
    Row{"fr_history", read_record<FrHistoryConfig>},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // load_config reads the working folder's file: a folder of the run's own, kept to the end.
    static testkit::TempWorkDir work;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_named_row(kRows, data, size);
    return 0;
}
