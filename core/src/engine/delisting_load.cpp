#include "engine/delisting_load.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "delisting/registry.hpp"
#include "trade_db/trade_db.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

void load_pending_delistings(const Engine& engine) {
    if (!engine.trade_db) return;
    const std::int64_t cutoff = delisting_load_cutoff(static_cast<std::int64_t>(now_ms()));
    for (const StoredDelistingSource& source : stored_delisting_sources()) {
        auto map = source.read(*engine.trade_db, cutoff);
        if (!map) {
            log::warn(kLog, "Failed to load {} delisting announcements from DB: {}", source.log_name, map.error());
            continue;
        }
        const std::size_t count = map->size();
        {
            auto guard = engine.state->lock();
            guard->pending_delistings[std::string(source.key)] = std::move(*map);
        }
        log::info(kLog, "Loaded {} pending delistings from DB: {}", source.log_name, count);
    }
}

}  // namespace tolvek
