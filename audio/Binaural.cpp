/*
 * Turns the multichannel monitor mix into two headphone signals by delaying, filtering and scaling
 * every virtual speaker separately for each ear. SetMonitorLayout builds a complete BinauralState
 * and exchanges it into the engine; MixBinauralDownmix holds that state for one call, renders the
 * mix in chunks and lets FoldSpeaker add one speaker after another to the outputs. Rings, write
 * positions and filter states live in the published state and carry over from chunk to chunk, so a
 * newly set layout starts from silence.
 */
#include "audio/Binaural.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/AudioEngine.h"
#include "audio/MixMultichannel.h"
#include "audio/MixStereo.h"
#include "audio/SpatialGains.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kHalfPi = 1.57079633f;
constexpr double kTwoPiD = 6.283185307179586;
// Head radius over the speed of sound: 0.0875 m ÷ 343 m/s.
constexpr float kHeadSeconds = 0.00025510203f;
// Ring length minus one. Wrapping by AND needs a power of two, and it wraps negative indices as
// well: 5 - 31 = -26 becomes 38.
constexpr int32_t kRingMask = 63;

// A coefficient near 0 lets almost everything through, one near 1 sounds dark. At 48000 Hz a
// cutoff of 12000 Hz gives about 0.21 and one of 1200 Hz about 0.85.
float LowPassCoefficient(double cutoffHz, int32_t rate) {
    return static_cast<float>(std::exp(-kTwoPiD * cutoffHz / static_cast<double>(rate)));
}

// Folds `frames` frames of one speaker's channel (stride `stride`) into both ears.
void FoldSpeaker(BinauralSpeaker& speaker, const float* input, int32_t stride, int32_t frames, float* left,
                 float* right) {
    int32_t wp = speaker.writePos & kRingMask;
    float* ring = speaker.ring.data();
    const float gl = speaker.gainLeft;
    const float gr = speaker.gainRight;
    if (speaker.bypass) {
        for (int32_t i = 0; i < frames; ++i) {
            const float x = input[static_cast<size_t>(i) * static_cast<size_t>(stride)];
            ring[wp] = x;
            left[i] += x * gl;
            right[i] += x * gr;
            wp = (wp + 1) & kRingMask;
        }
        speaker.writePos = wp;
        return;
    }
    const int32_t dl = speaker.delayLeft;
    const int32_t dr = speaker.delayRight;
    const float cl = speaker.coefLeft;
    const float cr = speaker.coefRight;
    float sl = speaker.stateLeft;
    float sr = speaker.stateRight;
    for (int32_t i = 0; i < frames; ++i) {
        // Written before the two reads, so a delay of 0 yields the current sample and not the one
        // from 64 frames ago.
        ring[wp] = input[static_cast<size_t>(i) * static_cast<size_t>(stride)];
        const float a = ring[(wp - dl) & kRingMask];
        const float b = ring[(wp - dr) & kRingMask];
        // The two weights add up to 1, so a steady input settles at its own level: the coefficient
        // sets only the brightness, the gain the loudness.
        sl = (1.0f - cl) * a + cl * sl;
        sr = (1.0f - cr) * b + cr * sr;
        left[i] += sl * gl;
        right[i] += sr * gr;
        wp = (wp + 1) & kRingMask;
    }
    // A filter state that went non-finite would stay so; start that ear again from silence.
    speaker.stateLeft = std::isfinite(sl) ? sl : 0.0f;
    speaker.stateRight = std::isfinite(sr) ? sr : 0.0f;
    speaker.writePos = wp;
}

}  // namespace

