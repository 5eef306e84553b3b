#pragma once
// Engines and render blocks for the live-mix tests, made by code.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"

namespace mix_fixtures {

inline constexpr int32_t kRate = 48000;
inline constexpr float kPi = 3.14159265f;
inline constexpr float kDeg = kPi / 180.0f;  // radians per degree, for block placements

// A private engine that mixes at once: blocks ready, transport running at full gain, reverb off, no
// placement. Tests switch on what they look at.
inline std::unique_ptr<AudioEngine> ReadyEngine(int32_t rate = kRate)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = rate;
    InitReverb(engine->reverbState, rate);
    SetLimiterRate(*engine, rate);
    engine->reverb.enabled = false;
    engine->blocksReady = true;
    engine->playing = true;
    engine->transportGain = 1.0f;
    return engine;
}

// A mono block holding `value` throughout.
inline RenderBlock ConstantBlock(float start, float duration, float value, int32_t group = 0, int32_t rate = kRate)
{
    RenderBlock block;
    ConstructRenderBlock(block);
    block.start = start;
    block.originalStart = start;
    block.duration = duration;
    block.sampleCount = static_cast<int32_t>(std::lround(duration * static_cast<float>(rate)));
    block.samplesL.Assign(static_cast<size_t>(block.sampleCount), value);
    block.group = group;
    return block;
}

}  // namespace mix_fixtures
