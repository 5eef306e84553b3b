// The export run on a timeline made here (its final texts, the file count, the reverb stem's carrier), the
// run on its own thread, and what the Export tab decides without drawing: the button's label, state and
// tooltip, the channel line, the chosen path's split and the request it freezes.

#include "export/ExportRun.h"
#include "export/ExportStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/Jobs.h"
#include "export/BroadcastWav.h"
#include "model/AppFolders.h"
#include "tests/export/ExportScene.h"

namespace fs = std::filesystem;
using namespace export_scene;

namespace {

// A scene with a layer in each track group, each with a generated source file, and a project holding it.
struct RunScene : ExportScene {
    Project project;
    ExportJob job;

    RunScene(bool withSources = true)
    {
        const std::vector<float> src = Noise(2 * kRate, 0.3f, 5);
        const std::string srcPath = dir / "src.wav";
        EXPECT_TRUE(WriteBWFClipMono(srcPath, src.data(), static_cast<int32_t>(src.size()), kRate, 0.0, nullptr));
        for (int32_t g = 0; g < 3; ++g) {
            Add("layer " + std::to_string(g), 0.5f * g, Noise(kRate / 2, 0.2f, static_cast<uint32_t>(g)), g, 0);
            LayerResult& layer = layers.back();
            if (withSources) layer.filepath = srcPath;
            layer.sourceDuration = 0.5f;
        }
        AssignGlobalTracks();
        request.formatAAF = false;
        request.formatWAV = false;
        request.wavMixdown = false;
        request.sampleRate = kRate;
        request.totalDuration = 2.0f;
        request.aafSourceChannels = false;
        request.withHandles = false;
        totalDuration = 2.0f;
    }

    std::string Run()
    {
        project.results = layers;
        project.events = events;
        project.trackGroups = groups;
        RunExportJob(request, project, *engine, job);
        EXPECT_TRUE(job.done.load());
        return ExportStatusText(job);
    }
};

}  // namespace

// [SECTION] The run

TEST(ExportRun, FinalTextsAndFileCounts)
{
    {
        RunScene scene;
        EXPECT_EQ(scene.Run(), "Export complete — 0 files");
        EXPECT_FALSE(fs::exists(scene.request.outputFolder));
    }
    {
        RunScene scene;
        scene.request.formatAAF = true;
        scene.request.formatWAV = true;
        scene.request.wavMixdown = true;
        scene.request.wavStems = true;
        EXPECT_EQ(scene.Run(), "Export complete — 5 files");
        EXPECT_TRUE(fs::exists(scene.Path("Reel 1/Reel 1.aaf")));
        for (const char* f : {"Reel 1.wav", "Reel 1 - BG.wav", "Reel 1 - FX A.wav", "Reel 1 - FX B.wav"})
            EXPECT_TRUE(fs::exists(scene.Path(f))) << f;
    }
    {
        RunScene scene(false);  // no layer has a source path: the AAF session has no clip
        scene.request.formatAAF = true;
        scene.request.formatWAV = true;
        scene.request.wavMixdown = true;
        EXPECT_EQ(scene.Run(), "AAF FAILED (no layer gave a clip); Mix written — 1 file written");
        EXPECT_FALSE(fs::exists(scene.Path("Reel 1")));
    }
    {
        // Reverb returns over a timeline longer than a WAV file holds: the session goes without them and says so.
        RunScene scene;
        scene.request.formatAAF = true;
        scene.request.reverbStem = true;
        scene.request.totalDuration = 3600.5f;
        scene.engine->reverb.enabled = true;
        const std::string text = scene.Run();
        EXPECT_EQ(text, "Export complete — 1 file (AAF: no reverb returns (longer than one hour))");
        EXPECT_TRUE(fs::exists(scene.Path("Reel 1/Reel 1.aaf")));
        EXPECT_FALSE(fs::exists(scene.Path("Reel 1/Audio Files/Reverb.L.wav")));
        // The toast says it too, as no failure.
        ShowExportFinishToast(GetAppState(), text);
        EXPECT_EQ(GetAppState().toastText, text);
        EXPECT_EQ(GetAppState().toastKind, ToastKind::Done);
        ShowExportFinishToast(GetAppState(), "Export complete — 3 files");
        EXPECT_EQ(GetAppState().toastText, "Export complete");
    }
}

