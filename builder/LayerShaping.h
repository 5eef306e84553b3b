#pragma once
// Reading an event's 256-point curves and shaping the layers built from them: weights turned into
// five-band profiles, jitter and pitch variation drawn from the build's generator, fades and the
// layer's intensity curve taken from the event's curves, and the slot grids the builder spreads
// layers over. Pure functions over the records they are given; nothing here keeps state or locks.
//
// Every curve is read with CurveAt: x = 255 u, j = clamp(trunc x, 0, 254), linear between j and j + 1.

#include <array>
#include <cstdint>
#include <span>

#include "model/Event.h"

struct LayerResult;
struct LibraryFile;
struct Project;

// The curve at u (0..1; not clamped, so u slightly outside extrapolates the end segment).
float CurveAt(const Curve256& curve, float u);
// The event's weight at u plus its weightOffset, clamped to 0..1.
float EventWeightAt(const Event& event, float u);
// Intensity level 1..5 of a value: 5 from 1, 4 from 0.75, 3 from 0.5, 2 from 0.25, else 1.
int32_t IntensityLevel(float x);
// The share of each of five bands a sound of weight w should have: Gaussian bumps around 0.8 w + 0.1
// with a floor, summing to 1.
void WeightToBands(float w, std::array<float, 5>& out);
// How transient (0..1) a sound is, from its flux, flatness and zero-crossing rate.
float TransientScore(const LibraryFile& file);

// v moved by up to ±0.15 × amount with one draw, clamped to 0..1. Below amount 0.001: v, and no draw.
float JitterValue(float v, float amount, uint32_t& seed);
// Draws a pitch shift of up to ±24 × amount semitones (one draw; none below amount 0.001) and adds it to
// pitchShift (pitchVarShift holds it alone). A changed rate keeps the source stretch's length, so the
// sound lasts sourceDuration / 2^(st / 12) on the timeline, and keeps the sync point where it was in the
// source and on the timeline by sliding the stretch; when that would need a source offset below 0, the
// offset becomes 0 and the sync offset and start move instead. A stretch that slides later is cut where
// it used to end, so the layer never reads past the stretch it was given.
void ApplyPitchVariation(LayerResult& layer, float amount, uint32_t& seed);

// The band profile the unmuted layers of other events already put into (a, b): each layer's
// WeightToBands weighted by its overlap share and its volume and gain.
void OverlapBandProfile(const Project& project, float a, float b, int32_t excludedEvent, std::array<float, 5>& out);
// Sixteen samples over the event span a..b (fractions of the event) of how well the weight matches
// `targetWeight`, times the intensity; scaled so that the largest is 1.
void SampleCurve16(const Event& event, float targetWeight, float a, float b, std::array<float, 16>& out);
// The layer's intGain: the event's intensity (and trace gain, when set) over the layer's span,
// clamped to 0..1 and smoothed with the layer's length.
void FillLayerCurve(const Event& event, LayerResult& layer);
// A one-pole low-pass run forward, then backward and averaged, with a rate that follows `seconds` per
// curve. Curves of fewer than 3 points, and seconds ≤ 0, are left alone.
void OnePoleSmoothCurve(float* curve, int32_t n, float seconds);
// Adds one to every slot the span t0..t1 (fractions 0..1 of the grid) touches; a span ending at or
// before its start marks the slot of t0.
void MarkSpanOccupancy(std::span<int32_t> counts, float t0, float t1);
// Fades of a layer at `start` for `length` seconds: longer where the event's weight drifts away from
// `targetWeight` at the layer's ends, shorter for transient sounds.
void ShapeLayerEnvelope(const Event& event, float eventStart, const LibraryFile& file, float targetWeight, float start,
                        float length, float& fadeIn, float& fadeOut);
// Fades that follow the event's intensity between u0 and u1: how long it takes to rise to, and fall
// from, a threshold set by `level`.
void LayerFadeTimes(const Event& event, float u0, float u1, float level, float length, float& fadeIn,
                    float& fadeOut);

// A build's time range: only layers of events that overlap it are rebuilt.
struct RebuildRange {
    const Project* project = nullptr;
    bool valid = false;
    float start = 0.0f;
    float end = 0.0f;
};
// The layer belongs to an existing unlocked event that lies in the range (any such event when the
// range is not valid).
bool LayerInRebuildRange(const RebuildRange& range, const LayerResult& layer);
