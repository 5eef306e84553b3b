#pragma once
// Alloy algorithm 2, the project default: a band mosaic. Every valid source among slots 0 to 2 is split
// into the same Linkwitz-Riley bands; in each band and each 50 ms segment the loudest source supplies the
// sound (the previous segment's winner counts 1.4 times as loud), with short equal-power crossfades where
// the choice changes, and a per-sample weight tilts the band balance. No state is kept between calls, so
// layers may render on several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/AlloyShared.h"

// The timing of the mosaic for a layer of `frames` samples: segment length S = max(rate ÷ 20, 64), segment
// count K = ceil(frames ÷ S), crossfade length X = max(min(frames ÷ 8, rate ÷ 200), 32).
struct AlloyMosaicTiming {
    int32_t segment = 0;
    int32_t segments = 0;
    int32_t crossfade = 0;
};
AlloyMosaicTiming AlloyMosaicTimingFor(int32_t frames, int32_t rate);

// The winning slot (0..2) of every segment of one band from the band-filtered copies (null for an invalid
// slot); all −1 when no slot is valid.
std::vector<int32_t> AlloySegmentWinners(const std::array<const float*, 3>& bands, int32_t frames,
                                         const AlloyMosaicTiming& timing);

// One band's mosaic added into `output`: the winners' samples, crossfaded over X samples where the winner
// changes (a change during a crossfade waits for its end), times the tilt
// clamp(1 + 1.5 × (weight − 0.5) × (2 × band ÷ max(bands − 1, 1) − 1), 0.15, 2.5).
void AlloyAssembleBand(const std::array<const float*, 3>& bands, const std::vector<int32_t>& winners,
                       const AlloyMosaicTiming& timing, int32_t band, int32_t bandCount, const float* weight,
                       int32_t frames, float* output);

// One side of a layer into `output` (resized to `frames` and zero-filled; empty when `frames` or `rate` is
// below 1). `crossovers` holds bandCount − 1 edges in Hz (AlloyBandCrossovers(bandCount, 200, min(0.9 ×
// rate ÷ 2, 16000)) with bandCount clamped to 4..24), `weight` one value per sample.
void RenderAlloyKind2(int32_t frames, int32_t rate, int32_t bandCount, const std::vector<float>& crossovers,
                      const std::vector<float>& weight, const AlloySourceBuffers& sources, AlloySide side,
                      std::vector<float>& output);

// The band buffers RenderAlloyKind2 keeps per thread for the next layer hold at most this many floats
// together (32 MiB: ten bands of three sources for a layer of up to about 5.8 s at 48 kHz); past it they
// are freed when the layer is done.
inline constexpr std::size_t kAlloyBandKeptFloats = std::size_t{8} << 20;
// The floats the calling thread keeps in those buffers now.
std::size_t AlloyBandBuffersKeptFloats();
