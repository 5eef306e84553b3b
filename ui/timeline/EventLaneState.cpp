/*
 * Works out the time order, the rows, the body shading and the empty-timeline prompt of the event
 * lane from plain values. SortEventsByTime fills a list of indices that PackEventRows then walks,
 * so the sort must come first. Both accept live events or kept views and pass them to the same
 * templates, so the two are laid out by one rule. Nothing is stored here between calls; lists go
 * into buffers the caller owns.
 */
#include "ui/timeline/EventLaneState.h"

#include <algorithm>

#include "model/Event.h"

namespace {

constexpr const char* kKindIcons[7] = {
    "\xEF\x94\xA5",  // U+F525 Spot
    "\xEE\x94\xAD",  // U+E52D Bloom
    "\xEF\x9E\xAD",  // U+F7AD Contour
    "\xEF\x9D\xB3",  // U+F773 Fill
    "\xEF\x94\xA5",  // U+F525 Scatter
    "\xEF\x91\xB8",  // U+F478 Clip
    "\xEF\x80\xB9",  // U+F039 Bed
};

// A time that is not a number sorts as 0, so the comparison stays a strict weak order.
float SortKey(float time) { return time == time ? time : 0.0f; }

// Event and LaneEventView alike: the order and the rows read only time, syncOffset and duration.
template <typename E>
void SortByTime(const std::vector<E>& events, std::vector<int32_t>& order) {
    // The list is refilled with 0 to n - 1 on every call, so whatever the reused buffer held
    // before does not matter.
    order.resize(events.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    // Equal times in index order, so the order does not change from frame to frame; std::sort rather
    // than std::stable_sort, which takes a temporary buffer from the heap on every call.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const float ta = SortKey(events[static_cast<size_t>(a)].time);
        const float tb = SortKey(events[static_cast<size_t>(b)].time);
        // The index decides only when neither time is smaller: events 3 and 1, both at 2.0, come
        // out as 1, 3.
        return ta < tb || (!(tb < ta) && a < b);
    });
}

template <typename E>
int32_t PackRows(const std::vector<E>& events, const std::vector<int32_t>& order, std::vector<int32_t>& rowOf,
                 std::vector<float>& rowEnds) {
    rowOf.assign(events.size(), 0);
    rowEnds.clear();
    // Bodies of 0 to 2, 1 to 3 and 2 to 4 get rows 0, 1 and 0: the third starts where row 0 ends,
    // so two rows are enough.
    for (const int32_t index : order) {
        const E& event = events[static_cast<size_t>(index)];
        // The order follows sync points, so an event with a long pre-roll may start before bodies
        // already placed. It is compared with each row's last end and moves to a further row
        // rather than overlap them.
        const float start = event.time - event.syncOffset;
        // A negative duration counts as 0, so a row's end cannot lie before the start of its last
        // body.
        const float end = start + std::max(0.0f, event.duration);
        size_t row = 0;
        while (row < rowEnds.size() && rowEnds[row] - 0.0001f > start) ++row;
        if (row == rowEnds.size()) {
            rowEnds.push_back(end);
        } else {
            rowEnds[row] = end;
        }
        rowOf[static_cast<size_t>(index)] = static_cast<int32_t>(row);
    }
    return std::max<int32_t>(1, static_cast<int32_t>(rowEnds.size()));
}

}  // namespace

// The 7 is the length of kKindIcons, so a new kind needs both changed or it shows the first entry.
const char* EventKindIcon(int32_t kind) { return kKindIcons[kind >= 0 && kind < 7 ? kind : 0]; }

void TakeLaneEventViews(const std::vector<Event>& events, std::vector<LaneEventView>& views) {
    views.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        LaneEventView& v = views[i];
        v.time = e.time;
        v.duration = e.duration;
        v.syncOffset = e.syncOffset;
        v.weightOffset = e.weightOffset;
        v.intensityScale = e.intensityScale;
        v.shape = e.shape;
        v.sceneLink = e.sceneLink;
        v.muted = e.muted;
        v.locked = e.locked;
        v.hasKeywords = !e.keywords.empty();
        v.named = false;
        // Ending the string at its first byte is enough to empty it, without clearing the whole
        // buffer for every event.
        v.name[0] = '\0';
    }
}

void SortEventsByTime(const std::vector<Event>& events, std::vector<int32_t>& order) { SortByTime(events, order); }

void SortEventsByTime(const std::vector<LaneEventView>& events, std::vector<int32_t>& order) {
    SortByTime(events, order);
}

int32_t PackEventRows(const std::vector<Event>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rowOf, std::vector<float>& rowEnds) {
    return PackRows(events, order, rowOf, rowEnds);
}

int32_t PackEventRows(const std::vector<LaneEventView>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rowOf, std::vector<float>& rowEnds) {
    return PackRows(events, order, rowOf, rowEnds);
}

bool EventLaneShownExpanded(bool expandedFlag, bool traceView, size_t eventCount) {
    return expandedFlag && !traceView && eventCount > 0;
}

int32_t EventBodyAlpha(bool muted, bool selected, bool expanded) {
    // Muted is tested before selected, so selecting a muted event does not brighten its body.
    if (muted) return expanded ? 0x1E : 0x0F;
    if (selected) return expanded ? 0x96 : 0x46;
    return expanded ? 0x3C : 0x0F;
}

EmptyTimelinePrompt ChooseEmptyTimelinePrompt(bool hasResults, bool traceView, bool laneExpanded, size_t eventCount,
                                              size_t libraryCount) {
    if (hasResults || traceView || laneExpanded) return EmptyTimelinePrompt::None;
    // Missing events are reported before a missing library, so a project lacking both shows
    // NoEvents.
    if (eventCount == 0) return EmptyTimelinePrompt::NoEvents;
    if (libraryCount == 0) return EmptyTimelinePrompt::NoLibrary;
    return EmptyTimelinePrompt::ReadyToBuild;
}
