// Waveform summaries: bin counts and widths, what each bin holds, the cache's once-per-path reading, and a
// stereo file made by sox whose peak and RMS the bins must reproduce.

#include "audio/WaveformPeaks.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "model/BackgroundRelease.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/FreedOn.h"
#include "tests/support/TempDir.h"

namespace {

using sound_fixtures::RunCommand;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

class WaveformPeaksTest : public testing::Test {
protected:
    void SetUp() override { ClearWaveformPeakCache(); }
    void TearDown() override { ClearWaveformPeakCache(); }
    TempDir dir;
};

std::shared_ptr<const WaveformPeaks> Load(const std::string& path) {
    LoadWaveformPeaks(path.c_str());
    return FindWaveformPeaks(path);
}

// ---- bins -----------------------------------------------------------------------------------------------

struct BinCase {
    const char* name;
    int rate;
    int64_t frames;
    int32_t bins;
    int64_t framesPerBin;
};

class WaveformBins : public WaveformPeaksTest, public testing::WithParamInterface<BinCase> {};

// Bin b holds a level of its own and one spike at a frame of its own, so each bin's peak and RMS are
// known, and a bin that read the wrong frames shows it.
float BinLevel(int64_t bin) { return 0.001f * static_cast<float>(bin % 97 + 1); }
float BinSpike(int64_t bin) { return (bin % 2 ? -1.0f : 1.0f) * (0.3f + 0.1f * static_cast<float>(bin % 6)); }

TEST_P(WaveformBins, HoldEachBinsPeakAndRms) {
    const BinCase& c = GetParam();
    const int64_t perBin = c.framesPerBin;
    auto sample = [perBin](int64_t frame, int) {
        const int64_t bin = frame / perBin;
        return frame == bin * perBin + bin % perBin ? BinSpike(bin) : BinLevel(bin);
    };
    const std::string path = dir / (std::string(c.name) + ".wav");
    SoundSpec spec;
    spec.rate = c.rate;
    spec.frames = c.frames;
    ASSERT_TRUE(WriteSound(path, spec, sample));

    const auto summary = Load(path);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->sampleRate, c.rate);
    EXPECT_FLOAT_EQ(summary->duration, static_cast<float>(c.frames) / static_cast<float>(c.rate));
    ASSERT_EQ(summary->peaks.size(), static_cast<size_t>(c.bins));
    ASSERT_EQ(summary->rms.size(), static_cast<size_t>(c.bins));
    for (int64_t b = 0; b < c.bins; ++b) {
        const auto i = static_cast<size_t>(b);
        const double level = BinLevel(b);
        const double spike = BinSpike(b);
        const double rms = std::sqrt(((perBin - 1) * level * level + spike * spike) / static_cast<double>(perBin));
        ASSERT_EQ(summary->peaks[i], std::fabs(BinSpike(b))) << "bin " << b;
        ASSERT_NEAR(summary->rms[i], rms, rms * 1e-5) << "bin " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WaveformBins,
                         testing::Values(BinCase{"tenSeconds", 48000, 480000, 2000, 240},
                                         BinCase{"tenthOfASecond", 48000, 4800, 64, 75},
                                         // 12.5 ms bins: 100 frames at 8 kHz.
                                         BinCase{"twoHundredSeconds", 8000, 1600000, 16000, 100},
                                         BinCase{"oneMinuteAt44k", 44100, 2646000, 12000, 220}),
                         [](const testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST(WaveformBinCount, IsTwoHundredASecondBetweenItsLimits) {
    EXPECT_EQ(WaveformBinCount(10.0f), 2000);
    EXPECT_EQ(WaveformBinCount(0.1f), 64);
    EXPECT_EQ(WaveformBinCount(0.0f), 64);
    EXPECT_EQ(WaveformBinCount(NAN), 64);
    EXPECT_EQ(WaveformBinCount(1.2345f), 246);
    EXPECT_EQ(WaveformBinCount(80.0f), 16000);
    EXPECT_EQ(WaveformBinCount(7200.0f), 16000);
    EXPECT_EQ(WaveformBinCount(1e30f), 16000);
}

TEST_F(WaveformPeaksTest, FortyFramesFillFortyOneFrameBins) {
    const std::string path = dir / "forty.wav";
    SoundSpec spec;
    spec.frames = 40;
    auto sample = [](int64_t frame, int) { return (frame % 3 == 0 ? -0.01f : 0.01f) * static_cast<float>(frame + 1); };
    ASSERT_TRUE(WriteSound(path, spec, sample));
    const auto summary = Load(path);
    ASSERT_NE(summary, nullptr);
    ASSERT_EQ(summary->peaks.size(), 64u);
    for (size_t b = 0; b < 64; ++b) {
        const float want = b < 40 ? std::fabs(sample(static_cast<int64_t>(b), 0)) : 0.0f;
        EXPECT_FLOAT_EQ(summary->peaks[b], want) << b;
        EXPECT_FLOAT_EQ(summary->rms[b], want) << b;
    }
}

TEST_F(WaveformPeaksTest, FramesPastTheLastWholeBinAreNotSummarised) {
    // 10 s and 100 frames: 2000 bins of 240 frames; the last 100 frames hold a full-scale burst.
    const std::string path = dir / "tail.wav";
    SoundSpec spec;
    spec.frames = 480100;
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t frame, int) { return frame >= 480000 ? 1.0f : 0.25f; }));
    const auto summary = Load(path);
    ASSERT_NE(summary, nullptr);
    ASSERT_EQ(summary->peaks.size(), 2000u);
    for (float peak : summary->peaks) ASSERT_EQ(peak, 0.25f);
}

