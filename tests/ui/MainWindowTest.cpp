/*
 * Checks the window arithmetic with plain numbers, without opening a window. Two table-driven
 * tests cover the interface scale, taken from the monitor's dpi or an override text, and the
 * fitting of a wanted window size into the usable part of a screen. The last test feeds a series
 * of sizes into one pending resize, where each call builds on what the earlier ones left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/MainWindow.h"

TEST(UiScale, FromTheMonitorDpiOrTheOverride) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        float dpi;
        bool known;
        float pixelRatio;
        // A null pointer stands for no override. A value counts only if the whole text is a number
        // from 0.5 to 4; otherwise the dpi decides, so "4.5" at 144 dpi gives 1.5.
        const char* override;
        // The scale is dpi / 96 / pixelRatio, rounded to quarters and not below 1: 163 / 96 is
        // about 1.70 and becomes 1.75, while 101.6 / 96 is about 1.06 and becomes 1. Only an
        // override can go below 1.
        float expected;
    } cases[] = {
        {"96 dpi", 96.0f, true, 1.0f, nullptr, 1.0f},
        {"144 dpi", 144.0f, true, 1.0f, nullptr, 1.5f},
        {"192 dpi", 192.0f, true, 1.0f, nullptr, 2.0f},
        {"120 dpi", 120.0f, true, 1.0f, nullptr, 1.25f},
        {"physical 94 dpi of an ordinary monitor", 93.98f, true, 1.0f, nullptr, 1.0f},
        {"physical 101.6 dpi", 101.6f, true, 1.0f, nullptr, 1.0f},
        {"physical 163 dpi", 163.0f, true, 1.0f, nullptr, 1.75f},
        {"72 dpi is not made smaller", 72.0f, true, 1.0f, nullptr, 1.0f},
        {"unknown (Xvfb)", 0.0f, false, 1.0f, nullptr, 1.0f},
        {"zero", 0.0f, true, 1.0f, nullptr, 1.0f},
        {"negative", -96.0f, true, 1.0f, nullptr, 1.0f},
        {"not a number", nan, true, 1.0f, nullptr, 1.0f},
        {"absurd", 5000.0f, true, 1.0f, nullptr, 1.0f},
        {"compositor already doubles", 192.0f, true, 2.0f, nullptr, 1.0f},
        {"override 2", 96.0f, true, 1.0f, "2", 2.0f},
        {"override 1.5 on a 192 dpi monitor", 192.0f, true, 1.0f, "1.5", 1.5f},
        {"override 0.5", 0.0f, false, 1.0f, "0.5", 0.5f},
        {"override 4", 0.0f, false, 1.0f, "4", 4.0f},
        {"override above 4 is ignored", 144.0f, true, 1.0f, "4.5", 1.5f},
        {"override below 0.5 is ignored", 96.0f, true, 1.0f, "0.25", 1.0f},
        {"override with a comma is ignored", 144.0f, true, 1.0f, "1,5", 1.5f},
        {"override with trailing text is ignored", 96.0f, true, 1.0f, "2x", 1.0f},
        {"empty override", 144.0f, true, 1.0f, "", 1.5f},
        {"override nan is ignored", 96.0f, true, 1.0f, "nan", 1.0f},
    };
    for (const auto& c : cases) {
        // Exact comparison works because quarters have an exact binary form.
        EXPECT_EQ(ComputeUiScale(c.dpi, c.known, c.pixelRatio, c.override), c.expected) << c.what;
    }
}

TEST(FitWindowToUsableArea, CutsTheSizeAndTheMinimumAndCentres) {
    const struct {
        const char* what;
        int width, height, minWidth, minHeight;
        int areaX, areaY, areaWidth, areaHeight;
        // In the order x, y, width, height, minWidth, minHeight. Beside the dock, x is 64 + (1856
        // - 1280) / 2 = 352, and the height of 1080 is cut to 1000.
        WindowPlacement expected;
    } cases[] = {
        {"fits: centred", 1280, 720, 960, 540, 0, 0, 1920, 1080, {320, 180, 1280, 720, 960, 540}},
        {"fits exactly", 1280, 720, 960, 540, 0, 0, 1280, 720, {0, 0, 1280, 720, 960, 540}},
        {"scale 1.5 on 1600 x 1000", 1920, 1080, 1440, 810, 0, 0, 1600, 1000, {0, 0, 1600, 1000, 1440, 810}},
        {"scale 2 on 1600 x 1000: the minimum is cut too", 2560, 1440, 1920, 1080, 0, 0, 1600, 1000,
         {0, 0, 1600, 1000, 1600, 1000}},
        {"top panel of 32", 1920, 1080, 1440, 810, 0, 32, 1600, 968, {0, 32, 1600, 968, 1440, 810}},
        {"only too tall, beside a dock", 1280, 1080, 960, 810, 64, 0, 1856, 1000, {352, 0, 1280, 1000, 960, 810}},
        {"second monitor to the right", 1920, 1080, 1440, 810, 1920, 0, 1280, 1024, {1920, 0, 1280, 1024, 1280, 810}},
        {"empty area: as wanted", 1280, 720, 960, 540, 0, 0, 0, 0, {0, 0, 1280, 720, 960, 540}},
    };
    for (const auto& c : cases) {
        const WindowPlacement p = FitWindowToUsableArea(c.width, c.height, c.minWidth, c.minHeight, c.areaX, c.areaY,
                                                        c.areaWidth, c.areaHeight);
        EXPECT_EQ(p.x, c.expected.x) << c.what;
        EXPECT_EQ(p.y, c.expected.y) << c.what;
        EXPECT_EQ(p.width, c.expected.width) << c.what;
        EXPECT_EQ(p.height, c.expected.height) << c.what;
        EXPECT_EQ(p.minWidth, c.expected.minWidth) << c.what;
        EXPECT_EQ(p.minHeight, c.expected.minHeight) << c.what;
    }
}

TEST(PendingResize, MinimisedAndEmptySizesLeaveItUntouched) {
    PendingResize pending;
    // A first valid size gives the ignored calls something to overwrite; with an untouched struct,
    // a wrongly stored 0 could go unnoticed.
    NoteWindowSize(&pending, 1600, 900, false);
    EXPECT_EQ(pending.width, 1600);
    EXPECT_EQ(pending.height, 900);

    // Each row has its own reason to be ignored: minimised with a usable size, one side zero, a
    // negative side, or minimised and empty together.
    const struct {
        int w;
        int h;
        bool minimised;
    } ignored[] = {{800, 600, true}, {0, 600, false}, {800, 0, false}, {-1, 600, false}, {0, 0, true}};
    for (const auto& c : ignored) {
        NoteWindowSize(&pending, c.w, c.h, c.minimised);
        EXPECT_EQ(pending.width, 1600) << c.w << "x" << c.h;
        EXPECT_EQ(pending.height, 900) << c.w << "x" << c.h;
    }
    // A usable size after the ignored ones must be taken again, so ignoring does not block later
    // changes.
    NoteWindowSize(&pending, 1024, 700, false);
    EXPECT_EQ(pending.width, 1024);
    EXPECT_EQ(pending.height, 700);
}
