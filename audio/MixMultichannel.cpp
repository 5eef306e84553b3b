#include "audio/MixMultichannel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/ChannelLayout.h"
#include "audio/MixBlock.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "audio/SpatialGains.h"

namespace {

constexpr int32_t kLockTries = 4096;  // further tries after the first, with no pause in between
constexpr float kInvSqrt2 = 0.70710678f;
constexpr float kTwoPi = 6.28318531f;

using Row = std::array<float, kMixChunkFrames>;

// What the pieces of one call leave on the meters.
struct MultiMeters {
    bool mixed = false;
    float peak = 0.0f;
    std::array<float, 3> group = {};
    float gainReduction = 0.0f;
};

// The engine's channel map, read entry by entry (the Settings tab may change an entry meanwhile).
using ChannelRoutes = std::array<int32_t, kMaxMonitorChannels>;
ChannelRoutes LoadChannelRoutes(const AudioEngine& engine)
{
    ChannelRoutes routes;
    for (size_t c = 0; c < routes.size(); ++c) routes[c] = engine.channelMap[c].load();
    return routes;
}

// The output channel of speaker row c: the routing entry when it names one of the stream's channels.
inline int32_t RoutedChannel(const int32_t* map, int32_t c, int32_t channels)
{
    if (!map) return c;
    const int32_t to = map[c];
    return to >= 0 && to < channels ? to : c;
}

int32_t ChannelWithRole(const OutputLayout& layout, int32_t role, int32_t speakers)
{
    for (int32_t c = 0; c < speakers; ++c) {
        if (layout.roles[static_cast<size_t>(c)] == role) return c;
    }
    return -1;
}

// Moves a ramp gain toward its target by at most `step` per frame, multiplying it into gains[i].
void RampInto(float& gain, float target, float step, float* gains, int32_t frames)
{
    float g = gain;
    for (int32_t i = 0; i < frames; ++i) {
        g = RampStep(g, target, step);
        gains[i] *= g;
    }
    gain = g;
}

// The largest |values[j]| for j in [ja, jb), as bits, raised from `peak`.
uint32_t RaisePeak(const float* __restrict values, int32_t ja, int32_t jb, uint32_t peak)
{
    for (int32_t j = ja; j < jb; ++j) peak = std::max(peak, MixPeakBits(values[j]));
    return peak;
}

// Reverb sends of a mono block (one value to both sides) or a stereo block; returns the peak raised by
// the values.
uint32_t SendMono(const float* __restrict values, float send, float* __restrict sendL, float* __restrict sendR,
                  int32_t ja, int32_t jb, uint32_t peak)
{
    for (int32_t j = ja; j < jb; ++j) {
        const float v = values[j] * send;
        sendL[j] += v;
        sendR[j] += v;
        peak = std::max(peak, MixPeakBits(values[j]));
    }
    return peak;
}
uint32_t SendStereo(const float* __restrict left, const float* __restrict right, float send, float* __restrict sendL,
                    float* __restrict sendR, int32_t ja, int32_t jb, uint32_t peak)
{
    for (int32_t j = ja; j < jb; ++j) {
        sendL[j] += left[j] * send;
        sendR[j] += right[j] * send;
        peak = std::max(peak, std::max(MixPeakBits(left[j]), MixPeakBits(right[j])));
    }
    return peak;
}

// Where the preview clip and the reference audio land: the L and R rows, or a scratch row for a side the
// layout lacks (heard nowhere).
struct SideRows {
    float* left;
    float* right;
};
SideRows LeftRightRows(AudioEngine& engine, int32_t iL, int32_t iR, Row& sink)
{
    return {iL >= 0 ? engine.speakerBus[static_cast<size_t>(iL)].data() : sink.data(),
            iR >= 0 ? engine.speakerBus[static_cast<size_t>(iR)].data() : sink.data()};
}

// Adds the video's reference audio for the piece to the L and R rows.
void AddReferenceToRows(AudioEngine& engine, const SideRows& rows, int32_t n, int64_t ph, int32_t rate)
{
    if (!ReferenceAudioHook.load(std::memory_order_acquire)) return;
    float* refL = engine.referenceL.data();
    float* refR = engine.referenceR.data();
    std::fill(refL, refL + n, 0.0f);
    std::fill(refR, refR + n, 0.0f);
    AddReferenceAudioAt(refL, refR, n, ph, rate);
    for (int32_t i = 0; i < n; ++i) {
        rows.left[i] += refL[i];
        rows.right[i] += refR[i];
    }
}

// Writes the first `speakers` rows into the piece's interleaved frames (silence while muted), held to
// full scale; returns the largest |sample| written.
float WriteRows(AudioEngine& engine, float* out, int32_t channels, int32_t speakers, int32_t n, const int32_t* map)
{
    if (engine.masterMuted.load(std::memory_order_relaxed) || engine.outputMuted.load(std::memory_order_relaxed)) {
        return 0.0f;
    }
    float peak = 0.0f;
    const int32_t rows = std::min(speakers, std::min(channels, kMaxMonitorChannels));
    for (int32_t c = 0; c < rows; ++c) {
        const float* row = engine.speakerBus[static_cast<size_t>(c)].data();
        float* target = out + RoutedChannel(map, c, channels);
        for (int32_t i = 0; i < n; ++i) {
            const float v = std::clamp(row[i], -1.0f, 1.0f);
            target[static_cast<size_t>(i) * static_cast<size_t>(channels)] += v;
            peak = std::max(peak, std::fabs(v));
        }
    }
    return peak;
}

// Where a block's samples go: decoded ambisonics, routed multichannel channels, or placed left and right.
enum class BlockKind { Placed, Multichannel, Ambisonic };

BlockKind KindOf(const RenderBlock& block, int32_t& available)
{
    const size_t need = static_cast<size_t>(std::max(block.sampleCount, 0));
    const bool firstLongEnough = !block.channels.empty() && block.channels[0].size() >= need;
    if (block.multichannel && firstLongEnough &&
        (block.ambisonic || block.channelRoles.size() == block.channels.size())) {
        const size_t used = std::min<size_t>(block.channels.size(), kMaxMonitorChannels);
        int32_t shortest = BlockSampleCount(block.channels[0]);
        for (size_t c = 1; c < used; ++c) shortest = std::min(shortest, BlockSampleCount(block.channels[c]));
        available = shortest;
        return block.ambisonic ? BlockKind::Ambisonic : BlockKind::Multichannel;
    }
    available = BlockSampleCount(block.samplesL);
    return BlockKind::Placed;
}

// Adds values[ja..jb) × gain to a row from frame i0.
inline void AddScaled(float* __restrict row, const float* __restrict values, float gain, int32_t ja, int32_t jb)
{
    for (int32_t j = ja; j < jb; ++j) row[j] += values[j] * gain;
}

// The block mix and everything after it for one piece, with the mutex held.
void MixPieceLocked(AudioEngine& engine, const OutputLayout& layout, int32_t speakers, float* out, int32_t channels,
                    int32_t n, int32_t rate, bool playing, const int32_t* map, MultiMeters& meters)
{
    if (engine.reverbClearRequested.exchange(false, std::memory_order_acq_rel)) ClearReverb(engine.reverbState);

    const int64_t ph = engine.playhead.load();
    LiveMixSpan span;
    BeginLiveMixSpan(engine, ph, n, rate, span);
    const bool deconRequested = engine.deconflictionOffRequested.load(std::memory_order_relaxed);
    const float amount = std::clamp(engine.spatialAmount.load(std::memory_order_relaxed), 0.0f, 1.0f);
    const int32_t iL = ChannelWithRole(layout, RoleL, speakers);
    const int32_t iR = ChannelWithRole(layout, RoleR, speakers);

    std::vector<float>& decode = engine.gainScratch[6];
    AmbisonicDecodeMatrix(layout, decode);
    std::vector<float>& gainsLeft = engine.gainScratch[0];
    std::vector<float>& gainsRight = engine.gainScratch[1];

    float* sendL = engine.sendL.data();
    float* sendR = engine.sendR.data();
    std::array<uint32_t, 3> groupPeak = {};
    std::array<float, kMixChunkFrames> gainWork;  // per-frame gain of the block being mixed
    std::array<float, kMixChunkFrames> valueL;    // its left (or mono) values
    std::array<float, kMixChunkFrames> valueR;    // its right values, or one source channel's

    const int32_t blockTotal = static_cast<int32_t>(engine.blocks.size());
    for (int32_t b = 0; b < blockTotal; ++b) {
        const RenderBlock& block = engine.blocks[static_cast<size_t>(b)];
        int32_t available = 0;
        const BlockKind kind = KindOf(block, available);
        BlockRun run;
        float* gains = gainWork.data();
        if (!PrepareBlockRun(engine, span, b, available, gains, run)) continue;
        const int32_t ja = run.ja;
        const int32_t jb = run.jb;
        const int32_t i0 = run.i0;
        uint32_t peak = groupPeak[static_cast<size_t>(run.group)];

        // The left and right values of the stereo (or mono) samples: placed on the speakers, and what
        // feeds the reverb of every kind of block.
        const bool haveLeft = BlockSampleCount(block.samplesL) >= run.readable;
        const bool stereo = run.stereo && haveLeft;
        if (haveLeft) ReadBlockRun(block.samplesL.data(), run, gains, valueL.data());
        if (stereo) ReadBlockRun(block.samplesR.data(), run, gains, valueR.data());

        if (kind == BlockKind::Placed) {
            StereoSourceSpeakerGains(engine, block, stereo, layout, amount, gainsLeft, gainsRight);
            for (int32_t s = 0; s < speakers; ++s) {
                float* row = engine.speakerBus[static_cast<size_t>(s)].data() + i0;
                const float gl = gainsLeft[static_cast<size_t>(s)];
                if (gl != 0.0f) AddScaled(row, valueL.data(), gl, ja, jb);
                const float gr = stereo ? gainsRight[static_cast<size_t>(s)] : 0.0f;
                if (gr != 0.0f) AddScaled(row, valueR.data(), gr, ja, jb);
            }
        } else {
            // Each source channel at the block's gain, decoded (W, Y, Z, X) or routed by its role.
            const int32_t sources = static_cast<int32_t>(std::min<size_t>(block.channels.size(), kMaxMonitorChannels));
            for (int32_t c = 0; c < sources; ++c) {
                if (kind == BlockKind::Ambisonic && c >= 4) break;
                if (kind == BlockKind::Multichannel) {
                    BuildRouteMask(static_cast<ChannelRole>(block.channelRoles[static_cast<size_t>(c)]), layout,
                                   gainsLeft);
                }
                float* channelValues = valueR.data();
                bool read = false;
                for (int32_t s = 0; s < speakers; ++s) {
                    const float gain = kind == BlockKind::Ambisonic ? decode[static_cast<size_t>(s) * 4 + c]
                                                                    : gainsLeft[static_cast<size_t>(s)];
                    if (gain == 0.0f) continue;
                    if (!read) {
                        ReadBlockRun(block.channels[static_cast<size_t>(c)].data(), run, gains, channelValues);
                        peak = RaisePeak(channelValues, ja, jb, peak);
                        read = true;
                    }
                    AddScaled(engine.speakerBus[static_cast<size_t>(s)].data() + i0, channelValues, gain, ja, jb);
                }
            }
        }

        // Reverb send and group meter from the left and right values.
        if (haveLeft) {
            if (stereo) {
                peak = SendStereo(valueL.data(), valueR.data(), run.send, sendL + i0, sendR + i0, ja, jb, peak);
            } else {
                peak = SendMono(valueL.data(), kInvSqrt2 * run.send, sendL + i0, sendR + i0, ja, jb, peak);
            }
        }
        groupPeak[static_cast<size_t>(run.group)] = peak;
    }

    // Master gain; the sends were taken before it and the reverb return gets it below.
    const float master = engine.masterGain.load(std::memory_order_relaxed);
    for (int32_t s = 0; s < speakers; ++s) {
        float* row = engine.speakerBus[static_cast<size_t>(s)].data();
        for (int32_t i = 0; i < n; ++i) row[i] *= master;
    }
    Row sink;  // takes what a layout without L or R cannot play
    const SideRows sides = LeftRightRows(engine, iL, iR, sink);
    AddReverbReturn(engine, sendL, sendR, master, sides.left, sides.right, n);

    // Start and stop ramp and the deconfliction switch fade, the same for every speaker.
    std::array<float, kMixChunkFrames> ramp;
    std::fill(ramp.begin(), ramp.begin() + n, 1.0f);
    const float step = 1.0f / std::max(0.006f * span.rateF, 1.0f);
    RampInto(engine.transportGain, playing ? 1.0f : 0.0f, step, ramp.data(), n);
    RampInto(engine.switchGain, deconRequested == span.deconOff ? 1.0f : 0.0f, step, ramp.data(), n);
    if (engine.switchGain <= 0.0f && deconRequested != span.deconOff) {
        engine.deconflictionOff.store(deconRequested, std::memory_order_relaxed);
    }
    for (int32_t s = 0; s < speakers; ++s) {
        float* row = engine.speakerBus[static_cast<size_t>(s)].data();
        for (int32_t i = 0; i < n; ++i) row[i] *= ramp[static_cast<size_t>(i)];
    }

    // The preview clip on L and R at the master gain, unaffected by the transport ramp.
    AddPreviewClip(engine, sides.left, sides.right, n, rate, master);

    const float monitor = engine.monitorGain.load(std::memory_order_relaxed);
    if (monitor != 1.0f) {
        for (int32_t s = 0; s < speakers; ++s) {
            float* row = engine.speakerBus[static_cast<size_t>(s)].data();
            for (int32_t i = 0; i < n; ++i) row[i] *= monitor;
        }
    }

    // One limiter over all speakers, then the soft clip. Row by row: every non-finite sample becomes 0
    // and the loudest speaker of each frame is noted; then the envelope runs over the frames and leaves
    // each frame's gain in the same array.
    std::array<float, kMixChunkFrames>& level = ramp;
    std::fill(level.begin(), level.begin() + n, 0.0f);
    for (int32_t s = 0; s < speakers; ++s) {
        float* __restrict row = engine.speakerBus[static_cast<size_t>(s)].data();
        float* __restrict loudest = level.data();
        for (int32_t i = 0; i < n; ++i) {
            const float v = row[i] - row[i] == 0.0f ? row[i] : 0.0f;  // false for infinities and NaN
            row[i] = v;
            loudest[i] = std::max(loudest[i], std::fabs(v));
        }
    }
    float env = std::isfinite(engine.limiterEnv) ? engine.limiterEnv : 0.0f;
    const float attack = engine.limiterAttack;
    const float release = engine.limiterRelease;
    const float ceiling = engine.limiterCeiling;
    float smallestGain = 1.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float x = level[static_cast<size_t>(i)];
        env += (x - env) * (x > env ? attack : release);
        if (env < 1e-15f) env = 0.0f;
        const float gain = env > ceiling ? ceiling / env : 1.0f;
        smallestGain = std::min(smallestGain, gain);
        level[static_cast<size_t>(i)] = gain;
    }
    for (int32_t s = 0; s < speakers; ++s) {
        float* row = engine.speakerBus[static_cast<size_t>(s)].data();
        for (int32_t i = 0; i < n; ++i) row[i] = SoftClipSample(row[i] * level[static_cast<size_t>(i)]);
    }
    engine.limiterEnv = std::isfinite(env) ? env : 0.0f;

