#include <gtest/gtest.h>

#include "app/AppState.h"
#include "ui/timeline/TimelineViewState.h"

TEST(ZoomTimelineAbout, KeepsTheAnchorAndClampsLengthAndStart) {
    struct Case {
        const char* what;
        float start, length, factor, anchor, duration;
        float wantStart, wantLength;
    };
    const Case cases[] = {
        {"zoom in about the middle", 10.0f, 20.0f, 0.5f, 20.0f, 60.0f, 15.0f, 10.0f},
        {"zoom out stops at the duration", 0.0f, 50.0f, 1.4f, 10.0f, 60.0f, 0.0f, 60.0f},
        {"never shorter than 0.5 s", 5.0f, 0.6f, 0.5f, 5.3f, 60.0f, 5.05f, 0.5f},
        {"start kept inside the timeline", 50.0f, 10.0f, 1.4f, 59.0f, 60.0f, 46.0f, 14.0f},
        {"a timeline shorter than 0.5 s", 0.0f, 0.3f, 4.0f, 0.1f, 0.2f, 0.0f, 0.5f},
        {"anchor at the view start", 20.0f, 10.0f, 0.7f, 20.0f, 60.0f, 20.0f, 7.0f},
    };
    for (const Case& c : cases) {
        AppState& app = GetAppState();
        app.drawMode = false;
        app.viewStart = c.start;
        app.viewDuration = c.length;
        ZoomTimelineAbout(app, c.factor, c.anchor, c.duration);
        EXPECT_NEAR(app.viewStart, c.wantStart, 1e-4f) << c.what;
        EXPECT_NEAR(app.viewDuration, c.wantLength, 1e-4f) << c.what;
    }
}

TEST(ZoomTimelineAbout, DrawModeStaysWithTheDrawnEvent) {
    AppState& app = GetAppState();
    app.drawMode = true;
    app.drawModeSavedViewValid = true;
    app.drawModeExtentStart = 10.0f;
    app.drawModeExtentEnd = 14.0f;
    app.viewStart = 9.8f;
    app.viewDuration = 4.4f;
    ZoomTimelineAbout(app, 1.4f, 12.0f, 60.0f);
    EXPECT_NEAR(app.viewDuration, 4.4f, 1e-4f) << "at most 1.1 x the drawn extent";
    ZoomTimelineAbout(app, 0.5f, 10.0f, 60.0f);
    EXPECT_NEAR(app.viewDuration, 2.2f, 1e-4f);
    EXPECT_GE(app.viewStart, 9.8f - 1e-4f) << "not before the extent less 5 %";
    app.viewStart = 30.0f;
    ZoomTimelineAbout(app, 1.0f, 31.0f, 60.0f);
    EXPECT_LE(app.viewStart, 14.0f - 2.2f + 0.2f + 1e-4f) << "not past the extent's end plus 5 %";
    app.drawMode = false;
    app.drawModeSavedViewValid = false;
}
