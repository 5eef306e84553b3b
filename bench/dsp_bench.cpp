// Side by side in one run: our integrated loudness against libebur128 on the same programme, and our
// windowed-sinc ResampleByRatio against libsoxr at its high quality on the same conversions.
// Run a release build: dsp_bench [--seconds=N] [benchmark flags]. The default programme is 60 s.
//
// The programme is stereo 48 kHz: a sum of tones under slowly moving pink-ish noise, with quiet passages
// so both gates work. The resampling cases are one channel of the same material, 48 kHz → 44.1 kHz
// (a ratio just above 1, the common render case), 96 kHz → 48 kHz (ratio 2, the widened kernel) and
// 44.1 kHz → 48 kHz (a ratio below 1), and two pitch changes of a 48 kHz render (ratios 2^(7/12) and
// 2^(-5/12)). The summary prints each conversion's speed against soxr HQ with its target.

#include "BenchSupport.h"
#include "audio/Loudness.h"
#include "audio/Resample.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

struct Fixture {
    std::vector<float> left, right, interleaved;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

void MakeProgramme(Fixture& fixture, double seconds)
{
    const auto frames = static_cast<size_t>(seconds * kRate);
    fixture.left.resize(frames);
    fixture.right.resize(frames);
    fixture.interleaved.resize(frames * 2);
    uint32_t noise = 12345u;
    double pinkL = 0.0, pinkR = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        pinkL = 0.995 * pinkL + 0.05 * white;
        pinkR = 0.995 * pinkR - 0.05 * white;
        // Every fifth second is 30 dB down, which the relative gate drops.
        const double level = (static_cast<int>(t) % 5 == 4) ? 0.03 : 1.0;
        const double tones = 0.2 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 3100.0 * t);
        fixture.left[i] = static_cast<float>(level * (tones + 0.3 * pinkL));
        fixture.right[i] = static_cast<float>(level * (0.8 * tones + 0.3 * pinkR));
        fixture.interleaved[2 * i] = fixture.left[i];
        fixture.interleaved[2 * i + 1] = fixture.right[i];
    }
}

void SetFrameCounters(benchmark::State& state, size_t frames)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}

void LoudnessOurs(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        const float lufs = MeasureIntegratedLoudness(f.left.data(), f.right.data(),
                                                     static_cast<int32_t>(f.left.size()), kRate);
        benchmark::DoNotOptimize(lufs);
    }
    SetFrameCounters(state, f.left.size());
}

void LoudnessLibebur128(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I);
        if (meter == nullptr) {
            state.SkipWithError("ebur128_init failed");
            return;
        }
        ebur128_add_frames_float(meter, f.interleaved.data(), f.left.size());
        double lufs = 0.0;
        ebur128_loudness_global(meter, &lufs);
        ebur128_destroy(&meter);
        benchmark::DoNotOptimize(lufs);
    }
    SetFrameCounters(state, f.left.size());
}

struct Conversion {
    const char* name;
    double inputRate;
    double outputRate;
    double target;  // the least speed against soxr HQ we accept; 0: shown for information only
};

// Rate conversions have small-denominator ratios (160/147, 2/1, 147/160) and take exact polyphase
// tables; pitch changes have irrational ratios and take the dense, interpolated table (built once and
// cached, so the first iteration pays for it).
const Conversion kConversions[] = {
    {"48k to 44.1k", 48000.0, 44100.0, 1.0},
    {"96k to 48k", 96000.0, 48000.0, 0.5},
    {"44.1k to 48k", 44100.0, 48000.0, 1.0},
    {"pitch +7 semitones", 48000.0 * std::pow(2.0, 7.0 / 12.0), 48000.0, 0.0},
    {"pitch -5 semitones", 48000.0 * std::pow(2.0, -5.0 / 12.0), 48000.0, 0.0},
};

