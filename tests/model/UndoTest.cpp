// Undo and redo over snapshots of the process-wide project, with the real engine and file identities.

#include "model/Undo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "builder/RenderCache.h"
#include "library/FileIdentity.h"
#include "model/BackgroundRelease.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/EventPins.h"
#include "model/ProjectFileFixtures.h"
#include "support/FreedOn.h"
#include "support/ProjectMutexJob.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

class UndoTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEditingState(); }
    void TearDown() override { ResetEditingState(); }
    Project& p = GetProject();
    UndoHistory& h = GetUndoHistory();
};

// A project with a little of everything a snapshot holds.
void FillProject(Project& p) {
    AddSpot(p, 1.0f, "door slam");
    AddEvent(p, 4.0f, kKindBed, 0.3f);
    p.results.push_back(MakeLayer(0, 1.0f, "a"));
    p.results.push_back(MakeLayer(1, 4.0f, "b"));
    p.hasResults = true;
    p.scenes.push_back(Scene{});
    p.scenes.back().name.Set("Kitchen");
    p.userShapes.push_back(UserShape{});
    p.userShapes.back().name.Set("Swell");
}

struct Digest {
    std::vector<float> times;
    std::vector<std::string> keywords;
    std::vector<LayerResult> results;
    std::vector<std::string> sceneNames;
    std::vector<std::string> shapeNames;
    std::vector<std::string> banned;
    std::vector<std::string> bannedIds;
    bool hasResults = false;
};

Digest DigestOf(const Project& p) {
    Digest d;
    for (const Event& e : p.events) {
        d.times.push_back(e.time);
        d.keywords.emplace_back(e.keywords.view());
    }
    d.results = p.results;
    for (const Scene& s : p.scenes) d.sceneNames.emplace_back(s.name.view());
    for (const UserShape& s : p.userShapes) d.shapeNames.emplace_back(s.name.view());
    d.banned = p.bannedFiles;
    d.bannedIds = p.bannedFileIds;
    d.hasResults = p.hasResults;
    return d;
}

void ExpectSame(const Digest& a, const Digest& b) {
    EXPECT_EQ(a.times, b.times);
    EXPECT_EQ(a.keywords, b.keywords);
    ASSERT_EQ(a.results.size(), b.results.size());
    for (size_t i = 0; i < a.results.size(); ++i) EXPECT_TRUE(SameLayer(a.results[i], b.results[i])) << "layer " << i;
    EXPECT_EQ(a.sceneNames, b.sceneNames);
    EXPECT_EQ(a.shapeNames, b.shapeNames);
    EXPECT_EQ(a.banned, b.banned);
    EXPECT_EQ(a.bannedIds, b.bannedIds);
    EXPECT_EQ(a.hasResults, b.hasResults);
}

}  // namespace

TEST_F(UndoTest, FiftyOnePushesKeepFiftyAndTheFiftyFirstUndoDoesNothing) {
    for (int i = 0; i < 51; ++i) {
        PushUndo();  // snapshot i holds i events
        AddSpot(p, static_cast<float>(i));
    }
    ASSERT_EQ(h.undoStack.size(), 50u);
    EXPECT_EQ(h.undoStack.front().events.size(), 1u);  // the snapshot of the empty project is gone
    for (int i = 0; i < 50; ++i) {
        Undo();
        EXPECT_EQ(p.events.size(), static_cast<size_t>(50 - i));
    }
    EXPECT_TRUE(h.undoStack.empty());
    EXPECT_EQ(h.redoStack.size(), 50u);
    Undo();
    EXPECT_EQ(p.events.size(), 1u);
    EXPECT_EQ(h.redoStack.size(), 50u);
}

TEST_F(UndoTest, EditUndoRedoLeavesTheProjectAsAfterTheEdit) {
    FillProject(p);
    const Digest before = DigestOf(p);
    PushUndo();
    p.events[0].time = 2.5f;
    p.events[1].keywords.Set("rain");
    p.results[1].layerGain = 0.25f;
    p.results.push_back(MakeLayer(0, 1.5f, "c"));
    p.scenes[0].name.Set("Garden");
    p.userShapes.clear();
    p.bannedFiles.push_back("/sounds/x.wav");
    p.bannedFileIds.push_back("00000000000000ab");
    p.hasResults = false;
    const Digest after = DigestOf(p);

    Undo();
    ExpectSame(DigestOf(p), before);
    Redo();
    ExpectSame(DigestOf(p), after);
    Undo();
    ExpectSame(DigestOf(p), before);
}

TEST_F(UndoTest, PushAfterUndoEmptiesRedoAndUndoOfEmptyHistoryChangesNothing) {
    Undo();
    EXPECT_TRUE(h.redoStack.empty());
    EXPECT_FALSE(GetAppState().projectDirty);
    PushUndo();
    AddSpot(p, 1.0f);
    PushUndo();
    AddSpot(p, 2.0f);
    Undo();
    ASSERT_EQ(h.redoStack.size(), 1u);
    PushUndo();
    EXPECT_TRUE(h.redoStack.empty());
    Redo();  // nothing to redo
    EXPECT_EQ(p.events.size(), 1u);
}

TEST_F(UndoTest, UndoAndRedoMarkTheProjectChanged) {
    PushUndo();
    AddSpot(p, 1.0f);
    for (auto step : {&Undo, &Redo}) {
        GetAppState().projectDirty = false;  // as after a save
        step();
        EXPECT_TRUE(GetAppState().projectDirty);
    }
}

TEST_F(UndoTest, UndoingABanRestoresPathsAndIdentities) {
    TempDir dir;
    const std::string a = dir / "a.wav";
    const std::string b = dir / "b.wav";
    const std::string c = dir / "c.wav";
    pfile_test::WriteWav(a, pfile_test::UniqueSeed());
    pfile_test::WriteWav(b, pfile_test::UniqueSeed());
    pfile_test::WriteWav(c, pfile_test::UniqueSeed());
    BanProjectFile(p, a, FileRef{});
    const std::string idA = p.bannedFileIds.at(0);
    ASSERT_EQ(idA.size(), 16u);
    PushUndo();
    BanProjectFile(p, b, FileRef{});
    ASSERT_EQ(p.bannedFiles.size(), 2u);
    Undo();
    EXPECT_EQ(p.bannedFiles, std::vector<std::string>{a});
    EXPECT_EQ(p.bannedFileIds, std::vector<std::string>{idA});
    // The lists are in step again: banning another file and unbanning the first removes its identity.
    BanProjectFile(p, c, FileRef{});
    UnbanFile(p, a);
    ASSERT_EQ(p.bannedFiles, std::vector<std::string>{c});
    ASSERT_EQ(p.bannedFileIds.size(), 1u);
    EXPECT_EQ(p.bannedFileIds[0], IdentifyFile(GetFileIdentityCache(), c).id);
}

