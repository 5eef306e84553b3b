/*
 * Checks how a waiting build request turns into a background job and what is left once that job is
 * released. Most tests set fields of the shared AppState and Project, start a job through
 * RunJobRequests, StartRequestedBuild or StartBusyJob, poll until the busy flag falls, and then
 * look at the locked events or the toast. Others call the parameter, target and text functions
 * directly, with no worker thread. The last tests drive the export poll and the report on exported
 * variations. Because the state is global, the fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ShellTestState.h"
#include "audio/SoundFixtures.h"
#include "builder/EventBuildFixtures.h"
#include "builder/RenderCache.h"
#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "builder/BuildJob.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "support/TempDir.h"

namespace {

class BuildIntake : public ::testing::Test {
protected:
    void SetUp() override { ResetShellState(); }
    void TearDown() override { ResetShellState(); }

    // Returns the indices in ascending order, so a test can compare them with a literal list.
    static std::vector<int32_t> LockedEvents() {
        std::vector<int32_t> locked;
        const Project& project = GetProject();
        for (size_t i = 0; i < project.events.size(); ++i) {
            if (project.events[i].locked) locked.push_back(static_cast<int32_t>(i));
        }
        return locked;
    }

    // Polls until the busy flag falls, which is when the tests may read what the job left. No
    // frame is drawn here, so the pending snapshot is cleared by hand first. A failed ASSERT in
    // this helper leaves only the helper, not the calling test.
    static void RunToRelease() {
        AppState& app = GetAppState();
        app.busyJob.snapshotPending = false;  // the frozen frame of an overlay job
        ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    }
};

// A request must survive frames in which it cannot start. Its mode stays 1 through five frames of
// the picture read and drops to 0 only when the job takes it, so it is neither lost nor started
// twice.
TEST_F(BuildIntake, BuildRequestedDuringThePictureReadStartsOnTheFirstFrameAfterIt) {
    AppState& app = GetAppState();
    MakeEvents(3);
    app.buildRequest.mode = 1;
    app.pictureReadRunning.store(true);
    for (int frame = 0; frame < 5; ++frame) RunJobRequests(app, GetProject());
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_EQ(app.buildRequest.mode, 1) << "the request waits";
    app.pictureReadRunning.store(false);
    RunJobRequests(app, GetProject());
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_EQ(app.buildRequest.mode, 0);
    EXPECT_TRUE(app.buildRequest.lockWhenDone);
    RunToRelease();
    EXPECT_EQ(LockedEvents(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(BuildIntake, RequestWaitsWhileAJobRunsAndANewerOneReplacesIt) {
    AppState& app = GetAppState();
    MakeEvents(4);
    // The first job spins on this flag and so holds the busy slot for as long as the test needs.
    // The job captures the flag by reference, so it has to finish before the test returns.
    std::atomic<bool> release{false};
    ASSERT_TRUE(StartBusyJob("Other", [&] {
        while (!release.load()) std::this_thread::yield();
        GetAppState().busyJob.done.store(true);
    }, false, -1.0f));
    app.buildRequest.mode = 3;
    app.buildRequest.eventIndex = 1;
    RunJobRequests(app, GetProject());
    // The event index of the first request is still 1 here, but mode 4 goes by the list. That is
    // why the job that starts later counts two events and locks 2 and 3, not 1.
    app.buildRequest.mode = 4;
    app.buildRequest.eventIndices = {2, 3};
    RunJobRequests(app, GetProject());
    EXPECT_EQ(app.buildRequest.mode, 4);
    EXPECT_STREQ(app.busyJob.label.c_str(), "Other");
    release.store(true);
    RunToRelease();
    RunJobRequests(app, GetProject());
    // The bytes E2 80 A6 are the UTF-8 form of the ellipsis, written as escapes so that the
    // comparison does not depend on the encoding of the source file.
    EXPECT_STREQ(app.busyJob.label.c_str(), "Rebuilding\xE2\x80\xA6");
    EXPECT_TRUE(app.busyJob.incremental);
    EXPECT_EQ(app.busyJob.eventsTotal.load(), 2);
    RunToRelease();
    EXPECT_EQ(LockedEvents(), (std::vector<int32_t>{2, 3})) << "only the rebuilt events are locked";
}

// One build mode with the job settings it should give. The last flag is not read from the job: it
// decides whether a layer drag in progress is dropped.
struct ModeCase {
    int32_t mode;
    const char* label;
    bool live;
    bool incremental;
    bool fullRender;
};

// Deriving from the fixture as well as the parameter interface gives every case its own reset
// before and after.
class BuildIntakeModes : public BuildIntake, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BuildIntakeModes, StartsTheJobTheModeAsksFor) {
    const ModeCase c = GetParam();
    AppState& app = GetAppState();
    MakeEvents(5);
    // One event is locked beforehand so that the unlocking in mode 2 has something to act on; the
    // other modes must leave that lock alone.
    GetProject().events[0].locked = true;
    app.sidePanelTab = kTabTrace;
    app.buildRequest.mode = c.mode;
    app.buildRequest.eventIndex = 2;
    app.buildRequest.eventIndices = {1, 4};
    // A full render, modes 1 and 2, must set this back to -1, while modes 3 and 4 must leave it at
    // 3.
    app.layerDragIndex = 3;
    ASSERT_TRUE(StartRequestedBuild(app, GetProject()));
    EXPECT_STREQ(app.busyJob.label.c_str(), c.label);
    EXPECT_TRUE(app.busyJob.modal);
    EXPECT_FLOAT_EQ(app.busyJob.progress.load(), -1.0f);
    EXPECT_EQ(app.busyJob.liveOnTimeline, c.live);
    EXPECT_EQ(app.busyJob.incremental, c.incremental);
    EXPECT_EQ(app.sidePanelTab, kTabEvents);
    EXPECT_EQ(app.layerDragIndex, c.fullRender ? -1 : 3);
    EXPECT_EQ(GetProject().events[0].locked, c.mode != 2) << "mode 2 unlocks every event first";
    RunToRelease();
    EXPECT_FALSE(app.buildRequest.lockWhenDone);
}

// Mode 3 is the only one not shown live on the timeline, and mode 4 the only incremental one.
INSTANTIATE_TEST_SUITE_P(Modes, BuildIntakeModes,
                         ::testing::Values(ModeCase{1, "Building\xE2\x80\xA6", true, false, true},
                                           ModeCase{2, "Rebuilding\xE2\x80\xA6", true, false, true},
                                           ModeCase{3, "Rebuilding\xE2\x80\xA6", false, false, false},
                                           ModeCase{4, "Rebuilding\xE2\x80\xA6", true, true, false}));

struct RangeCase {
    float in;
    float out;
    float start;
    float end;
};

class BuildIntakeRange : public BuildIntake, public ::testing::WithParamInterface<RangeCase> {};

// The range is worked out alike for all four modes, even for a mode that ignores it later. Only
// the full render flag depends on the mode, being set for 1 and 2.
TEST_P(BuildIntakeRange, ValidWorkAreaIsTheRange) {
    const RangeCase c = GetParam();
    AppState& app = GetAppState();
    app.workAreaIn = c.in;
    app.workAreaOut = c.out;
    for (int32_t mode = 1; mode <= 4; ++mode) {
        const BuildJobParams params = MakeBuildJobParams(app, mode, 0, {});
        EXPECT_FLOAT_EQ(params.rangeStart, c.start) << "mode " << mode;
        EXPECT_FLOAT_EQ(params.rangeEnd, c.end) << "mode " << mode;
        EXPECT_EQ(params.fullRender, mode <= 2);
    }
}

// A work area counts only if its in point is not negative and its out point lies after it. An in
// point of 0 is valid, while 5 to 5, 6 to 2 and -1 to 4 all give -1 to -1, meaning no range.
INSTANTIATE_TEST_SUITE_P(Ranges, BuildIntakeRange,
                         ::testing::Values(RangeCase{2.0f, 7.5f, 2.0f, 7.5f}, RangeCase{0.0f, 1.0f, 0.0f, 1.0f},
                                           RangeCase{-1.0f, -1.0f, -1.0f, -1.0f}, RangeCase{5.0f, 5.0f, -1.0f, -1.0f},
                                           RangeCase{6.0f, 2.0f, -1.0f, -1.0f}, RangeCase{-1.0f, 4.0f, -1.0f, -1.0f}));

// The worker reads none of AppState: the parameters carry the pass switches and the playhead of the moment
// the build was asked for.
TEST_F(BuildIntake, ParametersCarryThePassSwitchesAndThePlayhead) {
    AppState& app = GetAppState();
    // The two switches always hold opposite values, so parameters that mixed them up would fail in
    // both rounds.
    for (const bool on : {false, true}) {
        app.protectSilence = on;
        app.destructiveEQ = !on;
        app.playheadTime = on ? 12.5f : 3.0f;
        const BuildJobParams params = MakeBuildJobParams(app, 1, -1, {});
        EXPECT_TRUE(params.stateCopied);
        EXPECT_EQ(params.protectSilence, on);
        EXPECT_EQ(params.destructiveEQ, !on);
        EXPECT_FLOAT_EQ(params.playheadTime, app.playheadTime);
    }
    // The switches and the playhead belong to the shared AppState, so they are put back by hand
    // for the tests that follow.
    app.protectSilence = true;
    app.destructiveEQ = false;
    app.playheadTime = 0.0f;
}

// Events 0..4 sit at 0, 2, 4, 6 and 8 s; a work area of 3..6.5 s builds (and locks) only events 2 and 3.
TEST_F(BuildIntake, BuildWithAWorkAreaLocksOnlyTheEventsInIt) {
    AppState& app = GetAppState();
    MakeEvents(5);
    app.workAreaIn = 3.0f;
    app.workAreaOut = 6.5f;
    app.buildRequest.mode = 1;
    ASSERT_TRUE(StartRequestedBuild(app, GetProject()));
    RunToRelease();
    EXPECT_EQ(LockedEvents(), (std::vector<int32_t>{2, 3}));
}

TEST_F(BuildIntake, CancelledBuildLeavesUnbuiltEventsUnlocked) {
    AppState& app = GetAppState();
    MakeEvents(5);
    // This job starts through StartBusyJob, not through a request, so the test sets the lock flag
    // here and the live flag below itself.
    app.buildRequest.lockWhenDone = true;
    std::atomic<bool> twoBuilt{false};
    // A build body of the test's own: two events, then it stops at the cancel as the real one does.
    ASSERT_TRUE(StartBusyJob("Building\xE2\x80\xA6", [&] {
        BusyJob& slot = GetAppState().busyJob;
        for (int32_t i = 0; i < 5; ++i) {
            // The worker parks before the third event until the cancel arrives. Exactly events 0
            // and 1 are noted as built, however the threads are scheduled.
            if (i == 2) {
                twoBuilt.store(true);
                while (!slot.cancel.load()) std::this_thread::yield();
            }
            if (slot.cancel.load()) break;
            NoteEventBuilt(i);
        }
        // The job reports that it is done after a cancel too, so the slot can be released.
        slot.done.store(true);
    }, true, -1.0f));
    app.busyJob.liveOnTimeline = true;
    BusyPollInputs escape;
    escape.escapePressed = true;
    // This first wait passes no Escape, so the cancel cannot arrive before two events are built.
    // Only the next wait hands the key press to the poll.
    ASSERT_TRUE(PollUntil([&] { return twoBuilt.load(); }));
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }, 0.1, 2000, &escape));
    EXPECT_EQ(LockedEvents(), (std::vector<int32_t>{0, 1}));
}

// Every path of the build job stops between events once cancelled: nothing is built, nothing locked.
TEST_F(BuildIntake, EveryBuildPathHonoursCancel) {
    AppState& app = GetAppState();
    for (int32_t mode = 1; mode <= 4; ++mode) {
        ResetShellState();
        MakeEvents(4);
        // Index 1 and the list 0 and 2 give modes 3 and 4 something to build, so an empty result
        // is due to the cancel and not to an empty request.
        BuildJobParams params = MakeBuildJobParams(app, mode, 1, {0, 2});
        app.busyJob.cancel.store(true);
        // The job body runs on the test's own thread with the cancel already set, so the results
        // can be read as soon as it returns.
        RunBuildJob(params);
        EXPECT_TRUE(app.busyJob.done.load()) << "mode " << mode;
        EXPECT_TRUE(TakeBuiltEvents().empty()) << "mode " << mode;
    }
}

// One request and the event indices it should build, in order. The listed indices go in as the
// event list of the parameters.
struct TargetCase {
    int32_t mode;
    std::vector<int32_t> listed;
    float rangeStart;
    float rangeEnd;
    std::vector<int32_t> expected;
};

class BuildTargets : public BuildIntake, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(BuildTargets, BuildsTheEventsTheRequestNames) {
    const TargetCase c = GetParam();
    MakeEvents(5);
    // Event 3 is locked and is also the single event index in every case. Modes 1 and 4 without a
    // list must skip it for its lock, while mode 3 must build it in spite of the lock.
    GetProject().events[3].locked = true;
    BuildJobParams params;
    params.mode = c.mode;
    params.eventIndex = 3;
    params.eventIndices = c.listed;
    params.rangeStart = c.rangeStart;
    params.rangeEnd = c.rangeEnd;
    EXPECT_EQ(BuildTargetEvents(GetProject(), params), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BuildTargets,
    ::testing::Values(TargetCase{1, {}, -1.0f, -1.0f, {0, 1, 2, 4}},          // locked event 3 skipped
                      TargetCase{1, {}, 1.5f, 4.5f, {1, 2}},                   // range 1.5..4.5
                      TargetCase{3, {}, 50.0f, 60.0f, {3}},                    // one event, locked, range ignored
                      TargetCase{4, {4, 9, 4, -1}, -1.0f, -1.0f, {4, 4}},      // listed twice, bad indices skipped
                      TargetCase{4, {}, -1.0f, -1.0f, {0, 1, 2, 4}}));         // empty list: all unlocked

// The cut short number is a part of the count, not an addition to it: 3 with 1 cut short reads "3
// placeholder clips (1 cut short)". A count of 0 gives an empty text. In the literals the space
// after the escaped dash matters, because a hex digit straight after it would be read as part of
// the escape.
TEST_F(BuildIntake, PlaceholderToastTexts) {
    const struct {
        int32_t count;
        bool library;
        int32_t cutShort;
        const char* text;
    } cases[] = {
        {1, true, 0, "Some files unreadable \xE2\x80\x94 1 placeholder clip"},
        {3, true, 0, "Some files unreadable \xE2\x80\x94 3 placeholder clips"},
        {1, false, 0, "No palette \xE2\x80\x94 1 placeholder clip"},
        {2, false, 0, "No palette \xE2\x80\x94 2 placeholder clips"},
        {0, true, 0, ""},
        {3, true, 1, "Some files unreadable \xE2\x80\x94 3 placeholder clips (1 cut short)"},
        {2, true, 2, "Some files unreadable \xE2\x80\x94 2 placeholder clips (2 cut short)"},
        // A file changed on disk, not a missing palette, is what cut the layer short.
        {1, false, 1, "Some files unreadable \xE2\x80\x94 1 placeholder clip (1 cut short)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaceholderToastText(c.count, c.library, c.cutShort), c.text) << c.count << " " << c.cutShort;
        // The third argument defaults to 0, so leaving it out must give the same text.
        if (c.cutShort == 0) {
            EXPECT_EQ(PlaceholderToastText(c.count, c.library), c.text);
        }
    }
}

TEST_F(BuildIntake, PlaceholderReportFollowsAnyJob) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    project.results.resize(4);
    project.results[1].placeholder = true;
    project.results[3].placeholder = true;
    // The job does nothing but report that it is done, so the toast can only come from the
    // release, which counts the marked results. No poll inputs say that the library has entries,
    // hence the "No palette" wording.
    ASSERT_TRUE(StartBusyJob("Updating audio\xE2\x80\xA6", [] { GetAppState().busyJob.done.store(true); }, false, -1.0f));
    RunToRelease();
    EXPECT_EQ(app.toastText, "No palette \xE2\x80\x94 2 placeholder clips");
    EXPECT_FLOAT_EQ(app.toastTimer, 8.0f);
}

// Layers cut short are counted with the placeholders after any job; a layer marked both is one layer.
TEST_F(BuildIntake, PlaceholderReportCountsLayersCutShort) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    project.results.resize(5);
    project.results[0].placeholder = true;
    project.results[2].sourceCutShort = true;
    project.results[3].sourceCutShort = true;
    // This layer carries both marks and counts on the placeholder side. Layers 0, 2 and 3 make
    // three in all, but only layer 2 is in the "1 cut short".
    project.results[3].placeholder = true;
    BusyPollInputs inputs;
    inputs.libraryHasEntries = true;
    ASSERT_TRUE(StartBusyJob("Updating audio\xE2\x80\xA6", [] { GetAppState().busyJob.done.store(true); }, false, -1.0f));
    app.busyJob.snapshotPending = false;
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }, 0.1, 2000, &inputs));
    EXPECT_EQ(app.toastText, "Some files unreadable \xE2\x80\x94 3 placeholder clips (1 cut short)");
    EXPECT_FLOAT_EQ(app.toastTimer, 8.0f);
}

// A built project whose library files are cut short afterwards: rendered again, the layers that the build
// placed past the files' new end are counted in the job's final text (those starting past it as
// placeholders, those reaching past it as cut short); the build over the whole files counts nothing.
TEST_F(BuildIntake, ARenderOverFilesCutShortSinceTheBuildCountsTheirLayers) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    constexpr int32_t kRate = 48000;
    constexpr double kLong = 3.0;
    constexpr double kLeft = 0.4;
    TempDir dir;
    std::vector<LibraryIndex> saved = std::move(GetLibraryManager().libraries);
    GetLibraryManager().libraries.clear();
    // Puts the shared library list back on every way out, including the early return of a failed
    // ASSERT. It is declared after the saved list so that it is destroyed first, while that list
    // still exists.
    struct Restore {
        std::vector<LibraryIndex>& saved;
        ~Restore() { GetLibraryManager().libraries = std::move(saved); }
    } restore{saved};
    // One sound each, a noise burst decaying to the file's end, as the scan would have recorded them: two
    // start at once, one after a second of silence.
    std::vector<LibraryFile> files;
    for (int i = 0; i < 3; ++i) {
        LibraryFile file = scoring_test::FileForWeight("burst_" + std::to_string(i), 0.3f + 0.2f * static_cast<float>(i));
        file.path = dir.path() + "/" + file.stem + ".wav";
        file.duration = static_cast<float>(kLong);
        sound_fixtures::SoundSpec spec;
        spec.frames = static_cast<int64_t>(kLong * kRate);
        std::mt19937 noise(static_cast<uint32_t>(11 + i));
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        // The middle file starts after 48000 silent frames, which is 1 s, the others after 960,
        // which is 20 ms. The decay has a time constant of 96000 frames, or 2 s, so the bursts
        // still sound when the file ends.
        const int64_t onset = i == 1 ? kRate : kRate / 50;
        ASSERT_TRUE(sound_fixtures::WriteSound(file.path, spec, [&](int64_t f, int) {
            return f < onset ? 0.0f : 0.8f * std::exp(-static_cast<float>(f - onset) / 96000.0f) * uniform(noise);
        }));
        files.push_back(std::move(file));
    }
    event_build_test::AddLibrary(GetLibraryManager(), "bursts", files);
    for (int i = 0; i < 4; ++i) {
        project.events.push_back(event_build_test::FlatEvent(kKindSpot, 0.5f + 2.0f * static_cast<float>(i), 1.0f,
                                                              0.5f, 0.6f));
    }
    BusyPollInputs inputs;
    inputs.libraryHasEntries = true;
    // Does the work of RunToRelease, but tells the poll that the library has entries and returns
    // the outcome, so that a failed ASSERT stops the test itself.
    const auto release = [&] {
        app.busyJob.snapshotPending = false;
        return PollUntil([&] { return !app.busyJob.busy.load(); }, 0.1, 2000, &inputs);
    };

    app.buildRequest.mode = 1;
    RunJobRequests(app, project);
    ASSERT_TRUE(app.busyJob.busy.load());
    ASSERT_TRUE(release());
    int32_t sounding = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const LayerResult& layer : std::as_const(project.results)) {
            sounding += layer.filepath.empty() ? 0 : 1;
            EXPECT_FALSE(layer.sourceCutShort) << layer.name;
        }
    }
    // Without a layer that plays a file, the loop above would prove nothing.
    ASSERT_GT(sounding, 0);
    EXPECT_EQ(app.toastText, "") << "whole files: nothing to count";

    // The files keep their first 0.4 s; their headers still promise 3 s.
    for (const LibraryFile& file : files) {
        const auto size = static_cast<std::uintmax_t>(std::filesystem::file_size(file.path));
        // Cuts (3 - 0.4) * 48000 = 124800 frames of 4 bytes, 499200 bytes, off the end. Counting
        // back from the end leaves the header as it was, whatever its size. The sum takes one
        // float per frame, so the sounds have to be mono.
        std::filesystem::resize_file(file.path,
                                     size - static_cast<std::uintmax_t>((kLong - kLeft) * kRate) * sizeof(float));
    }
    // Where each layer's stretch lies against the new end tells what its render finds: a start past it
    // reads nothing (a placeholder), an end 50 ms or more past it reads short.
    const auto expectedText = [&](bool somePast) {
        int32_t placeholders = 0;
        int32_t cutShort = 0;
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const LayerResult& layer : std::as_const(project.results)) {
            if (layer.filepath.empty()) {
                placeholders += layer.placeholder ? 1 : 0;
            } else if (layer.sourceOffset >= kLeft) {
                ++placeholders;
            } else if (layer.sourceOffset + layer.sourceDuration - kLeft >= 0.05) {
                ++cutShort;
            }
        }
        EXPECT_GT(cutShort, 0) << "no layer placed across the new end";
        if (somePast) {
            EXPECT_GT(placeholders, 0) << "no layer placed past the new end";
        }
        return PlaceholderToastText(placeholders + cutShort, true, cutShort);
    };
    const auto expectKept = [&] {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const LayerResult& layer : std::as_const(project.results)) {
            if (layer.sourceCutShort) {
                EXPECT_FALSE(layer.placeholder) << layer.name << ": kept as a layer of its file";
            }
        }
    };
    // The built layers, analysed against the whole files, rendered again.
    std::string expected = expectedText(true);
    ASSERT_TRUE(RebuildCacheAsync("Updating audio\xE2\x80\xA6", false));
    ASSERT_TRUE(release());
    EXPECT_EQ(app.toastText, expected);
    EXPECT_NE(app.toastText.find(" cut short)"), std::string::npos) << app.toastText;
    expectKept();

    // A new build over the library as it was scanned: it places its layers by the records' 3 s (where the
    // sounds lie it measures in the files as they are now, so none need start past the new end).
    app.toastText.clear();
    // The first build locked its events, and mode 1 would skip them, so this one uses mode 2,
    // which unlocks them first. The toast was cleared so that the old text cannot satisfy the
    // checks.
    app.buildRequest.mode = 2;
    RunJobRequests(app, project);
    ASSERT_TRUE(app.busyJob.busy.load());
    ASSERT_TRUE(release());
    // Read only after the release this time, because this build places the layers anew. It need
    // not put any past the new end, so only cut short layers are required.
    expected = expectedText(false);
    EXPECT_EQ(app.toastText, expected);
    EXPECT_NE(app.toastText.find(" cut short)"), std::string::npos) << app.toastText;
    expectKept();
}

TEST_F(BuildIntake, ExportPollCleansUpOnceAfterItsLinger) {
    AppState& app = GetAppState();
    ExportJob& job = app.exportJob;
    int onDoneCalls = 0;
    job.running.store(true);
    job.progress.store(0.6f);
    job.onDone = [&] { ++onDoneCalls; };
    std::atomic<bool> threadRan{false};
    // The test stands in for the export: it fills the thread slot by hand and waits for the done
    // flag before polling, so the first poll already finds a finished job.
    job.thread.handle = std::thread([&] {
        threadRan.store(true);
        GetAppState().exportJob.done.store(true);
    });
    job.thread.valid = true;
    while (!job.done.load()) std::this_thread::yield();

    // The first poll after the end joins the thread and fills the progress, but leaves the job
    // running so that its final state stays visible. The linger counts from this poll: 20.79 is
    // still too early, and 20.8 clears the flags and calls the callback.
    PollExportJob(app, 20.0);
    EXPECT_FALSE(job.thread.valid);
    EXPECT_FALSE(job.thread.handle.joinable());
    EXPECT_TRUE(threadRan.load());
    EXPECT_FLOAT_EQ(job.progress.load(), 1.0f);
    EXPECT_TRUE(job.running.load());
    PollExportJob(app, 20.79);
    EXPECT_TRUE(job.running.load()) << "the final state shows 0.8 s";
    EXPECT_EQ(onDoneCalls, 0);
    PollExportJob(app, 20.8);
    EXPECT_FALSE(job.running.load());
    EXPECT_FALSE(job.done.load());
    EXPECT_EQ(onDoneCalls, 1);
    EXPECT_FALSE(static_cast<bool>(job.onDone));
    // The callback was emptied when it ran, so a later poll has nothing left to call.
    PollExportJob(app, 30.0);
    EXPECT_EQ(onDoneCalls, 1);
}

// A finished export normally has its progress set to 1, but one that ran at -1 must keep that
// value. No thread is attached here, so the poll must also cope with an empty slot.
TEST_F(BuildIntake, IndeterminateExportKeepsItsProgress) {
    AppState& app = GetAppState();
    app.exportJob.running.store(true);
    app.exportJob.done.store(true);
    app.exportJob.progress.store(-1.0f);
    PollExportJob(app, 1.0);
    EXPECT_FLOAT_EQ(app.exportJob.progress.load(), -1.0f);
}

TEST_F(BuildIntake, VariationsResultShowsTheFirstTakeAndReportsWhatWasWritten) {
    AppState& app = GetAppState();
    std::string shown;
    app.showInExplorerHook = [&](const std::string& path) { shown = path; };
    // Each row is a result as the job would leave it, with the text it should give. Repeats above
    // 0 bring in the sentence about distinct takes: 8 asked, 2 written and 6 repeats names 3
    // sounds and 44 draws. With no repeats a shortfall reads just "3 of 8". An error is added
    // after a dash in either case.
    const struct {
        int32_t asked;
        int32_t written;
        int32_t repeats;  // takes not written because every draw repeated an earlier take
        int32_t sounds;   // library files the draws played
        int32_t draws;
        const char* first;
        const char* error;  // why takes failed, as the job leaves it
        const char* toast;
    } cases[] = {
        {1, 1, 0, 1, 1, "/tmp/takes/door_01.wav", "", "Exported 1 variation"},
        {5, 5, 0, 9, 5, "/tmp/takes/door_01.wav", "", "Exported 5 variations"},
        {8, 3, 0, 3, 8, "/tmp/takes/door_02.wav", "", "Exported 3 of 8 variations"},
        {8, 2, 6, 3, 44, "/tmp/takes/glass_01.wav", "",
         "Exported 2 of 8 variations: the library allowed 2 distinct takes (3 matching sounds gave no other in 44 "
         "draws)"},
        {4, 1, 3, 1, 22, "/tmp/takes/door_01.wav", "",
         "Exported 1 of 4 variations: the library allowed 1 distinct take (1 matching sound gave no other in 22 "
         "draws)"},
        {4, 0, 0, 0, 4, "", "", "No variations written"},
        {4, 0, 0, 0, 4, "", "4 takes could not be written, the first \"door_01.wav\": disk full",
         "No variations written \xE2\x80\x94 4 takes could not be written, the first \"door_01.wav\": disk full"},
        {8, 3, 0, 3, 8, "/tmp/takes/door_01.wav", "could not write \"door_04.wav\": file too large",
         "Exported 3 of 8 variations \xE2\x80\x94 could not write \"door_04.wav\": file too large"},
        {8, 2, 5, 3, 40, "/tmp/takes/glass_01.wav", "could not write \"glass_03.wav\": disk full",
         "Exported 2 of 8 variations: the library allowed 2 distinct takes (3 matching sounds gave no other in 40 "
         "draws) \xE2\x80\x94 could not write \"glass_03.wav\": disk full"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so a row without a path or with a wrong text cannot pass on what
        // the row before it left.
        shown.clear();
        app.toastText.clear();
        app.variationResultAsked = c.asked;
        app.variationResultCount = c.written;
        app.variationResultRepeats = c.repeats;
        app.variationResultSounds = c.sounds;
        app.variationResultDraws = c.draws;
        app.variationResultPath = c.first;
        app.variationResultError = c.error;
        RunJobRequests(app, GetProject());
        EXPECT_EQ(shown, c.first);
        EXPECT_EQ(app.toastText, c.toast);
        EXPECT_FLOAT_EQ(app.toastTimer, 6.0f);
        // Taking the result also clears it, so the next frame does not report it again. The call
        // after the loop relies on this.
        EXPECT_EQ(app.variationResultAsked, 0);
        EXPECT_EQ(app.variationResultRepeats, 0);
        EXPECT_EQ(app.variationResultSounds, 0);
        EXPECT_EQ(app.variationResultDraws, 0);
        EXPECT_TRUE(app.variationResultPath.empty());
        EXPECT_TRUE(app.variationResultError.empty());
    }
    // Nothing waits: nothing is shown.
    app.toastText.clear();
    RunJobRequests(app, GetProject());
    EXPECT_TRUE(app.toastText.empty());
    // The hook holds a reference to the local string, so it must be dropped before the test
    // returns.
    app.showInExplorerHook = nullptr;
}

}  // namespace
