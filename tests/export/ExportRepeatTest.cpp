// The same project gives the same files: a project built from the sox-written library and exported with
// every kind of output (AAF session, mixdown, stems, tracks, clips, reverb stem), exported again after
// playback ran through the timeline (the blocks far from the playhead let go of their audio and render it
// again near it; the live mix and its reverb run), and exported once more after it was saved and opened
// again. Every WAV file must be equal byte for byte; the AAF session file is compared
// through its reader, without what every writing of a session stamps anew: the date stamps (the header's
// last modification, the identification's date, each mob's creation and modification time), the
// identification's generation id and the mob ids (each numbered in order of appearance instead, so that
// every reference still names the same mob). The same project with its library copied to another folder
// renders the same blocks and exports the same files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/Jobs.h"
#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/MixStereo.h"
#include "audio/SoundMeasures.h"
#include "builder/AlloyLayerRender.h"
#include "builder/BuildJob.h"
#include "builder/EventBuildFixtures.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "builder/SoxLibrary.h"
#include "export/ExportRequest.h"
#include "export/ExportRun.h"
#include "export/ExportStart.h"
#include "model/LifecycleFixtures.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "support/CommandOutput.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // path under the output folder → bytes

Files FilesUnder(const std::string& folder) {
    Files files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string bytes(static_cast<size_t>(entry.file_size()), '\0');
        std::ifstream in(entry.path(), std::ios::binary);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(bytes.size())) << entry.path();
        files[fs::relative(entry.path(), folder).string()] = std::move(bytes);
    }
    return files;
}

bool IsAaf(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".aaf") == 0; }

