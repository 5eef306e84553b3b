#include "audio/Loudness.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One biquad in direct form I: the last two inputs and outputs. The recursion is written so that the
// newest output enters last, through one multiply and one subtract, which keeps the loop-carried
// chain short; the older terms are summed while the previous sample is still being finished.
struct BiquadState {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

inline double Step(const std::array<double, 5>& c, BiquadState& s, double x) {
    const double y = ((c[0] * x + c[1] * s.x1 + c[2] * s.x2) - c[4] * s.y2) - c[3] * s.y1;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// A decaying output in a long silence would otherwise sink into subnormal numbers, which are slow
// on most processors; anything this small is far below what a float output can hold anyway. (The
// inputs are floats, so they never hold such values.)
inline void FlushTiny(BiquadState& s) {
    if (std::fabs(s.y1) < 1e-200) {
        s.y1 = 0.0;
    }
    if (std::fabs(s.y2) < 1e-200) {
        s.y2 = 0.0;
    }
}

constexpr int64_t kFlushInterval = 1024;

// K-weights frames [begin, end) of one or two channels and returns the sum of the squared results
// added to `sum`. No branch in the loop: the caller splits runs at the points where it needs a sum.
template <bool kStereo>
inline double WeightRun(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass,
                        const float* left, const float* right, int64_t begin, int64_t end, BiquadState& aL,
                        BiquadState& bL, BiquadState& aR, BiquadState& bR, double sum) {
    for (int64_t i = begin; i < end; ++i) {
        const auto l = static_cast<double>(
            static_cast<float>(Step(highPass, bL, static_cast<float>(Step(shelf, aL, left[i])))));
        sum += l * l;
        if constexpr (kStereo) {
            const auto r = static_cast<double>(
                static_cast<float>(Step(highPass, bR, static_cast<float>(Step(shelf, aR, right[i])))));
            sum += r * r;
        }
    }
    return sum;
}

// Two channels in the two lanes of one vector: the same operations in the same order as Step on each
// lane (no fused multiply-add on the baseline target), so each lane's result is the scalar one.
typedef double Lanes __attribute__((vector_size(16)));
typedef float LaneFloats __attribute__((vector_size(8)));

struct LaneBiquad {
    Lanes b0, b1, b2, a1, a2;
    Lanes x1, x2, y1, y2;

    LaneBiquad(const std::array<double, 5>& c, const BiquadState& l, const BiquadState& r)
        : b0{c[0], c[0]}, b1{c[1], c[1]}, b2{c[2], c[2]}, a1{c[3], c[3]}, a2{c[4], c[4]}, x1{l.x1, r.x1},
          x2{l.x2, r.x2}, y1{l.y1, r.y1}, y2{l.y2, r.y2} {}

    Lanes Step(Lanes x) {
        const Lanes y = ((b0 * x + b1 * x1 + b2 * x2) - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void Store(BiquadState& l, BiquadState& r) const {
        l = {x1[0], x2[0], y1[0], y2[0]};
        r = {x1[1], x2[1], y1[1], y2[1]};
    }
};

inline Lanes RoundToFloat(Lanes v) {
    return __builtin_convertvector(__builtin_convertvector(v, LaneFloats), Lanes);
}

template <>
inline double WeightRun<true>(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass,
                              const float* left, const float* right, int64_t begin, int64_t end, BiquadState& aL,
                              BiquadState& bL, BiquadState& aR, BiquadState& bR, double sum) {
    LaneBiquad a(shelf, aL, aR);
    LaneBiquad b(highPass, bL, bR);
    for (int64_t i = begin; i < end; ++i) {
        const Lanes x = {static_cast<double>(left[i]), static_cast<double>(right[i])};
        const Lanes v = RoundToFloat(b.Step(RoundToFloat(a.Step(x))));
        const Lanes squares = v * v;
        sum += squares[0];
        sum += squares[1];
    }
    a.Store(aL, aR);
    b.Store(bL, bR);
    return sum;
}

// K-weights one or two channels from segment `first` on, starting from the given states (shelf, then
// high-pass; the shelf's output is rounded to float between the stages, and so is the result), and adds
// up the squared results by hop: for every `hop`-long segment the sum over the whole segment and over its
// first `head` samples, into `segmentSums` and `headSums`, which hold every segment. With two channels
// both recursions run in one loop, where they overlap in the pipeline.
template <bool kStereo>
void WeightSegmentsFrom(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass, const float* left,
                        const float* right, int64_t frames, int64_t hop, int64_t head, int64_t first,
                        BiquadState& aL, BiquadState& bL, BiquadState& aR, BiquadState& bR,
                        std::vector<double>& segmentSums, std::vector<double>& headSums) {
    // Locals, so that the coefficients stay in registers through the runs.
    const std::array<double, 5> s = shelf;
    const std::array<double, 5> h = highPass;
    const auto segments = static_cast<int64_t>(segmentSums.size());
    int64_t nextFlush = first * hop + kFlushInterval;
    for (int64_t segment = first; segment < segments; ++segment) {
        const int64_t begin = segment * hop;
        const int64_t end = std::min(frames, begin + hop);
        const int64_t headEnd = begin + head < end ? begin + head : -1;
        double sum = 0.0;
        int64_t i = begin;
        while (i < end) {
            int64_t stop = std::min(end, nextFlush);
            if (headEnd > i && headEnd < stop) {
                stop = headEnd;
            }
            if (i == headEnd) {
                headSums[static_cast<size_t>(segment)] = sum;
            }
            sum = WeightRun<kStereo>(s, h, left, right, i, stop, aL, bL, aR, bR, sum);
            i = stop;
            if (i == nextFlush) {
                nextFlush += kFlushInterval;
                FlushTiny(aL);
                FlushTiny(bL);
                if constexpr (kStereo) {
                    FlushTiny(aR);
                    FlushTiny(bR);
                }
            }
        }
        if (end - begin <= head) {
            headSums[static_cast<size_t>(segment)] = sum;
        }
        segmentSums[static_cast<size_t>(segment)] = sum;
    }
}

// The same over a whole programme: no buffers of its length are kept, only the sums.
template <bool kStereo>
void WeightAndSumSegments(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass,
                          const float* left, const float* right, int64_t frames, int64_t hop, int64_t head,
                          std::vector<double>& segmentSums, std::vector<double>& headSums) {
    const int64_t segments = (frames + hop - 1) / hop;
    segmentSums.assign(static_cast<size_t>(segments), 0.0);
    headSums.assign(static_cast<size_t>(segments), 0.0);
    BiquadState aL, bL, aR, bR;
    WeightSegmentsFrom<kStereo>(shelf, highPass, left, right, frames, hop, head, 0, aL, bL, aR, bR, segmentSums,
                                headSums);
}

// One channel cut into four slices of whole segments, weighted side by side in the four lanes of a
// vector. A recursion is one chain of dependent operations per sample, so a channel alone keeps the
// processor waiting on it; four independent chains fill the pipeline. Two channels, sliced alike, go in
// the eight lanes of one vector where the processor has them (lanes 0 to 3 the first channel's slices, 4
// to 7 the second's): every lane meets the operations it meets alone, so each channel's sums are the ones
// it gets alone.
//
// Each slice but the first starts `warm` samples before its own first sample, from rest: the weighting
// forgets where it started (its slowest part, the 38 Hz high-pass, decays by e in 4.2 ms), so after the
// warm-up its state agrees with the state of a run from the programme's start to some 1e-14 of the
// signal, and the squares summed from there are those of one run through the whole channel but for the
// last bits. The first slice runs its warm-up on the silence before the programme, which leaves it at
// rest, exactly as one run starts.
constexpr int kSlices = 4;

template <int Lanes>
struct SliceLanes;
template <>
struct SliceLanes<4> {
    typedef double Doubles __attribute__((vector_size(32)));
    typedef float Floats __attribute__((vector_size(16)));
    typedef int64_t Bits __attribute__((vector_size(32)));
};
template <>
struct SliceLanes<8> {
    typedef double Doubles __attribute__((vector_size(64)));
    typedef float Floats __attribute__((vector_size(32)));
    typedef int64_t Bits __attribute__((vector_size(64)));
};

template <int Lanes>
struct LaneBiquads {
    using V = typename SliceLanes<Lanes>::Doubles;
    using Bits = typename SliceLanes<Lanes>::Bits;
    V b0, b1, b2, a1, a2;
    V x1 = {}, x2 = {}, y1 = {}, y2 = {};

    // In place: a vector returned by value would pass differently in the callers' instruction sets.
    __attribute__((always_inline)) static void Splat(V& v, double c) {
        for (int k = 0; k < Lanes; ++k) v[k] = c;
    }

    __attribute__((always_inline)) explicit LaneBiquads(const std::array<double, 5>& c) {
        Splat(b0, c[0]);
        Splat(b1, c[1]);
        Splat(b2, c[2]);
        Splat(a1, c[3]);
        Splat(a2, c[4]);
    }

    // The operations of Step, in its order, on every lane (no fused multiply-add: lane k computes
    // exactly what the scalar recursion would from the same state). In place: `v` in, its output out.
    __attribute__((always_inline)) void Step(V& v) {
        const V y = ((b0 * v + b1 * x1 + b2 * x2) - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
        v = y;
    }

    __attribute__((always_inline)) void Flush() {
        V tiny;
        Splat(tiny, 1e-200);
        y1 = reinterpret_cast<V>(reinterpret_cast<Bits>(y1) & ~((y1 < tiny) & (y1 > -tiny)));
        y2 = reinterpret_cast<V>(reinterpret_cast<Bits>(y2) & ~((y2 < tiny) & (y2 > -tiny)));
    }

    BiquadState Lane(int k) const { return {x1[k], x2[k], y1[k], y2[k]}; }
};

// Both weighting stages over the lanes. Everything here is inlined into the callers, which are compiled
// for different vector widths; no helper takes or returns a vector by value, whose passing would differ
// between them.
template <int Lanes>
struct LaneWeighting {
    using V = typename SliceLanes<Lanes>::Doubles;
    using F = typename SliceLanes<Lanes>::Floats;
    LaneBiquads<Lanes> shelf;
    LaneBiquads<Lanes> highPass;

    // Weighs `count` (at most kWeighBlock) steps in place, each stage over the whole block before the
    // next: within a stage only its own recursion links one step to the next, so the other stage and the
    // roundings no longer lengthen the chain the processor waits on. Each step meets the same operations
    // as in one pass: the shelf, rounded to float, the high-pass, rounded to float.
    __attribute__((always_inline)) void WeighBlock(V* v, int64_t count) {
        for (int64_t j = 0; j < count; ++j) {
            shelf.Step(v[j]);
            v[j] = __builtin_convertvector(__builtin_convertvector(v[j], F), V);
        }
        for (int64_t j = 0; j < count; ++j) {
            highPass.Step(v[j]);
            v[j] = __builtin_convertvector(__builtin_convertvector(v[j], F), V);
        }
    }

    __attribute__((always_inline)) void Flush() {
        shelf.Flush();
        highPass.Flush();
    }
};

constexpr int64_t kWeighBlock = 32;

// Where the sliced weighting of `Channels` channels reads and leaves its results: per channel, its
// samples, its sums (every segment) and, at segment `whole`, the last slice's end states, from which the
// rest of the channel goes on.
template <int Channels>
struct SliceRun {
    const float* x[Channels];
    double* segmentSums[Channels];
    double* headSums[Channels];
    BiquadState shelfEnd[Channels];
    BiquadState highPassEnd[Channels];
};

// The `whole` whole segments of each channel in four slices of whole segments, the later slices one
// segment longer where the count does not divide by four. The slices run in step, as many steps as the
// longest takes; a shorter slice runs on into the next one's first segment, whose sums it does not keep.
// The sums go where one run would put them.
template <int Channels>
__attribute__((always_inline)) inline void WeightSlicesKernel(const std::array<double, 5>& shelf,
                                                              const std::array<double, 5>& highPass, int64_t whole,
                                                              int64_t hop, int64_t head, int64_t warm,
                                                              SliceRun<Channels>& run) {
    constexpr int kLanes = kSlices * Channels;
    using V = typename SliceLanes<kLanes>::Doubles;
    using F = typename SliceLanes<kLanes>::Floats;
    LaneWeighting<kLanes> w{LaneBiquads<kLanes>(shelf), LaneBiquads<kLanes>(highPass)};
    const int64_t per = whole / kSlices;
    const int64_t longer = whole % kSlices;  // the last `longer` slices hold per + 1 segments
    int64_t first[kSlices];
    int64_t count[kSlices];
    for (int64_t k = 0, next = 0; k < kSlices; ++k) {
        first[k] = next;
        count[k] = per + (k >= kSlices - longer ? 1 : 0);
        next += count[k];
    }
    const int64_t steps = per + (longer > 0 ? 1 : 0);
    const float* p[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) p[lane] = run.x[lane / kSlices] + first[lane % kSlices] * hop;
    // The warm-up: what lies before each slice (the first slice's is silence), flushed after every
    // kFlushInterval steps.
    V v[kWeighBlock];
    for (int64_t r = -warm; r < 0;) {
        const int64_t toFlush = kFlushInterval - (r + warm) % kFlushInterval;
        const int64_t m = std::min({kWeighBlock, -r, toFlush});
        for (int64_t j = 0; j < m; ++j) {
            F in = {};
            for (int lane = 0; lane < kLanes; ++lane) {
                const int64_t at = first[lane % kSlices] * hop + r + j;
                in[lane] = lane % kSlices != 0 && at >= 0 ? run.x[lane / kSlices][at] : 0.0f;
            }
            v[j] = __builtin_convertvector(in, V);
        }
        w.WeighBlock(v, m);
        r += m;
        if ((r + warm) % kFlushInterval == 0) {
            w.Flush();
        }
    }
    auto keep = [&](double* const* sums, int64_t segment, const V& sum) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const int slice = lane % kSlices;
            if (segment < count[slice]) {
                sums[lane / kSlices][first[slice] + segment] = sum[lane];
            }
        }
    };
    int64_t nextFlush = kFlushInterval;
    for (int64_t segment = 0; segment < steps; ++segment) {
        const int64_t begin = segment * hop;
        const int64_t end = begin + hop;
        V sum = {};
        int64_t i = begin;
        bool headDone = head == 0;
        while (i < end) {
            int64_t stop = std::min(end, nextFlush);
            if (!headDone && begin + head < stop) {
                stop = begin + head;
            }
            while (i < stop) {
                const int64_t m = std::min(kWeighBlock, stop - i);
                for (int64_t j = 0; j < m; ++j) {
                    F in = {};
                    // Unrolled at every optimisation level: kept as a loop, the gather cost more than the
                    // weighting (at -O2, where GCC leaves it).
#pragma GCC unroll 8
                    for (int lane = 0; lane < kLanes; ++lane) in[lane] = p[lane][i + j];
                    v[j] = __builtin_convertvector(in, V);
                }
                w.WeighBlock(v, m);
                for (int64_t j = 0; j < m; ++j) sum += v[j] * v[j];
                i += m;
            }
            if (!headDone && i == begin + head) {
                keep(run.headSums, segment, sum);
                headDone = true;
            }
            if (i == nextFlush) {
                nextFlush += kFlushInterval;
                w.Flush();
            }
        }
        keep(run.segmentSums, segment, sum);
    }
    for (int c = 0; c < Channels; ++c) {
        run.shelfEnd[c] = w.shelf.Lane(c * kSlices + kSlices - 1);
        run.highPassEnd[c] = w.highPass.Lane(c * kSlices + kSlices - 1);
    }
}

__attribute__((target("avx"))) void WeightSlicesAvx(const std::array<double, 5>& shelf,
                                                     const std::array<double, 5>& highPass, int64_t whole,
                                                     int64_t hop, int64_t head, int64_t warm, SliceRun<1>& run) {
    WeightSlicesKernel<1>(shelf, highPass, whole, hop, head, warm, run);
}

void WeightSlicesBaseline(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass, int64_t whole,
                          int64_t hop, int64_t head, int64_t warm, SliceRun<1>& run) {
    WeightSlicesKernel<1>(shelf, highPass, whole, hop, head, warm, run);
}

__attribute__((target("avx512f"))) void WeightSlicePairAvx512(const std::array<double, 5>& shelf,
                                                              const std::array<double, 5>& highPass, int64_t whole,
                                                              int64_t hop, int64_t head, int64_t warm,
                                                              SliceRun<2>& run) {
    WeightSlicesKernel<2>(shelf, highPass, whole, hop, head, warm, run);
}

bool HaveAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

// The warm-up of a slice at `sampleRate`: 0.15 s, 36 time constants of the high-pass, after which what
// is left of the slice's start is some 1e-14 of the signal, far below the float each stage rounds to.
int64_t SliceWarmUp(int32_t sampleRate) {
    return static_cast<int64_t>(sampleRate) * 3 / 20 + 64;
}

// Whether a channel of `frames` frames is worth weighting in slices of whole segments: each slice at
// least as long as its warm-up, so that the slices take at most half the steps of one run.
bool WorthSlicing(int64_t frames, int64_t hop, int32_t sampleRate) {
    const int64_t per = frames / hop / kSlices;
    return per * hop >= SliceWarmUp(sampleRate);
}

// Sized for every segment of a channel of `frames` frames, zeroed.
void ClearSums(int64_t frames, int64_t hop, std::vector<double>& segmentSums, std::vector<double>& headSums) {
    const int64_t segments = (frames + hop - 1) / hop;
    segmentSums.assign(static_cast<size_t>(segments), 0.0);
    headSums.assign(static_cast<size_t>(segments), 0.0);
}

// The partial segment after the slices' whole ones, run on from the last slice's end states.
template <int Channels>
void FinishSlicedChannel(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass,
                         SliceRun<Channels>& run, int c, int64_t frames, int64_t hop, int64_t head,
                         std::vector<double>& segmentSums, std::vector<double>& headSums) {
    BiquadState unused1, unused2;
    WeightSegmentsFrom<false>(shelf, highPass, run.x[c], nullptr, frames, hop, head, frames / hop, run.shelfEnd[c],
                              run.highPassEnd[c], unused1, unused2, segmentSums, headSums);
}

// One channel's sums, as WeightAndSumSegments<false> gives them: in slices where the channel is long
// enough, the last, partial segment running on from the last slice's end.
void WeightChannel(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass, const float* x,
                   int64_t frames, int64_t hop, int64_t head, int32_t sampleRate, std::vector<double>& segmentSums,
                   std::vector<double>& headSums) {
    if (!WorthSlicing(frames, hop, sampleRate)) {
        WeightAndSumSegments<false>(shelf, highPass, x, nullptr, frames, hop, head, segmentSums, headSums);
        return;
    }
    ClearSums(frames, hop, segmentSums, headSums);
    const int64_t whole = frames / hop;  // whole segments only: a slice never reads past the end
    static const bool avx = __builtin_cpu_supports("avx");
    SliceRun<1> run{{x}, {segmentSums.data()}, {headSums.data()}, {}, {}};
    (avx ? WeightSlicesAvx : WeightSlicesBaseline)(shelf, highPass, whole, hop, head, SliceWarmUp(sampleRate), run);
    FinishSlicedChannel(shelf, highPass, run, 0, frames, hop, head, segmentSums, headSums);
}

// Two channels' sums, each as WeightChannel gives it, for a length worth slicing.
void WeightChannelPair(const std::array<double, 5>& shelf, const std::array<double, 5>& highPass, const float* left,
                       const float* right, int64_t frames, int64_t hop, int64_t head, int32_t sampleRate,
                       std::vector<double>& leftSegments, std::vector<double>& leftHeads,
                       std::vector<double>& rightSegments, std::vector<double>& rightHeads) {
    if (!HaveAvx512()) {
        WeightChannel(shelf, highPass, left, frames, hop, head, sampleRate, leftSegments, leftHeads);
        WeightChannel(shelf, highPass, right, frames, hop, head, sampleRate, rightSegments, rightHeads);
        return;
    }
    ClearSums(frames, hop, leftSegments, leftHeads);
    ClearSums(frames, hop, rightSegments, rightHeads);
    SliceRun<2> run{{left, right},
                    {leftSegments.data(), rightSegments.data()},
                    {leftHeads.data(), rightHeads.data()},
                    {},
                    {}};
    WeightSlicePairAvx512(shelf, highPass, frames / hop, hop, head, SliceWarmUp(sampleRate), run);
    FinishSlicedChannel(shelf, highPass, run, 0, frames, hop, head, leftSegments, leftHeads);
    FinishSlicedChannel(shelf, highPass, run, 1, frames, hop, head, rightSegments, rightHeads);
}

// The gated integrated loudness from the per-hop sums of the weighted squares (see WeightAndSumSegments)
// of `n` frames: blocks of `blockLength` frames, each `whole` hops plus `head` samples, every `hop` frames.
float GatedLoudness(const std::vector<double>& segmentSums, const std::vector<double>& headSums, int64_t n,
                    int64_t blockLength, int64_t hop, int64_t whole, int64_t head) {
    std::vector<double> energies;
    if (n < blockLength) {
        double total = 0.0;
        for (double segment : segmentSums) {
            total += segment;
        }
        energies.push_back(total / static_cast<double>(n));
    } else {
        const int64_t count = (n - blockLength) / hop + 1;
        energies.reserve(static_cast<size_t>(count));
        const double b = static_cast<double>(blockLength);
        for (int64_t k = 0; k < count; ++k) {
            double e = 0.0;
            for (int64_t j = k; j < k + whole; ++j) {
                e += segmentSums[static_cast<size_t>(j)];
            }
            if (head > 0) {
                e += headSums[static_cast<size_t>(k + whole)];
            }
            energies.push_back(e / b);
        }
    }

    const double absoluteGate = std::pow(10.0, -6.9309);  // the energy of -70 LUFS
    double sum = 0.0;
    int64_t passed = 0;
    for (double e : energies) {
        if (e > absoluteGate) {
            sum += e;
            ++passed;
        }
    }
    if (passed == 0) {
        return -100.0f;
    }
    const double m1 = sum / static_cast<double>(passed);
    const double relativeGate = std::pow(10.0, (10.0 * std::log10(m1) - 0.691 - 10.0 + 0.691) / 10.0);
    sum = 0.0;
    passed = 0;
    for (double e : energies) {
        if (e > absoluteGate && e > relativeGate) {
            sum += e;
            ++passed;
        }
    }
    if (passed == 0) {
        return -100.0f;
    }
    return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(passed)) - 0.691);
}

}  // namespace

