// Undo and Redo as the keys run them, seen from the render cache: after every step the blocks that play
// and export are exactly those of the layers in the project, with their gains; the blocks an edit took
// away come back with their layers (the same samples, not rendered again), and no step asks for a
// rebuild of the whole cache. The sounds are tones written by the test.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/Commands.h"
#include "app/EditCommands.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFixtures.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "export/WavExport.h"
#include "model/EditingFixtures.h"
#include "model/EventCurves.h"
#include "model/BackgroundRelease.h"
#include "model/LifecycleFixtures.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "tests/app/CommandFixtures.h"
#include "tests/export/WavChunks.h"
#include "ui/events/InspectorControlsState.h"

namespace fs = std::filesystem;

namespace {

// What a layer's block plays: its samples (by address: a block rendered again has new ones), its length
// and the gains the mixers multiply.
struct BlockSound {
    const float* samples = nullptr;
    int32_t sampleCount = 0;
    float duration = 0.0f;
    float normGain = 0.0f;
    float baseGain = 0.0f;
    float gain = 0.0f;
    int32_t group = -1;
};

// Holds the release thread busy while it lives, so that nothing handed to it is run or freed before the
// scope ends: the blocks an edit takes away are then still waiting to be filed when an Undo looks for them.
class ReleaseThreadHeld {
public:
    ReleaseThreadHeld() {
        auto gate = std::make_shared<std::shared_future<void>>(open_.get_future().share());
        RunInBackground([gate] { gate->wait(); });
    }
    ~ReleaseThreadHeld() {
        open_.set_value();
        WaitForBackgroundReleases();
    }

private:
    std::promise<void> open_;
};

class UndoRenderBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        lifecycle_test::ResetSession();
        command_test::ResetCommandState();
        project.totalDuration = 30.0f;
    }
    void TearDown() override {
        if (app.busyJob.busy.load()) AbandonBusyJob(app);
        lifecycle_test::ResetSession();
    }

    // A mono sine of `seconds` at `hz`, written once per name.
    std::string Tone(const std::string& name, double hz, double seconds, double amplitude = 0.2) {
        const std::string path = home / (name + ".wav");
        if (fs::exists(path)) return path;
        sound_fixtures::SoundSpec spec;
        spec.frames = static_cast<int64_t>(seconds * 48000.0);
        EXPECT_TRUE(sound_fixtures::WriteSound(path, spec, [hz, amplitude](int64_t f, int) {
            return static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / 48000.0));
        }));
        return path;
    }

    // A Spot at `time` with `layers` layers, each on a tone of its own.
    int32_t Spot(float time, int layers) {
        const int32_t spot = AddEvent(project, time, kKindSpot, 0.5f);
        for (int k = 0; k < layers; ++k) {
            const int n = static_cast<int>(project.results.size());
            LayerResult layer = editing_test::MakeLayer(spot, time + 0.1f * static_cast<float>(k), "tone");
            layer.filepath = Tone("tone-" + std::to_string(n), 200.0 + 50.0 * n, 1.0);
            layer.sourceDuration = 1.0f;
            project.results.push_back(std::move(layer));
        }
        project.hasResults = true;
        return spot;
    }

    // Every layer's block as it plays now, by layer id; every block names a layer and no layer has two.
    std::map<int32_t, BlockSound> Sounds() {
        std::map<int32_t, BlockSound> sounds;
        std::map<uint32_t, int32_t> idOf;
        for (const LayerResult& layer : std::as_const(project.results)) idOf[static_cast<uint32_t>(layer.id)] = layer.id;
        for (const RenderBlock& block : engine.blocks) {
            EXPECT_EQ(idOf.count(block.resultKey), 1u) << "a block of no layer: " << block.resultKey;
            EXPECT_EQ(sounds.count(static_cast<int32_t>(block.resultKey)), 0u) << "two blocks of one layer";
            sounds[static_cast<int32_t>(block.resultKey)] =
                BlockSound{block.samplesL.data(), block.sampleCount, block.duration, block.normGain,
                           block.baseGain,        LoadBlockGain(block), block.group};
        }
        return sounds;
    }

    // The cache passes its check and covers every layer; no step asked for a rebuild. Each block names
    // its layer's index and event and sits where its layer does.
    void ExpectCacheInStep() {
        EXPECT_TRUE(CheckRenderCacheIntegrity());
        EXPECT_FALSE(app.busyJob.renderCacheStale.load()) << "a rebuild of the whole cache was asked for";
        EXPECT_EQ(engine.blocks.size(), project.results.size());
        const std::vector<LayerResult>& layers = std::as_const(project.results).Items();
        for (const RenderBlock& block : engine.blocks) {
            ASSERT_GE(block.resultIndex, 0);
            ASSERT_LT(block.resultIndex, static_cast<int32_t>(layers.size()));
            const LayerResult& layer = layers[static_cast<std::size_t>(block.resultIndex)];
            EXPECT_EQ(block.resultKey, static_cast<uint32_t>(layer.id));
            EXPECT_EQ(block.eventIndex, layer.eventIdx) << "layer " << layer.id;
            EXPECT_EQ(block.start, layer.startTime + layer.deconOffset) << "layer " << layer.id;
            EXPECT_EQ(block.eventGain, std::as_const(project.events)[static_cast<std::size_t>(layer.eventIdx)].gain);
        }
        const std::map<int32_t, BlockSound> sounds = Sounds();
        for (const LayerResult& layer : std::as_const(project.results)) {
            const auto found = sounds.find(layer.id);
            ASSERT_NE(found, sounds.end()) << "layer " << layer.id << " has no block";
            EXPECT_EQ(found->second.normGain, layer.normGain) << "layer " << layer.id;
            EXPECT_EQ(found->second.group, layer.group) << "layer " << layer.id;
        }
    }

    // The peak of the WAV mixdown of the whole timeline as an export writes it now (0 when it writes
    // nothing, which it does for a timeline without a sounding block).
    float ExportedPeak(const std::string& folder) {
        ExportRequest request;
        request.outputFolder = home / folder;
        request.exportName = "Mix";
        WavExportOptions options;
        options.kind = 0;
        options.exportName = "Mix";
        std::vector<LayerResult> layers = std::as_const(project.results).Items();
        FlushDirtyRenderBlocks(engine, layers);
        const int32_t files =
            ExportWAV(request, std::as_const(project.results).Items(), engine, engine.sampleRate.load(),
                      project.trackGroups, project.totalDuration, options, -1.0f, -1.0f);
        if (files == 0) return 0.0f;
        float peak = 0.0f;
        for (const auto& entry : fs::directory_iterator(request.outputFolder)) {
            const wav_chunks::WavFile wav = wav_chunks::ReadWav(entry.path().string());
            for (const int32_t v : wav_chunks::ReadPcm24(wav)) {
                peak = std::max(peak, std::fabs(static_cast<float>(v) / 8388608.0f));
            }
        }
        return peak;
    }

    lifecycle_test::HomeScope home;
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

