#include "ui/timeline/TimelineViewState.h"

#include <algorithm>

#include "app/AppState.h"

void ZoomTimelineAbout(AppState& app, float factor, float anchorTime, float duration) {
    const bool drawView = app.drawMode && app.drawModeSavedViewValid;
    const float drawnSpan = app.drawModeExtentEnd - app.drawModeExtentStart;
    float longest = std::max(duration, kMinViewLength);
    if (drawView && drawnSpan > kMinViewLength) longest = std::min(1.1f * drawnSpan, longest);

    const float length = std::clamp(app.viewDuration * factor, kMinViewLength, std::max(kMinViewLength, longest));
    const float fraction = app.viewDuration > 0.0f ? (anchorTime - app.viewStart) / app.viewDuration : 0.5f;
    app.viewDuration = length;
    float start = std::clamp(anchorTime - length * fraction, 0.0f, std::max(0.0f, duration - length));
    if (drawView) {
        const float margin = 0.05f * drawnSpan;
        const float low = std::max(0.0f, app.drawModeExtentStart - margin);
        const float high = std::max(0.0f, app.drawModeExtentEnd - length + margin);
        start = start < low ? low : std::min(start, std::max(low, high));
    }
    app.viewStart = start;
}
