/*
 * Draws the tray icon, lists its menu and runs the loop that turns menu events into actions. The
 * address overload of run_tray asks for the platform's facility; here that is null, so it logs a
 * line and returns. With a facility, the other overload appends the menu entries first, then makes
 * icon and tray, then blocks in the loop until wait_and_dispatch gives false.
 */
#include "tray.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "updater/version.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::tray";

// Both coordinates must lie near an edge: with size 16, (1, 14) is a corner pixel, while (1, 8) is
// not.
bool in_corner(std::uint32_t x, std::uint32_t y) {
    const bool edge_x = x < 2 || x >= kTrayIconSize - 2;
    const bool edge_y = y < 2 || y >= kTrayIconSize - 2;
    return edge_x && edge_y;
}

}  // namespace

RgbaImage tray_icon_image() {
    RgbaImage image;
    image.width = kTrayIconSize;
    image.height = kTrayIconSize;
    // 16 * 16 * 4 = 1024 bytes, so the inserts below never reallocate.
    image.pixels.reserve(kTrayIconSize * kTrayIconSize * 4);
    for (std::uint32_t y = 0; y < kTrayIconSize; ++y) {
        for (std::uint32_t x = 0; x < kTrayIconSize; ++x) {
            if (in_corner(x, y))
                image.pixels.insert(image.pixels.end(), {0, 0, 0, 0});
            else
                image.pixels.insert(image.pixels.end(), {0, 180, 255, 255});
        }
    }
    return image;
}

std::vector<TrayMenuEntry> tray_menu_entries() {
    return {
        {fmt::format("Tolvek v{}", APP_VERSION), false, TrayAction::none},
        {"ブラウザで開く", true, TrayAction::open_browser},
        {"終了", true, TrayAction::quit},
    };
}

std::unique_ptr<TrayFacility> platform_tray_facility() {
    return nullptr;
}

void open_browser(std::string_view address) {
#ifdef _WIN32
    auto started = spawn_detached("cmd", {"/c", "start", "\"\"", fmt::format("\"{}\"", address)});
#else
    auto started = spawn_detached("/usr/bin/xdg-open", {std::string(address)});
#endif
    if (!started) return;
    // Waiting reaps the child, which would otherwise stay a zombie; the calling thread blocks
    // until it ends.
    int status = 0;
    ::waitpid(static_cast<pid_t>(*started), &status, 0);
}

void quit_process() {
    // _Exit flushes no stdio buffers and runs no atexit handlers or static destructors, so
    // buffered output has to go out first.
    std::fflush(nullptr);
    std::_Exit(0);
}

void run_tray(TrayFacility& facility, const TrayActions& actions) {
    std::optional<std::uint32_t> open_id;
    std::optional<std::uint32_t> quit_id;
    for (const TrayMenuEntry& entry : tray_menu_entries()) {
        auto id = facility.append_menu_entry(entry.text, entry.enabled);
        if (!id) continue;  // an entry that could not be appended is left out
        if (entry.action == TrayAction::open_browser) open_id = *id;
        if (entry.action == TrayAction::quit) quit_id = *id;
    }
    if (auto icon = facility.create_icon(tray_icon_image()); !icon) {
        std::fprintf(stderr, "icon: %s\n", icon.error().c_str());
        return;
    }
    if (auto tray = facility.create_tray(kTrayTooltip); !tray) {
        std::fprintf(stderr, "tray icon: %s\n", tray.error().c_str());
        return;
    }
    while (facility.wait_and_dispatch()) {
        auto event = facility.poll_menu_event();
        if (!event) continue;
        // An identifier is unset when its entry could not be appended, so it is tested before the
        // comparison. The version label's identifier is never kept; an event from it does nothing.
        if (open_id && *event == *open_id) {
            // Calling an empty std::function would throw.
            if (actions.open_browser) actions.open_browser();
        } else if (quit_id && *event == *quit_id) {
            if (actions.quit) actions.quit();
        }
    }
    facility.release();
}

void run_tray(std::string_view browser_address) {
    auto facility = platform_tray_facility();
    if (!facility) {
        log::info(kTarget, "No system tray on this platform; open {} in a browser", browser_address);
        return;
    }
    const std::string address(browser_address);
    run_tray(*facility, TrayActions{[address] { open_browser(address); }, quit_process});
}

}  // namespace tolvek
