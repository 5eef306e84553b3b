// The picture read side by side with the ffmpeg command line, in one run:
// - the whole read as the Trace tab starts it (sampling at 10 pictures a second, 160 pixels wide, the
//   per-frame features, the detection and the two dumps) over a 1080p H.264 clip with 250-frame key-frame
//   intervals (60 s by default), against `ffmpeg -threads 1 -i clip -vf fps=10,scale=160:-1:flags=bilinear
//   -f null -`, our decoder also on one thread (target: 0.7 of ffmpeg's speed or more);
// - the detection and the dumps alone on synthetic frames (72,000 by default: two hours), as a share of
//   the time the read spends sampling and measuring two hours at the rate measured on the clip (target:
//   under 5 %).
// The clip is made with ffmpeg at the start of the run (outside the timing) and removed at the end.
//
//   picture_read_bench [--seconds=60] [--frames=72000]

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "model/Project.h"
#include "picture/PictureRead.h"
#include "picture/TraceDetection.h"
#include "picture/TraceDumps.h"
#include "picture/TraceFeatures.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoSampling.h"

namespace {

struct Fixture {
    std::string folder;
    std::string video;
    int32_t frames = 72000;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool MakeFixture(Fixture& f, double seconds) {
    char pattern[] = "/tmp/qv-picture-read-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    f.folder = pattern;
    f.video = f.folder + "/picture.mp4";
    return Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds) +
               " -c:v libx264 -preset veryfast -g 250 -pix_fmt yuv420p '" + f.video + "'");
}

bool LoadClip(VideoPlayer& player) {
    QuietStdout quiet;
    const bool loaded = LoadVideo(player, TheFixture().video);
    WaitForVideoRefAudio();
    return loaded;
}

void FfmpegSampling(benchmark::State& state) {
    const std::string command = "ffmpeg -nostdin -v error -threads 1 -i '" + TheFixture().video +
                                "' -vf fps=10,scale=160:-1:flags=bilinear -f null -";
    for (auto _ : state) {
        if (!Run(command)) {
            state.SkipWithError("ffmpeg failed (is it installed? scripts/setup)");
            break;
        }
    }
}

