// The "Loading next sound…" job as the Events tab's layer rows start it: one undo step, a job that is not
// modal, the new sound rendered into the cache, and the slot released also when no sound is found.

#include "app/LayerSoundJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ShellTestState.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Undo.h"

namespace {

// Sets up one event with one layer playing hail, and a library whose single file is rain. The
// project, undo history, audio engine and library manager are globals shared with other tests, so
// they are cleared both before and after a test.
class NextSoundJob : public ::testing::Test {
protected:
    void SetUp() override {
        ResetShellState();
        ClearUndoHistory();
        // The tests compare the number of engine blocks exactly, so the engine has to start
        // without blocks from an earlier test.
        ConstructAudioEngine(GetAudioEngine());
        GetLibraryManager().libraries.assign(1, LibraryIndex());
        LibraryFile file;
        file.path = "/lib/rain.wav";
        file.stem = "rain";
        file.duration = 3.0f;
        // The layer's own hail.wav is not in this library, so rain.wav is the one file a search
        // can come back with.
        GetLibraryManager().libraries[0].files.push_back(file);
        Project& project = GetProject();
        AddEvent(project, 2.0f, kKindScatter, 0.5f);
        LayerResult layer;
        layer.eventIdx = 0;
        layer.filepath = "/old/hail.wav";
        layer.name = "hail";
        layer.startTime = 2.0f;
        layer.duration = 1.0f;
        layer.weight = 0.5f;
        project.results.push_back(layer);
        project.hasResults = true;
    }
    void TearDown() override {
        ResetShellState();
        ClearUndoHistory();
        ConstructAudioEngine(GetAudioEngine());
        GetLibraryManager().libraries.clear();
    }
    static void RunToRelease() {
        GetAppState().busyJob.snapshotPending = false;  // the frozen frame the overlay waits for
        // A failed ASSERT in a helper returns from the helper alone; the test body goes on with
        // its own checks after it.
        ASSERT_TRUE(PollUntil([] { return !GetAppState().busyJob.busy.load(); }));
    }
};

}  // namespace

TEST_F(NextSoundJob, OneUndoStepThenTheNewSoundIsRenderedIntoTheCache) {
    AppState& app = GetAppState();
    ASSERT_TRUE(StartNextSoundJob(0));
    EXPECT_EQ(app.busyJob.label.view(), "Loading next sound\xE2\x80\xA6");
    EXPECT_FALSE(app.busyJob.modal);
    // Checked before RunToRelease, so the undo step and the dirty flag have to come from the start
    // of the job and not from its end.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    EXPECT_TRUE(app.projectDirty);
    RunToRelease();
    const LayerResult& layer = GetProject().results[0];
    EXPECT_EQ(layer.filepath, "/lib/rain.wav");
    ASSERT_EQ(layer.history.size(), 1u);
    EXPECT_EQ(layer.history[0].filepath, "/old/hail.wav");
    const AudioEngine& engine = GetAudioEngine();
    ASSERT_EQ(engine.blocks.size(), 1u);
    // The rendered block is tied to the layer by the layer's id, not by its index in results.
    EXPECT_EQ(engine.blocks[0].resultKey, static_cast<uint32_t>(layer.id));
    EXPECT_EQ(TakeBusyJobFailure(), "");

    // Undo brings the old sound back.
    Undo();
    EXPECT_EQ(GetProject().results[0].filepath, "/old/hail.wav");
    EXPECT_TRUE(GetProject().results[0].history.empty());
}

TEST_F(NextSoundJob, ALayerWithoutAnotherSoundStillReleasesTheSlot) {
    GetProject().results[0].procMode = 3;  // an Alloy layer has no single sound
    // The start still succeeds here. That no sound was found shows afterwards, in the unchanged
    // path, the empty history and the missing block.
    ASSERT_TRUE(StartNextSoundJob(0));
    RunToRelease();
    EXPECT_EQ(GetProject().results[0].filepath, "/old/hail.wav");
    EXPECT_TRUE(GetProject().results[0].history.empty());
    EXPECT_TRUE(GetAudioEngine().blocks.empty());
}

TEST_F(NextSoundJob, RefusedWhileAnotherJobRuns) {
    // The job captures this flag by reference, so the job must have ended before the test returns.
    std::atomic<bool> release{false};
    ASSERT_TRUE(StartBusyJob("Other", [&] {
        while (!release.load()) std::this_thread::yield();
        GetAppState().busyJob.done.store(true);
    }, false, -1.0f));
    // A refusal must leave the running job's slot alone, which is why the label is read again
    // after it.
    EXPECT_FALSE(StartNextSoundJob(0));
    EXPECT_EQ(GetAppState().busyJob.label.view(), "Other");
    // This has to come before RunToRelease: until the flag is set the job keeps spinning and the
    // slot stays busy.
    release.store(true);
    RunToRelease();
    EXPECT_EQ(GetProject().results[0].filepath, "/old/hail.wav");
}
