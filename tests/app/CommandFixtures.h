#pragma once
// Shared by the command tests: a fresh project, engine, selection, histories and command state, key
// strokes for the key layer, and events with layers and render blocks that the integrity check accepts.

#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/EditCommands.h"
#include "app/KeyLayer.h"
#include "audio/AudioEngine.h"
#include "model/EditingFixtures.h"
#include "model/ProjectSession.h"

namespace command_test {

inline void ResetCommandState() {
    editing_test::ResetEditingState();
    AppState& app = GetAppState();
    app.pendingCommand.store(0);
    app.busyJob.busy.store(false);
    app.exportJob.running.store(false);
    app.unsavedCardOpen = 0;
    app.quitPending = false;
    app.quitRequested = false;
    app.pendingOpenPath.clear();
    app.pendingProjectPath.clear();
    OpenDialogPending() = false;
    app.quitHook = nullptr;
    app.saveFileHook = nullptr;
    app.openFileHook = nullptr;
    app.openPathHook = nullptr;
    app.drawMode = false;
    app.drawModeSavedViewValid = false;
    app.timelineLaneMode = 0;
    app.audioFocusActive = false;
    app.audioFocusLatched = false;
    app.audioFocusSelection.clear();
    app.eventLaneExpanded = false;
    app.sceneDrawArmed = false;
    app.workAreaIn = app.workAreaOut = -1.0f;
    app.selectedScene = -1;
    app.viewStart = 0.0f;
    app.viewDuration = 30.0f;
    app.isPlaying = false;
    app.sceneNameBuffer.Clear();
    app.lastIntensityMode = 0;
    app.traceResult = TraceResult{};
    app.markerSuggestions.clear();
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    app.clipboardEvents.clear();
    app.clipboardEventIndices.clear();
    app.clipboardLayers.clear();
    app.clipboardBlocks.clear();
    app.recentProjects.clear();
    app.showLauncher = false;
    app.launcherSuppressed = false;
    NudgeClock() = 0.0;
    ClearKeyFrame();
}

inline KeyStroke Key(QvKey key, bool ctrl = false, bool shift = false, bool repeat = false) {
    KeyStroke stroke;
    stroke.key = key;
    stroke.ctrl = ctrl;
    stroke.shift = shift;
    stroke.repeat = repeat;
    return stroke;
}

// The frame the key layer records for these strokes.
inline KeyFrame Keys(const std::vector<KeyStroke>& strokes) {
    ClearKeyFrame();
    for (const KeyStroke& stroke : strokes) RecordKeyStroke(stroke);
    KeyFrame frame = CurrentKeyFrame();
    ClearKeyFrame();
    return frame;
}

// An event of `kind` at `time` with `layers` layers (one second each, from the event's time) and a
// render block per layer holding `blockSeconds` of stereo samples at 48 kHz (none for 0).
inline int32_t AddBuiltEvent(float time, int32_t kind, int32_t layers, float blockSeconds = 0.0f) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const int32_t index = AddEvent(project, time, kind, 0.5f);
    for (int32_t l = 0; l < layers; ++l) {
        LayerResult layer = editing_test::MakeLayer(index, time + 0.1f * static_cast<float>(l));
        RenderBlock block;
        block.start = layer.startTime;
        block.originalStart = layer.startTime;
        block.duration = layer.duration;
        block.eventIndex = index;
        block.resultIndex = static_cast<int32_t>(project.results.size());
        block.resultKey = static_cast<uint32_t>(layer.id);
        block.eventCurve = MakeEventCurve(project.events[static_cast<size_t>(index)].intensity);
        block.eventCurveCount = 2;
        const auto frames = static_cast<size_t>(blockSeconds * 48000.0f);
        block.samplesL.Assign(frames, 0.25f);
        block.samplesR.Assign(frames, -0.25f);
        block.stereo = true;
        block.sampleCount = static_cast<int32_t>(frames);
        engine.blocks.push_back(std::move(block));
        engine.blockFadeIns.push_back(layer.fadeIn);
        engine.blockFadeOuts.push_back(layer.fadeOut);
        project.results.push_back(std::move(layer));
    }
    if (layers > 0) project.hasResults = true;
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
    return index;
}

}  // namespace command_test
