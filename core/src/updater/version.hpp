// The version constants of this build.
#pragma once

#include <string_view>

namespace tolvek {

// The program version number, compared with the published one by the self-updater.
inline constexpr std::string_view APP_VERSION = "0.10.97";
// The version number with the build stamp (month/day hour:minute), shown to people.
inline constexpr std::string_view APP_VERSION_FULL = "0.10.97 (06/06 11:53)";

}  // namespace tolvek
