// The reference video's two long jobs side by side with the ffmpeg command line, in one run:
// - the picture read's frame sampling: SampleVideoFrames at 10 pictures a second and 160 pixels wide
//   over a 1080p H.264 clip with 250-frame key-frame intervals (60 s by default), against
//   `ffmpeg -threads 1 -i clip -vf fps=10,scale=160:-1:flags=bilinear -f null -`, our decoder also on one
//   thread (target: 0.8 of ffmpeg's speed or more);
// - the reference audio: ExtractVideoRefAudio of a 10-minute AAC track against
//   `ffmpeg -i clip -vn -ac 2 -ar 48000 -f s16le -` into a pipe that discards it (target: within 1.3x).
// The clips are made with ffmpeg at the start of the run (outside the timing) and removed at the end.
// After the table, each pair is timed in turn, one call of each side a turn, round by round (TimeInTurn),
// and the ratios are of CPU time: the process's own and that of the ffmpeg (and shell) processes it
// waited for, which a wall-time ratio of runs sized apart left uncounted; the wall ratio is printed beside.
//
//   video_bench [--seconds=60] [--audio-minutes=10] [--rounds=N]

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "picture/VideoSampling.h"

namespace {

struct Fixture {
    std::string folder;
    std::string video;
    std::string audio;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool MakeFixture(Fixture& f, double videoSeconds, double audioMinutes)
{
    char pattern[] = "/tmp/qv-video-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    f.folder = pattern;
    f.video = f.folder + "/picture.mp4";
    f.audio = f.folder + "/sound.mp4";
    const std::string seconds = std::to_string(videoSeconds);
    const std::string audioSeconds = std::to_string(audioMinutes * 60.0);
    return Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=" + seconds +
               " -c:v libx264 -preset veryfast -g 250 -pix_fmt yuv420p '" + f.video + "'") &&
           Run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=64x36:r=1:d=" + audioSeconds +
               " -f lavfi -i \"sine=frequency=440:sample_rate=48000:d=" + audioSeconds +
               "\" -ac 2 -c:v libx264 -c:a aac -b:a 192k '" + f.audio + "'");
}

void FfmpegSampling(benchmark::State& state)
{
    const std::string command = "ffmpeg -nostdin -v error -threads 1 -i '" + TheFixture().video +
                                "' -vf fps=10,scale=160:-1:flags=bilinear -f null -";
    for (auto _ : state) {
        if (!Run(command)) {
            state.SkipWithError("ffmpeg failed (is it installed? scripts/setup)");
            break;
        }
    }
}

void NoFrame(int32_t, float, const uint8_t* rgba, int32_t, int32_t, void*) { benchmark::DoNotOptimize(rgba[0]); }

void Sampling(benchmark::State& state)
{
    VideoPlayer& player = GetVideoPlayer();
    bool loaded = false;
    {
        QuietStdout quiet;
        loaded = LoadVideo(player, TheFixture().video);
        WaitForVideoRefAudio();
    }
    if (!loaded) {
        state.SkipWithError("LoadVideo failed");
        return;
    }
    const auto expected = static_cast<int32_t>(player.durationSec * 10.0f);
    for (auto _ : state) {
        const int32_t made = SampleVideoFrames(player, 10.0f, 160, &NoFrame, nullptr, nullptr, nullptr);
        if (made != expected) {
            state.SkipWithError("SampleVideoFrames gave fewer pictures");
            break;
        }
    }
    CloseVideo(player);
}

