// Adding and removing events as whole units, with the real engine, file identities and sound files.

#include "model/EventOps.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "library/FileIdentity.h"
#include "model/EditingFixtures.h"
#include "model/ProjectFileFixtures.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

// Project and application state are shared by the whole process, so they are reset before a test,
// against leftovers, and after it, so that nothing leaks out. The references are bound before
// SetUp runs, which means the reset must clear these objects in place, not replace them.
class EventOpsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEditingState(); }
    void TearDown() override { ResetEditingState(); }
    Project& p = GetProject();
    AppState& s = GetAppState();
};

struct RemoveCase {
    int32_t removed;
    std::vector<int32_t> expectedEventIdx;  // of the remaining layers, in order
    std::vector<std::string> expectedNames;
};

// Uses WithParamInterface because EventOpsTest already derives from Test; TestWithParam would
// bring in a second Test base.
class RemoveEventTest : public EventOpsTest, public ::testing::WithParamInterface<RemoveCase> {};

}  // namespace

// Three events with two layers each, named after their event.
TEST_P(RemoveEventTest, LayersFollowTheRenumbering) {
    for (int e = 0; e < 3; ++e) AddSpot(p, static_cast<float>(e), "k" + std::to_string(e));
    for (int e = 0; e < 3; ++e) {
        p.results.push_back(MakeLayer(e, 0.0f, "e" + std::to_string(e) + "a"));
        p.results.push_back(MakeLayer(e, 0.5f, "e" + std::to_string(e) + "b"));
    }
    const RemoveCase& c = GetParam();
    RemoveEvent(p, c.removed);
    std::vector<int32_t> eventIdx;
    std::vector<std::string> names;
    for (const LayerResult& l : p.results) {
        eventIdx.push_back(l.eventIdx);
        names.push_back(l.name);
    }
    // The indices alone cannot tell the cases apart: removing any one of the three events leaves
    // 0, 0, 1, 1. The names show whose layers survived. After removing event 1, for example, e2a
    // and e2b move from index 2 to 1.
    EXPECT_EQ(eventIdx, c.expectedEventIdx);
    EXPECT_EQ(names, c.expectedNames);
    // For a valid index the right event has to be gone, which its keyword tells. An index outside
    // 0 to 2 must leave all three events alone.
    if (c.removed >= 0 && c.removed < 3) {
        ASSERT_EQ(p.events.size(), 2u);
        for (const Event& e : p.events) EXPECT_NE(e.keywords.view(), "k" + std::to_string(c.removed));
    } else {
        EXPECT_EQ(p.events.size(), 3u);
    }
}

// Covers the first, last and middle event, then one past the end and a negative index, where
// nothing may change.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveEventTest,
    ::testing::Values(RemoveCase{0, {0, 0, 1, 1}, {"e1a", "e1b", "e2a", "e2b"}},
                      RemoveCase{2, {0, 0, 1, 1}, {"e0a", "e0b", "e1a", "e1b"}},
                      RemoveCase{1, {0, 0, 1, 1}, {"e0a", "e0b", "e2a", "e2b"}},
                      RemoveCase{3, {0, 0, 1, 1, 2, 2}, {"e0a", "e0b", "e1a", "e1b", "e2a", "e2b"}},
                      RemoveCase{-1, {0, 0, 1, 1, 2, 2}, {"e0a", "e0b", "e1a", "e1b", "e2a", "e2b"}}));

