#pragma once
// What the variation-take tests share: engines holding hand-made blocks, a reader of written takes
// (libsndfile), the external readers (ffprobe, exiftool), and a project on disk whose events are built from
// a small library of sound files generated here.

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFixtures.h"
#include "builder/EventBuild.h"
#include "builder/ScoringFixtures.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "model/ProjectSession.h"
#include "presets/Variations.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace variation_test {

struct SineBlock {
    int32_t event = 0;
    float start = 0.0f;
    float seconds = 1.0f;
    float left = 0.1f;   // amplitude of the left (or mono) sine
    float right = 0.0f;  // of the right sine; used when stereo
    bool stereo = false;
    float reverbSend = -1.0f;
};

// A private engine at `rate` holding one ready block per `SineBlock`: 440 Hz sines (the right channel at 660 Hz).
inline std::unique_ptr<AudioEngine> EngineWith(const std::vector<SineBlock>& blocks, int32_t rate = 48000) {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate.store(rate);
    for (const SineBlock& sine : blocks) {
        RenderBlock& block = engine->blocks.emplace_back();
        const auto n = static_cast<int32_t>(sine.seconds * static_cast<float>(rate));
        block.samplesL.Write().resize(static_cast<size_t>(n));
        if (sine.stereo) block.samplesR.Write().resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            block.samplesL.Write()[static_cast<size_t>(i)] = sine.left * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * t));
            if (sine.stereo) {
                block.samplesR.Write()[static_cast<size_t>(i)] = sine.right * static_cast<float>(std::sin(2.0 * M_PI * 660.0 * t));
            }
        }
        block.stereo = sine.stereo;
        block.sampleCount = n;
        block.start = sine.start;
        block.originalStart = sine.start;
        block.duration = sine.seconds;
        block.eventIndex = sine.event;
        block.group = 1;
        block.reverbSend = sine.reverbSend;
    }
    engine->blockCount.store(static_cast<int32_t>(engine->blocks.size()));
    engine->blocksReady.store(true);
    return engine;
}

// A written take as libsndfile reads it.
struct Take {
    bool opened = false;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t subtype = 0;   // SF_FORMAT_PCM_16 or SF_FORMAT_PCM_24
    int64_t frames = 0;
    std::vector<float> samples;  // interleaved

    float Peak() const {
        float peak = 0.0f;
        for (const float s : samples) peak = std::max(peak, std::fabs(s));
        return peak;
    }
    float At(int64_t frame, int32_t channel) const {
        return samples[static_cast<size_t>(frame * channels + channel)];
    }
};

inline Take ReadTake(const std::string& path) {
    Take take;
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return take;
    take.opened = true;
    take.rate = info.samplerate;
    take.channels = info.channels;
    take.subtype = info.format & SF_FORMAT_SUBMASK;
    take.frames = info.frames;
    take.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, take.samples.data(), info.frames);
    sf_close(file);
    return take;
}

