// Fill rendering from generated sound files: excerpts, loops, chunk chains, rebuilding from the stored
// plan, and sources too short to loop.

#include "builder/SourceSegments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>

#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFixtures.h"
#include "model/LayerResult.h"
#include "support/TempDir.h"

using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

namespace {

// A tone whose timbre and level wander, so every stretch differs from the next.
float Varied(int64_t frame, int channel, int rate) {
    const double t = static_cast<double>(frame) / rate;
    const double level = 0.3 + 0.2 * std::sin(2.0 * M_PI * 0.7 * t);
    const double f = 220.0 + 90.0 * std::sin(2.0 * M_PI * 0.31 * t);
    return static_cast<float>(level * (std::sin(2.0 * M_PI * f * t + channel) + 0.3 * std::sin(2.0 * M_PI * 3.1 * f * t)));
}

class SourceSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override { ClearDecodedAudioCache(); }
    void TearDown() override { ClearDecodedAudioCache(); }

    std::string Write(const std::string& name, double seconds, int rate = 48000, int channels = 1) {
        const std::string path = dir.path() + "/" + name;
        SoundSpec spec;
        spec.rate = rate;
        spec.channels = channels;
        spec.frames = static_cast<int64_t>(seconds * rate);
        WriteSound(path, spec, [rate](int64_t f, int c) { return Varied(f, c, rate); });
        return path;
    }

    static RenderBlock Fresh() {
        RenderBlock block;
        ConstructRenderBlock(block);
        return block;
    }

    TempDir dir;
};

std::vector<FillChunk> PlanOf(const RenderBlock& block) {
    std::vector<FillChunk> chunks;
    for (const auto& e : block.segments) chunks.push_back({e[0], e[1], e[2]});
    return chunks;
}

}  // namespace

TEST_F(SourceSegmentsTest, LongBodyGivesOneExcerptAtTheSamePlaceEveryRender) {
    const std::string path = Write("long.wav", 10.0);
    RenderBlock a = Fresh();
    RenderBlock b = Fresh();
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 4.0f, 48000, false, a, 3, false));
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 4.0f, 48000, false, b, 3, false));
    ASSERT_EQ(a.segments.size(), 1u);
    EXPECT_EQ(a.segments[0][1], 192000);
    EXPECT_EQ(a.segments[0][2], 0);
    EXPECT_EQ(a.seamCount, 0);
    EXPECT_EQ(a.sampleCount, 192000);
    EXPECT_EQ(a.segments, b.segments);
    EXPECT_EQ(a.samplesL, b.samplesL);
    const int32_t p = a.segments[0][0];
    EXPECT_FLOAT_EQ(a.samplesL[1000], Varied(p + 1000, 0, 48000));  // the source itself, unchanged
    // Another salt keeps the same rule but may move the excerpt; it always stays inside the source.
    RenderBlock c = Fresh();
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 4.0f, 48000, false, c, 4, false));
    EXPECT_LE(c.segments[0][0] + 192000, 480000);
}

TEST_F(SourceSegmentsTest, LoopCrossfadesFollowTheBodyLength) {
    struct Case {
        double source;
        float target;
        bool loop;
        int32_t crossfade;
    };
    for (const Case& c : {Case{0.2, 3.0f, false, 960}, Case{2.0, 6.0f, true, 12000}, Case{16.0, 40.0f, true, 96000}}) {
        const std::string path = Write("loop" + std::to_string(c.source) + ".wav", c.source);
        RenderBlock block = Fresh();
        ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, c.target, 48000, false, block, 0, c.loop)) << c.source;
        const auto bodyLen = static_cast<int32_t>(c.source * 48000);
        const auto frames = static_cast<int32_t>(c.target * 48000);
        const int32_t repetitions = (frames + (bodyLen - c.crossfade) - 1) / (bodyLen - c.crossfade);
        ASSERT_EQ(static_cast<int32_t>(block.segments.size()), repetitions) << c.source;
        EXPECT_EQ(block.segments[0][2], 0);
        for (size_t k = 1; k < block.segments.size(); ++k) {
            EXPECT_EQ(block.segments[k][0], 0);
            EXPECT_EQ(block.segments[k][2], std::min(c.crossfade, block.segments[k][1])) << c.source << " " << k;
        }
        EXPECT_EQ(FillPlanFrames(block.segments), frames);
        EXPECT_EQ(block.seamCount, repetitions - 1);
        EXPECT_NEAR(block.seams->seamLengths[0], static_cast<float>(c.crossfade) / frames, 1e-6f);
        // Between seams the output is the source: just after the first seam, the body from its crossfade on.
        const int32_t second = bodyLen - c.crossfade;
        EXPECT_FLOAT_EQ(block.samplesL[static_cast<size_t>(second + c.crossfade + 10)],
                        Varied(c.crossfade + 10, 0, 48000));
    }
}