// The only event deleted, the delete undone and redone; and an event with layers added in a step of its
// own and that step undone: no layer is left, and neither is a block, in the live list or in an export.
TEST_F(UndoRenderBlocksTest, AStepThatLeavesNoLayerLeavesNoBlockAndAnExportWithoutItsSound) {
    struct Case {
        const char* what;
        std::vector<int32_t> commands;  // after the event was made and rendered
        bool addedInItsOwnStep;
    };
    const Case cases[] = {
        {"delete, undo, redo", {8, 3, 4}, false},
        {"an added event's step undone", {3}, true},
        {"an added event's step undone, redone, undone", {3, 4, 3}, true},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lifecycle_test::ResetSession();
        command_test::ResetCommandState();
        project.totalDuration = 30.0f;
        if (c.addedInItsOwnStep) PushUndo();
        const int32_t spot = Spot(2.0f, 2);
        ASSERT_EQ(RebuildRenderCache(false), 2);
        ASSERT_EQ(engine.blocks.size(), 2u);
        // The control: the event sounds in an export before the steps.
        EXPECT_GT(ExportedPeak("before-" + std::to_string(folder)), 0.01f);
        app.selectedEvents = {spot};
        for (const int32_t command : c.commands) ExecuteCommand(command);
        EXPECT_TRUE(project.results.empty());
        EXPECT_TRUE(engine.blocks.empty()) << engine.blocks.size() << " blocks of layers that are gone";
        EXPECT_EQ(engine.blockCount.load(), 0);
        EXPECT_EQ(ExportedPeak("after-" + std::to_string(folder)), 0.0f);
        ++folder;
    }
}

