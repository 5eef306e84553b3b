/*
 * Mixes rendered blocks and a stereo reverb return into multichannel output buffers by adding to
 * what is already there. For a block, a plan holding its output offset, length, gain and fades is
 * worked out first, then source audio is chosen, then a gain matrix from source channels to
 * outputs is built for the layout. The plain path applies envelope and matrix piece by piece; the
 * enhanced path splits the source into two bands and adds decorrelated side copies. Nothing is
 * shared between calls. The reverb return takes a separate route, with its own decorrelator per
 * speaker or virtual source.
 */
#include "export/ExportLayerRender.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/Decorrelator.h"
#include "audio/MixStereo.h"
#include "audio/Resample.h"
#include "audio/SoundFileReader.h"
#include "audio/SpatialGains.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"

namespace {

using Matrix = std::vector<std::vector<float>>;  // one row per source channel, one gain per output

// Both angles are in radians. For a block they are added to the channel's own direction and
// elevation, while the reverb return on an ambisonic layout uses the 15° as an absolute elevation.
constexpr float kSideAzimuth = 1.9198622f;   // 110°
constexpr float kSideElevation = 0.2617994f;  // 15°

// Whether the layer's source may stand in for the block's rendered samples: the render of a fitted or
// Alloy layer, of a layer with EQ and of a reversed Clip is more than its source at a pitch.
bool SourceMayReplaceBlock(const LayerResult& layer, const std::vector<Event>* events)
{
    if (layer.filepath.empty() || layer.hasEqGains) return false;
    if (layer.procMode != 0 && layer.procMode != 1) return false;
    // An event index outside the list counts as no event, so the layer may still be read from its
    // source.
    if (events != nullptr && layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < events->size()) {
        const Event& event = (*events)[static_cast<size_t>(layer.eventIdx)];
        if (event.shape == kKindClip && event.clipReverse) return false;
    }
    return true;
}

// Row `k` of a speaker or AmbiX matrix blended toward the direction gains `direction` by `amount`.
void BlendSpeakerRow(std::vector<float>& row, const std::vector<float>& direction, float amount)
{
    // The mix is linear, so its power would dip midway; the row is therefore scaled back to the
    // power it had before. A row {1, 0} blended by 0.5 toward {0, 1} becomes {0.5, 0.5} with power
    // 0.5, and the scale √2 turns it into about {0.707, 0.707}, again with power 1.
    double routePower = 0.0;
    for (float g : row) routePower += static_cast<double>(g) * g;
    double rowPower = 0.0;
    for (size_t o = 0; o < row.size(); ++o) {
        const float p = o < direction.size() ? direction[o] : 0.0f;
        row[o] = (1.0f - amount) * row[o] + amount * p;
        rowPower += static_cast<double>(row[o]) * row[o];
    }
    // A row that began silent has no power to restore and keeps amount × direction as it is. The
    // test on the new power also prevents a division by zero.
    if (routePower > 1e-9 && rowPower > 1e-9) {
        const auto scale = static_cast<float>(std::sqrt(routePower / rowPower));
        for (float& g : row) g *= scale;
    }
}

// Adds envelope × source × gain into one output over the frames that fall inside [0, frames).
void AddScaled(float* out, const float* envelope, const float* source, float gain, int64_t offset, int64_t n,
               int64_t frames)
{
    // Clips the block to the output at both ends. With offset −100, n 500 and frames 300, i runs
    // from 100 to 399 and writes out[0] to out[299].
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t end = std::min<int64_t>(n, frames - offset);
    for (int64_t i = first; i < end; ++i) out[offset + i] += envelope[i] * source[i] * gain;
}

// Low-pass biquad at 250 Hz, Q 0.7071 (the cookbook form), run in transposed direct form II from rest.
void LowPass250(const float* input, int64_t count, std::vector<float>& low, int32_t sampleRate)
{
    // Dividing sin(w) by √2 is sin(w) / (2Q) for this Q. After division by a0 the coefficients
    // give a gain of 1 at 0 Hz, which the band split in RenderLayerForExport relies on to leave
    // the lowest frequencies out of the high band.
    const double w = 2.0 * 3.14159265358979323846 * 250.0 / static_cast<double>(sampleRate);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - cw) / 2.0 / a0;
    const double b1 = (1.0 - cw) / a0;
    const double b2 = b0;
    const double a1 = -2.0 * cw / a0;
    const double a2 = (1.0 - alpha) / a0;
    low.resize(static_cast<size_t>(count));
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < low.size(); ++i) {
        const double x = input[i];
        const double y = b0 * x + s1;
        // s1 must be updated before s2, because it takes the s2 left by the previous sample.
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        low[i] = static_cast<float>(y);
    }
}

}  // namespace

