// RenderLayerBlock over generated layers (0.5 to 5 s) from generated sources at 44.1 kHz, 10 % of them
// six-channel 5.1, loudness normalisation on, each kind beside its reference measured in the same run:
// segments (scale off and on) and fills against plain sf_open + sf_readf_float of the regions they decode
// with libsoxr bringing them to 48 kHz; Alloy layers synthesised (cache emptied) and served from the
// Alloy render cache, the hit against one memcpy of its samples. NormaliseBlockGains (full) on 20,000
// blocks over two hours against sorting their 40,000 start and end times; its M is checked against the
// 20 ms sweep stepped through one instant at a time.
// Run a release build: render_bench [--layers=N] [--sources=N] [--blocks=N] [benchmark flags].
// Targets: segments within 2x of the reference (scale off), chunked fills within 3x, excerpts and loops
// within 1.5x, an Alloy hit within 1.5x of its memcpy, the full normalisation within 5x of the sort.

#include "BenchSupport.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "builder/AlloyLayerRender.h"
#include "builder/BlockGains.h"
#include "builder/RenderLayer.h"
#include "model/LayerResult.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds generated WAV files, layers and blocks into one shared fixture, then times rendering and
// gain normalisation beside simpler work on the same data. main must fill the fixture before the
// benchmarks run, since their bodies take their input from it. Layers are grouped under a kind
// string, which ties a render benchmark, its reference and its printed row together. The
// benchmarks run through a collecting reporter, and main looks their times up again by registered
// name to print ratios against the targets. At the end two computations of the timeline's peak sum
// are compared and the temporary folder is removed.
constexpr int32_t kRate = 48000;
// Differs from kRate so that each generated source needs resampling: 147 source frames become 160
// output frames.
constexpr int32_t kSourceRate = 44100;

struct SourceFile {
    std::string path;
    // Nominal length. WriteSource drops the partial frame at the end, so the file may be shorter
    // by less than one frame.
    double seconds = 0.0;
    int channels = 1;
};

struct Fixture {
    // Temporary directory made by mkdtemp. main deletes it with its contents once the report is
    // printed.
    std::string folder;
    std::vector<SourceFile> sources;
    // The keys are string literals repeated in MakeFixture, in main's registrations and in its
    // report. operator[] on a misspelt key inserts an empty list instead of failing, so keep them
    // in step.
    std::map<std::string, std::vector<LayerResult>> layers;  // by kind
    // Sum of layer.duration for each kind, which main divides by the measured time to get
    // layer-seconds per second.
    std::map<std::string, double> layerSeconds;
    std::vector<RenderBlock> timeline;  // the normalisation's 20,000 blocks
};

// A function-local static, empty until MakeFixture fills it. Callers share the one object by
// reference, so a change made by one benchmark is seen by the next.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// The fixed seed gives the same lengths, offsets and gains on each run with the same flags. Values
// depend on the order of the Draw calls, so an added call shifts all that follow.
uint32_t g_random = 12345u;
// Steps a linear congruential generator, relying on unsigned wraparound, and drops the low 8 bits,
// which are its least random. The 24 bits left, divided by 2^24 = 16777216, give a value from 0 up
// to but not including 1.
double Draw() {
    g_random = g_random * 1103515245u + 12345u;
    return static_cast<double>((g_random >> 8) & 0xFFFFFF) / 16777216.0;
}

// Writes a sine with a slowly swinging level and some noise as 16-bit PCM. The seed sets pitch,
// swing and noise, so files differ from each other but repeat between runs. Returns false if the
// file cannot be opened or fewer frames are written than asked for.
bool WriteSource(const SourceFile& source, int seed) {
    SF_INFO info = {};
    info.samplerate = kSourceRate;
    info.channels = source.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(source.path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    if (source.channels == 6) {
        int map[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map);
    }
    const auto frames = static_cast<int64_t>(source.seconds * kSourceRate);
    std::vector<float> data(static_cast<size_t>(frames * source.channels));
    // Multiplying by a large odd constant spreads neighbouring seeds far apart, so that
    // consecutive files do not start from nearly equal noise states.
    uint32_t noise = static_cast<uint32_t>(seed) * 2654435761u + 1u;
    // 80 to 960 Hz in steps of 40, repeating after 23 seeds: seed 24 gives 80 + 40 * 1 = 120 Hz.
    const double f = 80.0 + 40.0 * (seed % 23);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kSourceRate;
        // The level swings between 0.10 and 0.40. With noise adding at most a fifth, samples stay
        // within 0.4 * 1.2 = 0.48 and cannot clip in the 16-bit conversion.
        const double level = 0.25 + 0.15 * std::sin(2.0 * M_PI * (0.3 + 0.05 * (seed % 7)) * t);
        for (int c = 0; c < source.channels; ++c) {
            // The noise state runs on across channels as well as frames, so channels do not share
            // the same noise.
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            // Samples are interleaved by frame. Each channel is tuned 1 % of f above the one
            // before, so channel 5 sounds 5 % sharp and no two channels are copies.
            data[static_cast<size_t>(i * source.channels + c)] =
                static_cast<float>(level * (std::sin(2.0 * M_PI * f * (1.0 + 0.01 * c) * t) + 0.2 * white));
        }
    }
    const bool ok = sf_writef_float(file, data.data(), frames) == frames;
    sf_close(file);
    return ok;
}