// The batch form gives what one RemoveEvent per index from the highest down gives.
TEST_F(EventOpsTest, BatchRemovalMatchesOneByOne) {
    // A fixed seed makes the rounds repeatable, since the standard defines the exact number
    // sequence of mt19937.
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        Project a;
        Project b;
        for (Project* q : {&a, &b}) {
            for (int e = 0; e < 30; ++e) AddSpot(*q, static_cast<float>(e), "k" + std::to_string(e));
        }
        for (int l = 0; l < 120; ++l) {
            // The remainder is 0 to 31 and is cast to a signed type before 1 is taken off;
            // unsigned arithmetic would wrap at 0 instead of giving -1.
            LayerResult layer = MakeLayer(static_cast<int32_t>(random() % 32) - 1, 0.0f);  // -1 and stale 30
            a.results.push_back(layer);
            b.results.push_back(layer);
        }
        std::vector<int32_t> indices;
        // Yields -2 to 31 for events 0 to 29, so invalid indices on both sides and repeated ones
        // can turn up in a batch.
        for (int k = 0; k < 8; ++k) indices.push_back(static_cast<int32_t>(random() % 34) - 2);
        RemoveEvents(a, indices);
        // The set drops duplicates, because a second RemoveEvent with the same index would hit the
        // event that moved into the gap. Going from the highest down keeps the pending indices
        // valid: removing 3 first would make 7 point at the former 8.
        const std::set<int32_t> descending(indices.begin(), indices.end());
        for (auto it = descending.rbegin(); it != descending.rend(); ++it) RemoveEvent(b, *it);
        ASSERT_EQ(a.events.size(), b.events.size());
        for (size_t i = 0; i < a.events.size(); ++i) EXPECT_EQ(a.events[i].keywords.view(), b.events[i].keywords.view());
        ASSERT_EQ(a.results.size(), b.results.size());
        for (size_t i = 0; i < a.results.size(); ++i) {
            EXPECT_EQ(a.results[i].id, b.results[i].id);
            EXPECT_EQ(a.results[i].eventIdx, b.results[i].eventIdx);
        }
    }
}

TEST_F(EventOpsTest, PlacingABedTwiceMakesTwoLockedBedsInTwoUndoSteps) {
    s.playheadTime = 12.0f;
    // Turns stereo off for the background group before placing, so the check below shows that new
    // beds take the setting from their group.
    p.trackGroups[kGroupBG].stereo = false;
    AddDefaultEventAtPlayhead();
    AddDefaultEventAtPlayhead();
    ASSERT_EQ(p.events.size(), 2u);
    for (const Event& e : p.events) {
        EXPECT_EQ(e.shape, kKindBed);
        EXPECT_TRUE(e.locked);
        EXPECT_FLOAT_EQ(e.time, 12.0f);
        EXPECT_FLOAT_EQ(e.duration, 8.0f);
        EXPECT_FLOAT_EQ(e.weightCenter, 0.3f);
        EXPECT_EQ(e.intensityMode, 2);
        EXPECT_FALSE(e.stereo);
        EXPECT_TRUE(e.pinnedFiles.empty());
    }
    // The selection moves to the newest bed, so after two placements only index 1 is selected.
    EXPECT_EQ(s.selectedEvents, std::set<int32_t>{1});
    EXPECT_EQ(s.primaryEventIndex, 1);
    EXPECT_EQ(s.sidePanelTab, 0);
    EXPECT_TRUE(s.projectDirty);
    Undo();
    EXPECT_EQ(p.events.size(), 1u);
    Undo();
    EXPECT_TRUE(p.events.empty());
}

namespace {
std::string g_dialogAnswer;
std::string g_dialogTitle;
// Stands in for the file dialog. A plain function cannot carry state, so the answer and the
// request go through the globals above. Title and extension are joined so that one comparison
// checks both.
std::string AnswerDialog(const std::string& title, const std::string& extension) {
    g_dialogTitle = title + "|" + extension;
    return g_dialogAnswer;
}
}  // namespace

