/*
 * Renders one side of a layer as a run of overlapping windowed FFT frames and adds the reshaped
 * frames back together. For each frame the weight curve sets two crossover centres, these give
 * per-bin shares for three sources, and the shared-out spectra are summed and then passed through
 * an envelope gain, a temporal gain and a frequency smear before the inverse transform. The
 * magnitude memory and the overlap-add ring carry over from frame to frame, so frames must run in
 * ascending order. The small functions hold the formulas; RenderAlloyKind0 ties them together
 * using the tables of a plan built beforehand.
 */
#include "audio/AlloyCrossSynthesis.h"

#include "audio/Prefault.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "model/LayerResult.h"

namespace {

// A quarter of the frame: away from the ends four frames overlap, and the squared Hann windows
// (analysis times synthesis) add up to a constant 1.5.
constexpr int32_t kHop = 512;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// With null buffer arguments kissfft allocates each configuration itself, so the plan owns both
// and the destructor frees them. If either stays null, Valid() turns false and RenderAlloyKind0
// leaves its output empty.
AlloyCrossSynthesisPlan::AlloyCrossSynthesisPlan() {
    forward = kiss_fftr_alloc(kAlloyFrameSize, 0, nullptr, nullptr);
    inverse = kiss_fftr_alloc(kAlloyFrameSize, 1, nullptr, nullptr);
    for (int32_t j = 0; j < kAlloyFrameSize; ++j) {
        // Dividing by the full size, not size − 1, makes the window periodic: 0 at j = 0 and 1 at
        // j = 1024, which the constant overlap sum relies on.
        window[static_cast<size_t>(j)] = static_cast<float>((1.0 - std::cos(kTwoPi * j / kAlloyFrameSize)) / 2.0);
    }
    for (int32_t k = 0; k < kAlloyBins; ++k) {
        widths[static_cast<size_t>(k)] = std::clamp(k / 2, 2, 256);
    }
}

AlloyCrossSynthesisPlan::~AlloyCrossSynthesisPlan() {
    if (forward != nullptr) kiss_fftr_free(forward);
    if (inverse != nullptr) kiss_fftr_free(inverse);
}

// The result lies from 0 up to just below 2π, and the same offset and name give the same seed
// again.
float AlloyPhaseSeed(float sourceOffset, std::string_view seedName) {
    if (seedName.empty()) {
        return 0.0f;
    }
    // Going through int64_t keeps a negative offset well defined: it wraps modulo 2^32, whereas a
    // direct cast from a negative double would not be defined. An offset of 1.5 gives 1500.
    const uint32_t offset = static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(sourceOffset) * 1000.0));
    const uint32_t mixed = (offset ^ Djb2Hash(seedName)) % 10000u;
    return static_cast<float>(mixed) / 10000.0f * 6.2831855f;
}

// Weight 0.5 leaves 400 and 4000 Hz at any morph, and morph widens the swing on either side. Morph
// 0 with weight 1 gives shift 2^2 = 4, so low is 1600 and high 16000, clamped to 12000. A higher
// weight therefore hands more of the spectrum to slot 0.
AlloyCentres AlloyCrossoverCentres(float morph, float weight) {
    const double shift = std::exp2((8.0 * morph + 2.0) * 2.0 * (static_cast<double>(weight) - 0.5));
    return {std::clamp(400.0 * shift, 80.0, 2000.0), std::clamp(4000.0 * shift, 800.0, 12000.0)};
}

