#pragma once
// The event inspector's display-free rules: its measures and grid, and the header's edits of the
// selected events (mute with the render blocks, pitch-tune, the palette filter and the pinned files).
//
// Edits change Event records in place on the UI thread. The caller holds the project mutex for the frame
// (non-modal jobs such as a render-cache rebuild read the events under it, and a build writes them back
// under it); SetEventMuted takes the engine mutex itself while it writes the render blocks' muted flags.
// The undo snapshots these edits need are pushed here, before the change, where the function says so.
// A frame that cannot take the mutex draws a copy of the event instead (ui/events/EventsTab.cpp), and
// CarryInspectorEdits brings what such frames changed in the copy into the event.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

struct AudioEngine;
struct Event;
struct Project;
struct UILayout;

// The inspector's measures: the layout unit u is the body font size.
struct InspectorMetrics {
    float width = 0.0f;         // the inspector column
    float height = 0.0f;
    float listWidth = 0.0f;     // the events list beside it
    float pad = 0.0f;           // max(0.6 u, 10)
    float gap = 0.0f;           // 0.6 pad
    float contentWidth = 0.0f;  // width - 2 pad
    float fh = 0.0f;            // frame height; every square button is fh × fh
    float rightX = 0.0f;        // x of the right column of square buttons: pad + contentWidth - fh
    float leftWidth = 0.0f;     // content beside the right column: contentWidth - fh - gap
};
InspectorMetrics ComputeInspectorMetrics(const UILayout& layout, float frameHeight);

// Where the curve section's two slots stand.
struct CurveSectionLayout {
    float top = 0.0f;
    float bottom = 0.0f;      // the controls row's y
    float linkRow = 0.0f;     // room for the scene row above the controls row
    float slotHeight = 0.0f;
    float slot1 = 0.0f;
    float slot2 = 0.0f;
};
// `secondRowY` is the row after the header; `afterHeaderY` the next row position after the last header
// line; `linked` says the scene row is shown (a Fill or Bed linked to an existing scene).
CurveSectionLayout LayOutCurveSection(const InspectorMetrics& m, float secondRowY, float afterHeaderY, bool linked);

// Brings the edits that frames without the project mutex made to the inspector's copy of event `index`
// into the project: every field in which `edited` differs from `base` (the copy as it was taken) is
// written to the event, the others keep what the event holds now (a build may have written them since).
// The volume goes through SetEventVolume and the offset of a Clip through ApplySyncOffset, a mute through
// SetEventMuted, so that layers and render blocks follow. Nothing is written when `eventCount` (the event
// list's length when the copy was taken) is not the list's length now: the index may name another event.
// The caller holds the project mutex. True when a field was written.
bool CarryInspectorEdits(Project& project, AudioEngine& engine, int32_t index, std::size_t eventCount,
                         const Event& base, const Event& edited);

// Mutes or unmutes the event: the flag, the project's listRevision, and, under the engine mutex, every
// render block of the event with a valid layer index (muted = event muted or layer muted). No undo.
void SetEventMuted(Project& project, AudioEngine& engine, int32_t eventIndex, bool muted);

// Pitch-tune to scale: 0 and 1 follow the project and become 2 (off); 2 becomes 0.
int32_t NextScaleTuneOverride(int32_t current);
// Pushes one undo snapshot and writes the next value of the primary event to it and every selected event.
void ToggleScaleTune(Project& project, int32_t primary, const std::set<int32_t>& selected);

// The palette summary's click: one undo snapshot, then every selected event's filter emptied.
void ClearSelectedLibFilters(Project& project, const std::set<int32_t>& selected);
// The palette button's change: the primary event's filter copied to the other selected non-Clip events.
void CopyLibFilterToSelection(Project& project, int32_t primary, const std::set<int32_t>& selected);

// The pinned line's click: one undo snapshot, then every pin of the event removed.
void UnpinAllFiles(Project& project, int32_t eventIndex);
// The pinned line's tooltip: the heading, then each file's name (after the last '/') on its own line.
std::string PinnedFilesTooltip(const Event& event);

// The kind's glyph (UTF-8) and name, the kind clamped to 0..6.
const char* EventKindGlyph(int32_t kind);
const char* EventKindLabel(int32_t kind);
