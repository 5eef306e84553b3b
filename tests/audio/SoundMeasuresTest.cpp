#include "audio/SoundMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "audio/SoundFileReader.h"
#include "support/ReadFaults.h"
#include "tests/audio/SoundFixtures.h"

// Every fixture is written by the test from a function of (frame, channel); expected values are derived
// from the signal's construction (tone levels, step and burst times), not copied from a run.

namespace {

using sound_fixtures::SampleFunction;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

LibraryFile FileAt(const std::string& path, float duration = 0.0f) {
    LibraryFile file;
    file.path = path;
    file.duration = duration;
    return file;
}

// A sine of `amplitude` at `hz` while `on(t)` holds (t in seconds), silence elsewhere.
float Tone(int64_t frame, double hz, double amplitude, int rate = kRate) {
    return static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(frame) / rate));
}

std::string Write(const TempDir& dir, const std::string& name, int channels, double seconds, const SampleFunction& f,
                  int rate = kRate) {
    SoundSpec spec;
    spec.rate = rate;
    spec.channels = channels;
    spec.frames = static_cast<int64_t>(std::llround(seconds * rate));
    const std::string path = dir / name;
    EXPECT_TRUE(WriteSound(path, spec, f));
    return path;
}

class SoundMeasuresTest : public ::testing::Test {
protected:
    void SetUp() override { ClearSegmentMeasureCache(); }
    void TearDown() override { ClearSegmentMeasureCache(); }
    TempDir dir;
};

// ---- FindSoundSegments -------------------------------------------------------------------------------------------

TEST_F(SoundMeasuresTest, SoundWithoutGapsIsOneSegmentOverTheWholeRecordDuration) {
    // A 0.5-amplitude sine scaled to a peak of 1 has a mean square of 0.5 in every analysis frame.
    const std::string path = Write(dir, "tone.wav", 2, 1.5, [](int64_t g, int) { return Tone(g, 440.0, 0.5); });
    const float duration = 1.5f;
    const std::vector<SoundSegment> segments = FindSoundSegments(FileAt(path, duration), duration, 0.05f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0].start, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].end, duration);
    EXPECT_NEAR(segments[0].peak, 0.5f, 0.01f);
}

struct BurstCase {
    const char* name;
    std::vector<std::pair<double, double>> bursts;  // seconds on, seconds off
    double seconds;
    float minLength;
    std::vector<std::pair<double, double>> expected;  // segments the bursts must give
};

TEST_F(SoundMeasuresTest, BurstsSeparatedBySilenceGiveOneSegmentEach) {
    const std::vector<BurstCase> cases = {
        {"two hits 0.3 s apart", {{0.1, 0.4}, {0.7, 1.0}}, 1.2, 0.05f, {{0.1, 0.4}, {0.7, 1.0}}},
        {"three hits, last to the end", {{0.0, 0.2}, {0.5, 0.6}, {0.9, 1.3}}, 1.3, 0.05f,
         {{0.0, 0.2}, {0.5, 0.6}, {0.9, 1.3}}},
        // A 10 ms click is shorter than minLength: only the long sound counts.
        {"click shorter than minLength", {{0.1, 0.11}, {0.5, 0.9}}, 1.0, 0.05f, {{0.5, 0.9}}},
        {"click kept with a short minLength", {{0.1, 0.13}, {0.5, 0.9}}, 1.0, 0.01f, {{0.1, 0.13}, {0.5, 0.9}}},
    };
    // One analysis frame is 1024 samples, one hop 512: a segment starts up to a frame early (the first
    // frame that overlaps the sound) and ends up to a frame late.
    const double frame = 1024.0 / kRate;
    const double hop = 512.0 / kRate;
    for (size_t i = 0; i < cases.size(); ++i) {
        const BurstCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto bursts = c.bursts;
        const std::string path = Write(dir, "bursts" + std::to_string(i) + ".wav", 1, c.seconds, [bursts](int64_t g, int) {
            const double t = static_cast<double>(g) / kRate;
            for (const auto& [on, off] : bursts) {
                if (t >= on && t < off) return Tone(g, 300.0, 0.8);
            }
            return 0.0f;
        });
        const float duration = static_cast<float>(c.seconds);
        const std::vector<SoundSegment> segments = FindSoundSegments(FileAt(path, duration), duration, c.minLength);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (size_t s = 0; s < segments.size(); ++s) {
            EXPECT_GE(segments[s].start, c.expected[s].first - frame - 1e-4);
            EXPECT_LE(segments[s].start, c.expected[s].first + hop + 1e-4);
            EXPECT_GE(segments[s].end, c.expected[s].second - hop - 1e-4);
            EXPECT_LE(segments[s].end, c.expected[s].second + frame + 1e-4);
            EXPECT_NEAR(segments[s].peak, 0.5f, 0.02f);  // full-scale sine after scaling
            EXPECT_LT(segments[s].start, segments[s].end);
        }
    }
}