EnhancedSpread EnhancedSpreadFor(float weight, int32_t group)
{
    static constexpr float kGroupSpread[3] = {1.0f, 0.25f, 0.6f};
    // A weight that is NaN or infinite becomes 0.5, the same value a block without a layer is
    // given.
    const float w = std::isfinite(weight) ? std::clamp(weight, 0.0f, 1.0f) : 0.5f;
    EnhancedSpread result;
    result.spread = w * 0.5f * kGroupSpread[std::clamp(group, 0, 2)];
    if (2.0f * result.spread * result.spread > 0.9f) result.spread = 0.67f;
    // Two side feeds at `spread` and one direct feed have squares that sum to 1. Weight 0.5 in
    // group 0 gives spread 0.25 and direct √0.875, about 0.935.
    result.direct = std::sqrt(std::max(0.0f, 1.0f - 2.0f * result.spread * result.spread));
    return result;
}

namespace {

// What the envelope of one block needs, worked out once per block.
struct EnvelopePlan {
    // Negative when the block starts before the range; the mixing loops then skip its first
    // −offset samples.
    int64_t offset = 0;   // output frame of the block's first sample
    int64_t length = 0;   // block samples
    float gain = 0.0f;    // the block's gain factors × the caller's gain
    float duration = 0.0f;
    float invRate = 0.0f;
    BlockFades fades;
    bool curves = false;  // any gain curve or envelope to apply
};

// False when the block adds nothing (muted, not rendered, no samples, gain below 0.000001).
bool PlanEnvelope(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float gain,
                  int32_t sampleRate, float rangeStart, EnvelopePlan& plan)
{
    // Resetting first means a refused block never leaves values of an earlier plan behind;
    // ExportBlockEnvelope hands the offset on even after a refusal.
    plan = EnvelopePlan();
    if (block.muted || block.dirty || block.sampleCount < 1 || sampleRate < 1) return false;
    const double exact =
        (static_cast<double>(block.start) - static_cast<double>(rangeStart)) * static_cast<double>(sampleRate);
    // Below this limit a double still holds whole samples exactly and the cast to int64_t cannot
    // overflow. Infinite and NaN times are refused here too.
    if (!std::isfinite(exact) || std::fabs(exact) > 9.0e15) return false;
    // The cast truncates toward zero: a start of 1.5 s with the range at 1.0 s and 48000 Hz lands
    // on frame 24000, and a position of −0.5 samples becomes frame 0.
    plan.offset = static_cast<int64_t>(exact);
    plan.gain = block.normGain * LoadBlockGain(block) * block.eventGain * gain;
    // Written as a negated comparison so that a NaN gain is refused along with negative and tiny
    // ones.
    if (!(plan.gain >= 1e-6f)) return false;
    plan.length = block.sampleCount;
    plan.duration = block.duration;
    plan.invRate = 1.0f / static_cast<float>(sampleRate);
    plan.fades =
        ComputeBlockFades(block, DefaultBlockFadeIn(engine, blockIndex), DefaultBlockFadeOut(engine, blockIndex));
    plan.curves = (block.eventCurve && block.eventCurveCount >= 2) || block.hasIntGain || block.hasFillGain ||
                  block.hasDeconGain;
    return true;
}

// Envelope values of block samples first .. first + count − 1 into out[0 .. count − 1].
void FillEnvelope(const EnvelopePlan& plan, const RenderBlock& block, int64_t first, int64_t count, float* out)
{
    for (int64_t j = 0; j < count; ++j) {
        // Time comes from the sample's index within the whole block, not within the piece, so
        // filling the envelope in pieces gives the same values as filling it at once.
        const float t = static_cast<float>(first + j) * plan.invRate;
        float v = FadeOutGain(t, plan.duration, plan.fades.fadeOut) * FadeInGain(t, plan.fades.fadeIn) * plan.gain;
        if (plan.curves) v *= BlockCurveGain(block, t, false);
        out[j] = v;
    }
}

}  // namespace

