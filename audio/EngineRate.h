#pragma once
// Moving the live engine to another sample rate: everything that was set up for the old rate follows it
// (the reverb, the limiter, the binaural speakers of the headphone monitor) and the output reopens at the
// new rate. Opening a project, the first frame and the Settings tab all go through here. UI thread only.

#include <cstdint>

struct AudioEngine;
struct AudioOutput;

// Sets the engine's rate; re-initialises the live reverb under the engine mutex (the audio thread may be
// inside it), sets the limiter's coefficients, rebuilds the binaural state while the headphone monitor is
// on, and reopens an open output at the rate when it runs at another (playback pauses for the reopen).
// Nothing happens for a rate below 1.
void SetEngineSampleRate(AudioEngine& engine, AudioOutput& output, int32_t rate);