TEST_F(EventOpsTest, PlaceAudioFileMakesAClipOfTheFile) {
    TempDir dir;
    const std::string path = dir / "door_slam.wav";
    pfile_test::WriteWav(path, pfile_test::UniqueSeed(), 24000);  // a little over 0.5 s
    s.playheadTime = 3.0f;
    s.openFileHook = &AnswerDialog;
    g_dialogAnswer = path;
    PlaceAudioFile();
    EXPECT_EQ(g_dialogTitle, "Place Audio File|wav");
    ASSERT_EQ(p.events.size(), 1u);
    const Event& clip = p.events[0];
    EXPECT_EQ(clip.shape, kKindClip);
    EXPECT_EQ(clip.pinnedFile.view(), path);
    EXPECT_EQ(clip.pinnedFileId, IdentifyFile(GetFileIdentityCache(), path).id);
    EXPECT_TRUE(clip.locked);
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_EQ(p.results[0].name, "door_slam.wav");
    // The clip takes its length from the layer made for the file, so event and sound end together.
    EXPECT_NEAR(clip.duration, p.results[0].duration, 1e-6);
    EXPECT_GT(clip.duration, 0.5f);
    EXPECT_LT(clip.duration, 0.6f);
    EXPECT_TRUE(s.busyJob.renderCacheStale.load());
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    // The timeline has the placed file's waveform to draw.
    const auto peaks = FindWaveformPeaks(path);
    ASSERT_NE(peaks, nullptr);
    EXPECT_EQ(peaks->sampleRate, 48000);
    EXPECT_GT(peaks->duration, 0.5f);
    // Five milliseconds per bin means 200 bins per second, and the cast drops a partial last bin:
    // 0.512 s would give 102.4 and thus 102.
    EXPECT_EQ(peaks->peaks.size(), static_cast<size_t>(peaks->duration * 200.0f));  // 5 ms bins
    // Removes the entry of this temporary file so that it does not stay in the cache for other
    // tests.
    ClearWaveformPeakCache();
}

// Tries three ways to get no file: no hook at all, an empty answer, and a path of 605 bytes.
// Neither an event nor an undo step may result, and a message must have been shown by the end.
TEST_F(EventOpsTest, PlaceAudioFileWithoutHookOrAnswerChangesNothing) {
    PlaceAudioFile();
    s.openFileHook = &AnswerDialog;
    g_dialogAnswer.clear();
    PlaceAudioFile();
    g_dialogAnswer = "/" + std::string(600, 'a') + ".wav";  // cannot be stored whole
    PlaceAudioFile();
    EXPECT_TRUE(p.events.empty());
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
    EXPECT_FALSE(s.toastText.empty());
}