void FfmpegAudio(benchmark::State& state)
{
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + TheFixture().audio + "' -vn -ac 2 -ar 48000 -f s16le - | cat > /dev/null";
    for (auto _ : state) {
        if (!Run(command)) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}

void Extraction(benchmark::State& state)
{
    for (auto _ : state) {
        {
            QuietStdout quiet;
            ExtractVideoRefAudio(TheFixture().audio);
        }
        if (!CurrentVideoRefAudio()) {
            state.SkipWithError("ExtractVideoRefAudio published nothing");
            break;
        }
        state.PauseTiming();
        PublishVideoRefAudio(nullptr);
        CollectRetiredVideoRefAudio();
        state.ResumeTiming();
    }
}

// One pair's line: the median CPU seconds of ffmpeg and of ours, and `top` over `bottom` in CPU time (the
// wall-time ratio in brackets) against `target` (the least when `atLeast`, else the most).
void PrintPair(const char* what, const TurnTimes& turns, const char* ffmpegName, const char* oursName,
               const char* top, const char* bottom, const char* ratioName, double target, bool atLeast)
{
    if (!turns.failed.empty()) {
        std::printf("  %s: %s failed\n", what, turns.failed.c_str());
        return;
    }
    const double ratio = turns.ProcessCpuRatio(top, bottom);
    const bool met = atLeast ? ratio >= target : ratio <= target;
    std::printf("  %s: %s %.3f s CPU, %s %.3f s CPU (medians); %s %.2f (%.2f) (target: %.1f or %s%s)\n", what,
                ffmpegName, turns.MedianProcessCpu("ffmpeg"), oursName, turns.MedianProcessCpu("ours"), ratioName,
                ratio, turns.WallRatio(top, bottom), target, atLeast ? "more" : "less", met ? "" : ", MISSED");
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 60);
    const double minutes = TakeNumberFlag(argc, argv, "--audio-minutes=", 10);
    const int rounds = RoundsOverCpus(static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", 3)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Both sides decode on one thread.
    SetVideoDecoderThreads(1);
    Fixture& fixture = TheFixture();
    const bool made = MakeFixture(fixture, seconds, minutes);
    if (!made) std::fprintf(stderr, "cannot make the clips with ffmpeg under /tmp\n");
    if (made) {
        std::printf("1080p H.264 clip of %.0f s (key frame every 250 frames), AAC track of %.1f min, in %s\n", seconds,
                    minutes, fixture.folder.c_str());
        const char* names[4] = {"sampling/ffmpeg fps=10 scale=160", "sampling/SampleVideoFrames",
                                "reference audio/ffmpeg s16le", "reference audio/ExtractVideoRefAudio"};
        benchmark::RegisterBenchmark(names[0], FfmpegSampling)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(names[1], Sampling)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(names[2], FfmpegAudio)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(names[3], Extraction)->Unit(benchmark::kMillisecond)->Iterations(1);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        std::printf("\n%d rounds, each timing one call of each side in turn and starting on the next CPU; each ratio "
                    "the mean of the middle half of the rounds' own ratios, of the CPU time of this process and of the "
                    "processes it waited for (wall time in brackets)\n",
                    rounds);
        VideoPlayer& player = GetVideoPlayer();
        bool loaded = false;
        {
            QuietStdout quiet;
            loaded = LoadVideo(player, fixture.video);
            WaitForVideoRefAudio();
        }
        if (loaded) {
            const auto expected = static_cast<int32_t>(player.durationSec * 10.0f);
            const std::string ffmpeg = "ffmpeg -nostdin -v error -threads 1 -i '" + fixture.video +
                                       "' -vf fps=10,scale=160:-1:flags=bilinear -f null -";
            const TurnTimes turns = TimeInTurn(
                {{"ffmpeg", [&ffmpeg] { return Run(ffmpeg); }, {}},
                 {"ours",
                  [&player, expected] {
                      return SampleVideoFrames(player, 10.0f, 160, &NoFrame, nullptr, nullptr, nullptr) == expected;
                  },
                  {}}},
                rounds);
            PrintPair("sampling", turns, "ffmpeg fps=10,scale=160", "SampleVideoFrames", "ffmpeg", "ours",
                      "speed as a share of ffmpeg's", 0.8, true);
            CloseVideo(player);
        } else {
            std::printf("  sampling: LoadVideo failed\n");
        }
        const std::string ffmpegAudio =
            "ffmpeg -nostdin -v error -i '" + fixture.audio + "' -vn -ac 2 -ar 48000 -f s16le - | cat > /dev/null";
        const TurnTimes audio = TimeInTurn(
            {{"ffmpeg", [&ffmpegAudio] { return Run(ffmpegAudio); }, {}},
             {"ours",
              [&fixture] {
                  QuietStdout quiet;
                  ExtractVideoRefAudio(fixture.audio);
                  return CurrentVideoRefAudio() != nullptr;
              },
              [] {
                  PublishVideoRefAudio(nullptr);
                  CollectRetiredVideoRefAudio();
              }}},
            rounds);
        PrintPair("reference audio", audio, "ffmpeg -f s16le", "ExtractVideoRefAudio", "ours", "ffmpeg",
                  "time against ffmpeg's", 1.3, false);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return made ? 0 : 1;
}
