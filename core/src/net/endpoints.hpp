// The one table of venue service base URLs. Each entry has the venue's official base as default;
// TOLVEK_URL_<NAME> in the process environment (read once, at start, never from .env) and tests
// can point it elsewhere. Connectors append their paths to base(); no host is written anywhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvek::net::endpoints {

struct Entry {
    std::string_view name;         // "BYBIT_REST"
    std::string_view default_url;  // "https://api.bybit.com"
    std::string_view what;         // one line for people
};

// Every entry, in table order.
const std::vector<Entry>& entries();

// The base URL of the named entry, without a trailing slash. An unknown name gives "" (and logs an
// error once), so a typo shows up in tests at once.
std::string base(std::string_view name);

// Reads TOLVEK_URL_<NAME> for every entry and logs each active override once at warning level.
// Called once at start-up, before .env is loaded; later calls read the environment again.
void init_from_env();

// Test hooks: point an entry at a stand-in, or forget every override (environment ones included).
void set_override(std::string_view name, std::string url);
void clear_overrides();

// Points an entry at a stand-in for the lifetime of the object.
class ScopedOverride {
public:
    ScopedOverride(std::string_view name, std::string url);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    std::string name_;
    std::string previous_;
    bool had_previous_;
};

}  // namespace tolvek::net::endpoints
