// Export rendering of blocks into 5.1, 7.1.4 and AmbiX: the block envelope, the source chosen for a
// block, the gain matrices, the enhanced placement's spread and the reverb return's spread.

#include "export/ExportLayerRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "audio/MixStereo.h"
#include "audio/OfflineMix.h"
#include "audio/SoundFileReader.h"
#include "audio/SpatialGains.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/export/ExportScene.h"

namespace {

using namespace export_scene;
using Channels = std::vector<std::vector<float>>;

// Gives one zeroed buffer per role of the layout, in role order. The zeros matter: the tests read
// an energy of exactly 0.0 as "nothing was placed on this channel".
Channels Buffers(const OutputLayout& layout, int64_t frames)
{
    return Channels(layout.roles.size(), std::vector<float>(static_cast<size_t>(frames), 0.0f));
}

double Energy(const std::vector<float>& x)
{
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

// A normalised product at zero lag, without removing the mean. Gain cancels out, so a scaled copy
// still gives 1, while a delayed or decorrelated one drops toward 0. The product runs over the
// shorter input but the energies over both whole ones. The 1e-30 turns a silent input into 0
// instead of a division of zero by zero.
double Correlation(const std::vector<float>& a, const std::vector<float>& b)
{
    double ab = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) ab += static_cast<double>(a[i]) * b[i];
    return ab / std::sqrt(Energy(a) * Energy(b) + 1e-30);
}

// --- ExportBlockEnvelope ---------------------------------------------------------------------------------

struct FadeCase {
    // Becomes the name of the test instance, so it may hold letters, digits and underscores but no
    // spaces.
    const char* title;
    float duration;
    float engineFadeIn, engineFadeOut;
    bool customFades;
    // Applied to the fade-in alone; the fade-out still comes from engineFadeOut when customFades
    // is set.
    float customFade;
    float fadeIn, fadeOut;  // the lengths that must result
};

class BlockEnvelopeFades : public ::testing::TestWithParam<FadeCase> {};

// Checks fade lengths without reading them directly: the envelope is sampled at the middle of the
// fade-in, of the fade-out and of the stretch between. A fade of another length would have a
// different value at its expected midpoint.
TEST_P(BlockEnvelopeFades, FadeLengthsAreCappedFlooredAndScaled)
{
    const FadeCase& c = GetParam();
    ExportScene scene;
    // A block of ones starting at 0 s. The length is rounded because a product such as 0.1f times
    // the rate need not be a whole number, and truncation could lose a frame.
    scene.Add("a", 0.0f, std::vector<float>(static_cast<size_t>(std::lround(c.duration * kRate)), 1.0f));
    RenderBlock& block = scene.engine->blocks[0];
    block.customFades = c.customFades;
    block.customFadeIn = c.customFade;
    // Together with the caller gain of 0.8 this gives a plateau of 0.4, so a gain that is left out
    // or applied twice shows in the three readings below.
    block.gain = 0.5f;
    scene.engine->blockFadeIns = {c.engineFadeIn};
    scene.engine->blockFadeOuts = {c.engineFadeOut};
    std::vector<float> envelope;
    // Starts at a value the call must replace, so the check for 0 proves that the offset was
    // written.
    int64_t offset = -1;
    ExportBlockEnvelope(block, 0, *scene.engine, 0.8f, kRate, envelope, offset, 0.0f);
    // An ASSERT, since the readings below index the envelope without a bounds check.
    ASSERT_EQ(envelope.size(), static_cast<size_t>(block.sampleCount));
    EXPECT_EQ(offset, 0);
    const float g = 0.5f * 0.8f;
    // Half way into each fade the shapes read FadeInShape(0.5) and 0.5^4.
    const auto at = [&](double t) { return envelope[static_cast<size_t>(std::lround(t * kRate))]; };
    EXPECT_NEAR(at(c.fadeIn / 2), FadeInShape(0.5f) * g, 2e-3f) << "fade-in " << c.fadeIn;
    // The middle of the fade-out lies half its length before the end: for 0.1 s with a fade of
    // 0.045 s that is 0.0775 s. There the shape reads 0.5^4 = 0.0625.
    EXPECT_NEAR(at(c.duration - c.fadeOut / 2), 0.0625f * g, 2e-3f) << "fade-out " << c.fadeOut;
    // The plateau runs from fadeIn to duration - fadeOut, and this is its middle. The rescaled
    // case leaves just 0.009 to 0.011 s, read at 0.01 s, hence the much tighter tolerance on an
    // exact gain.
    EXPECT_NEAR(at((c.duration + c.fadeIn - c.fadeOut) / 2), g, 1e-6f) << "between the fades";
}

// long_block may fade for up to 0.45 × 2 s = 0.9 s, so its lengths pass unchanged; floored raises
// 0.001 to 0.015. In custom_fade_limit the custom 0.01 wins over both the engine's 0.2 and that
// floor, while the fade-out keeps the engine's 0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockEnvelopeFades,
    ::testing::Values(
        // 0.085 s of fades in 0.1 s stays below 0.9 d: not rescaled.
        FadeCase{"engine_fades_capped", 0.1f, 0.04f, 0.05f, false, 0.0f, 0.04f, 0.045f},
        FadeCase{"long_block", 2.0f, 0.3f, 0.5f, false, 0.0f, 0.3f, 0.5f},
        FadeCase{"floored", 1.0f, 0.001f, 0.001f, false, 0.0f, 0.015f, 0.015f},
        FadeCase{"custom_fade_limit", 1.0f, 0.2f, 0.1f, true, 0.01f, 0.01f, 0.1f},
        // 0.045 + 0.045 of a 0.1-s block reaches 0.9 d exactly; a 0.06-s block caps both at 0.027,
        // 0.054 = 0.9 d, still not rescaled. A 0.04 s block with a 0.03 custom fade and the 0.015 floor
        // on the fade-out: 0.018 + 0.018 = 0.036 = 0.9 d.
        FadeCase{"both_at_the_cap", 0.06f, 0.5f, 0.5f, false, 0.0f, 0.027f, 0.027f},
        // Rescaled: a 0.02-s block with the 0.015 floor on both sides, 0.03 > 0.018, scaled by 0.6.
        FadeCase{"rescaled", 0.02f, 0.001f, 0.001f, false, 0.0f, 0.009f, 0.009f}),
    [](const auto& info) { return std::string(info.param.title); });

