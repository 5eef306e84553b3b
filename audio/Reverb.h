#pragma once
// Settings of the mix's algorithmic reverb, shared by the engine, the preferences and the project file.

#include <array>

struct ReverbSettings {
    float size = 0.5f;        // room size 0..1
    float decay = 0.5f;       // decay time 0..1
    float damping = 0.3f;     // high-frequency damping 0..1
    float preDelay = 0.015f;  // seconds
    float diffusion = 0.7f;   // 0..1
    float modulation = 0.5f;  // delay modulation amount 0..1
    bool enabled = true;      // the mixers process the reverb
    std::array<float, 3> sends = {0.2f, 0.2f, 0.2f};  // groups BG, FX A, FX B
    float macro = 0.65f;      // the Mixer tab's single room control; the reverb itself does not read it
};
