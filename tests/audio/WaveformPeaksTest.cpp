// Waveform summaries: bin counts and widths, what each bin holds, the cache's once-per-path reading, and a
// stereo file made by sox whose peak and RMS the bins must reproduce.

#include "audio/WaveformPeaks.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "audio/SoundFileReader.h"
#include "model/BackgroundRelease.h"
#include "support/ReadFaults.h"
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

// ---- a failing disk -------------------------------------------------------------------------------------

// Two seconds of 16-bit stereo: 400 bins of 240 frames, every bin's peak and RMS its own (a level that
// steps from bin to bin under a pattern that differs on every frame and channel).
constexpr int64_t kDiskFrames = 96000;
constexpr int64_t kDiskDataBytes = kDiskFrames * 2 * 2;

std::string WriteDiskFile(const TempDir& dir, const std::string& name) {
    SoundSpec spec;
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    spec.channels = 2;
    spec.frames = kDiskFrames;
    const std::string path = dir / name;
    const bool ok = WriteSound(path, spec, [](int64_t frame, int channel) {
        const float level = 0.1f + 0.002f * static_cast<float>(frame / 240 % 400);
        const int64_t pattern = (frame * 7 + channel * 3001) % 4001 - 2000;
        return std::round(level * static_cast<float>(pattern) * 16.0f) / 32768.0f;
    });
    return ok ? path : std::string();
}

int64_t FileBytes(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

void ExpectSameSummary(const WaveformPeaks& got, const WaveformPeaks& want, const std::string& what) {
    EXPECT_EQ(got.duration, want.duration) << what;
    EXPECT_EQ(got.sampleRate, want.sampleRate) << what;
    EXPECT_EQ(got.peaks, want.peaks) << what;
    EXPECT_EQ(got.rms, want.rms) << what;
}

// A disk that fails part-way through the file leaves no summary, however much came before the error, so
// the timeline draws none and the next load reads the file again; the status says why.
TEST_F(WaveformPeaksTest, AReadThatFailsPartWayLeavesNoSummary) {
    const std::string plain = WriteDiskFile(dir, "plain.wav");
    ASSERT_FALSE(plain.empty());
    const auto whole = Load(plain);
    ASSERT_NE(whole, nullptr);
    struct Fault {
        const char* name;
        int64_t fromEnd;  // the first byte that fails, counted back from the end of the file
    };
    const std::vector<Fault> faults = {
        {"just past the header", kDiskDataBytes - 6},
        {"near the middle", kDiskDataBytes / 2 + 1},
        {"on the last byte", 1},
    };
    int file = 0;
    for (const Fault& fault : faults) {
        const std::string path = WriteDiskFile(dir, "failing" + std::to_string(file++) + ".wav");
        ASSERT_FALSE(path.empty());
        {
            ReadFaultScope scope;
            FailReadsAt(path, FileBytes(path) - fault.fromEnd);
            LoadWaveformPeaks(path.c_str());
            EXPECT_GT(FailedReadCount(), 0) << fault.name;
            EXPECT_FALSE(FindWaveformPeaks(path)) << fault.name << ": a summary of what came before the error";
            EXPECT_EQ(SoundFileReadStatus(), "Sound file could not be read: Input/output error") << fault.name;
        }
        // The disk is back: the file is summarised whole.
        const auto again = Load(path);
        ASSERT_NE(again, nullptr) << fault.name;
        ExpectSameSummary(*again, *whole, fault.name);
        EXPECT_EQ(SoundFileReadStatus(), "") << fault.name;
    }
}

// Reads that come a few bytes at a time without an error give the whole summary, and a file cut short
// (no read error) the summary of what it holds.
TEST_F(WaveformPeaksTest, ShortReadsWithoutAnErrorAreNoFailure) {
    const std::string plain = WriteDiskFile(dir, "plain.wav");
    ASSERT_FALSE(plain.empty());
    const auto whole = Load(plain);
    ASSERT_NE(whole, nullptr);
    int file = 0;
    for (const size_t bytes : {size_t{3}, size_t{7}, size_t{4096 + 3}}) {
        const std::string path = WriteDiskFile(dir, "chopped" + std::to_string(file++) + ".wav");
        ASSERT_FALSE(path.empty());
        ReadFaultScope scope;
        ChopReads(path, bytes);
        const auto summary = Load(path);
        ASSERT_NE(summary, nullptr) << bytes << " bytes a read";
        ExpectSameSummary(*summary, *whole, std::to_string(bytes) + " bytes a read");
        EXPECT_EQ(SoundFileReadStatus(), "");
    }

    // libsndfile counts the frames of a cut WAV file from its size: one second, 200 bins of the same frames.
    const std::string cut = WriteDiskFile(dir, "cut.wav");
    ASSERT_FALSE(cut.empty());
    std::filesystem::resize_file(cut, FileBytes(cut) - kDiskDataBytes / 2);
    const auto summary = Load(cut);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(SoundFileReadStatus(), "");
    EXPECT_EQ(summary->duration, 1.0f);
    ASSERT_EQ(summary->peaks.size(), 200u);
    EXPECT_EQ(summary->peaks, std::vector<float>(whole->peaks.begin(), whole->peaks.begin() + 200));
    EXPECT_EQ(summary->rms, std::vector<float>(whole->rms.begin(), whole->rms.begin() + 200));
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
