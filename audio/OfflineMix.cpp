#include "audio/OfflineMix.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/MixStereo.h"

namespace {

constexpr int32_t kReverbChunkFrames = 2048;

// Sends are scaled down before the reverb and the return scaled up after it, so that loud sends stay
// inside the network's line clamp.
constexpr float kSendScale = 0.0625f;
constexpr float kReturnScale = 16.0f;

// Places one block into two buffers of `frames` samples starting at `startSeconds`, every placed value
// multiplied by `gain` (the block's gain factors, and a send factor for the reverb return).
void PlaceBlock(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float* left, float* right,
                int64_t frames, int32_t sampleRate, float gain, float startSeconds) {
    // Samples past the block's duration (a layer cut shorter than its render) are not played, as in the
    // live mix, which ends every block at start + duration.
    const double durationFrames = std::ceil(static_cast<double>(block.duration) * static_cast<double>(sampleRate));
    const int64_t count = std::min<int64_t>(
        {block.sampleCount, static_cast<int64_t>(block.samplesL.size()),
         static_cast<int64_t>(std::clamp(durationFrames, 0.0, static_cast<double>(block.sampleCount)))});
    if (count < 1) {
        return;
    }
    // The difference is taken in double so that late blocks of long renders do not lose whole frames.
    const double offsetExact =
        (static_cast<double>(block.start) - static_cast<double>(startSeconds)) * static_cast<double>(sampleRate);
    if (!std::isfinite(offsetExact) || offsetExact >= static_cast<double>(frames) ||
        offsetExact + static_cast<double>(count) <= 0.0) {
        return;
    }
    const auto offset = static_cast<int64_t>(offsetExact);
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t end = std::min(count, frames - offset);
    if (first >= end) {
        return;
    }

    // Fades, curves and placement are the live mix's own rules (MixStereo.h). The offline mix always
    // plays the deconflicted start, so the deconfliction curve applies whenever the block has one.
    const BlockFades fades =
        ComputeBlockFades(block, DefaultBlockFadeIn(engine, blockIndex), DefaultBlockFadeOut(engine, blockIndex));
    const float d = block.duration;
    const bool stereo = block.stereo && block.samplesR.size() >= static_cast<size_t>(block.sampleCount);
    float ll = 0.0f, lr = 0.0f, rl = 0.0f, rr = 0.0f;
    PanGains(block.azimuth, block.width, stereo, engine.spatialAmount.load(std::memory_order_relaxed), ll, lr, rl,
             rr);

    // Local time as the live mix steps it, so that both land on the same gains.
    const float invRate = 1.0f / static_cast<float>(sampleRate);
    const float* srcL = block.samplesL.data();
    const float* srcR = stereo ? block.samplesR.data() : nullptr;
    for (int64_t i = first; i < end; ++i) {
        const int64_t dest = offset + i;
        const float t = static_cast<float>(i) * invRate;
        float total = gain;
        total *= FadeInGain(t, fades.fadeIn);
        total *= FadeOutGain(t, d, fades.fadeOut);
        total *= BlockCurveGain(block, t, false);
        const float l = srcL[i] * total;
        if (srcR != nullptr) {
            const float r = srcR[i] * total;
            left[dest] += l * ll + r * rl;
            right[dest] += l * lr + r * rr;
        } else {
            left[dest] += l * ll;
            right[dest] += l * lr;
        }
    }
}

struct LimiterCoefficients {
    float ceiling = 0.85f;
    float attack = 0.0f;
    float release = 0.0f;
};

// The engine's limiter settings. An engine whose coefficients were never set for a rate (or hold
// nonsense) gets them from its sample rate, so an export is never left unlimited.
LimiterCoefficients GetLimiter(const AudioEngine& engine) {
    LimiterCoefficients c;
    c.ceiling = engine.limiterCeiling;
    if (!(c.ceiling > 0.0f) || !std::isfinite(c.ceiling)) {
        c.ceiling = 0.85f;
    }
    c.attack = engine.limiterAttack;
    c.release = engine.limiterRelease;
    const auto valid = [](float k) { return k > 0.0f && k <= 1.0f; };
    if (!valid(c.attack) || !valid(c.release)) {
        int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
        if (rate < 1) {
            rate = 48000;
        }
        c.attack = static_cast<float>(1.0 - std::exp(-1.0 / (0.002 * rate)));
        c.release = static_cast<float>(1.0 - std::exp(-1.0 / (0.2 * rate)));
    }
    return c;
}

// One envelope step toward the frame's peak x; returns the frame's gain.
inline float LimiterGain(const LimiterCoefficients& c, float& env, float x) {
    env += (x - env) * (x > env ? c.attack : c.release);
    if (!std::isfinite(env) || env < 1e-15f) {
        env = 0.0f;
    }
    return env > c.ceiling ? c.ceiling / env : 1.0f;
}

inline float Finite(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

}  // namespace

void MixBlockToStereo(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float* left,
                      float* right, int64_t frames, int32_t sampleRate, float gain, float startSeconds) {
    if (left == nullptr || right == nullptr || frames < 1 || sampleRate < 1) {
        return;
    }
    if (block.muted || block.dirty || block.samplesL.empty() || block.sampleCount < 1) {
        return;
    }
    const float g = block.normGain * LoadBlockGain(block) * block.eventGain * gain;
    if (!(g >= 1e-6f)) {
        return;
    }
    PlaceBlock(block, blockIndex, engine, left, right, frames, sampleRate, g, startSeconds);
}

bool RenderReverbReturn(const AudioEngine& engine, const ReverbSettings& settings, int32_t sampleRate,
                        float durationSeconds, float startSeconds, std::vector<float>& wetL,
                        std::vector<float>& wetR) {
    const double exact = static_cast<double>(sampleRate) * static_cast<double>(durationSeconds);
    if (sampleRate < 1 || !(exact >= 1.0)) {
        return true;
    }
    if (!engine.blocksReady.load(std::memory_order_acquire)) {
        return false;
    }
    const auto n = static_cast<int64_t>(exact);
    // The sends are gathered in the output vectors themselves; the reverb then replaces them chunk by
    // chunk with its return.
    wetL.assign(static_cast<size_t>(n), 0.0f);
    wetR.assign(static_cast<size_t>(n), 0.0f);

    bool anySend = false;
    for (size_t b = 0; b < engine.blocks.size(); ++b) {
        const RenderBlock& block = engine.blocks[b];
        if (block.muted || block.dirty || block.samplesL.empty() || block.sampleCount < 1) {
            continue;
        }
        const int32_t group = std::clamp(block.group, 0, 2);
        const float send =
            (block.reverbSend >= 0.0f ? block.reverbSend : settings.sends[static_cast<size_t>(group)]) * 0.5f;
        if (!(send >= 1e-6f)) {
            continue;
        }
        const float g = block.normGain * LoadBlockGain(block) * block.eventGain *
                        engine.groupGain[static_cast<size_t>(group)].load(std::memory_order_relaxed);
        PlaceBlock(block, static_cast<int32_t>(b), engine, wetL.data(), wetR.data(), n, sampleRate, g * send,
                   startSeconds);
        anySend = true;
    }
    if (!anySend) {
        return true;  // already silent
    }

    // Zero-filled on allocation: the state holds no pointers and InitReverb prepares the rest.
    auto state = std::make_unique<ReverbState>();
    InitReverb(*state, sampleRate);
    SetupReverb(*state, settings);
    float inL[kReverbChunkFrames];
    float inR[kReverbChunkFrames];
    float outL[kReverbChunkFrames];
    float outR[kReverbChunkFrames];
    for (int64_t pos = 0; pos < n; pos += kReverbChunkFrames) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(kReverbChunkFrames, n - pos));
        for (int32_t i = 0; i < chunk; ++i) {
            inL[i] = wetL[static_cast<size_t>(pos + i)] * kSendScale;
            inR[i] = wetR[static_cast<size_t>(pos + i)] * kSendScale;
        }
        ProcessReverb(*state, inL, inR, outL, outR, chunk);
        for (int32_t i = 0; i < chunk; ++i) {
            wetL[static_cast<size_t>(pos + i)] = outL[i] * kReturnScale;
            wetR[static_cast<size_t>(pos + i)] = outR[i] * kReturnScale;
        }
    }
    return true;
}