TEST(ExportRun, FinalTextNamesTheFailedPartsAndTheirCause)
{
    const ExportKindReport written{ExportOutcome::Written, "", "", {}, {}};
    const ExportKindReport nothing{ExportOutcome::NothingToWrite, "", "", {}, {}};
    const ExportKindReport full{ExportOutcome::Failed, "disk full", "", {}, {}};
    const ExportKindReport folder{ExportOutcome::Failed, "cannot create folder \"Tracks\": Not a directory", "", {}, {}};
    const ExportKindReport unexplained{ExportOutcome::Failed, "", "", {}, {}};
    const ExportKindReport withoutReturns{ExportOutcome::Written, "", "no reverb returns (longer than one hour)", {}, {}};
    const ExportKindReport failedWithout{ExportOutcome::Failed, "disk full", "no reverb returns (longer than one hour)", {}, {}};
    const std::optional<ExportKindReport> no;
    struct Case {
        ExportPartReports parts;
        int32_t files;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{written, written, no, no, no}, 1, "Export complete — 1 file"},
        {{no, written, no, nothing, no}, 1, "Export complete — 1 file (Tracks: nothing to write)"},
        {{nothing, written, no, nothing, nothing}, 1, "Export complete — 1 file (AAF, Tracks, Clips: nothing to write)"},
        // Which parts were written is said beside the ones that failed.
        {{full, written, written, no, no}, 2, "AAF FAILED (disk full); Mix, Stems written — 2 files written"},
        {{unexplained, written, no, no, no}, 1, "AAF FAILED; Mix written — 1 file written"},
        {{no, written, no, folder, no}, 3,
         "Tracks FAILED (cannot create folder \"Tracks\": Not a directory); Mix written — 3 files written"},
        {{full, full, written, no, full}, 1, "AAF, Mix, Clips FAILED (disk full); Stems written — 1 file written"},
        {{full, full, no, no, no}, 0, "AAF, Mix FAILED (disk full) — 0 files written"},
        {{full, no, folder, nothing, no}, 0,
         "AAF FAILED (disk full); Stems FAILED (cannot create folder \"Tracks\": Not a directory); Tracks: nothing to "
         "write — 0 files written"},
        {{withoutReturns, written, no, no, no}, 2, "Export complete — 2 files (AAF: no reverb returns (longer than one hour))"},
        {{withoutReturns, no, no, nothing, no}, 1,
         "Export complete — 1 file (Tracks: nothing to write; AAF: no reverb returns (longer than one hour))"},
        {{withoutReturns, full, no, no, no}, 1,
         "Mix FAILED (disk full); AAF written; AAF: no reverb returns (longer than one hour) — 1 file written"},
        // A part that failed kept nothing: what it would have left out is not said.
        {{failedWithout, written, no, no, no}, 1, "AAF FAILED (disk full); Mix written — 1 file written"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportFinalText(c.parts, c.files), c.text);
}

