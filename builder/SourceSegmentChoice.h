#pragma once
// Which stretch of a chosen sound file a layer plays: the offset, the length, the sync point inside it
// and fades that suit the audio there. Spot and Scatter layers pick one of the file's separate sounds
// (loud ones favoured, stretches the event already plays avoided), Bloom and Contour layers slide a
// window along the file's loudness envelope to follow the event's intensity, Fill layers take a random
// stretch; a file no longer than wanted is taken whole.
//
// Runs on its caller's thread. The whole-file measures come from the SegmentMeasureCache (its maps lock
// themselves); the random draws step the caller's generator state in place.

#include <array>
#include <cstdint>
#include <vector>

#include "builder/Scoring.h"
#include "model/Event.h"

struct LibraryFile;

// The stretch of a file a layer plays, in seconds.
struct SegmentChoice {
    float offset = 0.0f;      // into the file
    float length = 0.0f;      // of the file used
    float syncOffset = 0.0f;  // from offset to the sync point
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
};

// The stretch of `file` a layer of `kind` wanting `wantedLength` seconds plays. `intensityCurve` (with
// `intensityScale`) and `targetEnvelope` steer Bloom and Contour placement and may be null;
// `syncFraction` (0..1) is where in the wanted stretch the loudest moment should fall. `uses` and
// `moreUses` (either may be null) are the stretches already played: a separate sound overlapping one of
// the same path by more than 0.03 s is drawn at 0.02 of its weight.
SegmentChoice ChooseSourceSegment(const LibraryFile& file, float wantedLength, int32_t kind, uint32_t& seed,
                                  const Curve256* intensityCurve, float intensityScale, float syncFraction,
                                  const std::vector<SoundUse>* uses, const std::array<float, 16>* targetEnvelope,
                                  const std::vector<SoundUse>* moreUses = nullptr);

// `n` samples of a 256-point curve (× scale) at the bin centres, scaled so the largest is 1 (left as they
// are when the largest is not above 1e-8).
void LayerFeatureVector(const Curve256& curve, float scale, float* out, int32_t n);

// `n` bins over [offset, offset + window] seconds of an envelope covering `totalSeconds`: each the mean
// of its envelope points, then scaled so the strongest bin is 1. Zeros for an empty envelope or
// totalSeconds ≤ 0.
void BinEnvelopeMax(const std::vector<float>& envelope, float totalSeconds, float offset, float window, float* out,
                    int32_t n);

// Cosine similarity of two vectors clamped to 0..1 (anti-correlation counts as 0); 0 when either is
// (nearly) all zeros or n < 1.
float NormalizedCorrelation(const float* a, const float* b, int32_t n);
