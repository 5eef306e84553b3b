// Timecode counting shared by the toolbar, the ruler, the inspector and the Settings tab.

#include "ui/timeline/TimecodeState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

std::string Format(double seconds, double fps) {
    char text[32];
    return FormatTimecode(seconds, fps, text, sizeof text);
}

}  // namespace

TEST(TimecodeTest, FormatsAtTheNominalRate) {
    struct Case {
        double seconds, fps;
        const char* text;
    };
    const Case cases[] = {
        {3600.0 + 1.5, 25.0, "01:00:01:13"},  // start timecode 01:00:00:00 added by the caller
        {1.0, 29.97, "00:00:01:00"},
        {1.0, 23.976, "00:00:01:00"},
        {3600.0, 29.97, "00:59:56:12"},       // non-drop counting of real frames
        {60.0, 29.97, "00:00:59:28"},
        {1.0, 0.0, "00:00:01:00"},            // rate 0 counts as 25
        {0.52, -5.0, "00:00:00:13"},
        {-3.0, 25.0, "00:00:00:00"},          // before 0 counts as 0
        {NAN, 25.0, "00:00:00:00"},
        {100.0 * 3600.0, 25.0, "100:00:00:00"},  // hours are not wrapped
        {2.0, 0.5, "00:00:01:00"},            // below one frame a second, each frame counts a second
        {3.0, 0.5, "00:00:02:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.seconds, c.fps), c.text) << c.seconds << " s at " << c.fps;
    }
}

TEST(TimecodeTest, ParseIsTheInverseOfFormat) {
    for (const double fps : {23.976, 25.0, 29.97, 0.5, 60.0, 0.0}) {
        for (int64_t frame : {int64_t{0}, int64_t{1}, int64_t{23}, int64_t{1799}, int64_t{107892}}) {
            if (frame >= 24 * 3600 * int64_t{TimecodeNominalRate(fps)}) continue;  // parse clamps hours
            const double seconds = static_cast<double>(frame) / TimecodeCountingRate(fps);
            const std::string text = Format(seconds, fps);
            const double back = ParseTimecode(text.c_str(), fps);
            EXPECT_EQ(TimecodeFrameAt(back, fps), frame) << text << " at " << fps;
            EXPECT_EQ(Format(back, fps), text);
        }
    }
}

TEST(TimecodeTest, ParseClampsFieldsAndRefusesShortText) {
    EXPECT_DOUBLE_EQ(ParseTimecode("01:02:03", 25.0), 3723.0);
    EXPECT_DOUBLE_EQ(ParseTimecode("00:00:01:99", 25.0), 1.0 + 24.0 / 25.0);
    EXPECT_DOUBLE_EQ(ParseTimecode("30:75:-4:02", 25.0), 23 * 3600.0 + 59 * 60.0 + 2.0 / 25.0);
    EXPECT_DOUBLE_EQ(ParseTimecode("00:00:01:00", 29.97), 30.0 * 1001.0 / 30000.0);  // NTSC: 1.001 s
    EXPECT_EQ(ParseTimecode("12:30", 25.0), -1.0);
    EXPECT_EQ(ParseTimecode("", 25.0), -1.0);
    EXPECT_EQ(ParseTimecode(nullptr, 25.0), -1.0);
}

TEST(TimecodeTest, CharFilterPassesDigitsAndColons) {
    for (uint32_t c = 0; c < 0x300; ++c) {
        const bool expected = (c >= '0' && c <= '9') || c == ':';
        EXPECT_EQ(TimecodeCharFilter(c), expected) << c;
    }
}