    // The video's reference audio joins after the limiter and before the mutes, as in the stereo mix.
    AddReferenceToRows(engine, sides, n, ph, rate);
    const bool muted = engine.masterMuted.load(std::memory_order_relaxed) ||
                       engine.outputMuted.load(std::memory_order_relaxed);
    const float peak = WriteRows(engine, out, channels, speakers, n, map);

    meters.mixed = true;
    meters.peak = std::max(meters.peak, peak);
    meters.gainReduction = std::max(meters.gainReduction, 1.0f - smallestGain);
    for (size_t g = 0; g < 3; ++g) {
        meters.group[g] = std::max(meters.group[g], muted ? 0.0f : master * MixPeakValue(groupPeak[g]));
    }

    int64_t expected = ph;
    engine.playhead.compare_exchange_strong(expected, ph + n);
}

// One piece of at most kMixChunkFrames frames into zeroed interleaved frames.
void MixPiece(AudioEngine& engine, float* out, int32_t channels, int32_t n, int32_t rate, const int32_t* map,
              MultiMeters& meters)
{
    const OutputLayout& layout = OutputLayoutAt(engine.monitorLayout.load(std::memory_order_relaxed));
    const int32_t speakers = std::min(static_cast<int32_t>(layout.roles.size()), std::min(channels, kMaxMonitorChannels));
    for (int32_t s = 0; s < kMaxMonitorChannels; ++s) {
        std::fill(engine.speakerBus[static_cast<size_t>(s)].begin(), engine.speakerBus[static_cast<size_t>(s)].begin() + n,
                  0.0f);
    }
    const int32_t iL = ChannelWithRole(layout, RoleL, speakers);
    const int32_t iR = ChannelWithRole(layout, RoleR, speakers);

    const bool playing = engine.playing.load();
    const bool mixBlocks = MixesBlocks(engine, playing);

    const float master = engine.masterGain.load(std::memory_order_relaxed);
    if (mixBlocks) {
        std::fill(engine.sendL.begin(), engine.sendL.begin() + n, 0.0f);
        std::fill(engine.sendR.begin(), engine.sendR.begin() + n, 0.0f);
        engine.buffersMixed.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(engine.mutex, std::try_to_lock);
        for (int32_t tries = 0; !lock.owns_lock() && tries < kLockTries; ++tries) lock.try_lock();
        if (lock.owns_lock()) {
            MixPieceLocked(engine, layout, speakers, out, channels, n, rate, playing, map, meters);
            return;
        }
        // Given up: only the preview clip; nothing else of the engine changes.
        engine.dropouts.fetch_add(1, std::memory_order_relaxed);
        Row sink;
        const SideRows sides = LeftRightRows(engine, iL, iR, sink);
        AddPreviewClip(engine, sides.left, sides.right, n, rate, master);
        WriteRows(engine, out, channels, speakers, n, map);
        return;
    }

    // Not mixing blocks: the preview, and while playing the reference audio moves the play position.
    Row sink;
    const SideRows sides = LeftRightRows(engine, iL, iR, sink);
    AddPreviewClip(engine, sides.left, sides.right, n, rate, master);
    meters.mixed = true;
    if (playing && ReferenceAudioHook.load(std::memory_order_acquire)) {
        const int64_t ph = engine.playhead.load();
        AddReferenceToRows(engine, sides, n, ph, rate);
        int64_t expected = ph;
        engine.playhead.compare_exchange_strong(expected, ph + n);
    }
    WriteRows(engine, out, channels, speakers, n, map);
}

