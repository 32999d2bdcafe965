// The tray icon: a light-blue square with cut corners in the notification area, the tooltip
// "Tolvek" and a menu of three entries (the version as a label, open the UI in the browser, quit).
// The icon, its menu and the delivery of menu events are a platform facility behind TrayFacility;
// on a platform without a system tray there is none, the thread says so and ends, and the two
// actions stay callable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kTrayTooltip = "Tolvek";
inline constexpr std::string_view kBrowserAddress = "http://localhost:8080";
inline constexpr std::uint32_t kTrayIconSize = 16;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel (R, G, B, A)
};

// 16 x 16, opaque (0, 180, 255) but the four 2 x 2 corner blocks, which are all 0.
RgbaImage tray_icon_image();

enum class TrayAction { none, open_browser, quit };

struct TrayMenuEntry {
    std::string text;
    bool enabled = true;
    TrayAction action = TrayAction::none;
};

// "Tolvek v{APP_VERSION}" (a disabled label), "ブラウザで開く", "終了".
std::vector<TrayMenuEntry> tray_menu_entries();

// What the tray needs of the platform. The loop calls it on the tray thread only.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // Appends an entry to the menu; gives its identifier.
    virtual std::expected<std::uint32_t, std::string> append_menu_entry(std::string_view text, bool enabled) = 0;
    virtual std::expected<void, std::string> create_icon(const RgbaImage& image) = 0;
    virtual std::expected<void, std::string> create_tray(std::string_view tooltip) = 0;
    // Waits for the next window message of the thread and dispatches it; false at the end of the
    // loop (the quit message) or on an error.
    virtual bool wait_and_dispatch() = 0;
    // The next menu event's entry identifier, without waiting.
    virtual std::optional<std::uint32_t> poll_menu_event() = 0;
    // Takes the icon out of the notification area and frees the menu and the icon.
    virtual void release() = 0;
};

// The platform's facility; none where there is no system tray (here: Linux).
std::unique_ptr<TrayFacility> platform_tray_facility();

struct TrayActions {
    std::function<void()> open_browser;
    std::function<void()> quit;
};

// Opens the UI in the default browser and waits for the starter to end; the outcome is ignored.
void open_browser(std::string_view address = kBrowserAddress);
// Ends the process at once with status 0.
[[noreturn]] void quit_process();

// The tray thread's body on a facility: builds menu, icon and tray, then runs the message loop,
// doing each chosen entry's action. A failure to make the icon or the tray ends it with "icon: ..."
// or "tray icon: ..." on the error output.
void run_tray(TrayFacility& facility, const TrayActions& actions);
// The same on the platform's facility, or a log line that there is no tray; both name the UI's
// address (where the server listens).
void run_tray(std::string_view browser_address = kBrowserAddress);

}  // namespace tolvek