TEST_F(SourceSegmentsTest, ChunkChainCoversTheTargetInsideTheBody) {
    const std::string path = Write("chunks.wav", 3.0, 48000, 2);
    RenderBlock block = Fresh();
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 5.0f, 48000, true, block, 1, false));
    EXPECT_TRUE(block.stereo);
    EXPECT_EQ(block.sampleCount, 240000);
    ASSERT_EQ(block.samplesR.size(), 240000u);
    ASSERT_GE(block.segments.size(), 2u);
    EXPECT_EQ(FillPlanFrames(block.segments), 240000);
    EXPECT_EQ(block.segments[0][2], 0);
    for (const auto& e : block.segments) {
        EXPECT_GE(e[0], 0);
        EXPECT_LE(e[0] + e[1], 144000);
        EXPECT_GE(e[2], 0);
        EXPECT_LT(e[2], e[1]);
    }
    EXPECT_EQ(block.seamCount, static_cast<int32_t>(block.segments.size()) - 1);
    // Salts on neighbouring tracks start in different quarters of the body (3 s body, 1.6 s fill).
    RenderBlock one = Fresh();
    RenderBlock two = Fresh();
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 1.6f, 48000, true, one, 1, false));
    ASSERT_TRUE(RenderSourceSegment(path, "", 0.0f, 1.6f, 48000, true, two, 2, false));
    EXPECT_EQ(one.segments[0][0], 36000);
    EXPECT_EQ(two.segments[0][0], 72000);
    float energy = 0.0f;
    for (float v : block.samplesL) energy += v * v;
    EXPECT_GT(energy / 240000.0f, 0.01f);
}

// The stored plan rebuilds the fill sample for sample, also from a source at another rate, from a source
// offset into the file (the plan counts from there), and past 65 chunks (a 3-minute bed looped from a 2 s
// file).
TEST_F(SourceSegmentsTest, StoredPlanRebuildsTheSameSamples) {
    struct Case {
        double source;
        int rate;
        float target;
        bool loop;
        float offset;
    };
    for (const Case& c : {Case{3.0, 48000, 5.0f, false, 0.0f}, Case{3.0, 44100, 5.0f, false, 0.0f},
                          Case{2.0, 44100, 180.0f, true, 0.0f}, Case{4.0, 48000, 5.0f, false, 1.25f},
                          Case{4.0, 44100, 5.0f, false, 0.7f}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.target << " from " << c.offset);
        const std::string path = Write("plan" + std::to_string(c.rate) + std::to_string(c.target) +
                                           std::to_string(c.offset) + ".wav",
                                       c.source, c.rate);
        RenderBlock first = Fresh();
        ASSERT_TRUE(RenderSourceSegment(path, "", c.offset, c.target, 48000, false, first, 5, c.loop));
        LayerResult layer;
        layer.filepath = path;
        layer.procMode = 1;
        layer.duration = c.target;
        layer.sourceOffset = c.offset;
        layer.fillChunks = PlanOf(first);
        ClearDecodedAudioCache();
        RenderBlock again = Fresh();
        ASSERT_TRUE(RenderCachedRegion(layer, 48000, again, 0.0f));
        ASSERT_EQ(again.sampleCount, first.sampleCount);
        EXPECT_EQ(again.samplesL, first.samplesL);
        EXPECT_EQ(again.segments, first.segments);
        EXPECT_EQ(again.seamCount, first.seamCount);
        if (c.target > 100.0f) {
            EXPECT_GT(first.segments.size(), 65u);
            double tail = 0.0;
            for (size_t i = again.samplesL.size() - 48000 * 5; i < again.samplesL.size(); ++i) tail += std::fabs(again.samplesL[i]);
            EXPECT_GT(tail / (48000 * 5), 0.05);  // the last seconds sound
        }
    }
}

