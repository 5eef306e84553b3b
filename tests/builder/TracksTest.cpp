// Track assignment: first fit within a millisecond, the 48-track cap, the budget's turns and repacking,
// global numbering across the groups, and the budget mute kept apart from the designer's mute.

#include "builder/Tracks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

std::unique_ptr<Project> NewProject() { return std::make_unique<Project>(); }

// By default a layer lands in FX A at full gain, so a test names a group or a gain only where the
// outcome depends on it. Mutes and track numbers keep LayerResult's own defaults.
LayerResult Layer(int32_t event, float start, float duration, int32_t group = kGroupFxA, float gain = 1.0f) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.startTime = start;
    layer.duration = duration;
    layer.group = group;
    layer.layerGain = gain;
    return layer;
}

// Looks at budgetMuted alone, so a layer silenced by the designer or by silence protection does
// not raise the count.
int CountBudgetMuted(const Project& p, int32_t event) {
    int n = 0;
    for (const LayerResult& l : p.results) n += (l.eventIdx == event && l.budgetMuted) ? 1 : 0;
    return n;
}

}  // namespace

TEST(TracksTest, SecondLayerSharesATrackOnlyWithinAMillisecond) {
    struct Case {
        float secondStart;
        int32_t expectedTrack;
    };
    // The first layer ends at 1.0 s. A start at 0.9995 s overlaps it by half a millisecond and
    // still shares track 0, while 0.998 s overlaps by 2 ms and needs track 1. A start at exactly
    // 1.0 s does not overlap at all.
    for (const Case c : {Case{0.9995f, 0}, Case{0.998f, 1}, Case{1.0f, 0}, Case{0.5f, 1}}) {
        SCOPED_TRACE(c.secondStart);
        auto p = NewProject();
        AddEvent(*p, 0.0f, kKindSpot, 0.5f);
        p->results = {Layer(0, 0.0f, 1.0f), Layer(0, c.secondStart, 1.0f)};
        AssignTracks(*p);
        EXPECT_EQ(p->results[0].groupTrack, 0);
        EXPECT_EQ(p->results[1].groupTrack, c.expectedTrack);
        // usedTracks is a count, one more than the highest groupTrack: two layers sharing track 0
        // give 1, and a second layer on track 1 gives 2.
        EXPECT_EQ(p->trackGroups[kGroupFxA].usedTracks, c.expectedTrack + 1);
        EXPECT_EQ(p->trackGroups[kGroupBG].usedTracks, 0);
    }
}