// Sets duration and sourceDuration to the same length, so that Reference, which reads
// sourceDuration for segments, covers the span the render is asked for. The caller has to keep
// offset + duration within the source.
LayerResult MakeLayer(const SourceFile& source, int32_t procMode, double duration, double offset) {
    LayerResult layer;
    layer.filepath = source.path;
    layer.procMode = procMode;
    layer.duration = static_cast<float>(duration);
    layer.sourceDuration = static_cast<float>(duration);
    layer.sourceOffset = static_cast<float>(offset);
    // True for six channels as well as two; AlloyMemcpy counts two output channels whenever this
    // is set.
    layer.stereo = source.channels > 1;
    layer.eventIdx = -1;
    layer.group = 1;
    layer.weight = 0.5f;
    return layer;
}

// Fills the fixture in stages: sources, layers built on them, seconds per kind, then the timeline.
// Lists are appended to and never cleared, so it is meant to be called once.
bool MakeFixture(int layerCount, int sourceCount, int blockCount) {
    Fixture& f = TheFixture();
    char pattern[] = "/tmp/qv-render-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // is copied to folder only afterwards.
    if (mkdtemp(pattern) == nullptr) return false;
    f.folder = pattern;
    for (int s = 0; s < sourceCount; ++s) {
        SourceFile source;
        source.path = f.folder + "/source" + std::to_string(s) + ".wav";
        source.seconds = 2.0 + 6.0 * Draw();
        // The test for ten comes first: source 0 has six channels, 3 has two, 4 has one, and 30
        // has six although it also divides by three.
        source.channels = s % 10 == 0 ? 6 : (s % 3 == 0 ? 2 : 1);
        if (!WriteSource(source, s)) return false;
        f.sources.push_back(source);
    }
    for (int i = 0; i < layerCount; ++i) {
        // Layers cycle through the sources, so the default 1,000 layers over 200 files use each
        // file as the main source of five layers.
        const SourceFile& source = f.sources[static_cast<size_t>(i) % f.sources.size()];
        // Of every ten layers four are segments, two chunked fills, one a short fill, one a loop
        // and two Alloy. The default 1,000 layers give 400, 200, 200 and 200 over the four kinds.
        const int kind = i % 10;
        const double length = source.seconds;
        if (kind <= 3) {
            // Sources last at least 2 s, so the cap is at least 1.9 s and leaves 0.1 s or more to
            // place the offset in. A draw of 0.9 asks for 4.55 s, but a 2 s source gives 1.9 s.
            const double duration = std::min(0.5 + 4.5 * Draw(), length - 0.1);
            f.layers["segments"].push_back(MakeLayer(source, 0, duration, (length - duration) * Draw()));
        } else if (kind <= 5) {
            // Longer than half the body, so neither an excerpt nor a loop.
            const double duration = std::clamp(length * (0.6 + 0.3 * Draw()), 0.5, 5.0);
            f.layers["fills chunked"].push_back(MakeLayer(source, 1, duration, 0.0));
        } else if (kind == 6) {
            // Stays under half the source: 0.45 of its length at most, and the 0.5 s floor is only
            // a quarter of the shortest source, 2 s.
            f.layers["fills excerpts and loops"].push_back(MakeLayer(source, 1, std::max(0.5, 0.45 * length * Draw()), 0.0));
        } else if (kind == 7) {
            // The length is drawn without regard to the source, so a loop may ask for nearly 5 s
            // from a 2 s file.
            LayerResult layer = MakeLayer(source, 1, std::max(0.5, 5.0 * Draw()), 0.0);
            layer.fillLoop = true;
            f.layers["fills excerpts and loops"].push_back(layer);
        } else {
            const double duration = std::min(0.5 + 4.5 * Draw(), length);
            LayerResult layer = MakeLayer(source, 3, duration, 0.0);
            // The steps 7, 13 and 29 pick three more sources. main allows no fewer than 30, so the
            // four indices cannot coincide after the modulo.
            const SourceFile& mid = f.sources[(static_cast<size_t>(i) + 7) % f.sources.size()];
            const SourceFile& high = f.sources[(static_cast<size_t>(i) + 13) % f.sources.size()];
            const SourceFile& env = f.sources[(static_cast<size_t>(i) + 29) % f.sources.size()];
            // The length asked of each partner is capped at that partner's own source: for a 3 s
            // layer a 2.2 s mid gets 2.2.
            layer.alloyMid = {mid.path, "", 0.0f, static_cast<float>(std::min(duration, mid.seconds)), ""};
            layer.alloyHigh = {high.path, "", 0.0f, static_cast<float>(std::min(duration, high.seconds)), ""};
            layer.alloyEnv = {env.path, "", 0.0f, static_cast<float>(std::min(duration, env.seconds)), ""};
            // i ends in 8 or 9 here, and 8, 9, 18 and 19 give 0, 1, 2 and 3, so twenty layers are
            // enough to reach all four values.
            layer.alloyAlgo = i % 4;
            f.layers["alloy"].push_back(layer);
        }
    }
    for (const auto& [kind, list] : f.layers) {
        double total = 0.0;
        for (const LayerResult& layer : list) total += layer.duration;
        f.layerSeconds[kind] = total;
    }
    // The normalisation's timeline: 20,000 blocks (by default) over two hours, ten to an event. Each
    // overview is measured from a few samples holding the block's peak; the samples go again (the
    // normalisation reads only the overview).
    for (int b = 0; b < blockCount; ++b) {
        RenderBlock block;
        ConstructRenderBlock(block);
        block.samplesL.Assign(256, 0.0f);
        // The one non-zero sample, and so the block's peak, between 0.05 and 0.95.
        block.samplesL.Write()[7] = static_cast<float>(0.05 + 0.9 * Draw());
        block.sampleCount = static_cast<int32_t>(block.samplesL.size());
        // Has to come after the samples and sampleCount are set and before the Reset below.
        // SteppedPeakSum later reads the overview's peaks without checking that they exist.
        MeasureBlockPeaks(block);
        block.samplesL.Reset();
        // Starts are drawn at random, so the timeline is not in time order. Lengths average 3.5 s,
        // which puts about 20,000 * 3.5 / 7200, or ten blocks, at a typical instant.
        block.start = static_cast<float>(7200.0 * Draw());
        block.duration = static_cast<float>(0.5 + 6.0 * Draw());
        block.baseGain = static_cast<float>(0.2 + 0.8 * Draw());
        block.gain = block.baseGain;
        block.eventIndex = b / 10;
        block.group = b % 3;
        // With 20,000 blocks 1,177 are muted, which SteppedPeakSum must leave out.
        block.muted = b % 17 == 0;
        f.timeline.push_back(std::move(block));
    }
    return true;
}