// A fill chooses by the sound, not by where it sits: the same file in another folder gives the same
// plan and samples, seeded by its identity when it has one (a renamed copy with the same identity too),
// else by its file name.
TEST_F(SourceSegmentsTest, TheSameSoundInAnotherFolderFillsTheSame) {
    const std::string here = Write("tone.wav", 3.0);
    std::filesystem::create_directories(dir.path() + "/moved/deeper");
    const std::string there = dir.path() + "/moved/deeper/tone.wav";
    const std::string renamed = dir.path() + "/moved/other name.wav";
    std::filesystem::copy_file(here, there);
    std::filesystem::copy_file(here, renamed);
    struct Case {
        std::string path;
        std::string fileId;
        std::string otherPath;
        std::string otherId;
    };
    for (const Case& c : {Case{here, "", there, ""}, Case{here, "00000000000000a1", there, "00000000000000a1"},
                          Case{here, "00000000000000a1", renamed, "00000000000000a1"}}) {
        SCOPED_TRACE(c.otherPath + " " + c.otherId);
        // A chunked fill (body under twice the target) and an excerpt (body over twice the target), on a
        // few tracks: every choice goes through the seed.
        for (const float target : {1.0f, 2.2f, 5.0f}) {
            for (const int32_t salt : {0, 3, 6}) {
                RenderBlock a = Fresh();
                RenderBlock b = Fresh();
                ASSERT_TRUE(RenderSourceSegment(c.path, c.fileId, 0.1f, target, 48000, false, a, salt, false));
                ASSERT_TRUE(RenderSourceSegment(c.otherPath, c.otherId, 0.1f, target, 48000, false, b, salt, false));
                EXPECT_EQ(a.segments, b.segments) << target << " " << salt;
                EXPECT_EQ(a.samplesL, b.samplesL) << target << " " << salt;
            }
        }
    }
    // The identity, not the name, seeds a sound that has one: another identity at the same path plans
    // another fill for at least one of these lengths and tracks.
    int differing = 0;
    for (const float target : {1.0f, 2.2f, 5.0f}) {
        for (const int32_t salt : {0, 3, 6}) {
            RenderBlock a = Fresh();
            RenderBlock b = Fresh();
            ASSERT_TRUE(RenderSourceSegment(here, "00000000000000a1", 0.1f, target, 48000, false, a, salt, false));
            ASSERT_TRUE(RenderSourceSegment(here, "00000000000000b2", 0.1f, target, 48000, false, b, salt, false));
            differing += a.segments != b.segments ? 1 : 0;
        }
    }
    EXPECT_GT(differing, 0);
}

TEST_F(SourceSegmentsTest, OneFrameSourceFailsInsteadOfLoopingForever) {
    const std::string path = dir.path() + "/one.wav";
    SoundSpec spec;
    spec.frames = 1;
    WriteSound(path, spec, [](int64_t, int) { return 0.5f; });
    auto run = std::async(std::launch::async, [&path] {
        RenderBlock block;
        ConstructRenderBlock(block);
        return RenderSourceSegment(path, "", 0.0f, 3.0f, 48000, false, block, 0, true);
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the fill does not end";
    EXPECT_FALSE(run.get());
}

TEST_F(SourceSegmentsTest, SegmentsPlayTheRegionAndMissingFilesFail) {
    const std::string path = Write("seg.wav", 4.0, 48000, 2);
    RenderBlock block = Fresh();
    ASSERT_TRUE(RenderFittedSegmentBlock(path, 0.5f, 3.0f, 2.0f, 48000, true, block));
    EXPECT_EQ(block.sampleCount, 144000);  // the layer's 2 s does not cut the 3 s region
    EXPECT_TRUE(block.stereo);
    EXPECT_FLOAT_EQ(block.samplesR[100], Varied(24100, 1, 48000));
    RenderBlock missing = Fresh();
    EXPECT_FALSE(RenderSegmentBlock(dir.path() + "/absent.wav", 0.0f, 1.0f, 48000, false, missing));
    EXPECT_FALSE(RenderSourceSegment(dir.path() + "/absent.wav", "", 0.0f, 1.0f, 48000, false, missing, 0, false));
}
