// Undo and redo over snapshots of the process-wide project, with the real engine and file identities.

#include "model/Undo.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "library/FileIdentity.h"
#include "model/EditingFixtures.h"
#include "model/EventPins.h"
#include "model/ProjectFileFixtures.h"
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
        [](LayerResult& l) { l.fillGain[127] = 0.5f; },
        [](LayerResult& l) { l.deconGain[31] = 0.5f; },
        [](LayerResult& l) { l.intGain[255] = 0.5f; },
        [](LayerResult& l) { l.eqGains[2] = 0.5f; },
        [](LayerResult& l) { l.detectedNote = 60; },
        [](LayerResult& l) { l.fillChunks.push_back({1, 2, 3}); },
        [](LayerResult& l) { l.alloyEnv.name = "env"; },
        [](LayerResult& l) { l.alloyCurveB[31] = 1.0f; },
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

TEST_F(UndoTest, ApplyingASnapshotClearsTheBlocksCurveLinks) {
    FillProject(p);
    AudioEngine& engine = GetAudioEngine();
    for (int i = 0; i < 3; ++i) {
        engine.blocks.emplace_back();
        engine.blocks.back().eventCurve = MakeEventCurve(p.events[0].intensity);
        engine.blocks.back().eventCurveCount = 256;
    }
    PushUndo();
    Undo();
    for (const RenderBlock& block : engine.blocks) EXPECT_EQ(block.eventCurve, nullptr);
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