void ResampleOurs(benchmark::State& state, Conversion conversion)
{
    const std::vector<float>& source = TheFixture().left;
    std::vector<float> buffer;
    for (auto _ : state) {
        state.PauseTiming();
        buffer = source;
        state.ResumeTiming();
        ResampleByRatio(buffer, conversion.inputRate / conversion.outputRate);
        benchmark::DoNotOptimize(buffer.data());
    }
    SetFrameCounters(state, source.size());
}

// One soxr conversion per iteration, created, fed and drained the way a streaming caller uses it:
// input in blocks of 64k frames. (soxr_oneshot, which hands soxr the whole input at once, runs several
// times slower than this on a minute of audio, which would flatter any comparison with it.)
void ResampleSoxr(benchmark::State& state, Conversion conversion)
{
    const std::vector<float>& source = TheFixture().left;
    std::vector<float> output(static_cast<size_t>(
        static_cast<double>(source.size()) * conversion.outputRate / conversion.inputRate + 64.0));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    constexpr size_t kBlock = 65536;
    for (auto _ : state) {
        soxr_error_t error = nullptr;
        soxr_t soxr = soxr_create(conversion.inputRate, conversion.outputRate, 1, &error, &io, &quality, &runtime);
        if (soxr == nullptr || error != nullptr) {
            state.SkipWithError(error != nullptr ? error : "soxr_create failed");
            return;
        }
        size_t read = 0;
        size_t written = 0;
        bool draining = false;
        while (error == nullptr && written < output.size()) {
            const size_t block = std::min(kBlock, source.size() - read);
            draining = draining || block == 0;
            size_t used = 0;
            size_t done = 0;
            // A null input tells soxr the input has ended, and it flushes its filter.
            error = soxr_process(soxr, draining ? nullptr : source.data() + read, block, &used,
                                 output.data() + written, output.size() - written, &done);
            read += used;
            written += done;
            if (draining && done == 0) {
                break;
            }
        }
        soxr_delete(soxr);
        if (error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(written);
    }
    SetFrameCounters(state, source.size());
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 60.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    MakeProgramme(fixture, seconds);
    std::printf("programme: %.1f s of stereo at 48 kHz\n", seconds);

    benchmark::RegisterBenchmark("loudness/MeasureIntegratedLoudness", LoudnessOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("loudness/libebur128", LoudnessLibebur128)->Unit(benchmark::kMillisecond);
    for (const Conversion& conversion : kConversions) {
        benchmark::RegisterBenchmark((std::string("resample ") + conversion.name + "/ResampleByRatio").c_str(),
                                     ResampleOurs, conversion)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("resample ") + conversion.name + "/soxr HQ").c_str(),
                                     ResampleSoxr, conversion)
            ->Unit(benchmark::kMillisecond);
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double input = static_cast<double>(fixture.left.size());
    auto speed = [&](const std::string& name) {
        const double s = reporter.Seconds(name);
        return s > 0.0 ? input / s / 1e6 : 0.0;  // million input frames per second
    };
    std::printf("\nspeed in million input frames per second, and ours against the reference:\n");
    const double ours = speed("loudness/MeasureIntegratedLoudness");
    const double reference = speed("loudness/libebur128");
    if (ours > 0.0 && reference > 0.0) {
        std::printf("  loudness: ours %8.1f  libebur128 %8.1f  ours/libebur128 = %.2fx (target: 1 or more)\n", ours,
                    reference, ours / reference);
    }
    for (const Conversion& conversion : kConversions) {
        const std::string prefix = std::string("resample ") + conversion.name;
        const double sinc = speed(prefix + "/ResampleByRatio");
        const double soxr = speed(prefix + "/soxr HQ");
        if (sinc > 0.0 && soxr > 0.0) {
            std::printf("  %-28s ours %8.1f  soxr HQ %8.1f  ours/soxr = %.2fx", prefix.c_str(), sinc, soxr,
                        sinc / soxr);
            if (conversion.target > 0.0) {
                std::printf(" (target: %.1fx or more%s)", conversion.target,
                            sinc / soxr >= conversion.target ? "" : ", MISSED");
            }
            std::printf("\n");
        }
    }
    return 0;
}