// Times one pass over all layers of a kind, starting with emptied caches and a new engine. The
// caches are cleared once per pass, not between layers.
void RenderKind(benchmark::State& state, const std::string& kind, int32_t scaleType) {
    Fixture& f = TheFixture();
    std::vector<LayerResult>& layers = f.layers[kind];
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    for (auto _ : state) {
        state.PauseTiming();
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
        // Assigning here destroys the engine of the previous pass while the clock is stopped.
        engine = MakeAudioEngine();
        std::vector<LayerResult> copies = layers;  // every render starts from the stored layers
        state.ResumeTiming();
        for (size_t i = 0; i < copies.size(); ++i) {
            RenderLayerBlock(*engine, copies[i], static_cast<int32_t>(i), kRate, nullptr, 0, nullptr, scaleType, 0,
                             false);
        }
        benchmark::DoNotOptimize(engine->blocks.data());
    }
}

// sf_open + sf_readf_float of `seconds` from `offset`, every channel resampled to 48 kHz by libsoxr.
double ReadAndResample(const std::string& path, double offset, double seconds) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0.0;
    // The offset is counted in the file's own frames, before resampling. It has to lie within the
    // file, or the frame count below turns negative.
    const auto first = static_cast<sf_count_t>(offset * info.samplerate);
    // Cuts the request to what is left. The 600 s that Reference asks for a fill exceeds each
    // source, which lasts under 8 s, so the read runs to the end.
    const auto frames = std::min<sf_count_t>(static_cast<sf_count_t>(seconds * info.samplerate), info.frames - first);
    sf_seek(file, first, SEEK_SET);
    std::vector<float> interleaved(static_cast<size_t>(frames * info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), frames);
    sf_close(file);
    // Sized from the frames really read, not those requested: 110,250 frames at 44.1 kHz become
    // 120,000 at 48 kHz.
    const auto outFrames = static_cast<size_t>(std::llround(static_cast<double>(got) * kRate / info.samplerate));
    std::vector<float> out(outFrames * static_cast<size_t>(info.channels));
    size_t done = 0;
    // Both sides are interleaved 32-bit float. The null quality and runtime specs passed below
    // select libsoxr's defaults.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_oneshot(info.samplerate, kRate, static_cast<unsigned>(info.channels), interleaved.data(),
                 static_cast<size_t>(got), nullptr, out.data(), outFrames, &done, &io, nullptr, nullptr);
    benchmark::DoNotOptimize(out.data());
    return static_cast<double>(done);
}