TEST_F(SoundMeasuresTest, DigitalSilenceGivesNoSegmentsAndNoCacheEntry) {
    const std::string path = Write(dir, "silence.wav", 2, 1.0, [](int64_t, int) { return 0.0f; });
    EXPECT_TRUE(FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f).empty());
    std::vector<SoundSegment> cached;
    EXPECT_FALSE(GetSegmentMeasureCache().LookupSegments(path, cached));
    EXPECT_EQ(GetSegmentMeasureCache().SegmentEntryCount(), 0u);

    // Not remembered as a failure: once the file holds sound, the next call measures it.
    Write(dir, "silence.wav", 2, 1.0, [](int64_t g, int) { return Tone(g, 200.0, 0.3); });
    EXPECT_EQ(FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f).size(), 1u);
    EXPECT_TRUE(GetSegmentMeasureCache().LookupSegments(path, cached));
}

TEST_F(SoundMeasuresTest, OppositePolarityChannelsAreSilenceToSegmentsButNotToTheEnvelope) {
    const std::string path =
        Write(dir, "polarity.wav", 2, 1.0, [](int64_t g, int c) { return (c == 0 ? 1.0f : -1.0f) * Tone(g, 500.0, 0.6); });
    EXPECT_TRUE(FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f).empty());
    const std::vector<float> envelope = FileEnvelope(FileAt(path, 1.0f), 20.0f);
    ASSERT_EQ(envelope.size(), 20u);
    // Mean absolute channel value = |0.6 sin|: RMS 0.6 / √2.
    for (const float v : envelope) EXPECT_NEAR(v, 0.6 / std::sqrt(2.0), 0.005);
}

TEST_F(SoundMeasuresTest, QuietSoundIsFoundByLoweringTheThreshold) {
    // A full-scale click sets the scale; the tone around it lies 82 dB down (energy 3.5e-9 after scaling,
    // between the 12th and 13th thresholds), and must still come out as the segment it is, not the whole
    // file.
    const std::string path = Write(dir, "quiet.wav", 1, 1.0, [](int64_t g, int) {
        const double t = static_cast<double>(g) / kRate;
        if (g == kRate * 4 / 10) return 1.0f;
        return t >= 0.2 && t < 0.6 ? Tone(g, 250.0, 8.4e-5) : 0.0f;
    });
    const std::vector<SoundSegment> segments = FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].start, 0.2, 1024.0 / kRate + 1e-4);
    EXPECT_NEAR(segments[0].end, 0.6, 1024.0 / kRate + 1e-4);
    EXPECT_GT(segments[0].peak, 1e-4f);  // the click's frame: 1/1024 of the scaled click's square
}

TEST_F(SoundMeasuresTest, SoundShorterThanMinLengthAtEveryThresholdGivesTheWholeFile) {
    // One 2 ms click in silence: no run of 0.05 s exists at any threshold.
    const std::string path = Write(dir, "click.wav", 1, 1.0, [](int64_t g, int) {
        return g >= 24000 && g < 24096 ? Tone(g, 1000.0, 0.9) : 0.0f;
    });
    const std::vector<SoundSegment> segments = FindSoundSegments(FileAt(path, 0.99f), 0.99f, 0.05f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0].start, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].end, 0.99f);
    EXPECT_GT(segments[0].peak, 0.0f);
    EXPECT_LT(segments[0].peak, 0.1f);  // 96 loud samples of a 1024-sample frame
}

