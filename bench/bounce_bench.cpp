// Bounce and next sound against the least work each must do, side by side in one run.
// (1) WriteBounceClip of a 60 s selection of 200 stereo blocks against the same MixBlockToStereo loop and
//     LimitStereo followed by a plain libsndfile sf_writef_float of the frames into a 24-bit WAV (target:
//     within 1.3×). Each written file is removed after its iteration, outside the timing.
// (2) NextLayerSound on a library of 100,000 records against ScoreCandidates over the same candidates plus
//     one plain libsndfile read of the chosen region (target: within 1.5×). The records name a few real
//     files; the sound-file measures are emptied before every iteration, outside the timing, so that each
//     next sound reads its file as the first one after a build does; a third run keeps them, to show the
//     draw without those reads.
// Run a release build: bounce_bench [--blocks=N] [--seconds=S] [--records=R] [benchmark flags]; the defaults
// are 200 blocks over 60 s and 100,000 records.

#include "BenchSupport.h"
#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "audio/SoundMeasures.h"
#include "builder/BounceToClip.h"
#include "builder/LayerShaping.h"
#include "builder/NextLayerSound.h"
#include "builder/Scoring.h"
#include "library/LibraryRecords.h"
#include "model/EventCurves.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kBlockFrames = 8192;
// With 100,000 records each file is named by 12,500 of them, so the library is large while little
// sound is on disk.
constexpr int32_t kSoundFiles = 8;

// A linear congruential step whose state wraps modulo 2^32. The shift drops the lowest eight bits,
// which repeat soonest in such a generator. The caller holds the state, so a fixed seed gives the
// same fixture in every run.
uint32_t Next(uint32_t& x) {
    x = x * 1103515245u + 12345u;
    return x >> 8;
}
float Uniform(uint32_t& x) { return static_cast<float>(Next(x) & 0xFFFF) / 65535.0f; }

// main fills this once before the benchmarks run. ScoreThenRead keeps pointers into
// libraries[0].files, so that vector must not grow or shrink while they run.
struct Fixture {
    std::string folder;
    std::unique_ptr<AudioEngine> engine;
    std::set<int32_t> events;
    float seconds = 60.0f;
    std::vector<LibraryIndex> libraries;
    std::unique_ptr<Project> project;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// `count` stereo blocks of 1 to 3 s spread over `seconds`, each its own event, in the three groups.
void MakeBlocks(Fixture& f, int32_t count) {
    f.engine = std::make_unique<AudioEngine>();
    ConstructAudioEngine(*f.engine);
    uint32_t x = 60200u;
    f.engine->blocks.reserve(static_cast<size_t>(count));
    for (int32_t b = 0; b < count; ++b) {
        RenderBlock& block = f.engine->blocks.emplace_back();
        const float length = 1.0f + 2.0f * Uniform(x);
        block.duration = length;
        // The start is drawn from what remains after the length, so the block ends within the
        // selection: a block of 3 s in 60 s starts at 57 s at the latest. This needs f.seconds of
        // at least 3.
        block.start = (f.seconds - length) * Uniform(x);
        block.originalStart = block.start;
        block.sampleCount = static_cast<int32_t>(length * kRate);
        block.stereo = true;
        block.samplesL.Write().resize(static_cast<size_t>(block.sampleCount));
        block.samplesR.Write().resize(static_cast<size_t>(block.sampleCount));
        const double hz = 80.0 + 900.0 * Uniform(x);
        for (int32_t i = 0; i < block.sampleCount; ++i) {
            const auto s = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * hz * i / kRate));
            block.samplesL.Write()[static_cast<size_t>(i)] = s;
            block.samplesR.Write()[static_cast<size_t>(i)] = 0.8f * s;
        }
        block.group = b % 3;
        // Block b is event b, and each b goes into f.events, so the selection covers all blocks.
        // That lets MixThenLibsndfile mix all of them without looking at events.
        block.eventIndex = b;
        block.resultIndex = b;
        block.resultKey = static_cast<uint32_t>(b + 1);
        block.width = 0.5f;
        f.events.insert(b);
    }
    f.engine->blockFadeIns.assign(static_cast<size_t>(count), 0.01f);
    f.engine->blockFadeOuts.assign(static_cast<size_t>(count), 0.05f);
    f.engine->blockCount.store(count);
    // Set after everything else is filled: a thread that sees this flag true also sees the
    // finished blocks.
    f.engine->blocksReady.store(true);
}