// Opens and decodes the file anew for each layer and keeps nothing between them, so a file shared
// by five layers is read five times a pass.
void Reference(benchmark::State& state, const std::string& kind) {
    Fixture& f = TheFixture();
    const std::vector<LayerResult>& layers = f.layers[kind];
    for (auto _ : state) {
        for (const LayerResult& layer : layers) {
            // A fill decodes its whole source from the offset; a segment its region.
            const double seconds = layer.procMode == 1 ? 600.0 : layer.sourceDuration;
            benchmark::DoNotOptimize(ReadAndResample(layer.filepath, layer.sourceOffset, seconds));
        }
    }
}

// RenderAlloyLayer answered from a warm Alloy render cache.
void AlloyHit(benchmark::State& state) {
    // These are the fixture's own layers, not copies as in RenderKind.
    std::vector<LayerResult>& layers = TheFixture().layers["alloy"];
    ClearAlloyRenderCache();
    RenderBlock block;
    ConstructRenderBlock(block);
    // One untimed render per layer fills the cache. Without it the first timed pass would include
    // synthesis.
    for (LayerResult& layer : layers) RenderAlloyLayer(layer, kRate, layer.stereo, block);
    for (auto _ : state) {
        for (LayerResult& layer : layers) {
            RenderAlloyLayer(layer, kRate, layer.stereo, block);
            benchmark::DoNotOptimize(block.samplesL.data());
        }
    }
}

void AlloyMemcpy(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::vector<std::vector<float>> from;
    for (const LayerResult& layer : f.layers["alloy"]) {
        // Truncates to whole frames and doubles for stereo: 2.5 s in stereo is 240,000 floats.
        // Filling the buffers here also touches their memory before the timing starts.
        from.emplace_back(static_cast<size_t>(layer.duration * kRate) * (layer.stereo ? 2 : 1), 0.25f);
    }
    std::vector<std::vector<float>> to(from.size());
    for (size_t i = 0; i < from.size(); ++i) to[i].resize(from[i].size());  // as the hit copies into a used block
    for (auto _ : state) {
        for (size_t i = 0; i < from.size(); ++i) {
            std::memcpy(to[i].data(), from[i].data(), from[i].size() * sizeof(float));
        }
        benchmark::DoNotOptimize(to.data());
    }
}

// Copies the timeline before the timing, so the fixture's vector is not the one normalised. Each
// pass then works on the blocks the previous pass left.
void NormaliseFull(benchmark::State& state) {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->blocks = TheFixture().timeline;
    for (auto _ : state) {
        NormaliseBlockGains(*engine, true);
        benchmark::DoNotOptimize(engine->blocks.data());
    }
}

void SortTimes(benchmark::State& state) {
    const std::vector<RenderBlock>& blocks = TheFixture().timeline;
    std::vector<double> times;
    for (auto _ : state) {
        // clear keeps the capacity, so after the first pass no allocation is timed. Collecting the
        // times is part of the measurement along with the sort.
        times.clear();
        for (const RenderBlock& b : blocks) {
            times.push_back(b.start);
            times.push_back(static_cast<double>(b.start) + b.duration);
        }
        std::sort(times.begin(), times.end());
        benchmark::DoNotOptimize(times.data());
    }
}