// The energies computed from a whole mono copy of the signal, the straightforward way: the streamed
// measure must give the same largest energy, whatever the length of the file against the 512-sample hop.
double WholeCopyLargestEnergy(int64_t frames, int channels, const SampleFunction& f) {
    std::vector<float> mono(static_cast<size_t>(frames));
    float peak = 0.0f;
    for (int64_t g = 0; g < frames; ++g) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += f(g, c);
        mono[static_cast<size_t>(g)] = sum / static_cast<float>(channels);
        peak = std::max(peak, std::fabs(mono[static_cast<size_t>(g)]));
    }
    for (float& v : mono) v /= peak;
    const int64_t count = std::max<int64_t>(1, (frames - 1024) / 512);
    double largest = 0.0;
    for (int64_t k = 0; k < count; ++k) {
        const int64_t length = std::min<int64_t>(1024, frames - 512 * k);
        double sum = 0.0;
        for (int64_t i = 0; i < length; ++i) sum += static_cast<double>(mono[static_cast<size_t>(512 * k + i)]) * mono[static_cast<size_t>(512 * k + i)];
        largest = std::max(largest, sum / static_cast<double>(length));
    }
    return largest;
}

TEST_F(SoundMeasuresTest, StreamedEnergiesMatchAWholeCopyAtEveryLength) {
    struct Case {
        int64_t frames;
        int channels;
    };
    // Below one frame, between one frame and one frame plus a hop, hop-aligned, and ragged.
    const std::vector<Case> cases = {{300, 1}, {700, 3}, {1300, 2}, {1536, 1}, {4096, 2}, {48000 + 123, 3}, {20000, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " channels");
        // A decaying chirp with a different level per channel, so that no frame is like another.
        const SampleFunction f = [frames = c.frames](int64_t g, int ch) {
            const double t = static_cast<double>(g) / static_cast<double>(frames);
            return static_cast<float>((0.3 + 0.1 * ch) * std::exp(-3.0 * t) * std::sin(0.01 * g + 0.00002 * g * g));
        };
        SoundSpec spec;
        spec.channels = c.channels;
        spec.frames = c.frames;
        const std::string path = dir / ("len" + std::to_string(c.frames) + ".wav");
        ASSERT_TRUE(WriteSound(path, spec, f));
        const float duration = static_cast<float>(c.frames) / kRate;
        const std::vector<SoundSegment> segments = FindSoundSegments(FileAt(path, duration), duration, 0.0f);
        ASSERT_FALSE(segments.empty());
        float largest = 0.0f;
        for (const SoundSegment& s : segments) largest = std::max(largest, s.peak);
        const double expected = WholeCopyLargestEnergy(c.frames, c.channels, f);
        EXPECT_NEAR(largest, expected, 1e-5 * expected);
    }
}

TEST_F(SoundMeasuresTest, SegmentsAreCachedPerPathUntilCleared) {
    const std::string path = Write(dir, "cached.wav", 1, 1.0, [](int64_t g, int) { return Tone(g, 330.0, 0.5); });
    const std::string other = Write(dir, "other.wav", 1, 1.0, [](int64_t g, int) {
        return g < kRate / 2 ? Tone(g, 330.0, 0.5) : 0.0f;
    });
    const std::vector<SoundSegment> first = FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(GetSegmentMeasureCache().SegmentEntryCount(), 1u);

    // The file is gone: the cached copy answers, and another path is measured on its own.
    std::filesystem::remove(path);
    const std::vector<SoundSegment> again = FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].end, first[0].end);
    EXPECT_EQ(again[0].peak, first[0].peak);
    const std::vector<SoundSegment> second = FindSoundSegments(FileAt(other, 1.0f), 1.0f, 0.05f);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_LT(second[0].end, 0.6f);

    ClearSegmentMeasureCache();
    EXPECT_EQ(GetSegmentMeasureCache().SegmentEntryCount(), 0u);
    EXPECT_TRUE(FindSoundSegments(FileAt(path, 1.0f), 1.0f, 0.05f).empty());
}