TEST_F(UndoTest, RestoredLayerKeepsItsId) {
    FillProject(p);
    const int32_t id0 = p.results[0].id;
    const int32_t id1 = p.results[1].id;
    PushUndo();
    p.results.clear();
    p.results.push_back(MakeLayer(0, 1.0f, "new"));
    Undo();
    ASSERT_EQ(p.results.size(), 2u);
    EXPECT_EQ(p.results[0].id, id0);
    EXPECT_EQ(p.results[1].id, id1);
    const int32_t fresh = LayerResult().id;
    EXPECT_GT(fresh, id1);  // ids are never reused
}

TEST_F(UndoTest, SnapshotsShareUnchangedLayersOnly) {
    for (int i = 0; i < 6; ++i) p.results.push_back(MakeLayer(0, static_cast<float>(i)));
    AddSpot(p, 0.0f);
    PushUndo();
    p.results[2].userVolume = 0.5f;
    p.results.erase(p.results.begin());  // every later layer moves to another index
    PushUndo();
    const UndoSnapshot& first = h.undoStack[0];
    const UndoSnapshot& second = h.undoStack[1];
    ASSERT_EQ(second.results.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const bool changed = i == 1;  // the layer whose volume changed, now at index 1
        EXPECT_EQ(second.results[i].get() == first.results[i + 1].get(), !changed) << i;
    }
    Undo();
    Undo();
    ASSERT_EQ(p.results.size(), 6u);
    EXPECT_FLOAT_EQ(p.results[2].userVolume, 1.0f);
}

TEST_F(UndoTest, SnapshotsShareUnchangedEventsOnly) {
    for (int i = 0; i < 5; ++i) AddSpot(p, static_cast<float>(i), "step");
    PushUndo();
    p.events[1].time = 9.0f;
    p.events[3].pinnedFiles.push_back("/sounds/rain.wav");
    PushUndo();
    p.events.erase(p.events.begin());  // later events move to another index: compared where they are now
    PushUndo();
    ASSERT_EQ(h.undoStack.size(), 3u);
    const UndoSnapshot& first = h.undoStack[0];
    const UndoSnapshot& second = h.undoStack[1];
    const UndoSnapshot& third = h.undoStack[2];
    for (size_t i = 0; i < 5; ++i) {
        const bool changed = i == 1 || i == 3;
        EXPECT_EQ(second.events[i].get() == first.events[i].get(), !changed) << i;
    }
    ASSERT_EQ(third.events.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Each event closed up over the removed one shares the copy of the equal event it was, none the copy
        // of the different event that stood at its index.
        EXPECT_EQ(third.events[i].get(), second.events[i + 1].get()) << i;
        EXPECT_FALSE(SameEventBits(*second.events[i], p.events[i])) << i;
    }
    Undo();  // the state the third snapshot took: nothing changed since
    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_EQ(p.events[0].time, 9.0f);
    Undo();
    ASSERT_EQ(p.events.size(), 5u);
    EXPECT_EQ(p.events[1].time, 9.0f);
    EXPECT_EQ(p.events[3].pinnedFiles.size(), 1u);
    Undo();
    EXPECT_EQ(p.events[1].time, 1.0f);
    EXPECT_TRUE(p.events[3].pinnedFiles.empty());
}

// A chain of edits of a few events and layers, undone and redone step by step: each step puts back every
// event and layer exactly (bits compared), whichever copies the snapshots share.
TEST_F(UndoTest, UndoAndRedoThroughSharedCopiesRestoreEveryStepExactly) {
    FillProject(p);
    for (int i = 0; i < 6; ++i) AddSpot(p, 10.0f + static_cast<float>(i), "base");
    for (int l = 0; l < 8; ++l) p.results.push_back(MakeLayer(l % 8, static_cast<float>(l)));
    const std::vector<std::function<void(Project&)>> edits = {
        [](Project& q) { q.events[2].time = -0.0f; },
        [](Project& q) { q.events[5].intensity[255] = 0.5f; q.results[3].startTime += 0.04f; },
        [](Project& q) { q.events[0].bounceSource.push_back(q.events[1]); },
        [](Project& q) { q.events[0].bounceSource[0].muted = true; },
        [](Project& q) { q.results.erase(q.results.begin() + 1); q.events.pop_back(); },
        [](Project& q) { q.events[4].keywords.Set("rain"); q.results.push_back(MakeLayer(4, 2.0f, "new")); },
    };
    std::vector<std::vector<Event>> events{p.events};
    std::vector<std::vector<LayerResult>> layers{p.results};
    for (const auto& edit : edits) {
        PushUndo();
        edit(p);
        events.push_back(p.events);
        layers.push_back(p.results);
    }
    const auto expectState = [&](size_t k) {
        ASSERT_EQ(p.events.size(), events[k].size()) << "state " << k;
        for (size_t i = 0; i < p.events.size(); ++i) EXPECT_TRUE(SameEventBits(p.events[i], events[k][i])) << k << " " << i;
        ASSERT_EQ(p.results.size(), layers[k].size()) << "state " << k;
        for (size_t i = 0; i < p.results.size(); ++i) EXPECT_TRUE(SameLayer(p.results[i], layers[k][i])) << k << " " << i;
    };
    for (size_t k = edits.size(); k-- > 0;) {
        Undo();
        expectState(k);
    }
    for (size_t k = 1; k <= edits.size(); ++k) {
        Redo();
        expectState(k);
    }
}

// The change tracking of the two big lists: after a snapshot, a capture copies exactly the elements
// written since and shares the rest with that snapshot.
TEST_F(UndoTest, TrackedCaptureCopiesExactlyTheElementsWrittenSinceTheLastSnapshot) {
    for (int i = 0; i < 8; ++i) AddSpot(p, static_cast<float>(i), "step");
    for (int l = 0; l < 12; ++l) p.results.push_back(MakeLayer(l % 8, static_cast<float>(l)));
    PushUndo();
    ASSERT_TRUE(EventsTrackedAgainst(p, &h.undoStack.back()));
    ASSERT_TRUE(LayersTrackedAgainst(p, &h.undoStack.back()));

    struct Step {
        const char* what;
        std::function<void(Project&)> edit;
        std::vector<size_t> newEvents;  // indices whose copy is new; every other index shares its copy
        std::vector<size_t> newLayers;
    };
    const std::vector<Step> steps = {
        {"one layer", [](Project& q) { q.results[5].userVolume = 0.25f; }, {}, {5}},
        {"one event", [](Project& q) { q.events[3].time = 30.0f; }, {3}, {}},
        // Marked, compared, found equal: still shared.
        {"a layer read through a writable list, unchanged",
         [](Project& q) { EXPECT_EQ(q.results[7].eventIdx, 7); }, {}, {}},
        {"an event and its two layers", [](Project& q) {
             q.events[2].muted = true;
             q.results[2].muted = true;
             q.results[10].muted = true;
         }, {2}, {2, 10}},
        {"appends", [](Project& q) {
             AddSpot(q, 40.0f, "new");
             q.results.push_back(MakeLayer(8, 40.0f, "new"));
         }, {8}, {12}},
    };
    for (const Step& step : steps) {
        const UndoSnapshot& before = h.undoStack.back();
        step.edit(p);
        ASSERT_TRUE(EventsTrackedAgainst(p, &before)) << step.what;
        ASSERT_TRUE(LayersTrackedAgainst(p, &before)) << step.what;
        PushUndo();
        const UndoSnapshot& previous = h.undoStack[h.undoStack.size() - 2];
        const UndoSnapshot& now = h.undoStack.back();
        ASSERT_EQ(now.events.size(), p.events.size()) << step.what;
        for (size_t i = 0; i < now.events.size(); ++i) {
            const bool fresh = std::count(step.newEvents.begin(), step.newEvents.end(), i) > 0;
            const bool shared = i < previous.events.size() && now.events[i] == previous.events[i];
            EXPECT_EQ(shared, !fresh) << step.what << ": event " << i;
            EXPECT_TRUE(SameEventBits(*now.events[i], std::as_const(p.events)[i])) << step.what << ": event " << i;
        }
        ASSERT_EQ(now.results.size(), p.results.size()) << step.what;
        for (size_t i = 0; i < now.results.size(); ++i) {
            const bool fresh = std::count(step.newLayers.begin(), step.newLayers.end(), i) > 0;
            const bool shared = i < previous.results.size() && now.results[i] == previous.results[i];
            EXPECT_EQ(shared, !fresh) << step.what << ": layer " << i;
            EXPECT_TRUE(SameSnapshotLayer(now, i, std::as_const(p.results)[i])) << step.what << ": layer " << i;
        }
    }
}

