/*
 * Computes display state for the tab strip, the video area and the side panel's drop zones from
 * plain numbers and the shared state, without drawing anything. The functions are independent of
 * each other except that UpdateDropZones wraps DropZonesAt, adding the project lock and storing
 * the result in AppState.
 */
#include "app/SectionRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"

float StepLabelFraction(float v, float target, float dt) {
    // Capping dt at 0.025 limits a step to 0.325 of the remaining distance, so a slow frame
    // neither jumps nor overshoots. At dt 0.016 the step is 0.208: from 0 towards 1, v becomes
    // 0.208, then about 0.373.
    const float step = std::min(std::min(dt, 0.025f) * 13.0f, 1.0f);
    v += step * (target - v);
    // Each step covers only part of the distance, so without the snap v would creep towards the
    // target instead of settling on it.
    if (std::abs(v - target) < 0.004f) v = target;
    return v;
}

VideoPlacement FitVideoInBox(float boxW, float boxH, float aspect) {
    VideoPlacement out;
    // Written as a negation so that a NaN aspect is refused too; the placement then stays all
    // zero.
    if (!(aspect > 0.0f) || boxW <= 0.0f || boxH <= 0.0f) return out;
    // In a 400 by 300 box (ratio 1.33), aspect 2 fills the width: 400 by 200, with y at 50.
    if (aspect > boxW / boxH) {
        out.width = boxW;
        out.height = boxW / aspect;
    } else {
        out.height = boxH;
        out.width = boxH * aspect;
    }
    out.x = (boxW - out.width) * 0.5f;
    out.y = (boxH - out.height) * 0.5f;
    return out;
}

bool VideoCoversTime(const VideoPlayer& player, float seconds) {
    return seconds >= player.startOffset && seconds <= player.startOffset + player.durationSec;
}

bool VideoPlaysAt(const VideoPlayer& player, float seconds) {
    return seconds >= player.startOffset && seconds < player.startOffset + player.durationSec;
}

std::string VideoInfoLine(const VideoPlayer& player) {
    char text[96];
    std::snprintf(text, sizeof(text), "%dx%d  %.1ffps  %.1fs", player.width, player.height,
                  static_cast<double>(player.fps), static_cast<double>(player.durationSec));
    return text;
}

// Reads project.events, so the caller must hold the project mutex, as UpdateDropZones does.
DropZones DropZonesAt(const AppState& app, const Project& project, const UILayout& layout) {
    DropZones zones;
    if (!app.dragHasAudio) return zones;
    const float x = app.dropPointX;
    const float y = app.dropPointY;
    const float top = layout.titleBarHeight;
    const bool inRows = y >= top && y < top + layout.videoHeight;
    const float left = layout.videoWidth;
    zones.palette = app.sidePanelTab == kTabLibrary && x >= left && inRows;
    const int32_t primary = app.primaryEventIndex;
    // The index may be negative or beyond the end of the list, so it is checked before the event
    // is read.
    const bool primaryIsBed = primary >= 0 && primary < static_cast<int32_t>(project.events.size()) &&
                              project.events[static_cast<size_t>(primary)].shape == kKindBed;
    zones.event = app.sidePanelTab == kTabEvents && primaryIsBed && x >= left &&
                  x < left + layout.sidePanelLeftWidth && inRows;
    return zones;
}

void UpdateDropZones(AppState& app, Project& project, const UILayout& layout) {
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const DropZones zones = DropZonesAt(app, project, layout);
    app.paletteDropZoneHovered = zones.palette;
    app.eventDropZoneHovered = zones.event;
}
