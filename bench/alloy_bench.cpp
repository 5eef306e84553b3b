// The Alloy generators on one stereo layer (10 s at 48 kHz by default; morph 0.5 with the Alloy curves on,
// all four sources valid), each beside its floor measured in the same run: the same number of 2048-point
// KISS FFTs timed alone (algorithms 0, 1 and 3) plus the same number of biquad sample steps in a plain loop
// (algorithms 2 and 3). Run a release build: alloy_bench [--seconds=N] [benchmark flags].
// Targets: algorithm 0 within 4× its floor, algorithms 1 and 3 within 2.5×, algorithm 2 within 1.5×.

#include "BenchSupport.h"
#include "audio/AlloyBandMosaic.h"
#include "audio/AlloyCrossSynthesis.h"
#include "audio/AlloyTransfer.h"
#include "model/LayerResult.h"

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Synthesises one stereo layer with four sources, times each of four generators on it, and times a
// bare loop with the same number of FFTs and filter steps. MakeFixture must run before the
// benchmarks, since RenderLayer and Floor both read the shared Fixture. RenderLayer calls the
// generator for the left and then the right side; Floor gets its amount of work from FftCount and
// BiquadSteps. main registers a layer and floor pair per algorithm and divides their times at the
// end. The counting functions have to follow the generators' framing and band layout, or the ratio
// loses its meaning.
constexpr int32_t kRate = 48000;

struct Fixture {
    int32_t frames = 0;
    AlloySourceBuffers sources;
    LayerResult layer;
    std::vector<float> weight;  // per sample, for the band mosaic
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void MakeFixture(double seconds) {
    Fixture& f = TheFixture();
    f.frames = static_cast<int32_t>(seconds * kRate);
    const size_t n = static_cast<size_t>(f.frames);
    uint32_t noise = 2024u;
    for (size_t s = 0; s < 4; ++s) {
        f.sources.left[s].resize(n);
        f.sources.right[s].resize(n);
        double pink = 0.0;
        for (size_t i = 0; i < n; ++i) {
            // The noise state runs on from one source to the next, so the four sources get
            // different noise, the same in every run.
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            // A leaky sum that favours low frequencies. White noise of deviation 0.58 settles at
            // about 0.41, so this part adds roughly 0.08 to the output after the factor 0.2.
            pink = 0.99 * pink + 0.1 * white;
            const double t = static_cast<double>(i) / kRate;
            // Source 0 is a 110 Hz tone swelling once a second, source 3 a 440 Hz tone swelling
            // four times a second.
            const double tone = std::sin(2.0 * M_PI * (110.0 * (s + 1)) * t) * (0.5 + 0.5 * std::sin(2.0 * M_PI * (s + 1) * t));
            f.sources.left[s][i] = static_cast<float>(0.3 * tone + 0.2 * pink);
            // The noise is inverted on the right, so the sides really differ: their mean is the
            // tone alone and half their difference is the noise.
            f.sources.right[s][i] = static_cast<float>(0.3 * tone - 0.2 * pink);
        }
    }
    f.sources.valid = {1, 1, 1, 1};
    f.sources.frames = f.frames;
    f.sources.stereo = 1;
    // The audio is the synthetic data above; the main, mid and high paths serve as distinct names
    // for the phase seeds in RenderLayer.
    f.layer.filepath = "/library/impacts/metal_hit_03.wav";
    f.layer.alloyMid.filepath = "/library/whoosh/air_pass_11.wav";
    f.layer.alloyHigh.filepath = "/library/glass/shatter_02.wav";
    f.layer.alloyEnv.filepath = "/library/voice/breath_01.wav";
    f.layer.sourceOffset = 0.75f;
    f.layer.alloyMorph = 0.5f;
    f.layer.hasAlloyCurves = true;
    std::array<float, 32>& weight = f.layer.alloyCurveA.Write();
    std::array<float, 32>& intensity = f.layer.alloyCurveB.Write();
    for (size_t k = 0; k < 32; ++k) {
        // This curve stays within 0.05 to 0.95 and the next within 0.2 to 1.0, so neither reaches
        // zero.
        weight[k] = 0.5f + 0.45f * std::sin(static_cast<float>(k) * 0.3f);
        intensity[k] = 0.6f + 0.4f * std::cos(static_cast<float>(k) * 0.2f);
    }
    f.weight.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Stretches the 32 curve points over the layer: the first sample reads position 0, the
        // last 31. The max keeps a one-sample layer from dividing by zero. The curve must be
        // filled before this loop.
        f.weight[i] = AlloyCurveAt(f.layer.alloyCurveA, static_cast<double>(i) / std::max(f.frames - 1, 1) * 31.0);
    }
}