// A write the tracking cannot follow (through a writable vector, a sort, an erase) leaves the list
// untracked: the next capture compares every element and still finds the change.
TEST_F(UndoTest, AfterAnUntrackedWriteTheCaptureComparesEverything) {
    for (int i = 0; i < 4; ++i) AddSpot(p, static_cast<float>(i), "step");
    for (int l = 0; l < 6; ++l) p.results.push_back(MakeLayer(l % 4, static_cast<float>(l)));
    const std::vector<std::pair<const char*, std::function<void(Project&)>>> writes = {
        {"a writable vector", [](Project& q) {
             std::vector<LayerResult>& layers = q.results;
             layers[4].userVolume = 0.5f;
             std::vector<Event>& events = q.events;
             events[1].time = 11.0f;
         }},
        {"non-const iteration", [](Project& q) {
             for (LayerResult& layer : q.results) layer.weight += 1.0f;
             for (Event& event : q.events) event.gain += 1.0f;
         }},
        {"undo", [](Project&) { Undo(); }},
    };
    for (const auto& [what, write] : writes) {
        PushUndo();
        const UndoSnapshot* before = &h.undoStack.back();
        const std::vector<Event> eventsBefore = p.events;
        const std::vector<LayerResult> layersBefore = p.results;
        write(p);
        if (!h.undoStack.empty() && before == &h.undoStack.back()) {
            EXPECT_FALSE(EventsTrackedAgainst(p, before)) << what;
            EXPECT_FALSE(LayersTrackedAgainst(p, before)) << what;
        }
        PushUndo();
        const UndoSnapshot& now = h.undoStack.back();
        ASSERT_EQ(now.events.size(), p.events.size()) << what;
        for (size_t i = 0; i < p.events.size(); ++i) {
            EXPECT_TRUE(SameEventBits(*now.events[i], std::as_const(p.events)[i])) << what << ": event " << i;
        }
        ASSERT_EQ(now.results.size(), p.results.size()) << what;
        for (size_t i = 0; i < p.results.size(); ++i) {
            EXPECT_TRUE(SameSnapshotLayer(now, i, std::as_const(p.results)[i])) << what << ": layer " << i;
        }
        if (std::string(what) == "undo") continue;
        // And the snapshot before the write still gives back the state before it.
        Undo();
        Undo();
        ASSERT_EQ(p.events.size(), eventsBefore.size()) << what;
        for (size_t i = 0; i < eventsBefore.size(); ++i) {
            EXPECT_TRUE(SameEventBits(std::as_const(p.events)[i], eventsBefore[i])) << what << ": event " << i;
        }
        ASSERT_EQ(p.results.size(), layersBefore.size()) << what;
        for (size_t i = 0; i < layersBefore.size(); ++i) {
            EXPECT_TRUE(SameLayer(std::as_const(p.results)[i], layersBefore[i])) << what << ": layer " << i;
        }
    }
}

// The lists are tracked only against the snapshot whose capture started the tracking: after Undo and
// Redo the one they put back, never any other snapshot, and nothing after a cleared history.
TEST_F(UndoTest, TrackingHoldsOnlyAgainstTheSnapshotThatStartedIt) {
    AddSpot(p, 1.0f);
    p.results.push_back(MakeLayer(0, 1.0f));
    PushUndo();
    PushUndo();
    EXPECT_TRUE(EventsTrackedAgainst(p, &h.undoStack.back()));
    EXPECT_FALSE(EventsTrackedAgainst(p, &h.undoStack.front())) << "an older snapshot";
    EXPECT_FALSE(EventsTrackedAgainst(p, nullptr));
    Undo();
    EXPECT_FALSE(EventsTrackedAgainst(p, &h.undoStack.back()));
    EXPECT_FALSE(LayersTrackedAgainst(p, &h.redoStack.back()));
    ASSERT_TRUE(h.present.has_value());
    EXPECT_TRUE(EventsTrackedAgainst(p, &*h.present));
    EXPECT_TRUE(LayersTrackedAgainst(p, &*h.present));
    Redo();
    EXPECT_FALSE(EventsTrackedAgainst(p, &h.undoStack.back()));
    ASSERT_TRUE(h.present.has_value());
    EXPECT_TRUE(EventsTrackedAgainst(p, &*h.present));
    PushUndo();
    EXPECT_FALSE(h.present.has_value()) << "the pushed snapshot is the base now";
    EXPECT_TRUE(LayersTrackedAgainst(p, &h.undoStack.back()));
    Undo();
    ClearUndoHistory();
    EXPECT_FALSE(h.present.has_value());
    EXPECT_TRUE(p.events.IsUntracked());
    EXPECT_TRUE(p.results.IsUntracked());
}

// Clearing the history (a project opened in place of this one) empties both stacks and the state put back
// at once, leaves the project as it stands, and frees the snapshots beside the caller: the copies only
// the history held go on the release thread, whichever part of the history held them.
TEST_F(UndoTest, ClearEmptiesTheHistoryAtOnceAndFreesItsSnapshotsBesideTheCaller) {
    FillProject(p);
    PushUndo();
    AddSpot(p, 7.0f, "second");
    PushUndo();
    AddSpot(p, 9.0f, "third");
    Undo();
    ASSERT_FALSE(h.undoStack.empty());
    ASSERT_FALSE(h.redoStack.empty());
    ASSERT_TRUE(h.present.has_value());
    std::vector<UndoSnapshot*> parts = {&h.undoStack.back(), &h.redoStack.back(), &*h.present};
    std::vector<std::shared_ptr<FreedOn>> records;
    for (UndoSnapshot* part : parts) {
        records.push_back(std::make_shared<FreedOn>());
        Event only;
        only.time = 42.0f;
        part->events.push_back(NotedWhereFreed(std::move(only), records.back()));
    }
    const Digest before = DigestOf(p);
    const uint64_t changes = h.changes;

    ClearUndoHistory();
    EXPECT_TRUE(h.undoStack.empty());
    EXPECT_TRUE(h.redoStack.empty());
    EXPECT_FALSE(h.present.has_value());
    EXPECT_GT(h.changes, changes);
    EXPECT_TRUE(p.events.IsUntracked());
    EXPECT_TRUE(p.results.IsUntracked());
    Undo();  // nothing left to undo
    ExpectSame(DigestOf(p), before);
    WaitForBackgroundReleases();
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(records[i]->Freed()) << i;
        EXPECT_FALSE(records[i]->FreedOnThisThread()) << i;
    }
}

