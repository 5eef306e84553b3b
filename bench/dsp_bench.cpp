// Side by side in one run: our integrated loudness against libebur128 on the same programme, and our
// windowed-sinc ResampleByRatio against libsoxr at its high quality on the same conversions.
// Run a release build: dsp_bench [--seconds=N] [benchmark flags]. The default programme is 60 s.
//
// The programme is stereo 48 kHz: a sum of tones under slowly moving pink-ish noise, with quiet passages
// so both gates work. The resampling cases are one channel of the same material, 48 kHz → 44.1 kHz
// (a ratio just above 1, the common render case), 96 kHz → 48 kHz (ratio 2, the widened kernel) and
// 44.1 kHz → 48 kHz (a ratio below 1), and two pitch changes of a 48 kHz render (ratios 2^(7/12) and
// 2^(-5/12)). The summary prints each conversion's speed against soxr HQ with its target.
//
// Each ratio is of CPU time (the wall time beside it), from rounds that time one call of each side in turn
// (TimeInTurn), the rounds going round the CPUs: runs sized apart, Google Benchmark's own, printed ratios
// that moved by a factor of three with the load. Beside each conversion's speed the summary prints what
// it lets through: the level of a tone just above the new Nyquist frequency and the worst of the tones
// further up (for a conversion up, the image of a tone just below the input's Nyquist), ours and soxr's,
// and the speed against soxr set to the same stopband (its precision the bits of our far stopband's
// attenuation, its stopband starting where ours reaches it), where soxr HQ keeps a far deeper one.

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
#include <functional>
#include <string>
#include <utility>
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

// [SECTION] What a conversion lets through

// One soxr conversion of `input` at `quality` (streamed in blocks, as ResampleSoxr), into `output`.
bool SoxrConvert(const std::vector<float>& input, double inputRate, double outputRate,
                 const soxr_quality_spec_t& quality, std::vector<float>& output)
{
    output.assign(static_cast<size_t>(static_cast<double>(input.size()) * outputRate / inputRate + 64.0), 0.0f);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (soxr == nullptr || error != nullptr) return false;
    constexpr size_t kBlock = 65536;
    size_t read = 0, written = 0;
    bool draining = false;
    while (error == nullptr && written < output.size()) {
        const size_t block = std::min(kBlock, input.size() - read);
        draining = draining || block == 0;
        size_t used = 0, done = 0;
        error = soxr_process(soxr, draining ? nullptr : input.data() + read, block, &used, output.data() + written,
                             output.size() - written, &done);
        read += used;
        written += done;
        if (draining && done == 0) break;
    }
    soxr_delete(soxr);
    output.resize(written);
    return error == nullptr;
}

// What comes out of a conversion of a full-scale tone of `frequency` Hz besides the tone itself, in dB
// against the tone: a tone above the output's Nyquist frequency should not come out at all, so all of
// it counts; one below it is fitted (sine and cosine at its frequency, least squares) and the rest
// counts. The ends, where the filters start and stop, are left out.
using Converter = std::function<bool(const std::vector<float>&, std::vector<float>&)>;
double LetThroughDb(const Converter& convert, double inputRate, double outputRate, double frequency)
{
    const size_t frames = static_cast<size_t>(inputRate);  // a second
    std::vector<float> tone(frames);
    for (size_t i = 0; i < frames; ++i) {
        tone[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / inputRate));
    }
    std::vector<float> out;
    if (!convert(tone, out) || out.size() < 4096) return 0.0;
    const size_t margin = out.size() / 8;
    const size_t first = margin, last = out.size() - margin;
    double a = 0.0, b = 0.0;
    if (frequency < 0.5 * outputRate) {
        // The least-squares fit of sin and cos at the tone's frequency over [first, last).
        double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;
        for (size_t i = first; i < last; ++i) {
            const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / outputRate;
            const double sn = std::sin(phase), cs = std::cos(phase);
            ss += sn * sn;
            cc += cs * cs;
            sc += sn * cs;
            ys += out[i] * sn;
            yc += out[i] * cs;
        }
        const double det = ss * cc - sc * sc;
        if (det > 0.0) {
            a = (ys * cc - yc * sc) / det;
            b = (yc * ss - ys * sc) / det;
        }
    }
    double rest = 0.0;
    for (size_t i = first; i < last; ++i) {
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / outputRate;
        const double e = out[i] - (a * std::sin(phase) + b * std::cos(phase));
        rest += e * e;
    }
    const double rms = std::sqrt(rest / static_cast<double>(last - first));
    return 20.0 * std::log10(std::max(rms, 1e-12) / std::sqrt(0.5));  // against the tone's own RMS
}