// Parameters for algorithms 1 and 3, which differ only in transfer: at morph 0.5 its morph part is
// 0.1 for 1 and 0.075 for 3.
AlloyTransferParams TransferParams(const LayerResult& layer, int32_t algorithm, int32_t frames) {
    const float m = layer.alloyMorph;
    AlloyTransferParams p;
    p.morph = m;
    p.drift = 0.02f * m + layer.alloyMicroPitch;
    p.transfer = (algorithm == 1 ? 0.2f : 0.15f) * m + layer.alloyTransferDepth;
    p.layering = 0.2f * m + 0.15f;
    // Converts seconds to samples and caps the attack at a quarter of the layer, 120000 samples
    // for 10 s.
    p.attack = std::min(frames / 4, static_cast<int32_t>(kRate * layer.alloyAttackGraft));
    return p;
}

// Counts the whole 2048-sample windows: 480000 samples give 934 at hop 512 and 1868 at hop 256. A
// layer shorter than one window still counts as 1.
int32_t FrameCount(int32_t frames, int32_t hop) { return std::max((frames - 2048) / hop + 1, 1); }

// Biquad sample steps of one side: algorithm 2 filters each valid source (3) into every band (2 sections
// at the outer bands, 4 between); algorithm 3 filters "alloyHigh" into its even bands.
int64_t BiquadSteps(int32_t algorithm, const LayerResult& layer, int32_t frames) {
    int64_t sections = 0;
    if (algorithm == 2) {
        // The same clamp as in RenderLayer, so both sides of the ratio use the same bands. Four
        // bands give 3 * (2 + 2 + 8) = 36 sections.
        const int32_t bands = std::clamp(layer.alloyFilterBands, 4, 24);
        sections = 3 * (2 + 2 + 4 * static_cast<int64_t>(bands - 2));
    } else {
        int32_t bands = 0;
        // The range expression is evaluated once before the body runs, so bands already holds the
        // count when the outer bands are tested.
        for (const AlloyLayeredBand& b : AlloyLayeredBands(layer.alloyFilterBands, bands)) {
            sections += (b.band == 0 || b.band == bands - 1) ? 2 : 4;
        }
    }
    return sections * frames;
}

// 2048-point FFTs of one side: forward per valid slot plus one inverse per frame at a hop of 512
// (algorithm 0), two forward and one inverse at a hop of 256 (algorithms 1 and 3).
int64_t FftCount(int32_t algorithm, int32_t frames) {
    // For 10 s this is 5 * 934 = 4670 per side for algorithm 0, and 3 * 1868 = 5604 for 1 and 3.
    return algorithm == 0 ? 5 * static_cast<int64_t>(FrameCount(frames, 512)) : 3 * static_cast<int64_t>(FrameCount(frames, 256));
}