// A Clip bounced from a Spot, a Bed and a Clip that was itself bounced from a Bloom.
TEST_F(EventOpsTest, RevertingATwoLevelBounceRestoresEverySource) {
    TempDir dir;
    const std::string bedFile = dir / "rain.wav";
    const std::string clipFile = dir / "hit.wav";
    pfile_test::WriteWav(bedFile, pfile_test::UniqueSeed(), 9600);
    pfile_test::WriteWav(clipFile, pfile_test::UniqueSeed(), 4800);

    // Puts the Clip at index 1 instead of 0 and renders this event first, so the test can tell
    // whether a revert disturbs the layers and audio blocks of others.
    AddSpot(p, 1.0f, "before");  // an unrelated event before the Clip
    p.results.push_back(MakeLayer(0, 1.0f, "before"));
    RerenderEvent(0);

    Event spot;
    spot.shape = kKindSpot;
    spot.time = 0.5f;
    spot.keywords.Set("impact");
    Event bed;
    bed.shape = kKindBed;
    bed.time = 1.0f;
    bed.duration = 3.0f;
    bed.pinnedFiles = {bedFile};
    Event inner;
    inner.shape = kKindClip;
    inner.time = 2.0f;
    inner.duration = 1.0f;
    ASSERT_TRUE(SetEventPinnedFile(inner, clipFile, nullptr));
    Event bloom;
    bloom.shape = kKindBloom;
    bloom.time = 0.25f;
    inner.bounceSource = {bloom};
    Event outer;
    outer.shape = kKindClip;
    outer.time = 10.0f;
    // The list copies the events, so inner needs its pinned file and its own bounce source before
    // this line.
    outer.bounceSource = {spot, bed, inner};
    p.events.push_back(outer);
    s.selectedEvents = {1};
    s.primaryEventIndex = 1;
    s.playheadTime = 7.0f;

    // The three sources take the place of the Clip from index 1 on, giving 2 - 1 + 3 = 4 events.
    // Their times count from the start of the Clip at 10 s, so 0.5, 1 and 2 become 10.5, 11 and
    // 12.
    RevertClipToSource(1);

    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_EQ(p.events[1].shape, kKindSpot);
    EXPECT_FLOAT_EQ(p.events[1].time, 10.5f);
    EXPECT_EQ(p.events[2].shape, kKindBed);
    EXPECT_FLOAT_EQ(p.events[2].time, 11.0f);
    EXPECT_EQ(p.events[3].shape, kKindClip);
    EXPECT_FLOAT_EQ(p.events[3].time, 12.0f);
    // The bed was given a path but no id, so the revert has to fill in the identity.
    EXPECT_EQ(p.events[2].pinnedFileIds.at(0), IdentifyFile(GetFileIdentityCache(), bedFile).id);
    ASSERT_EQ(p.events[3].bounceSource.size(), 1u);

    int bedLayers = 0;
    int clipLayers = 0;
    int32_t clipLayerId = 0;
    for (const LayerResult& l : p.results) {
        bedLayers += l.eventIdx == 2;
        if (l.eventIdx == 3) {
            ++clipLayers;
            clipLayerId = l.id;
            EXPECT_NEAR(p.events[3].duration, l.duration, 1e-6);
        }
        EXPECT_NE(l.eventIdx, 1);  // the Spot waits for its build
    }
    EXPECT_EQ(bedLayers, 1);
    EXPECT_EQ(clipLayers, 1);
    // The Clip's audio block is in the cache; the block of the unrelated event stayed.
    bool clipBlock = false;
    bool firstBlock = false;
    for (const RenderBlock& b : GetAudioEngine().blocks) {
        // A block belongs to a layer through its result key, which holds the layer id as an
        // unsigned number. Both the event index and the key must match.
        clipBlock = clipBlock || (b.eventIndex == 3 && b.resultKey == static_cast<uint32_t>(clipLayerId));
        firstBlock = firstBlock || b.eventIndex == 0;
    }
    EXPECT_TRUE(clipBlock);
    EXPECT_TRUE(firstBlock);

    EXPECT_EQ(s.buildRequest.mode, 4);
    // Only the Spot is handed to the build. Bed and Clip already have their layers from the files
    // pinned to them.
    EXPECT_EQ(s.buildRequest.eventIndices, std::vector<int32_t>{1});
    EXPECT_EQ(s.selectedEvents, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(s.primaryEventIndex, 1);
    EXPECT_TRUE(s.busyJob.renderCacheStale.load());
    // The engine counts in samples, so the 7 s set before the revert are 336000 at 48 kHz. The
    // revert must not move the playhead.
    EXPECT_EQ(GetAudioEngine().playhead.load(), 7 * 48000);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);

    // The inner Clip kept its own bounce list, so it can be reverted again.
    RevertClipToSource(3);
    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_EQ(p.events[3].shape, kKindBloom);
    // The offset applies at this level too: the Bloom at 0.25 s within a Clip now starting at 12 s
    // lands at 12.25 s.
    EXPECT_FLOAT_EQ(p.events[3].time, 12.25f);
    EXPECT_EQ(s.buildRequest.eventIndices, std::vector<int32_t>{3});
    for (const LayerResult& l : p.results) EXPECT_NE(l.eventIdx, 3);

    // Each revert is one undo step. Two steps back bring the outer Clip in again with its three
    // sources.
    Undo();
    Undo();
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[1].bounceSource.size(), 3u);
}

// Index 0 is a Spot, 1 a Clip without sources and 5 past the end. The empty undo stack shows that
// a refused revert does not leave a step that would undo nothing.
TEST_F(EventOpsTest, RevertOfAnEventThatIsNotABouncedClipDoesNothing) {
    AddSpot(p, 1.0f);
    AddEvent(p, 2.0f, kKindClip, 0.3f);
    RevertClipToSource(0);
    RevertClipToSource(1);
    RevertClipToSource(5);
    EXPECT_EQ(p.events.size(), 2u);
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
}