// Writes 4 s of mono silence broken by three bursts of noise. The seed picks the noise, so the
// files differ, and the result is false when the file cannot be opened or closed.
bool WriteSoundFile(const std::string& path, int32_t seed) {
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<float> samples(static_cast<size_t>(4 * kRate), 0.0f);
    uint32_t x = static_cast<uint32_t>(seed) * 7919u + 1u;
    for (int take = 0; take < 3; ++take) {
        // The bursts start at 0.3, 1.6 and 2.9 s and last 0.7 s. The last ends at 3.6 s, inside
        // the 4 s buffer, with 0.6 s of silence between neighbours.
        const size_t a = static_cast<size_t>((0.3 + 1.3 * take) * kRate);
        for (size_t i = a; i < a + static_cast<size_t>(0.7 * kRate); ++i) samples[i] = 0.5f * (2.0f * Uniform(x) - 1.0f);
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    return sf_close(file) == 0;
}

// `count` records with spread descriptors, each naming one of the real files.
bool MakeLibrary(Fixture& f, int32_t count) {
    // A failed write returns before the library and project are made, and main then skips the
    // benchmarks.
    for (int32_t s = 0; s < kSoundFiles; ++s) {
        if (!WriteSoundFile(f.folder + "/take" + std::to_string(s) + ".wav", s)) return false;
    }
    f.libraries.resize(1);
    f.libraries[0].name = "bench";
    std::vector<LibraryFile>& files = f.libraries[0].files;
    files.resize(static_cast<size_t>(count));
    uint32_t x = 100000u;
    for (int32_t i = 0; i < count; ++i) {
        LibraryFile& file = files[static_cast<size_t>(i)];
        // Every record names one of the few real files, so the chosen sound is always read from disk.
        file.stem = "take" + std::to_string(i % kSoundFiles);
        file.path = f.folder + "/" + file.stem + ".wav";
        file.description = "door slam heavy wooden";
        file.keywords = "door slam";
        file.duration = 4.0f;
        const float w = Uniform(x);
        std::array<float, 5> bands;
        WeightToBands(w, bands);
        file.bandEnergy = bands;
        file.weight = w;
        // Brightness follows the weight with a spread of 0.1 either way: weight 0.5 gives 0.4 to
        // 0.6. The bands come from the same weight, so these three descriptors agree while the
        // ones below are drawn independently.
        file.brightness = std::clamp(0.8f * w + 0.1f + 0.2f * (Uniform(x) - 0.5f), 0.0f, 1.0f);
        file.peakToRmsDb = 3.0f + 20.0f * Uniform(x);
        file.zeroCrossingRate = Uniform(x);
        file.flatness = Uniform(x);
        file.harmonicity = Uniform(x);
        file.spectralFlux = Uniform(x);
        file.temporalCentroid = Uniform(x);
    }
    f.project = std::make_unique<Project>();
    const int32_t e = AddEvent(*f.project, 5.0f, kKindSpot, 0.5f);
    f.project->events[static_cast<size_t>(e)].duration = 1.0f;
    // The project's only layer, so its position is the 0 that both NextLayerSound benchmarks pass.
    // Taking files.front() for its path needs count to be at least 1.
    LayerResult layer;
    layer.eventIdx = e;
    layer.weight = 0.5f;
    layer.filepath = files.front().path;
    layer.startTime = 5.0f;
    layer.duration = 1.0f;
    f.project->results.push_back(layer);
    return true;
}

// Takes the written file away with the clock stopped, so that the deletion is not charged and the
// next iteration creates its file afresh.
void RemoveOutside(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
}

void Bounce(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        float start = 0.0f;
        float duration = 0.0f;
        const std::string path = WriteBounceClip(*f.engine, f.events, f.folder, "bounce", &start, &duration);
        if (path.empty()) {
            state.SkipWithError("WriteBounceClip wrote nothing");
            break;
        }
        RemoveOutside(state, path);
    }
}