void LimitStereo(const AudioEngine& engine, float* left, float* right, int64_t frames) {
    if (left == nullptr || right == nullptr || frames < 1) {
        return;
    }
    const LimiterCoefficients c = GetLimiter(engine);
    float env = 0.0f;
    for (int64_t i = 0; i < frames; ++i) {
        const float l = Finite(left[i]);
        const float r = Finite(right[i]);
        const float gain = LimiterGain(c, env, std::max(std::fabs(l), std::fabs(r)));
        left[i] = SoftClipSample(l * gain);
        right[i] = SoftClipSample(r * gain);
    }
}

void LimitMultichannel(const AudioEngine& engine, std::vector<std::vector<float>>& channels, int64_t frames) {
    if (frames < 1 || channels.empty()) {
        return;
    }
    const LimiterCoefficients c = GetLimiter(engine);
    float env = 0.0f;
    for (int64_t i = 0; i < frames; ++i) {
        const auto at = static_cast<size_t>(i);
        float x = 0.0f;
        bool any = false;
        for (std::vector<float>& ch : channels) {
            if (at < ch.size()) {
                ch[at] = Finite(ch[at]);
                x = std::max(x, std::fabs(ch[at]));
                any = true;
            }
        }
        if (!any) {
            break;
        }
        const float gain = LimiterGain(c, env, x);
        for (std::vector<float>& ch : channels) {
            if (at < ch.size()) {
                ch[at] = SoftClipSample(ch[at] * gain);
            }
        }
    }
}