TEST_F(SoundMeasuresTest, UnreadablePathsGiveEmptyResultsWithoutBlocking) {
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = dir / "text.wav";
    {
        std::FILE* f = std::fopen(text.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a sound file", f);
        std::fclose(f);
    }
    for (const std::string& path : {fifo, text, dir / "missing.wav", std::string()}) {
        SCOPED_TRACE(path);
        const LibraryFile file = FileAt(path, 1.0f);
        EXPECT_TRUE(FindSoundSegments(file, 1.0f, 0.05f).empty());
        EXPECT_TRUE(FileEnvelope(file, 20.0f).empty());
        EXPECT_EQ(FindPeakTime(file, 0.0f, 1.0f), 0.0f);
        EXPECT_EQ(FindOnsetTime(file, 0.0f, 1.0f), 0.0f);
        EXPECT_EQ(MeasureFadeIn(file, 0.0f, 1.0f), 0.02f);
        EXPECT_EQ(MeasureFadeOut(file, 0.0f, 1.0f, 0.5f), 0.05f);
        EXPECT_EQ(MeasureFadeOut(file, 0.0f, 1.0f, 0.99f), 0.05f);  // the open is tried before the tail
    }
    EXPECT_EQ(GetSegmentMeasureCache().SegmentEntryCount(), 0u);
    EXPECT_EQ(GetSegmentMeasureCache().EnvelopeEntryCount(), 0u);
}

// ---- FileEnvelope -------------------------------------------------------------------------------------------------

TEST_F(SoundMeasuresTest, EnvelopePointsHoldTheirShareOfTheFrames) {
    // Every frame carries the level of the point it belongs to, so each point's RMS is its level exactly;
    // a frame given to the wrong point would pull its neighbour's level in.
    struct Case {
        int64_t frames;
        int channels;
        float pointsPerSecond;
    };
    const std::vector<Case> cases = {{kRate * 5 / 2 + 37, 2, 20.0f}, {kRate * 3 - 1, 1, 7.0f}, {1000, 4, 20.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " channels, " << c.pointsPerSecond);
        const float wanted = static_cast<float>(c.frames) / static_cast<float>(kRate) * c.pointsPerSecond;
        const int64_t points = std::max<int64_t>(1, static_cast<int64_t>(wanted));
        auto level = [](int64_t p) { return 0.05f + 0.01f * static_cast<float>(p % 50); };
        const SampleFunction f = [&](int64_t g, int ch) {
            const int64_t p = std::min(points - 1, points * g / c.frames);
            // Channel signs differ: the envelope takes absolute values.
            return (ch % 2 == 0 ? 1.0f : -1.0f) * level(p);
        };
        SoundSpec spec;
        spec.channels = c.channels;
        spec.frames = c.frames;
        const std::string path = dir / ("env" + std::to_string(c.frames) + ".wav");
        ASSERT_TRUE(WriteSound(path, spec, f));
        const std::vector<float> envelope = FileEnvelope(FileAt(path), c.pointsPerSecond);
        ASSERT_EQ(static_cast<int64_t>(envelope.size()), points);
        for (int64_t p = 0; p < points; ++p) EXPECT_NEAR(envelope[static_cast<size_t>(p)], level(p), 1e-6) << "point " << p;
    }
}

TEST_F(SoundMeasuresTest, FirstEnvelopeOfAPathDecidesTheResolution) {
    const std::string path = Write(dir, "env.wav", 1, 2.0, [](int64_t g, int) { return Tone(g, 100.0, 0.5); });
    const std::vector<float> first = FileEnvelope(FileAt(path), 20.0f);
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(GetSegmentMeasureCache().EnvelopeEntryCount(), 1u);
    const std::vector<float> second = FileEnvelope(FileAt(path), 5.0f);
    EXPECT_EQ(second, first);
    ClearSegmentMeasureCache();
    EXPECT_EQ(FileEnvelope(FileAt(path), 5.0f).size(), 10u);
}

TEST_F(SoundMeasuresTest, SilentFileHasAnEnvelopeOfZeros) {
    // Unlike the segments, silence is a measurement of the envelope: zeros, kept.
    const std::string path = Write(dir, "quiet.wav", 1, 1.0, [](int64_t, int) { return 0.0f; });
    const std::vector<float> envelope = FileEnvelope(FileAt(path), 20.0f);
    ASSERT_EQ(envelope.size(), 20u);
    for (const float v : envelope) EXPECT_EQ(v, 0.0f);
}

// ---- FindPeakTime and FindOnsetTime --------------------------------------------------------------------------------

TEST_F(SoundMeasuresTest, PeakTimeIsTheLoudestFrameSummedOverChannels) {
    // Frame 30000: 0.6 and -0.6 (sum 1.2); frame 40000: 0.9 on one channel; frames 10000 and 12000 tie at
    // 1.0. Everything else is quiet.
    const std::string path = Write(dir, "peaks.wav", 2, 1.0, [](int64_t g, int c) {
        if (g == 30000) return c == 0 ? 0.6f : -0.6f;
        if (g == 40000) return c == 0 ? 0.9f : 0.0f;
        if (g == 10000 || g == 12000) return 0.5f;
        return Tone(g, 50.0, 0.01);
    });
    struct Case {
        float start;
        float length;
        int64_t expectedFrame;  // from the region's start
    };
    const std::vector<Case> cases = {
        {0.0f, 1.0f, 30000},                            // the summed pair beats the single larger value
        {0.5f, 0.5f, 30000 - 24000},                    // measured from the region's start
        {0.7f, 0.3f, 40000 - 33600},                    // the pair lies before the region
        {0.0f, 0.3f, 10000},                            // the first of a tie
        {0.22f, 0.05f, 12000 - 10560},                  // the tie's second alone
        {0.5f, 10.0f, 30000 - 24000},                   // a length past the end reads to the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length);
        EXPECT_NEAR(FindPeakTime(FileAt(path), c.start, c.length), static_cast<double>(c.expectedFrame) / kRate, 1e-6);
    }
    EXPECT_EQ(FindPeakTime(FileAt(path), 1.0f, 1.0f), 0.0f);   // starts at the end: empty
    EXPECT_EQ(FindPeakTime(FileAt(path), 5.0f, 1.0f), 0.0f);   // past the end
    EXPECT_EQ(FindPeakTime(FileAt(path), 0.5f, 0.0f), 0.0f);   // no length
}

TEST_F(SoundMeasuresTest, OnsetIsTheFirstBlockReachingAFifthOfTheLoudest) {
    // Silence, a faint lead-in at 5 % of the level, then the sound: the onset is where the sound starts,
    // within one 2 ms block. Rates below and above 16 kHz (blocks of 32 frames and of rate / 500).
    for (const int rate : {8000, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const double soundAt = 0.3137;
        const std::string path = Write(dir, "onset" + std::to_string(rate) + ".wav", 2, 1.0,
                                       [rate, soundAt](int64_t g, int) {
                                           const double t = static_cast<double>(g) / rate;
                                           if (t < 0.1) return 0.0f;
                                           return Tone(g, 700.0, t < soundAt ? 0.025 : 0.5, rate);
                                       }, rate);
        const double block = std::max(32, rate / 500) / static_cast<double>(rate);
        EXPECT_NEAR(FindOnsetTime(FileAt(path), 0.0f, 1.0f), soundAt, block);
        EXPECT_NEAR(FindOnsetTime(FileAt(path), 0.2f, 0.5f), soundAt - 0.2, block);
        // A region that starts inside the sound sets in at once.
        EXPECT_LT(FindOnsetTime(FileAt(path), 0.5f, 0.4f), block);
        // A region of the faint lead-in alone: its own level counts.
        EXPECT_LT(FindOnsetTime(FileAt(path), 0.05f, 0.2f), 0.05 + block);
        EXPECT_GT(FindOnsetTime(FileAt(path), 0.05f, 0.2f), 0.05 - block);
    }
}

TEST_F(SoundMeasuresTest, OnsetOfAShortRegionIsItsPeakTimeAndOfSilenceZero) {
    const std::string path = Write(dir, "short.wav", 1, 0.5, [](int64_t g, int) {
        if (g == 10060) return 0.9f;
        return g >= 10000 ? 0.1f : 0.0f;
    });
    // 150 frames: under two 96-frame blocks. The onset rule would say 0; the peak lies 60 frames in.
    const float start = 10000.0f / kRate;
    const float length = 150.0f / kRate;
    const float peak = FindPeakTime(FileAt(path), start, length);
    EXPECT_NEAR(peak, 60.0 / kRate, 1.5 / kRate);
    EXPECT_EQ(FindOnsetTime(FileAt(path), start, length), peak);
    EXPECT_EQ(FindOnsetTime(FileAt(path), 0.0f, 0.2f), 0.0f);  // silence: no block reaches 1e-6
}

// ---- MeasureFadeIn -----------------------------------------------------------------------------------------------------

// A tone that rises linearly over `attack` seconds from `at` and decays slowly after.
SampleFunction Hit(double at, double attack, int rate = kRate) {
    return [at, attack, rate](int64_t g, int) {
        const double t = static_cast<double>(g) / rate - at;
        if (t < 0.0) return 0.0f;
        const double envelope = attack > 0.0 && t < attack ? t / attack : std::exp(-(t - attack) * 2.0);
        return Tone(g, 440.0, 0.8 * envelope, rate);
    };
}

TEST_F(SoundMeasuresTest, FadeInOfAHitIsShort) {
    for (const double attack : {0.0, 0.004, 0.012, 0.025}) {
        SCOPED_TRACE(attack);
        const std::string path = Write(dir, "hit" + std::to_string(static_cast<int>(attack * 1000)) + ".wav", 2, 2.5, Hit(0.0, attack));
        const float fade = MeasureFadeIn(FileAt(path), 0.0f, 2.0f);
        EXPECT_GE(fade, 0.008f);
        EXPECT_LE(fade, 0.06f);
        // 0.7 of the rise from 15 % to 80 %, which is 65 % of the linear attack (give or take a 5 ms block
        // at either end).
        EXPECT_NEAR(fade, std::clamp(0.7 * 0.65 * attack, 0.008, 0.06), 0.7 * 0.0075);
    }
}

TEST_F(SoundMeasuresTest, FadeInFollowsALateOnsetAndASlowRise) {
    // Onset 0.3 s in (level reaches 15 % at 0.3 + 0.15 × attack), rising over 0.8 s.
    const double at = 0.3;
    const double attack = 0.8;
    const std::string path = Write(dir, "swell.wav", 1, 3.0, Hit(at, attack));
    const double onset = at + 0.15 * attack;
    const double rise = (0.8 - 0.15) * attack;
    const float fade = MeasureFadeIn(FileAt(path), 0.0f, 2.5f);
    EXPECT_NEAR(fade, 0.4 * rise + onset, 0.012);
    // A short span caps it at 0.45 of the span.
    EXPECT_FLOAT_EQ(MeasureFadeIn(FileAt(path), 0.0f, 1.0f), 0.45f);
    // Measured from the region's start: starting 0.2 s later moves the onset with it.
    EXPECT_NEAR(MeasureFadeIn(FileAt(path), 0.2f, 2.0f), 0.4 * rise + onset - 0.2, 0.012);
}

TEST_F(SoundMeasuresTest, FadeInNeutralValues) {
    const std::string silent = Write(dir, "silent.wav", 1, 1.0, [](int64_t, int) { return 0.0f; });
    const std::string hit = Write(dir, "hit.wav", 1, 1.0, Hit(0.0, 0.0));
    EXPECT_EQ(MeasureFadeIn(FileAt(hit), 0.0f, 0.01f), 0.005f);        // too short to judge
    EXPECT_EQ(MeasureFadeIn(FileAt(dir / "none.wav"), 0.0f, 0.005f), 0.005f);
    EXPECT_EQ(MeasureFadeIn(FileAt(silent), 0.0f, 1.0f), 0.02f);      // silent
    EXPECT_EQ(MeasureFadeIn(FileAt(hit), 1.0f, 1.0f), 0.02f);         // at the end: no frames
}

// ---- MeasureFadeOut ----------------------------------------------------------------------------------------------------

TEST_F(SoundMeasuresTest, FadeOutFollowsHowTheTailEnds) {
    // After the sync point at 0.5 s: a sound that dies away at `stopAt` and then is silent, one that sinks
    // to 10 % and stays there, and one still at full level at the end.
    const double sync = 0.5;
    struct Case {
        const char* name;
        double tail;       // seconds after the sync point
        double stopAt;     // seconds after the sync point where the full level ends (tail: never)
        double endLevel;   // level after that
        double expected;
        double tolerance;
    };
    const std::vector<Case> cases = {
        // Dies at 0.3 s of a 1 s tail: 0.7 × (1 - 0.3) + 0.02, give or take a block's 5 ms (× 0.7).
        {"dies away", 1.0, 0.3, 0.0, 0.7 * 0.7 + 0.02, 0.0075},
        {"dies away early, short tail", 0.4, 0.05, 0.0, 0.7 * 0.35 + 0.02, 0.0075},
        {"sinks to 10 %", 1.6, 0.5, 0.1, 0.5 * 1.6, 1e-5},
        {"still loud", 2.0, 2.0, 1.0, 0.7 * 2.0, 1e-5},
        {"still loud, long tail: at most 3 s", 6.0, 6.0, 1.0, 3.0, 1e-5},
        {"still loud, short tail: at most 0.85 of it", 0.1, 0.1, 1.0, 0.085, 1e-5},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = Write(dir, "tail" + std::to_string(i) + ".wav", 2, sync + c.tail + 0.5, [&](int64_t g, int) {
            const double t = static_cast<double>(g) / kRate - sync;
            const double level = t < c.stopAt ? 0.7 : (t < c.tail ? 0.7 * c.endLevel : 0.7);
            return Tone(g, 480.0, level);
        });
        const float length = static_cast<float>(sync + c.tail);
        EXPECT_NEAR(MeasureFadeOut(FileAt(path), 0.0f, length, static_cast<float>(sync)), c.expected, c.tolerance);
        // The same region seen from a start 0.25 s earlier in the file gives the same fade.
        EXPECT_NEAR(MeasureFadeOut(FileAt(path), 0.25f, length - 0.25f, static_cast<float>(sync - 0.25)), c.expected,
                    c.tolerance);
    }
}

TEST_F(SoundMeasuresTest, FadeOutNeutralValues) {
    const std::string path = Write(dir, "tone.wav", 1, 2.0, [](int64_t g, int) { return Tone(g, 200.0, 0.5); });
    const std::string silent = Write(dir, "silent.wav", 1, 2.0, [](int64_t, int) { return 0.0f; });
    for (const float sync : {1.0f, 0.985f, 1.2f}) {  // within 0.02 s of the end, or past it
        EXPECT_EQ(MeasureFadeOut(FileAt(path), 0.0f, 1.0f, sync), 0.01f) << sync;
    }
    EXPECT_EQ(MeasureFadeOut(FileAt(silent), 0.0f, 1.0f, 0.2f), 0.01f);  // a silent tail
    EXPECT_EQ(MeasureFadeOut(FileAt(path), 1.5f, 1.0f, 0.6f), 0.05f);    // the tail lies past the end
}

// ---- the cache from two threads -----------------------------------------------------------------------------------------

TEST_F(SoundMeasuresTest, TwoThreadsMeasuringAndClearingAgreeOnEveryResult) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(Write(dir, "t" + std::to_string(i) + ".wav", 1, 0.5, [i](int64_t g, int) {
            return g < 4800 * (i + 1) ? Tone(g, 300.0, 0.5) : 0.0f;
        }));
    }
    std::vector<std::vector<SoundSegment>> expected;
    std::vector<std::vector<float>> expectedEnvelopes;
    for (const std::string& path : paths) {
        expected.push_back(FindSoundSegments(FileAt(path, 0.5f), 0.5f, 0.05f));
        expectedEnvelopes.push_back(FileEnvelope(FileAt(path), 20.0f));
        ASSERT_EQ(expected.back().size(), 1u);
    }
    auto worker = [&](int seed, bool clears, int& mismatches) {
        for (int round = 0; round < 60; ++round) {
            const size_t i = static_cast<size_t>((round * 7 + seed) % 4);
            const std::vector<SoundSegment> got = FindSoundSegments(FileAt(paths[i], 0.5f), 0.5f, 0.05f);
            if (got.size() != 1 || got[0].end != expected[i][0].end || got[0].peak != expected[i][0].peak) ++mismatches;
            if (FileEnvelope(FileAt(paths[i]), 20.0f) != expectedEnvelopes[i]) ++mismatches;
            if (clears && round % 5 == 0) ClearSegmentMeasureCache();
        }
    };
    int mismatchesA = 0;
    int mismatchesB = 0;
    std::thread other(worker, 1, true, std::ref(mismatchesB));
    worker(2, false, mismatchesA);
    other.join();
    EXPECT_EQ(mismatchesA, 0);
    EXPECT_EQ(mismatchesB, 0);
}

