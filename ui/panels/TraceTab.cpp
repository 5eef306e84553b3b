#include "ui/panels/TraceTab.h"

#include "app/MainWindowLayout.h"
#include "app/AppState.h"
#include "app/Theme.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "ui/panels/TraceImportState.h"

void DrawTraceTab(ImDrawList* draw, const UILayout& layout) {
    const VideoPlayer& player = GetVideoPlayer();
    RunTraceTabRequests(GetAppState(), GetProject(), player.loaded ? player.startOffset : 0.0f);
    // The panel's controls fill this region once the Trace tab draws them.
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + layout.videoHeight),
                        GetPalette().panelBg);
}
