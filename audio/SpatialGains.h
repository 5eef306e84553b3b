#pragma once
// Spatial gains shared by the live multichannel mix and the export: speaker directions of the channel
// roles, panning on the speaker rings of a layout, first-order ambisonic encoding and decoding, and the
// routing of a source channel of a given role to the speakers a layout has.
//
// Directions are in radians, azimuth positive to the left of the listener, elevation positive upward.
// Every function here is allocation-free when its output vectors already have room for the layout's
// channels (the live mix keeps such vectors in the engine's gainScratch).

#include <array>
#include <cstdint>
#include <vector>

#include "audio/ChannelLayout.h"

struct AudioEngine;
struct RenderBlock;

// Elevation of the height speakers as the ambisonic decoder sees them (36°).
inline constexpr float kHeightDecodeElevation = 0.62831855f;

// Roles 0 to 2 and 4 to 11 have a direction; LFE and the ambisonic component have none.
bool IsDirectionalRole(int32_t role);
// Roles 8 to 11, the height ring.
bool IsHeightRole(int32_t role);
// Azimuth of a role (0 for the roles without a direction).
float RoleAzimuth(int32_t role);

// W = 1, Y = sin(az) cos(el), Z = sin(el), X = cos(az) cos(el).
void EncodeFirstOrderAmbisonic(float azimuth, float elevation, float out[4]);

// Four decode gains per layout channel (W, Y, Z, X): with g = 1 ÷ the number of directional speakers,
// {g, 2g sin(az) cos(el), 2g sin(el), 2g cos(az) cos(el)}; height speakers at 36°; others zero.
void AmbisonicDecodeMatrix(const OutputLayout& layout, std::vector<float>& matrix);

// AmbiX encoding gains of each channel of a source for the ambisonic export: one channel straight ahead;
// a simple two-channel source as sources at +30° and −30°; otherwise each channel at its role's azimuth
// (elevation 0), with LFE, the height roles and channels without a role feeding W only.
// `gains` becomes `channelCount` arrays.
void AmbisonicGainsForLayer(int32_t channelCount, bool simple, const std::vector<int32_t>& roles,
                            std::vector<std::array<float, 4>>& gains);

// Adds `weight` of constant-power gain to the two speakers of one ring (ear level or height) that enclose
// the azimuth; the whole weight to the only speaker of a ring that has one.
void PanToSpeakerRing(float azimuth, const OutputLayout& layout, bool heightRing, float weight,
                      std::vector<float>& gains);

// Gains of one direction on the layout's speakers: the ear-level ring alone, or cos(el) of the weight on
// it and sin(el) on the height ring when the layout has one (el clamped to 0..π/2).
void SpeakerGainsForDirection(float azimuth, float elevation, const OutputLayout& layout, std::vector<float>& gains);

// Speaker gains of a block's left (or mono) and right channels at placement amount `amount`: between the
// unplaced position (±30° for stereo, ahead for mono) and the block's direction, with the energy of the
// unplaced position. Uses the engine's gainScratch entries 2 to 5 as work vectors.
void StereoSourceSpeakerGains(AudioEngine& engine, const RenderBlock& block, bool stereo, const OutputLayout& layout,
                              float amount, std::vector<float>& left, std::vector<float>& right);

// Where one source channel of `role` goes in the layout: 1.0 on the first channel with that role; else
// LFE nowhere, C and ambisonic components at 0.7071 on L and R, the others at 0.7071 on the first role
// of their fallback list that the layout has.
void BuildRouteMask(ChannelRole role, const OutputLayout& layout, std::vector<float>& mask);