// ---- A failing disk ------------------------------------------------------------------------------------------------

// Two seconds of 16-bit stereo with three bursts of a 440 Hz tone, each louder than the one before: what
// every measure finds depends on the frames after 1 s, so none of them comes out the same from the frames
// before a read error there.
constexpr int64_t kDiskFrames = 2 * kRate;
constexpr int64_t kDiskDataBytes = kDiskFrames * 2 * 2;

std::string WriteBursts(const TempDir& dir, const std::string& name) {
    SoundSpec spec;
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    spec.rate = kRate;
    spec.channels = 2;
    spec.frames = kDiskFrames;
    const std::string path = dir / name;
    const bool ok = WriteSound(path, spec, [](int64_t g, int channel) {
        const double t = static_cast<double>(g) / kRate;
        const double amplitude = t >= 1.6 ? 0.8 : t >= 0.9 && t < 1.4 ? 0.2 : t >= 0.1 && t < 0.5 ? 0.05 : 0.0;
        return std::round(Tone(g, 440.0, channel == 0 ? amplitude : amplitude / 2) * 32767.0f) / 32768.0f;
    });
    return ok ? path : std::string();
}

// The byte of the file where the frame at `seconds` starts.
int64_t ByteAt(const std::string& path, double seconds) {
    return static_cast<int64_t>(std::filesystem::file_size(path)) - kDiskDataBytes +
           static_cast<int64_t>(seconds * kRate) * 2 * 2;
}