inline bool HaveTool(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline std::string RunTool(const std::string& command, const std::string& path) {
    return CommandOutput(command + " '" + path + "' 2>/dev/null");
}

// A one-second mono 48 kHz file: a noise burst decaying from `onset` seconds, seeded by `seed`.
inline void WriteBurst(const std::string& path, double onset, uint32_t seed, float amplitude = 0.5f) {
    sound_fixtures::SoundSpec format;
    format.frames = 48000;
    std::mt19937 noise(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(48000, 0.0f);
    const auto first = static_cast<int64_t>(onset * 48000.0);
    for (int64_t i = first; i < 48000; ++i) {
        values[static_cast<size_t>(i)] = amplitude * uniform(noise) * std::exp(-static_cast<float>(i - first) / 6000.0f);
    }
    sound_fixtures::WriteSound(path, format, [&values](int64_t frame, int) { return values[static_cast<size_t>(frame)]; });
}

// The open project (GetProject) on disk in `dir`: a Spot, a Bloom and a Clip built from a library of
// generated files in the process-wide manager, plus an event outside every run (index 3). Cleans up after.
class BuiltProject {
public:
    explicit BuiltProject(const TempDir& dir) : dir_(dir) {
        LibraryManager& library = GetLibraryManager();
        library.libraries.clear();
        LibraryIndex& index = library.libraries.emplace_back();
        index.name = "takes";
        index.folder = dir_.path() + "/lib";
        std::filesystem::create_directories(index.folder);
        const char* stems[] = {"DOORWood_Barn Slam", "Old Hinge Creak", "Glass Tap", "Metal Clank", "Stone Knock", "Wood Knock"};
        for (int i = 0; i < 6; ++i) {
            LibraryFile file = scoring_test::FileForWeight(stems[i], 0.1f + 0.15f * static_cast<float>(i));
            file.path = index.folder + "/" + stems[i] + ".wav";
            file.duration = 1.0f;
            file.sampleRate = 48000.0f;
            file.channels = 1;
            file.bitDepth = 32;
            file.frameCount = 48000;
            if (i == 1) file.description = "Old rusty hinge, slow creak";
            WriteBurst(file.path, 0.05, static_cast<uint32_t>(11 + i));
            index.files.push_back(std::move(file));
        }

        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.clear();
        project.results.clear();
        project.totalDuration = 20.0f;
        const struct {
            int32_t kind;
            float time;
            float duration;
            const char* keywords;
        } events[] = {{kKindSpot, 1.0f, 0.5f, "door"}, {kKindBloom, 3.0f, 2.0f, "hinge"}, {kKindClip, 6.0f, 1.0f, ""},
                      {kKindSpot, 9.0f, 0.5f, "stone"}};
        for (const auto& sine : events) {
            Event& event = project.events.emplace_back();
            event.shape = sine.kind;
            event.time = sine.time;
            event.duration = sine.duration;
            event.weightCenter = 0.5f;
            event.spread = 0.5f;
            event.keywords.Set(sine.keywords);
            FillCurve(event.weight, 0.5f);
            FillCurve(event.intensity, 0.8f);
        }
        Event& clip = project.events[2];
        SetEventPinnedFile(clip, index.files[2].path, nullptr);
        clip.hasPins = true;
        clip.clipSourceDuration = 1.0f;
        clip.locked = true;
        for (int32_t e = 0; e < 4; ++e) {
            if (e != 2) BuildEvent(project, library, e, -1.0f, -1.0f, false, false, 0);
        }
        ReloadClipAndBedEvents(project);
        project.hasResults = !project.results.empty();

        AppState& app = GetAppState();
        app.projectPath = dir_.path() + "/film/film.qvproj";
        std::filesystem::create_directories(dir_.path() + "/film");
    }
    ~BuiltProject() {
        Project& project = GetProject();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
            project.hasResults = false;
        }
        GetLibraryManager().libraries.clear();
        AppState& app = GetAppState();
        app.projectPath.clear();
        app.variationEvents.clear();
        app.busyJob.cancel.store(false);
        app.busyJob.done.store(false);
        app.busyJob.progress.store(-1.0f);
    }
    BuiltProject(const BuiltProject&) = delete;
    BuiltProject& operator=(const BuiltProject&) = delete;

    // The project file as a save would write it now.
    std::string FileText(const std::string& name) const {
        const std::string path = dir_.path() + "/" + name;
        ProjectSaveContext context;
        {
            Project& project = GetProject();
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            FillProjectSaveContext(GetAppState(), project, context);
            EXPECT_TRUE(WriteProjectFile(path, context));
        }
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    const TempDir& dir_;
};

// Asks for a variations job as the dialog does: `count` takes of `events`, `channels` channels at 48 kHz /
// 24 bit, dry, normalised, named "<name> 1", "<name> 2"...; the request is taken (not left for the frame)
// and the busy slot is clear, so the caller runs ExportVariationsJob itself.
inline void AskForVariations(const std::string& name, int32_t count, std::set<int32_t> events, int32_t channels) {
    AppState& app = GetAppState();
    app.selectedEvents = std::move(events);
    app.variationName.Set(name);
    app.varCount = count;
    app.varChannels = channels;
    app.varSampleRate = 48000;
    app.varBitDepth = 24;
    app.varReverb = false;
    app.varNameStyle = 0;
    app.varNormalize = true;
    RequestExportVariations();
    app.variationsRequested = false;
    app.busyJob.cancel.store(false);
    app.busyJob.done.store(false);
}

}  // namespace variation_test
