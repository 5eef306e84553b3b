// Rendering layers into render blocks from generated sound files: gains, placeholders, fill plans, pitch
// analysis and the scale snap, the pitch shift, loudness normalisation, multichannel sources, placement,
// and determinism.

#include "builder/RenderLayer.h"

#include <aubio/aubio.h>
#include <ebur128.h>
#include <gtest/gtest.h>

#include <span>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/ChannelLayout.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFixtures.h"
#include "builder/AlloyLayerRender.h"
#include "builder/RenderCache.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "support/ReadFaults.h"
#include "support/TempDir.h"

using sound_fixtures::RunCommand;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

namespace {

constexpr int32_t kRate = 48000;

class RenderLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
    }
    void TearDown() override {
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
    }

    std::string WriteTone(const std::string& name, double frequency, double amplitude, double seconds,
                          int rate = kRate, int channels = 1, std::vector<int> map = {}) {
        const std::string path = dir.path() + "/" + name;
        SoundSpec spec;
        spec.rate = rate;
        spec.channels = channels;
        spec.frames = static_cast<int64_t>(seconds * rate);
        spec.channelMap = std::move(map);
        WriteSound(path, spec, [=](int64_t f, int c) {
            return static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * (1.0 + 0.1 * c) * static_cast<double>(f) / rate));
        });
        return path;
    }

    // A sine written by sox: 32-bit float, one channel, in repeatable mode. Empty (with a failure) when
    // sox did not make it.
    std::string SoxSine(const std::string& name, double frequency, double amplitude, double seconds) {
        const std::string path = dir.path() + "/" + name;
        const std::string said = RunCommand("sox -R -n -r 48000 -c 1 -e floating-point -b 32 '" + path + "' synth " +
                                            std::to_string(seconds) + " sine " + std::to_string(frequency) + " vol " +
                                            std::to_string(amplitude));
        EXPECT_TRUE(std::filesystem::exists(path)) << "sox (scripts/setup installs it): " << said;
        return std::filesystem::exists(path) ? path : std::string();
    }

    // Renders into a fresh private engine and returns its one block (or none).
    const RenderBlock* Render(LayerResult& layer, int32_t scaleType = 0, int32_t scaleRoot = 0,
                              const std::vector<Event>& events = {}, const std::vector<float>& gains = {},
                              bool refreshOnly = false) {
        engine = MakeAudioEngine();
        RenderLayerBlock(*engine, layer, 7, kRate, gains.empty() ? nullptr : gains.data(),
                         static_cast<int32_t>(events.size()), events.empty() ? nullptr : events.data(), scaleType,
                         scaleRoot, refreshOnly);
        return engine->blocks.empty() ? nullptr : &engine->blocks.back();
    }

    static LayerResult Layer(const std::string& path, float duration, int32_t procMode = 0) {
        LayerResult layer;
        layer.filepath = path;
        layer.duration = duration;
        layer.sourceDuration = duration;
        layer.procMode = procMode;
        layer.eventIdx = -1;
        layer.group = 1;
        return layer;
    }

    TempDir dir;
    std::unique_ptr<AudioEngine> engine;
};

float Peak(std::span<const float> v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

}  // namespace

TEST_F(RenderLayerTest, WeightGainAndPlaceholderSilence) {
    struct Case {
        float weight;
        float factor;
    };
    for (const Case& c : {Case{0.5f, 1.0f}, Case{0.7f, 1.0f}, Case{0.775f, 0.85f}, Case{0.85f, 0.7f}, Case{1.0f, 0.7f}}) {
        LayerResult layer = Layer("", 2.5f);
        layer.placeholder = true;
        layer.weight = c.weight;
        layer.layerGain = 0.8f;
        layer.userVolume = 0.5f;
        layer.normGain = 3.25f;
        const RenderBlock* block = Render(layer);
        ASSERT_NE(block, nullptr);
        EXPECT_NEAR(block->gain, c.factor * 0.4f, 1e-6f) << c.weight;
        EXPECT_FLOAT_EQ(block->baseGain, block->gain);
        EXPECT_EQ(block->sampleCount, 120000);
        EXPECT_EQ(block->samplesL.size(), 120000u);
        EXPECT_FALSE(block->stereo);
        EXPECT_EQ(Peak(block->samplesL), 0.0f);
        EXPECT_FLOAT_EQ(block->normGain, 1.0f);
        EXPECT_FLOAT_EQ(layer.normGain, 3.25f);
        EXPECT_FALSE(block->dirty);
        EXPECT_EQ(block->resultIndex, 7);
        EXPECT_EQ(block->resultKey, static_cast<uint32_t>(layer.id));
    }
    // Event index −1: event gain 1, the group's send, not muted by any event.
    LayerResult free = Layer("", 1.0f);
    free.placeholder = true;
    std::vector<Event> events(1);
    events[0].muted = true;
    events[0].reverbSend = 0.4f;
    const RenderBlock* block = Render(free, 0, 0, events, {0.3f});
    EXPECT_FLOAT_EQ(block->eventGain, 1.0f);
    EXPECT_FLOAT_EQ(block->reverbSend, -1.0f);
    EXPECT_FALSE(block->muted);
    free.eventIdx = 0;
    block = Render(free, 0, 0, events, {0.3f});
    EXPECT_FLOAT_EQ(block->eventGain, 0.3f);
    EXPECT_FLOAT_EQ(block->reverbSend, 0.4f);
    EXPECT_TRUE(block->muted);
}

TEST_F(RenderLayerTest, LayersWithoutAFileAndUnreadableSources) {
    LayerResult noMatch = Layer("", 1.0f);
    noMatch.name = "(no match)";
    EXPECT_EQ(Render(noMatch), nullptr);
    EXPECT_FALSE(LayerRendersBlock(noMatch));

    LayerResult missing = Layer(dir.path() + "/absent.wav", 1.5f);
    const RenderBlock* block = Render(missing);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->sampleCount, 72000);
    EXPECT_TRUE(missing.unreadable);
    EXPECT_TRUE(missing.placeholder);
    LayerResult refreshed = Layer(dir.path() + "/absent.wav", 1.5f);
    Render(refreshed, 0, 0, {}, {}, true);
    EXPECT_TRUE(refreshed.unreadable);
    EXPECT_FALSE(refreshed.placeholder);

    // A one-frame file as a looped fill gives a placeholder instead of a fill that never ends.
    const std::string one = WriteTone("one.wav", 100.0, 0.5, 1.0 / kRate);
    LayerResult fill = Layer(one, 2.0f, 1);
    fill.fillLoop = true;
    block = Render(fill);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(fill.placeholder);
    EXPECT_EQ(block->sampleCount, 96000);
}