// `text` with the quoted value after each `"key": "` replaced by a placeholder.
std::string BlankValues(const std::string& text, std::string_view key, std::string_view placeholder) {
    const std::string opening = "\"" + std::string(key) + "\": \"";
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, from)) {
        const size_t start = at + opening.size();
        const size_t end = text.find('"', start);
        if (end == std::string::npos) break;
        out.append(text, from, start - from);
        out.append(placeholder);
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The session of an AAF file as its reader prints it, without the stamps of the writing (see above).
std::string AafSession(const std::string& path) {
    std::string text = CommandOutput(std::string("/usr/bin/python3 '") + QV_AAF_READER + "' '" + path + "'");
    for (const char* key : {"lastModified", "date", "created", "modified"}) text = BlankValues(text, key, "<date>");
    text = BlankValues(text, "generation", "<generation>");
    // A mob id: the SMPTE label and length, then the random material number, 64 hexadecimal digits in all.
    static constexpr std::string_view kMobLabel = "060a2b340101010101010f0013";
    std::map<std::string, int> numbers;
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(kMobLabel); at != std::string::npos; at = text.find(kMobLabel, from)) {
        out.append(text, from, at - from);
        const std::string id = text.substr(at, 64);
        const int number = numbers.emplace(id, static_cast<int>(numbers.size())).first->second;
        out += "<mob " + std::to_string(number) + ">";
        from = at + id.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

class ExportRepeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sox_library::SoxAvailable()) GTEST_SKIP() << "sox (Debian package sox) is not installed";
        ResetShellState();
        lifecycle_test::ResetSession();
        ClearSegmentMeasureCache();
        ASSERT_NO_FATAL_FAILURE(sox_library::WriteAndScanOnce(GetLibraryManager()));
        AppState& app = GetAppState();
        app.protectSilence = true;
        app.destructiveEQ = true;  // the passes' EQ cuts, which the blocks bake in
        app.exportFormatAAF = true;
        app.exportFormatWAV = true;
        app.exportWavMixdown = true;
        app.exportWavStems = true;
        app.exportWavTracks = true;
        app.exportWavClips = true;
        app.exportReverbStem = true;
        app.exportWavLUFSIndex = 0;
        app.exportWavLayout = 0;
        // Mix and export settings that six significant digits do not hold.
        app.fadeInDuration = 0.0123456789f;
        app.fadeOutDuration = 0.0456789123f;
        AudioEngine& engine = GetAudioEngine();
        engine.reverb = ReverbSettings();
        engine.reverb.size = 0.612345678f;
        engine.reverb.decay = 0.301234567f;
        engine.reverb.damping = 0.412345678f;
        engine.reverb.preDelay = 0.0123456789f;
        engine.reverb.diffusion = 0.712345678f;
        engine.reverb.modulation = 0.512345678f;
        engine.reverb.sends = {0.212345678f, 0.312345678f, 0.262345678f};
        engine.masterGain.store(0.912345678f);
        engine.groupGain[0].store(0.812345678f);
        engine.groupGain[1].store(1.012345678f);
        engine.groupGain[2].store(0.712345678f);
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events = event_build_test::EndToEndEvents();
        project.results.clear();
        project.totalDuration = 23.0f;
        project.alloyTransferDepth = 0.3456789f;
        for (TrackGroup& group : project.trackGroups) group.targetLUFS = -24.123456f;
        // A drawn curve and an event gain and send that four and six digits do not hold.
        Event& fill = project.events[3];
        for (size_t i = 0; i < fill.intensity.size(); ++i) {
            fill.intensity[i] = 0.45f + 0.3f * static_cast<float>(i) / 257.0f;
        }
        fill.gain = 0.876543219f;
        fill.reverbSend = 0.333333343f;
    }
    void TearDown() override {
        AudioEngine& engine = GetAudioEngine();
        engine.reverb = ReverbSettings();
        engine.masterGain.store(1.0f);
        for (auto& gain : engine.groupGain) gain.store(1.0f);
        GetProject().alloyTransferDepth = 0.2f;
        lifecycle_test::ResetSession();
        ResetShellState();
    }

    // Exports the open project into the one output folder as the Export tab would (on this thread) and
    // takes the files out of it again.
    Files Export() {
        AppState& app = GetAppState();
        const std::string folder = home / "Export";
        const ExportRequest request = MakeExportRequest(app, GetProject(), folder + "/film");
        app.exportJob.done.store(false);
        RunExportJob(request, GetProject(), GetAudioEngine(), app.exportJob);
        EXPECT_TRUE(app.exportJob.done.load());
        EXPECT_EQ(ExportStatusText(app.exportJob).rfind("Export complete", 0), 0u) << ExportStatusText(app.exportJob);
        Files files = FilesUnder(folder);
        for (auto& [name, bytes] : files) {
            if (IsAaf(name)) bytes = AafSession(folder + "/" + name);
        }
        fs::remove_all(folder);
        return files;
    }

    static void PlayThrough() {
        AudioEngine& engine = GetAudioEngine();
        Project& project = GetProject();
        const float window = engine.materializeWindow;
        engine.materializeWindow = 2.0f;
        const int32_t rate = engine.sampleRate.load();
        std::vector<float> left(512);
        std::vector<float> right(512);
        for (int32_t second = 0; second < 24; ++second) {
            engine.playhead.store(static_cast<int64_t>(second) * rate);
            for (int frame = 0; frame < 10; ++frame) {
                std::lock_guard<std::recursive_mutex> lock(project.mutex);
                MaterializeBlocksNearPlayhead(engine, project.results, static_cast<int32_t>(project.results.size()),
                                              1000.0, &project.events);
            }
            engine.playing.store(true);
            for (int buffer = 0; buffer < 20; ++buffer) MixStereo(engine, left.data(), right.data(), 512);
            engine.playing.store(false);
        }
        engine.materializeWindow = window;
        engine.playhead.store(0);
    }

    static void ExpectSameFiles(const Files& a, const Files& b) {
        ASSERT_EQ(a.size(), b.size());
        auto other = b.begin();
        for (const auto& [name, bytes] : a) {
            ASSERT_EQ(name, other->first);
            EXPECT_TRUE(bytes == other->second) << name << " differs";
            ++other;
        }
    }

    // What the engine's blocks hold, by layer: samples, plan and placement.
    static std::map<int32_t, std::string> Blocks() {
        std::map<int32_t, std::string> blocks;
        AudioEngine& engine = GetAudioEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (const RenderBlock& block : engine.blocks) {
            std::string bytes;
            const auto add = [&bytes](const void* data, size_t size) {
                bytes.append(static_cast<const char*>(data), size);
            };
            add(&block.sampleCount, sizeof block.sampleCount);
            add(&block.start, sizeof block.start);
            add(&block.gain, sizeof block.gain);
            add(block.samplesL.data(), block.samplesL.size() * sizeof(float));
            add(block.samplesR.data(), block.samplesR.size() * sizeof(float));
            for (const auto& entry : block.segments) add(entry.data(), sizeof entry);
            blocks[static_cast<int32_t>(block.resultKey)] = std::move(bytes);
        }
        return blocks;
    }

    // Every layer rendered again from nothing kept: no decoded audio, no Alloy render, no fill plan (so
    // every fill chooses again from its source).
    static void RenderAfresh() {
        Project& project = GetProject();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            for (LayerResult& layer : project.results) layer.fillChunks.clear();
        }
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
        ASSERT_GT(RebuildRenderCache(false), 0);
    }

    lifecycle_test::HomeScope home;
    event_build_test::FixedBuildClock clock{5150};
};