// Edits that take blocks away or change what the blocks play, undone and redone by the keys: the blocks
// of the layers that come back are the very blocks they had (their samples, gains and length), and every
// step leaves the cache covering exactly the project's layers.
TEST_F(UndoRenderBlocksTest, UndoAndRedoBringBackTheBlocksOfTheirLayersWithoutRenderingThem) {
    struct Case {
        const char* what;
        std::function<void(AppState&)> edit;
    };
    const Case cases[] = {
        {"delete one of four",
         [](AppState& app) {
             app.selectedEvents = {1};
             ExecuteCommand(8);
         }},
        {"delete two apart",
         [](AppState& app) {
             app.selectedEvents = {0, 2};
             ExecuteCommand(8);
         }},
        {"cut the last",
         [](AppState& app) {
             app.selectedEvents = {3};
             ExecuteCommand(5);
         }},
        {"paste two",
         [](AppState& app) {
             app.selectedEvents = {0, 1};
             ExecuteCommand(6);
             app.playheadTime = 10.0f;
             ExecuteCommand(7);
         }},
        {"nudge",
         [](AppState& app) {
             app.selectedEvents = {2};
             ExecuteCommand(13);
         }},
        {"bus switch", [](AppState&) { ToggleEventBus(GetProject(), GetAudioEngine(), 1); }},
    };
    // Each edit with the release thread free (the blocks taken away are filed there at once) and held
    // (an Undo finds them still waiting and files them itself).
    for (const bool held : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", release thread held" : ""));
            lifecycle_test::ResetSession();
            command_test::ResetCommandState();
            project.totalDuration = 30.0f;
            for (int e = 0; e < 4; ++e) Spot(1.0f + 2.0f * static_cast<float>(e), 2);
            ASSERT_EQ(RebuildRenderCache(false), 8);
            WaitForBackgroundReleases();
            std::optional<ReleaseThreadHeld> hold;
            if (held) hold.emplace();
            const std::map<int32_t, BlockSound> before = Sounds();
            c.edit(app);
            const std::map<int32_t, BlockSound> edited = Sounds();
            ExpectCacheInStep();

            ExecuteCommand(3);
            ExpectCacheInStep();
            const std::map<int32_t, BlockSound> undone = Sounds();
            ASSERT_EQ(undone.size(), before.size());
            for (const auto& [id, sound] : before) {
                ASSERT_EQ(undone.count(id), 1u) << "layer " << id;
                const BlockSound& back = undone.at(id);
                EXPECT_EQ(back.samples, sound.samples) << "layer " << id << " was rendered again";
                EXPECT_EQ(back.sampleCount, sound.sampleCount);
                EXPECT_EQ(back.normGain, sound.normGain);
                EXPECT_EQ(back.baseGain, sound.baseGain);
                EXPECT_EQ(back.gain, sound.gain) << "layer " << id << " plays at another gain than before the edit";
                EXPECT_EQ(back.group, sound.group);
            }
            // The lists are still tracked against the state the Undo put back: the next step's capture reads
            // only what is written after it.
            EXPECT_TRUE(LayersTrackedAgainst(project, &*GetUndoHistory().present));
            EXPECT_TRUE(EventsTrackedAgainst(project, &*GetUndoHistory().present));

            ExecuteCommand(4);
            ExpectCacheInStep();
            const std::map<int32_t, BlockSound> redone = Sounds();
            ASSERT_EQ(redone.size(), edited.size());
            for (const auto& [id, sound] : edited) {
                ASSERT_EQ(redone.count(id), 1u) << "layer " << id;
                EXPECT_EQ(redone.at(id).samples, sound.samples) << "layer " << id << " was rendered again";
                EXPECT_EQ(redone.at(id).normGain, sound.normGain);
            }
        }
    }
}