// Each capture after Undo or Redo (the next move's, the next edit's) shares with the state put back every
// element not written since, so a run of undos and the edit after them copy only what changed.
TEST_F(UndoTest, TheStatePutBackIsTheBaseOfTheNextCapture) {
    for (int i = 0; i < 4; ++i) AddSpot(p, static_cast<float>(i), "step");
    for (int l = 0; l < 6; ++l) p.results.push_back(MakeLayer(l % 4, static_cast<float>(l)));
    PushUndo();
    p.results[1].userVolume = 0.5f;
    PushUndo();
    p.events[2].time = 20.0f;
    const Digest edited = DigestOf(p);

    struct Move {
        const char* what;
        void (*move)();
        bool capturesRedo;  // Undo's capture goes onto the redo history, Redo's onto the undo history
    };
    const Move moves[] = {{"Undo", Undo, true}, {"Undo again", Undo, true}, {"Redo", Redo, false},
                          {"Redo again", Redo, false}};
    for (const Move& m : moves) {
        const bool hadPresent = h.present.has_value();
        std::vector<std::shared_ptr<const Event>> events;
        std::vector<std::shared_ptr<const LayerResult>> layers;
        if (hadPresent) {
            events = h.present->events;
            layers = h.present->results;
        }
        m.move();
        ASSERT_TRUE(h.present.has_value()) << m.what;
        EXPECT_TRUE(EventsTrackedAgainst(p, &*h.present)) << m.what;
        EXPECT_TRUE(LayersTrackedAgainst(p, &*h.present)) << m.what;
        if (!hadPresent) continue;
        const UndoSnapshot& captured = m.capturesRedo ? h.redoStack.back() : h.undoStack.back();
        EXPECT_EQ(captured.events, events) << m.what << ": the state left is the state put back before";
        EXPECT_EQ(captured.results, layers) << m.what;
    }
    ExpectSame(DigestOf(p), edited);

    Undo();
    const std::vector<std::shared_ptr<const Event>> events = h.present->events;
    const std::vector<std::shared_ptr<const LayerResult>> layers = h.present->results;
    p.results[3].userVolume = 0.25f;
    PushUndo();
    EXPECT_FALSE(h.present.has_value());
    EXPECT_EQ(h.undoStack.back().events, events);
    for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(h.undoStack.back().results[i] == layers[i], i != 3) << "layer " << i;
    }
    EXPECT_EQ(h.undoStack.back().results[3]->userVolume, 0.25f);
}

#ifdef QV_CHECK_UNDO_TRACKING
// A reference kept across a snapshot and written after it is the one write the marks miss: test builds
// compare the shared elements too and stop, naming the element.
TEST_F(UndoTest, AWriteThroughAReferenceKeptAcrossASnapshotStopsTheCheckedBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 3; ++i) AddSpot(p, static_cast<float>(i));
    for (int l = 0; l < 3; ++l) p.results.push_back(MakeLayer(l, static_cast<float>(l)));
    EXPECT_DEATH(
        {
            LayerResult& kept = p.results[1];
            PushUndo();
            kept.userVolume = 0.5f;
            PushUndo();
        },
        "undo tracking: layer 1 differs");
    EXPECT_DEATH(
        {
            Event& kept = p.events[2];
            PushUndo();
            kept.time = 8.0f;
            PushUndo();
        },
        "undo tracking: event 2 differs");
}
#endif

// Each change of one field makes two events differ; a field the comparison missed would let two
// snapshots share an event that differs.
TEST(SameEventBitsTest, EveryKindOfFieldCounts) {
    const std::vector<std::function<void(Event&)>> changes = {
        [](Event& e) { e.time = -0.0f; },  // the bits differ from 0
        [](Event& e) { e.syncOffset = 0.5f; },
        [](Event& e) { e.shape = kKindBed; },
        [](Event& e) { e.userShapeIdx = 0; },
        [](Event& e) { e.hero = true; },
        [](Event& e) { e.gain = 0.5f; },
        [](Event& e) { e.alloyMorph = 0.5f; },
        [](Event& e) { e.scaleTuneOverride = 2; },
        [](Event& e) { e.reverbSend = 0.2f; },
        [](Event& e) { e.groupOverride = 1; },
        [](Event& e) { e.sceneLink = 0; },
        [](Event& e) { e.sceneCrossfade = 3; },
        [](Event& e) { e.sceneFill = true; },
        [](Event& e) { e.keywords.Set("rain"); },
        [](Event& e) { e.pinnedFile.Set("/a.wav"); },
        [](Event& e) { e.pinnedFileId = "00000000000000ab"; },
        [](Event& e) { e.hasPins = true; },
        [](Event& e) { e.pinnedFiles.push_back("/a.wav"); },
        [](Event& e) { e.pinnedFileIds.push_back("1"); },
        [](Event& e) { e.bedLayerLoop.push_back(1); },
        [](Event& e) { e.bedLayerWeight.push_back(-1.0f); },
        [](Event& e) { e.clipSourceOffset = 1.0f; },
        [](Event& e) { e.clipPitchRate = 0.5f; },
        [](Event& e) { e.clipReverse = true; },
        [](Event& e) { e.clipWeight = 0.3f; },
        [](Event& e) { e.bounceSource.emplace_back(); },
        [](Event& e) { e.folder.Set("Doors"); },
        [](Event& e) { e.libFilter.Set("wood"); },
        [](Event& e) { e.presetName.Set("Slam"); },
        [](Event& e) { e.intensityMode = 1; },
        [](Event& e) { e.weight[255] = 0.5f; },
        [](Event& e) { e.intensity[0] = 0.5f; },
        [](Event& e) { e.traceGain[128] = 0.5f; },
        [](Event& e) { e.hasTraceGain = true; },
        [](Event& e) { e.fillLayers = 4; },
    };
    Event base;
    base.bounceSource.emplace_back();
    EXPECT_TRUE(SameEventBits(base, Event(base)));
    for (size_t i = 0; i < changes.size(); ++i) {
        Event changed = base;
        changes[i](changed);
        EXPECT_FALSE(SameEventBits(base, changed)) << "change " << i;
        Event nested = base;
        changes[i](nested.bounceSource[0]);  // the same change inside a bounced event
        EXPECT_FALSE(SameEventBits(base, nested)) << "nested change " << i;
    }
}

