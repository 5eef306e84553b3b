#pragma once
// Headphone monitoring: the virtual speakers of the 7.1.4 monitor mix folded down to two ears. The
// record lives inside the engine; it holds no pointers and is valid when zero-filled.

#include <array>
#include <cstdint>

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