// One measure of the whole two seconds, its result as numbers (a segment as start, end, peak), and what it
// gives for a file that cannot be read.
struct MeasureCall {
    const char* name;
    std::function<std::vector<float>(const LibraryFile& file)> measure;
    std::vector<float> unreadable;
};

std::vector<MeasureCall> EveryMeasure() {
    return {
        {"FindPeakTime", [](const LibraryFile& f) { return std::vector<float>{FindPeakTime(f, 0.0f, 2.0f)}; }, {0.0f}},
        {"FindOnsetTime", [](const LibraryFile& f) { return std::vector<float>{FindOnsetTime(f, 0.0f, 2.0f)}; }, {0.0f}},
        {"MeasureFadeIn", [](const LibraryFile& f) { return std::vector<float>{MeasureFadeIn(f, 0.0f, 2.0f)}; }, {0.02f}},
        {"MeasureFadeOut", [](const LibraryFile& f) { return std::vector<float>{MeasureFadeOut(f, 0.0f, 2.0f, 0.0f)}; },
         {0.05f}},
        {"FindSoundSegments",
         [](const LibraryFile& f) {
             std::vector<float> out;
             for (const SoundSegment& s : FindSoundSegments(f, 2.0f, 0.05f)) out.insert(out.end(), {s.start, s.end, s.peak});
             return out;
         },
         {}},
        {"FileEnvelope", [](const LibraryFile& f) { return FileEnvelope(f, 10.0f); }, {}},
    };
}

