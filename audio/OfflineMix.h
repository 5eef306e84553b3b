#pragma once
// Offline mixing of an engine's render cache into plain buffers (exports, bounces, variation takes):
// one block into a stereo pair, the reverb return of a time range with a private reverb, and the output
// limiter and soft clip of the live mix for finished buffers. These run on the export thread or a job
// worker; the caller keeps the engine's blocks unchanged while they run.

#include <cstdint>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/Reverb.h"

// Adds block `blockIndex` into `frames` samples of both buffers, where sample 0 is the time
// `startSeconds`. `gain` is the caller's extra factor (a group gain, a stem gain or 1). Muted and dirty
// blocks, blocks without samples and blocks below 1e-6 overall gain add nothing.
void MixBlockToStereo(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float* left,
                      float* right, int64_t frames, int32_t sampleRate, float gain, float startSeconds);

// The reverb return of every block of the engine over trunc(sampleRate × durationSeconds) frames from
// `startSeconds`, rendered with a private reverb. Returns true with the outputs untouched when that is
// less than one frame, and false when the render cache is not ready.
bool RenderReverbReturn(const AudioEngine& engine, const ReverbSettings& settings, int32_t sampleRate,
                        float durationSeconds, float startSeconds, std::vector<float>& wetL,
                        std::vector<float>& wetR);

// Output limiter and soft clip of the engine, in place, with a fresh envelope. Non-finite samples become
// silence.
void LimitStereo(const AudioEngine& engine, float* left, float* right, int64_t frames);

// The same linked over all channels: one gain per frame for every channel. Channels shorter than
// `frames` are processed as far as they reach.
void LimitMultichannel(const AudioEngine& engine, std::vector<std::vector<float>>& channels, int64_t frames);
