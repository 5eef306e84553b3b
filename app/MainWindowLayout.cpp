#include "app/MainWindowLayout.h"

#include <algorithm>
#include <cmath>

namespace {

// Videos at least this wide narrow the video area to their own shape; narrower ones are letterboxed.
constexpr float kWideVideoAspect = 16.0f / 9.0f;

}  // namespace

UILayout ComputeUILayout(const UILayoutInputs& in) {
    UILayout l;
    const float W = in.displayWidth;
    const float H = in.displayHeight;
    const float F = in.fontSize;
    l.displayWidth = W;
    l.displayHeight = H;
    l.fontSize = F;
    l.titleBarHeight = std::max(1.8f * F, 32.0f) + (in.captionButtons ? 8.0f : 0.0f);
    l.toolbarHeight = std::max(2.3f * F, 40.0f);
    l.footerHeight = std::max(1.4f * F, 24.0f);
    l.videoHeight = 0.38f * H;
    l.videoWidth = std::min(2.4f * l.videoHeight + 16.0f, 0.6f * W);
    l.hasVideo = in.hasVideo ? 1 : 0;
    if (in.hasVideo && in.videoAspect >= kWideVideoAspect && l.videoHeight > 0.0f &&
        l.videoWidth / l.videoHeight >= in.videoAspect) {
        l.videoWidth = in.videoAspect * l.videoHeight;
    }
    l.sidePanelWidth = W - l.videoWidth;
    l.sidePanelLeftWidth = l.sidePanelWidth * 0.5f;
    l.sidePanelRightWidth = l.sidePanelWidth - l.sidePanelLeftWidth;
    // No window manager has to honour the minimum window size (Xvfb has none), so a small window
    // simply gets no timeline instead of a negative one.
    l.timelineHeight =
        std::max(0.0f, H - l.titleBarHeight - l.videoHeight - l.toolbarHeight - l.footerHeight);
    return l;
}

LayoutSpacing MainWindowSpacing(float fontSize) {
    const float s = fontSize / 18.0f;
    return LayoutSpacing{std::round(8.0f * s), std::round(4.0f * s)};
}

LayoutRows MainWindowRows(const UILayout& layout) {
    LayoutRows rows;
    rows.videoTop = layout.titleBarHeight;
    rows.toolbarTop = rows.videoTop + layout.videoHeight;
    rows.timelineTop = rows.toolbarTop + layout.toolbarHeight;
    rows.footerTop = rows.timelineTop + layout.timelineHeight;
    return rows;
}
