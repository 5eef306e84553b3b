/*
 * Checks the value behaviour of an Event: what a new one holds, and what copying, moving and
 * assigning do to the lists and nested events it owns. Construction is tried over memory filled
 * with other bytes, so a field left unwritten shows up. The copy and move tests share a bounce
 * nested two levels deep: one helper builds it, one checks it and one changes its inner events.
 * The order of the nested events is fixed, because the helpers reach them by index.
 */
#include "model/Event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// A growing std::vector moves its elements only if their move constructor cannot throw, or if they
// cannot be copied. A member with a throwing move would make each growth copy all the nested lists
// of the events.
static_assert(std::is_nothrow_move_constructible_v<Event>, "vector<Event> must move, not copy, when it grows");
static_assert(std::is_nothrow_move_assignable_v<Event>);
static_assert(std::is_nothrow_default_constructible_v<Event>);

// Numbers, flags and list sizes are all held as double, so one table and one loop can check them.
// Widening a float to double is exact, which lets the loop compare with EXPECT_EQ.
struct DefaultRow {
    const char* field;
    double actual;
    double expected;
};

// Every field but the curves as a new event has it.
void ExpectDefaultFields(const Event& e) {
    // Integers need the explicit double(...) because braces reject an implicit conversion from a
    // non-constant integer. A field is checked only if it has a row here, so a new field needs a
    // new row with its default.
    const DefaultRow rows[] = {
        {"time", e.time, 0},
        {"duration", e.duration, 0},
        {"spread", e.spread, 0},
        {"weightCenter", e.weightCenter, 0},
        {"intensityScale", e.intensityScale, 1},
        {"weightOffset", e.weightOffset, 0},
        {"syncOffset", e.syncOffset, 0},
        {"shape", double(e.shape), 0},
        {"userShapeIdx", double(e.userShapeIdx), -1},
        {"locked", double(e.locked), 0},
        {"muted", double(e.muted), 0},
        {"stereo", double(e.stereo), 0},
        {"hero", double(e.hero), 0},
        {"gain", e.gain, 1},
        {"alloy", double(e.alloy), 0},
        {"alloyMorph", e.alloyMorph, 1},
        {"pitchVariation", e.pitchVariation, 0},
        {"scaleTuneOverride", double(e.scaleTuneOverride), 0},
        {"reverbSend", e.reverbSend, -1},
        {"fillLayers", double(e.fillLayers), 0},
        {"groupOverride", double(e.groupOverride), -1},
        {"sceneLink", double(e.sceneLink), -1},
        {"sceneCrossfade", double(e.sceneCrossfade), 1},
        {"sceneFill", double(e.sceneFill), 0},
        {"hasPins", double(e.hasPins), 0},
        {"clipSourceOffset", e.clipSourceOffset, 0},
        {"clipSourceDuration", e.clipSourceDuration, 0},
        {"clipFadeIn", e.clipFadeIn, -1},
        {"clipFadeOut", e.clipFadeOut, -1},
        {"clipPitchRate", e.clipPitchRate, 1},
        {"clipReverse", double(e.clipReverse), 0},
        {"clipWeight", e.clipWeight, -1},
        {"intensityMode", double(e.intensityMode), 0},
        {"hasTraceGain", double(e.hasTraceGain), 0},
        {"pinnedFiles", double(e.pinnedFiles.size()), 0},
        {"pinnedFileIds", double(e.pinnedFileIds.size()), 0},
        {"bedLayerLoop", double(e.bedLayerLoop.size()), 0},
        {"bedLayerWeight", double(e.bedLayerWeight.size()), 0},
        {"bounceSource", double(e.bounceSource.size()), 0},
    };
    for (const DefaultRow& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_TRUE(e.keywords.empty());
    EXPECT_TRUE(e.pinnedFile.empty());
    EXPECT_TRUE(e.pinnedFileId.empty());
    EXPECT_TRUE(e.folder.empty());
    EXPECT_TRUE(e.libFilter.empty());
    EXPECT_TRUE(e.presetName.empty());
}

// ASSERT stops at the first wrong point and leaves only this helper; the calling test goes on.
void ExpectZeroCurves(const Event& e) {
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        ASSERT_EQ(e.weight[i], 0.0f) << i;
        ASSERT_EQ(e.intensity[i], 0.0f) << i;
        ASSERT_EQ(e.traceGain[i], 0.0f) << i;
    }
}