void MixInterleaved(AudioEngine& engine, float* out, int32_t channels, int32_t frames, bool routed)
{
    if (!out || channels < 1 || frames < 1) return;
    std::fill(out, out + static_cast<size_t>(channels) * static_cast<size_t>(frames), 0.0f);
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    if (rate < 1) return;
    const int32_t identify = engine.identifyChannel.load(std::memory_order_relaxed);
    if (identify >= 0) {
        WriteIdentifyTone(engine, out, channels, frames, identify);
        return;
    }
    // The routing as it stands at the start of this buffer: every piece and path of it uses the same.
    const ChannelRoutes routes = LoadChannelRoutes(engine);
    const int32_t* map = routed ? routes.data() : nullptr;
    MultiMeters total;
    for (int32_t offset = 0; offset < frames; offset += kMixChunkFrames) {
        const int32_t n = std::min(kMixChunkFrames, frames - offset);
        MixPiece(engine, out + static_cast<size_t>(offset) * static_cast<size_t>(channels), channels, n, rate, map,
                 total);
    }
    if (!total.mixed) return;  // every piece was given up: the meters keep their values
    engine.peakL.store(total.peak, std::memory_order_relaxed);
    engine.peakR.store(total.peak, std::memory_order_relaxed);
    engine.gainReduction.store(total.gainReduction, std::memory_order_relaxed);
    for (size_t g = 0; g < 3; ++g) {
        engine.groupPeakL[g].store(total.group[g], std::memory_order_relaxed);
        engine.groupPeakR[g].store(total.group[g], std::memory_order_relaxed);
    }
}

}  // namespace

