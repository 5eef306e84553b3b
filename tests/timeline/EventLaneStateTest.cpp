/*
 * Checks, without a display, how an event lane is laid out and drawn: packing overlapping events
 * into rows, the views copied from the events for drawing, time order, and the choice of glyph,
 * alpha and empty-timeline prompt. PackEventRows walks the index order that SortEventsByTime
 * wrote, so the sort has to run first. The packing test runs that pair on the events and again on
 * their views, and expects equal rows from both.
 */
#include "ui/timeline/EventLaneState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <vector>

#include "model/Event.h"

namespace {

// An event's time is its sync point, so the body starts at time minus syncOffset. Body(1.5, 1, 1)
// therefore has time 2.5 and covers 1.5 to 2.5 s.
Event Body(float start, float duration, float syncOffset = 0.0f) {
    Event e;
    e.time = start + syncOffset;
    e.syncOffset = syncOffset;
    e.duration = duration;
    return e;
}

}  // namespace

TEST(EventLane, PacksOverlapsIntoRows) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        // Indexed by event, not by position in the time order.
        std::vector<int32_t> wantRows;
        int32_t wantCount;
    };
    // Packing takes the first row whose end the body clears. In the four-body case 0 to 5 s takes
    // row 0, 1 to 2 s opens row 1, 2.5 to 3.5 s fits row 1 because that ended at 2, and the body
    // at 5 s touches the end of row 0 and returns there.
    const Case cases[] = {
        {"no events is one row", {}, {}, 1},
        {"an overlap gives row 1", {Body(0.0f, 2.0f), Body(1.0f, 2.0f)}, {0, 1}, 2},
        {"touching ends share a row", {Body(0.0f, 2.0f), Body(2.0f, 1.0f)}, {0, 0}, 1},
        {"within 0.0001 s counts as touching", {Body(0.0f, 2.0f), Body(1.99995f, 1.0f)}, {0, 0}, 1},
        {"packed in time order, not index order", {Body(5.0f, 1.0f), Body(0.0f, 10.0f), Body(3.0f, 1.0f)}, {1, 0, 1}, 2},
        {"the body starts before the sync point", {Body(0.0f, 2.0f), Body(1.5f, 1.0f, 1.0f)}, {0, 1}, 2},
        {"a negative duration packs with zero length", {Body(0.0f, -3.0f), Body(0.0f, 1.0f)}, {0, 0}, 1},
        {"a row's end is replaced even when smaller", {Body(0.0f, 5.0f), Body(1.0f, 1.0f), Body(2.5f, 1.0f), Body(5.0f, 1.0f)},
         {0, 1, 1, 0}, 2},
        {"three deep", {Body(0.0f, 3.0f), Body(1.0f, 3.0f), Body(2.0f, 3.0f)}, {0, 1, 2}, 3},
    };
    // These outlive the loop body, so a case meets the leftovers of the one before. Rows that were
    // appended without clearing would fail within the second case.
    std::vector<int32_t> order;
    std::vector<int32_t> rows;
    std::vector<float> ends;
    std::vector<LaneEventView> views;
    for (const Case& c : cases) {
        SortEventsByTime(c.events, order);
        EXPECT_EQ(PackEventRows(c.events, order, rows, ends), c.wantCount) << c.what;
        EXPECT_EQ(rows, c.wantRows) << c.what;
        // The views the timeline draws from pack the same.
        TakeLaneEventViews(c.events, views);
        SortEventsByTime(views, order);
        EXPECT_EQ(PackEventRows(views, order, rows, ends), c.wantCount) << c.what << " (views)";
        EXPECT_EQ(rows, c.wantRows) << c.what << " (views)";
    }
}