// Each change of one field makes two layers differ; a field the comparison missed would let two
// snapshots share a layer that differs.
TEST(SameLayerTest, EveryKindOfFieldCounts) {
    const std::vector<std::function<void(LayerResult&)>> changes = {
        [](LayerResult& l) { l.name += "x"; },
        [](LayerResult& l) { l.fileId = "1"; },
        [](LayerResult& l) { l.startTime += 1.0f; },
        [](LayerResult& l) { l.bandProfile[4] = 0.5f; },
        [](LayerResult& l) { l.groupTrack = 3; },
        [](LayerResult& l) { l.muted = true; },
        [](LayerResult& l) { l.normGain = 0.5f; },
        [](LayerResult& l) { l.fillGain.Write()[127] = 0.5f; },
        [](LayerResult& l) { l.deconGain.Write()[31] = 0.5f; },
        [](LayerResult& l) { l.intGain.Write()[255] = 0.5f; },
        [](LayerResult& l) { l.eqGains[2] = 0.5f; },
        [](LayerResult& l) { l.detectedNote = 60; },
        [](LayerResult& l) { l.fillChunks.push_back({1, 2, 3}); },
        [](LayerResult& l) { l.alloyEnv.name = "env"; },
        [](LayerResult& l) { l.alloyCurveB.Write()[31] = 1.0f; },
        [](LayerResult& l) { l.alloyFilterBands = 4; },
        [](LayerResult& l) { l.history.push_back({}); },
        [](LayerResult& l) { l.historyIndex = 0; },
        [](LayerResult& l) { l.sourceOffset = -0.0f; },  // the bits differ from 0
    };
    const LayerResult base;
    EXPECT_TRUE(SameLayer(base, LayerResult(base)));
    for (size_t i = 0; i < changes.size(); ++i) {
        LayerResult changed = base;
        changes[i](changed);
        EXPECT_FALSE(SameLayer(base, changed)) << "change " << i;
    }
}

// The full apply clears every block's link to its event's curve. Undo leaves the links alone (each block
// owns an immutable copy) and the render cache's resync that follows it points the blocks of the events
// the Undo changed at their restored curves, while the other blocks keep theirs untouched.
TEST_F(UndoTest, CurveLinksFollowTheRestoredEventsThroughTheResync) {
    FillProject(p);
    AudioEngine& engine = GetAudioEngine();
    for (size_t l = 0; l < 2; ++l) {
        const LayerResult& layer = std::as_const(p.results)[l];
        RenderBlock& block = engine.blocks.emplace_back();
        block.resultKey = static_cast<uint32_t>(layer.id);
        block.resultIndex = static_cast<int32_t>(l);
        block.eventIndex = layer.eventIdx;
        block.group = layer.group;
        block.start = layer.startTime;
        block.originalStart = layer.startTime;
        block.duration = layer.duration;
        block.eventCurve = MakeEventCurve(std::as_const(p.events)[static_cast<size_t>(layer.eventIdx)].intensity);
        block.eventCurveCount = 256;
    }
    const EventCurveData original = std::as_const(p.events)[0].intensity;
    const std::shared_ptr<const EventCurveData> untouched = engine.blocks[1].eventCurve;

    PushUndo();
    p.events[0].intensity[10] = 0.123f;
    engine.blocks[0].eventCurve = MakeEventCurve(std::as_const(p.events)[0].intensity);  // as the editor does
    Undo();
    EXPECT_EQ(engine.blocks[1].eventCurve, untouched);
    UndoHistory& h = GetUndoHistory();
    SyncRenderCacheWithResults(&h.redoStack.back(), &*h.present);
    ASSERT_NE(engine.blocks[0].eventCurve, nullptr);
    EXPECT_EQ(*engine.blocks[0].eventCurve, original);
    EXPECT_EQ(engine.blocks[1].eventCurve, untouched);

    ApplyUndoSnapshot(CaptureUndoSnapshot(p, nullptr));
    for (const RenderBlock& block : engine.blocks) EXPECT_EQ(block.eventCurve, nullptr);
}

// The whole editable state, copied, to set an Undo's or a Redo's result against.
struct FullState {
    std::vector<Event> events;
    std::vector<LayerResult> layers;
    std::vector<Scene> scenes;
    std::vector<UserShape> shapes;
    std::vector<std::string> banned, bannedIds;
    bool hasResults = false;
};

FullState StateOf(const Project& q) {
    return FullState{q.events, q.results, q.scenes, q.userShapes, q.bannedFiles, q.bannedFileIds, q.hasResults};
}

// Field by field (floats and texts by their bytes); a message naming the first difference, empty when none.
std::string Difference(const Project& q, const FullState& s) {
    if (q.events.size() != s.events.size()) return "event count " + std::to_string(q.events.size());
    for (size_t i = 0; i < s.events.size(); ++i) {
        if (!SameEventBits(q.events[i], s.events[i])) return "event " + std::to_string(i);
    }
    if (q.results.size() != s.layers.size()) return "layer count " + std::to_string(q.results.size());
    for (size_t i = 0; i < s.layers.size(); ++i) {
        if (!SameLayer(q.results[i], s.layers[i])) return "layer " + std::to_string(i);
    }
    if (q.scenes.size() != s.scenes.size()) return "scene count";
    for (size_t i = 0; i < s.scenes.size(); ++i) {
        const Scene& a = q.scenes[i];
        const Scene& b = s.scenes[i];
        if (a.name != b.name || a.keywords != b.keywords || std::memcmp(&a.inTime, &b.inTime, sizeof(float)) != 0 ||
            std::memcmp(&a.outTime, &b.outTime, sizeof(float)) != 0) {
            return "scene " + std::to_string(i);
        }
    }
    if (q.userShapes.size() != s.shapes.size()) return "shape count";
    for (size_t i = 0; i < s.shapes.size(); ++i) {
        if (q.userShapes[i].name != s.shapes[i].name) return "shape " + std::to_string(i);
    }
    if (q.bannedFiles != s.banned || q.bannedFileIds != s.bannedIds) return "bans";
    if (q.hasResults != s.hasResults) return "hasResults";
    return {};
}

