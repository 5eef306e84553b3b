/*
 * Checks where TakeDroppedSoundFiles puts the audio paths waiting in AppState: into Clips, a Bed,
 * a scene's Bed or a library palette, or nowhere when they name no file. The choice rests on
 * fields set before the call, namely Alt, the scene target, the two zone flags and the primary or
 * selected event. Clips get block records at once and are rendered later by materialisation, while
 * a Bed leaves its index in pendingRerenderEvent for a job to load. The tests work on the
 * application's global state, so the fixture resets it around each one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "app/DroppedSounds.h"
#include "audio/AudioEngine.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "tests/app/CommandFixtures.h"
#include "tests/app/ShellTestState.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/TempDir.h"

namespace {

// The lengths all differ, so an event or block that took another file's length fails the duration
// checks.
constexpr float kSeconds[3] = {0.5f, 1.0f, 2.0f};

// Three mono 48 kHz WAVs of 0.5, 1 and 2 seconds: a quiet sine each, at a pitch of its own.
class DroppedSoundsTest : public ::testing::Test {
protected:
    // The resets run first so that they cannot undo the values written after them. With no scene,
    // zone or Alt set, a plain Drop() makes Clips.
    void SetUp() override {
        command_test::ResetCommandState();
        ResetShellState();
        AppState& app = GetAppState();
        app.projectSampleRate = 48000;
        app.playheadTime = 3.0f;
        // -1 means that no scene strip is the target.
        app.sceneDropTarget = -1;
        app.paletteDropZoneHovered = app.eventDropZoneHovered = false;
        app.dropAltHeld = false;
        for (int i = 0; i < 3; ++i) {
            const std::string path = dir.path() + "/drop" + std::to_string(i) + ".wav";
            sound_fixtures::SoundSpec format;
            // 24000, 48000 and 96000 frames.
            format.frames = static_cast<int64_t>(kSeconds[i] * 48000.0f);
            // 220, 440 and 660 Hz. The amplitude of 0.25 used below is what the peak check of the
            // first test expects.
            const float hz = 220.0f * static_cast<float>(i + 1);
            ASSERT_TRUE(sound_fixtures::WriteSound(path, format, [hz](int64_t f, int) {
                return 0.25f * std::sin(6.2831853f * hz * static_cast<float>(f) / 48000.0f);
            }));
            files.push_back(path);
        }
    }
    // A rerender request left behind would name an event of a project that has since been reset.
    void TearDown() override {
        AppState& app = GetAppState();
        app.droppedAudioFiles.clear();
        app.busyJob.pendingRerenderEvent = -1;
        ResetShellState();
    }

    // Assigns a copy, so the same files can be dropped again in one test. Alt is passed on each
    // call because taking the files clears it; the zones and the scene target have to be set by
    // the test beforehand.
    SoundDropResult Drop(bool alt = false) {
        AppState& app = GetAppState();
        app.droppedAudioFiles = files;
        app.dropAltHeld = alt;
        return TakeDroppedSoundFiles(app, GetProject(), GetAudioEngine(), GetLibraryManager());
    }

    // Holds after a drop whatever its result was: a leftover Alt or scene index would steer the
    // next drop. The hover flags of the two zones are not part of this check.
    static void ExpectDropFieldsCleared() {
        const AppState& app = GetAppState();
        EXPECT_TRUE(app.droppedAudioFiles.empty());
        EXPECT_FALSE(app.dropAltHeld);
        EXPECT_EQ(app.sceneDropTarget, -1);
    }

    // Counts by the event index stored in each block, so it relies on no order among the blocks.
    static int32_t BlocksOfEvent(int32_t event) {
        int32_t n = 0;
        for (const RenderBlock& block : GetAudioEngine().blocks) n += block.eventIndex == event ? 1 : 0;
        return n;
    }

    // The clip must be an element of project.events and not a copy, because its index is worked
    // out from its address relative to the start of the vector.
    static const LayerResult& FirstLayerOf(const Project& project, const Event& clip) {
        const auto index = static_cast<int32_t>(&clip - project.events.data());
        for (const LayerResult& layer : project.results) {
            if (layer.eventIdx == index) return layer;
        }
        // Static, so the returned reference stays valid. An event without a layer is then compared
        // against default values instead of ending in a crash.
        static const LayerResult none;
        return none;
    }

    TempDir dir;
    std::vector<std::string> files;
};

}  // namespace

// Follows a drop through both of its stages: first the events and their unrendered block records,
// then the materialisation that reads the files, and last the undo of the whole drop.
TEST_F(DroppedSoundsTest, WithoutAltEachFileBecomesALockedAudibleClip) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    ASSERT_EQ(Drop(), SoundDropResult::Clips);
    ASSERT_EQ(project.events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const Event& clip = project.events[static_cast<size_t>(i)];
        EXPECT_EQ(clip.shape, kKindClip);
        EXPECT_TRUE(clip.locked);
        EXPECT_TRUE(clip.hasPins);
        EXPECT_EQ(clip.pinnedFile.view(), files[static_cast<size_t>(i)]);
        EXPECT_FLOAT_EQ(clip.time, 3.0f);
        // The tolerance of 0.002 seconds is 96 frames at 48 kHz.
        EXPECT_NEAR(clip.duration, kSeconds[i], 0.002f) << "the event takes its file's length";
        EXPECT_EQ(BlocksOfEvent(i), 1) << "one block per Clip";
    }
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    // The primary is the last of the new events.
    EXPECT_EQ(app.primaryEventIndex, 2);
    EXPECT_TRUE(app.projectDirty);
    AudioEngine& engine = GetAudioEngine();
    EXPECT_TRUE(engine.blocksReady.load()) << "made audible without a job";
    EXPECT_FALSE(app.busyJob.busy.load());
    // The playhead of the application counts seconds and the engine's counts samples: 3.0 seconds
    // is 144000.
    EXPECT_EQ(engine.playhead.load(), 3 * 48000) << "the engine is sought to the playhead";
    for (const RenderBlock& block : engine.blocks) {
        EXPECT_TRUE(block.firstRenderPending) << "the drop decodes nothing: the blocks are records";
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    // The frame's materialisation renders them, nearest the playhead first, and they hold the files.
    EXPECT_EQ(MaterializeBlocksNearPlayhead(engine, project.results, static_cast<int32_t>(project.results.size()), 1e9,
                                            &project.events),
              3);
    for (const Event& clip : project.events) {
        EXPECT_FALSE(clip.pinnedFileId.empty()) << "a readable file has an identity once rendered";
        // The layer and the event must carry the same identity for the file.
        EXPECT_EQ(FirstLayerOf(project, clip).fileId, clip.pinnedFileId);
    }
    for (const RenderBlock& block : engine.blocks) {
        EXPECT_FALSE(block.dirty);
        // The count is in samples per channel: the first file's 24000 over 48000 gives 0.5
        // seconds.
        EXPECT_NEAR(static_cast<double>(block.sampleCount) / 48000.0,
                    kSeconds[static_cast<size_t>(block.eventIndex)], 0.002);
        // The sine's amplitude is the expected peak. The tolerance allows for samples that fall
        // beside the crest of the wave.
        EXPECT_NEAR(block.greatestPeak, 0.25f, 0.01f) << "its overview measured";
    }
    // Checked a second time because the rendering has changed the blocks since the first check.
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    ExpectDropFieldsCleared();

    Undo();
    EXPECT_TRUE(GetProject().events.empty()) << "one undo step removes all three";
}

// Alt gathers the files into one event, in the order they were dropped, and the selection decides
// whether a later drop with Alt extends that event.
TEST_F(DroppedSoundsTest, WithAltTheFilesBecomeOneLockedBedAndDuplicatesAreSkipped) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    ASSERT_EQ(Drop(true), SoundDropResult::NewBed);
    ASSERT_EQ(project.events.size(), 1u);
    // This reference points into project.events and is good only until the vector changes; it is
    // last used before the second drop.
    const Event& bed = project.events[0];
    EXPECT_EQ(bed.shape, kKindBed);
    EXPECT_TRUE(bed.locked);
    EXPECT_EQ(bed.pinnedFiles, files);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(app.primaryEventIndex, 0);
    // The Bed is not rendered within the drop: its index waits here for RunJobRequests.
    EXPECT_EQ(app.busyJob.pendingRerenderEvent, 0);
    ExpectDropFieldsCleared();

    // The Bed is the only selection: a second drop with Alt adds to it and keeps each file once.
    ASSERT_EQ(Drop(true), SoundDropResult::NewBed);
    // The result is NewBed again although no event was added. All three paths are already pinned,
    // so the list stays at three and does not grow to six.
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.events[0].pinnedFiles, files);
}

// With the events zone hovered and a Bed as primary, the files join that Bed and no event is made.
// The second half runs the job the drop asked for, through to the rendered blocks.
TEST_F(DroppedSoundsTest, TheEventsZoneAddsToThePrimaryBedAndLoadsIt) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    const int32_t bed = AddEvent(project, 0.0f, kKindBed, 0.3f);
    app.primaryEventIndex = bed;
    app.selectedEvents = {bed};
    app.eventDropZoneHovered = true;
    ASSERT_EQ(Drop(), SoundDropResult::BedFiles);
    EXPECT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.events[0].pinnedFiles, files);
    EXPECT_TRUE(app.projectDirty);
    // Three files, but one step in the history.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    ASSERT_EQ(app.busyJob.pendingRerenderEvent, bed);

    // Turns the pending index into a job: the busy flag and the label are set by the time it
    // returns, the rendering is not yet done.
    RunJobRequests(app, project);
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_EQ(app.busyJob.label.view(), "Loading bed\xE2\x80\xA6");
    app.busyJob.snapshotPending = false;  // the overlay has its frozen frame: the job starts on the next poll
    // The blocks may be counted only once busy has gone false, because the job finishes over later
    // polls.
    EXPECT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    EXPECT_EQ(BlocksOfEvent(bed), 3) << "the job rendered the Bed's three layers";
    ExpectDropFieldsCleared();
}

// The zone alone does not decide. A Clip cannot take the list of files, so the drop falls through
// to the rule that makes one Clip per file.
TEST_F(DroppedSoundsTest, TheEventsZoneWithAClipPrimaryMakesClips) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    const int32_t clip = AddEvent(project, 0.0f, kKindClip, 0.3f);
    app.primaryEventIndex = clip;
    app.eventDropZoneHovered = true;
    ASSERT_EQ(Drop(), SoundDropResult::Clips);
    EXPECT_EQ(project.events.size(), 4u);
    // Event 0 is the Clip that was there before; only the three new ones are selected.
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{1, 2, 3}));
}

// The scene target picks the rule without Alt. The Bed starts at the scene's inTime of 4.0 and not
// at the playhead, which the fixture puts at 3.0, and takes the scene's name as its folder.
TEST_F(DroppedSoundsTest, ASceneStripTakesABedSpanningTheScene) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    Scene scene;
    scene.name.Set("Chase");
    scene.inTime = 4.0f;
    scene.outTime = 9.0f;
    project.scenes.push_back(scene);
    app.sceneDropTarget = 0;
    ASSERT_EQ(Drop(), SoundDropResult::SceneBed);
    ASSERT_EQ(project.events.size(), 1u);
    const Event& bed = project.events[0];
    EXPECT_EQ(bed.shape, kKindBed);
    EXPECT_TRUE(bed.locked);
    EXPECT_FLOAT_EQ(bed.time, 4.0f);
    EXPECT_EQ(bed.folder.view(), "Chase");
    EXPECT_EQ(bed.pinnedFiles, files);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(app.busyJob.pendingRerenderEvent, 0);
    ExpectDropFieldsCleared();

    // A scene index that names no scene falls through to the Clips.
    app.busyJob.pendingRerenderEvent = -1;
    // The project has one scene, so only index 0 is in range. The target has to be set again
    // because the first drop put it back to -1.
    app.sceneDropTarget = 5;
    ASSERT_EQ(Drop(), SoundDropResult::Clips);
    ExpectDropFieldsCleared();
}

// This drop changes the library and not the project, so it adds neither events nor an undo step.
TEST_F(DroppedSoundsTest, TheLibraryZoneMakesAPaletteAndStartsItsRename) {
    AppState& app = GetAppState();
    LibraryManager& library = GetLibraryManager();
    // The manager may already hold libraries, so the test counts from here. The new palette is
    // appended, which makes this count its index.
    const size_t before = library.libraries.size();
    app.paletteDropZoneHovered = true;
    // Cleared first, so that the true expected below can only come from the drop.
    app.libraryRenameFocus = false;
    ASSERT_EQ(Drop(), SoundDropResult::Palette);
    ASSERT_EQ(library.libraries.size(), before + 1);
    // Refers to the last element and must not be used after the pop_back at the end.
    const LibraryIndex& palette = library.libraries.back();
    EXPECT_TRUE(palette.savedPalette);
    EXPECT_EQ(palette.files.size(), 3u);
    EXPECT_EQ(app.libraryRenameIndex, static_cast<int32_t>(before));
    // The rename starts from the palette's present name, not from an empty field.
    EXPECT_EQ(app.libraryRenameBuffer.view(), palette.name);
    EXPECT_TRUE(app.libraryRenameFocus);
    EXPECT_TRUE(GetProject().events.empty()) << "the project does not change";
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
    ExpectDropFieldsCleared();
    // The manager is global, so the palette is taken out again to leave the count as it was found.
    library.libraries.pop_back();
}

TEST_F(DroppedSoundsTest, APathTooLongForTheEventIsRefusedAndTheOthersPlaced) {
    AppState& app = GetAppState();
    // The slash and ".wav" are the 5 characters subtracted, which brings the whole path to 600.
    // The subtraction is unsigned, so the directory's own path may not exceed 595 characters.
    const std::string longPath = dir.path() + "/" + std::string(600 - dir.path().size() - 5, 'a') + ".wav";
    ASSERT_EQ(longPath.size(), 600u);
    // Placed between the first and second file, so the list is drop0, the long path, drop1, drop2.
    files.insert(files.begin() + 1, longPath);
    ASSERT_EQ(Drop(), SoundDropResult::Clips);
    const Project& project = GetProject();
    ASSERT_EQ(project.events.size(), 3u);
    // A path cut to its first 511 characters would name a different file, so no event may hold the
    // shortened form.
    for (const Event& clip : project.events) EXPECT_NE(clip.pinnedFile.view(), longPath.substr(0, 511));
    // The refused path leaves no gap: the second event holds drop1.wav, which is now at index 2 of
    // the list.
    EXPECT_EQ(project.events[1].pinnedFile.view(), files[2]);
    EXPECT_FALSE(app.toastText.empty()) << "the refusal is reported";
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    ExpectDropFieldsCleared();
}

// A drop of paths that name no file (a file manager that did not %-encode "take%41.wav" hands over the
// decoded "takeA.wav") places nothing for them and says so; the files that exist are placed as usual,
// whatever rule the drop falls under.
TEST_F(DroppedSoundsTest, PathsThatNameNoFileAreToldAndNotPlaced) {
    // %41 is the URI escape for the letter A. Only the name with the percent sign is written to
    // disk, so the decoded name finds nothing.
    const std::string literal = dir.path() + "/take%41.wav";
    sound_fixtures::SoundSpec format;
    format.frames = 4800;
    ASSERT_TRUE(sound_fixtures::WriteSound(literal, format, [](int64_t, int) { return 0.1f; }));
    const std::string decoded = dir.path() + "/takeA.wav";  // what the unencoded URI decodes to
    const std::string dash = " \xE2\x80\x94 ";
    const struct {
        const char* what;
        std::vector<std::string> paths;  // "*" stands for the first fixture file
        bool alt;
        SoundDropResult result;
        // Missing files count for nothing even with Alt: a drop with only missing paths makes no
        // empty Bed.
        size_t events;
        // Compared as a whole. One missing file is named without its directory, two are given as a
        // number, and an empty text means that nothing is reported.
        std::string toast;
    } cases[] = {
        {"one missing", {decoded}, false, SoundDropResult::NotFound, 0, "Nothing placed" + dash + "\"takeA.wav\" was not found"},
        {"two missing", {decoded, dir.path() + "/gone.wav"}, false, SoundDropResult::NotFound, 0,
         "Nothing placed" + dash + "2 dropped files were not found"},
        {"missing with Alt", {decoded}, true, SoundDropResult::NotFound, 0,
         "Nothing placed" + dash + "\"takeA.wav\" was not found"},
        {"one of two missing", {"*", decoded}, false, SoundDropResult::Clips, 1,
         "\"takeA.wav\" was not found and not placed"},
        {"one of two missing, Alt", {decoded, "*"}, true, SoundDropResult::NewBed, 1,
         "\"takeA.wav\" was not found and not placed"},
        {"the literal name exists", {literal}, false, SoundDropResult::Clips, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The event counts in the table are absolute, so each case has to start from an empty
        // project.
        ResetShellState();
        AppState& app = GetAppState();
        // The last case expects no toast, and text left over from the case before would make it
        // fail.
        app.toastText.clear();
        app.droppedAudioFiles.clear();
        for (const std::string& path : c.paths) app.droppedAudioFiles.push_back(path == "*" ? files[0] : path);
        app.dropAltHeld = c.alt;
        app.sceneDropTarget = -1;
        EXPECT_EQ(TakeDroppedSoundFiles(app, GetProject(), GetAudioEngine(), GetLibraryManager()), c.result);
        EXPECT_EQ(GetProject().events.size(), c.events);
        EXPECT_EQ(app.toastText, c.toast);
        ExpectDropFieldsCleared();
        for (const Event& event : GetProject().events) {
            // A Bed keeps its paths in pinnedFiles and a Clip in pinnedFile, so both are searched.
            for (const std::string& file : event.pinnedFiles) EXPECT_NE(file, decoded);
            EXPECT_NE(event.pinnedFile.view(), decoded);
        }
    }
}
