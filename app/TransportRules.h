#pragma once
// The display-free rules of the transport strip: the transport buttons' actions, the monitor fader's
// decibel scale and drag, the meter's smoothing and scale, the unlock-all button, and the Build
// button's availability, label, tooltip and request. The toolbar (Toolbar.cpp) draws with them on the
// user-interface thread; the engine fields they write are atomic.

#include <cstddef>
#include <cstdint>

struct AppState;
struct AudioEngine;
struct Project;
struct VideoPlayer;

// ---- Transport ----

// Stop: not playing, the playhead and the engine back to 0; a loaded video paused and shown at 0.
void StopTransport(AppState& app, AudioEngine& engine, VideoPlayer& player);
// Frame back (direction −1) or forward (+1): the playhead moves by one frame of the project's rate (25
// fps when it has none), kept within 0 .. the project's length. The engine follows on a later frame.
void StepPlayheadFrame(AppState& app, const Project& project, int32_t direction);

// ---- Monitor ----

inline constexpr float kFaderMinDb = -30.0f;
inline constexpr float kFaderMaxDb = 20.0f;
// The fader's decibels of a linear gain: −30 at or below 0.0001, else 20·log10(g) within −30 .. 20.
float MonitorFaderDb(float gain);
// The gain of a fader position: silence (exactly 0) at or below −29.95 dB, else 10^(dB/20).
float MonitorGainFromDb(float dB);
// One frame of a fader drag: dB moved by dx·50/faderW, clamped to −30 .. 20, snapped to 0 within 0.7 dB.
float DragMonitorFaderDb(float dB, float dx, float faderW);
// The fader's position 0..1 across its width.
inline float MonitorFaderPosition(float dB) {
    const float t = (dB - kFaderMinDb) / (kFaderMaxDb - kFaderMinDb);
    return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}
// The gain is above unity (the fader shows the boost).
inline bool MonitorBoosted(float gain) { return gain > 1.0009f; }

// One frame of a meter value s pulled towards p: attack 15 ms while rising, release 180 ms while falling.
float SmoothMeterValue(float s, float p, float dt);
// The meter's fill on a −48 .. 0 dB scale: 0 below 0.004, else (20·log10(v) + 48)/48 within 0 .. 1.
float MeterFraction(float value);
// The colour class of a meter row: 0 low, 1 mid, 2 high. A limiter reading above 0.15 makes it high,
// above 0.03 mid; otherwise the row's own value: above 0.9 high, above 0.7 mid.
int32_t MeterLevelClass(float value, float limiterReading);
// Smooths the engine's two toolbar meter values and the limiter reading for one frame (peaks and
// reduction count as 0 while the engine does not play).
void SmoothToolbarMeters(AudioEngine& engine, float& limiterReading, float dt);

// ---- Lock and Build ----

int32_t CountLockedEvents(const Project& project);
// One undo step that unlocks every event; false, nothing done, when none is locked.
bool UnlockAllEvents(Project& project);

struct BuildButtonState {
    bool available = false;
    bool hasLibrary = false;       // the label reads "Build", else "Add Sounds"
    const char* tooltip = nullptr;  // null: no tooltip
    bool tooltipWhenDisabled = false;
};
// What the Build button shows for the project, the libraries loaded and the jobs running.
BuildButtonState BuildButtonStateOf(const AppState& app, const Project& project, size_t libraryCount);
// Build pressed (no busy job runs): one undo step, then the request: mode 1 when no event is locked,
// else mode 4 with the unlocked events' indices in order (mode 1 when there are none). False when a busy
// job runs.
bool RequestToolbarBuild(AppState& app, const Project& project);
// One frame of the Build glow towards `target` (1 hovered and available, else 0).
inline float StepBuildGlow(float glow, float target, float dt) {
    const float k = dt * 12.0f < 1.0f ? dt * 12.0f : 1.0f;
    return glow + (target - glow) * k;
}