TEST_F(WaveformPeaksTest, ABinTakesTheLargestMagnitudeOfEveryChannel) {
    const std::string path = dir / "stereo.wav";
    SoundSpec spec;
    spec.channels = 2;
    spec.frames = 480000;
    // Bin 7 (frames 1680..1919): left peaks at 0.5, right at -0.9; elsewhere both at ±0.1.
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t frame, int channel) {
        if (frame == 1700) return channel == 0 ? 0.5f : 0.0f;
        if (frame == 1800) return channel == 1 ? -0.9f : 0.0f;
        return channel == 0 ? 0.1f : -0.1f;
    }));
    const auto summary = Load(path);
    ASSERT_NE(summary, nullptr);
    EXPECT_FLOAT_EQ(summary->peaks[7], 0.9f);
    EXPECT_FLOAT_EQ(summary->peaks[6], 0.1f);
    EXPECT_FLOAT_EQ(summary->peaks[8], 0.1f);
    // The RMS is over the 480 samples of both channels.
    const double rms7 = std::sqrt((476 * 0.01 + 0.25 + 0.81) / 480.0);
    EXPECT_NEAR(summary->rms[7], rms7, 1e-6);
    EXPECT_NEAR(summary->rms[6], 0.1, 1e-6);
}

// ---- the cache ------------------------------------------------------------------------------------------

TEST_F(WaveformPeaksTest, ASecondLoadDoesNotReadTheFileAgain) {
    const std::string path = dir / "once.wav";
    SoundSpec spec;
    spec.frames = 48000;
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t, int) { return 0.5f; }));
    const auto first = Load(path);
    ASSERT_NE(first, nullptr);
    // A changed file and a file that can no longer be opened both keep the first summary.
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t, int) { return 0.125f; }));
    EXPECT_EQ(Load(path), first);
    const std::string moved = dir / "moved.wav";
    std::filesystem::rename(path, moved);
    EXPECT_EQ(Load(path), first);
    EXPECT_EQ(first->peaks[0], 0.5f);
    EXPECT_EQ(GetWaveformPeakCache().Size(), 1u);

    // Emptied, the next load reads the current file.
    std::filesystem::rename(moved, path);
    ClearWaveformPeakCache();
    EXPECT_EQ(FindWaveformPeaks(path), nullptr);
    const auto fresh = Load(path);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->peaks[0], 0.125f);
    EXPECT_EQ(first->peaks[0], 0.5f);  // a summary held by a drawer outlives the clear
}

