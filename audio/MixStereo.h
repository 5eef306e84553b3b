#pragma once
// The live stereo mix of the engine (audio thread) and the per-block rules it shares with the offline
// mixers: placement gains, default fades, fade shapes, gain curves and the output soft clip.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/AudioEngine.h"

// The four gains with which a block's left (or mono) and right channels reach the left and right
// outputs. Constant power; azimuth in radians, positive to the left; amount is the placement amount.
void PanGains(float azimuth, float width, bool stereo, float amount, float& leftToLeft, float& leftToRight,
              float& rightToLeft, float& rightToRight);

// Fills `frames` frames of both planar buffers with the engine's live mix and advances the play position
// by the frames mixed (a seek made meanwhile wins). Audio thread only: never waits for the engine mutex
// (a buffer that cannot get it carries only the preview clip), never allocates, never logs. Requests
// longer than kMixChunkFrames are mixed in pieces of at most that many frames.
void MixStereo(AudioEngine& engine, float* left, float* right, int32_t frames);

// Fade-in and fade-out lengths (seconds) of a block from its default fades.
struct BlockFades {
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
};
BlockFades ComputeBlockFades(const RenderBlock& block, float defaultFadeIn, float defaultFadeOut);

// The default fades of block `index` from the engine's fade lists (0.04 s and 0.05 s past their ends).
float DefaultBlockFadeIn(const AudioEngine& engine, int32_t index);
float DefaultBlockFadeOut(const AudioEngine& engine, int32_t index);

// The fade shapes: the fade-in at x = elapsed ÷ length and the fade-out at r = remaining ÷ length, both
// for 0 ≤ x, r < 1.
inline float FadeInShape(float x)
{
    const float y = x * (1.0f - x);
    const float shaped = x + y * (1.0f + 1.4196f * y);
    return shaped * shaped;
}
inline float FadeOutShape(float r)
{
    const float r2 = r * r;
    return r2 * r2;
}

// Gain of the fade-in at local time tau (seconds); 1 from the end of the fade on.
inline float FadeInGain(float tau, float fadeIn)
{
    if (!(tau < fadeIn)) return 1.0f;
    return FadeInShape(tau / fadeIn);
}

// Gain of the fade-out at local time tau of a block `duration` seconds long; 0 from the block's end on
// (a block may hold samples past its duration, which a cut layer no longer plays).
inline float FadeOutGain(float tau, float duration, float fadeOut)
{
    const float left = duration - tau;
    if (!(left < fadeOut)) return 1.0f;
    if (!(left > 0.0f)) return 0.0f;
    return FadeOutShape(left / fadeOut);
}

// Linear interpolation of curve points at position u (index j clamped to 0..lastSegment).
inline float CurveAt(const float* points, float u, int32_t lastSegment)
{
    int32_t j = static_cast<int32_t>(u);  // u is bounded by the callers
    j = std::clamp(j, 0, lastSegment);
    const float frac = u - static_cast<float>(j);
    return points[j] + (points[j + 1] - points[j]) * frac;
}

// The product of a block's gain curves at local time tau (event curve or intensity, fill, deconfliction).
float BlockCurveGain(const RenderBlock& block, float tau, bool deconflictionOff);

// The output soft clip: above 0.84 the level bends toward 0.891.
inline float SoftClipSample(float y)
{
    const float magnitude = std::fabs(y);
    if (!(magnitude > 0.84f)) return y;
    const float bent = 0.84f + 0.051f * std::tanh(10.0f * (magnitude - 0.84f));
    return y < 0.0f ? -bent : bent;
}