void WriteIdentifyTone(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames, int32_t identify)
{
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    if (rate < 1 || frames < 1) return;
    const float step = kTwoPi * kIdentifyToneHz / static_cast<float>(rate);
    float phase = engine.identifyPhase;
    const bool audible = identify >= 0 && identify < channels;
    for (int32_t i = 0; i < frames; ++i) {
        if (audible) {
            interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(identify)] =
                std::sin(phase) * kIdentifyToneAmplitude;
        }
        phase += step;
        if (phase > kTwoPi) phase -= kTwoPi;
    }
    engine.identifyPhase = phase;
}

void MixMultichannel(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames)
{
    MixInterleaved(engine, interleaved, channels, frames, true);
}

void MixMultichannelInRoleOrder(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames)
{
    MixInterleaved(engine, interleaved, channels, frames, false);
}

void RenderInterleaved(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames)
{
    if (!interleaved || channels < 1 || frames < 1) return;
    if (!engine.binaural.load(std::memory_order_relaxed) && engine.monitorLayout.load(std::memory_order_relaxed) != 0) {
        MixMultichannel(engine, interleaved, channels, frames);
        return;
    }
    const size_t total = static_cast<size_t>(channels) * static_cast<size_t>(frames);
    const int32_t identify = engine.identifyChannel.load(std::memory_order_relaxed);
    if (identify >= 0 && engine.sampleRate.load(std::memory_order_relaxed) >= 1) {
        std::fill(interleaved, interleaved + total, 0.0f);
        WriteIdentifyTone(engine, interleaved, channels, frames, identify);
        return;
    }
    // The stereo mix (or its binaural fold) on the routed L and R channels; a single channel takes R last.
    std::fill(interleaved, interleaved + total, 0.0f);
    const ChannelRoutes routes = LoadChannelRoutes(engine);
    const int32_t toLeft = RoutedChannel(routes.data(), 0, channels);
    const int32_t ownRight = std::min(1, channels - 1);
    const int32_t mappedRight = routes[1];
    const int32_t toRight = mappedRight >= 0 && mappedRight < channels ? mappedRight : ownRight;
    float* left = engine.scratchL.data();
    float* right = engine.scratchR.data();
    for (int32_t offset = 0; offset < frames; offset += kMixChunkFrames) {
        const int32_t n = std::min(kMixChunkFrames, frames - offset);
        MixStereo(engine, left, right, n);
        float* piece = interleaved + static_cast<size_t>(offset) * static_cast<size_t>(channels);
        for (int32_t i = 0; i < n; ++i) {
            float* frame = piece + static_cast<size_t>(i) * static_cast<size_t>(channels);
            frame[toLeft] = left[i];
            frame[toRight] = right[i];
        }
    }
}

std::vector<int32_t> MonitorChannelRoles(int32_t layout, bool binaural)
{
    if (binaural || layout == 0) return {RoleL, RoleR};
    const OutputLayout& chosen = OutputLayoutAt(layout);
    return std::vector<int32_t>(chosen.roles.begin(), chosen.roles.end());
}