// Checks the same decision in two places: the envelope comes back empty, and the renderer, given
// the same gains, leaves its buffers untouched.
TEST(BlockEnvelope, ContributesNothingWhenMutedOrTooQuiet)
{
    struct Case {
        const char* title;
        bool muted;
        float gain;
        float callerGain;
        bool expectEmpty;
    };
    // The last two cases bracket the threshold on the product of both gains: 0.001 × 0.0009 = 9e-7
    // counts as silent, 0.001 × 0.0011 = 1.1e-6 does not. Neither factor alone would decide them.
    for (const Case& c : {Case{"muted", true, 1.0f, 1.0f, true}, Case{"block gain", false, 1e-7f, 1.0f, true},
                          Case{"product", false, 0.001f, 0.0009f, true}, Case{"audible", false, 0.001f, 0.0011f, false}}) {
        ExportScene scene;
        // Half a second from 0.5 s ends exactly at the end of the one-second buffers below, so the
        // audible case fits whole.
        scene.Add("a", 0.5f, Noise(kRate / 2, 0.5f, 1));
        scene.engine->blocks[0].muted = c.muted;
        scene.engine->blocks[0].gain = c.gain;
        std::vector<float> envelope;
        int64_t offset = 0;
        ExportBlockEnvelope(scene.engine->blocks[0], 0, *scene.engine, c.callerGain, kRate, envelope, offset, 0.0f);
        EXPECT_EQ(envelope.empty(), c.expectEmpty) << c.title;
        const OutputLayout layout = GetOutputLayout(1);
        Channels out = Buffers(layout, kRate);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, kRate, kRate,
                             c.callerGain, 0.0f, 0, 0.0f, false);
        double total = 0.0;
        for (const auto& ch : out) total += Energy(ch);
        EXPECT_EQ(total == 0.0, c.expectEmpty) << c.title;
    }
}

// --- Routing --------------------------------------------------------------------------------------------

