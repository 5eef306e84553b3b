#pragma once
// What the three Alloy generators (AlloyCrossSynthesis, AlloyTransfer, AlloyBandMosaic) share: the djb2
// hash and the sound's seed name that seed their deterministic variation, the clean per-side view of the source
// buffers, the reading of the layer's 32-point curves, the Linkwitz-Riley band filters and the
// smoothing of a spectrum across frequency. Plain functions without state: every generator may run on
// several threads at once, one layer per thread.

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/BandEq.h"

// 32-bit djb2 of the bytes of `text`: h = 5381, then h = h × 33 + byte. Render decisions that must repeat
// for the same file (phases, drift, excerpt positions) start from it.
uint32_t Djb2Hash(std::string_view text);

// The name a sound's render decisions are seeded from: its file identity when it has one, else its file
// name without the folders. Both travel with the sound, so a render does not depend on where the library
// sits (another folder, a collected project opened elsewhere, a relinked file); the path would.
std::string_view SoundSeedName(std::string_view fileId, std::string_view path);

enum class AlloySide : uint8_t { Left, Right };

// One side of the four source slots, `frames` samples each, as the generators read them: a valid slot
// whose buffer holds a non-finite sample, or fewer than `frames` samples, is read from a private copy
// with those samples set to 0 (one NaN would otherwise spread through every FFT frame it touches and,
// by the overlap-add, through the whole layer). Invalid slots read as null.
class AlloySlots {
public:
    AlloySlots(const AlloySourceBuffers& sources, AlloySide side, int32_t frames);
    const float* Samples(int32_t slot) const { return samples_[static_cast<size_t>(slot)]; }
    bool Valid(int32_t slot) const { return samples_[static_cast<size_t>(slot)] != nullptr; }

private:
    std::array<const float*, 4> samples_ = {};
    std::array<std::vector<float>, 4> cleaned_;
};

// |re + i im| as the spectra need it: sqrt(re² + im²). Spectrum values of float audio stay far from the
// overflow that std::hypot guards against, at several times its cost.
inline float AlloyMagnitude(float re, float im) { return std::sqrt(re * re + im * im); }

// tanh(x) through one exponential, 1 − 2 ÷ (e^(2x) + 1): within 1e-7 of std::tanh and saturating cleanly
// (e^(2x) overflows to infinity for large x), at about half the cost of tanhf in the per-bin gains.
inline float AlloyTanh(float x) { return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f); }

// The layer's 32-point curve at t in 0..31: linear between trunc(t) (clamped to 0..30) and the next point.
float AlloyCurveAt(const std::array<float, 32>& curve, double t);

// Band edges c_k = bottom × (top ÷ bottom)^(k ÷ bands) for k = 1 .. bands − 1 (bands − 1 values, in Hz).
std::vector<float> AlloyBandCrossovers(int32_t bands, double bottom, double top);

// Biquad coefficients of one second-order Butterworth section (normalised by a0).
struct AlloyBiquad {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};
AlloyBiquad AlloyButterworthLowPass(double cutoff, int32_t rate);
AlloyBiquad AlloyButterworthHighPass(double cutoff, int32_t rate);

// Band `band` of `bands` of `input` into `output` (both `frames` long, may not overlap): band 0 is a
// fourth-order Linkwitz-Riley low pass at crossovers[0], the last band a high pass at crossovers[bands − 2],
// a band in between a high pass at crossovers[band − 1] then a low pass at crossovers[band]. Each
// Linkwitz-Riley slope is two Butterworth sections in transposed direct form II with f64 state; a section's
// output is rounded to f32 before the next. Returns the number of sections run (2 or 4).
int32_t AlloyFilterBand(const float* input, float* output, int32_t frames, int32_t rate, int32_t band, int32_t bands,
                        const std::vector<float>& crossovers);
// The same band of `count` inputs at once into their outputs (pairs may not overlap), each output bit for
// bit what AlloyFilterBand gives for its input; the signals run side by side, which is faster than one by
// one. Returns the sections run per signal (0 for no input).
int32_t AlloyFilterBands(const float* const* inputs, float* const* outputs, int32_t count, int32_t frames, int32_t rate,
                         int32_t band, int32_t bands, const std::vector<float>& crossovers);
// The most bands one AlloyFilterBandRun takes: the first band, eight middle bands (one vector) and the
// last band, so that ten bands (the default split) run at once.
inline constexpr int32_t kMaxBandRun = 10;
// Bands firstBand up to firstBand + runBands − 1 (runBands 1 to kMaxBandRun) of `count` inputs at once:
// outputs[k × count + i] receives band firstBand + k of input i, bit for bit what AlloyFilterBand gives.
// The bands between the first and the last run side by side, eight lanes to a vector where the processor
// has AVX-512 and four where it has AVX, so a split into many bands costs far less than band by band; a
// run that holds both the first and the last band runs those two side by side too (with AVX-512).
// Returns false (nothing written) for a run outside the band count or over kMaxBandRun bands.
bool AlloyFilterBandRun(const float* const* inputs, float* const* outputs, int32_t count, int32_t frames, int32_t rate,
                        int32_t firstBand, int32_t runBands, int32_t bands, const std::vector<float>& crossovers);

// Weighted overlap-add of 2048-sample frames with the running sum of squared window values, in a ring of
// one frame: a sample is finished once no later frame reaches it, and Emit writes it out as
// acc ÷ max(wsum, 0.1) (0 where wsum is not above 1e-6), so a layer needs no accumulators of its own length.
// The 0.1 floor matters only at the layer's edges, where one window's tail alone covers a sample: there a
// spectrum changed by the generator leaves energy the window no longer cancels, and dividing by the tiny
// window sum would raise it up to a thousandfold (a spike that the level match would answer by turning the
// whole layer down). Samples inside the layer have sums of 1.5 (hop 512) or 3 (hop 256).
class AlloyOverlapAdd {
public:
    static constexpr int32_t kSize = 2048;
    // Adds an inverse transform (unnormalised, as KISS FFT returns it) of the frame that starts at `start`.
    void Add(int32_t start, const float* frame, const float* window);
    // Writes samples [from, to) of a layer of n samples into out (none at or past n) and clears their slots;
    // no frame added later may reach them.
    void Emit(int32_t from, int32_t to, int32_t n, float* out);

private:
    std::array<float, kSize> acc_ = {};
    std::array<float, kSize> wsum_ = {};
};

// Box smoothing across frequency: out[k] = mean of in over bins max(k − width[k], 0) .. min(k + width[k], n − 1),
// from prefix sums (constant time per bin). `prefix` is scratch of n + 1 values.
void AlloyBoxSmooth(const float* in, float* out, const int32_t* width, int32_t n, double* prefix);

// Triangle smoothing across frequency: out[k] = Σ_d (1 − |d| ÷ (h + 1)) × in[clamp(k + d, 0, n − 1)] ÷ Σ_d (1 − |d| ÷ (h + 1))
// for d = −h .. h, h = width[k] ≤ kMaxWidth; bins beyond the edges repeat the edge bin. A triangle is a box
// of h + 1 bins run twice, so second-order prefix sums give each bin in constant time. `scratch` holds
// AlloyTriangleScratchSize(n) values.
constexpr int32_t kAlloyTriangleMaxWidth = 256;
int32_t AlloyTriangleScratchSize(int32_t n);
void AlloyTriangleSmooth(const float* in, float* out, const int32_t* width, int32_t n, double* scratch);