TEST(TracksTest, SimultaneousLayersBeyondTheCapAreBudgetMutedExceptBeds) {
    struct Case {
        const char* name;
        bool budget;
        int32_t kind;
        int layers;
        int expectedMuted;
    };
    // The layers of a case all start at 0 and last 2 s, so none can share a track and the number
    // of layers is the number of tracks wanted.
    const Case cases[] = {
        {"no budget: 48 fit", false, kKindSpot, 48, 0},
        {"no budget: the 49th is muted", false, kKindSpot, 49, 1},
        {"no budget: a Bed's 49th is not", false, kKindBed, 49, 0},
        {"budget 4: the fifth is muted", true, kKindSpot, 5, 1},
        {"budget 4: a Bed's fifth is not", true, kKindBed, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = NewProject();
        AddEvent(*p, 0.0f, c.kind, 0.5f);
        p->budgetMode = c.budget;
        // Set in the cases without the budget too: 48 layers still fit there, so trackCount limits
        // the placement only while budgetMode is on.
        p->trackGroups[kGroupFxA].trackCount = 4;
        for (int i = 0; i < c.layers; ++i) p->results.push_back(Layer(0, 0.0f, 2.0f));
        AssignTracks(*p);
        EXPECT_EQ(CountBudgetMuted(*p, 0), c.expectedMuted);
        for (const LayerResult& l : p->results) {
            EXPECT_FALSE(l.muted) << "the designer's mute is never written";
            if (l.budgetMuted) {
                // A layer without a track carries -1 in both numberings, within its group and
                // globally.
                EXPECT_EQ(l.groupTrack, -1);
                EXPECT_EQ(l.track, -1);
            } else {
                EXPECT_GE(l.track, 0);
            }
        }
        // A Bed goes past the limit instead of being muted, so its group really grows: 49 layers
        // use 49 tracks without the budget, and 5 use 5 under a budget of 4.
        EXPECT_EQ(p->trackGroups[kGroupFxA].usedTracks, c.layers - c.expectedMuted);
    }
}

TEST(TracksTest, BudgetTurnsPlaceEachEventsLoudestFirst) {
    auto p = NewProject();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);  // plain, listed first
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);  // hero
    p->events[1].hero = true;
    p->budgetMode = true;
    // Seven layers sound together on three tracks, so four must be muted, and the three left
    // sounding show whose turn came first.
    p->trackGroups[kGroupFxA].trackCount = 3;
    // The loudest plain layer is second in the list, so taking the layers in list order would give
    // the wrong one the event's first turn.
    const float plainGains[] = {0.2f, 0.9f, 0.4f, 0.6f, 0.3f};
    for (const float g : plainGains) p->results.push_back(Layer(0, 0.0f, 1.0f, kGroupFxA, g));
    p->results.push_back(Layer(1, 0.0f, 1.0f, kGroupFxA, 0.5f));
    p->results.push_back(Layer(1, 0.0f, 1.0f, kGroupFxA, 0.8f));
    AssignTracks(*p);
    std::vector<bool> sounding;
    for (const LayerResult& l : p->results) sounding.push_back(!l.budgetMuted);
    // Hero loudest (0.8), plain loudest (0.9), hero second (0.5); the rest of the plain event muted.
    EXPECT_EQ(sounding, (std::vector<bool>{false, true, false, false, false, true, true}));
    EXPECT_EQ(p->trackGroups[kGroupFxA].usedTracks, 3);
}