TEST_F(RenderLayerTest, StoredFillPlanIsReusedWithin50ms) {
    const std::string path = WriteTone("bed.wav", 330.0, 0.3, 3.0);
    for (const int32_t offBy : {1920, -1920, 2880, -2880}) {  // 40 ms and 60 ms at 48 kHz
        LayerResult layer = Layer(path, 5.0f, 1);
        layer.fillChunks = {{0, 144000, 0}, {1000, 96000 + offBy + 500, 500}};
        const std::vector<FillChunk> stored = layer.fillChunks;
        const RenderBlock* block = Render(layer);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->sampleCount, 240000);
        const bool reused = std::abs(offBy) <= 2400;
        EXPECT_EQ(layer.fillChunks.size() == stored.size() && layer.fillChunks[1].l == stored[1].l, reused) << offBy;
        EXPECT_EQ(static_cast<int32_t>(block->segments.size()), static_cast<int32_t>(layer.fillChunks.size()));
    }
}

TEST_F(RenderLayerTest, ScaleSettingsDecideTheAnalysis) {
    const std::string path = SoxSine("a452.wav", 452.0, 0.4, 1.0);
    ASSERT_FALSE(path.empty());
    struct Case {
        int32_t scale;
        bool detected;
        float snap;
    };
    for (const Case& c : {Case{0, false, 0.0f}, Case{10, true, 0.0f}, Case{1, true, -0.466f}}) {
        LayerResult layer = Layer(path, 1.0f);
        layer.pitchVarShift = 0.0f;
        layer.pitchShift = 0.25f;  // stored from an earlier render
        const RenderBlock* block = Render(layer, c.scale, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(layer.detectedF0 > 0.0f, c.detected) << c.scale;
        if (!c.detected) {
            EXPECT_FLOAT_EQ(layer.pitchShift, 0.25f);
            continue;
        }
        EXPECT_NEAR(layer.detectedF0, 452.0f, 0.3f);
        EXPECT_EQ(layer.detectedNote, 69);
        EXPECT_NEAR(layer.scaleSnap, c.snap, 0.01f) << c.scale;
        EXPECT_FLOAT_EQ(layer.pitchShift, layer.scaleSnap);
    }
    // The event can switch the snap off; the pitch is still stored.
    std::vector<Event> events(1);
    events[0].scaleTuneOverride = 2;
    LayerResult layer = Layer(path, 1.0f);
    layer.eventIdx = 0;
    layer.pitchVarShift = 0.5f;
    Render(layer, 1, 0, events);
    EXPECT_NEAR(layer.detectedF0, 452.0f, 0.3f);
    EXPECT_FLOAT_EQ(layer.scaleSnap, 0.0f);
    EXPECT_FLOAT_EQ(layer.pitchShift, 0.5f);
}

// Sines written by sox: 452 Hz snapped into C major sounds at A 440 (read by aubio's YIN); 110 Hz stays as
// it is.
TEST_F(RenderLayerTest, SnappedSinesLandOnTheScale) {
    const std::string a110 = SoxSine("a110.wav", 110.0, 0.4, 1.0);
    ASSERT_FALSE(a110.empty());
    LayerResult low = Layer(a110, 1.0f);
    const RenderBlock* block = Render(low, 1, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_NEAR(low.scaleSnap, 0.0f, 0.02f);
    EXPECT_EQ(block->sampleCount, 48000);

    const std::string a452 = SoxSine("a452.wav", 452.0, 0.4, 1.0);
    ASSERT_FALSE(a452.empty());
    LayerResult high = Layer(a452, 1.0f);
    block = Render(high, 1, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_NEAR(high.scaleSnap, -0.47f, 0.01f);
    EXPECT_NEAR(block->sampleCount, 48000.0 * std::pow(2.0, 0.47 / 12.0), 30.0);
    const uint_t hop = 512;
    aubio_pitch_t* pitch = new_aubio_pitch("yinfft", 4096, hop, kRate);
    aubio_pitch_set_unit(pitch, "Hz");
    fvec_t* in = new_fvec(hop);
    fvec_t* out = new_fvec(1);
    std::vector<float> readings;
    for (int32_t at = 0; at + static_cast<int32_t>(hop) <= block->sampleCount; at += hop) {
        for (uint_t i = 0; i < hop; ++i) in->data[i] = block->samplesL[static_cast<size_t>(at) + i];
        aubio_pitch_do(pitch, in, out);
        if (at > 8 * static_cast<int32_t>(hop)) readings.push_back(out->data[0]);
    }
    del_fvec(in);
    del_fvec(out);
    del_aubio_pitch(pitch);
    ASSERT_FALSE(readings.empty());
    std::sort(readings.begin(), readings.end());
    EXPECT_NEAR(readings[readings.size() / 2], 440.0f, 1.0f);
}

TEST_F(RenderLayerTest, PitchShiftPeakLimitAndLoudness) {
    // +12 semitones halves the length.
    const std::string quiet = WriteTone("quiet.wav", 1000.0, 0.01, 2.0);
    LayerResult shifted = Layer(quiet, 2.0f);
    shifted.pitchShift = 12.0f;
    const RenderBlock* block = Render(shifted);
    EXPECT_EQ(block->sampleCount, 48000);
    EXPECT_FLOAT_EQ(block->duration, 1.0f);

    // A quiet sine in group 1 (target −16) is raised by the +18 dB cap.
    LayerResult soft = Layer(quiet, 2.0f);
    block = Render(soft);
    EXPECT_NEAR(block->normGain, std::pow(10.0f, 18.0f / 20.0f), 1e-3f);
    EXPECT_FLOAT_EQ(soft.normGain, block->normGain);
    engine->normalizeLUFS = false;
    RenderLayerBlock(*engine, soft, 0, kRate, nullptr, 0, nullptr, 0, 0, false);
    EXPECT_FLOAT_EQ(soft.normGain, 1.0f);
    EXPECT_FLOAT_EQ(engine->blocks.back().normGain, 1.0f);

    // A peak of 0.8 brings the gain down by 0.625; −1 dBFS bounds the loudness gain.
    const std::string loud = WriteTone("loud.wav", 1000.0, 0.8, 2.0);
    LayerResult hot = Layer(loud, 2.0f);
    hot.group = 0;  // BG aims at −48
    block = Render(hot);
    EXPECT_NEAR(block->gain, 0.625f, 1e-4f);
    engine = MakeAudioEngine();
    engine->groupTargetLUFS[0] = -1.0f;  // far above what the peak allows
    RenderLayerBlock(*engine, hot, 0, kRate, nullptr, 0, nullptr, 0, 0, false);
    EXPECT_NEAR(engine->blocks.back().normGain, 0.891f / Peak(engine->blocks.back().samplesL), 1e-4f);
}

// A 44.1 kHz source (pink noise written by sox) in group 1 plays at −16 LUFS as libebur128 measures
// block × normGain.
TEST_F(RenderLayerTest, NormalisedBlockMeetsTheGroupTarget) {
    const std::string path = dir.path() + "/pink.wav";
    const std::string said =
        RunCommand("sox -R -n -r 44100 -c 1 -e floating-point -b 32 '" + path + "' synth 4 pinknoise vol 0.12");
    ASSERT_TRUE(std::filesystem::exists(path)) << "sox (scripts/setup installs it): " << said;
    LayerResult layer = Layer(path, 4.0f);
    const RenderBlock* block = Render(layer);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->sampleCount, 4 * kRate);  // brought to the engine rate
    ASSERT_LT(block->normGain * Peak(block->samplesL), 0.89f);  // the peak limit does not bind
    ebur128_state* meter = ebur128_init(1, kRate, EBUR128_MODE_I);
    std::vector<float> scaled = block->samplesL.ToVector();
    for (float& v : scaled) v *= block->normGain;
    ebur128_add_frames_float(meter, scaled.data(), scaled.size());
    double lufs = 0.0;
    ebur128_loudness_global(meter, &lufs);
    ebur128_destroy(&meter);
    EXPECT_NEAR(lufs, -16.0, 0.1);
}

// The channel mask of a WAVE_FORMAT_EXTENSIBLE file; 0 when the file has none.
uint32_t WavChannelMask(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    auto u32 = [&head](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(head[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(head[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(head[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(head[at + 3])) << 24;
    };
    for (size_t at = 12; at + 8 <= head.size();) {
        const uint32_t size = u32(at + 4);
        if (head.compare(at, 4, "fmt ") == 0) {
            const bool extensible = size >= 40 && at + 8 + 24 <= head.size() && u32(at + 8) % 65536 == 0xFFFE;
            return extensible ? u32(at + 8 + 20) : 0;
        }
        at += 8 + size + (size & 1u);
    }
    return 0;
}

TEST_F(RenderLayerTest, MultichannelSourcesGiveChannelsAlloyNever) {
    // FL FR FC LFE BL BR, each its own tone, written by ffmpeg.
    const std::string path = dir.path() + "/surround.wav";
    const std::string said = RunCommand(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*330*t)|0.3*sin(2*PI*360*t)|0.3*sin(2*PI*390*t)|"
        "0.3*sin(2*PI*420*t)|0.3*sin(2*PI*450*t):s=48000:d=2:c=5.1' -c:a pcm_f32le '" + path + "'");
    ASSERT_TRUE(std::filesystem::exists(path)) << "ffmpeg (scripts/setup installs it): " << said;
    ASSERT_EQ(WavChannelMask(path), 0x3Fu);
    LayerResult mono = Layer(path, 1.5f);
    mono.pitchShift = -2.0f;
    const RenderBlock* block = Render(mono);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->stereo);
    ASSERT_EQ(block->channels.size(), 6u);
    EXPECT_TRUE(block->multichannel);
    for (const auto& channel : block->channels) EXPECT_EQ(static_cast<int32_t>(channel.size()), block->sampleCount);
    EXPECT_EQ(block->channelRoles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));

    LayerResult alloy = Layer(path, 1.0f, 3);
    alloy.alloyMid = {path, "", 0.0f, 1.0f, ""};
    block = Render(alloy);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(alloy.placeholder);
    EXPECT_GT(Peak(block->samplesL), 0.0f);
    EXPECT_TRUE(block->channels.empty());
    EXPECT_FALSE(block->multichannel);
}

TEST_F(RenderLayerTest, PlacementFollowsGroupTrackAndEvent) {
    for (int32_t track = 0; track < 24; ++track) {
        LayerResult layer = Layer("", 0.5f);
        layer.placeholder = true;
        layer.track = track;
        layer.eventIdx = track % 5;
        layer.weight = 1.0f;
        const float azimuth = Render(layer)->azimuth;
        EXPECT_LE(std::fabs(azimuth), 0.6981317f + 1e-6f);
        EXPECT_EQ(engine->blocks.back().elevation, 0.0f);
        EXPECT_EQ(Render(layer)->azimuth, azimuth);  // the same seat on every render
    }
    const float bands[5] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
    const SpatialPlacement wide = LayerSpatialPlacement(0, 12345u, 1.0f, bands);
    EXPECT_NEAR(wide.elevation, 0.38397244f, 1e-6f);
    EXPECT_NEAR(wide.width, (0.6f + 0.4f * 0.625f) * 0.65f * 2.268928f + 0.35f * 2.268928f, 1e-5f);
}

TEST_F(RenderLayerTest, FillBlocksCarryTheEventCurve) {
    const std::string path = WriteTone("room.wav", 200.0, 0.2, 1.0);
    std::vector<Event> events(1);
    events[0].shape = 6;
    events[0].duration = 7.0f;
    events[0].intensityScale = 0.6f;
    events[0].intensity.fill(0.25f);
    LayerResult layer = Layer(path, 3.0f, 1);
    layer.eventIdx = 0;
    layer.hasFillGain = true;
    const RenderBlock* block = Render(layer, 0, 0, events, {1.0f});
    ASSERT_TRUE(block->eventCurve);
    EXPECT_EQ(block->eventCurveCount, 256);
    EXPECT_TRUE(block->eventCurveFullRange);
    EXPECT_FLOAT_EQ(block->eventCurveScale, 0.6f);
    EXPECT_FLOAT_EQ((*block->eventCurve)[10], 0.25f);
    EXPECT_FLOAT_EQ(block->fillGainLength, 7.0f);
    EXPECT_EQ(block->sampleCount, 144000);
    EXPECT_FALSE(layer.fillChunks.empty());
}

TEST_F(RenderLayerTest, SameLayersRenderBitIdenticallyInFreshEngines) {
    const std::string tone = WriteTone("det.wav", 523.0, 0.3, 2.5, 44100, 2);
    auto layers = [&] {
        std::vector<LayerResult> list;
        list.push_back(Layer(tone, 1.2f));
        list.back().stereo = true;
        list.back().hasEqGains = true;
        list.back().eqGains = {1.5f, 1.0f, 0.7f, 1.2f, 0.5f};
        list.push_back(Layer(tone, 6.0f, 1));
        list.back().groupTrack = 3;
        list.push_back(Layer(tone, 1.0f, 3));
        list.back().alloyHigh = {tone, "", 0.5f, 1.0f, ""};
        list.back().id = 0;  // synthesised on every render
        return list;
    };
    std::vector<std::vector<float>> first;
    for (int round = 0; round < 2; ++round) {
        ClearDecodedAudioCache();
        std::vector<LayerResult> list = layers();
        engine = MakeAudioEngine();
        for (size_t i = 0; i < list.size(); ++i) {
            RenderLayerBlock(*engine, list[i], static_cast<int32_t>(i), kRate, nullptr, 0, nullptr, 1, 3, false);
        }
        ASSERT_EQ(engine->blocks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            if (round == 0) {
                first.push_back(engine->blocks[i].samplesL.ToVector());
            } else {
                EXPECT_EQ(engine->blocks[i].samplesL, first[i]) << i;
            }
        }
    }
}

// While renders are kept, a layer rendered again with the same inputs (before or after what its first
// render taught it) takes that render's samples and findings, and gets the block a new render would give;
// any changed input, and every render after keeping stops, renders anew.
TEST_F(RenderLayerTest, KeptRendersAreTakenOnlyForTheSameInputs) {
    const std::string a452 = SoxSine("a452k.wav", 452.0, 0.4, 1.0);
    ASSERT_FALSE(a452.empty());
    const std::string tone = WriteTone("kept.wav", 330.0, 0.3, 2.0, 44100, 2);
    struct Case {
        const char* name;
        LayerResult layer;
    };
    std::vector<Case> cases;
    cases.push_back({"snapped segment", Layer(a452, 1.0f)});
    cases.push_back({"stereo segment with EQ", Layer(tone, 1.5f)});
    cases.back().layer.stereo = true;
    cases.back().layer.hasEqGains = true;
    cases.back().layer.eqGains = {1.4f, 1.0f, 0.6f, 1.0f, 0.8f};
    cases.push_back({"fill", Layer(tone, 3.0f, 1)});
    cases.back().layer.groupTrack = 2;
    engine = MakeAudioEngine();
    engine->normalizeLUFS = true;
    auto render = [&](LayerResult& layer) {
        auto fresh = MakeAudioEngine();
        fresh->normalizeLUFS = engine->normalizeLUFS;
        RenderLayerBlock(*fresh, layer, 7, kRate, nullptr, 0, nullptr, 1, 0, false);
        EXPECT_EQ(fresh->blocks.size(), 1u);
        RenderBlock block;
        ConstructRenderBlock(block);
        if (!fresh->blocks.empty()) CopyRenderBlock(block, fresh->blocks.back());
        return block;
    };
    auto expectSameBlock = [](const RenderBlock& a, const RenderBlock& b, const char* name) {
        EXPECT_EQ(a.samplesL, b.samplesL) << name;
        EXPECT_EQ(a.samplesR, b.samplesR) << name;
        EXPECT_EQ(a.sampleCount, b.sampleCount) << name;
        EXPECT_EQ(a.duration, b.duration) << name;
        EXPECT_EQ(a.gain, b.gain) << name;
        EXPECT_EQ(a.normGain, b.normGain) << name;
        EXPECT_EQ(a.greatestPeak, b.greatestPeak) << name;
        EXPECT_TRUE(a.overview->peaks == b.overview->peaks) << name;
        EXPECT_TRUE(a.seams->seamTimes == b.seams->seamTimes) << name;
        EXPECT_EQ(a.segments, b.segments) << name;
        EXPECT_EQ(a.seamCount, b.seamCount) << name;
    };

    // What rendering without kept renders gives, twice: before and after the findings.
    std::vector<RenderBlock> plain;
    std::vector<LayerResult> taught;
    for (Case& c : cases) {
        LayerResult layer = c.layer;
        plain.push_back(render(layer));
        taught.push_back(layer);
    }
    EXPECT_NEAR(taught[0].pitchShift, -0.47f, 0.01f);  // the snap is a finding the inputs change by

    StartKeepingRenders();
    for (size_t k = 0; k < cases.size(); ++k) {
        const char* name = cases[k].name;
        LayerResult first = cases[k].layer;
        const RenderBlock kept = render(first);
        expectSameBlock(kept, plain[k], name);
        EXPECT_EQ(first.pitchShift, taught[k].pitchShift) << name;

        LayerResult again = cases[k].layer;  // the same inputs as the first render
        const RenderBlock same = render(again);
        EXPECT_TRUE(same.samplesL.SharesWith(kept.samplesL)) << name;
        expectSameBlock(same, plain[k], name);
        EXPECT_EQ(again.pitchShift, first.pitchShift) << name;
        EXPECT_EQ(again.normGain, first.normGain) << name;
        EXPECT_EQ(again.fillChunks.size(), first.fillChunks.size()) << name;

        // A new track seeds a fill's plan and nothing else.
        LayerResult moved = cases[k].layer;
        moved.groupTrack += 5;
        EXPECT_EQ(render(moved).samplesL.SharesWith(kept.samplesL), first.procMode != 1) << name;

        // A cut shortens a segment's place on the timeline, not its source stretch; a fill is that long.
        LayerResult cut = cases[k].layer;
        cut.duration *= 0.5f;
        const RenderBlock shorter = render(cut);
        EXPECT_EQ(shorter.samplesL.SharesWith(kept.samplesL), first.procMode != 1) << name;
        if (first.procMode != 1) {
            EXPECT_EQ(shorter.duration, std::fabs(first.pitchShift) > 0.01f ? kept.duration : cut.duration) << name;
        }

        // The layer as its render left it: a segment comes out the same and takes the kept render; a
        // fill, which would now follow its plan, renders.
        LayerResult afterwards = first;
        const RenderBlock next = render(afterwards);
        EXPECT_EQ(next.samplesL.SharesWith(kept.samplesL), first.procMode != 1) << name;
        if (first.procMode != 1) expectSameBlock(next, plain[k], name);

        LayerResult changed = cases[k].layer;
        changed.hasEqGains = true;
        changed.eqGains = {0.5f, 1.0f, 1.0f, 1.0f, 1.6f};
        const RenderBlock other = render(changed);
        EXPECT_FALSE(other.samplesL.SharesWith(kept.samplesL)) << name;
        EXPECT_FALSE(other.samplesL == kept.samplesL) << name;
    }
    // The engine's loudness setting is an input too.
    engine->normalizeLUFS = false;
    LayerResult quiet = cases[0].layer;
    const RenderBlock unnormalised = render(quiet);
    EXPECT_EQ(unnormalised.normGain, 1.0f);
    engine->normalizeLUFS = true;
    EXPECT_GT(KeptRenderCount(), 0u);

    StopKeepingRenders();
    EXPECT_EQ(KeptRenderCount(), 0u);
    LayerResult after = cases[0].layer;
    const RenderBlock rendered = render(after);
    expectSameBlock(rendered, plain[0], "after keeping stopped");
    LayerResult notKept = cases[0].layer;
    EXPECT_FALSE(render(notKept).samplesL.SharesWith(rendered.samplesL));
}

// The double pass: a fill whose plan the stream dropped is laid out again by the final rebuild, and comes
// out as a plain render of the layer as the stream left it, while renders are kept or not: the same
// samples, overview, gains, seams and findings. A fill laid out with the same arguments shares the kept
// layout, and a render that comes out with its kept render's samples shares that render's overview.
TEST_F(RenderLayerTest, FillsRenderedAgainWhileKeptMatchPlainRenders) {
    const std::string a452 = SoxSine("fill452.wav", 452.0, 0.4, 1.2);
    ASSERT_FALSE(a452.empty());
    const std::string tone = WriteTone("fillkept.wav", 330.0, 0.3, 1.5, 44100, 2);
    struct Case {
        const char* name;
        LayerResult layer;
        int32_t scaleType;
        bool plainSamples;  // no EQ and no shift: the block holds the layout as laid out
    };
    std::vector<Case> cases;
    cases.push_back({"mono fill", Layer(a452, 3.0f, 1), 0, true});
    cases.push_back({"stereo fill with EQ", Layer(tone, 2.5f, 1), 0, false});
    cases.back().layer.stereo = true;
    cases.back().layer.hasEqGains = true;
    cases.back().layer.eqGains = {1.4f, 1.0f, 0.6f, 1.0f, 0.8f};
    cases.push_back({"snapped fill", Layer(a452, 3.0f, 1), 1, false});
    cases.push_back({"looped fill with a varied pitch", Layer(tone, 4.0f, 1), 0, false});
    cases.back().layer.fillLoop = true;
    cases.back().layer.pitchVarShift = 0.7f;
    cases.back().layer.pitchShift = 0.7f;

    auto render = [&](LayerResult& layer, int32_t scaleType) {
        auto fresh = MakeAudioEngine();
        fresh->normalizeLUFS = true;
        RenderLayerBlock(*fresh, layer, 7, kRate, nullptr, 0, nullptr, scaleType, 0, false);
        RenderBlock block;
        ConstructRenderBlock(block);
        EXPECT_EQ(fresh->blocks.size(), 1u);
        if (!fresh->blocks.empty()) CopyRenderBlock(block, fresh->blocks.back());
        return block;
    };
    // The stream's render, then the final rebuild's of the layer as the stream left it (plan dropped).
    auto twice = [&](const Case& c, RenderBlock& first, LayerResult& layer) {
        layer = c.layer;
        first = render(layer, c.scaleType);
        layer.fillChunks.clear();
        return render(layer, c.scaleType);
    };
    for (const Case& c : cases) {
        RenderBlock plainFirst, keptFirst;
        LayerResult plainLayer, keptLayer;
        const RenderBlock plain = twice(c, plainFirst, plainLayer);
        StartKeepingRenders();
        const RenderBlock kept = twice(c, keptFirst, keptLayer);
        StopKeepingRenders();
        ASSERT_GT(plain.sampleCount, 0) << c.name;
        EXPECT_EQ(kept.samplesL, plain.samplesL) << c.name;
        EXPECT_EQ(kept.samplesR, plain.samplesR) << c.name;
        EXPECT_EQ(kept.sampleCount, plain.sampleCount) << c.name;
        EXPECT_EQ(kept.duration, plain.duration) << c.name;
        EXPECT_EQ(kept.gain, plain.gain) << c.name;
        EXPECT_EQ(kept.normGain, plain.normGain) << c.name;
        EXPECT_EQ(kept.greatestPeak, plain.greatestPeak) << c.name;
        EXPECT_TRUE(kept.overview->peaks == plain.overview->peaks) << c.name;
        EXPECT_TRUE(kept.overview->rmsLevels == plain.overview->rmsLevels) << c.name;
        EXPECT_TRUE(kept.seams->seamTimes == plain.seams->seamTimes) << c.name;
        EXPECT_TRUE(kept.seams->seamLengths == plain.seams->seamLengths) << c.name;
        EXPECT_EQ(kept.seamCount, plain.seamCount) << c.name;
        EXPECT_EQ(kept.segments, plain.segments) << c.name;
        EXPECT_EQ(keptLayer.pitchShift, plainLayer.pitchShift) << c.name;
        EXPECT_EQ(keptLayer.detectedF0, plainLayer.detectedF0) << c.name;
        EXPECT_EQ(keptLayer.normGain, plainLayer.normGain) << c.name;
        EXPECT_EQ(keptLayer.fillChunks.size(), plainLayer.fillChunks.size()) << c.name;
        if (c.plainSamples) {
            // Laid out once: the rebuild's block holds the stream's samples and overview.
            EXPECT_TRUE(kept.samplesL.SharesWith(keptFirst.samplesL)) << c.name;
            EXPECT_TRUE(kept.overview.SharesWith(keptFirst.overview)) << c.name;
            EXPECT_FALSE(plain.samplesL.SharesWith(plainFirst.samplesL)) << c.name;
        }
    }
    EXPECT_EQ(KeptRenderCount(), 0u);
}

// A segment block holds the decoded stretch as it was put together for it; EQ and the pitch shift change
// the block's samples and leave the source's decoded samples as they were.
TEST_F(RenderLayerTest, SegmentsShareTheDecodedSamplesUntilChanged) {
    const std::string tone = WriteTone("shared.wav", 440.0, 0.5, 1.0);
    struct Case {
        const char* name;
        bool eq;
        float shift;
        bool shared;
    };
    const Case cases[] = {{"plain", false, 0.0f, true}, {"EQ", true, 0.0f, false}, {"shifted", false, 3.0f, false}};
    for (const Case& c : cases) {
        ClearDecodedAudioCache();
        LayerResult layer = Layer(tone, 1.0f);
        layer.hasEqGains = c.eq;
        layer.eqGains = {1.5f, 1.0f, 0.5f, 1.0f, 1.0f};
        layer.pitchShift = c.shift;
        const RenderBlock* block = Render(layer);
        ASSERT_NE(block, nullptr) << c.name;
        const std::shared_ptr<const DecodedAudio> cached =
            GetDecodedAudioShared(tone, layer.sourceOffset, layer.sourceDuration, kRate, false);
        ASSERT_NE(cached, nullptr) << c.name;
        EXPECT_EQ(block->samplesL == cached->left, c.shared) << c.name;
        // The cache's samples are the file's, whatever the block did with its own.
        ASSERT_EQ(cached->left.size(), 48000u) << c.name;
        EXPECT_NEAR(cached->left[12], 0.5 * std::sin(2.0 * M_PI * 440.0 * 12.0 / kRate), 1e-6) << c.name;
    }
}

// The overview of blocks of every shape, and its greatest peak kept beside it (the gain rules read that
// instead of the 2048 bins).
TEST(MeasureBlockPeaks, BinsAndTheirGreatestPeak) {
    struct Case {
        const char* name;
        int32_t length;       // left samples, also sampleCount
        int32_t rightLength;  // right samples; 0: mono
        int32_t spikeAt;      // where the greatest value is
        bool spikeRight;
        int32_t spikeBin;
    };
    for (const Case& c : {Case{"mono", 10000, 0, 5000, false, 5000 * 2048 / 10000},
                          Case{"stereo, louder right", 8192, 8192, 8191, true, 2047},
                          Case{"right shorter than left", 8192, 4096, 100, false, 25},
                          Case{"shorter than the overview", 100, 0, 99, false, 2047}}) {
        RenderBlock block;
        ConstructRenderBlock(block);
        block.overview.Write().peaks.fill(9.0f);  // whatever an earlier measure left
        block.greatestPeak = 9.0f;
        block.samplesL.Write().resize(static_cast<size_t>(c.length));
        for (int32_t i = 0; i < c.length; ++i) block.samplesL.Write()[static_cast<size_t>(i)] = 0.3f * std::sin(0.01f * static_cast<float>(i));
        block.samplesR.Assign(static_cast<size_t>(c.rightLength), -0.2f);
        block.stereo = c.rightLength > 0;
        block.sampleCount = c.length;
        if (c.spikeRight) {
            block.samplesR.Write()[static_cast<size_t>(c.spikeAt)] = -0.85f;
        } else {
            block.samplesL.Write()[static_cast<size_t>(c.spikeAt)] = -0.85f;
            if (c.rightLength > 0) block.samplesR.Write()[std::min(static_cast<size_t>(c.spikeAt), block.samplesR.size() - 1)] = 0.5f;
        }
        MeasureBlockPeaks(block);
        EXPECT_EQ(block.overview->peaks[static_cast<size_t>(c.spikeBin)], 0.85f) << c.name;
        EXPECT_EQ(block.greatestPeak, 0.85f) << c.name;
        EXPECT_EQ(block.greatestPeak, *std::max_element(block.overview->peaks.begin(), block.overview->peaks.end())) << c.name;
        if (c.length < 2048) {
            EXPECT_EQ(block.overview->peaks[2046], 0.0f) << c.name << ": a bin between samples is empty";
        }
    }
    // Every bin's peak is that of a plain pass over its samples, bit for bit, and its level that pass's but
    // for the order of the additions: bins of unequal lengths, mono and stereo, and a NaN sample (which
    // leaves the bin's peak as it was and its level not a number).
    for (const int32_t length : {2048 * 5 + 1001, 8191, 2048 * 3, 4099}) {
        for (const bool stereo : {false, true}) {
            RenderBlock block;
            ConstructRenderBlock(block);
            std::vector<float>& left = block.samplesL.Write();
            left.resize(static_cast<size_t>(length));
            std::vector<float> right(static_cast<size_t>(length));
            uint32_t state = 5u + static_cast<uint32_t>(length);
            for (int32_t i = 0; i < length; ++i) {
                state = state * 1664525u + 1013904223u;
                left[static_cast<size_t>(i)] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
                right[static_cast<size_t>(i)] = 0.7f * std::sin(0.003f * static_cast<float>(i));
            }
            left[777] = std::numeric_limits<float>::quiet_NaN();
            if (stereo) block.samplesR.Assign(std::vector<float>(right));
            block.stereo = stereo;
            block.sampleCount = length;
            MeasureBlockPeaks(block);
            for (int64_t bin = 0; bin < 2048; ++bin) {
                const int64_t from = bin * length / 2048, to = (bin + 1) * length / 2048;
                float peak = 0.0f;
                double squares = 0.0;
                for (int64_t i = from; i < to; ++i) {
                    float v = std::fabs(left[static_cast<size_t>(i)]);
                    if (stereo) v = std::max(v, std::fabs(right[static_cast<size_t>(i)]));
                    peak = std::max(peak, v);
                    squares += static_cast<double>(v) * v;
                }
                const auto b = static_cast<size_t>(bin);
                ASSERT_EQ(std::memcmp(&block.overview->peaks[b], &peak, sizeof peak), 0) << length << " bin " << bin;
                const auto level = static_cast<float>(std::sqrt(squares / static_cast<double>(to - from)));
                if (std::isnan(level)) {
                    ASSERT_TRUE(std::isnan(block.overview->rmsLevels[b])) << length << " bin " << bin;
                } else {
                    ASSERT_FLOAT_EQ(block.overview->rmsLevels[b], level) << length << " bin " << bin;
                }
            }
        }
    }
    // Nothing to measure: the overview and its peak are cleared.
    RenderBlock empty;
    ConstructRenderBlock(empty);
    empty.overview.Write().peaks.fill(0.7f);
    empty.greatestPeak = 0.7f;
    MeasureBlockPeaks(empty);
    EXPECT_EQ(empty.greatestPeak, 0.0f);
    EXPECT_EQ(*std::max_element(empty.overview->peaks.begin(), empty.overview->peaks.end()), 0.0f);
}

// A layer whose file was cut short in place (the header still promising the old length) or replaced by a
// shorter file after the layer was placed: its render keeps what the file still holds (silence after it),
// stays a layer of that file, and says it was cut short; a render that reads all it asked for, or a fill
// planned over what the file holds now, does not.
TEST_F(RenderLayerTest, FilesCutShortSinceTheLayerWasPlacedAreMarked) {
    enum class Change { Intact, Truncated, Replaced };
    constexpr double kLong = 3.0;  // seconds the file held when the layer was placed
    constexpr double kLeft = 1.0;  // seconds it holds after the change
    struct Case {
        const char* name;
        int32_t procMode;
        float offset;
        float length;
        bool storedPlan;
        Change change;
        bool refreshOnly;
        bool cutShort;
    };
    const Case cases[] = {
        {"segment, intact", 0, 0.5f, 2.0f, false, Change::Intact, false, false},
        {"segment, cut short in place", 0, 0.5f, 2.0f, false, Change::Truncated, false, true},
        {"segment, replaced by a shorter file", 0, 0.5f, 2.0f, false, Change::Replaced, false, true},
        {"fitted segment, replaced", 2, 0.2f, 1.5f, false, Change::Replaced, false, true},
        {"segment rendered again for a released block", 0, 0.5f, 2.0f, false, Change::Truncated, true, true},
        {"segment ending 40 ms past the new end", 0, 0.5f, 0.54f, false, Change::Truncated, false, false},
        {"segment ending 60 ms past the new end", 0, 0.5f, 0.56f, false, Change::Truncated, false, true},
        {"segment inside what is left", 0, 0.1f, 0.8f, false, Change::Truncated, false, false},
        {"stored fill plan, intact", 1, 0.0f, 2.5f, true, Change::Intact, false, false},
        {"stored fill plan, cut short", 1, 0.0f, 2.5f, true, Change::Truncated, false, true},
        {"fill planned over the shorter file", 1, 0.0f, 2.5f, false, Change::Truncated, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = WriteTone("cut" + std::to_string(index++) + ".wav", 220.0, 0.5, kLong);
        LayerResult layer = Layer(path, c.length, c.procMode);
        layer.sourceOffset = c.offset;
        if (c.storedPlan) layer.fillChunks = {{0, static_cast<int32_t>(c.length * kRate), 0}};
        const LayerResult placed = layer;
        ASSERT_NE(Render(layer), nullptr) << c.name;
        EXPECT_FALSE(layer.sourceCutShort) << c.name << ": the file was whole";

        const auto leftFrames = static_cast<int64_t>(kLeft * kRate);
        if (c.change == Change::Truncated) {
            // 32-bit float mono: 4 bytes a frame, the data chunk last; the header keeps the old length.
            const auto size = static_cast<std::uintmax_t>(std::filesystem::file_size(path));
            std::filesystem::resize_file(path, size - static_cast<std::uintmax_t>(kLong * kRate - leftFrames) * 4u);
        } else if (c.change == Change::Replaced) {
            const std::string shorter = WriteTone("shorter.wav", 330.0, 0.4, kLeft);
            std::filesystem::rename(shorter, path);
        }
        layer = placed;
        const RenderBlock* block = Render(layer, 0, 0, {}, {}, c.refreshOnly);
        ASSERT_NE(block, nullptr) << c.name;
        EXPECT_EQ(layer.sourceCutShort, c.cutShort) << c.name;
        EXPECT_FALSE(layer.placeholder) << c.name;
        EXPECT_FALSE(layer.unreadable) << c.name;
        const std::vector<float> samples = block->samplesL.ToVector();
        const double fileEnd = c.change == Change::Intact ? kLong : kLeft;
        if (c.procMode == 1) {
            // A fill lays out its whole length; a stored plan over a shorter file is silence past its end.
            ASSERT_EQ(block->sampleCount, static_cast<int32_t>(c.length * kRate)) << c.name;
            const auto end = static_cast<std::ptrdiff_t>(std::min<double>(fileEnd, c.length) * kRate);
            EXPECT_GT(Peak(std::span<const float>(samples.data(), static_cast<size_t>(end))), 0.3f) << c.name;
            if (end < static_cast<std::ptrdiff_t>(samples.size())) {
                EXPECT_EQ(Peak(std::span<const float>(samples.data() + end, samples.size() - static_cast<size_t>(end))) > 0.0f,
                          !c.storedPlan)
                    << c.name;
            }
        } else {
            // A segment holds what could be read of its stretch.
            const double readable = std::min<double>(c.offset + c.length, fileEnd) - c.offset;
            EXPECT_NEAR(block->sampleCount, readable * kRate, 2.0) << c.name;
            EXPECT_GT(Peak(samples), 0.3f) << c.name;
        }
    }
}

// A file whose reads fail part-way (a failing disk) is no file cut short: its render is a placeholder of
// silence, the layer is marked unreadable (the build counts it with the unreadable ones) and not cut short,
// in every form that reads a source. Reads that come a few bytes at a time without an error render exactly
// as whole reads do.
TEST_F(RenderLayerTest, FilesWhoseReadsFailAreUnreadableNotCutShort) {
    constexpr double kLong = 3.0;
    struct Case {
        const char* name;
        int32_t procMode;
        bool storedPlan;
        int channels;
    };
    const Case cases[] = {
        {"segment", 0, false, 1},        {"fitted segment", 2, false, 1}, {"fill", 1, false, 1},
        {"stored fill plan", 1, true, 1}, {"surround segment", 0, false, 6},
    };
    // Where the disk fails, in seconds of the file: inside the layer's stretch [0.5, 2.5).
    for (const double failAt : {0.6, 1.5, 2.4}) {
        int index = 0;
        for (const Case& c : cases) {
            const std::string name = c.name + std::string(" at ") + std::to_string(failAt);
            const std::string tag = std::to_string(static_cast<int>(failAt * 10)) + "-" + std::to_string(index++);
            const std::vector<int> map = c.channels == 6 ? std::vector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,
                                                                             SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                                                                             SF_CHANNEL_MAP_REAR_LEFT,
                                                                             SF_CHANNEL_MAP_REAR_RIGHT}
                                                         : std::vector<int>{};
            const std::string failing = WriteTone("failing" + tag + ".wav", 220.0, 0.5, kLong, kRate, c.channels, map);
            const std::string chopped = WriteTone("chopped" + tag + ".wav", 220.0, 0.5, kLong, kRate, c.channels, map);
            const auto layerOf = [&c](const std::string& path) {
                LayerResult layer = Layer(path, 2.0f, c.procMode);
                layer.sourceOffset = 0.5f;
                if (c.storedPlan) layer.fillChunks = {{0, static_cast<int32_t>(2.0 * kRate), 0}};
                return layer;
            };
            ReadFaultScope faults;
            // 32-bit float: the data chunk last, 4 bytes a sample.
            const auto size = static_cast<int64_t>(std::filesystem::file_size(failing));
            FailReadsAt(failing, size - static_cast<int64_t>((kLong - failAt) * kRate) * 4 * c.channels);
            ChopReads(chopped, 61);

            LayerResult layer = layerOf(failing);
            const RenderBlock* block = Render(layer);
            ASSERT_NE(block, nullptr) << name;
            EXPECT_TRUE(layer.unreadable) << name;
            EXPECT_TRUE(layer.placeholder) << name;
            EXPECT_FALSE(layer.sourceCutShort) << name << ": a read error is no end of the file";
            EXPECT_EQ(Peak(block->samplesL.ToVector()), 0.0f) << name;
            EXPECT_GT(FailedReadCount(), 0) << name;

            LayerResult piecemeal = layerOf(chopped);
            const RenderBlock* got = Render(piecemeal);
            ASSERT_NE(got, nullptr) << name;
            EXPECT_FALSE(piecemeal.unreadable) << name;
            EXPECT_FALSE(piecemeal.sourceCutShort) << name;
            const std::vector<float> gotSamples = got->samplesL.ToVector();
            const int32_t gotCount = got->sampleCount;
            // The same layer read whole, from nothing kept.
            ClearReadFaults();
            ClearDecodedAudioCache();
            LayerResult whole = layerOf(chopped);
            const RenderBlock* expected = Render(whole);
            ASSERT_NE(expected, nullptr) << name;
            EXPECT_EQ(gotCount, expected->sampleCount) << name;
            EXPECT_GT(Peak(gotSamples), 0.1f) << name;
            EXPECT_TRUE(gotSamples == expected->samplesL.ToVector()) << name;
        }
    }
}

// A render taken from the kept renders says what the render it keeps found, and the mark goes back with
// the render's findings into the project's layer.
TEST_F(RenderLayerTest, KeptRendersAndTakenFindingsCarryTheCutShortMark) {
    const std::string path = WriteTone("kept-cut.wav", 220.0, 0.5, 1.0);
    LayerResult placed = Layer(path, 2.0f);  // placed against a file that held 3 s
    struct Keeping {
        Keeping() { StartKeepingRenders(); }
        ~Keeping() { StopKeepingRenders(); }
    };
    std::optional<Keeping> keeping(std::in_place);
    LayerResult first = placed;
    ASSERT_NE(Render(first), nullptr);
    EXPECT_TRUE(first.sourceCutShort);
    ASSERT_EQ(KeptRenderCount(), 1u);
    // With the file gone, a render would be a placeholder: the kept render is taken, with its mark.
    std::filesystem::remove(path);
    LayerResult again = placed;
    ASSERT_NE(Render(again), nullptr);
    EXPECT_TRUE(again.sourceCutShort);
    EXPECT_EQ(engine->blocks.back().sampleCount, 48000);
    keeping.reset();

    // The project's layer as it was before the render, but for the mark: the findings differ by it alone.
    LayerResult project = again;
    project.sourceCutShort = false;
    EXPECT_FALSE(HoldsRenderFindings(project, again));
    LayerResult taken = again;
    TakeRenderFindings(project, taken);
    EXPECT_TRUE(project.sourceCutShort);
    EXPECT_TRUE(HoldsRenderFindings(project, again));
}