std::array<double, 3> AlloyBinWeights(double binFrequency, const AlloyCentres& centres, double steepness,
                                      int32_t rate, const std::array<bool, 3>& valid) {
    const double l1 = std::log(centres.low);
    // Keeps the upper crossover at least an octave above the lower one, so that a and c together
    // do not pass 1 and the middle share b does not go negative.
    const double l2 = std::log(std::max(2.0 * centres.low, centres.high));
    // The 20 Hz floor keeps bin 0 away from log(0).
    const double lambda = std::log(std::max(20.0, binFrequency));
    // With centres 400 and 4000 and steepness 1.5, a bin at 400 Hz gets a = 0.5, c ≈ 0.03 and b ≈
    // 0.47.
    double a = 1.0 / (1.0 + std::exp((lambda - l1) * steepness));
    double c = 1.0 / (1.0 + std::exp((l2 - lambda) * steepness));
    double b = std::max(0.0, 1.0 - a - c);
    const double sum = a + b + c;
    if (sum > 0.0) {
        a /= sum;
        b /= sum;
        c /= sum;
    } else {
        a = b = c = 1.0 / 3.0;
    }
    if (binFrequency > 6000.0) {
        // Equal thirds at a quarter of the rate; at rates of 24 kHz and below that point lies at or under
        // 6 kHz, and every bin above 6 kHz is fully blended.
        const double span = static_cast<double>(rate) * 0.25 - 6000.0;
        // At 48 kHz the span is 6000 Hz, so a bin at 9000 Hz has u = 0.5 and v = 0.5, halfway to
        // equal thirds. The cubic has zero slope at both ends, so the blend starts and finishes
        // without a kink.
        const double u = span > 0.0 ? std::min((binFrequency - 6000.0) / span, 1.0) : 1.0;
        const double v = (3.0 - 2.0 * u) * u * u;
        a = a * (1.0 - v) + v / 3.0;
        b = b * (1.0 - v) + v / 3.0;
        c = c * (1.0 - v) + v / 3.0;
    }
    // Each step keeps the sum of the shares: 0.5, 0.4, 0.1 with only slot 1 invalid becomes 0.7,
    // 0, 0.3.
    if (!valid[0]) {
        b += a / 2.0;
        c += a / 2.0;
        a = 0.0;
    }
    if (!valid[1]) {
        a += b / 2.0;
        c += b / 2.0;
        b = 0.0;
    }
    if (!valid[2]) {
        a += c / 2.0;
        b += c / 2.0;
        c = 0.0;
    }
    return {a, b, c};
}

// Alpha is the part of the old magnitude that is kept, so more intensity means less smoothing: at
// morph 0 it falls from 0.4 at intensity 0 to 0.08 at intensity 1.
float AlloySmoothingAlpha(float morph, float intensity) {
    return (1.0f - (0.8f - 0.4f * morph) * intensity) * (0.45f * morph + 0.4f);
}

// The sigma² factor lets the smear grow from nothing just above morph 0.15 instead of jumping in.
// Morph 0.575 gives sigma 0.5, reach 2 and weights of about 0.16 and 0.12.
std::vector<float> AlloySmearWeights(float morph) {
    std::vector<float> weights;
    if (!(morph > 0.15f)) {
        return weights;
    }
    const float sigma = (morph - 0.15f) / 0.85f;
    const int32_t reach = 1 + static_cast<int32_t>(3.0f * sigma);
    for (int32_t r = 1; r <= reach; ++r) {
        const float spread = static_cast<float>(r * r) / static_cast<float>(reach * reach + 1);
        weights.push_back(std::exp(-0.5f * spread) * sigma * sigma * 0.7f);
    }
    return weights;
}

