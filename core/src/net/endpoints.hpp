// The one table of venue service base URLs. Each entry has the venue's official base as default;
// TOLVEK_URL_<NAME> in the process environment (read once, at start, never from .env) and tests
// can point it elsewhere. Connectors append their paths to base(); no host is written anywhere else.
#pragma once

#include <expected>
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

// Reads TOLVEK_URL_<NAME> for every entry and logs each active override once at warning level
// (a refused one at error level; the entry keeps its default).
// Called once at start-up, before .env is loaded; later calls read the environment again.
void init_from_env();

// An override must be https or wss; http and ws only to a loopback host (local stand-ins), so a
// changed environment cannot send keys or signed requests in the clear, nor to a file. Nothing
// when the address is accepted, else why not (without the address).
std::expected<void, std::string> check_override_url(std::string_view url);

// Test hooks: point an entry at a stand-in, or forget every override (environment ones included).
// A refused address (check_override_url) is logged at error level and changes nothing: false.
bool set_override(std::string_view name, std::string url);
void clear_overrides();

// Points an entry at a stand-in for the lifetime of the object; a refused address is logged and
// leaves the entry as it was (applied() is false).
class ScopedOverride {
public:
    ScopedOverride(std::string_view name, std::string url);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;
    bool applied() const { return applied_; }

private:
    std::string name_;
    std::string previous_;
    bool had_previous_;
    bool applied_ = false;
};

}  // namespace tolvek::net::endpoints