void ExportBlockEnvelope(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float gain,
                         int32_t sampleRate, std::vector<float>& envelope, int64_t& offset, float rangeStart)
{
    envelope.clear();
    EnvelopePlan plan;
    const bool contributes = PlanEnvelope(block, blockIndex, engine, gain, sampleRate, rangeStart, plan);
    offset = plan.offset;
    if (!contributes) return;
    // Covers the whole block, including samples that fall before the range; the caller uses the
    // offset to place or clip them.
    envelope.resize(static_cast<size_t>(plan.length));
    FillEnvelope(plan, block, 0, plan.length, envelope.data());
}

void RenderLayerForExport(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine,
                          const std::vector<LayerResult>& layers, const OutputLayout& layout,
                          std::vector<std::vector<float>>& channels, int64_t frames, int32_t sampleRate, float gain,
                          float rangeStart, int32_t channelOrderFallback, float spatialAmount, bool spatialEnhanced,
                          const std::vector<Event>* events)
{
    // Channels beyond the layout's roles, or roles beyond the channels given, are ignored.
    const size_t outputs = std::min(layout.roles.size(), channels.size());
    if (outputs == 0 || frames < 1) return;
    for (size_t o = 0; o < outputs; ++o) {
        // All channels are checked before anything is written, so a short one leaves the mix
        // untouched instead of half filled.
        if (static_cast<int64_t>(channels[o].size()) < frames) return;
    }

    EnvelopePlan plan;
    if (!PlanEnvelope(block, blockIndex, engine, gain, sampleRate, rangeStart, plan)) return;
    const int64_t offset = plan.offset;
    const int64_t n = plan.length;
    // A block wholly outside the range is dropped here, before any source file is loaded.
    if (offset >= frames || offset + n <= 0) return;

    // Source audio and its roles.
    const LayerResult* layer = nullptr;
    // An index outside the list leaves `layer` null: the block's own samples are used, and the
    // enhanced placement falls back to weight 0.5.
    if (block.resultIndex >= 0 && static_cast<size_t>(block.resultIndex) < layers.size()) {
        layer = &layers[static_cast<size_t>(block.resultIndex)];
    }
    // The source channels: the layer's file read again, or the block's own samples, read in place when
    // they are long enough (a copy of a five-minute block per render would cost more than the mix).
    std::vector<std::vector<float>> owned;
    std::vector<const float*> source;
    std::vector<int32_t> roles;
    bool ambisonicSource = false;
    if (layer != nullptr && SourceMayReplaceBlock(*layer, events)) {
        ChannelLayoutInfo info;
        const bool loaded =
            layer->procMode == 1 && block.segmentCount >= 1
                ? LoadLayerRegionForExport(*layer, block, sampleRate, channelOrderFallback, owned, info)
                : LoadLayerSourceForExport(*layer, sampleRate, channelOrderFallback, owned, info);
        if (loaded && !owned.empty()) {
            // Exactly four channels are required, since the decoding below fills four matrix rows,
            // one per source channel.
            ambisonicSource = info.ambisonic != 0 && owned.size() == 4;
            roles = info.roles;
            // Keeps one role per channel, so that roles[k] is valid for each source channel when
            // the route masks are built.
            roles.resize(owned.size(), kRoleNone);
            if (std::fabs(layer->pitchShift) > 0.01f) {
                // The pitch shift is in semitones: 12 gives a ratio of 2, −12 gives 0.5.
                // Resampling must come before the resize below, which brings the channels to the
                // block's length whatever length they have by then.
                const double ratio = std::pow(2.0, static_cast<double>(layer->pitchShift) / 12.0);
                for (std::vector<float>& channel : owned) ResampleByRatio(channel, ratio);
            }
            for (std::vector<float>& channel : owned) {
                // Cut or padded with silence to exactly n samples, because the mixing loops read
                // up to n without checking. `owned` must not change after this, as `source` points
                // into it.
                channel.resize(static_cast<size_t>(n), 0.0f);
                source.push_back(channel.data());
            }
        } else {
            // Drops anything a failed load left behind; `source` is still empty, so the block's
            // own samples take over below.
            owned.clear();
        }
    }
    if (source.empty()) {
        ambisonicSource = false;
        const bool stereo = block.stereo && !block.samplesR.empty();
        roles = stereo ? std::vector<int32_t>{RoleL, RoleR} : std::vector<int32_t>{RoleC};
        for (const SampleBuffer* samples : {&block.samplesL, &block.samplesR}) {
            if (samples == &block.samplesR && !stereo) break;
            if (static_cast<int64_t>(samples->size()) >= n) {
                source.push_back(samples->data());
            } else {
                // Samples shorter than the block are copied and padded with silence. Adding the
                // second channel may move the vectors inside `owned`, but a moved vector keeps its
                // heap buffer, so the pointer already stored for the first stays valid.
                owned.emplace_back(samples->begin(), samples->end()).resize(static_cast<size_t>(n), 0.0f);
                source.push_back(owned.back().data());
            }
        }
    }

    const size_t count = source.size();
    // Only one channel, or a pair whose roles are exactly left and right, can be aimed at the
    // block's direction. A pair with other roles and any wider source keep their channel map, so
    // they also never reach the enhanced placement.
    const bool simple =
        count <= 2 && (count == 1 || roles.size() != 2 || (roles[0] == RoleL && roles[1] == RoleR));
    const float a = std::clamp(spatialAmount, 0.0f, 1.0f);
    const bool blend = a > 0.0f && simple;

    // Directions of the source channels: one channel at the block's direction, two spread by the width.
    const auto direction = [&](size_t k) {
        if (count == 1) return block.azimuth;
        // Positive azimuth is to the left. A block at azimuth 0 with width 0.5 puts its left
        // channel at +0.5 rad and its right at −0.5 rad.
        return k == 0 ? block.azimuth + block.width : block.azimuth - block.width;
    };

    Matrix m(count, std::vector<float>(outputs, 0.0f));
    // Holds the matrix as it was before blending, for the low band of the enhanced placement; it
    // stays empty when nothing is blended.
    Matrix base;
    if (ambisonicSource) {
        if (layout.ambisonic) {
            // Ambisonic source into an ambisonic layout: channels pass straight through at gain 1.
            for (size_t k = 0; k < count && k < outputs; ++k) m[k][k] = 1.0f;
        } else {
            std::vector<float> decode;
            AmbisonicDecodeMatrix(layout, decode);
            for (size_t k = 0; k < 4; ++k) {
                // The decode matrix is stored output by output with four gains each, so source
                // channel 3 into output 2 is element 11.
                for (size_t o = 0; o < outputs; ++o) m[k][o] = decode[o * 4 + k];
            }
        }
    } else if (!layout.ambisonic) {
        std::vector<float> mask;
        for (size_t k = 0; k < count; ++k) {
            BuildRouteMask(static_cast<ChannelRole>(roles[k]), layout, mask);
            for (size_t o = 0; o < outputs && o < mask.size(); ++o) m[k][o] = mask[o];
        }
        if (blend) {
            base = m;
            std::vector<float> gains;
            for (size_t k = 0; k < count; ++k) {
                SpeakerGainsForDirection(direction(k), block.elevation, layout, gains);
                BlendSpeakerRow(m[k], gains, a);
            }
        }
    } else {
        std::vector<std::array<float, 4>> encode;
        AmbisonicGainsForLayer(static_cast<int32_t>(count), simple, roles, encode);
        for (size_t k = 0; k < count && k < encode.size(); ++k) {
            for (size_t o = 0; o < outputs && o < 4; ++o) m[k][o] = encode[k][o];
        }
        if (blend) {
            base = m;
            for (size_t k = 0; k < count; ++k) {
                float encoded[4];
                EncodeFirstOrderAmbisonic(direction(k), block.elevation, encoded);
                // A plain linear blend; unlike the speaker rows, it is not scaled back to its
                // former power.
                for (size_t o = 0; o < outputs && o < 4; ++o) m[k][o] = a * encoded[o] + (1.0f - a) * base[k][o];
            }
        }
    }

    if (!(spatialEnhanced && blend && !base.empty())) {
        // Piece by piece, so that the enveloped source stays in the cache while every output takes it.
        constexpr int64_t kPiece = 2048;
        // The same clipping as in AddScaled, done once here so that the inner loops need no bounds
        // tests.
        const int64_t first = std::max<int64_t>(0, -offset);
        const int64_t end = std::min<int64_t>(n, frames - offset);
        std::vector<float> envelope(static_cast<size_t>(kPiece));
        std::vector<std::vector<float>> shaped(count, std::vector<float>(static_cast<size_t>(kPiece)));
        for (int64_t at = first; at < end; at += kPiece) {
            // The last piece may be short: 5000 samples run as 2048, 2048 and 904.
            const int64_t len = std::min(kPiece, end - at);
            FillEnvelope(plan, block, at, len, envelope.data());
            for (size_t k = 0; k < count; ++k) {
                const float* src = source[k] + at;
                float* dst = shaped[k].data();
                for (int64_t j = 0; j < len; ++j) dst[j] = envelope[static_cast<size_t>(j)] * src[j];
            }
            for (size_t o = 0; o < outputs; ++o) {
                float* out = channels[o].data() + offset + at;
                for (size_t k = 0; k < count; ++k) {
                    const float g = m[k][o];
                    if (g == 0.0f) continue;
                    const float* src = shaped[k].data();
                    for (int64_t j = 0; j < len; ++j) out[j] += src[j] * g;
                }
            }
        }
        return;
    }

    // The enhanced path works on the whole block even when only part lies in the range, so the
    // filters start at the block's first sample and their state does not depend on where the range
    // begins.
    std::vector<float> envelope(static_cast<size_t>(n));
    FillEnvelope(plan, block, 0, n, envelope.data());

    // Enhanced placement: the low band stays on the channel map, the high band goes to the direction at the
    // direct gain, and a spread part of it reaches both sides through two decorrelators per channel.
    const EnhancedSpread spread = EnhancedSpreadFor(layer != nullptr ? layer->weight : 0.5f, block.group);
    const float s = spread.spread;
    const float direct = spread.direct;
    const bool diffuse = s > 0.001f;

    std::vector<float> low, high, decorrelated;
    for (size_t k = 0; k < count; ++k) {
        LowPass250(source[k], n, low, sampleRate);
        high.resize(static_cast<size_t>(n));
        // Subtracting the low band, rather than running a second filter, makes the two bands add
        // up to the source again, apart from float rounding.
        for (size_t i = 0; i < high.size(); ++i) high[i] = source[k][i] - low[i];
        const std::vector<float>& baseRow = k < base.size() ? base[k] : m[k];
        for (size_t o = 0; o < outputs; ++o) {
            // The low band takes the unblended gains at full level; only the high band below
            // follows the blended matrix and the direct gain.
            if (baseRow[o] != 0.0f) {
                AddScaled(channels[o].data(), envelope.data(), low.data(), baseRow[o], offset, n, frames);
            }
            const float g = direct * m[k][o];
            if (g != 0.0f) AddScaled(channels[o].data(), envelope.data(), high.data(), g, offset, n, frames);
        }
        if (!diffuse) continue;
        const float az = direction(k);
        const float el = block.elevation + kSideElevation;
        std::array<std::vector<float>, 2> sides;
        for (int32_t side = 0; side < 2; ++side) {
            const float sideAz = side == 0 ? az + kSideAzimuth : az - kSideAzimuth;
            if (layout.ambisonic) {
                float encoded[4];
                EncodeFirstOrderAmbisonic(sideAz, el, encoded);
                sides[side].assign(encoded, encoded + 4);
            } else {
                SpeakerGainsForDirection(sideAz, el, layout, sides[side]);
            }
        }
        const auto index = static_cast<uint32_t>(k);
        // The seeds depend only on channel index and side, so repeated renders use the same ones,
        // while the two sides of a channel get different ones. The unsigned products wrap around
        // by design of the type.
        const uint32_t seeds[2] = {index * 0x9E3779B9u + 0xDAA66D2Bu, index * 0x85EBCA77u + 0x9D9AF453u};
        decorrelated.resize(high.size());
        for (int32_t side = 0; side < 2; ++side) {
            SpeakerFilterRecord filter;
            InitDecorrelator(filter, seeds[side]);
            DecorrelateBuffer(filter, high.data(), decorrelated.data(), static_cast<int64_t>(high.size()));
            for (size_t o = 0; o < outputs && o < sides[side].size(); ++o) {
                const float g = s * sides[side][o];
                if (g != 0.0f) {
                    // The envelope is applied after decorrelation, so the block's fades shape the
                    // spread signal as well, and anything past its last sample is cut.
                    AddScaled(channels[o].data(), envelope.data(), decorrelated.data(), g, offset, n, frames);
                }
            }
        }
    }
}