TEST_F(ExportRepeatTest, AnUnchangedProjectAndItsReopenedFileExportTheSameFiles) {
    AppState& app = GetAppState();
    app.busyJob.done.store(false);
    RunBuildJob(MakeBuildJobParams(app, 1, -1, {}));
    ASSERT_TRUE(app.busyJob.done.load());

    const Files built = Export();
    ASSERT_GT(built.size(), 20u);
    ASSERT_EQ(built.count("film - Reverb.wav"), 1u);
    ASSERT_EQ(built.count("film/film.aaf"), 1u);
    ASSERT_FALSE(built.at("film/film.aaf").empty()) << "the AAF reader printed nothing";

    // Playback through the timeline, as the frame and the audio thread do it: the blocks far from the
    // playhead let go of their audio and those near it render it again, and the live mix and its reverb
    // run. The export renders every released block again before it reads them.
    PlayThrough();
    {
        SCOPED_TRACE("exported again");
        ExpectSameFiles(built, Export());
    }

    ASSERT_TRUE(SaveProject(home / "Work/film"));
    ASSERT_TRUE(OpenProject(app.projectPath));
    app.busyJob.snapshotPending = false;  // the frame renderer's frozen frame
    ASSERT_TRUE(PollUntil([&app] { return !app.busyJob.busy.load(); }));
    ASSERT_TRUE(GetAudioEngine().blocksReady.load());
    {
        SCOPED_TRACE("exported after the project was saved and opened again");
        ExpectSameFiles(built, Export());
    }
}

}  // namespace

TEST_F(ExportRepeatTest, TheLibraryInAnotherFolderRendersAndExportsTheSame) {
    AppState& app = GetAppState();
    app.busyJob.done.store(false);
    RunBuildJob(MakeBuildJobParams(app, 1, -1, {}));
    ASSERT_TRUE(app.busyJob.done.load());
    Project& project = GetProject();
    {
        // The Alloy layer as the cross-synthesis, whose phases are seeded by its three sounds.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (LayerResult& layer : project.results) {
            if (layer.procMode == 3) layer.alloyAlgo = 0;
        }
    }
    const auto paths = [&project] {
        std::vector<std::string> all;
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const LayerResult& layer : project.results) {
            if ((layer.procMode == 1 || layer.procMode == 3) && !layer.filepath.empty()) all.push_back(layer.filepath);
        }
        return all;
    };
    const std::vector<std::string> before = paths();
    ASSERT_FALSE(before.empty()) << "the project has no Fill or Alloy layer";
    // The library's folder (it holds "main" and "takes").
    const std::string library = fs::path(before.front()).parent_path().parent_path().string();
    for (const std::string& path : before) ASSERT_EQ(path.rfind(library + "/", 0), 0u) << path;
    const std::string moved = home / "Elsewhere/Sound Library";

    ASSERT_NO_FATAL_FAILURE(RenderAfresh());
    const std::map<int32_t, std::string> blocks = Blocks();
    const Files exported = Export();
    ASSERT_GT(exported.size(), 20u);

    // The library moved to another folder and scanned there: the layers find their sounds by identity, as
    // a project opened on another machine or after its library moved finds them.
    fs::create_directories(fs::path(moved).parent_path());
    fs::rename(library, moved);
    // The library is the test program's: it goes back where it was for the tests after this one.
    struct MoveBack {
        std::string from, to;
        ~MoveBack() {
            std::error_code ec;
            fs::rename(from, to, ec);
        }
    } moveBack{moved, library};
    {
        LibraryManager scan;
        sox_library::ScanInto(scan, moved, "main");
        sox_library::ScanInto(scan, moved, "takes");
        ASSERT_EQ(scan.libraries.size(), 2u);
    }
    ASSERT_FALSE(fs::exists(before.front()));
    ASSERT_NO_FATAL_FAILURE(RenderAfresh());
    const std::map<int32_t, std::string> movedBlocks = Blocks();
    ASSERT_EQ(movedBlocks.size(), blocks.size());
    for (const auto& [id, bytes] : blocks) {
        ASSERT_EQ(movedBlocks.count(id), 1u) << "layer " << id;
        EXPECT_TRUE(movedBlocks.at(id) == bytes) << "the block of layer " << id << " differs";
    }
    ExpectSameFiles(exported, Export());
}
