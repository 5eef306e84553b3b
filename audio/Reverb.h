#pragma once
// The mix's algorithmic reverb: a stereo feedback delay network (pre-delay, input low-pass, three
// eight-line Hadamard diffusers, an eight-line Householder feedback network with slow line modulation
// and damping, DC blocker). The settings are turned into internal targets once per buffer and the
// internal values glide toward them, so every setting can move while sound plays.

#include <array>
#include <cstdint>

// Settings of the mix's algorithmic reverb, shared by the engine, the preferences and the project file.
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

// The reverb's internal values (targets, and the gliding values the processing uses).
// Plain floats without initialisers, so that ReverbState stays a trivial type; InitReverb sets them.
struct ReverbParams {
    float outGain;
    float loopDamp;               // one-pole coefficient of the loop damping
    float feedback;
    float diffusionCoef;
    float inputLowpass;           // one-pole coefficient of the input low-pass
    float lineLength[8];          // samples
    float diffuserLength[24];     // samples, stage-major
    float preDelaySamples;
    float modDepth;
};

// The gliding values again, in double precision: the glide runs on these, and `current` holds them
// rounded to float. Near a few thousand samples a float moves in steps of 1/2048 sample, so a glide
// step of 1/2400 of the remaining distance rounds away while that distance is still about half a
// sample, and a float glide stops short of its target. In double the value closes in far below a
// float step, and `current` lands exactly on `target`.
struct ReverbGlideValues {
    double outGain;
    double loopDamp;
    double feedback;
    double diffusionCoef;
    double inputLowpass;
    double lineLength[8];
    double diffuserLength[24];
    double preDelaySamples;
    double modDepth;
};

constexpr int32_t kReverbLineSize = 16384;      // feedback-network line length (power of two)
constexpr int32_t kReverbDiffuserSize = 8192;   // diffuser line length (power of two)
constexpr int32_t kReverbPreDelaySize = 19200;  // pre-delay ring length

// The whole reverb (about 1.47 MB). It holds no pointers and is valid when zero-filled, so it can sit
// inside a zero-filled engine; InitReverb prepares it for a rate. Processing never allocates.
struct ReverbState {
    float lines[8][kReverbLineSize];
    uint32_t lineWrite;             // shared write counter of the lines; also times the 32-sample updates
    float damp[16];                 // two low-pass states per line (first, second)
    float lfoA[4][8];               // per line: sine, cosine, sine of the step, cosine of the step
    float lfoB[4][8];
    float diffusers[3][8][kReverbDiffuserSize];
    uint32_t diffuserWrite[3];
    int32_t diffuserSign[3][8];     // +1 or -1 per diffuser line
    float preDelayL[kReverbPreDelaySize];
    float preDelayR[kReverbPreDelaySize];
    int32_t preDelayWrite;
    float lowpassL, lowpassR;
    float dcInL, dcInR, dcOutL, dcOutR;
    ReverbParams target;            // set by SetupReverb
    ReverbParams current;           // the gliding values, as the processing uses them
    ReverbGlideValues glide;        // the same values in double precision, where the glide runs
    float smoothFast;               // per-sample glide of gains, filters and depth (about 5 ms)
    float smoothSlow;               // per-sample glide of lengths and pre-delay (about 50 ms)
    int32_t sampleRate;
    int32_t diffuserInt[24];        // whole-sample part of each current diffuser length
    float diffuserFrac[24];         // fractional part
    int32_t preDelayInt;
    float preDelayFrac;
    bool settled;                   // every diffuser length is within 0.01 sample of its target
};

// Prepares the state for a sample rate: default parameters, silent lines, oscillators at their start.
void InitReverb(ReverbState& state, int32_t sampleRate);

// Computes the targets from the first six settings (once per mixed buffer, before ProcessReverb).
void SetupReverb(ReverbState& state, const ReverbSettings& settings);

// Every 32 samples: checks whether the diffusers have arrived (then their reads become whole-sample),
// lands every value that has reached its target exactly on it, and flushes decayed filter states.
// Called by ProcessReverb; the glide itself runs every sample.
void UpdateReverbParams(ReverbState& state);

// Silences the reverb: lines, damping, diffusers, pre-delay rings, input low-pass and DC blocker.
// Counters, oscillators and parameters stay.
void ClearReverb(ReverbState& state);

// Produces `frames` samples of return from the stereo send. Frames below 1 does nothing. The outputs
// may be the input buffers themselves. Non-finite send samples are taken as silence. `current` may be
// written between calls (set to the targets, say, to skip the glide); the glide resumes from it.
void ProcessReverb(ReverbState& state, const float* inL, const float* inR, float* outL, float* outR,
                   int32_t frames);