// A disk that fails part-way (inside a burst, between two) makes every measure give its value for an
// unreadable file, never one of the frames before the error, with the cause in the status; the whole-file
// measures keep nothing, so once the disk is back they measure the whole file.
TEST_F(SoundMeasuresTest, AReadThatFailsPartWayGivesTheValueOfAnUnreadableFile) {
    const std::string plain = WriteBursts(dir, "plain.wav");
    ASSERT_FALSE(plain.empty());
    int file = 0;
    for (const double failAt : {1.0, 1.5}) {
        for (const MeasureCall& call : EveryMeasure()) {
            SCOPED_TRACE(std::string(call.name) + ", the disk failing at " + std::to_string(failAt) + " s");
            const std::vector<float> whole = call.measure(FileAt(plain, 2.0f));
            ASSERT_NE(whole, call.unreadable);
            const std::string path = WriteBursts(dir, "failing" + std::to_string(file++) + ".wav");
            ASSERT_FALSE(path.empty());
            {
                ReadFaultScope scope;
                FailReadsAt(path, ByteAt(path, failAt));
                EXPECT_EQ(call.measure(FileAt(path, 2.0f)), call.unreadable);
                EXPECT_EQ(SoundFileReadStatus(), "Sound file could not be read: Input/output error");
                EXPECT_GT(FailedReadCount(), 0);
            }
            EXPECT_EQ(call.measure(FileAt(path, 2.0f)), whole);
            EXPECT_EQ(SoundFileReadStatus(), "");
        }
    }
}

// Reads that come a few bytes at a time without an error measure the whole file, as a plain read does.
TEST_F(SoundMeasuresTest, ReadsThatComeAFewBytesAtATimeMeasureTheWholeFile) {
    const std::string plain = WriteBursts(dir, "plain.wav");
    ASSERT_FALSE(plain.empty());
    int file = 0;
    for (const size_t bytes : {size_t{3}, size_t{7}, size_t{4096 + 3}}) {
        for (const MeasureCall& call : EveryMeasure()) {
            SCOPED_TRACE(std::string(call.name) + ", " + std::to_string(bytes) + " bytes a read");
            const std::vector<float> whole = call.measure(FileAt(plain, 2.0f));
            const std::string path = WriteBursts(dir, "chopped" + std::to_string(file++) + ".wav");
            ASSERT_FALSE(path.empty());
            ReadFaultScope scope;
            ChopReads(path, bytes);
            EXPECT_EQ(call.measure(FileAt(path, 2.0f)), whole);
            EXPECT_EQ(SoundFileReadStatus(), "");
        }
    }
}

}  // namespace