// Layers whose sound file could not be read are counted (each layer once, over every part), their files
// named (three at most), and never hidden behind "Export complete"; a part that failed says none of its own.
TEST(ExportRun, FinalTextCountsTheLayersWithoutASoundFile)
{
    const auto part = [](ExportOutcome outcome, std::map<int32_t, std::string> unread) {
        ExportKindReport report;
        report.outcome = outcome;
        if (outcome == ExportOutcome::Failed) report.cause = "disk full";
        report.unreadSources = std::move(unread);
        return report;
    };
    const std::map<int32_t, std::string> two = {{1, "Door Slam 02.wav"}, {4, "Rain.wav"}};
    const std::map<int32_t, std::string> five = {
        {1, "Door Slam 02.wav"}, {2, "Door Slam 02.wav"}, {3, "a.wav"}, {5, "b.wav"}, {8, "c.wav"}, {9, "d.wav"}};
    const ExportKindReport written = part(ExportOutcome::Written, {});
    const std::optional<ExportKindReport> no;
    struct Case {
        ExportPartReports parts;
        int32_t files;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{part(ExportOutcome::Written, two), part(ExportOutcome::Written, two), part(ExportOutcome::Written, {}), no,
          part(ExportOutcome::Written, two)},
         7, "Export incomplete — 7 files; 2 layers have no sound file (Door Slam 02.wav, Rain.wav): left out of the AAF, "
            "silent in the WAVs"},
        {{part(ExportOutcome::Written, two), part(ExportOutcome::Written, {{1, "Door Slam 02.wav"}}), no, no, no}, 2,
         "Export incomplete — 2 files; 2 layers have no sound file (Door Slam 02.wav, Rain.wav): left out of the AAF, "
         "1 silent in the WAVs"},
        {{no, part(ExportOutcome::Written, five), no, part(ExportOutcome::NothingToWrite, {}), no}, 1,
         "Export incomplete — 1 file; 6 layers have no sound file (Door Slam 02.wav, a.wav, b.wav, …): silent in the "
         "WAVs; Tracks: nothing to write"},
        {{part(ExportOutcome::Written, {{4, "Rain.wav"}}), part(ExportOutcome::Failed, two), no, no, no}, 1,
         "Mix FAILED (disk full); AAF written; 1 layer has no sound file (Rain.wav): left out of the AAF — 1 file "
         "written"},
        {{part(ExportOutcome::Failed, two), written, no, no, no}, 1, "AAF FAILED (disk full); Mix written — 1 file written"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportFinalText(c.parts, c.files), c.text);
    // The finish toast shows the whole text as a warning.
    ShowExportFinishToast(GetAppState(), cases[0].text);
    EXPECT_EQ(GetAppState().toastText, cases[0].text);
    EXPECT_EQ(GetAppState().toastKind, ToastKind::Warning);
}

// Layers whose file is there but could not be read are counted apart from those without a file, with the
// cause the reads failed with, so that a failing disk is not reported as a missing file.
TEST(ExportRun, FinalTextNamesTheCauseOfFilesThatCouldNotBeRead)
{
    const auto part = [](std::map<int32_t, std::string> unread, std::map<int32_t, std::string> causes) {
        ExportKindReport report;
        report.outcome = ExportOutcome::Written;
        report.unreadSources = std::move(unread);
        report.unreadCauses = std::move(causes);
        return report;
    };
    const std::string eio = "could not be read: Input/output error";
    const std::optional<ExportKindReport> no;
    struct Case {
        ExportPartReports parts;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{part({{2, "Rain.wav"}}, {{2, eio}}), no, no, no, no},
         "Export incomplete \u2014 3 files; 1 layer's sound file could not be read: Input/output error (Rain.wav): "
         "left out of the AAF"},
        {{part({{1, "Door.wav"}, {2, "Rain.wav"}, {5, "Wind.wav"}}, {{2, eio}, {5, eio}}),
          part({{2, "Rain.wav"}}, {{2, eio}}), no, no, no},
         "Export incomplete \u2014 3 files; 1 layer has no sound file (Door.wav), 2 layers' sound files could not be "
         "read: Input/output error (Rain.wav, Wind.wav): left out of the AAF, 1 silent in the WAVs"},
        // Two causes, each with its own files; a cause a part names for a layer it did not count is not said.
        {{no, part({{1, "Door.wav"}, {2, "Rain.wav"}}, {{1, "could not be read: Permission denied"}, {2, eio}, {7, eio}}),
          no, no, no},
         "Export incomplete \u2014 3 files; 1 layer's sound file could not be read: Permission denied (Door.wav), 1 "
         "layer's sound file could not be read: Input/output error (Rain.wav): silent in the WAVs"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportFinalText(c.parts, 3), c.text);
}

