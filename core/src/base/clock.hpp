// The one wall clock of the system, with a hook that tests use to fix or move time.
#pragma once

#include <cstdint>

namespace tolvek {

// Milliseconds since the Unix epoch as the system clock reads them; negative before 1970.
std::int64_t clock_reading_ms() noexcept;

// Current time in milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t now_ms() noexcept;

namespace clock_hook {
// While set, clock_reading_ms() gives the fixed value instead of the system clock.
void set(std::int64_t ms) noexcept;
void advance(std::int64_t ms) noexcept;
void clear() noexcept;
bool active() noexcept;
}  // namespace clock_hook

}  // namespace tolvek