TEST(RenderLayerForExport, AMonoBlockWithoutPlacementReachesTheCentreOnly)
{
    // The 5.1 and 7.1.4 layouts; both hold the centre at index 2, which the sample comparison
    // below depends on.
    for (int32_t index : {1, 2}) {
        const OutputLayout layout = GetOutputLayout(index);
        ExportScene scene;
        scene.Add("a", 0.25f, Noise(kRate / 2, 0.5f, 2));
        scene.engine->blocks[0].azimuth = 1.0f;  // a direction that the amount 0 must ignore
        Channels out = Buffers(layout, kRate);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, kRate, kRate, 1.0f,
                             0.0f, 0, 0.0f, false);
        for (size_t o = 0; o < out.size(); ++o) {
            // Works both ways: the centre must carry signal and the other channels must be exactly
            // silent.
            EXPECT_EQ(Energy(out[o]) > 0.0, layout.roles[o] == RoleC) << layout.name << " channel " << o;
        }
        // The centre holds the block as the envelope shapes it, from its start on.
        std::vector<float> envelope;
        int64_t offset = 0;
        ExportBlockEnvelope(scene.engine->blocks[0], 0, *scene.engine, 1.0f, kRate, envelope, offset, 0.0f);
        ASSERT_EQ(offset, kRate / 4);
        // The first sample, one early in the block, one in the middle and the last of its half
        // second, so a shift by one frame or a lost last sample would show.
        for (int64_t i : {int64_t{0}, int64_t{100}, int64_t{12000}, int64_t{23999}}) {
            EXPECT_FLOAT_EQ(out[2][static_cast<size_t>(offset + i)],
                            envelope[static_cast<size_t>(i)] * scene.engine->blocks[0].samplesL[static_cast<size_t>(i)]);
        }
    }
}

// The offset is the block's start relative to the range, and is negative when the block began
// earlier. The envelope still covers the whole block, so a cut block enters at the level it has
// reached there and does not fade in again.
TEST(RenderLayerForExport, ABlockStartingBeforeTheRangeIsCutThereAndStopsAtTheLastFrame)
{
    const OutputLayout layout = GetOutputLayout(1);
    ExportScene scene;
    scene.Add("a", 0.5f, Noise(kRate, 0.5f, 3));  // 0.5 .. 1.5 s
    std::vector<float> envelope;
    int64_t offset = 0;
    ExportBlockEnvelope(scene.engine->blocks[0], 0, *scene.engine, 1.0f, kRate, envelope, offset, 1.0f);
    // (0.5 - 1.0) s at the rate, so half a second of the block lies before the range.
    EXPECT_EQ(offset, -kRate / 2);
    // The block has another quarter of a second left after this range, so the renderer has to stop
    // at the buffer's end by itself.
    const int64_t frames = kRate / 4;  // the range 1.0 .. 1.25 s
    Channels out = Buffers(layout, frames);
    RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, frames, kRate, 1.0f,
                         1.0f, 0, 0.0f, false);
    for (int64_t i : {int64_t{0}, int64_t{1}, frames - 1}) {
        // Subtracting the negative offset steps into the block: output frame 0 reads block frame
        // kRate / 2.
        const size_t source = static_cast<size_t>(i - offset);
        EXPECT_FLOAT_EQ(out[2][static_cast<size_t>(i)], envelope[source] * scene.engine->blocks[0].samplesL[source]);
    }
}

// Compares the summed channel energy with that of the same block at amount 0, which sits on the
// centre alone. Since both renders share block, envelope and gain, the ratio is the sum of the
// squared route gains and must stay 1 for a partial blend as well as a full one.
TEST(RenderLayerForExport, SpatialBlendKeepsTheRoutesPower)
{
    const OutputLayout layout = GetOutputLayout(1);
    for (float amount : {0.25f, 0.5f, 1.0f}) {
        ExportScene scene;
        scene.Add("a", 0.0f, std::vector<float>(kRate / 2, 0.5f));
        // 1.9199 rad is 110 degrees; positive azimuths lie to the left.
        scene.engine->blocks[0].azimuth = 1.9199f;  // Ls
        Channels out = Buffers(layout, kRate / 2);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, kRate / 2, kRate,
                             1.0f, 0.0f, 0, amount, false);
        double total = 0.0;
        for (const auto& ch : out) total += Energy(ch);
        Channels centre = Buffers(layout, kRate / 2);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, centre, kRate / 2, kRate,
                             1.0f, 0.0f, 0, 0.0f, false);
        EXPECT_NEAR(total / Energy(centre[2]), 1.0, 1e-4) << amount;
        EXPECT_GT(Energy(out[4]), 0.0) << amount;  // toward Ls
    }
}

// --- Sources read from their files -----------------------------------------------------------------------