// Every block muted: the tracks have nothing to write, which is said as such and is no failure; the mixdown
// of the same run is written.
TEST(ExportRun, AKindWithNothingToWriteIsNoFailure)
{
    RunScene scene;
    for (RenderBlock& block : scene.engine->blocks) block.muted = true;
    scene.request.formatWAV = true;
    scene.request.wavMixdown = true;
    scene.request.wavTracks = true;
    scene.request.wavStems = true;
    scene.request.reverbStem = false;
    EXPECT_EQ(scene.Run(), "Export complete — 1 file (Stems, Tracks: nothing to write)");
    EXPECT_TRUE(fs::exists(scene.Path("Reel 1.wav")));
    EXPECT_FALSE(fs::exists(scene.Path("Tracks"))) << "no empty folder is left";
    ShowExportFinishToast(GetAppState(), scene.Run());
    EXPECT_EQ(GetAppState().toastText, "Export complete — 1 file (Stems, Tracks: nothing to write)");
    EXPECT_EQ(GetAppState().toastKind, ToastKind::Done);
}

// A final text longer than a status line of old (127 bytes): the job keeps it whole, and the toast the
// finished run shows says it whole, the file count at its end included.
TEST(ExportRun, ALongFinalTextReachesTheToastWhole)
{
    RunScene scene(false);  // no layer has a source path: the AAF session has no clip
    scene.request.formatAAF = true;
    scene.request.formatWAV = true;
    scene.request.wavMixdown = scene.request.wavTracks = scene.request.wavClips = true;
    fs::create_directories(scene.request.outputFolder);
    std::ofstream(scene.Path("Tracks")) << "a file where the Tracks folder goes";
    std::ofstream(scene.Path("Clips")) << "a file where the Clips folder goes";
    const std::string expected = "AAF FAILED (no layer gave a clip); Tracks FAILED (cannot create folder \"Tracks\": Not a "
                                 "directory); Clips FAILED (cannot create folder \"Clips\": Not a directory); Mix "
                                 "written — 1 file written";
    ASSERT_GT(expected.size(), 127u);
    EXPECT_EQ(scene.Run(), expected);
    ShowExportFinishToast(GetAppState(), ExportStatusText(scene.job));
    EXPECT_EQ(GetAppState().toastText, expected);
    EXPECT_EQ(GetAppState().toastKind, ToastKind::Error);
}

TEST(ExportRun, ReverbStemGoesOnceWithTheFirstKindAfterTheMixdown)
{
    struct Case {
        const char* name;
        bool mix, tracks, clips;
        bool reverbOn;
        bool tracksFail;
        bool stemExpected;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"mix, tracks and clips", true, true, true, true, false, true, nullptr},
        {"the mixdown alone", true, false, false, true, false, false, "Export complete — 1 file"},
        {"the engine's reverb off", true, true, false, false, false, false, nullptr},
        {"a failing carrier hands it on", true, true, true, true, true, true, nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RunScene scene;
        scene.engine->reverb.enabled = tc.reverbOn;
        scene.request.formatWAV = true;
        scene.request.reverbStem = true;
        scene.request.wavMixdown = tc.mix;
        scene.request.wavTracks = tc.tracks;
        scene.request.wavClips = tc.clips;
        if (tc.tracksFail) {
            fs::create_directories(scene.request.outputFolder);
            std::ofstream(scene.Path("Tracks")) << "a file where the Tracks folder goes";
        }
        const std::string text = scene.Run();
        if (tc.text) {
            EXPECT_EQ(text, tc.text);
        }
        if (tc.tracksFail) {
            EXPECT_EQ(text.rfind("Tracks FAILED", 0), 0u) << text;
        }
        EXPECT_EQ(fs::exists(scene.Path("Reel 1 - Reverb.wav")), tc.stemExpected);
    }
}

