#pragma once
// The render cache and live mix engine. For now the record of one rendered layer; the engine itself
// grows around it.

#include <array>
#include <cstdint>
#include <vector>

// One rendered layer of the timeline.
struct RenderBlock {
    std::vector<float> samplesL;                 // left (or mono) samples at the engine rate
    std::vector<float> samplesR;                 // right samples of a stereo block
    bool stereo = false;
    std::vector<std::vector<float>> channels;    // per-channel samples of a multichannel or ambisonic source
    std::vector<int32_t> channelRoles;           // ChannelRole of each entry of channels
    bool multichannel = false;
    bool ambisonic = false;                      // channels hold first-order AmbiX (W, Y, Z, X)
    float start = 0.0f;                          // seconds, with the deconfliction offset
    float originalStart = 0.0f;                  // seconds, without it
    float customFadeIn = 0.0f;                   // longest fade-in allowed when customFades is set
    bool customFades = false;
    float duration = 0.0f;                       // seconds
    int32_t sampleCount = 0;                     // frames
    float gain = 1.0f;                           // after the per-event normalisation
    float baseGain = 1.0f;                       // before it
    float normGain = 1.0f;                       // loudness normalisation toward the group's target
    float eventGain = 1.0f;
    float azimuth = 0.0f;                        // radians, positive to the left
    float elevation = 0.0f;                      // radians
    float width = 0.0f;                          // radians, of a stereo source
    float weight = 0.5f;
    int32_t group = 0;                           // 0 BG, 1 FX A, 2 FX B
    bool muted = false;
    int32_t eventIndex = -1;
    std::array<float, 2048> peaks;               // waveform overview, peak per bin (written by the renderer)
    std::array<float, 2048> rmsLevels;           // RMS per bin
    int32_t resultIndex = -1;                    // index of the layer in the project's results
    uint32_t resultKey = 0;                      // the layer's id
    std::array<float, 128> fillGain = {};
    bool hasFillGain = false;
    float fillGainLength = 0.0f;                 // seconds fillGain covers; 0 or less: the block's duration
    std::array<float, 256> intGain = {};
    bool hasIntGain = false;
    std::array<float, 32> deconGain = {};
    bool hasDeconGain = false;
    std::array<float, 256> seamTimes = {};       // seam centres, fractions of the block length
    std::array<float, 256> seamLengths = {};     // seam lengths, fractions of the block length
    int32_t seamCount = 0;
    std::array<std::array<int32_t, 3>, 65> segments = {};  // fill plan {source start, length, crossfade}
    int32_t segmentCount = 0;
    const float* eventCurve = nullptr;           // the owning event's intensity curve; re-pointed when events move
    int32_t eventCurveCount = 0;                 // the curve is used only when this is 2 or more
    bool eventCurveFullRange = false;            // false: a curve value v applies as 0.3 + 0.7 v
    float eventCurveScale = 1.0f;
    float reverbSend = -1.0f;                    // negative: the group's send applies
    bool dirty = false;                          // samples not rendered yet; mixers skip the block
};
