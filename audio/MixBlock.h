#pragma once
// The per-block rules of the live mixes, shared by the stereo mix and the multichannel mix: which render
// blocks play in one piece of a buffer, each block's per-frame gain (block gain, fades, curves) and the
// reading of its samples, and the preview clip and reference audio that both mixes carry.
//
// Audio thread only. BeginLiveMixSpan and PrepareBlockRun read the blocks: the caller holds the engine
// mutex. Nothing here allocates.

#include <array>
#include <cstdint>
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

void BeginLiveMixSpan(const AudioEngine& engine, int64_t ph, int32_t n, int32_t rate, LiveMixSpan& span);

// False when block `b` does not sound in the piece (solo, mute, dirty, outside the span, no samples).
// Otherwise fills `run` and gains[ja..jb) with the block's gain at each frame. `available` is the length
// of the shortest sample vector the caller will read.
bool PrepareBlockRun(const AudioEngine& engine, const LiveMixSpan& span, int32_t b, int32_t available, float* gains,
                     BlockRun& run);

// values[j] for j in [ja, jb): the interpolated source sample of frame j times gains[j].
void ReadBlockRun(const float* src, const BlockRun& run, const float* gains, float* values);

// Adds the preview clip × gain to both buffers and advances its position (no lock needed).
void AddPreviewClip(AudioEngine& engine, float* left, float* right, int32_t frames, int32_t rate, float gain);

// Adds the video's reference audio for play position `playhead` when a hook is installed.
void AddReferenceAudioAt(float* left, float* right, int32_t frames, int64_t playhead, int32_t rate);