TEST(EventLane, ViewsTakeWhatTheLanesDrawAndForgetOldNames) {
    std::vector<Event> events(3);
    events[0] = Body(4.0f, 2.0f, 0.5f);
    events[0].shape = 6;
    events[0].sceneLink = 2;
    events[0].muted = true;
    events[0].weightOffset = 0.25f;
    events[0].intensityScale = 0.5f;
    events[0].keywords.Set("door slam");
    events[1] = Body(1.0f, 1.0f);
    events[1].locked = true;
    events[2] = Body(9.0f, 3.0f);
    // Views left from a longer list, one with a name: the take shortens the list and clears the name.
    std::vector<LaneEventView> views(5);
    views[0].named = true;
    std::snprintf(views[0].name, sizeof(views[0].name), "%s", "an old name");
    TakeLaneEventViews(events, views);
    // An ASSERT, because the lines below index up to views[2].
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].time, 4.5f);
    EXPECT_EQ(views[0].syncOffset, 0.5f);
    EXPECT_EQ(views[0].duration, 2.0f);
    EXPECT_EQ(views[0].shape, 6);
    EXPECT_EQ(views[0].sceneLink, 2);
    EXPECT_TRUE(views[0].muted);
    EXPECT_EQ(views[0].weightOffset, 0.25f);
    EXPECT_EQ(views[0].intensityScale, 0.5f);
    EXPECT_TRUE(views[0].hasKeywords);
    EXPECT_FALSE(views[0].named);
    EXPECT_STREQ(views[0].name, "");
    EXPECT_TRUE(views[1].locked);
    EXPECT_FALSE(views[1].hasKeywords);
    EXPECT_EQ(views[2].time, 9.0f);
    std::vector<int32_t> order;
    SortEventsByTime(views, order);
    // The sync times are 4.5, 1 and 9, which gives 1, 0, 2.
    EXPECT_EQ(order, (std::vector<int32_t>{1, 0, 2}));
}

TEST(EventLane, TimeOrderIsStableForEqualTimes) {
    std::vector<Event> events = {Body(3.0f, 1.0f), Body(1.0f, 1.0f), Body(3.0f, 1.0f), Body(1.0f, 1.0f)};
    // NaN compares false with everything, which breaks the ordering a sort relies on. Taken as 0
    // the keys are 3, 1, 3, 0: event 3 leads, then 1, and the tie at 3 s keeps 0 before 2.
    events[3].time = std::numeric_limits<float>::quiet_NaN();
    std::vector<int32_t> order;
    SortEventsByTime(events, order);
    EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 0, 2})) << "a time that is not a number sorts as 0";
}

TEST(EventLane, KindGlyphsShownExpandedAndBodyAlpha) {
    const char* const want[] = {"\xEF\x94\xA5", "\xEE\x94\xAD", "\xEF\x9E\xAD", "\xEF\x9D\xB3",
                                "\xEF\x94\xA5", "\xEF\x91\xB8", "\xEF\x80\xB9"};
    for (int32_t kind = 0; kind < 7; ++kind) EXPECT_STREQ(EventKindIcon(kind), want[kind]) << kind;
    // The kinds just outside 0 to 6 fall back to the glyph of kind 0.
    EXPECT_STREQ(EventKindIcon(-1), want[0]);
    EXPECT_STREQ(EventKindIcon(7), want[0]);

    EXPECT_TRUE(EventLaneShownExpanded(true, false, 1));
    EXPECT_FALSE(EventLaneShownExpanded(true, false, 0)) << "no events: collapsed whatever the flag";
    EXPECT_FALSE(EventLaneShownExpanded(true, true, 5)) << "trace view: collapsed";
    EXPECT_FALSE(EventLaneShownExpanded(false, false, 5));

    struct Case {
        bool muted, selected, expanded;
        int32_t want;
    };
    // Muted outranks selected: both together give 0x0F collapsed, where selected alone gives 0x46.
    // An expanded lane has the higher alpha, 0x3C against 0x0F for a plain event.
    const Case cases[] = {{true, true, false, 0x0F},  {true, false, true, 0x1E},  {false, true, false, 0x46},
                          {false, true, true, 0x96},  {false, false, false, 0x0F}, {false, false, true, 0x3C}};
    for (const Case& c : cases) EXPECT_EQ(EventBodyAlpha(c.muted, c.selected, c.expanded), c.want);
}

TEST(EventLane, EmptyTimelinePromptChoice) {
    using P = EmptyTimelinePrompt;
    struct Case {
        bool results, trace, expanded;
        size_t events, libraries;
        P want;
    };
    // Results, trace view and an expanded lane each suppress the prompt. Otherwise missing events
    // are reported before a missing library, so 0 events with 0 libraries gives NoEvents.
    const Case cases[] = {
        {false, false, false, 0, 3, P::NoEvents},  {false, false, false, 0, 0, P::NoEvents},
        {false, false, false, 4, 0, P::NoLibrary}, {false, false, false, 4, 1, P::ReadyToBuild},
        {true, false, false, 0, 0, P::None},       {false, true, false, 4, 1, P::None},
        {false, false, true, 4, 1, P::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseEmptyTimelinePrompt(c.results, c.trace, c.expanded, c.events, c.libraries), c.want);
    }
}
