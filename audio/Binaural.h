#pragma once
// Headphone monitoring: the virtual speakers of the 7.1.4 monitor mix folded down to two ears. The
// records hold no pointers and are valid when zero-filled. The engine publishes one BinauralState at a
// time (SetMonitorLayout, user interface thread); the audio thread alone runs its rings and filters.

#include <array>
#include <cstdint>
#include <vector>

#include "audio/ChannelLayout.h"

// One virtual speaker: how its signal reaches each ear.
struct BinauralSpeaker {
    bool active = false;        // the speaker contributes
    bool bypass = false;        // no delay and no filter: the input goes to both ears with the two gains
    int32_t delayLeft = 0;      // samples to the left ear (0 to 62)
    int32_t delayRight = 0;     // samples to the right ear
    float gainLeft = 0.0f;
    float gainRight = 0.0f;
    float coefLeft = 0.0f;      // one-pole low-pass: y = (1 - c) x + c y_previous
    float coefRight = 0.0f;
    std::array<float, 64> ring = {};  // delay line of the speaker's signal
    int32_t writePos = 0;             // 0..63
    float stateLeft = 0.0f;
    float stateRight = 0.0f;
};

struct BinauralState {
    std::array<BinauralSpeaker, 12> speakers = {};
    int32_t count = 0;  // speakers in use, at most 12
};

struct AudioEngine;

// The largest delay to either ear, in samples (the ring holds 64).
inline constexpr int32_t kBinauralMaxDelay = 62;

// The virtual speakers of `roles` at `sampleRate`: an interaural delay from the lateral angle of each
// direction (a spherical head of radius 0.0875 m), a quieter and darker far ear, a darker sound from
// behind, height speakers 5 % louder; LFE and roles without a direction go to both ears at half level,
// undelayed and unfiltered. Rings and filter states start cleared.
void SetupBinaural(BinauralState& state, const std::vector<ChannelRole>& roles, int32_t sampleRate);

// Sets up the binaural speakers of layout `layoutIndex` at the engine's rate (48000 below 1) and
// publishes them in one exchange; sets monitorChannels to the layout's channel count. The caller sets
// monitorLayout and binaural afterwards. User interface thread.
void SetMonitorLayout(AudioEngine& engine, int32_t layoutIndex);

// Renders the multichannel mix of the monitor layout and folds it to two ears with the published
// speakers, then soft-clips both outputs. Audio thread only; silence when there is no state or the work
// buffer is too small (it never allocates).
void MixBinauralDownmix(AudioEngine& engine, float* left, float* right, int32_t frames);
