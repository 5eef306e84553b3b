#pragma once
// Per-frame picture features of the picture read: light, colour, the change of the colour histograms,
// the whole-picture camera shift against the previous picture and the camera-compensated motion with its
// spread over a 4 x 4 grid. Runs on the picture-read worker as each sampled picture arrives; only the
// previous picture is remembered (PictureReader::previous), so a picture costs the same however long the
// video is.

#include <cstdint>
#include <vector>

#include "picture/PictureReader.h"

// Rec. 709 luma weights of the measurement.
inline constexpr float kLumaR = 0.2126f;
inline constexpr float kLumaG = 0.7152f;
inline constexpr float kLumaB = 0.0722f;

// Measures one RGBA picture (rows top to bottom, no padding, alpha ignored) into frame `index` of the
// reader's result, then replaces the previous-frame state and publishes framesAnalysed = index + 1. An
// index outside the frames is ignored. Frames between the last measured one and `index` (pictures the
// sampler skipped) keep zeros but get their times; the brightness change is measured against the last
// picture that was measured, not against such a skipped record.
void AnalyzeTraceFrame(PictureReader& reader, int32_t index, float time, const uint8_t* pixels, int32_t width,
                       int32_t height);

// The integer shift d (|d| <= maxShift) that lines the previous luma profile up best with the current one
// by normalised correlation: what is now at i was at i + d. 0 for an empty or flat profile, or profiles of
// different lengths; equal correlations keep the smaller d.
int32_t EstimateFrameShift(const std::vector<float>& current, const std::vector<float>& previous, int32_t maxShift);