// Undo and Redo write only what differs between the snapshot and the project. Random edits of every
// kind (one field of an event or a layer, events added with layers, one event and many removed with
// their layers, layers reordered or duplicated, writes through untracked paths, scenes, bans), pushed,
// undone and redone at random: after each Undo and Redo the project equals, field by field, both what
// ApplyUndoSnapshot's copy of every element gives from the same snapshot and the state kept beside the
// history before the step.
TEST_F(UndoTest, UndoAndRedoWriteOnlyWhatDiffersAndMatchTheFullCopy) {
    std::mt19937 random(79);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % std::max<size_t>(n, 1)); };
    auto addEvent = [&](Project& q) {
        const int32_t e = AddEvent(q, static_cast<float>(below(600)), static_cast<int32_t>(below(4)), 0.5f);
        const size_t layers = below(4);
        for (size_t l = 0; l < layers; ++l) {
            q.results.push_back(MakeLayer(e, static_cast<float>(below(600)), "n" + std::to_string(below(1000))));
        }
        q.hasResults = !q.results.empty();
    };
    for (int i = 0; i < 24; ++i) addEvent(p);
    p.scenes.push_back(Scene{});
    p.scenes.back().name.Set("Kitchen");

    auto removeEvents = [&](Project& q, size_t count) {
        std::vector<int32_t> gone;
        for (size_t i = 0; i < count && !q.events.empty(); ++i) gone.push_back(static_cast<int32_t>(below(q.events.size())));
        RemoveEvents(q, gone);
    };
    using Edit = std::function<void(Project&)>;
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"event field", [&](Project& q) { if (!q.events.empty()) q.events[below(q.events.size())].time += 0.25f; }},
        {"event curve", [&](Project& q) { if (!q.events.empty()) q.events[below(q.events.size())].intensity[below(256)] = 0.125f; }},
        {"layer field", [&](Project& q) { if (!q.results.empty()) q.results[below(q.results.size())].userVolume = 0.5f + 0.01f * static_cast<float>(below(50)); }},
        {"layer text", [&](Project& q) { if (!q.results.empty()) q.results[below(q.results.size())].filepath = "/moved/" + std::to_string(below(99)) + ".wav"; }},
        {"add", [&](Project& q) { addEvent(q); }},
        {"delete", [&](Project& q) { removeEvents(q, 1); }},
        {"bulk delete", [&](Project& q) { removeEvents(q, q.events.size() / 2); }},
        {"reorder layers", [&](Project& q) {
             if (q.results.size() > 2) std::reverse(q.results.begin() + static_cast<std::ptrdiff_t>(below(q.results.size() / 2)), q.results.end());
         }},
        {"swap events", [&](Project& q) { if (q.events.size() > 1) std::swap(q.events[0], q.events[q.events.size() - 1]); }},
        {"untracked layer writes", [&](Project& q) { for (LayerResult& l : q.results) l.group = static_cast<int32_t>(below(3)); }},
        {"duplicate layer id", [&](Project& q) { if (!q.results.empty()) q.results.push_back(q.results[below(q.results.size())]); }},
        {"drop last layer", [&](Project& q) { if (!q.results.empty()) q.results.pop_back(); }},
        {"bounce source", [&](Project& q) { if (q.events.size() > 1) q.events[0].bounceSource.push_back(q.events[1]); }},
        {"scene and ban", [&](Project& q) {
             q.scenes[0].name.Set("Scene " + std::to_string(below(9)));
             q.bannedFiles.push_back("/b/" + std::to_string(below(9)));
             q.bannedFileIds.push_back("id");
         }},
    };

    std::unique_ptr<AudioEngine> scratchEngine = MakeAudioEngine();
    auto scratch = std::make_unique<Project>();
    std::vector<FullState> undoModel, redoModel;
    int undos = 0, redos = 0;
    for (int step = 0; step < 600; ++step) {
        const size_t roll = below(100);
        if (roll < 45 || undoModel.empty()) {
            if (p.events.size() > 60) {
                PushUndo();
                undoModel.push_back(StateOf(p));
                removeEvents(p, p.events.size() / 2);
            } else {
                const auto& edit = edits[below(edits.size())];
                undoModel.push_back(StateOf(p));
                PushUndo();
                edit.second(p);
            }
            while (undoModel.size() > static_cast<size_t>(kUndoLimit)) undoModel.erase(undoModel.begin());  // Redo adds past it
            redoModel.clear();
            continue;
        }
        const bool undo = roll < 75;
        std::vector<FullState>& from = undo ? undoModel : redoModel;
        std::vector<FullState>& to = undo ? redoModel : undoModel;
        if (from.empty()) continue;
        const UndoSnapshot& target = undo ? h.undoStack.back() : h.redoStack.back();
        ApplyUndoSnapshot(*scratch, *scratchEngine, target);  // every element copied
        const FullState expected = std::move(from.back());
        from.pop_back();
        to.push_back(StateOf(p));
        if (undo) {
            Undo();
            ++undos;
        } else {
            Redo();
            ++redos;
        }
        const FullState copied = StateOf(*scratch);
        ASSERT_EQ(Difference(p, copied), "") << "step " << step << (undo ? " Undo" : " Redo") << ": against the full copy";
        ASSERT_EQ(Difference(p, expected), "") << "step " << step << (undo ? " Undo" : " Redo") << ": against the state kept";
    }
    EXPECT_GT(undos, 100);
    EXPECT_GT(redos, 40);
}

// The cases one by one, each from a project of 6 events with 3 layers each: what an Undo and a Redo of the
// edit write, against the full copy of the same snapshots.
TEST_F(UndoTest, UndoAndRedoOfEachKindOfEditEqualTheFullCopy) {
    struct Case {
        const char* name;
        std::function<void(Project&)> edit;
        bool inPlace;  // the first layer and event stay where they are through the Undo and the Redo
    };
    const Case cases[] = {
        {"one field", [](Project& q) { q.results[4].userVolume = 0.25f; }, true},
        {"add", [](Project& q) {
             const int32_t e = AddEvent(q, 9.0f, kKindSpot, 0.5f);
             q.results.push_back(MakeLayer(e, 9.0f, "new"));
         }, true},
        {"delete the first", [](Project& q) { RemoveEvents(q, {0}); }, false},
        {"delete the last", [](Project& q) { RemoveEvents(q, {5}); }, true},
        {"bulk delete", [](Project& q) { RemoveEvents(q, {1, 2, 4}); }, true},
        {"reorder", [](Project& q) { std::reverse(q.results.begin(), q.results.end()); }, false},
        {"delete and change", [](Project& q) { q.results[0].name = "renamed"; RemoveEvents(q, {3}); q.events[0].gain = 0.5f; }, false},
    };
    std::unique_ptr<AudioEngine> scratchEngine = MakeAudioEngine();
    for (const Case& c : cases) {
        ResetEditingState();
        for (int e = 0; e < 6; ++e) {
            AddSpot(p, static_cast<float>(e), "k" + std::to_string(e));
            for (int l = 0; l < 3; ++l) p.results.push_back(MakeLayer(e, static_cast<float>(e) + 0.1f * static_cast<float>(l), "l" + std::to_string(l)));
        }
        p.hasResults = true;
        const FullState before = StateOf(p);
        p.results.reserve(32);  // room for the edits that add, so that the list is not moved by them
        p.events.reserve(8);
        const LayerResult* firstLayer = &std::as_const(p.results)[0];
        const Event* firstEvent = &std::as_const(p.events)[0];
        PushUndo();
        c.edit(p);
        const FullState after = StateOf(p);
        auto scratch = std::make_unique<Project>();
        ApplyUndoSnapshot(*scratch, *scratchEngine, h.undoStack.back());
        Undo();
        EXPECT_EQ(Difference(p, before), "") << c.name << ": Undo";
        EXPECT_EQ(Difference(p, StateOf(*scratch)), "") << c.name << ": Undo against the full copy";
        if (c.inPlace) {
            // Written in place, not put back as new lists.
            EXPECT_EQ(&std::as_const(p.results)[0], firstLayer) << c.name;
            EXPECT_EQ(&std::as_const(p.events)[0], firstEvent) << c.name;
        }
        ApplyUndoSnapshot(*scratch, *scratchEngine, h.redoStack.back());
        Redo();
        EXPECT_EQ(Difference(p, after), "") << c.name << ": Redo";
        EXPECT_EQ(Difference(p, StateOf(*scratch)), "") << c.name << ": Redo against the full copy";
        if (c.inPlace) {
            EXPECT_EQ(&std::as_const(p.results)[0], firstLayer) << c.name;
            EXPECT_EQ(&std::as_const(p.events)[0], firstEvent) << c.name;
        }
        Undo();
        EXPECT_EQ(Difference(p, before), "") << c.name << ": Undo after Redo";
    }
}