void SetupBinaural(BinauralState& state, const std::vector<ChannelRole>& roles, int32_t sampleRate) {
    const int32_t rate = sampleRate >= 1 ? sampleRate : 48000;
    state = BinauralState{};
    state.count = static_cast<int32_t>(std::min<size_t>(roles.size(), state.speakers.size()));
    const float nearCoef = LowPassCoefficient(12000.0, rate);
    for (int32_t k = 0; k < state.count; ++k) {
        BinauralSpeaker& speaker = state.speakers[static_cast<size_t>(k)];
        const int32_t role = roles[static_cast<size_t>(k)];
        speaker.active = true;
        if (!IsDirectionalRole(role)) {
            speaker.bypass = true;
            speaker.gainLeft = 0.5f;
            speaker.gainRight = 0.5f;
            continue;
        }
        const float azimuth = RoleAzimuth(role);
        // The lateral angle: a source behind the head is as far to the side as its mirror image in front,
        // and no path round the head is longer than the one to a source at the side.
        float theta = std::fabs(azimuth);
        // 110 degrees becomes 70 here, which relies on the azimuth lying within plus or minus pi.
        if (theta > kHalfPi) theta = kPi - theta;
        // The 0.5 makes the cast below round to the nearest sample. At 48000 Hz a source fully to
        // the side gives 2.571 × 12.245 + 0.5 = 31.98, so 31 samples.
        const double itdSamples =
            (std::sin(static_cast<double>(theta)) + theta) * kHeadSeconds * static_cast<double>(rate) + 0.5;
        // At 96000 Hz the same source would give 63 samples and is cut to 62.
        const int32_t itd = std::min(static_cast<int32_t>(itdSamples), kBinauralMaxDelay);
        const float lateral = std::fabs(std::sin(azimuth));
        const float farGain = 1.0f - 0.35f * lateral;
        // The far ear's cutoff falls from 9200 Hz for a source straight ahead to 1200 Hz for one
        // fully to the side.
        const float farCoef = LowPassCoefficient((1.0 - lateral) * 8000.0 + 1200.0, rate);
        // A positive sine is a source on the left, which puts the right ear in the shadow of the
        // head. The near ear keeps delay 0 and gain 1.
        const bool farIsRight = std::sin(azimuth) >= 0.0f;
        speaker.delayLeft = farIsRight ? 0 : itd;
        speaker.delayRight = farIsRight ? itd : 0;
        speaker.gainLeft = farIsRight ? 1.0f : farGain;
        speaker.gainRight = farIsRight ? farGain : 1.0f;
        speaker.coefLeft = farIsRight ? nearCoef : farCoef;
        speaker.coefRight = farIsRight ? farCoef : nearCoef;
        const float c = std::cos(azimuth);
        if (c < 0.0f) {
            const float rear = LowPassCoefficient((static_cast<double>(c) + 1.0) * 8000.0 + 3500.0, rate);
            // The larger coefficient is the darker one, so the rear filter can darken an ear but
            // never brighten it. Straight behind, the cutoff is 3500 Hz, about 0.63 at 48000 Hz.
            speaker.coefLeft = std::max(speaker.coefLeft, rear);
            speaker.coefRight = std::max(speaker.coefRight, rear);
        }
        if (IsHeightRole(role)) {
            speaker.gainLeft *= 1.05f;
            speaker.gainRight *= 1.05f;
        }
    }
}

void SetMonitorLayout(AudioEngine& engine, int32_t layoutIndex) {
    const OutputLayout& layout = OutputLayoutAt(layoutIndex);
    auto state = std::make_shared<BinauralState>();
    SetupBinaural(*state, layout.roles, engine.sampleRate.load(std::memory_order_relaxed));
    const size_t needed = static_cast<size_t>(kMaxMonitorChannels) * kMixChunkFrames;
    // Sized when the engine is made; only an engine whose work vectors were taken away gets here.
    if (engine.mixScratch.size() < needed && !engine.binaural.load()) engine.mixScratch.assign(needed, 0.0f);
    engine.monitorChannels.store(static_cast<int32_t>(layout.roles.size()));
    std::shared_ptr<BinauralState> old = engine.binauralState.exchange(std::move(state), std::memory_order_acq_rel);
    auto& retired = engine.binauralRetired;
    // States that only this list still holds are freed here. The one just replaced is added
    // afterwards, because the audio thread may still be mixing with it; the list's reference keeps
    // the audio thread from being the one that frees it.
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [](const std::shared_ptr<BinauralState>& s) { return s.use_count() <= 1; }),
                  retired.end());
    if (old) retired.push_back(std::move(old));
}

void MixBinauralDownmix(AudioEngine& engine, float* left, float* right, int32_t frames) {
    if (!left || !right || frames < 1) return;
    const std::shared_ptr<BinauralState> state = engine.binauralState.load(std::memory_order_acquire);
    int32_t channels = engine.monitorChannels.load(std::memory_order_relaxed);
    if (channels < 1) channels = kMaxMonitorChannels;
    channels = std::min(channels, kMaxMonitorChannels);
    for (int32_t offset = 0; offset < frames; offset += kMixChunkFrames) {
        const int32_t n = std::min(kMixChunkFrames, frames - offset);
        float* outL = left + offset;
        float* outR = right + offset;
        std::fill(outL, outL + n, 0.0f);
        std::fill(outR, outR + n, 0.0f);
        // Goes on to the next chunk instead of returning, so the whole output is cleared even when
        // nothing can be rendered.
        if (!state || engine.mixScratch.size() < static_cast<size_t>(channels) * static_cast<size_t>(n)) continue;
        float* mix = engine.mixScratch.data();
        MixMultichannelInRoleOrder(engine, mix, channels, n);
        // State and channel count are loaded separately and may come from two layouts during a
        // switch; the smaller count keeps mix + k within one frame.
        const int32_t count = std::min(state->count, channels);
        for (int32_t k = 0; k < count; ++k) {
            BinauralSpeaker& speaker = state->speakers[static_cast<size_t>(k)];
            if (!speaker.active) continue;
            FoldSpeaker(speaker, mix + k, channels, n, outL, outR);
        }
        for (int32_t i = 0; i < n; ++i) {
            outL[i] = SoftClipSample(outL[i]);
            outR[i] = SoftClipSample(outR[i]);
        }
    }
}