TEST(ExportRun, RunsOnItsOwnThread)
{
    RunScene scene;
    scene.request.formatWAV = true;
    scene.request.wavMixdown = true;
    scene.project.results = scene.layers;
    scene.project.trackGroups = scene.groups;
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id runner;
    ASSERT_TRUE(StartExportThread(scene.job, [&] {
        runner = std::this_thread::get_id();
        RunExportJob(scene.request, scene.project, *scene.engine, scene.job);
    }));
    ASSERT_TRUE(scene.job.nativeValid);
    pthread_join(scene.job.nativeThread, nullptr);
    EXPECT_NE(runner, caller);
    EXPECT_TRUE(scene.job.done.load());
    EXPECT_EQ(ExportStatusText(scene.job), "Export complete — 1 file");
}

// The output folder renamed while the run works, after the AAF session was written: every part goes into
// the folder the run opened, now under its new name, and nothing is made anew at the old path.
TEST(ExportRun, AFolderRenamedMidwayGetsEveryFileAndNothingIsMadeAtTheOldPath)
{
    bool renamedMidway = false;
    for (int attempt = 0; attempt < 5 && !renamedMidway; ++attempt) {
        RunScene scene;
        scene.totalDuration = scene.request.totalDuration = 20.0f;  // a mix long enough to rename during
        scene.request.formatAAF = scene.request.formatWAV = true;
        scene.request.wavMixdown = scene.request.wavStems = scene.request.wavTracks = scene.request.wavClips = true;
        scene.request.reverbStem = false;
        scene.project.results = scene.layers;
        scene.project.events = scene.events;
        scene.project.trackGroups = scene.groups;
        const std::string moved = scene.dir / "moved";
        std::thread run([&scene] { RunExportJob(scene.request, scene.project, *scene.engine, scene.job); });
        // Once the session is in place, the run is held at its next status (the mix's, unless it is past
        // it already) while the folder is renamed.
        while (!fs::exists(scene.Path("Reel 1/Reel 1.aaf")) && !scene.job.done.load()) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> hold(scene.job.statusMutex);
            renamedMidway = !scene.job.done.load() && scene.job.status != "Exporting clips…";
            fs::rename(scene.request.outputFolder, moved);
        }
        run.join();
        if (!renamedMidway) continue;
        EXPECT_EQ(ExportStatusText(scene.job), "Export complete — 11 files");
        EXPECT_FALSE(fs::exists(scene.request.outputFolder)) << "a folder was made at the old path";
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(moved)) {
            const std::string name = fs::relative(entry.path(), moved).string();
            if (entry.is_regular_file() && name.rfind("Reel 1/Audio Files/", 0) != 0) files.push_back(name);
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{
                             "Clips/Reel 1 - layer 0.wav", "Clips/Reel 1 - layer 1.wav", "Clips/Reel 1 - layer 2.wav",
                             "Reel 1 - BG.wav", "Reel 1 - FX A.wav", "Reel 1 - FX B.wav", "Reel 1.wav",
                             "Reel 1/Reel 1.aaf", "Tracks/Reel 1 - BG 01.wav", "Tracks/Reel 1 - FX A 01.wav",
                             "Tracks/Reel 1 - FX B 01.wav"}));
    }
    EXPECT_TRUE(renamedMidway) << "every run ended before its folder could be renamed";
}

// [SECTION] What the Export tab decides