void KWeightingCoefficients(int32_t sampleRate, std::array<double, 5>& shelf, std::array<double, 5>& highPass) {
    const double fs = static_cast<double>(sampleRate);
    {
        const double k = std::tan(5284.078578647628 / fs);  // π × 1681.974450955533 Hz
        const double q = 0.7071752369554196;
        const double vh = 1.58489319246111;  // +4 dB
        const double vb = 1.25872093023786;
        const double a0 = 1.0 + k / q + k * k;
        shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double k = std::tan(119.8061151453059 / fs);  // π × 38.13547087602444 Hz
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        // The numerator is divided by a0 too: the flat -20·log10(a0) dB offset noted in the header.
        highPass = {1.0 / a0, -2.0 / a0, 1.0 / a0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
}

float MeasureIntegratedLoudness(const float* left, const float* right, int32_t frames, int32_t sampleRate) {
    if (frames < 1 || sampleRate < 1 || left == nullptr) {
        return -100.0f;
    }
    std::array<double, 5> shelf, highPass;
    KWeightingCoefficients(sampleRate, shelf, highPass);

    // 400 ms blocks every 100 ms, in whole frames (integer arithmetic: trunc(rate × 0.4) exactly). A block
    // is `whole` hop segments plus the first `head` samples of the segment after them.
    const int64_t n = frames;
    const int64_t blockLength = std::max<int64_t>(static_cast<int64_t>(sampleRate) * 2 / 5, 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(sampleRate) / 10, 1);
    const int64_t whole = blockLength / hop;
    const int64_t head = blockLength % hop;

    std::vector<double> segmentSums, headSums;
    if (right == nullptr) {
        WeightChannel(shelf, highPass, left, n, hop, head, sampleRate, segmentSums, headSums);
    } else if (WorthSlicing(n, hop, sampleRate)) {
        // Each channel in slices of its own, which outruns the two channels side by side sample by sample.
        std::vector<double> rightSegments, rightHeads;
        WeightChannelPair(shelf, highPass, left, right, n, hop, head, sampleRate, segmentSums, headSums, rightSegments,
                          rightHeads);
        for (size_t i = 0; i < segmentSums.size(); ++i) {
            segmentSums[i] += rightSegments[i];
            headSums[i] += rightHeads[i];
        }
    } else {
        WeightAndSumSegments<true>(shelf, highPass, left, right, n, hop, head, segmentSums, headSums);
    }

    return GatedLoudness(segmentSums, headSums, n, blockLength, hop, whole, head);
}

float MeasureIntegratedLoudnessWeighted(const std::vector<const float*>& channels, const std::vector<float>& weights,
                                        int64_t frames, int32_t sampleRate) {
    if (frames < 1 || sampleRate < 1) {
        return -100.0f;
    }
    std::array<double, 5> shelf, highPass;
    KWeightingCoefficients(sampleRate, shelf, highPass);
    const int64_t blockLength = std::max<int64_t>(static_cast<int64_t>(sampleRate) * 2 / 5, 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(sampleRate) / 10, 1);
    const int64_t whole = blockLength / hop;
    const int64_t head = blockLength % hop;

    // One channel at a time, so that no buffer of the programme's length is kept for any channel.
    std::vector<double> segmentSums, headSums, channelSegments, channelHeads;
    bool any = false;
    for (size_t c = 0; c < channels.size(); ++c) {
        const float weight = c < weights.size() ? weights[c] : 0.0f;
        if (channels[c] == nullptr || !(weight > 0.0f)) {
            continue;
        }
        WeightChannel(shelf, highPass, channels[c], frames, hop, head, sampleRate, channelSegments, channelHeads);
        if (!any) {
            segmentSums.assign(channelSegments.size(), 0.0);
            headSums.assign(channelHeads.size(), 0.0);
            any = true;
        }
        for (size_t i = 0; i < channelSegments.size(); ++i) {
            segmentSums[i] += weight * channelSegments[i];
            headSums[i] += weight * channelHeads[i];
        }
    }
    if (!any) {
        return -100.0f;
    }
    return GatedLoudness(segmentSums, headSums, frames, blockLength, hop, whole, head);
}

std::vector<float> LoudnessChannelWeights(const OutputLayout& layout) {
    std::vector<float> weights(layout.roles.size(), 0.0f);
    if (layout.ambisonic) {
        if (!weights.empty()) {
            weights[0] = 1.0f;
        }
        return weights;
    }
    for (size_t c = 0; c < layout.roles.size(); ++c) {
        switch (layout.roles[c]) {
        case RoleLFE:
        case RoleAmbisonic:
            weights[c] = 0.0f;
            break;
        case RoleLs:
        case RoleRs:
            weights[c] = 1.41f;
            break;
        default:
            weights[c] = 1.0f;
            break;
        }
    }
    return weights;
}
