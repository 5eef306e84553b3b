// An export run beside a user interface that keeps editing: the inspector's volume, mute and sync point,
// the mixer's group and master gains and its reverb sends, each made under the project mutex as a frame
// holding it makes them. The run renders what stood at its start and nothing the edits wrote meanwhile;
// under ThreadSanitizer (scripts/test --tsan export_tests) no read of the run races a write of an edit.

#include "export/ExportRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Jobs.h"
#include "export/BroadcastWav.h"
#include "tests/export/ExportScene.h"
#include "ui/events/InspectorControlsState.h"
#include "ui/events/InspectorState.h"
#include "ui/panels/MixerState.h"

namespace fs = std::filesystem;
using namespace export_scene;

namespace {

constexpr int32_t kEvents = 3;

// Three events of one layer each, one per track group, with a source file for the AAF session's clips,
// the reverb on, and a request for the AAF session and every WAV kind.
struct EditedScene : ExportScene {
    Project project;

    EditedScene()
    {
        const std::vector<float> src = Noise(2 * kRate, 0.3f, 11);
        const std::string srcPath = dir / "src.wav";
        EXPECT_TRUE(WriteBWFClipMono(srcPath, src.data(), static_cast<int32_t>(src.size()), kRate, 0.0, nullptr));
        for (int32_t e = 0; e < kEvents; ++e) {
            const int32_t b = Add("layer " + std::to_string(e), 0.5f + 0.5f * static_cast<float>(e),
                                  Noise(kRate, 0.25f, static_cast<uint32_t>(e + 1)), e, 0);
            engine->blocks[static_cast<size_t>(b)].eventIndex = e;
            LayerResult& layer = layers.back();
            layer.eventIdx = e;
            layer.filepath = srcPath;
            layer.sourceDuration = 1.0f;
            Event event;
            event.time = layer.startTime;
            event.duration = 1.0f;
            events.push_back(event);
        }
        AssignGlobalTracks();
        engine->reverb.enabled = true;
        request.formatAAF = true;
        request.formatWAV = true;
        request.wavMixdown = request.wavStems = request.wavTracks = request.wavClips = true;
        request.reverbStem = true;
        request.sampleRate = kRate;
        request.totalDuration = 3.0f;
        request.aafSourceChannels = false;
        request.withHandles = false;
        project.results = layers;
        project.events = events;
        project.trackGroups = groups;
    }

    // Runs the export into `folder` on a thread of its own; returns its final text.
    std::string RunInto(const std::string& folder, ExportJob& job)
    {
        request.outputFolder = folder;
        std::thread run([&] { RunExportJob(request, project, *engine, job); });
        run.join();
        return ExportStatusText(job);
    }
};

// One round of edits, as frames holding the project mutex make them: every value is moved and, within the
// same hold, put back exactly (powers of two and unit gains), so that whatever the run copies under that
// mutex is the timeline as it stood. `last` leaves the last event at -6 dB.
void EditRound(EditedScene& s, int32_t round, bool last)
{
    AudioEngine& engine = *s.engine;
    std::lock_guard<std::recursive_mutex> hold(s.project.mutex);
    const int32_t e = round % kEvents;
    SetEventVolume(s.project, engine, e, -12.0f);
    SetEventMuted(s.project, engine, e, true);
    ApplySyncOffset(s.project, engine, e, 0.25f);
    const float send = engine.reverb.sends[static_cast<size_t>(e)];
    EditLiveReverb(engine, [&](ReverbSettings& reverb) { reverb.sends[static_cast<size_t>(e)] = 0.9f; });
    engine.groupGain[static_cast<size_t>(e)].store(0.5f);
    engine.masterGain.store(0.25f);

    engine.masterGain.store(1.0f);
    engine.groupGain[static_cast<size_t>(e)].store(1.0f);
    EditLiveReverb(engine, [&](ReverbSettings& reverb) { reverb.sends[static_cast<size_t>(e)] = send; });
    ApplySyncOffset(s.project, engine, e, 0.0f);
    SetEventMuted(s.project, engine, e, false);
    SetEventVolume(s.project, engine, e, last ? -6.0f : 0.0f);
}

// Every WAV file under `folder` (the AAF session's essences included), by path below it, as samples.
std::map<std::string, std::vector<std::vector<float>>> WavFiles(const std::string& folder)
{
    std::map<std::string, std::vector<std::vector<float>>> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".wav")
            files[fs::relative(entry.path(), folder).string()] = ReadChannels(entry.path().string());
    }
    return files;
}

TEST(ExportEditRace, EditsMadeWhileTheRunWorksChangeTheTimelineButNotTheExport)
{
    EditedScene scene;
    const std::string before = scene.dir / "before";
    const std::string during = scene.dir / "during";
    ExportJob quiet;
    const std::string text = scene.RunInto(before, quiet);
    ASSERT_EQ(text.rfind("Export complete", 0), 0u) << text;
    const auto expected = WavFiles(before);
    ASSERT_GE(expected.size(), 8u) << "the mix, three stems, the reverb, tracks and clips";

    // The edits start before the run and go on until it is done, so that the whole run has them beside it.
    ExportJob job;
    std::atomic<int32_t> rounds{0};
    std::atomic<bool> started{false};
    std::thread editor([&] {
        for (int32_t round = 0; !job.done.load(std::memory_order_acquire); ++round) {
            EditRound(scene, round, false);
            rounds.store(round + 1);
            started.store(true);
        }
        EditRound(scene, 2, true);
    });
    while (!started.load()) std::this_thread::yield();
    const int32_t roundsBefore = rounds.load();
    EXPECT_EQ(scene.RunInto(during, job), text);
    editor.join();
    EXPECT_GT(rounds.load(), roundsBefore) << "edits were made while the run worked";

    const auto written = WavFiles(during);
    ASSERT_EQ(written.size(), expected.size());
    for (const auto& [path, channels] : expected) {
        const auto found = written.find(path);
        ASSERT_NE(found, written.end()) << path;
        EXPECT_EQ(found->second, channels) << path;
    }

    // The edits were taken by the live timeline: the last one left the last event at -6 dB.
    std::lock_guard<std::mutex> lock(scene.engine->mutex);
    for (const RenderBlock& block : scene.engine->blocks) {
        const float gain = block.eventIndex == 2 ? EventDbToGain(-6.0f) : 1.0f;
        EXPECT_FLOAT_EQ(block.eventGain, gain) << block.eventIndex;
        EXPECT_FALSE(block.muted);
    }
}

}  // namespace
