#pragma once
// The timeline's visible time range (AppState::viewStart and viewDuration) and the zoom that changes it.

struct AppState;

// Shortest view, seconds.
inline constexpr float kMinViewLength = 0.5f;

// Multiplies the view length by `factor` about `anchorTime`, which keeps its place in the view. The
// length stays within [0.5 s, max(duration, 0.5 s)] and the view inside [0, duration]; in draw mode the
// view stays with the drawn event (at most 1.1 × its extent when that is longer than 0.5 s, start kept
// within 5 % margins around it).
void ZoomTimelineAbout(AppState& app, float factor, float anchorTime, float duration);
