// The order types of the configuration file for the order path.
#pragma once

#include <map>
#include <string>

namespace tolvek {

// `order_settings` of the configuration file as load_config() gives it, for orders: a whole read
// of the file costs milliseconds with many tabs, on the way from a decision to the venues. The
// file is looked at on every call (its folder, inode, size, modification and change times, and
// every save of this process) and read again whenever any of them moved since the last read, so
// an order always gets what the file holds at that moment. Only a file that read cleanly and was
// last written over a second before is kept; a newer, absent or unreadable one is read (and
// reported) on each call as load_config() does. Callable from any thread.
std::map<std::string, std::string> load_order_settings();

}  // namespace tolvek