namespace {

std::string SavePathAnswer;
std::string AnswerSave() { return SavePathAnswer; }

struct TabPrefs {
    TabPrefs()
    {
        AppState& app = GetAppState();
        saved = {app.exportFormatAAF, app.exportFormatWAV, app.exportWavMixdown, app.exportWavStems,
                 app.exportWavTracks, app.exportWavClips, app.handleFullSource};
        app.saveExportHook = AnswerSave;
    }
    ~TabPrefs()
    {
        AppState& app = GetAppState();
        app.exportFormatAAF = saved[0];
        app.exportFormatWAV = saved[1];
        app.exportWavMixdown = saved[2];
        app.exportWavStems = saved[3];
        app.exportWavTracks = saved[4];
        app.exportWavClips = saved[5];
        app.handleFullSource = saved[6];
        app.saveExportHook = nullptr;
    }
    std::array<bool, 7> saved;
};

}  // namespace

TEST(ExportTabRules, ButtonStates)
{
    TabPrefs prefs;
    AppState& app = GetAppState();
    struct Case {
        const char* name;
        bool layers, aaf, wav, mix, blocksReady;
        const char* label;
        bool enabled;
        const char* tooltip;
    };
    const std::vector<Case> cases = {
        {"no layers", false, true, true, true, true, " Export AAF + WAV", false, "Build the timeline first"},
        {"WAV without a kind, AAF off", true, false, true, false, true, " Export WAV", false,
         "Select at least one WAV output type"},
        {"WAV without a kind, AAF on", true, true, true, false, true, " Export AAF + WAV", false,
         "Select at least one WAV output type"},
        {"AAF only does not wait for the blocks", true, true, false, false, false, " Export AAF", true, ""},
        {"WAV waits for the blocks", true, false, true, true, false, " Export WAV", false, "Waiting for audio cache…"},
        {"no format", true, false, false, true, true, " Export", false, "Select at least one format"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        app.exportFormatAAF = tc.aaf;
        app.exportFormatWAV = tc.wav;
        app.exportWavMixdown = tc.mix;
        app.exportWavStems = app.exportWavTracks = app.exportWavClips = false;
        const ExportButtonState s = GetExportButtonState(app, tc.layers, tc.blocksReady);
        EXPECT_EQ(s.label, std::string("\xEE\x82\x9A") + tc.label);
        EXPECT_EQ(s.enabled, tc.enabled);
        EXPECT_EQ(s.tooltip, tc.tooltip);
    }
    app.saveExportHook = nullptr;
    EXPECT_EQ(GetExportButtonState(app, true, true).tooltip, "Build the timeline first");
}

TEST(ExportTabRules, ChannelsLine)
{
    EXPECT_EQ(ExportChannelsLine(0), "");
    EXPECT_EQ(ExportChannelsLine(1), "Channels: L R C LFE Ls Rs");
    EXPECT_EQ(ExportChannelsLine(3), "Channels: W Y Z X (ACN / SN3D)");
}

TEST(ExportTabRules, ChosenPathSplit)
{
    const std::vector<std::array<const char*, 3>> cases = {
        {"/x/Mixes/Scene12", "/x/Mixes", "Scene12"},
        {"/x/Mixes/mix.wav", "/x/Mixes", "mix"},
        {"/x/Mixes/Reel.AAF", "/x/Mixes", "Reel"},
        {"/x/Mixes/a.wav.wav", "/x/Mixes", "a.wav"},
        {"Scene12", "Scene12", "Scene12"},
        {"/x/Mixes/", "/x/Mixes", "Quorvane"},
    };
    for (const auto& [path, folder, name] : cases) {
        std::string f, n;
        SplitExportPath(path, &f, &n);
        EXPECT_EQ(f, folder) << path;
        EXPECT_EQ(n, name) << path;
    }
}

TEST(ExportTabRules, RequestFromThePreferences)
{
    TabPrefs prefs;
    AppState& app = GetAppState();
    Project project;
    project.startTC = 3600.5f;
    project.fps = 24.0f;
    app.handleFullSource = false;
    EXPECT_FLOAT_EQ(MakeExportRequest(app, project, "/x/Mixes/Scene12").handleDuration, app.handleDuration);
    app.handleFullSource = true;
    const ExportRequest r = MakeExportRequest(app, project, "/x/Mixes/Scene12");
    EXPECT_FLOAT_EQ(r.handleDuration, -1.0f);
    EXPECT_EQ(r.outputFolder, "/x/Mixes");
    EXPECT_EQ(r.exportName, "Scene12");
    EXPECT_TRUE(r.withHandles);
    EXPECT_FALSE(r.snapToFrames);
    EXPECT_TRUE(r.fillVirtual);
    EXPECT_EQ(r.startTimecodeSeconds, 3600.5);  // exactly, never cut to whole seconds
    project.startTC = 108012.0 * 1001.0 / 30000.0;  // 01:00:00:12 at 29.97: every digit of the double
    EXPECT_EQ(MakeExportRequest(app, project, "/x/a").startTimecodeSeconds, 108012.0 * 1001.0 / 30000.0);
    EXPECT_FLOAT_EQ(r.frameRate, 24.0f);
    EXPECT_EQ(r.trackGroupNames[1], "FX A");
}

// The export dialog starts in this project's last export folder, else the project's folder, else the
// documents folder; never in the program's working folder. A folder that is gone is passed over, and the
// last export of another project does not count.
TEST(ExportTabRules, DialogStartFolder)
{
    TempDir dir;
    AppState& app = GetAppState();
    const auto saved = std::make_tuple(app.projectPath, app.lastExportFolder, app.lastExportProjectPath);
    const std::string documents = GetDocumentsDir();  // in the tests' private home
    ASSERT_FALSE(documents.empty());
    const std::string projectFolder = dir / "Projects";
    const std::string exports = dir / "Exports";
    fs::create_directories(projectFolder);
    fs::create_directories(exports);

    app.projectPath.clear();
    app.lastExportFolder.clear();
    app.lastExportProjectPath.clear();
    fs::remove_all(fs::path(documents).parent_path());
    EXPECT_EQ(ExportDialogStartFolder(app), "") << "no documents folder at all";
    fs::create_directories(fs::path(documents).parent_path());
    EXPECT_EQ(ExportDialogStartFolder(app), fs::path(documents).parent_path().string());
    fs::create_directories(documents);
    EXPECT_EQ(ExportDialogStartFolder(app), documents);

    app.projectPath = projectFolder + "/Reel.qvproj";
    EXPECT_EQ(ExportDialogStartFolder(app), projectFolder);

    // An export of this project started from the tab.
    SavePathAnswer = exports + "/Reel 1";
    {
        TabPrefs prefs;
        Project project;
        app.exportFormatAAF = false;
        app.exportFormatWAV = true;
        app.exportWavMixdown = true;
        app.exportWavStems = app.exportWavTracks = app.exportWavClips = false;
        ASSERT_TRUE(StartExportFromTab(app, project));
        for (double now = 1.0; app.exportJob.running.load() && now < 60.0; now += 0.05) {
            PollExportJob(app, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(app.lastExportFolder, exports);
    EXPECT_EQ(ExportDialogStartFolder(app), exports);

    app.projectPath = dir / "Other/Other.qvproj";  // another project, in a folder that does not exist
    EXPECT_EQ(ExportDialogStartFolder(app), documents);
    app.projectPath = projectFolder + "/Reel.qvproj";
    fs::remove_all(exports);
    EXPECT_EQ(ExportDialogStartFolder(app), projectFolder);

    std::tie(app.projectPath, app.lastExportFolder, app.lastExportProjectPath) = saved;
}

TEST(ExportTabRules, ACancelledDialogStartsNothing)
{
    TabPrefs prefs;
    AppState& app = GetAppState();
    Project project;
    SavePathAnswer.clear();
    EXPECT_FALSE(StartExportFromTab(app, project));
    EXPECT_FALSE(app.exportJob.running.load());
    EXPECT_FALSE(app.exportJob.nativeValid);
}