// The whole read on the worker slot, from the start sequence to the cleared running flag.
void WholeRead(benchmark::State& state) {
    AppState& app = GetAppState();
    VideoPlayer& player = GetVideoPlayer();
    if (!LoadClip(player)) {
        state.SkipWithError("LoadVideo failed");
        return;
    }
    app.videoPath = TheFixture().video;
    const auto expected = static_cast<int32_t>(player.durationSec * kPictureReadRate);
    for (auto _ : state) {
        if (!StartPictureRead(app, player, GetProject())) {
            state.SkipWithError("the read did not start");
            break;
        }
        while (app.pictureReadRunning.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        JoinWorkerThread(app);
        if (!app.traceResult.valid || app.traceResult.numFrames != expected) {
            state.SkipWithError("the read analysed fewer pictures");
            break;
        }
        state.PauseTiming();
        CancelPictureRead(app);
        state.ResumeTiming();
    }
    CloseVideo(player);
    app.videoPath.clear();
}

// Sampling with the per-frame features only: the rate the detection's share is measured against.
double gSamplingSecondsPerVideoSecond = 0.0;

void SamplingAndFeatures(benchmark::State& state) {
    AppState& app = GetAppState();
    VideoPlayer& player = GetVideoPlayer();
    if (!LoadClip(player)) {
        state.SkipWithError("LoadVideo failed");
        return;
    }
    PictureReader reader = PictureReaderOf(app);
    PictureReadContext context{&app, &reader};
    for (auto _ : state) {
        state.PauseTiming();
        ResetTraceResult(app.traceResult);
        app.traceResult.analysisFps = kPictureReadRate;
        app.traceResult.frames.assign(static_cast<size_t>(2 + player.durationSec * kPictureReadRate), TraceFrame{});
        app.pictureReadFrames.store(0);
        ClearTracePreviousFrame(app.pictureReadPrevious);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        SampleVideoFrames(player, kPictureReadRate, kPictureReadWidth, &PictureReadFrameCallback, &context, nullptr, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gSamplingSecondsPerVideoSecond = seconds / std::max(0.1f, player.durationSec);
    }
    CloseVideo(player);
}

// Frames that look like a film: slow light and motion with noise, a cut every ~8 s, hits now and then.
TraceResult SyntheticFrames(int32_t count) {
    TraceResult r;
    r.analysisFps = kPictureReadRate;
    r.durationSec = static_cast<float>(count) / kPictureReadRate;
    r.frames.resize(static_cast<size_t>(count));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int32_t i = 0; i < count; ++i) {
        TraceFrame& f = r.frames[static_cast<size_t>(i)];
        const float t = static_cast<float>(i) / kPictureReadRate;
        f.time = t;
        f.brightness = 0.4f + 0.2f * std::sin(0.05f * t) + 0.02f * unit(rng);
        f.motion = 0.05f + 0.04f * std::sin(0.3f * t) * std::sin(0.3f * t) + 0.02f * unit(rng);
        f.localMotionPeak = f.motion * (1.0f + unit(rng));
        f.foregroundMass = unit(rng);
        f.histogramDiff = 0.02f * unit(rng);
        if (i % 83 == 0) f.histogramDiff = 0.6f;
        if (i % 37 == 0) f.motion += 0.3f * unit(rng);
    }
    for (int32_t i = 1; i < count; ++i) {
        r.frames[static_cast<size_t>(i)].brightnessDelta =
            r.frames[static_cast<size_t>(i)].brightness - r.frames[static_cast<size_t>(i - 1)].brightness;
    }
    return r;
}

double gDetectionSeconds = 0.0;

void DetectionAndDumps(benchmark::State& state) {
    const TraceResult synthetic = SyntheticFrames(TheFixture().frames);
    std::atomic<int32_t> analysed{0};
    TraceResult result;
    TraceModel model;
    TracePreviousFrame previous;
    std::mutex mutex;
    PictureReader reader{analysed, result, model, previous, mutex, nullptr};
    const std::string base = TheFixture().folder + "/synthetic_trace";
    for (auto _ : state) {
        state.PauseTiming();
        result = synthetic;
        analysed.store(TheFixture().frames);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        DetectTraceEvents(reader, TraceReadParams{});
        if (!WriteTraceDumps(base, result, TraceReadParams{}, TraceDumpMeta{})) {
            state.SkipWithError("the dumps could not be written");
            break;
        }
        gDetectionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["events"] = static_cast<double>(result.events.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 60);
    Fixture& fixture = TheFixture();
    fixture.frames = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--frames=", 72000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    SetVideoDecoderThreads(1);  // both sides decode on one thread
    const bool made = MakeFixture(fixture, seconds);
    if (!made) std::fprintf(stderr, "cannot make the clip with ffmpeg under /tmp\n");
    if (made) {
        std::printf("1080p H.264 clip of %.0f s (key frame every 250 frames) in %s; %d synthetic frames\n", seconds,
                    fixture.folder.c_str(), fixture.frames);
        const char* names[4] = {"read/ffmpeg fps=10 scale=160", "read/whole picture read",
                                "read/sampling and features", "detection and dumps/synthetic frames"};
        benchmark::RegisterBenchmark(names[0], FfmpegSampling)->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark(names[1], WholeRead)->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark(names[2], SamplingAndFeatures)->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark(names[3], DetectionAndDumps)->Unit(benchmark::kMillisecond)->Iterations(2);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        const double ffmpeg = reporter.Seconds(names[0]);
        const double whole = reporter.Seconds(names[1]);
        const double detection = reporter.Seconds(names[3]);
        std::printf("\n");
        if (ffmpeg > 0.0 && whole > 0.0) {
            std::printf("  ffmpeg fps=10,scale=160      %8.3f s\n", ffmpeg);
            std::printf("  whole picture read           %8.3f s   speed as a share of ffmpeg's %.2f (target: 0.7 or more)\n",
                        whole, ffmpeg / whole);
        }
        if (detection > 0.0 && gSamplingSecondsPerVideoSecond > 0.0) {
            const double videoSeconds = fixture.frames / static_cast<double>(kPictureReadRate);
            const double sampling = gSamplingSecondsPerVideoSecond * videoSeconds;
            std::printf("  sampling %6.0f s of video   %8.3f s   (at the rate measured on the clip)\n", videoSeconds, sampling);
            std::printf("  detection and dumps          %8.3f s   share of the sampling %.2f %% (target: under 5 %%)\n",
                        detection, 100.0 * detection / sampling);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return made ? 0 : 1;
}