// Emptying the summaries (a project opened) leaves none at once; those only the cache held are freed
// beside the caller, one the timeline still holds when it lets it go, and a path is summarised afresh.
TEST_F(WaveformPeaksTest, ClearEmptiesAtOnceAndFreesBesideTheCaller) {
    const std::string path = dir / "clip.wav";
    SoundSpec spec;
    spec.frames = 4800;
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t, int) { return 0.5f; }));
    WaveformPeakCache& cache = GetWaveformPeakCache();
    auto alone = std::make_shared<FreedOn>();
    auto drawn = std::make_shared<FreedOn>();
    WaveformPeaks peaks;
    peaks.peaks.assign(64, 0.5f);
    cache.Insert("alone", NotedWhereFreed(peaks, alone));
    cache.Insert("drawn", NotedWhereFreed(peaks, drawn));
    std::shared_ptr<const WaveformPeaks> timeline = FindWaveformPeaks("drawn");
    ASSERT_NE(Load(path), nullptr);

    ClearWaveformPeakCache();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(FindWaveformPeaks(path), nullptr);
    WaitForBackgroundReleases();
    EXPECT_TRUE(alone->Freed());
    EXPECT_FALSE(alone->FreedOnThisThread());
    EXPECT_FALSE(drawn->Freed());
    EXPECT_EQ(timeline->peaks[63], 0.5f);
    timeline.reset();
    EXPECT_TRUE(drawn->Freed());

    const std::shared_ptr<const WaveformPeaks> again = Load(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(WaveformPeaksTest, UnreadablePathsAreNotCachedAndAreTriedAgain) {
    const std::string missing = dir / "later.wav";
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = dir / "text.wav";
    { std::FILE* f = std::fopen(text.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("not a sound", f); std::fclose(f); }
    LoadWaveformPeaks(nullptr);
    LoadWaveformPeaks("");
    for (const std::string& path : {missing, fifo, text, static_cast<std::string>(dir)}) {
        LoadWaveformPeaks(path.c_str());  // a FIFO is refused without waiting for a writer
        EXPECT_EQ(FindWaveformPeaks(path), nullptr) << path;
    }
    EXPECT_EQ(GetWaveformPeakCache().Size(), 0u);
    SoundSpec spec;
    spec.frames = 480;
    ASSERT_TRUE(WriteSound(missing, spec, [](int64_t, int) { return 0.5f; }));
    EXPECT_NE(Load(missing), nullptr);
}

// ---- a file made by sox ------------------------------------------------------------------------------------

// The "Overall" column of one row of `sox file -n stats`.
double StatsRow(const std::string& stats, const std::string& row) {
    const std::regex pattern(row + R"(\s+(-?[0-9.]+))");
    std::smatch match;
    if (!std::regex_search(stats, match, pattern)) {
        ADD_FAILURE() << "no \"" << row << "\" in:\n" << stats;
        return NAN;
    }
    return std::stod(match[1].str());
}

TEST_F(WaveformPeaksTest, SoxStatsAgreeWithTheBins) {
    ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox is missing (scripts/setup installs it)";
    const std::string path = dir / "sox.wav";
    // Left a swept tone under a tremolo, right pink noise; 24-bit.
    const std::string made =
        RunCommand("sox -n -r 48000 -c 2 -b 24 '" + path + "' synth 10 sine 200-2000 pinknoise tremolo 3 60 gain -3");
    ASSERT_TRUE(std::filesystem::exists(path)) << made;
    const std::string stats = RunCommand("sox '" + path + "' -n stats");
    const double soxPeak = StatsRow(stats, "Pk lev dB");
    const double soxRms = StatsRow(stats, "RMS lev dB");

    const auto summary = Load(path);
    ASSERT_NE(summary, nullptr);
    ASSERT_EQ(summary->peaks.size(), 2000u);
    double peak = 0.0;
    double meanSquare = 0.0;
    for (size_t b = 0; b < 2000; ++b) {
        peak = std::max(peak, static_cast<double>(summary->peaks[b]));
        meanSquare += static_cast<double>(summary->rms[b]) * summary->rms[b];  // equal bins of 240 frames
    }
    meanSquare /= 2000.0;
    EXPECT_NEAR(20.0 * std::log10(peak), soxPeak, 0.01) << stats;
    EXPECT_NEAR(10.0 * std::log10(meanSquare), soxRms, 0.01) << stats;
}

}  // namespace
