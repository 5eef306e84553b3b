/*
 * Applies transport, monitor, lock and Build actions to state the caller passes in, and derives
 * display values from it. The fader functions convert between gain and decibels, while engine
 * peaks pass through SmoothToolbarMeters into stored readings that MeterFraction and
 * MeterLevelClass can scale and classify. CountLockedEvents serves unlocking, the Build button's
 * state and the build request alike. Where an undo step is recorded, it comes before the change.
 */
#include "app/TransportRules.h"

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "app/FrameSteps.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

void StopTransport(AppState& app, AudioEngine& engine, VideoPlayer& player) {
    app.isPlaying = false;
    app.playheadTime = 0.0f;
    engine.playing.store(false);
    SeekPlayhead(engine, 0.0);
    if (player.loaded) {
        PauseVideo(player);
        SeekVideo(player, 0.0f);
    }
}

void StepPlayheadFrame(AppState& app, const Project& project, int32_t direction) {
    const float frame = FrameDurationSeconds(project.fps, 25.0f);
    // std::clamp needs ordered bounds, so a negative length becomes 0. At 25 fps a frame is 0.04
    // s, and a step back from 0.02 lands on 0.
    const float end = std::max(0.0f, project.totalDuration);
    app.playheadTime = std::clamp(app.playheadTime + static_cast<float>(direction) * frame, 0.0f, end);
}

float MonitorFaderDb(float gain) {
    // log10 has no finite result at 0 or below. Past this guard, gain 2 gives about 6 dB and 0.01
    // gives −40, clamped to −30.
    if (gain <= 0.0001f) return kFaderMinDb;
    return std::clamp(20.0f * std::log10(gain), kFaderMinDb, kFaderMaxDb);
}

float MonitorGainFromDb(float dB) {
    // The cut lies just above the fader's lower end, where the power alone would still give a gain
    // of about 0.03.
    if (dB <= -29.95f) return 0.0f;
    return std::pow(10.0f, dB / 20.0f);
}

float DragMonitorFaderDb(float dB, float dx, float faderW) {
    if (faderW > 0.0f) dB += dx * (kFaderMaxDb - kFaderMinDb) / faderW;
    dB = std::clamp(dB, kFaderMinDb, kFaderMaxDb);
    if (std::abs(dB) < 0.7f) dB = 0.0f;
    return dB;
}

float SmoothMeterValue(float s, float p, float dt) {
    const float seconds = p > s ? 0.015f : 0.18f;
    // The exponential makes the pull independent of the frame rate: 15 ms of rising closes about
    // 63% of the gap, in one frame or several. A negative dt counts as 0 and leaves s unchanged.
    const float coef = 1.0f - std::exp(-std::max(dt, 0.0f) / seconds);
    return s + (p - s) * coef;
}

float MeterFraction(float value) {
    // Negated so that NaN also gives 0. A value of 0.1 is −20 dB and fills 28/48, about 0.58.
    if (!(value >= 0.004f)) return 0.0f;
    return std::clamp((20.0f * std::log10(value) + 48.0f) / 48.0f, 0.0f, 1.0f);
}

int32_t MeterLevelClass(float value, float limiterReading) {
    if (limiterReading > 0.15f) return 2;
    if (limiterReading > 0.03f) return 1;
    if (value > 0.9f) return 2;
    if (value > 0.7f) return 1;
    return 0;
}

void SmoothToolbarMeters(AudioEngine& engine, float& limiterReading, float dt) {
    const bool playing = engine.playing.load();
    MixerMeterDisplay& meter = engine.meterDisplay[kMeterMaster];
    // Zeros while stopped let the stored readings fall at the release rate instead of dropping at
    // once.
    const float left = playing ? engine.peakL.load(std::memory_order_relaxed) : 0.0f;
    const float right = playing ? engine.peakR.load(std::memory_order_relaxed) : 0.0f;
    const float reduction = playing ? engine.gainReduction.load(std::memory_order_relaxed) : 0.0f;
    meter.levelL = SmoothMeterValue(meter.levelL, left, dt);
    meter.levelR = SmoothMeterValue(meter.levelR, right, dt);
    limiterReading = SmoothMeterValue(limiterReading, reduction, dt);
}

int32_t CountLockedEvents(const Project& project) {
    return static_cast<int32_t>(
        std::count_if(project.events.begin(), project.events.end(), [](const Event& e) { return e.locked; }));
}

bool UnlockAllEvents(Project& project) {
    // Tested before PushUndo, so a project without locks gets no empty undo step.
    if (CountLockedEvents(project) == 0) return false;
    PushUndo();
    for (Event& event : project.events) event.locked = false;
    return true;
}

BuildButtonState BuildButtonStateOf(const AppState& app, const Project& project, size_t libraryCount) {
    BuildButtonState state;
    const int32_t events = static_cast<int32_t>(project.events.size());
    const int32_t locked = CountLockedEvents(project);
    const bool picture = app.pictureReadRunning.load();
    const bool exporting = app.exportJob.running.load();
    state.hasLibrary = libraryCount > 0;
    state.available = events > 0 && locked < events && state.hasLibrary && !exporting && !picture;
    // The first matching reason wins: a missing library hides a running picture read, which hides
    // fully locked events.
    if (!state.hasLibrary) {
        state.tooltip = "No sounds loaded \xE2\x80\x94 scan a folder in Library";
        state.tooltipWhenDisabled = true;
    } else if (picture) {
        state.tooltip = "Reading the picture\xE2\x80\xA6 \xE2\x80\x94 Build is available once the picture is read";
        state.tooltipWhenDisabled = true;
    } else if (events > 0 && locked == events) {
        state.tooltip = "All events are locked \xE2\x80\x94 unlock to build";
        state.tooltipWhenDisabled = true;
    } else if (locked > 0) {
        state.tooltip = "Build all unlocked events";
    } else {
        state.tooltip = "Build all events";
    }
    // A project without events or a running export disables the button without a word.
    if (!state.available && !state.tooltipWhenDisabled) state.tooltip = nullptr;
    return state;
}

bool RequestToolbarBuild(AppState& app, const Project& project) {
    if (app.busyJob.busy.load()) return false;
    PushUndo();
    BuildRequest& request = app.buildRequest;
    // Indices left from an earlier request must not join this one. With only event 1 of three
    // locked, the list becomes 0, 2 and the mode 4.
    request.eventIndices.clear();
    if (CountLockedEvents(project) == 0) {
        request.mode = 1;
        return true;
    }
    for (size_t i = 0; i < project.events.size(); ++i) {
        if (!project.events[i].locked) request.eventIndices.push_back(static_cast<int32_t>(i));
    }
    request.mode = request.eventIndices.empty() ? 1 : 4;
    return true;
}