TEST(EventTest, DefaultsOfANewEvent) {
    const Event e;
    ExpectDefaultFields(e);
    ExpectZeroCurves(e);
}

// Storage for one event that held other bytes before: whatever a constructor does not write shows.
struct DirtyStorage {
    // Placement new needs an address aligned for Event, and a plain byte array does not promise
    // one.
    alignas(Event) unsigned char bytes[sizeof(Event)];
    // The fill must not be zero, or a curve that no constructor wrote would still pass as zeroed.
    DirtyStorage() { std::memset(bytes, 0x5A, sizeof(bytes)); }
};

TEST(EventTest, EveryWayOfMakingAnEventZeroesItsCurves) {
    // Without parentheses, new leaves a member that has no initialiser as it was, while () and {}
    // can zero the memory first. The first row is therefore the strictest.
    const struct {
        const char* how;
        Event* (*make)(void*);
    } rows[] = {
        {"default-initialised", [](void* at) { return new (at) Event; }},
        {"value-initialised with ()", [](void* at) { return new (at) Event(); }},
        {"value-initialised with {}", [](void* at) { return new (at) Event{}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        DirtyStorage storage;
        Event* e = row.make(storage.bytes);
        ExpectDefaultFields(*e);
        ExpectZeroCurves(*e);
        // An object made by placement new is not destroyed with its storage, so the destructor is
        // called by hand to free the event's strings and lists.
        e->~Event();
    }
    // A list grown over storage that held events with other curves.
    std::vector<Event> events(4);
    for (Event& e : events) {
        e.weight.fill(7.0f);
        e.intensity.fill(7.0f);
        e.traceGain.fill(7.0f);
    }
    // clear keeps the vector's capacity, so resize builds the four new events in the memory where
    // the curves held 7.
    events.clear();
    events.resize(4);
    for (const Event& e : events) ExpectZeroCurves(e);
}

TEST(EventTest, EventMadeForItsCallersCurvesHasEveryOtherFieldsDefault) {
    DirtyStorage storage;
    // The tag stands for a promise by the caller to write the curves. They are left unchecked
    // here, and a user of this constructor must fill them before reading them.
    Event* e = new (storage.bytes) Event(kCurvesWrittenByCaller);
    ExpectDefaultFields(*e);
    e->~Event();
}

// A Clip bounced from a Spot and from another Clip that was itself bounced from a Bed.
Event MakeTwoLevelBounce() {
    Event bed;
    bed.shape = 6;
    bed.time = 0.5f;
    bed.keywords.Set("rain roof");
    bed.pinnedFiles = {"/s/rain1.wav", "/s/rain2.wav"};
    // There is one identity for two files, so a copy has to keep each list at its own length.
    bed.pinnedFileIds = {"00000000000000aa"};
    bed.bedLayerLoop = {1, 0};
    bed.bedLayerWeight = {0.25f, -1.0f};
    bed.hasPins = true;
    bed.intensity.fill(0.75f);

    Event innerClip;
    innerClip.shape = 5;
    innerClip.time = 1.0f;
    innerClip.pinnedFileId = "00000000000000bb";
    innerClip.bounceSource.push_back(bed);

    Event spot;
    spot.shape = 0;
    spot.time = 2.0f;
    spot.keywords.Set("door slam");

    Event outer;
    outer.shape = 5;
    outer.time = 10.0f;
    outer.folder.Set("Hallway");
    outer.pinnedFileId = "00000000000000cc";
    // The Spot goes in first and the inner Clip second; ExpectTwoLevelBounce and ChangeInnerEvents
    // rely on indexes 0 and 1.
    outer.bounceSource.push_back(spot);
    outer.bounceSource.push_back(innerClip);
    return outer;
}

void ExpectTwoLevelBounce(const Event& e) {
    EXPECT_EQ(e.time, 10.0f);
    EXPECT_EQ(e.folder.view(), "Hallway");
    EXPECT_EQ(e.pinnedFileId, "00000000000000cc");
    // The size checks use ASSERT because the lines after them index into the list.
    ASSERT_EQ(e.bounceSource.size(), 2u);
    EXPECT_EQ(e.bounceSource[0].keywords.view(), "door slam");
    const Event& inner = e.bounceSource[1];
    EXPECT_EQ(inner.shape, 5);
    EXPECT_EQ(inner.pinnedFileId, "00000000000000bb");
    ASSERT_EQ(inner.bounceSource.size(), 1u);
    const Event& bed = inner.bounceSource[0];
    EXPECT_EQ(bed.shape, 6);
    EXPECT_EQ(bed.time, 0.5f);
    EXPECT_EQ(bed.keywords.view(), "rain roof");
    EXPECT_EQ(bed.pinnedFiles, (std::vector<std::string>{"/s/rain1.wav", "/s/rain2.wav"}));
    EXPECT_EQ(bed.pinnedFileIds, (std::vector<std::string>{"00000000000000aa"}));
    EXPECT_EQ(bed.bedLayerLoop, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(bed.bedLayerWeight, (std::vector<float>{0.25f, -1.0f}));
    EXPECT_EQ(bed.intensity[0], 0.75f);
    EXPECT_EQ(bed.intensity[255], 0.75f);
}

// Changes one item of each kind in the nested events: a plain field, a text, a list element, a
// list length and a curve point. If a copy shared any of these with its source, a later
// ExpectTwoLevelBounce on the source would fail.
void ChangeInnerEvents(Event& e) {
    Event& bed = e.bounceSource[1].bounceSource[0];
    bed.time = 99.0f;
    bed.keywords.Set("changed");
    bed.pinnedFiles[0] = "/changed.wav";
    bed.pinnedFiles.push_back("/extra.wav");
    bed.bedLayerWeight[0] = 1.0f;
    bed.intensity[0] = 0.0f;
    // This comes after the last use of bed, because the push can reallocate the list that bed
    // refers into.
    e.bounceSource[1].bounceSource.push_back(Event{});
    e.bounceSource[0].keywords.Set("other");
}

TEST(EventTest, CopyIsDeepToEveryLevelOfBounceSources) {
    const Event source = MakeTwoLevelBounce();

    Event constructed(source);
    ExpectTwoLevelBounce(constructed);
    ChangeInnerEvents(constructed);

    Event assigned;
    assigned.bounceSource.resize(3);  // replaced, not merged
    assigned = source;
    ExpectTwoLevelBounce(assigned);
    ChangeInnerEvents(assigned);

    // The source is checked only after both copies were changed, so a change that leaked from
    // either one shows here.
    ExpectTwoLevelBounce(source);
    EXPECT_NE(constructed.bounceSource[1].bounceSource[0].pinnedFiles.data(),
              source.bounceSource[1].bounceSource[0].pinnedFiles.data());
}

TEST(EventTest, AssigningToItselfLeavesItUnchanged) {
    Event e = MakeTwoLevelBounce();
    Event& alias = e;
    e = alias;
    ExpectTwoLevelBounce(e);
    // Standard containers may end up with unspecified content when moved onto themselves, so Event
    // cannot simply pass a self-move on to its members.
    e = std::move(alias);
    ExpectTwoLevelBounce(e);
}

TEST(EventTest, AssigningANestedBounceSourceOverItsParentIsSafe) {
    // Reverting a bounce copies a nested event over the event that holds it.
    Event copied = MakeTwoLevelBounce();
    // The right side lives inside the list that the assignment replaces. Dropping the old list
    // before the nested event has been read would destroy the source halfway through.
    copied = copied.bounceSource[1];
    EXPECT_EQ(copied.shape, 5);
    EXPECT_EQ(copied.pinnedFileId, "00000000000000bb");
    ASSERT_EQ(copied.bounceSource.size(), 1u);
    EXPECT_EQ(copied.bounceSource[0].keywords.view(), "rain roof");

    Event moved = MakeTwoLevelBounce();
    // The same with a move, from two levels down: the Bed replaces the outer Clip and brings two
    // files and no bounce sources.
    moved = std::move(moved.bounceSource[1].bounceSource[0]);
    EXPECT_EQ(moved.shape, 6);
    EXPECT_EQ(moved.pinnedFiles.size(), 2u);
    EXPECT_TRUE(moved.bounceSource.empty());
}

TEST(EventTest, MoveTakesOwnedListsAndLeavesTheSourceEmpty) {
    const char* const ways[] = {"construct", "assign"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        Event source = MakeTwoLevelBounce();
        source.pinnedFiles = {"/a.wav"};
        source.pinnedFileIds = {"0000000000000001"};
        source.bedLayerLoop = {1};
        source.bedLayerWeight = {0.5f};
        // The address of the list's storage is kept from before the move. Finding it again in the
        // target proves that the list changed hands without a copy.
        const std::string* pinsBefore = source.pinnedFiles.data();

        Event target;
        // The std::string makes this compare text; two const char pointers would compare
        // addresses.
        if (std::string(way) == "construct") {
            Event constructed(std::move(source));
            EXPECT_EQ(constructed.pinnedFiles.data(), pinsBefore) << "the list is taken over, not copied";
            // A plain copy, which lets both branches share the checks on target below.
            target = constructed;
        } else {
            target.pinnedFiles = {"/old.wav", "/older.wav"};
            target = std::move(source);
            EXPECT_EQ(target.pinnedFiles.data(), pinsBefore) << "the list is taken over, not copied";
        }
        ExpectTwoLevelBounce(target);
        EXPECT_EQ(target.pinnedFiles, std::vector<std::string>{"/a.wav"});

        // Owned text and lists are empty; plain fields (fixed texts and curves included) were copied.
        EXPECT_TRUE(source.pinnedFileId.empty());
        EXPECT_TRUE(source.pinnedFiles.empty());
        EXPECT_TRUE(source.pinnedFileIds.empty());
        EXPECT_TRUE(source.bedLayerLoop.empty());
        EXPECT_TRUE(source.bedLayerWeight.empty());
        EXPECT_TRUE(source.bounceSource.empty());
        EXPECT_EQ(source.time, 10.0f);
        EXPECT_EQ(source.folder.view(), "Hallway");
    }
}

TEST(EventTest, EventsSurviveGrowthAndRemovalInTheList) {
    std::vector<Event> events;
    // Forty pushes without a reserve make the vector reallocate several times. The time records
    // each event's original place.
    for (int32_t i = 0; i < 40; ++i) {
        Event e = MakeTwoLevelBounce();
        e.time = static_cast<float>(i);
        events.push_back(std::move(e));
    }
    events.erase(events.begin() + 3);  // later events move down one place
    ASSERT_EQ(events.size(), 39u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // With event 3 gone, place 2 still holds time 2, place 3 holds time 4 and place 38 holds
        // time 39.
        EXPECT_EQ(events[i].time, static_cast<float>(i < 3 ? i : i + 1));
        ASSERT_EQ(events[i].bounceSource.size(), 2u);
        EXPECT_EQ(events[i].bounceSource[1].bounceSource[0].pinnedFiles.size(), 2u);
    }
}

}  // namespace