// BG begins where the groups before it end. An empty group takes no room, and a group in use takes
// the larger of its track count and the tracks it really uses: 2 used of 8 reserves 8, 10 used of
// 8 reserves 10.
TEST(TracksTest, GlobalTracksRunFxAFxBThenBg) {
    struct Case {
        const char* name;
        int fxALayers;
        int fxBLayers;
        int32_t expectedBgFirst;
    };
    const Case cases[] = {
        {"FX A uses 2 of 8, FX B empty", 2, 0, 8},
        {"FX A and FX B empty", 0, 0, 0},
        {"FX A empty, FX B uses 10 of 8", 0, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = NewProject();
        AddEvent(*p, 0.0f, kKindSpot, 0.5f);
        for (int i = 0; i < c.fxALayers; ++i) p->results.push_back(Layer(0, 0.0f, 1.0f, kGroupFxA));
        for (int i = 0; i < c.fxBLayers; ++i) p->results.push_back(Layer(0, 0.0f, 1.0f, kGroupFxB));
        // Added last so that results.back() finds it. It is alone in its group and takes
        // groupTrack 0, so its global track equals the group's first track.
        p->results.push_back(Layer(0, 0.0f, 1.0f, kGroupBG));
        AssignTracks(*p);
        EXPECT_EQ(GroupFirstTrack(p->trackGroups, kGroupBG), c.expectedBgFirst);
        EXPECT_EQ(p->results.back().track, c.expectedBgFirst);
    }
}

TEST(TracksTest, DesignerMuteSurvivesAndBudgetMuteIsRecomputed) {
    auto p = NewProject();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    p->budgetMode = true;
    p->trackGroups[kGroupFxA].trackCount = 2;
    // The gains fall from 1.0 through 0.9 to 0.8, so the third layer comes last in the budget's
    // order and is the one left out when there are two tracks.
    for (int i = 0; i < 3; ++i) p->results.push_back(Layer(0, 0.0f, 1.0f, kGroupFxA, 1.0f - 0.1f * static_cast<float>(i)));
    p->results[0].muted = true;         // the designer's
    p->results[1].silenceMuted = true;  // silence protection's
    AssignTracks(*p);
    // The two layers muted for other reasons still occupy both tracks; otherwise the third would
    // have found one free and not been budget-muted.
    EXPECT_TRUE(p->results[0].muted);
    EXPECT_TRUE(p->results[1].silenceMuted);
    EXPECT_TRUE(p->results[2].budgetMuted);
    EXPECT_FALSE(p->results[2].muted);
    // Each layer is silent through a different flag, so this checks that LayerSilent honours all
    // three of them.
    EXPECT_TRUE(LayerSilent(p->results[0]) && LayerSilent(p->results[1]) && LayerSilent(p->results[2]));

    p->trackGroups[kGroupFxA].trackCount = 3;  // the budget raised: the layer comes back
    // The second run starts with the third layer's budgetMuted still set. AssignTracks has to drop
    // the old flag before placing, because PlaceLayerOnTrack leaves a flag it finds set.
    AssignTracks(*p);
    EXPECT_FALSE(p->results[2].budgetMuted);
    EXPECT_GE(p->results[2].track, 0);
    EXPECT_TRUE(p->results[0].muted) << "the designer's mute stays";
    EXPECT_FALSE(LayerSilent(p->results[2]));
}

TEST(TracksTest, PlacingALayerNeverClearsAnEarlierMute) {
    auto p = NewProject();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    p->results = {Layer(0, 0.0f, 1.0f), Layer(0, 0.0f, 1.0f), Layer(0, 0.0f, 1.0f)};
    // Both flags are set before placement. The layers must still receive tracks 0 and 1, and
    // whoever wants a fresh budget decision has to clear budgetMuted first.
    p->results[0].budgetMuted = true;
    p->results[1].muted = true;
    TrackPlacement placement;
    placement.project = p.get();
    placement.budget = 2;
    for (int32_t i = 0; i < 3; ++i) PlaceLayerOnTrack(placement, i);
    EXPECT_TRUE(p->results[0].budgetMuted);
    EXPECT_EQ(p->results[0].groupTrack, 0);
    EXPECT_TRUE(p->results[1].muted);
    EXPECT_EQ(p->results[1].groupTrack, 1);
    EXPECT_TRUE(p->results[2].budgetMuted) << "no track free and the budget used up";
    EXPECT_EQ(p->results[2].groupTrack, -1);
    // The running count lives in the placement, which must therefore be kept from one layer to the
    // next; the refused third layer does not raise it.
    EXPECT_EQ(placement.usedTracks, 2);
    for (const LayerResult& l : p->results) EXPECT_EQ(l.track, -1) << "numbered by the caller";
}

TEST(TracksTest, EventOrdersDifferOnlyInTheEarliestStartTieBreak) {
    auto p = NewProject();
    for (int e = 0; e < 4; ++e) AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    p->events[3].hero = true;
    // Event 0: two layers from 5 s; event 1: two layers from 1 s; event 2: three layers from 9 s;
    // event 3 (hero): one layer at 7 s.
    p->results = {Layer(0, 5.0f, 1.0f), Layer(0, 6.0f, 1.0f), Layer(1, 1.0f, 1.0f), Layer(1, 2.0f, 1.0f),
                  Layer(2, 9.0f, 1.0f), Layer(2, 9.5f, 1.0f), Layer(2, 10.0f, 1.0f), Layer(3, 7.0f, 1.0f)};
    std::vector<EventLayers> entries(4);
    // Indices into p->results for each event, in the same order as entries.
    const std::vector<std::vector<int32_t>> lists = {{0, 1}, {2, 3}, {4, 5, 6}, {7}};
    // The earliest start is stored in the entry, not read while comparing, so it must be worked
    // out again whenever a budgetMuted flag changes.
    auto refresh = [&] {
        for (int32_t e = 0; e < 4; ++e) {
            EventLayers& entry = entries[static_cast<size_t>(e)];
            entry.event = e;
            entry.hero = p->events[static_cast<size_t>(e)].hero;
            entry.layers = lists[static_cast<size_t>(e)];
            UpdateEarliestStart(entry, p->results);
        }
    };
    refresh();
    // Sorts a fresh copy, so every comparator starts from event order 0 to 3 and no result depends
    // on the sort before it.
    auto sorted = [&](bool (*compare)(const EventLayers&, const EventLayers&)) {
        std::vector<EventLayers> events = entries;
        std::stable_sort(events.begin(), events.end(), compare);
        std::vector<int32_t> order;
        for (const EventLayers& entry : events) order.push_back(entry.event);
        return order;
    };
    // The hero leads despite its single layer, then event 2 with three layers. Events 0 and 1 tie
    // at two layers and stay in event order, although event 1 starts earlier.
    EXPECT_EQ(sorted(CompareEventsForTrackBudget), (std::vector<int32_t>{3, 2, 0, 1}));
    // The same order up to the tie, which the earliest start now settles: event 1 at 1 s goes
    // before event 0 at 5 s.
    EXPECT_EQ(sorted(CompareEventsForBuild), (std::vector<int32_t>{3, 2, 1, 0}));
    // Time alone counts here, neither hero nor layer count: 1 s, 5 s, 7 s, 9 s.
    EXPECT_EQ(sorted(CompareBudgetEventsByEarliestStart), (std::vector<int32_t>{1, 0, 3, 2}));
    EXPECT_EQ(sorted(CompareBudgetEventsByEarliestStart), (std::vector<int32_t>{1, 0, 3, 2}));
    // Layers muted by the budget do not count for the earliest start; an event with none left goes last.
    p->results[2].budgetMuted = true;
    p->results[3].budgetMuted = true;
    refresh();
    EXPECT_EQ(sorted(CompareBudgetEventsByEarliestStart), (std::vector<int32_t>{0, 3, 2, 1}));
}

// Gains closer than 0.001 chain (0.5, 0.5008, 0.5016, ...): the budget's order must still be a strict
// ordering, louder steps of 0.001 first, equal steps by start, then by place in the list.
TEST(TracksTest, BudgetOrdersLayersByGainStepsThenStart) {
    auto p = NewProject();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    p->budgetMode = true;
    p->trackGroups[kGroupFxA].trackCount = 32;
    const int kLayers = 24;
    for (int i = 0; i < kLayers; ++i) {
        // 7 and 24 share no factor, so k takes each value from 0 to 23 once. Halving k gives pairs
        // of equal gain far apart in the list: layers 0 and 7 get k = 0 and 1, both with gain 0.5.
        const int k = (i * 7) % kLayers;  // gains out of order in the list
        p->results.push_back(Layer(0, 0.0f, 10.0f, kGroupFxA, 0.5f + 0.0008f * static_cast<float>(k / 2)));
    }
    AssignTracks(*p);
    // All layers sound at once, so each takes the next track in the budget's order.
    std::vector<int32_t> byTrack(kLayers, -1);
    for (int i = 0; i < kLayers; ++i) {
        const int32_t t = p->results[static_cast<size_t>(i)].groupTrack;
        // With 32 tracks for 24 layers the budget mutes nothing, so -1 would be an error; the two
        // checks also keep t inside byTrack.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kLayers);
        byTrack[static_cast<size_t>(t)] = i;
    }
    for (int t = 1; t < kLayers; ++t) {
        const LayerResult& before = p->results[static_cast<size_t>(byTrack[static_cast<size_t>(t - 1)])];
        const LayerResult& after = p->results[static_cast<size_t>(byTrack[static_cast<size_t>(t)])];
        // Different gains can round to one step: 0.5016 and 0.5024 both become 502, so their place
        // in the list decides, not the slightly larger gain.
        const long long stepBefore = std::llround(before.layerGain * 1000.0);
        const long long stepAfter = std::llround(after.layerGain * 1000.0);
        ASSERT_GE(stepBefore, stepAfter) << "track " << t;
        if (stepBefore == stepAfter) {
            EXPECT_LT(byTrack[static_cast<size_t>(t - 1)], byTrack[static_cast<size_t>(t)]);
        }
    }
}

// Without the budget, the whole assignment is the incremental placement of each group's layers in start
// order: a crowded project (ties of start, layers beyond the 48-track cap, Bed layers, layers outside the
// groups) gets the tracks and mutes of PlaceLayerOnTrack layer by layer, and every global track follows
// GroupFirstTrack.
TEST(TracksTest, AssignmentWithoutBudgetIsTheIncrementalPlacement) {
    std::mt19937 random(7);
    auto p = NewProject();
    for (int e = 0; e < 30; ++e) AddEvent(*p, 0.0f, e % 6 == 0 ? kKindBed : kKindSpot, 0.5f);
    for (int i = 0; i < 1500; ++i) {
        // About a third of the layers start together at 5 s, which pushes the groups past the cap
        // and makes many ties; the rest are scattered over 40 s.
        const float start = (random() % 3 == 0) ? 5.0f : static_cast<float>(random() % 4000) / 100.0f;
        const int32_t group = random() % 50 == 0 ? 3 : static_cast<int32_t>(random() % 3);
        p->results.push_back(Layer(static_cast<int32_t>(random() % 30), start, 0.5f + static_cast<float>(random() % 300) / 100.0f, group));
        // Stale results of an earlier assignment. For layers inside the groups they must have no
        // influence on the new tracks and mutes.
        p->results.back().groupTrack = random() % 7 == 0 ? -1 : 2;
        p->results.back().budgetMuted = random() % 5 == 0;
    }
    auto expected = NewProject();
    expected->events = p->events;
    expected->results = p->results;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        std::vector<int32_t> order;
        for (size_t i = 0; i < expected->results.size(); ++i) {
            if (expected->results[i].group == g) {
                expected->results[i].budgetMuted = false;
                order.push_back(static_cast<int32_t>(i));
            }
        }
        // The sort must be stable: layers with equal starts keep their list order, and that order
        // decides which of them get the tracks before the cap.
        std::stable_sort(order.begin(), order.end(), [&expected](int32_t a, int32_t b) {
            return expected->results[static_cast<size_t>(a)].startTime < expected->results[static_cast<size_t>(b)].startTime;
        });
        // A new placement for each group, since tracks are counted per group; its budget is left
        // at the default.
        TrackPlacement placement;
        placement.project = expected.get();
        for (const int32_t i : order) PlaceLayerOnTrack(placement, i);
    }
    // Has to follow the placement of all groups, because GroupFirstTrack below relies on the
    // used-track counts it stores.
    CountGroupTracks(expected->trackGroups, expected->results);

    AssignTracks(*p);
    int muted = 0;
    for (size_t i = 0; i < p->results.size(); ++i) {
        const LayerResult& got = p->results[i];
        const LayerResult& want = expected->results[i];
        SCOPED_TRACE(i);
        if (got.group < 0 || got.group >= kTrackGroupCount) {
            EXPECT_EQ(got.groupTrack, want.groupTrack);
            // Assignment leaves the groupTrack of a layer outside the groups alone, so a stale 2
            // stays 2. With no group to number from, its global track is just 0, or -1 where
            // groupTrack is negative.
            EXPECT_EQ(got.track, want.groupTrack < 0 ? -1 : 0);
            continue;
        }
        ASSERT_EQ(got.groupTrack, want.groupTrack);
        ASSERT_EQ(got.budgetMuted, want.budgetMuted);
        ASSERT_EQ(got.track, want.groupTrack < 0 ? -1 : GroupFirstTrack(expected->trackGroups, got.group) + want.groupTrack);
        muted += got.budgetMuted ? 1 : 0;
    }
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        EXPECT_EQ(p->trackGroups[static_cast<size_t>(g)].usedTracks, expected->trackGroups[static_cast<size_t>(g)].usedTracks);
    }
    // Guards the test itself: without a muted layer the comparison would say nothing about the
    // cap.
    EXPECT_GT(muted, 0) << "the cap is reached";
}