const std::vector<int> kMapAmbisonicB = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X,
                                         SF_CHANNEL_MAP_AMBISONIC_B_Y, SF_CHANNEL_MAP_AMBISONIC_B_Z};
// In the order of the 5.1 layout's own channels, so the six-channel test can compare source and
// output index by index.
const std::vector<int> kMap51 = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                                 SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};

// A layer of `file` (channels, map, format) played whole from 0 s; its block holds unrelated noise so that
// the tests can tell which of the two was placed.
struct FileLayer {
    ExportScene scene;
    std::string path;
    // The file's signal differs in level and frequency from channel to channel, so swapped
    // channels show, and its peak stays at 0.6 for six channels. The layer can be set up only
    // after scene.Add has created it; procMode 0 marks it as plain, the state in which the
    // renderer reads the file.
    FileLayer(const std::string& name, int channels, std::vector<int> map, int format, float seconds = 0.5f)
    {
        path = scene.dir / name;
        sound_fixtures::SoundSpec spec;
        spec.format = format;
        spec.channels = channels;
        spec.frames = static_cast<int64_t>(seconds * kRate);
        spec.channelMap = std::move(map);
        sound_fixtures::WriteSound(path, spec, [](int64_t frame, int channel) {
            return 0.1f * static_cast<float>(channel + 1) *
                   std::sin(0.002f * static_cast<float>((channel + 2) * (frame + 7)) * static_cast<float>(frame % 997));
        });
        scene.Add("f", 0.0f, Noise(spec.frames, 0.3f, 77));
        LayerResult& layer = scene.layers[0];
        layer.filepath = path;
        layer.sourceOffset = 0.0f;
        layer.sourceDuration = seconds;
        layer.procMode = 0;
    }
    // Loads through the export's own loader, so expected values already include whatever it does
    // to the samples. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value; callers that index several channels check the count themselves.
    Channels Source()
    {
        Channels channels;
        ChannelLayoutInfo info;
        EXPECT_TRUE(LoadLayerSourceForExport(scene.layers[0], kRate, 0, channels, info));
        return channels;
    }
    // Covers exactly the block's length from 0 s at gain 1, into fresh buffers on each call. The
    // scene's events go along because the renderer needs them to see that a clip is reversed.
    Channels Render(int32_t layoutIndex, float amount = 0.0f, bool enhanced = false)
    {
        const OutputLayout layout = GetOutputLayout(layoutIndex);
        const int64_t frames = scene.engine->blocks[0].sampleCount;
        Channels out = Buffers(layout, frames);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, frames, kRate, 1.0f,
                             0.0f, 0, amount, enhanced, &scene.events);
        return out;
    }
    // Uses the same gain of 1 and range start of 0 as Render, so this envelope times a candidate
    // signal is what Render should have placed.
    std::vector<float> Envelope()
    {
        std::vector<float> envelope;
        int64_t offset = 0;
        ExportBlockEnvelope(scene.engine->blocks[0], 0, *scene.engine, 1.0f, kRate, envelope, offset, 0.0f);
        return envelope;
    }
};