void RenderLayer(benchmark::State& state, int32_t algorithm) {
    const Fixture& f = TheFixture();
    std::vector<float> left, right;
    for (auto _ : state) {
        if (algorithm == 0) {
            // Constructed inside the timed loop, so every iteration pays for its set-up once.
            AlloyCrossSynthesisPlan plan;  // made per layer, shared by both sides
            AlloyCrossSynthesisParams p;
            p.morph = f.layer.alloyMorph;
            p.phaseSeeds = {
                AlloyPhaseSeed(f.layer.sourceOffset, SoundSeedName(f.layer.fileId, f.layer.filepath)),
                AlloyPhaseSeed(f.layer.sourceOffset, SoundSeedName(f.layer.alloyMid.fileId, f.layer.alloyMid.filepath)),
                AlloyPhaseSeed(f.layer.sourceOffset, SoundSeedName(f.layer.alloyHigh.fileId, f.layer.alloyHigh.filepath))};
            RenderAlloyKind0(plan, f.layer, f.frames, kRate, f.sources, AlloySide::Left, p, left);
            RenderAlloyKind0(plan, f.layer, f.frames, kRate, f.sources, AlloySide::Right, p, right);
        } else if (algorithm == 2) {
            const int32_t bands = std::clamp(f.layer.alloyFilterBands, 4, 24);
            // Also timed, once per layer for both sides. At 48 kHz the upper limit is min(21600,
            // 16000) = 16000 Hz.
            const std::vector<float> edges = AlloyBandCrossovers(bands, 200.0, std::min(0.9 * kRate / 2.0, 16000.0));
            RenderAlloyKind2(f.frames, kRate, bands, edges, f.weight, f.sources, AlloySide::Left, left);
            RenderAlloyKind2(f.frames, kRate, bands, edges, f.weight, f.sources, AlloySide::Right, right);
        } else {
            const AlloyTransferParams p = TransferParams(f.layer, algorithm, f.frames);
            const auto kernel = algorithm == 1 ? RenderAlloyKind1 : RenderAlloyKind3;
            kernel(f.layer, f.frames, kRate, f.sources, AlloySide::Left, p, left);
            kernel(f.layer, f.frames, kRate, f.sources, AlloySide::Right, p, right);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
}

// The floor: the layer's FFTs (forward and inverse in the kernel's proportion) and its biquad steps (one
// section over a buffer, again and again), nothing else.
void Floor(benchmark::State& state, int32_t algorithm) {
    const Fixture& f = TheFixture();
    // Twice the count of one side, because RenderLayer renders left and right.
    const int64_t ffts = algorithm == 2 ? 0 : 2 * FftCount(algorithm, f.frames);
    const int64_t inverseEvery = algorithm == 0 ? 5 : 3;
    const int64_t steps = (algorithm == 2 || algorithm == 3) ? 2 * BiquadSteps(algorithm, f.layer, f.frames) : 0;
    kiss_fftr_cfg forward = kiss_fftr_alloc(2048, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(2048, 1, nullptr, nullptr);
    // A layer shorter than 2048 samples is padded with zeros, since both transforms work on
    // exactly 2048.
    std::vector<float> frame(f.sources.left[0].begin(), f.sources.left[0].begin() + std::min(f.frames, 2048));
    frame.resize(2048, 0.0f);
    // A real transform of 2048 points has 2048 / 2 + 1 = 1025 bins.
    std::vector<kiss_fft_cpx> spectrum(1025);
    const AlloyBiquad q = AlloyButterworthLowPass(1000.0, kRate);
    // A copy, because the filter loop writes its output over its input and the fixture is shared.
    std::vector<float> buffer(f.sources.left[0]);
    for (auto _ : state) {
        for (int64_t k = 0; k < ffts; ++k) {
            // The last of each group is the inverse: for algorithm 0, k = 0 to 3 run forward and k
            // = 4 back.
            if (k % inverseEvery == inverseEvery - 1) {
                kiss_fftri(inverse, spectrum.data(), frame.data());
            } else {
                kiss_fftr(forward, frame.data(), spectrum.data());
            }
            benchmark::DoNotOptimize(spectrum.data());
        }
        // steps is a whole multiple of f.frames, so each pass filters the buffer once: 72 passes
        // for 4 bands in algorithm 2. With no frames, steps is 0 and the loop ends at once.
        for (int64_t done = 0; done < steps; done += f.frames) {
            double z1 = 0.0, z2 = 0.0;
            for (float& v : buffer) {
                const double x = v;
                // A transposed direct form II section. Each output feeds z1 and z2, so a sample
                // has to wait for the one before it.
                const double y = q.b0 * x + z1;
                z1 = q.b1 * x - q.a1 * y + z2;
                z2 = q.b2 * x - q.a2 * y;
                v = static_cast<float>(y);
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 10.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MakeFixture(seconds);
    std::printf("layer: %.1f s of stereo at 48 kHz, morph 0.5, curves on, four sources\n", seconds);
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm) {
        const std::string name = "algorithm " + std::to_string(algorithm);
        // algorithm is captured by value because the lambda runs after this loop has ended.
        benchmark::RegisterBenchmark((name + "/layer").c_str(), [algorithm](benchmark::State& s) { RenderLayer(s, algorithm); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/floor").c_str(), [algorithm](benchmark::State& s) { Floor(s, algorithm); })
            ->Unit(benchmark::kMillisecond);
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double targets[4] = {4.0, 2.5, 1.5, 2.5};
    std::printf("\nlayer time against its floor, and the layer's real-time factor (audio seconds per second):\n");
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm) {
        const std::string name = "algorithm " + std::to_string(algorithm);
        const double layer = reporter.Seconds(name + "/layer"), floor = reporter.Seconds(name + "/floor");
        // A benchmark left out by a filter has no time to divide, so its line is skipped.
        if (layer <= 0.0 || floor <= 0.0) continue;
        const double ratio = layer / floor;
        // With 10 s of audio, a 30 ms layer over a 10 ms floor prints 3.00x and real time x333. A
        // missed target changes the text, not the exit code.
        std::printf("  %s: %.2fx its floor (target: %.1fx or less%s), real time x%.0f\n", name.c_str(), ratio,
                    targets[algorithm], ratio <= targets[algorithm] ? ", met" : ", MISSED", seconds / layer);
    }
    return 0;
}