// M stepped through every 20 ms instant, the sum of each instant taken afresh over the blocks sounding
// then (kept in a list of blocks ordered by start, entered when they start and left when they end).
double SteppedPeakSum(const std::vector<RenderBlock>& blocks, const float* groupGains) {
    std::vector<const RenderBlock*> order;
    // Reversed sentinels: if all blocks are muted, t1 stays below t0, the loop does not run and
    // the result is 0.
    double t0 = 1e300, t1 = -1e300;
    for (const RenderBlock& b : blocks) {
        if (b.muted) continue;
        order.push_back(&b);
        t0 = std::min(t0, static_cast<double>(b.start));
        t1 = std::max(t1, static_cast<double>(b.start) + b.duration);
    }
    // The single forward index below needs the blocks in start order. A stable sort keeps equal
    // starts in timeline order, so the floating-point sum is repeatable.
    std::stable_sort(order.begin(), order.end(), [](const RenderBlock* a, const RenderBlock* b) { return a->start < b->start; });
    std::vector<const RenderBlock*> active;
    size_t next = 0;
    double best = 0.0;
    // Each instant is computed from k instead of by adding the step repeatedly, which would pile
    // up rounding error over the roughly 360,000 steps of two hours.
    for (int64_t k = 0; t0 + static_cast<double>(k) * kPeakSweepStep < t1; ++k) {
        const double t = t0 + static_cast<double>(k) * kPeakSweepStep;
        while (next < order.size() && order[next]->start <= t) active.push_back(order[next++]);
        // A block sounds from its start up to but not including its end: one starting at 1.0 and
        // lasting 0.5 counts at 1.25 but no longer at 1.5.
        std::erase_if(active, [t](const RenderBlock* b) { return !(t < static_cast<double>(b->start) + b->duration); });
        double sum = 0.0;
        for (const RenderBlock* b : active) {
            // A silent block still counts with a peak of 0.001. The peaks must not be empty, since
            // max_element would then return an end iterator that cannot be dereferenced.
            const float peak = std::max(0.001f, *std::max_element(b->overview->peaks.begin(), b->overview->peaks.end()));
            // A group outside 0 to 2 takes the nearest gain, so groupGains needs three entries.
            sum += static_cast<double>(b->gain) * b->normGain * b->eventGain * groupGains[std::clamp(b->group, 0, 2)] * peak;
        }
        best = std::max(best, sum);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own flags are read first and have to be gone from argv before
    // ReportUnrecognizedArguments, which ends the run on an unknown one.
    const int layerCount = static_cast<int>(TakeNumberFlag(argc, argv, "--layers=", 1000.0));
    const int sourceCount = static_cast<int>(TakeNumberFlag(argc, argv, "--sources=", 200.0));
    const int blockCount = static_cast<int>(TakeNumberFlag(argc, argv, "--blocks=", 20000.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Ten layers are the fewest that put something in each kind, and 30 sources keep the four
    // picks of an Alloy layer distinct.
    if (!MakeFixture(std::max(layerCount, 10), std::max(sourceCount, 30), std::max(blockCount, 10))) {
        std::fprintf(stderr, "cannot write the generated sources\n");
        return 1;
    }
    Fixture& f = TheFixture();
    // The names given here are the keys for the report's lookups below, so rename both together.
    // Wall time is used, so work done on other threads counts too.
    auto reg = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    reg("segments/scale off", [](benchmark::State& s) { RenderKind(s, "segments", 0); });
    reg("segments/scale on", [](benchmark::State& s) { RenderKind(s, "segments", 1); });
    reg("segments/reference", [](benchmark::State& s) { Reference(s, "segments"); });
    reg("fills chunked/render", [](benchmark::State& s) { RenderKind(s, "fills chunked", 0); });
    reg("fills chunked/reference", [](benchmark::State& s) { Reference(s, "fills chunked"); });
    reg("fills excerpts and loops/render", [](benchmark::State& s) { RenderKind(s, "fills excerpts and loops", 0); });
    reg("fills excerpts and loops/reference", [](benchmark::State& s) { Reference(s, "fills excerpts and loops"); });
    // RenderKind empties the Alloy cache before each pass, which is what makes this the uncached
    // case.
    reg("alloy/miss", [](benchmark::State& s) { RenderKind(s, "alloy", 0); });
    reg("alloy/hit", AlloyHit);
    reg("alloy/memcpy", AlloyMemcpy);
    reg("normalise/full", NormaliseFull);
    reg("normalise/sort", SortTimes);
    {
        // One-time set-up outside the timings: the resampler's kernel tables for 44.1 → 48 kHz, and the
        // allocator's threshold for mapping large blocks, which rises once the first large ones are freed
        // (until then every decode pays for fresh pages).
        std::unique_ptr<AudioEngine> warm = MakeAudioEngine();
        std::vector<LayerResult> some = f.layers["segments"];
        for (LayerResult& layer : some) RenderLayerBlock(*warm, layer, 0, kRate, nullptr, 0, nullptr, 0, 0, false);
        // Keeps the warm-up's decoded sources from being served to the first benchmark.
        ClearDecodedAudioCache();
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%d layers from %d sources at 44.1 kHz rendered at 48 kHz; layer-seconds per wall second:\n",
                layerCount, sourceCount);
    // 700 layer-seconds rendered in 0.35 s give 2,000. Returns 0 if there is no time under that
    // name.
    auto rate = [&](const std::string& kind, const std::string& name) {
        const double s = reporter.Seconds(name);
        return s > 0.0 ? f.layerSeconds[kind] / s : 0.0;
    };
    // Prints nothing unless both times are present, so a run with a benchmark filter simply drops
    // rows. The ratio is time over time for the same layers: 30 ms against 20 ms is 1.50x and
    // meets a target of 2.0.
    auto line = [&](const std::string& label, const std::string& kind, const std::string& render,
                    const std::string& reference, double target) {
        const double r = reporter.Seconds(render), ref = reporter.Seconds(reference);
        if (r <= 0.0 || ref <= 0.0) return;
        std::printf("  %-28s %8.0f  (reference %8.0f): %.2fx the reference (target %.1fx or less%s)\n", label.c_str(),
                    rate(kind, render), rate(kind, reference), r / ref, target, r / ref <= target ? ", met" : ", MISSED");
    };
    line("segments, scale off", "segments", "segments/scale off", "segments/reference", 2.0);
    if (reporter.Seconds("segments/scale on") > 0.0) {
        std::printf("  %-28s %8.0f  (one DetectPitch per layer is its floor)\n", "segments, scale on",
                    rate("segments", "segments/scale on"));
    }
    line("fills, chunked", "fills chunked", "fills chunked/render", "fills chunked/reference", 3.0);
    line("fills, excerpts and loops", "fills excerpts and loops", "fills excerpts and loops/render",
         "fills excerpts and loops/reference", 1.5);
    line("alloy hit", "alloy", "alloy/hit", "alloy/memcpy", 1.5);
    if (reporter.Seconds("alloy/miss") > 0.0) {
        std::printf("  %-28s %8.0f  (synthesis)\n", "alloy miss", rate("alloy", "alloy/miss"));
    }
    const double full = reporter.Seconds("normalise/full"), sort = reporter.Seconds("normalise/sort");
    if (full > 0.0 && sort > 0.0) {
        std::printf("  normalisation, %d blocks over 2 h: %.2fx sorting their %d times (target 5x or less%s)\n",
                    blockCount, full / sort, 2 * blockCount, full / sort <= 5.0 ? ", met" : ", MISSED");
    }
    // Unit gains leave the group factor out of both sums.
    const float groupGains[3] = {1.0f, 1.0f, 1.0f};
    // NormaliseFull worked on its own engine's blocks, so this check starts from the gains set in
    // MakeFixture, whichever benchmarks ran.
    std::vector<RenderBlock> blocks = f.timeline;
    const double swept = TimelinePeakSum(blocks, groupGains);
    const double stepped = SteppedPeakSum(blocks, groupGains);
    // The 1e-12 floor avoids dividing by zero when the stepped sum is 0. The outcome is only
    // printed: a NO does not change the exit code.
    std::printf("  M: swept %.9f, stepped %.9f, relative difference %.2e (within 1e-6: %s)\n", swept, stepped,
                std::fabs(swept - stepped) / std::max(stepped, 1e-12),
                std::fabs(swept - stepped) <= 1e-6 * std::max(stepped, 1e-12) ? "yes" : "NO");
    std::filesystem::remove_all(f.folder);
    return 0;
}
