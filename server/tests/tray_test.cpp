/*
 * Checks the tray's icon, its menu and its event loop without needing a desktop. A scripted
 * facility takes the platform's place: run_tray gives it the menu entries, receives their ids, and
 * later matches the ids of played-back events to the two callbacks. Script and recorded results
 * live in that one object, so events must be filled in before run_tray is called and results read
 * after it returns. The last test uses the real platform lookup and expects it to find nothing.
 */
#include "tray.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(Tray, IconIsABlueSquareWithCutCorners) {
    const auto image = tolvek::tray_icon_image();
    ASSERT_EQ(image.width, 16u);
    ASSERT_EQ(image.height, 16u);
    ASSERT_EQ(image.pixels.size(), 16u * 16u * 4u);
    int transparent = 0;
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            // Pixels are stored row by row with four bytes each: x=3, y=2 starts at byte (2 * 16 +
            // 3) * 4 = 140.
            const std::uint8_t* p = &image.pixels[(y * 16 + x) * 4];
            // Both coordinates must be within two pixels of an edge, which makes a 2 by 2 block
            // per corner: (1,14) is cut, (2,0) is not.
            const bool corner = (x < 2 || x > 13) && (y < 2 || y > 13);
            if (corner) {
                ++transparent;
                EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}))
                    << x << "," << y;
            } else {
                EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{0, 180, 255, 255}))
                    << x << "," << y;
            }
        }
    }
    EXPECT_EQ(transparent, 16);
}

TEST(Tray, MenuHasTheVersionLabelThenTwoActions) {
    const auto entries = tolvek::tray_menu_entries();
    ASSERT_EQ(entries.size(), 3u);
    // The label spells out the version, so this text has to change with each version bump.
    EXPECT_EQ(entries[0].text, "Tolvek v0.10.97");
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_EQ(entries[1].text, "ブラウザで開く");
    EXPECT_TRUE(entries[1].enabled);
    EXPECT_EQ(entries[1].action, tolvek::TrayAction::open_browser);
    EXPECT_EQ(entries[2].text, "終了");
    EXPECT_EQ(entries[2].action, tolvek::TrayAction::quit);
    EXPECT_EQ(tolvek::kTrayTooltip, "Tolvek");
}

// A facility that plays back a list of menu events, one per message.
struct ScriptedFacility : tolvek::TrayFacility {
    std::vector<std::pair<std::string, bool>> entries;
    std::deque<std::optional<std::uint32_t>> events;
    std::string fail_icon;
    std::string tooltip;
    bool released = false;

    std::expected<std::uint32_t, std::string> append_menu_entry(std::string_view text, bool enabled) override {
        entries.emplace_back(std::string(text), enabled);
        // The size is taken after the entry is added, so ids start at 101.
        return static_cast<std::uint32_t>(100 + entries.size());
    }
    std::expected<void, std::string> create_icon(const tolvek::RgbaImage& image) override {
        if (!fail_icon.empty()) return std::unexpected(fail_icon);
        if (image.width != 16) return std::unexpected("size");
        return {};
    }
    std::expected<void, std::string> create_tray(std::string_view t) override {
        tooltip = t;
        return {};
    }
    // Returning false once the script is empty ends the loop. It also guards the poll below, which
    // takes the front element and must not run on an empty queue.
    bool wait_and_dispatch() override { return !events.empty(); }
    std::optional<std::uint32_t> poll_menu_event() override {
        auto e = events.front();
        events.pop_front();
        return e;
    }
    void release() override { released = true; }
};

TEST(Tray, LoopRunsTheChosenActions) {
    ScriptedFacility f;
    // 101: the label, 102: open, 103: quit; an empty poll and an unknown id in between.
    f.events = {102, std::nullopt, 101, 102, 999, 103};
    std::vector<std::string> done;
    // Both 102 events run open and 103 runs quit. The empty poll, the label's id 101 and the
    // unknown 999 must do nothing and must not end the loop early.
    tolvek::run_tray(f, {[&] { done.push_back("open"); }, [&] { done.push_back("quit"); }});
    EXPECT_EQ(done, (std::vector<std::string>{"open", "open", "quit"}));
    ASSERT_EQ(f.entries.size(), 3u);
    EXPECT_FALSE(f.entries[0].second);
    EXPECT_EQ(f.tooltip, "Tolvek");
    EXPECT_TRUE(f.released);
}

TEST(Tray, IconFailureEndsOnlyTheTrayThread) {
    ScriptedFacility f;
    f.fail_icon = "no display";
    // An open event is waiting, so a loop that ran in spite of the failed icon would raise the
    // counter.
    f.events = {102};
    int opened = 0;
    testing::internal::CaptureStderr();
    tolvek::run_tray(f, {[&] { ++opened; }, [] {}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "icon: no display\n");
    EXPECT_EQ(opened, 0);
    // The tooltip is set only by create_tray, so an empty one shows that step was not reached.
    EXPECT_TRUE(f.tooltip.empty());
}

TEST(Tray, WithoutASystemTrayTheThreadSaysSoAndEnds) {
    // The capture has to exist before run_tray logs its message.
    tolvek::log::Capture logs;
    EXPECT_EQ(tolvek::platform_tray_facility(), nullptr);
    tolvek::run_tray();
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "No system tray"));
}

}  // namespace
