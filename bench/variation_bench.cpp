// Variation takes against real time: a run of takes of a Spot, a Bloom and a Fill (about 4 s of audio) on a
// library of many records over generated sound files, dry and with the reverb tail; beside it the same
// events built, rendered and written once through the regular build path; the resident memory of the run
// after its tenth and its last take; and the preview bake of a 2 s Bloom recipe.
// Run a release build: variation_bench [--records=N] [--files=N] [--takes=N] [benchmark flags]. The
// defaults are 10,000 records over 300 one-second files and 100 takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "builder/BuildJob.h"
#include "builder/EventBuild.h"
#include "builder/LayerShaping.h"
#include "export/BroadcastWav.h"
#include "export/RiffWavWriter.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"
#include "presets/Variations.h"

namespace {

namespace fs = std::filesystem;

// Times the program's own jobs by calling them directly on its global library, project, app state
// and audio engine. main takes its flags, then MakeFixture fills those globals and a temporary
// folder; the benchmarks come after that, because they all work on the same fixture. The take runs
// leave their memory readings in Setup, where main picks them up for the closing ratios once the
// benchmarks have ended. The folder is removed as main returns, whichever return is taken after
// MakeFixture.
constexpr double kAudioSeconds = 4.0;  // the three events, end to end

// An empty root means that no folder was made, so there is nothing to remove. The two memory
// readings are in kilobytes and start at zero, which main takes as "not recorded".
struct Setup {
    std::string root;
    int32_t takes = 100;
    double rssAfterTenth = 0.0;
    double rssAfterLast = 0.0;
};

// The benchmark functions receive only a benchmark::State, so the folder and the take count reach
// them through this one shared object.
Setup& State() {
    static Setup setup;
    return setup;
}

// Writes one second of decaying noise, reproducible because the seed fixes the generator. The seed
// also sets the decay: seed 1 falls to 1/e after 4,300 samples and seed 19 after 9,700, and seed
// 20 starts again at 4,000.
bool WriteBurst(const std::string& path, uint32_t seed) {
    std::mt19937 noise(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(48000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f * uniform(noise) * std::exp(-static_cast<float>(i) / (4000.0f + 300.0f * (seed % 20)));
    }
    RiffWavWriter writer;
    RiffWavFormat format;
    format.channels = 1;
    if (!RiffWavOpen(writer, path, format)) return false;
    const bool whole = RiffWavWriteFrames(writer, samples.data(), 48000) == 48000;
    // Close comes first in the expression so that the file is closed even after a short write;
    // either failure makes the result false.
    return RiffWavClose(writer) && whole;
}

// Returns false if the folder or a sound file cannot be made. With records to add, files must be
// at least 1, since r % files picks each record's file.
bool MakeFixture(int records, int files) {
    char pattern[] = "/tmp/qv-variation-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    Setup& setup = State();
    // Stored before anything else can fail, so that main's cleanup finds the folder even when a
    // later step returns false.
    setup.root = pattern;
    // From here on, whatever looks up HOME in this process gets the temporary folder instead of
    // the user's own.
    setenv("HOME", setup.root.c_str(), 1);
    fs::create_directories(setup.root + "/lib");
    fs::create_directories(setup.root + "/film");

    LibraryManager& library = GetLibraryManager();
    LibraryIndex& index = library.libraries.emplace_back();
    index.name = "bench";
    index.folder = setup.root + "/lib";
    const char* words[] = {"door", "slam", "wood", "metal", "hit", "whoosh", "glass", "stone", "creak", "rumble"};
    for (int f = 0; f < files; ++f) {
        if (!WriteBurst(index.folder + "/f" + std::to_string(f) + ".wav", static_cast<uint32_t>(f + 1))) return false;
    }
    for (int r = 0; r < records; ++r) {
        LibraryFile& file = index.files.emplace_back();
        // Records share the files in turn: with 300 files, records 0 and 300 both point at f0.wav.
        // The record number in the stem still tells them apart.
        const int f = r % files;
        file.path = index.folder + "/f" + std::to_string(f) + ".wav";
        // Record 123 gets the stem metal_wood_123 and the description "metal stone, take 123". The
        // words include those of the events' keywords, so the searches have records to match.
        file.stem = std::string(words[r % 10]) + "_" + words[(r / 10) % 10] + "_" + std::to_string(r);
        file.description = std::string(words[r % 10]) + " " + words[(r / 7) % 10] + ", take " + std::to_string(r);
        file.duration = 1.0f;
        file.sampleRate = 48000.0f;
        file.channels = 1;
        file.bitDepth = 24;
        file.frameCount = 48000;
        // Runs from 0 to 1 in 97 steps. As 97 shares no factor with 10, each first word meets each
        // weight within 970 records. The measures are assigned here, not taken from the audio, so
        // two records of one file can differ: record 0 has weight 0 and record 300 has 9/96.
        const float w = static_cast<float>(r % 97) / 96.0f;
        std::array<float, 5> bands;
        WeightToBands(w, bands);
        file.bandEnergy = bands;
        file.weight = w;
        file.brightness = 0.8f * w + 0.1f;
        file.peakToRmsDb = 9.0f;
        file.temporalCentroid = 0.4f;
        file.spectralFlux = 0.2f;
        file.zeroCrossingRate = 0.3f;
        file.flatness = 0.4f;
        file.harmonicity = 0.3f;
        file.attackSeconds = 0.02f;
    }

    Project& project = GetProject();
    project.totalDuration = 10.0f;
    // The events run from 0.5 to 1.0, 1.0 to 3.0 and 3.0 to 4.5 s, which makes the 4 s of
    // kAudioSeconds. Change the two together, or the real-time factors will be off.
    const struct {
        int32_t kind;
        float time;
        float duration;
        const char* keywords;
    } events[] = {{kKindSpot, 0.5f, 0.5f, "door slam"}, {kKindBloom, 1.0f, 2.0f, "whoosh"}, {kKindFill, 3.0f, 1.5f, "rumble"}};
    for (const auto& planned : events) {
        Event& event = project.events.emplace_back();
        event.shape = planned.kind;
        event.time = planned.time;
        event.duration = planned.duration;
        event.weightCenter = 0.5f;
        event.spread = 0.5f;
        event.keywords.Set(planned.keywords);
        FillCurve(event.weight, 0.5f);
        FillCurve(event.intensity, 0.8f);
    }
    // Gives each event a first build before any benchmark starts, so the takes begin from a
    // project that has results.
    for (int32_t e = 0; e < 3; ++e) BuildEvent(project, library, e, -1.0f, -1.0f, false, false, 0);
    project.hasResults = true;
    GetAppState().projectPath = setup.root + "/film/film.qvproj";
    return true;
}

// Fills in the export settings as a request would find them, and must run before each
// ExportVariationsJob.
void Ask(const char* name, int32_t count, bool reverb) {
    AppState& app = GetAppState();
    app.selectedEvents = {0, 1, 2};
    app.variationName.Set(name);
    app.varCount = count;
    app.varChannels = 2;
    app.varSampleRate = 48000;
    app.varBitDepth = 24;
    app.varReverb = reverb;
    app.varNameStyle = 1;
    app.varNormalize = true;
    RequestExportVariations();
    // TakeRun calls the job itself, so the request must not stay pending. The cancel and done
    // flags are cleared too, so that nothing carries over from an earlier job.
    app.variationsRequested = false;
    app.busyJob.cancel.store(false);
    app.busyJob.done.store(false);
}

// One run of `takes` takes; the time per iteration is divided by the takes afterwards.
void TakeRun(benchmark::State& state, bool reverb) {
    Setup& setup = State();
    QuietStdout quiet;
    for (auto _ : state) {
        Ask(reverb ? "wet" : "dry", setup.takes, reverb);
        // The resident memory once the tenth take is done and once the last is.
        std::atomic<bool> running{true};
        // Polls the job's progress every millisecond, as the job gives no signal at the tenth
        // take. With 100 takes the threshold is 0.1. The reading is taken once, at the first poll
        // that finds the threshold reached, so it can come slightly late.
        std::thread watch([&] {
            const float tenth = 10.0f / static_cast<float>(setup.takes);
            bool seen = false;
            while (running.load()) {
                if (!seen && GetAppState().busyJob.progress.load() >= tenth) {
                    setup.rssAfterTenth = static_cast<double>(StatusKilobytes("VmRSS"));
                    seen = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ExportVariationsJob();
        // Read while the watching thread still exists, as it did for the tenth take's reading.
        // Each run overwrites these fields, so main reports the last run that set them.
        setup.rssAfterLast = static_cast<double>(StatusKilobytes("VmRSS"));
        running.store(false);
        // The thread uses running and setup by reference, and destroying a std::thread that was
        // not joined ends the program, so the join must come before the iteration ends.
        watch.join();
        if (GetAppState().variationResultCount != setup.takes) state.SkipWithError("a take was not written");
    }
}

void TakesDry(benchmark::State& state) { TakeRun(state, false); }
void TakesReverb(benchmark::State& state) { TakeRun(state, true); }

// The same three events built, rendered and written once the regular way: the build job rebuilds them as
// it does a list of events (the sound measures gathered afresh once, the post-build passes, their blocks
// rendered again into the engine's cache with the full gain pass), then their blocks are mixed with the
// group gains and written as a broadcast WAV.
void RegularPath(benchmark::State& state) {
    Setup& setup = State();
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    QuietStdout quiet;
    BuildJobParams params;
    params.mode = 4;
    params.eventIndices = {0, 1, 2};
    const std::set<int32_t> events = {0, 1, 2};
    for (auto _ : state) {
        app.busyJob.done.store(false);
        RunBuildJob(params);
        TakeBuiltEvents();
        // Starting values that any audible block replaces. If there is none, start stays above end
        // and the check below stops the benchmark before a length is worked out.
        double start = 1e9;
        double end = 0.0;
        for (const RenderBlock& block : engine.blocks) {
            if (events.count(block.eventIndex) == 0 || block.muted || block.sampleCount < 1) continue;
            start = std::min(start, static_cast<double>(block.start));
            end = std::max(end, static_cast<double>(block.start + block.duration));
        }
        if (!(start < end)) {
            state.SkipWithError("the build left nothing audible");
            break;
        }
        // Rounded up with one frame to spare: a span of 4.0 s gives 192,001 frames.
        const auto frames = static_cast<int64_t>(std::ceil((end - start) * 48000.0)) + 1;
        std::vector<float> left(static_cast<size_t>(frames), 0.0f);
        std::vector<float> right(static_cast<size_t>(frames), 0.0f);
        for (size_t b = 0; b < engine.blocks.size(); ++b) {
            const RenderBlock& block = engine.blocks[b];
            if (events.count(block.eventIndex) == 0) continue;
            // A group outside 0 to 2 takes the nearest gain: -1 uses gain 0 and 7 uses gain 2.
            const float groupGain = engine.groupGain[static_cast<size_t>(std::clamp(block.group, 0, 2))].load();
            MixBlockToStereo(block, static_cast<int32_t>(b), engine, left.data(), right.data(), frames, 48000,
                             groupGain, static_cast<float>(start));
        }
        if (!WriteBWFStereo(setup.root + "/regular.wav", left.data(), right.data(), frames, 48000, 0.0, "regular")) {
            state.SkipWithError("the regular file was not written");
            break;
        }
    }
}

void BakeBloom(benchmark::State& state) {
    EventPreset preset;
    preset.name.Set("Bench Bloom");
    preset.shape = kKindBloom;
    // main divides 2.0 by the bake time to get its real-time factor, so this duration and that
    // figure must agree.
    preset.duration = 2.0f;
    preset.keywords.Set("whoosh");
    preset.path = State().root + "/Bench Bloom.qvrecipe";
    QuietStdout quiet;
    for (auto _ : state) BakeRecipePreview(preset);
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own flags are read before the benchmark library sees the arguments, because
    // ReportUnrecognizedArguments ends the run on any flag left over.
    const int records = static_cast<int>(TakeNumberFlag(argc, argv, "--records=", 10000));
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 300));
    State().takes = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--takes=", 100));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A destructor covers every later return, including a failed fixture. The error_code overload
    // keeps a failed removal from throwing out of it.
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            if (!State().root.empty()) fs::remove_all(State().root, ignored);
        }
    } cleanup;
    if (!MakeFixture(records, files)) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return 1;
    }
    std::printf("%d records over %d files, %d takes of about %.0f s\n", records, files, State().takes, kAudioSeconds);

    // One iteration is already a full run of takes, so it is not repeated. Wall time is used
    // because the results are compared with the length of the audio.
    benchmark::RegisterBenchmark("takes/dry", TakesDry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("takes/reverb", TakesReverb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("regular/build render write", RegularPath)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("preview/bake 2 s Bloom", BakeBloom)->Unit(benchmark::kMillisecond)->UseRealTime();

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    const double takes = State().takes;
    // A run of 100 takes in 20 s gives 0.2 s a take, printed as 4 / 0.2 = 20x real time. Each line
    // below is printed only if its timings are above zero, which also guards the divisions.
    const double dry = reporter.Seconds("takes/dry") / takes;
    const double wet = reporter.Seconds("takes/reverb") / takes;
    const double regular = reporter.Seconds("regular/build render write");
    const double bake = reporter.Seconds("preview/bake 2 s Bloom");
    if (dry > 0.0) std::printf("dry take: %.1fx real time (target: at least 10x)\n", kAudioSeconds / dry);
    if (wet > 0.0) std::printf("reverb take: %.1fx real time (target: at least 10x)\n", kAudioSeconds / wet);
    if (dry > 0.0 && regular > 0.0) std::printf("dry take / regular path = %.2fx (target: within 1.3x)\n", dry / regular);
    // Zero when no reading was made at the tenth take; the ratio is then left out.
    if (State().rssAfterTenth > 0.0) {
        std::printf("resident memory after the last take / after the tenth = %.3f (target: within 1.05)\n",
                    State().rssAfterLast / State().rssAfterTenth);
    }
    if (bake > 0.0) std::printf("preview bake: %.1fx real time (target: at least 10x)\n", 2.0 / bake);
    return 0;
}