void MixThenLibsndfile(benchmark::State& state) {
    Fixture& f = TheFixture();
    const AudioEngine& engine = *f.engine;
    const std::string path = f.folder + "/reference.wav";
    for (auto _ : state) {
        float lo = 0.0f;
        float hi = 0.0f;
        // Finding the extent is timed along with the mix. lo becomes the start of the two buffers,
        // which is why each MixBlockToStereo call is given it as well.
        BounceAudibleExtent(engine, f.events, &lo, &hi);
        // Rounded up plus one spare frame: 0.5 s to 60 s is 59.5 × 48,000 = 2,856,000, so
        // 2,856,001 frames. Widening to double before the subtraction avoids float rounding at
        // these sizes.
        const auto frames = static_cast<int64_t>(std::ceil((static_cast<double>(hi) - lo) * kRate)) + 1;
        std::vector<float> left(static_cast<size_t>(frames), 0.0f);
        std::vector<float> right(static_cast<size_t>(frames), 0.0f);
        for (size_t b = 0; b < engine.blocks.size(); ++b) {
            const RenderBlock& block = engine.blocks[b];
            MixBlockToStereo(block, static_cast<int32_t>(b), engine, left.data(), right.data(), frames, kRate,
                             engine.groupGain[static_cast<size_t>(block.group)].load(), lo);
        }
        // The limiter comes after the loop because it has to see the sum of the blocks, not one
        // block.
        LimitStereo(engine, left.data(), right.data(), frames);
        SF_INFO info = {};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            state.SkipWithError("libsndfile cannot open the file");
            break;
        }
        // One buffer of 8,192 frames serves the whole file. 2,856,001 frames take 348 full writes
        // and a last one of 5,185.
        std::vector<float> interleaved(static_cast<size_t>(kBlockFrames) * 2);
        for (int64_t done = 0; done < frames;) {
            const int64_t n = std::min(kBlockFrames, frames - done);
            for (int64_t i = 0; i < n; ++i) {
                interleaved[static_cast<size_t>(2 * i)] = left[static_cast<size_t>(done + i)];
                interleaved[static_cast<size_t>(2 * i + 1)] = right[static_cast<size_t>(done + i)];
            }
            sf_writef_float(file, interleaved.data(), n);
            done += n;
        }
        // Closing is part of the timed work, since libsndfile finishes the header there; the
        // removal follows untimed.
        sf_close(file);
        RemoveOutside(state, path);
    }
}

// Empties the measures with the clock stopped, so the timed part starts without them.
// ScoreThenRead calls it too, and so has the same pause and resume per iteration as NextSound.
void ForgetMeasures(benchmark::State& state) {
    state.PauseTiming();
    ClearSegmentMeasureCache();
    state.ResumeTiming();
}

void NextSound(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        ForgetMeasures(state);
        if (!NextLayerSound(*f.project, 0, f.libraries)) {
            state.SkipWithError("NextLayerSound found nothing");
            break;
        }
    }
}

// The same with the measures of the few files kept from call to call: the draw without the file reads.
void NextSoundMeasuresKept(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        if (!NextLayerSound(*f.project, 0, f.libraries)) {
            state.SkipWithError("NextLayerSound found nothing");
            break;
        }
    }
}