void SpatialMixForExport(const float* wetLeft, const float* wetRight, int64_t frames, const OutputLayout& layout,
                         std::vector<std::vector<float>>& channels)
{
    const size_t outputs = std::min(layout.roles.size(), channels.size());
    if (wetLeft == nullptr || wetRight == nullptr || frames < 1 || outputs == 0) return;
    for (size_t o = 0; o < outputs; ++o) {
        if (static_cast<int64_t>(channels[o].size()) < frames) return;
    }
    // One scratch buffer, overwritten for each virtual source or speaker before it is mixed.
    std::vector<float> work(static_cast<size_t>(frames));

    if (layout.ambisonic) {
        static constexpr float kAzimuths[4] = {0.9599311f, -0.9599311f, 2.1816616f, -2.1816616f};  // ±55°, ±125°
        for (uint32_t d = 0; d < 4; ++d) {
            // A fresh filter with its own seed per virtual source keeps the two sources fed from
            // the same wet channel from being plain copies of each other. Even d take the left
            // return, odd d the right.
            SpeakerFilterRecord filter;
            InitDecorrelator(filter, 0x5384540Fu + d * 0x9E3779B9u);
            DecorrelateBuffer(filter, d % 2 == 0 ? wetLeft : wetRight, work.data(), frames);
            float gains[4];
            EncodeFirstOrderAmbisonic(kAzimuths[d], kSideElevation, gains);
            for (size_t o = 0; o < outputs && o < 4; ++o) {
                // Four sources at 0.5 have squares that sum to 1.
                const float g = 0.5f * gains[o];
                if (g == 0.0f) continue;
                float* out = channels[o].data();
                for (int64_t i = 0; i < frames; ++i) out[i] += work[static_cast<size_t>(i)] * g;
            }
        }
        return;
    }

    // Azimuth and reverb weight of each speaker role; LFE (and any role without a direction) is not fed.
    struct RoleReverb {
        bool fed;
        float azimuth;
        float weight;
    };
    // Indexed by the role's number, with azimuths in radians, positive to the left: 0.5236 is 30°.
    static constexpr RoleReverb kRoles[12] = {
        {true, 0.5236f, 0.55f},   {true, -0.5236f, 0.55f}, {true, 0.0f, 0.4f},      {false, 0.0f, 0.0f},
        {true, 1.9199f, 0.9f},    {true, -1.9199f, 0.9f},  {true, 2.6180f, 0.8f},   {true, -2.6180f, 0.8f},
        {true, 0.7854f, 0.4f},    {true, -0.7854f, 0.4f},  {true, 2.3562f, 0.4f},   {true, -2.3562f, 0.4f},
    };
    const auto entry = [&](size_t o) -> RoleReverb {
        const int32_t role = layout.roles[o];
        // A role outside the table is treated as not fed, which also keeps the lookup within
        // bounds.
        return role >= 0 && role < 12 ? kRoles[role] : RoleReverb{false, 0.0f, 0.0f};
    };
    // Sums the squared weights per side so that each side's gains can be scaled to a total power
    // of 1. Azimuth 0 counts as left, so the centre speaker takes the left return. For roles 0 to
    // 5 the left sum is 0.3025 + 0.16 + 0.81 = 1.2725 and the right 1.1125, giving role 0 a gain
    // of about 0.488 and role 1 about 0.521.
    double leftSum = 0.0, rightSum = 0.0;
    for (size_t o = 0; o < outputs; ++o) {
        const RoleReverb r = entry(o);
        if (!r.fed) continue;
        (r.azimuth >= 0.0f ? leftSum : rightSum) += static_cast<double>(r.weight) * r.weight;
    }
    // A side without any fed speaker gets 0 instead of a division by zero.
    const auto norm = [](double sum) { return sum > 1e-9 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f; };
    const float leftNorm = norm(leftSum);
    const float rightNorm = norm(rightSum);
    for (size_t o = 0; o < outputs; ++o) {
        const RoleReverb r = entry(o);
        if (!r.fed || !(r.weight > 0.0f)) continue;
        const bool left = r.azimuth >= 0.0f;
        const float g = r.weight * (left ? leftNorm : rightNorm);
        SpeakerFilterRecord filter;
        // Seeded by output position, counted from 1 so that the first output's seed is not 0.
        // Reordering the layout's roles therefore changes which seed a speaker gets.
        InitDecorrelator(filter, 0x9E3779B9u * static_cast<uint32_t>(o + 1));
        DecorrelateBuffer(filter, left ? wetLeft : wetRight, work.data(), frames);
        if (g == 0.0f) continue;
        float* out = channels[o].data();
        for (int64_t i = 0; i < frames; ++i) out[i] += work[static_cast<size_t>(i)] * g;
    }
}
