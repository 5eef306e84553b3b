/*
 * Renders one side of an Alloy layer by reshaping a carrier sound with up to three other source
 * slots. Both public render entries pass a table of constants to one shared routine, which fills
 * the output buffer with the carrier and then rewrites it in place, stage by stage. The stages run
 * in a fixed order: pitch drift, spectral envelope transfer, added bands, attack crossfade and
 * loudness envelope, each working on what the previous one left. A stage whose source is missing
 * or whose amount is near zero is skipped. No state outlives a call.
 */
#include "audio/AlloyTransfer.h"

#include "audio/Prefault.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "audio/AlloyCrossSynthesis.h"
#include "model/LayerResult.h"

namespace {

constexpr int32_t kHop = 256;

// What separates algorithm 3 from algorithm 1.
struct TransferKind {
    // When true, the drift pass runs even at drift 0. It then copies the carrier sample by sample
    // but leaves the last sample 0, so the result is not quite the plain copy.
    bool alwaysDrift;
    bool modulatorFallsBack;  // slot 2 serves as modulator when slot 1 is missing
    // Per-bin gain is 1 + tanh(gainSlope × (ratio − 1)) × depth, held within gainMin and gainMax.
    float gainSlope, gainMin, gainMax;
    bool layersBands;
    bool graftFallsBack;  // slot 1 gives the attack when slot 2 is missing
    float envelopeBase, envelopePerMorph;
};

// The initialisers are positional: a field added or moved in TransferKind must be matched in both
// tables.
constexpr TransferKind kKind1 = {false, false, 0.6f, 0.3f, 2.5f, false, false, 0.3f, 0.4f};
constexpr TransferKind kKind3 = {true, true, 0.5f, 0.4f, 2.0f, true, true, 0.25f, 0.35f};

// Owns one forward and one inverse configuration. KISS FFT keeps scratch memory inside a
// configuration, so each envelope pass builds its own pair and layers on different threads never
// share one. The destructor also copes with only one allocation having succeeded.
struct FftPair {
    kiss_fftr_cfg forward = kiss_fftr_alloc(kAlloyFrameSize, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(kAlloyFrameSize, 1, nullptr, nullptr);
    ~FftPair() {
        if (forward != nullptr) kiss_fftr_free(forward);
        if (inverse != nullptr) kiss_fftr_free(inverse);
    }
    bool Valid() const { return forward != nullptr && inverse != nullptr; }
};

// Without curves the weight is 0.5, the neutral value: it makes the transfer depth exactly 1 ×
// transfer.
float WeightAt(const LayerResult& layer, double t) {
    return layer.hasAlloyCurves ? AlloyCurveAt(layer.alloyCurveA, t) : 0.5f;
}

// Imposes the smoothed spectral envelope of `modulator` on `signal` (in place) by overlapping 2048-point
// frames at a hop of 256.
void TransferEnvelope(const LayerResult& layer, const TransferKind& kind, float transfer, int32_t n, int32_t rate,
                      const float* modulator, std::vector<float>& signal) {
    // If either allocation failed, the signal stays as it was and the later stages still run.
    FftPair fft;
    if (!fft.Valid()) {
        return;
    }
    constexpr size_t kBins = kAlloyBins;
    const double binWidth = static_cast<double>(rate) / kAlloyFrameSize;
    std::vector<float> window(kAlloyFrameSize);
    // Periodic Hann window (divided by the size, not size − 1), applied both before the forward
    // and after the inverse transform; its squares therefore add up to a constant at this hop.
    for (int32_t j = 0; j < kAlloyFrameSize; ++j) {
        window[static_cast<size_t>(j)] =
            static_cast<float>((1.0 - std::cos(6.283185307179586 * j / kAlloyFrameSize)) / 2.0);
    }
    std::vector<int32_t> widths(kBins);
    for (size_t k = 0; k < kBins; ++k) {
        // The half-width is half the bin's own frequency, so smoothing is roughly constant in
        // octaves. In bins that is k ÷ 2: bin 100 gets 50, bins below 6 get the minimum of 2, and
        // bins from 512 up get the cap of 256.
        const double f = std::max(static_cast<double>(k) * binWidth, 20.0);
        widths[k] = std::clamp(static_cast<int32_t>(f * 0.5 / binWidth), 2, kAlloyTriangleMaxWidth);
    }
    // Only whole frames are counted, so 4096 samples give 9 frames, the last starting at 2048. A
    // layer shorter than one frame still gets a single frame, padded with zeros.
    const int32_t frameCount = std::max((n - kAlloyFrameSize) / kHop + 1, 1);
    std::vector<float> frame(kAlloyFrameSize);
    std::vector<kiss_fft_cpx> carrier(kBins), shape(kBins);
    std::vector<float> carrierMag(kBins), shapeMag(kBins), carrierEnv(kBins), shapeEnv(kBins);
    std::vector<double> scratch(static_cast<size_t>(AlloyTriangleScratchSize(kAlloyBins)));
    AlloyOverlapAdd overlap;
    const auto transform = [&](const float* x, int32_t start, std::vector<kiss_fft_cpx>& spectrum) {
        const int32_t count = std::min(kAlloyFrameSize, n - start);
        for (int32_t j = 0; j < count; ++j) frame[static_cast<size_t>(j)] = x[start + j] * window[static_cast<size_t>(j)];
        std::fill(frame.begin() + count, frame.end(), 0.0f);
        kiss_fftr(fft.forward, frame.data(), spectrum.data());
    };

    for (int32_t f = 0; f < frameCount; ++f) {
        const int32_t start = f * kHop;
        const float w = WeightAt(layer, static_cast<double>(start) / std::max(n, 1) * 31.0);
        const float depth = (0.4f + 1.2f * w) * transfer;
        transform(signal.data(), start, carrier);
        transform(modulator, start, shape);
        for (size_t k = 0; k < kBins; ++k) {
            carrierMag[k] = AlloyMagnitude(carrier[k].r, carrier[k].i);
            shapeMag[k] = AlloyMagnitude(shape[k].r, shape[k].i);
        }
        AlloyTriangleSmooth(carrierMag.data(), carrierEnv.data(), widths.data(), kAlloyBins, scratch.data());
        AlloyTriangleSmooth(shapeMag.data(), shapeEnv.data(), widths.data(), kAlloyBins, scratch.data());
        for (size_t k = 0; k < kBins; ++k) {
            // Written as a negated comparison so that a NaN envelope is skipped too; such bins
            // keep their value instead of being divided by almost nothing.
            if (!(carrierEnv[k] > 1e-8f)) {
                continue;
            }
            // With ratio 2, weight 0.5 and transfer 1, depth is 1 and the first table gives 1 +
            // tanh(0.6) ≈ 1.54. Equal envelopes give exactly 1.
            const float r = shapeEnv[k] / carrierEnv[k];
            const float g =
                std::clamp(1.0f + AlloyTanh(kind.gainSlope * (r - 1.0f)) * depth, kind.gainMin, kind.gainMax);
            // Scaling both parts by one real gain changes the magnitude and keeps the carrier's
            // phase.
            carrier[k].r *= g;
            carrier[k].i *= g;
        }
        kiss_fftri(fft.inverse, carrier.data(), frame.data());
        overlap.Add(start, frame.data(), window.data());
        // Later frames start at start + 256 or later: what lies before is finished, and no longer read.
        overlap.Emit(start, start + kHop, n, signal.data());
    }
    const int32_t end = (frameCount - 1) * kHop + kAlloyFrameSize;
    // The loop emits one hop per frame, so the last frame's remaining 1792 samples are written
    // here.
    overlap.Emit((frameCount - 1) * kHop + kHop, end, n, signal.data());
    if (end < n) {
        std::fill(signal.begin() + end, signal.end(), 0.0f);  // no frame reaches the tail
    }
}

// Adds the even bands of the "alloyHigh" source, each tilted by the weight curve and its position.
void LayerBands(const LayerResult& layer, float layering, int32_t n, int32_t rate, const float* source,
                std::vector<float>& signal) {
    int32_t bands = 0;
    const std::vector<AlloyLayeredBand> used = AlloyLayeredBands(layer.alloyFilterBands, bands);
    // Stays below the Nyquist frequency at low rates: 22050 Hz gives 9922.5, while 48000 Hz gives
    // 14000.
    const double top = std::min(0.9 * rate * 0.5, 14000.0);
    const std::vector<float> crossovers = AlloyBandCrossovers(bands, 300.0, top);
    std::vector<float> weight(static_cast<size_t>(n), 0.5f);
    if (layer.hasAlloyCurves) {
        const double span = static_cast<double>(std::max(n - 1, 1));
        for (int32_t i = 0; i < n; ++i) {
            weight[static_cast<size_t>(i)] = AlloyCurveAt(layer.alloyCurveA, static_cast<double>(i) / span * 31.0);
        }
    }
    std::vector<float> band(static_cast<size_t>(n));
    for (const AlloyLayeredBand& b : used) {
        AlloyFilterBand(source, band.data(), n, rate, b.band, bands, crossovers);
        // Runs from −1 for the lowest band to +1 for the highest. Weight 1 therefore scales the
        // lowest band by 0.25 and the highest by 1.75, weight 0 does the reverse, and 0.5 leaves
        // all bands even.
        const float lean = 2.0f * b.position - 1.0f;
        for (size_t i = 0; i < band.size(); ++i) {
            const float tilt = std::clamp(1.0f + 1.5f * (weight[i] - 0.5f) * lean, 0.15f, 2.5f);
            signal[i] += band[i] * layering * tilt;
        }
    }
}

void RenderTransfer(const TransferKind& kind, const LayerResult& layer, int32_t frames, int32_t rate,
                    const AlloySourceBuffers& sources, AlloySide side, const AlloyTransferParams& params,
                    std::vector<float>& output) {
    output.clear();
    if (frames < 1 || rate < 1) {
        return;
    }
    const AlloySlots slots(sources, side, frames);
    const int32_t n = frames;
    // Slot 3 never stands in as carrier; with slots 0 to 2 all missing the layer is silence of
    // full length.
    const int32_t carrierSlot = slots.Valid(0) ? 0 : (slots.Valid(1) ? 1 : 2);
    const float* carrier = slots.Samples(carrierSlot);
    ReserveMapped(output, static_cast<size_t>(n));
    output.assign(static_cast<size_t>(n), 0.0f);
    if (carrier == nullptr) {
        return;
    }

    if (kind.alwaysDrift || params.drift > 0.001f) {
        AlloyDrift(carrier, n, rate, params.drift, SoundSeedName(layer.fileId, layer.filepath), output.data());
    } else {
        std::copy(carrier, carrier + n, output.begin());
    }

    const float* modulator = slots.Samples(1);
    if (modulator == nullptr && kind.modulatorFallsBack) {
        modulator = slots.Samples(2);
    }
    if (modulator != nullptr && params.transfer > 0.01f) {
        TransferEnvelope(layer, kind, params.transfer, n, rate, modulator, output);
    }

    // Added after the transfer, so these bands keep their own spectrum.
    if (kind.layersBands && slots.Valid(2) && params.layering > 0.01f) {
        LayerBands(layer, params.layering, n, rate, slots.Samples(2), output);
    }

    const float* graft = slots.Samples(2);
    if (graft == nullptr && kind.graftFallsBack) {
        graft = slots.Samples(1);
    }
    const int32_t attack = std::min(params.attack, n);
    if (graft != nullptr && attack > 4) {
        for (int32_t i = 0; i < attack; ++i) {
            // Equal-power crossfade: sample 0 is all graft, the midpoint takes 0.707 of each, and
            // the end meets the untouched output without a step.
            const float theta = (static_cast<float>(i) / static_cast<float>(attack)) * 3.1415927f * 0.5f;
            output[static_cast<size_t>(i)] = std::cos(theta) * graft[i] + std::sin(theta) * output[static_cast<size_t>(i)];
        }
    }

    // Comes last so that the grafted attack follows the loudness envelope too.
    if (slots.Valid(3)) {
        const float depth = kind.envelopePerMorph * params.morph + kind.envelopeBase;
        const std::vector<float> gains = AlloyEnvelopeGains(slots.Samples(3), n, rate, depth);
        for (size_t i = 0; i < output.size(); ++i) output[i] *= gains[i];
    }
}

}  // namespace

// Resamples the carrier at a wandering speed, between 1 − drift and 1 + drift, with linear
// interpolation. The read position can fall behind the write position, so output must not be the
// carrier's own buffer.
void AlloyDrift(const float* carrier, int32_t frames, int32_t rate, float drift, std::string_view seedName,
                float* output) {
    if (frames < 1 || rate < 1) {
        return;
    }
    // The two halves of the hash give the two phases. The side is not part of the seed, so left
    // and right drift identically and stay aligned.
    const uint32_t h = Djb2Hash(seedName);
    const float phase1 = static_cast<float>(h & 0xFFFFu) / 65535.0f * 6.2832f;
    const float phase2 = static_cast<float>(h >> 16) / 65535.0f * 6.2832f;
    const int32_t n = frames;
    double p = 0.0;
    int32_t i = 0;
    // Stops when either the carrier or the output runs out; reading faster than normal leaves a
    // tail, filled with zeros below.
    for (; p < static_cast<double>(n - 1) && i < n; ++i) {
        const int32_t a = static_cast<int32_t>(p);
        const float frac = static_cast<float>(p - a);
        output[i] = a + 1 < n ? (1.0f - frac) * carrier[a] + frac * carrier[a + 1] : carrier[std::min(a, n - 1)];
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        p += 1.0 + static_cast<double>(drift * (0.4f * std::sin(0.7f * t + phase2) + 0.6f * std::sin(1.7f * t + phase1)));
    }
    std::fill(output + i, output + n, 0.0f);
}

std::vector<AlloyLayeredBand> AlloyLayeredBands(int32_t filterBands, int32_t& bandCount) {
    // The layer's band count is clamped as the band mosaic clamps it: a project asking for thousands of
    // bands would otherwise filter the source thousands of times.
    bandCount = std::max(std::clamp(filterBands, 4, 24) / 2, 4);
    // Positions are scaled by the last even band, so they span 0 to 1. With 24 filter bands there
    // are 12 here, and the bands 0, 2 .. 10 get 0, 0.2 .. 1.
    const int32_t lastEven = (bandCount - 1) % 2 == 0 ? bandCount - 1 : bandCount - 2;
    std::vector<AlloyLayeredBand> bands;
    for (int32_t b = 0; b < bandCount; b += 2) {
        const float position = lastEven > 0 ? static_cast<float>(b) / static_cast<float>(lastEven) : 0.5f;
        bands.push_back({b, position});
    }
    return bands;
}

std::vector<float> AlloyEnvelopeGains(const float* envelope, int32_t frames, int32_t rate, float depth) {
    std::vector<float> gains(static_cast<size_t>(std::max(frames, 0)), 1.0f);
    if (frames < 1 || rate < 1) {
        return gains;
    }
    // One-pole follower with time constants of 10 ms rising and 100 ms falling, 480 and 4800
    // samples at 48000 Hz.
    const float attack = std::exp(-1.0f / (static_cast<float>(rate) * 0.01f));
    const float release = std::exp(-1.0f / (static_cast<float>(rate) * 0.1f));
    float e = 0.0f, peak = 0.0f;
    for (size_t i = 0; i < gains.size(); ++i) {
        const float x = std::fabs(envelope[i]);
        const float c = x > e ? attack : release;
        e = (1.0f - c) * x + c * e;
        gains[i] = e;
        peak = std::max(peak, e);
    }
    // A practically silent envelope source leaves the layer's level alone rather than muting it.
    if (!(peak > 1e-8f)) {
        std::fill(gains.begin(), gains.end(), 1.0f);
        return gains;
    }
    for (float& g : gains) {
        // The loudest moment gets gain 1 and silence 1 − depth. At depth 0.7, a quarter of the
        // peak gives 0.475.
        g = std::clamp((g / peak - 1.0f) * depth + 1.0f, 0.0f, 2.0f);
    }
    return gains;
}

void RenderAlloyKind1(const LayerResult& layer, int32_t frames, int32_t rate, const AlloySourceBuffers& sources,
                      AlloySide side, const AlloyTransferParams& params, std::vector<float>& output) {
    RenderTransfer(kKind1, layer, frames, rate, sources, side, params, output);
}

void RenderAlloyKind3(const LayerResult& layer, int32_t frames, int32_t rate, const AlloySourceBuffers& sources,
                      AlloySide side, const AlloyTransferParams& params, std::vector<float>& output) {
    RenderTransfer(kKind3, layer, frames, rate, sources, side, params, output);
}