void ScoreThenRead(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::vector<const LibraryFile*> candidates;
    for (const LibraryFile& file : f.libraries[0].files) candidates.push_back(&file);
    std::vector<float> region;
    for (auto _ : state) {
        ForgetMeasures(state);
        // Weight 0.5, one second and kKindSpot are the values MakeLibrary gave the event and its
        // layer, so the reference scores for the same request.
        const std::vector<ScoredCandidate> scored =
            ScoreCandidates(*f.project, candidates, 0.5f, 1.0f, kKindSpot, {}, 20, 0.5f, nullptr, -1.0f, 0);
        if (scored.empty()) {
            state.SkipWithError("nothing scored");
            break;
        }
        SF_INFO info = {};
        SNDFILE* file = sf_open(scored.front().file->path.c_str(), SFM_READ, &info);
        if (file == nullptr) {
            state.SkipWithError("libsndfile cannot read the file");
            break;
        }
        const sf_count_t frames = kRate;  // the one-second region a Spot of one second plays
        region.resize(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
        // Reads 0.5 s to 1.5 s, which lies inside the 4 s file, so a full second is decoded.
        sf_seek(file, kRate / 2, SEEK_SET);
        benchmark::DoNotOptimize(sf_readf_float(file, region.data(), frames));
        sf_close(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The three flags are taken before the benchmark library checks for arguments it does not
    // recognise, which would end the program.
    const int32_t blocks = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--blocks=", 200));
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 60);
    const int32_t records = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--records=", 100000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& f = TheFixture();
    char pattern[] = "/tmp/qv-bounce-bench-XXXXXX";
    // From here on a failure is carried in flags instead of an early return, so that Shutdown and
    // the removal of the folder are still reached.
    const bool made = mkdtemp(pattern) != nullptr;
    if (made) f.folder = pattern;
    f.seconds = static_cast<float>(seconds);
    bool ready = false;
    if (made) {
        MakeBlocks(f, blocks);
        ready = MakeLibrary(f, records);
    }
    if (!ready) std::fprintf(stderr, "cannot make the fixture under /tmp\n");
    if (ready) {
        std::printf("%d blocks over %.0f s bounced at 48 kHz; next sound over %d records\n", blocks, seconds,
                    records);
        // The order matters: entries 2 × pair and 2 × pair + 1 are a reference and the function
        // measured against it, and entry 4 is set against entry 2. The names also look up the
        // results.
        const char* names[5] = {"bounce/mix + limit + sf_writef_float", "bounce/WriteBounceClip",
                                "next sound/ScoreCandidates + region read", "next sound/NextLayerSound",
                                "next sound/NextLayerSound, measures kept"};
        benchmark::RegisterBenchmark(names[0], MixThenLibsndfile)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(names[1], Bounce)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(names[2], ScoreThenRead)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(names[3], NextSound)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(names[4], NextSoundMeasuresKept)->Unit(benchmark::kMillisecond);
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::printf("\nours against the reference (targets: bounce within 1.3, next sound within 1.5):\n");
        for (int pair = 0; pair < 2; ++pair) {
            const double theirs = reporter.Seconds(names[2 * pair]);
            const double ours = reporter.Seconds(names[2 * pair + 1]);
            // A side that was filtered out or skipped has no time to divide, so its pair is left
            // out.
            if (theirs <= 0.0 || ours <= 0.0) continue;
            std::printf("  %-44s ratio %.2f\n", names[2 * pair + 1], ours / theirs);
        }
        const double kept = reporter.Seconds(names[4]);
        const double reference = reporter.Seconds(names[2]);
        // The reference still includes its region read while this run keeps the measures, so the
        // ratio can fall well below the one above.
        if (kept > 0.0 && reference > 0.0) std::printf("  %-44s ratio %.2f\n", names[4], kept / reference);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!f.folder.empty()) std::filesystem::remove_all(f.folder, ignored);
    return ready ? 0 : 1;
}
