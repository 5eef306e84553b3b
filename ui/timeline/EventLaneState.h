#pragma once
// The event lane's rules without drawing: the kind glyphs, the time order of the events, the packing of
// overlapping events into rows of the expanded lane, and the alpha bytes of an event's body. What the lane
// keeps between frames is what it draws of each event (LaneEventView), taken in frames that hold the
// project mutex; the order and the rows are worked out from those into buffers the caller reuses, so a
// steady frame allocates nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

struct Event;

// The icon-font glyph (UTF-8) of an event kind: Spot, Bloom, Contour, Fill, Scatter, Clip, Bed are
// U+F525, U+E52D, U+F7AD, U+F773, U+F525, U+F478, U+F039; a kind outside 0..6 gets Spot's glyph.
// Shared by the timeline, the inspector and the events list.
const char* EventKindIcon(int32_t kind);

// Glyphs of the lane: lock (locked / not), scene link, and the expand chevron (collapsed / expanded).
inline constexpr const char* kGlyphLocked = "\xEF\x80\xA3";        // U+F023
inline constexpr const char* kGlyphUnlocked = "\xEF\x82\x9C";      // U+F09C
inline constexpr const char* kGlyphSceneLink = "\xEE\x84\xB1";     // U+E131
inline constexpr const char* kGlyphChevronDown = "\xEF\x81\xB8";   // U+F078
inline constexpr const char* kGlyphChevronUp = "\xEF\x81\xB7";     // U+F077

// What the timeline's lanes draw of one event. Taken in frames that hold the project mutex; a frame
// without it draws these instead of the events, which a job may be rewriting meanwhile. Plain values,
// so a list of them is rewritten in place frame after frame without allocating.
struct LaneEventView {
    float time = 0.0f;
    float duration = 0.0f;
    float syncOffset = 0.0f;
    float weightOffset = 0.0f;
    float intensityScale = 1.0f;
    int32_t shape = 0;
    int32_t sceneLink = -1;
    bool muted = false;
    bool locked = false;
    bool hasKeywords = false;
    // The label's name, written by the lane when it draws the label in a frame holding the mutex (working
    // every name out in every frame would cost the names of events no label shows); cleared on each take.
    bool named = false;
    char name[64] = {};
};

// Rewrites `views` from `events`, one view per event in the same order (capacity reused; names cleared).
void TakeLaneEventViews(const std::vector<Event>& events, std::vector<LaneEventView>& views);

// Writes the indices of `events` sorted by `time`, ascending, into `order` (its capacity is reused).
void SortEventsByTime(const std::vector<Event>& events, std::vector<int32_t>& order);
void SortEventsByTime(const std::vector<LaneEventView>& events, std::vector<int32_t>& order);

// Packs the events of `order` into rows: each goes into the first row whose end - 0.0001 s is not after
// its body start (body start = time - syncOffset, length max(duration, 0)), and that row's end becomes
// the event's end; otherwise a new row. Writes each event's row into `rowOf` (indexed by event, sized to
// the event count) and returns the row count, at least 1. `rowEnds` is a scratch buffer.
int32_t PackEventRows(const std::vector<Event>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rowOf, std::vector<float>& rowEnds);
int32_t PackEventRows(const std::vector<LaneEventView>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rowOf, std::vector<float>& rowEnds);

// The expanded lane is shown: the flag is set, the trace view is off and the project has an event.
bool EventLaneShownExpanded(bool expandedFlag, bool traceView, size_t eventCount);

// Alpha byte of an event body's fill: muted 0x0F (0x1E expanded), selected 0x46 (0x96), else 0x0F (0x3C).
int32_t EventBodyAlpha(bool muted, bool selected, bool expanded);

// What the empty-timeline prompt says, or None when it is not shown (the project has results, the trace
// view or the expanded event lane is shown).
enum class EmptyTimelinePrompt : int32_t { None, NoEvents, NoLibrary, ReadyToBuild };
EmptyTimelinePrompt ChooseEmptyTimelinePrompt(bool hasResults, bool traceView, bool laneExpanded, size_t eventCount,
                                              size_t libraryCount);