TEST(RenderLayerForExport, AnAmbiXSourcePassesThroughToAmbiXAndIsDecodedIntoFiveOne)
{
    FileLayer f("bformat.caf", 4, kMapAmbisonicB, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
    const Channels source = f.Source();
    ASSERT_EQ(source.size(), 4u);
    const std::vector<float> envelope = f.Envelope();
    const Channels ambix = f.Render(3, 0.7f, true);  // neither the blend nor the enhanced placement applies
    std::vector<float> decode;
    // Stored speaker by speaker, four components each: the weight of component k for speaker o is
    // at o * 4 + k.
    AmbisonicDecodeMatrix(GetOutputLayout(1), decode);
    const Channels five = f.Render(1);
    // Steps of 997 from 100 avoid the multiples of 997, where the fixture's sine is zero and a
    // comparison would prove nothing.
    for (size_t i = 100; i < envelope.size(); i += 997) {
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(ambix[k][i], envelope[i] * source[k][i], 1e-6f) << k << " " << i;
        for (size_t o = 0; o < 6; ++o) {
            float expected = 0.0f;
            for (size_t k = 0; k < 4; ++k) expected += envelope[i] * source[k][i] * decode[o * 4 + k];
            EXPECT_NEAR(five[o][i], expected, 1e-5f) << o << " " << i;
        }
    }
    EXPECT_EQ(Energy(five[3]), 0.0);  // LFE
}

// A multichannel source keeps its own speaker positions: block direction, blend amount and
// enhanced placement must leave the output identical to the last bit, hence the comparison of
// whole buffers.
TEST(RenderLayerForExport, ASixChannelSourceIsNeverSimple)
{
    FileLayer f("five.wav", 6, kMap51, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    f.scene.engine->blocks[0].azimuth = 2.0f;
    const Channels source = f.Source();
    ASSERT_EQ(source.size(), 6u);
    const Channels plain = f.Render(1);
    EXPECT_EQ(f.Render(1, 1.0f, true), plain);
    EXPECT_EQ(f.Render(1, 0.5f, false), plain);
    // Each channel on its own speaker.
    const std::vector<float> envelope = f.Envelope();
    for (size_t o = 0; o < 6; ++o) {
        for (size_t i = 50; i < envelope.size(); i += 1231) EXPECT_FLOAT_EQ(plain[o][i], envelope[i] * source[o][i]);
    }
}

// Which audio a layer places: its source for a plain or fill layer, its rendered block for the others.
struct SourceCase {
    const char* title;
    int32_t procMode;
    bool eq;
    bool reversedClip;
    // True when the file's audio must be heard, false when the rendered block must be.
    bool placesSource;
};

class ExportSourceChoice : public ::testing::TestWithParam<SourceCase> {};

// The file holds a sine-based signal and the block unrelated noise, so correlating the centre
// channel with both tells which one was placed. Each case must match one candidate almost
// perfectly and stay below 0.2 with the other, which also rules out a mix of the two.
TEST_P(ExportSourceChoice, RenderedBlockStandsInWhereTheSourceWouldLoseProcessing)
{
    const SourceCase& c = GetParam();
    FileLayer f("mono.wav", 1, {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    LayerResult& layer = f.scene.layers[0];
    layer.procMode = c.procMode;
    layer.hasEqGains = c.eq;
    Event event;
    event.shape = kKindClip;
    event.clipReverse = c.reversedClip;
    f.scene.events.push_back(event);
    // An index into the scene's events, which Render passes on; without it the reversal could not
    // be found.
    layer.eventIdx = 0;
    const Channels out = f.Render(1);
    // Both candidates as the envelope shapes them.
    const std::vector<float> envelope = f.Envelope();
    std::vector<float> source = f.Source()[0];
    std::vector<float> block = f.scene.engine->blocks[0].samplesL.ToVector();
    // Cuts the loaded source or pads it with silence to the envelope's length, so the loop below
    // stays in bounds if the loader returns a slightly different count.
    source.resize(envelope.size());
    for (size_t i = 0; i < envelope.size(); ++i) {
        source[i] *= envelope[i];
        block[i] *= envelope[i];
    }
    const double withSource = Correlation(out[2], source);
    const double withBlock = Correlation(out[2], block);
    if (c.placesSource) {
        EXPECT_GT(withSource, 0.9999) << c.title;
        EXPECT_LT(std::fabs(withBlock), 0.2) << c.title;
    } else {
        EXPECT_GT(withBlock, 0.9999) << c.title;
        EXPECT_LT(std::fabs(withSource), 0.2) << c.title;
    }
}

// Each row after the first changes one thing from the plain layer, so a failure names the
// processing that was lost.
INSTANTIATE_TEST_SUITE_P(Table, ExportSourceChoice,
                         ::testing::Values(SourceCase{"plain", 0, false, false, true},
                                           SourceCase{"fitted", 2, false, false, false},
                                           SourceCase{"alloy", 3, false, false, false},
                                           SourceCase{"equalised", 0, true, false, false},
                                           SourceCase{"reversed_clip", 0, false, true, false}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(RenderLayerForExport, AReversedClipFoldsDownToItsReversedStereoRender)
{
    // A stereo source that swells and decays unevenly; the block holds its reversed render.
    ExportScene scene;
    const std::string path = scene.dir / "swell.wav";
    constexpr int64_t n = kRate / 2;
    sound_fixtures::SoundSpec spec;
    spec.channels = 2;
    spec.frames = n;
    const auto sample = [](int64_t frame, int channel) {
        const float t = static_cast<float>(frame) / static_cast<float>(n);
        // The cubic swell makes the direction audible in the energy itself: forward, the loud part
        // is at the end; reversed, at the start.
        const float shape = t * t * t;  // quiet start, loud end
        return shape * 0.5f * std::sin(0.05f * static_cast<float>(frame) * (channel == 0 ? 1.0f : 1.3f));
    };
    sound_fixtures::WriteSound(path, spec, sample);
    std::vector<float> left(n), right(n);
    for (int64_t i = 0; i < n; ++i) {
        // The block's first sample is the file's last, so the block already holds the reversed
        // sound and must not be reversed again.
        left[static_cast<size_t>(i)] = sample(n - 1 - i, 0);
        right[static_cast<size_t>(i)] = sample(n - 1 - i, 1);
    }
    scene.Add("rev", 0.0f, left, 1, 0, right);
    scene.layers[0].filepath = path;
    scene.layers[0].sourceDuration = 0.5f;
    Event clip;
    clip.shape = kKindClip;
    clip.clipReverse = true;
    scene.events.push_back(clip);
    scene.layers[0].eventIdx = 0;

    std::vector<float> stereoL(n, 0.0f), stereoR(n, 0.0f);
    // The stereo mix of the same block is the reference that the 5.1 render has to fold down to.
    MixBlockToStereo(scene.engine->blocks[0], 0, *scene.engine, stereoL.data(), stereoR.data(), n, kRate, 1.0f, 0.0f);
    const auto foldLeft = [&](const std::vector<Event>* events) {
        const OutputLayout layout = GetOutputLayout(1);
        Channels out = Buffers(layout, n);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, n, kRate, 1.0f,
                             0.0f, 0, 0.0f, false, events);
        std::vector<float> fold(n);
        for (int64_t i = 0; i < n; ++i) {
            const size_t s = static_cast<size_t>(i);
            // The left half of a usual 5.1 to stereo downmix: left in full, centre and left
            // surround at 0.7071, 3 dB down. The overall level need not match the stereo mix, as
            // the correlation ignores gain.
            fold[s] = out[0][s] + 0.7071f * out[2][s] + 0.7071f * out[4][s];
        }
        return fold;
    };
    EXPECT_GT(Correlation(foldLeft(&scene.events), stereoL), 0.99);
    // Read from the file, the clip would play forward.
    EXPECT_LT(Correlation(foldLeft(nullptr), stereoL), 0.5);
}

// --- Enhanced placement -----------------------------------------------------------------------------------

TEST(EnhancedPlacement, SpreadFollowsWeightAndGroup)
{
    struct Case {
        float weight;
        int32_t group;
        float spread;
    };
    // The weight is limited to 0 .. 1, so 3 acts as 1 and -1 gives no spread, and within that
    // range it scales the spread linearly: 0.5 × 0.5 = 0.25 for group 0. Group 7 gets the same 0.3
    // as group 2.
    for (const Case& c : {Case{1.0f, 0, 0.5f}, Case{1.0f, 1, 0.125f}, Case{1.0f, 2, 0.3f}, Case{0.5f, 0, 0.25f},
                          Case{3.0f, 0, 0.5f}, Case{-1.0f, 0, 0.0f}, Case{1.0f, 7, 0.3f}}) {
        const EnhancedSpread s = EnhancedSpreadFor(c.weight, c.group);
        EXPECT_FLOAT_EQ(s.spread, c.spread) << c.weight << " " << c.group;
        // One direct path and two side paths share unit power. For a spread of 0.5 the sides take
        // 2 × 0.25, which leaves 0.5 for the direct path, a gain of 0.7071.
        EXPECT_NEAR(s.direct * s.direct + 2.0f * s.spread * s.spread, 1.0f, 1e-6f);
    }
    EXPECT_NEAR(EnhancedSpreadFor(1.0f, 0).direct, std::sqrt(0.5f), 1e-6f);
}

TEST(EnhancedPlacement, HighBandReachesTheSidesAndLowBandStaysOnTheMap)
{
    const OutputLayout layout = GetOutputLayout(1);
    const auto render = [&](float frequency, bool enhanced) {
        ExportScene scene;
        std::vector<float> tone(kRate);
        // A pure tone puts the whole signal in one band, so each render shows the treatment of
        // that band alone.
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * frequency * i / kRate);
        scene.Add("t", 0.0f, tone, 0);
        // With group 0 this asks for the largest spread in the table above, 0.5.
        scene.layers[0].weight = 1.0f;
        Channels out = Buffers(layout, kRate);
        RenderLayerForExport(scene.engine->blocks[0], 0, *scene.engine, scene.layers, layout, out, kRate, kRate, 1.0f,
                             0.0f, 0, 1.0f, enhanced);
        return out;
    };
    // 6 kHz, ahead, group 0 at weight 1: a spread of 0.5 sends 2 × 0.25 of the power to the sides.
    const Channels high = render(6000.0f, true);
    const Channels highPlain = render(6000.0f, false);
    double total = 0.0, plainTotal = 0.0;
    for (size_t o = 0; o < 6; ++o) {
        total += Energy(high[o]);
        plainTotal += Energy(highPlain[o]);
    }
    // Spreading moves power and must not add any. The sides are allowed a looser match here than
    // the plain blend, 10 percent in total.
    EXPECT_NEAR(total / plainTotal, 1.0, 0.1);
    EXPECT_GT(Energy(high[4]) + Energy(high[5]), 0.2 * total);
    // Without the enhancement a source ahead puts nothing at all on the surrounds, so what the
    // line above measures there comes from the spread alone.
    EXPECT_EQ(Energy(highPlain[4]) + Energy(highPlain[5]), 0.0);
    EXPECT_EQ(Energy(high[3]), 0.0);  // LFE
    // 40 Hz stays on the centre with almost all its power.
    const Channels low = render(40.0f, true);
    double lowTotal = 0.0;
    for (size_t o = 0; o < 6; ++o) lowTotal += Energy(low[o]);
    EXPECT_GT(Energy(low[2]) / lowTotal, 0.97);
}

// --- Reverb return ---------------------------------------------------------------------------------------

TEST(SpatialMixForExport, ReturnReachesEverySpeakerButTheLfeAndAllFourAmbiXComponents)
{
    const int64_t n = kRate / 2;
    const std::vector<float> wetL = Noise(n, 0.3f, 5);
    const std::vector<float> silent(n, 0.0f);
    for (int32_t index : {1, 2, 3}) {
        const OutputLayout layout = GetOutputLayout(index);
        Channels both = Buffers(layout, n);
        // The temporary right-hand noise lives until the end of this statement, long enough for
        // the call to read it through the pointer.
        SpatialMixForExport(wetL.data(), Noise(n, 0.3f, 6).data(), n, layout, both);
        Channels leftOnly = Buffers(layout, n);
        SpatialMixForExport(wetL.data(), silent.data(), n, layout, leftOnly);
        for (size_t o = 0; o < layout.roles.size(); ++o) {
            const ChannelRole role = layout.roles[o];
            // Checked in both directions: the LFE must be exactly silent and the other channels
            // must not be. AmbiX has no LFE role, so its four components must all carry signal.
            EXPECT_EQ(Energy(both[o]) > 0.0, role != RoleLFE) << layout.name << " " << o;
            if (!layout.ambisonic && role != RoleLFE) {
                // The left return feeds the speakers at azimuth ≥ 0 (the centre included) only.
                EXPECT_EQ(Energy(leftOnly[o]) > 0.0, RoleAzimuth(role) >= 0.0f) << layout.name << " " << o;
            }
            // Only through decorrelators: never the return's own waveform.
            if (Energy(leftOnly[o]) > 0.0) {
                // A plain copy would correlate at 1 or -1 whatever its gain, hence the absolute
                // value; the check skips silent channels, which would pass without proving
                // anything.
                EXPECT_LT(std::fabs(Correlation(leftOnly[o], wetL)), 0.3) << o;
            }
        }
    }
}

// With a silent right return, the energy summed over the speakers must equal that of the left
// return within 5 percent. This holds however many speakers share the side, so 5.1 and 7.1.4 give
// the same reverb level.
TEST(SpatialMixForExport, EachSideKeepsThePowerOfItsReturn)
{
    const int64_t n = kRate;
    const std::vector<float> wetL = Noise(n, 0.3f, 8);
    const std::vector<float> silent(n, 0.0f);
    for (int32_t index : {1, 2}) {
        const OutputLayout layout = GetOutputLayout(index);
        Channels out = Buffers(layout, n);
        SpatialMixForExport(wetL.data(), silent.data(), n, layout, out);
        double total = 0.0;
        for (const auto& ch : out) total += Energy(ch);
        EXPECT_NEAR(total / Energy(wetL), 1.0, 0.05) << layout.name;
    }
}

}  // namespace