struct LetThrough {
    double nearDb = 0.0;  // a tone just above the new Nyquist (or the image of one just below the input's)
    double farDb = 0.0;   // the worst tone from a quarter above the new Nyquist (or the top tone) to the input's
    double farFrom = 0.0; // the least frequency, as a fraction of the new Nyquist, from which ours is within
                          // 3 dB of its far level: where its stopband starts
};

LetThrough Measure(const Converter& convert, double inputRate, double outputRate)
{
    LetThrough result;
    const double outNyquist = 0.5 * outputRate, inNyquist = 0.5 * inputRate;
    if (inNyquist <= outNyquist * 1.02) {
        // Up: no input lies above the new Nyquist; a tone just below the input's Nyquist leaves an image.
        result.nearDb = LetThroughDb(convert, inputRate, outputRate, 0.98 * inNyquist);
        result.farDb = LetThroughDb(convert, inputRate, outputRate, 0.90 * inNyquist);
        result.farFrom = 1.0;
        return result;
    }
    result.nearDb = LetThroughDb(convert, inputRate, outputRate, 1.02 * outNyquist);
    // Tones from just above the new Nyquist to just below the input's; the far band starts a quarter above
    // the new Nyquist, or at the top tone where the input holds nothing that high (48 to 44.1 kHz).
    std::vector<std::pair<double, double>> grid;  // (fraction of the new Nyquist, dB)
    const double top = 0.98 * inNyquist / outNyquist;
    for (double fraction = 1.05; fraction < top; fraction += 0.05) grid.push_back({fraction, 0.0});
    grid.push_back({top, 0.0});
    const double farStart = std::min(1.25, top);
    result.farDb = -300.0;
    for (auto& [fraction, db] : grid) {
        db = LetThroughDb(convert, inputRate, outputRate, fraction * outNyquist);
        if (fraction >= farStart) result.farDb = std::max(result.farDb, db);
    }
    result.farFrom = grid.back().first;
    for (auto it = grid.rbegin(); it != grid.rend() && it->second <= result.farDb + 3.0; ++it) result.farFrom = it->first;
    return result;
}

Converter OursConverter(double ratio)
{
    return [ratio](const std::vector<float>& in, std::vector<float>& out) {
        out = in;
        ResampleByRatio(out, ratio);
        return true;
    };
}

Converter SoxrConverter(double inputRate, double outputRate, soxr_quality_spec_t quality)
{
    return [=](const std::vector<float>& in, std::vector<float>& out) {
        return SoxrConvert(in, inputRate, outputRate, quality, out);
    };
}

