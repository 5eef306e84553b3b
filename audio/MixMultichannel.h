#pragma once
// The interleaved output body and the multichannel monitor mix (5.1 and 7.1.4): the render blocks placed
// on the speakers of the monitor layout, ambisonic and multichannel sources decoded or routed to them,
// the reverb return on L and R, the ramps, one limiter linked over all speakers, the meters, the preview
// clip and the video's reference audio on L and R, and the identification tone.
//
// Audio thread only, under the stereo mix's discipline: the engine mutex is only tried, nothing is
// allocated (the gain work vectors and buses are sized when the engine is made), nothing waits.
// Speaker row c of the layout plays on output channel channelMap[c] (its own channel when that entry is
// not a channel of the stream); the stereo path's L and R go to channelMap[0] and channelMap[1].

#include <cstdint>
#include <vector>

#include "audio/AudioEngine.h"

// Amplitude and frequency of the identification tone.
inline constexpr float kIdentifyToneAmplitude = 0.18f;
inline constexpr float kIdentifyToneHz = 1000.0f;

// Fills `frames` interleaved frames of `channels` channels: the multichannel mix while a multichannel
// format is monitored, else the identification tone when a channel is being identified, else the stereo
// mix (or its binaural fold) on the routed L and R channels with silence on the others.
void RenderInterleaved(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames);

// The multichannel monitor mix of the engine's monitor layout into `frames` interleaved frames of
// `channels` channels (speakers beyond the twelfth stay silent), routed by channelMap; or the
// identification tone. Advances the play position by the frames mixed.
void MixMultichannel(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames);

// The same mix with speaker row c on channel c, whatever the routing: the input of the binaural fold.
void MixMultichannelInRoleOrder(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames);

// Writes the identification tone (sine of kIdentifyToneAmplitude at kIdentifyToneHz) on channel
// `identify` of `frames` zeroed interleaved frames, continuing the engine's phase; when that channel is
// not one of the stream's only the phase advances.
void WriteIdentifyTone(AudioEngine& engine, float* interleaved, int32_t channels, int32_t frames, int32_t identify);

// Speaker roles of the output's first channels for a monitor format: the layout's roles for 5.1 and
// 7.1.4, L and R for stereo and for the binaural fold (which plays on the stereo path).
std::vector<int32_t> MonitorChannelRoles(int32_t layout, bool binaural);