// A Bed whose duration changed plays its layers at the new length after the rebuild that follows; the
// Undo of the change puts back the layers and, with them, the blocks they were rendered to: the length,
// samples and loudness gain of the render before the change, not the undone render's.
TEST_F(UndoRenderBlocksTest, ABedsBlocksMatchItsLayersAfterTheUndoOfADurationChange) {
    struct Case {
        const char* what;
        float from;
        float to;
    };
    for (const Case& c : {Case{"longer", 2.0f, 5.0f}, Case{"shorter", 5.0f, 2.0f}}) {
        SCOPED_TRACE(c.what);
        lifecycle_test::ResetSession();
        command_test::ResetCommandState();
        project.totalDuration = 30.0f;
        // A swell, so that the loudness of the first two seconds and of five differ.
        const std::string path = home / "swell.wav";
        sound_fixtures::SoundSpec spec;
        spec.frames = 8 * 48000;
        ASSERT_TRUE(sound_fixtures::WriteSound(path, spec, [](int64_t f, int) {
            const double t = static_cast<double>(f) / 48000.0;
            return static_cast<float>(0.02 * (1.0 + t) * std::sin(2.0 * M_PI * 330.0 * t));
        }));
        const int32_t bed = AddEvent(project, 1.0f, kKindBed, 0.3f);
        project.events[static_cast<size_t>(bed)].duration = c.from;
        project.events[static_cast<size_t>(bed)].pinnedFiles = {path};
        ASSERT_TRUE(LoadBedEventResults(project, bed));
        ASSERT_EQ(project.results.size(), 1u);
        ASSERT_GT(RebuildRenderCache(false), 0);
        const std::map<int32_t, BlockSound> first = Sounds();
        const LayerResult layerBefore = std::as_const(project.results)[0];

        // The duration changed as the inspector changes it, the Bed's layers following on the next frame
        // and the deferred rebuild rendering them.
        PushUndo();
        project.events[static_cast<size_t>(bed)].duration = c.to;
        ASSERT_TRUE(LoadBedEventResults(project, bed));
        ASSERT_GT(RebuildRenderCache(false), 0);
        const std::map<int32_t, BlockSound> changed = Sounds();
        const int32_t id = std::as_const(project.results)[0].id;
        ASSERT_EQ(changed.count(id), 1u);
        ASSERT_EQ(first.count(id), 1u) << "the Bed's layer kept its id";
        ASSERT_NE(changed.at(id).sampleCount, first.at(id).sampleCount);

        ExecuteCommand(3);
        ExpectCacheInStep();
        const LayerResult& layer = std::as_const(project.results)[0];
        EXPECT_TRUE(SameLayer(layer, layerBefore));
        const BlockSound back = Sounds().at(id);
        EXPECT_EQ(back.samples, first.at(id).samples);
        EXPECT_EQ(back.sampleCount, first.at(id).sampleCount);
        EXPECT_NEAR(back.duration, layer.duration, 1e-6f);
        EXPECT_EQ(back.normGain, layer.normGain);
        EXPECT_EQ(back.normGain, first.at(id).normGain);
        EXPECT_EQ(back.baseGain, first.at(id).baseGain);

        ExecuteCommand(4);
        ExpectCacheInStep();
        const BlockSound again = Sounds().at(id);
        EXPECT_EQ(again.samples, changed.at(id).samples);
        EXPECT_EQ(again.sampleCount, changed.at(id).sampleCount);
        EXPECT_EQ(again.normGain, std::as_const(project.results)[0].normGain);
    }
}

// A bus switch writes the switched event's layers alone: the tracks the new assignment moves are the
// other layers' place, which every capture reads, so they stay unmarked and share their copies; the
// Undo then puts back those few layers and the moved tracks.
TEST_F(UndoRenderBlocksTest, ABusSwitchWritesOnlyTheLayersItChanges) {
    for (int e = 0; e < 4; ++e) Spot(1.0f + 2.0f * static_cast<float>(e), 2);
    ASSERT_EQ(RebuildRenderCache(false), 8);
    PushUndo();
    ExecuteCommand(3);  // the lists tracked against the state the Undo put back
    ASSERT_TRUE(LayersTrackedAgainst(project, &*GetUndoHistory().present));
    std::vector<LayerPlace> placesBefore;
    for (const LayerResult& layer : std::as_const(project.results)) placesBefore.push_back(PlaceOf(layer));
    ToggleEventBus(project, engine, 2);
    const UndoSnapshot& before = GetUndoHistory().undoStack.back();
    ASSERT_TRUE(LayersTrackedAgainst(project, &before));
    const auto& layers = std::as_const(project.results);
    ASSERT_EQ(before.results.size(), layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].eventIdx == 2) {
            EXPECT_TRUE(project.results.Touched(i)) << "layer " << i;
            EXPECT_NE(layers[i].group, before.results[i]->group);
        } else {
            EXPECT_FALSE(project.results.Touched(i)) << "layer " << i << " of event " << layers[i].eventIdx;
            EXPECT_TRUE(SameLayerButPlace(*before.results[i], layers[i])) << "layer " << i;
        }
    }
    const UndoSnapshot switched = CaptureUndoSnapshot(project, &before);
    for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(switched.results[i] == before.results[i], layers[i].eventIdx != 2) << "layer " << i;
        EXPECT_EQ(switched.layerPlaces[i], PlaceOf(layers[i])) << "layer " << i;
    }
    ExecuteCommand(3);  // `before` becomes the history's present state
    ASSERT_TRUE(GetUndoHistory().present.has_value());
    const UndoSnapshot& back = *GetUndoHistory().present;
    for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(PlaceOf(layers[i]), placesBefore[i]) << "layer " << i;
        EXPECT_TRUE(SameSnapshotLayer(back, i, layers[i])) << "layer " << i;
    }
}