// soxr set to the stopband `ours` has: its precision the bits of our far attenuation, its stopband starting
// where ours does (soxr allows a start above Nyquist, which lets through what lies between). soxr takes 15
// to 33 bits: a shallower stopband than 15 bits (about -90 dB) is compared with soxr at 15.
constexpr double kSoxrLeastBits = 15.0;
soxr_quality_spec_t SoxrOfTheSameStopband(const LetThrough& ours)
{
    const double bits = std::clamp(-ours.farDb / 6.0206, kSoxrLeastBits, 33.0);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
    quality.precision = bits;
    quality.stopband_begin = std::max(1.0, ours.farFrom);
    quality.passband_end = std::min(quality.passband_end, 0.9 * quality.stopband_begin);
    return quality;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 60.0);
    const RatioRuns runs = TakeRatioRuns(argc, argv, 3, 5);
    const int rounds = RoundsOverCpus(static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", 8.0)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    MakeProgramme(fixture, seconds);
    std::printf("programme: %.1f s of stereo at 48 kHz\n", seconds);

    runs.Apply(benchmark::RegisterBenchmark("loudness/MeasureIntegratedLoudness", LoudnessOurs))
        ->Unit(benchmark::kMillisecond);
    runs.Apply(benchmark::RegisterBenchmark("loudness/libebur128", LoudnessLibebur128))->Unit(benchmark::kMillisecond);
    for (const Conversion& conversion : kConversions) {
        runs.Apply(benchmark::RegisterBenchmark((std::string("resample ") + conversion.name + "/ResampleByRatio").c_str(),
                                                ResampleOurs, conversion))
            ->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark((std::string("resample ") + conversion.name + "/soxr HQ").c_str(),
                                                ResampleSoxr, conversion))
            ->Unit(benchmark::kMillisecond);
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratios: both sides (and, for a conversion, soxr of our stopband) timed in turn, one call each a
    // turn, round by round. The CPU time is the calling thread's with any child processes it waited for.
    std::printf("\n%d rounds, each timing one call of each side in turn and starting on the next CPU; each ratio "
                "the mean of the middle half of the rounds' own ratios, of CPU time (wall time in brackets)\n",
                rounds);
    {
        const TurnTimes turns = TimeInTurn(
            {{"ours",
              [&fixture] {
                  benchmark::DoNotOptimize(MeasureIntegratedLoudness(fixture.left.data(), fixture.right.data(),
                                                                     static_cast<int32_t>(fixture.left.size()), kRate));
                  return true;
              },
              {}},
             {"libebur128",
              [&fixture] {
                  ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I);
                  if (meter == nullptr) return false;
                  ebur128_add_frames_float(meter, fixture.interleaved.data(), fixture.left.size());
                  double lufs = 0.0;
                  ebur128_loudness_global(meter, &lufs);
                  ebur128_destroy(&meter);
                  benchmark::DoNotOptimize(lufs);
                  return true;
              },
              {}}},
            rounds);
        if (turns.failed.empty()) {
            std::printf("  loudness: libebur128's time / ours = %.2fx (%.2fx) (target: 1 or more)\n",
                        turns.CpuRatio("libebur128", "ours"), turns.WallRatio("libebur128", "ours"));
        } else {
            std::printf("  loudness: %s failed\n", turns.failed.c_str());
        }
    }
    for (const Conversion& conversion : kConversions) {
        const double ratio = conversion.inputRate / conversion.outputRate;
        const LetThrough ours = Measure(OursConverter(ratio), conversion.inputRate, conversion.outputRate);
        const soxr_quality_spec_t hq = soxr_quality_spec(SOXR_HQ, 0);
        const LetThrough soxrHq =
            Measure(SoxrConverter(conversion.inputRate, conversion.outputRate, hq), conversion.inputRate,
                    conversion.outputRate);
        const soxr_quality_spec_t same = SoxrOfTheSameStopband(ours);
        const LetThrough soxrSame =
            Measure(SoxrConverter(conversion.inputRate, conversion.outputRate, same), conversion.inputRate,
                    conversion.outputRate);
        std::vector<float> buffer, output;
        const std::vector<float>& source = fixture.left;
        const TurnTimes turns = TimeInTurn(
            {{"ours",
              [&buffer, ratio] {
                  ResampleByRatio(buffer, ratio);
                  benchmark::DoNotOptimize(buffer.data());
                  return true;
              },
              [&buffer, &source] { buffer = source; }},
             {"soxr HQ",
              [&, hq] { return SoxrConvert(source, conversion.inputRate, conversion.outputRate, hq, output); }, {}},
             {"soxr same",
              [&, same] { return SoxrConvert(source, conversion.inputRate, conversion.outputRate, same, output); },
              {}}},
            rounds);
        const bool up = conversion.inputRate <= conversion.outputRate * 1.02;
        std::printf("  resample %-20s ", conversion.name);
        if (!turns.failed.empty()) {
            std::printf("%s failed\n", turns.failed.c_str());
            continue;
        }
        const double againstHq = turns.CpuRatio("soxr HQ", "ours");
        std::printf("soxr HQ's time / ours = %.2fx (%.2fx)", againstHq, turns.WallRatio("soxr HQ", "ours"));
        if (conversion.target > 0.0) {
            std::printf(" (target: %.1fx or more%s)", conversion.target, againstHq >= conversion.target ? "" : ", MISSED");
        }
        std::printf("\n      %s: ours %.0f dB, soxr HQ %.0f dB; %s: ours %.0f dB, soxr HQ %.0f dB\n",
                    up ? "image of a tone at 0.98 of the input's Nyquist" : "a tone at 1.02 of the new Nyquist",
                    ours.nearDb, soxrHq.nearDb, up ? "at 0.90" : "the worst tone from 1.25 of it up", ours.farDb, soxrHq.farDb);
        std::printf("      soxr of our stopband (%.1f bits%s, stopband from %.2f of Nyquist): %.0f dB, %.0f dB; its time / "
                    "ours = %.2fx (%.2fx)\n",
                    same.precision, same.precision <= kSoxrLeastBits ? ", soxr's least" : "", same.stopband_begin,
                    soxrSame.nearDb, soxrSame.farDb, turns.CpuRatio("soxr same", "ours"), turns.WallRatio("soxr same", "ours"));
    }

    return 0;
}