void RenderAlloyKind0(const AlloyCrossSynthesisPlan& plan, const LayerResult& layer, int32_t frames, int32_t rate,
                      const AlloySourceBuffers& sources, AlloySide side, const AlloyCrossSynthesisParams& params,
                      std::vector<float>& output) {
    output.clear();
    if (frames < 1 || rate < 1 || !plan.Valid()) {
        return;
    }
    const AlloySlots slots(sources, side, frames);
    const int32_t n = frames;
    // Only whole hops that fit are counted: 3000 samples give 2 frames, which end at sample 2560.
    // A layer shorter than one frame still gets a single frame, padded with zeros below.
    const int32_t frameCount = std::max((n - kAlloyFrameSize) / kHop + 1, 1);
    const double binWidth = static_cast<double>(rate) / kAlloyFrameSize;
    const float m = std::clamp(params.morph, 0.0f, 1.0f);
    const double steepness = 1.5 * m + 1.5;
    const double wobble = 6.0 * m * m;
    const float envelopeDepth = 0.6f * m + 0.25f;
    const std::vector<float> smear = AlloySmearWeights(m);
    const std::array<bool, 3> valid = {slots.Valid(0), slots.Valid(1), slots.Valid(2)};
    const bool hasEnvelope = slots.Valid(3);
    const bool curves = layer.hasAlloyCurves;

    constexpr size_t kBins = kAlloyBins;
    std::vector<float> frame(kAlloyFrameSize);
    std::array<std::vector<kiss_fft_cpx>, 4> spectra;
    for (auto& s : spectra) s.assign(kBins, kiss_fft_cpx{0.0f, 0.0f});
    std::vector<kiss_fft_cpx> mix(kBins);
    std::array<std::vector<float>, 3> shares;
    for (auto& s : shares) s.assign(kBins, 0.0f);
    std::vector<float> memory(kBins, 0.0f), magnitude(kBins), envSource(kBins), envMix(kBins), envSmooth(kBins),
        mixSmooth(kBins), smeared(kBins);
    std::vector<double> prefix(kBins + 1);
    AlloyOverlapAdd overlap;
    ReserveMapped(output, static_cast<size_t>(n));
    output.assign(static_cast<size_t>(n), 0.0f);  // samples past the last frame stay 0
    // Real centres are at least 80 Hz, so −1 forces the shares to be computed in the first frame.
    // After that they are recomputed only when the centres move, which spares the logarithms and
    // exponentials of every bin.
    AlloyCentres shareCentres{-1.0, -1.0};

    for (int32_t f = 0; f < frameCount; ++f) {
        const int32_t start = f * kHop;
        float weight = 0.5f, intensity = 1.0f;
        if (curves) {
            // Maps the frame's start onto the 32 curve points, positions 0 to just under 31.
            const double t = static_cast<double>(start) / std::max(n, 1) * 31.0;
            weight = AlloyCurveAt(layer.alloyCurveA, t);
            intensity = AlloyCurveAt(layer.alloyCurveB, t);
        }
        const AlloyCentres centres = AlloyCrossoverCentres(m, weight);
        if (centres.low != shareCentres.low || centres.high != shareCentres.high) {
            shareCentres = centres;
            for (size_t k = 0; k < kBins; ++k) {
                const std::array<double, 3> w =
                    AlloyBinWeights(static_cast<double>(k) * binWidth, centres, steepness, rate, valid);
                for (size_t s = 0; s < 3; ++s) shares[s][k] = static_cast<float>(w[s]);
            }
        }

        for (int32_t s = 0; s < 4; ++s) {
            const float* x = slots.Samples(s);
            if (x == nullptr) {
                continue;
            }
            const int32_t count = std::min(kAlloyFrameSize, n - start);
            for (int32_t j = 0; j < count; ++j) frame[static_cast<size_t>(j)] = x[start + j] * plan.window[static_cast<size_t>(j)];
            std::fill(frame.begin() + count, frame.end(), 0.0f);
            kiss_fftr(plan.forward, frame.data(), spectra[static_cast<size_t>(s)].data());
        }

        if (hasEnvelope) {
            for (size_t k = 0; k < kBins; ++k) {
                // The envelope of the mix is measured before the phase turns, so the wobble does
                // not disturb the comparison with slot 3.
                float re = 0.0f, im = 0.0f;
                for (size_t s = 0; s < 3; ++s) {
                    if (!valid[s]) continue;
                    re += shares[s][k] * spectra[s][k].r;
                    im += shares[s][k] * spectra[s][k].i;
                }
                envMix[k] = AlloyMagnitude(re, im);
                envSource[k] = AlloyMagnitude(spectra[3][k].r, spectra[3][k].i);
            }
            AlloyBoxSmooth(envSource.data(), envSmooth.data(), plan.widths.data(), kAlloyBins, prefix.data());
            AlloyBoxSmooth(envMix.data(), mixSmooth.data(), plan.widths.data(), kAlloyBins, prefix.data());
        }

        // Each slot turns by a phase proportional to frequency, θ(k) = k ÷ 1025 × Θ: a rotation by the same
        // step from bin to bin, taken exactly every 64 bins so rounding does not build up.
        std::fill(mix.begin(), mix.end(), kiss_fft_cpx{0.0f, 0.0f});
        for (size_t s = 0; s < 3; ++s) {
            if (!valid[s]) continue;
            // The factor s + 1 makes each slot wander at its own speed. At morph 0 the wobble is 0
            // and only the seed remains; a total turn of 2π amounts to a shift of about two
            // samples within the frame.
            const double slotTurn = static_cast<double>(s + 1) * f;
            const double total =
                wobble * (0.6 * std::sin(0.031 * slotTurn + 2.1) + std::sin(0.07 * slotTurn)) + params.phaseSeeds[s];
            const double perBin = total / static_cast<double>(kAlloyBins);
            const std::complex<double> step = std::polar(1.0, perBin);
            std::complex<double> turn(1.0, 0.0);
            const std::vector<kiss_fft_cpx>& x = spectra[s];
            for (size_t k = 0; k < kBins; ++k) {
                if ((k & 63u) == 0) turn = std::polar(1.0, perBin * static_cast<double>(k));
                const float share = shares[s][k];
                if (share >= 1e-6f) {
                    const float c = static_cast<float>(turn.real()), sn = static_cast<float>(turn.imag());
                    mix[k].r += share * (x[k].r * c - x[k].i * sn);
                    mix[k].i += share * (x[k].i * c + x[k].r * sn);
                }
                // Must also run for bins skipped above, or the phase of the following bins would
                // lag behind.
                turn *= step;
            }
        }

        const float alpha = AlloySmoothingAlpha(m, intensity);
        const float pull = alpha * (0.5f * m + 0.25f);
        for (size_t k = 0; k < kBins; ++k) {
            // Where the smoothed mix is almost silent the ratio would blow up, so such bins keep
            // their level.
            if (hasEnvelope && mixSmooth[k] > 1e-8f) {
                const float g = std::clamp(1.0f + AlloyTanh(0.8f * (envSmooth[k] / mixSmooth[k] - 1.0f)) * envelopeDepth,
                                           0.3f, 2.5f);
                mix[k].r *= g;
                mix[k].i *= g;
            }
            const float mu = AlloyMagnitude(mix[k].r, mix[k].i);
            // Frame 0 seeds the memory with its own magnitude, so there is no fade-in from zero.
            // The memory follows the magnitude before the gain below, so that gain does not feed
            // back into it.
            memory[k] = f == 0 ? mu : (1.0f - alpha) * mu + alpha * memory[k];
            if (mu > 1e-8f && alpha > 0.02f) {
                // Moves the bin only part of the way to its memory: with pull 0.6 and a memory
                // twice as loud as mu, the gain is 1.6. Scaling both parts alike keeps the phase.
                const float g = std::clamp(1.0f + (memory[k] / mu - 1.0f) * pull, 0.5f, 2.2f);
                mix[k].r *= g;
                mix[k].i *= g;
            }
        }

        if (!smear.empty()) {
            // The magnitudes are copied first so that each average reads neighbours that have not
            // been smeared yet.
            for (size_t k = 0; k < kBins; ++k) magnitude[k] = AlloyMagnitude(mix[k].r, mix[k].i);
            const int32_t reach = static_cast<int32_t>(smear.size());
            for (int32_t k = 0; k < kAlloyBins; ++k) {
                // Dividing by the weights actually used keeps the level at both ends of the
                // spectrum, where some neighbours do not exist.
                float sum = magnitude[static_cast<size_t>(k)], weights = 1.0f;
                for (int32_t r = 1; r <= reach; ++r) {
                    const float w = smear[static_cast<size_t>(r - 1)];
                    if (k - r >= 0) {
                        sum += w * magnitude[static_cast<size_t>(k - r)];
                        weights += w;
                    }
                    if (k + r < kAlloyBins) {
                        sum += w * magnitude[static_cast<size_t>(k + r)];
                        weights += w;
                    }
                }
                smeared[static_cast<size_t>(k)] = sum / weights;
            }
            for (size_t k = 0; k < kBins; ++k) {
                if (magnitude[k] > 1e-10f) {
                    const float g = smeared[k] / magnitude[k];
                    mix[k].r *= g;
                    mix[k].i *= g;
                }
            }
        }

        kiss_fftri(plan.inverse, mix.data(), frame.data());
        // Add applies the window a second time and divides by the frame size, since kissfft's
        // forward and inverse pair is not normalised.
        overlap.Add(start, frame.data(), plan.window.data());
        // The next frame starts one hop later, so these 512 samples are complete. Emit also clears
        // their ring slots, so it must follow Add and come before the next frame reuses them.
        overlap.Emit(start, start + kHop, n, output.data());
    }
    const int32_t last = (frameCount - 1) * kHop;
    // Flushes the last frame's remaining 1536 samples, which no later frame overlaps; positions
    // from n on are not written.
    overlap.Emit(last + kHop, last + kAlloyFrameSize, n, output.data());
}