// A delete of events with their layers, undone and redone, for each pattern of removal. The delete keeps
// the lists tracked, so the capture that keeps the state after it (the Undo's) shares with the snapshot
// before it every kept event and every kept layer whose event index did not change, and nothing else
// (no copy twice). The same after the lists were left untracked, where the capture compares: the layers
// are found by id, an event only within a few places after the last one shared (beyond that, copied).
// The project after the Undo and after the Redo equals, field by field, the state before and after the
// delete and the full copy of the same snapshot.
TEST_F(UndoTest, ADeleteOfEachPatternSharesWhatItKeepsAndUndoesToTheFullCopy) {
    constexpr int32_t kEvents = 12;
    struct Case {
        const char* name;
        std::function<bool(int32_t)> removed;
        bool withinReach;  // untracked, every kept event is still found
    };
    const Case cases[] = {
        {"the first half", [](int32_t e) { return e < kEvents / 2; }, false},
        {"the later half", [](int32_t e) { return e >= kEvents / 2; }, true},
        {"every other", [](int32_t e) { return e % 2 == 1; }, true},
        {"every third", [](int32_t e) { return e % 3 == 0; }, true},
        {"a single one", [](int32_t e) { return e == 4; }, true},
        {"the first two", [](int32_t e) { return e < 2; }, true},
        {"all", [](int32_t) { return true; }, true},
    };
    std::unique_ptr<AudioEngine> scratchEngine = MakeAudioEngine();
    for (const bool untracked : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(untracked ? "untracked" : "tracked");
            ResetEditingState();
            for (int32_t e = 0; e < kEvents; ++e) AddSpot(p, static_cast<float>(e), "k" + std::to_string(e));
            // Three layers an event, interleaved as a build leaves them: layer l belongs to event l % kEvents.
            for (int32_t l = 0; l < 3 * kEvents; ++l) {
                p.results.push_back(MakeLayer(l % kEvents, 0.5f * static_cast<float>(l), "l" + std::to_string(l)));
            }
            p.hasResults = true;
            const FullState before = StateOf(p);
            PushUndo();
            const std::vector<std::shared_ptr<const Event>> oldEvents = h.undoStack.back().events;
            const std::vector<std::shared_ptr<const LayerResult>> oldLayers = h.undoStack.back().results;
            const std::vector<LayerPlace> oldLayerPlaces = h.undoStack.back().layerPlaces;
            std::vector<int32_t> gone;
            std::vector<size_t> keptEvents;  // the index before the delete of each event kept
            for (int32_t e = 0; e < kEvents; ++e) {
                if (c.removed(e)) {
                    gone.push_back(e);
                } else {
                    keptEvents.push_back(static_cast<size_t>(e));
                }
            }
            std::vector<size_t> keptLayers;
            for (size_t l = 0; l < oldLayers.size(); ++l) {
                if (!c.removed(oldLayerPlaces[l].eventIdx)) keptLayers.push_back(l);
            }
            RemoveEvents(p, gone);
            EXPECT_FALSE(p.events.IsUntracked() || p.results.IsUntracked()) << c.name;
            if (untracked) {
                p.events.Writable();
                p.results.Writable();
            }
            const FullState after = StateOf(p);
            ASSERT_EQ(after.events.size(), keptEvents.size()) << c.name;
            ASSERT_EQ(after.layers.size(), keptLayers.size()) << c.name;

            auto scratch = std::make_unique<Project>();
            ApplyUndoSnapshot(*scratch, *scratchEngine, h.undoStack.back());
            Undo();
            EXPECT_EQ(Difference(p, before), "") << c.name << ": Undo";
            EXPECT_EQ(Difference(p, StateOf(*scratch)), "") << c.name << ": Undo against the full copy";

            const UndoSnapshot& kept = h.redoStack.back();
            ASSERT_EQ(kept.events.size(), keptEvents.size()) << c.name;
            ASSERT_EQ(kept.results.size(), keptLayers.size()) << c.name;
            std::set<const void*> seen;
            for (size_t i = 0; i < keptEvents.size(); ++i) {
                const Event* copy = kept.events[i].get();
                EXPECT_TRUE(seen.insert(copy).second) << c.name << ": event " << i << " shared twice";
                EXPECT_TRUE(SameEventBits(*copy, after.events[i])) << c.name << ": event " << i;
                const bool shared = copy == oldEvents[keptEvents[i]].get();
                if (!untracked || c.withinReach) {
                    EXPECT_TRUE(shared) << c.name << ": event " << i;
                } else {
                    for (const auto& old : oldEvents) EXPECT_NE(copy, old.get()) << c.name << ": event " << i;
                }
            }
            for (size_t i = 0; i < keptLayers.size(); ++i) {
                const LayerResult* copy = kept.results[i].get();
                EXPECT_TRUE(seen.insert(copy).second) << c.name << ": layer " << i << " shared twice";
                EXPECT_TRUE(SameSnapshotLayer(kept, i, after.layers[i])) << c.name << ": layer " << i;
                // A kept layer renumbered by the delete differs in its place alone: it shares its copy.
                EXPECT_EQ(copy, oldLayers[keptLayers[i]].get()) << c.name << ": layer " << i;
            }

            ApplyUndoSnapshot(*scratch, *scratchEngine, h.redoStack.back());
            Redo();
            EXPECT_EQ(Difference(p, after), "") << c.name << ": Redo";
            EXPECT_EQ(Difference(p, StateOf(*scratch)), "") << c.name << ": Redo against the full copy";
            Undo();
            EXPECT_EQ(Difference(p, before), "") << c.name << ": Undo after Redo";
        }
    }
}

