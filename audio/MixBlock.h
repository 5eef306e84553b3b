#pragma once
// The per-block rules of the live mixes, shared by the stereo mix and the multichannel mix: which render
// blocks play in one piece of a buffer, each block's per-frame gain (block gain, fades, curves) and the
// reading of its samples, whether a piece mixes blocks at all, the ramp step, the peaks of the group
// meters, the reverb return, and the preview clip and reference audio that both mixes carry.
//
// Audio thread only. BeginLiveMixSpan and PrepareBlockRun read the blocks: the caller holds the engine
// mutex. Nothing here allocates.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/AudioEngine.h"

// One piece of a buffer (at most kMixChunkFrames frames) and the settings read once for it.
struct LiveMixSpan {
    int64_t ph = 0;           // play position of the piece's first frame
    int32_t n = 0;            // frames
    int32_t rate = 48000;
    float rateF = 48000.0f;
    float invRate = 0.0f;
    double invRateD = 0.0;
    float t0 = 0.0f;          // seconds at the first frame and one past the last
    float t1 = 0.0f;
    int32_t solo = -1;
    bool deconOff = false;
    bool anySolo = false;
    std::array<bool, 3> groupMute = {};
    std::array<bool, 3> groupSolo = {};
    std::array<float, 3> groupGain = {};
    std::array<float, 3> groupSend = {};
};

// Where one block plays in a piece: frames i0 + j for j in [ja, jb) read its samples.
struct BlockRun {
    int32_t group = 0;        // 0..2
    float send = 0.0f;        // reverb send, halved
    bool stereo = false;      // samplesR holds the whole block
    int32_t readable = 0;     // samples that may be read
    int32_t i0 = 0;           // piece frame of local frame 0
    int32_t ja = 0;
    int32_t jb = 0;
    double qStart = 0.0;      // source position of local frame 0
};

// Samples in a vector as an int32_t count.
int32_t BlockSampleCount(const std::vector<float>& samples);
int32_t BlockSampleCount(const SampleBuffer& samples);

void BeginLiveMixSpan(const AudioEngine& engine, int64_t ph, int32_t n, int32_t rate, LiveMixSpan& span);

// False when block `b` does not sound in the piece (solo, mute, dirty, outside the span, no samples).
// Otherwise fills `run` and gains[ja..jb) with the block's gain at each frame. `available` is the length
// of the shortest sample vector the caller will read.
bool PrepareBlockRun(const AudioEngine& engine, const LiveMixSpan& span, int32_t b, int32_t available, float* gains,
                     BlockRun& run);

// values[j] for j in [ja, jb): the interpolated source sample of frame j times gains[j].
void ReadBlockRun(const float* src, const BlockRun& run, const float* gains, float* values);

// Whether a piece mixes blocks: while playing, or while the stop ramp still sounds, once the blocks are
// ready. A stopped transport whose ramp has run out (or whose blocks are not ready) rests at gain 0.
bool MixesBlocks(AudioEngine& engine, bool playing);

// One frame of a start/stop or switch ramp: `gain` moved toward `target` by at most `step`.
inline float RampStep(float gain, float target, float step)
{
    if (gain < target) return std::min(gain + step, target);
    if (gain > target) return std::max(gain - step, target);
    return gain;
}

// Peaks are kept as the bits of |value|: the integer maximum orders them as the floats and lets the loops
// vectorise. A non-finite peak reads as 0 when taken out.
inline uint32_t MixPeakBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits & 0x7fffffffu;
}
inline float MixPeakValue(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return std::isfinite(value) ? value : 0.0f;
}

// The reverb return of a mixed piece: sends[0..n) (non-finite values zeroed first) through the engine's
// reverb, the wet signal × master added to left and right. A non-finite wet output clears the reverb.
void AddReverbReturn(AudioEngine& engine, float* sendL, float* sendR, float master, float* left, float* right,
                     int32_t n);

// Adds the preview clip × gain to both buffers and advances its position (no lock needed).
void AddPreviewClip(AudioEngine& engine, float* left, float* right, int32_t frames, int32_t rate, float gain);

// Adds the video's reference audio for play position `playhead` when a hook is installed.
void AddReferenceAudioAt(float* left, float* right, int32_t frames, int64_t playhead, int32_t rate);