// A delete moves the records of what it removes aside for its Undo, and an Undo or Redo those it takes
// out for the step after it: each comes back only for the history copy it still equals. A layer or an
// event written since the last snapshot and then removed (no step between) must come back as the
// snapshot holds it, not as written; the records an edit wrote and the Undo then took away come back as
// the edit left them; and back and forth, every step equals the full copy of its snapshot.
TEST_F(UndoTest, RecordsSetAsideByADeleteOrAStepComeBackOnlyAsTheCopiesTheyEqual) {
    struct Case {
        const char* name;
        std::function<void(Project&)> writeBeforeDelete;  // after the snapshot, to what the delete removes
    };
    const Case cases[] = {
        {"nothing written", [](Project&) {}},
        {"a removed layer written", [](Project& q) { q.results[1].name = "written after the snapshot"; }},
        {"a removed event written", [](Project& q) { q.events[1].keywords.Set("written"); }},
    };
    std::unique_ptr<AudioEngine> scratchEngine = MakeAudioEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEditingState();
        for (int32_t e = 0; e < 4; ++e) AddSpot(p, static_cast<float>(e), "k" + std::to_string(e));
        for (int32_t l = 0; l < 8; ++l) p.results.push_back(MakeLayer(l % 4, 0.5f * static_cast<float>(l), "l" + std::to_string(l)));
        p.hasResults = true;
        PushUndo();
        const FullState snapshotState = StateOf(p);
        c.writeBeforeDelete(p);
        RemoveEvents(p, {1, 2});  // layers 1, 2, 5 and 6 with them
        const FullState afterDelete = StateOf(p);

        // Back and forth three times: each Undo gives the snapshot, each Redo the state after the delete.
        for (int round = 0; round < 3; ++round) {
            auto scratch = std::make_unique<Project>();
            ApplyUndoSnapshot(*scratch, *scratchEngine, h.undoStack.back());
            Undo();
            EXPECT_EQ(Difference(p, snapshotState), "") << "Undo, round " << round;
            EXPECT_EQ(Difference(p, StateOf(*scratch)), "") << "Undo against the full copy, round " << round;
            Redo();
            EXPECT_EQ(Difference(p, afterDelete), "") << "Redo, round " << round;
        }

        // Events added by an edit (their records the edit's own), undone and redone twice.
        PushUndo();
        AddSpot(p, 9.0f, "added");
        p.results.push_back(MakeLayer(static_cast<int32_t>(p.events.size()) - 1, 9.0f, "added layer"));
        const FullState afterAdd = StateOf(p);
        for (int round = 0; round < 2; ++round) {
            Undo();
            EXPECT_EQ(Difference(p, afterDelete), "") << "Undo of the add, round " << round;
            Redo();
            EXPECT_EQ(Difference(p, afterAdd), "") << "Redo of the add, round " << round;
        }

        // An Undo that takes records out of the lists (an added layer and event, a written one) has
        // copies of them made ahead for its Redo, on the release thread. The Redo takes them whether the
        // copying is done (waited for) or not (straight after the Undo), and brings back what the Undo
        // took, as it was written: each round writes the added layer and event and one kept layer anew.
        for (int round = 0; round < 6; ++round) {
            p.results.back().userVolume = 0.1f * static_cast<float>(round + 1);
            p.results[0].name = "written in round " + std::to_string(round);
            p.events.back().keywords.Set("round " + std::to_string(round));
            const FullState written = StateOf(p);
            Undo();
            EXPECT_EQ(Difference(p, afterDelete), "") << "Undo of the written add, round " << round;
            if (round % 2 == 0) WaitForBackgroundReleases();
            Redo();
            EXPECT_EQ(Difference(p, written), "") << "Redo of the written add, round " << round;
        }
        // Copies made ahead that no Redo takes are let go by the next edit or a cleared history, done
        // or not.
        Undo();
        PushUndo();
        EXPECT_TRUE(h.redoStack.empty());
        Undo();
        Redo();
        p.results.back().userVolume = 0.75f;
        Undo();
        ClearUndoHistory();
        WaitForBackgroundReleases();
        EXPECT_EQ(Difference(p, afterDelete), "") << "the history cleared while its copies were made";
    }
}

// While ApplyUndoSnapshot copies a large snapshot, a second thread trying the engine mutex (as the audio
// thread does) gets it again and again and still sees the old events: the copies are made outside the
// lock, and only the swap happens inside it.
TEST_F(UndoTest, EngineMutexIsHeldOnlyForTheSwap) {
    for (int e = 0; e < 200; ++e) {
        AddSpot(p, static_cast<float>(e));
        p.events.back().bounceSource.resize(2);
    }
    for (int l = 0; l < 2000; ++l) p.results.push_back(MakeLayer(l % 200, static_cast<float>(l)));
    UndoSnapshot snapshot = CaptureUndoSnapshot(p, nullptr);
    p.events.resize(1);
    AudioEngine& engine = GetAudioEngine();

    // Copying outside the lock lets the second thread in about a million times; holding the lock over
    // the copies lets it in only in the moment before the lock is taken (a few dozen times at most).
    constexpr int kEnough = 10000;
    int bestSightings = 0;
    for (int attempt = 0; attempt < 5 && bestSightings < kEnough; ++attempt) {
        p.events.resize(1);
        std::atomic<bool> applying{false};
        std::atomic<bool> stop{false};
        std::atomic<bool> ready{false};
        int oldEventsSeenUnderLock = 0;  // lock taken after the apply began, events not swapped yet
        std::thread audio([&] {
            ready.store(true);
            while (!stop.load()) {
                if (!engine.mutex.try_lock()) continue;
                if (applying.load() && p.events.size() == 1) ++oldEventsSeenUnderLock;
                engine.mutex.unlock();
            }
        });
        while (!ready.load()) std::this_thread::yield();
        applying.store(true);
        ApplyUndoSnapshot(p, engine, snapshot);
        applying.store(false);
        stop.store(true);
        audio.join();
        ASSERT_EQ(p.events.size(), 200u);
        bestSightings = std::max(bestSightings, oldEventsSeenUnderLock);
    }
    EXPECT_GE(bestSightings, kEnough);
}

// A job writes an event back round after round under the project mutex, as a layer's next-sound job does,
// while the interface pushes, undoes and redoes: each capture waits until the job lets go, so it holds the
// event as the job left it, never a value from the middle of its rounds, and the job's writes are marked
// for the next capture (the checked build stops on an unmarked one).
TEST_F(UndoTest, CapturesWaitForAJobWritingTheEventsUnderTheProjectMutex) {
    AddSpot(p, 1.0f, "door slam");
    PushUndo();
    p.events[0].gain = 0.5f;
    constexpr int32_t kRounds = 20000;
    using Step = std::function<void()>;
    const std::pair<const char*, Step> steps[] = {
        {"push", [] { PushUndo(); }},
        {"undo", [] { Undo(); }},
        {"redo", [] { Redo(); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        float written = 0.0f;
        const float before = p.events[0].gain;
        ProjectMutexJob job(p, [&](int32_t round) {
            written = 1.0f + static_cast<float>(round);
            p.events[0].gain = written;
        });
        job.LetGoAfter(kRounds);
        step();
        job.Join();
        ASSERT_GE(job.Rounds(), kRounds);
        // The state the step took out of the project is what the job left there.
        const UndoSnapshot& taken = std::string(name) == "undo" ? h.redoStack.back() : h.undoStack.back();
        ASSERT_EQ(taken.events.size(), 1u);
        EXPECT_EQ(taken.events[0]->gain, written) << "before the job: " << before;
    }
}
