#include "audio/AlloyBandMosaic.h"

#include "audio/Prefault.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

AlloyMosaicTiming AlloyMosaicTimingFor(int32_t frames, int32_t rate) {
    AlloyMosaicTiming timing;
    timing.segment = std::max(rate / 20, 64);
    timing.segments = frames > 0 ? (frames + timing.segment - 1) / timing.segment : 0;
    timing.crossfade = std::max(std::min(frames / 8, rate / 200), 32);
    return timing;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define QV_MOSAIC_AVX 1
__attribute__((target("avx"), always_inline)) inline void AddSquares(__m256d& acc, __m128 samples) {
    const __m256d x = _mm256_cvtps_pd(samples);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(x, x));
}

// The sums of squares of four whole segments of `length` from `first` on, for each of the three bands:
// segment j of the four in lane j, each sum added in sample order as the plain loop adds it. Four samples
// of each segment are loaded and transposed, so that one vector holds the same sample of all four.
__attribute__((target("avx"))) void SumFourSegmentsAvx(const float* const* bands, int32_t first, int32_t length,
                                                       std::array<double, 3>* sums) {
    __m256d acc[3] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    const int64_t step = length;
    int32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        for (int32_t s = 0; s < 3; ++s) {
            const float* x = bands[s] + first + i;
            __m128 r0 = _mm_loadu_ps(x), r1 = _mm_loadu_ps(x + step);
            __m128 r2 = _mm_loadu_ps(x + 2 * step), r3 = _mm_loadu_ps(x + 3 * step);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            AddSquares(acc[s], r0);
            AddSquares(acc[s], r1);
            AddSquares(acc[s], r2);
            AddSquares(acc[s], r3);
        }
    }
    for (; i < length; ++i) {
        for (int32_t s = 0; s < 3; ++s) {
            const float* x = bands[s] + first + i;
            AddSquares(acc[s], _mm_setr_ps(x[0], x[step], x[2 * step], x[3 * step]));
        }
    }
    alignas(32) double lanes[3][4];
    for (int32_t s = 0; s < 3; ++s) _mm256_store_pd(lanes[s], acc[s]);
    for (int32_t j = 0; j < 4; ++j) sums[j] = {lanes[0][j], lanes[1][j], lanes[2][j]};
}
#endif

}  // namespace

std::vector<int32_t> AlloySegmentWinners(const std::array<const float*, 3>& bands, int32_t frames,
                                         const AlloyMosaicTiming& timing) {
    const int32_t segments = std::max(timing.segments, 0);
    std::vector<int32_t> winners(static_cast<size_t>(segments), -1);
    // Every segment's sum of squares per band, each added up in order (the rounding of one plain sum);
    // with all three bands, four segments run side by side (AVX) and then two at a time, so that the
    // sums, none waiting on another, fill the pipeline.
    std::vector<std::array<double, 3>> sums(static_cast<size_t>(segments), {0.0, 0.0, 0.0});
    const int32_t length = timing.segment;
    const float* x0 = bands[0];
    const float* x1 = bands[1];
    const float* x2 = bands[2];
    int32_t k = 0;
    if (x0 != nullptr && x1 != nullptr && x2 != nullptr && length >= 1) {
#ifdef QV_MOSAIC_AVX
        static const bool avx = __builtin_cpu_supports("avx");
        if (avx) {
            for (; k + 3 < segments && (static_cast<int64_t>(k) + 4) * length <= frames; k += 4) {
                SumFourSegmentsAvx(bands.data(), k * length, length, &sums[static_cast<size_t>(k)]);
            }
        }
#endif
        for (; k + 1 < segments && (static_cast<int64_t>(k) + 2) * length <= frames; k += 2) {
            const int32_t a = k * length;
            const int32_t b = a + length;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, t0 = 0.0, t1 = 0.0, t2 = 0.0;
            for (int32_t i = 0; i < length; ++i) {
                s0 += static_cast<double>(x0[a + i]) * x0[a + i];
                s1 += static_cast<double>(x1[a + i]) * x1[a + i];
                s2 += static_cast<double>(x2[a + i]) * x2[a + i];
                t0 += static_cast<double>(x0[b + i]) * x0[b + i];
                t1 += static_cast<double>(x1[b + i]) * x1[b + i];
                t2 += static_cast<double>(x2[b + i]) * x2[b + i];
            }
            sums[static_cast<size_t>(k)] = {s0, s1, s2};
            sums[static_cast<size_t>(k) + 1] = {t0, t1, t2};
        }
    }
    for (; k < segments; ++k) {
        const int32_t first = k * length;
        const int32_t end = std::min(first + length, frames);
        for (int32_t s = 0; s < 3; ++s) {
            const float* x = bands[static_cast<size_t>(s)];
            if (x == nullptr) continue;
            double sum = 0.0;
            for (int32_t i = first; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
            sums[static_cast<size_t>(k)][static_cast<size_t>(s)] = sum;
        }
    }
    for (k = 0; k < segments; ++k) {
        const int32_t first = k * length;
        const int32_t end = std::min(first + length, frames);
        if (end <= first) {
            break;
        }
        int32_t best = -1;
        double bestLevel = -1.0;
        for (int32_t s = 0; s < 3; ++s) {
            if (bands[static_cast<size_t>(s)] == nullptr) {
                continue;
            }
            double level = std::sqrt(sums[static_cast<size_t>(k)][static_cast<size_t>(s)] / static_cast<double>(end - first));
            if (k > 0 && s == winners[static_cast<size_t>(k - 1)]) {
                level *= 1.4;  // the sitting winner holds against rivals up to 1.4 times louder
            }
            if (level > bestLevel) {
                bestLevel = level;
                best = s;
            }
        }
        winners[static_cast<size_t>(k)] = best;
    }
    return winners;
}

void AlloyAssembleBand(const std::array<const float*, 3>& bands, const std::vector<int32_t>& winners,
                       const AlloyMosaicTiming& timing, int32_t band, int32_t bandCount, const float* weight,
                       int32_t frames, float* output) {
    if (frames < 1 || winners.empty() || winners[0] < 0) {
        return;
    }
    const float lean = 2.0f * static_cast<float>(band) / static_cast<float>(std::max(bandCount - 1, 1)) - 1.0f;
    const int32_t lastSegment = static_cast<int32_t>(winners.size()) - 1;
    const float fade = static_cast<float>(timing.crossfade);
    int32_t current = winners[0], previous = current, counter = 0;
    int32_t segment = 0;  // i / timing.segment, counted rather than divided
    // The first sample of the next segment; a timing without a segment length is one segment throughout.
    int32_t segmentEnd = timing.segment >= 1 ? timing.segment : frames;
    const float* const* band0 = bands.data();
    auto gain = [&](int32_t i) { return std::clamp(1.0f + 1.5f * (weight[i] - 0.5f) * lean, 0.15f, 2.5f); };
    for (int32_t i = 0; i < frames;) {
        if (i == segmentEnd) {
            ++segment;
            segmentEnd += std::max(timing.segment, 1);
        }
        const int32_t k = std::min(segment, lastSegment);
        const int32_t winner = winners[static_cast<size_t>(k)];
        if (winner != current && winner >= 0 && counter < 1) {
            previous = current;
            current = winner;
            counter = timing.crossfade;
        }
        if (counter >= 1) {
            // A crossfade, sample by sample.
            float value = band0[current][i];
            const float theta = (1.0f - static_cast<float>(counter) / fade) * 3.1415927f * 0.5f;
            value = std::cos(theta) * band0[previous][i] + std::sin(theta) * value;
            --counter;
            output[i] += gain(i) * value;
            ++i;
            continue;
        }
        // No crossfade, and the winner cannot change before the segment ends: the rest of the segment in
        // one loop the compiler vectorises (the same operations per sample as above).
        const int32_t runEnd = std::min(segmentEnd, frames);
        const float* x = band0[current];
        for (; i < runEnd; ++i) output[i] += gain(i) * x[i];
    }
}

namespace {
using ThreadBandBuffers = std::array<std::vector<float>, 3 * kMaxBandRun>;
ThreadBandBuffers& BandBuffersOfThisThread() {
    thread_local ThreadBandBuffers buffers;
    return buffers;
}
}  // namespace

void RenderAlloyKind2(int32_t frames, int32_t rate, int32_t bandCount, const std::vector<float>& crossovers,
                      const std::vector<float>& weight, const AlloySourceBuffers& sources, AlloySide side,
                      std::vector<float>& output) {
    output.clear();
    if (frames < 1 || rate < 1) {
        return;  // no segment to choose for
    }
    ReserveMapped(output, static_cast<size_t>(frames));
    output.assign(static_cast<size_t>(frames), 0.0f);
    // A crossover list that does not fit the band count, or a weight list shorter than the layer, is a
    // caller's slip, answered with silence.
    if (bandCount < 2 || crossovers.size() + 1 < static_cast<size_t>(bandCount) ||
        weight.size() < static_cast<size_t>(frames)) {
        return;
    }
    const AlloySlots slots(sources, side, frames);
    if (!slots.Valid(0) && !slots.Valid(1) && !slots.Valid(2)) {
        return;
    }
    const AlloyMosaicTiming timing = AlloyMosaicTimingFor(frames, rate);
    // The band buffers (up to kMaxBandRun bands of each source at once) are kept per thread for the next
    // layer (fresh ones would fault in page by page again); every sample of a used one is written by the
    // filter before it is read.
    constexpr int32_t kRun = kMaxBandRun;
    ThreadBandBuffers& buffers = BandBuffersOfThisThread();
    std::array<const float*, 3> inputs = {};
    std::array<int32_t, 3> slotOf = {};  // the source slot of each used input
    int32_t used = 0;
    for (size_t s = 0; s < 3; ++s) {
        if (!slots.Valid(static_cast<int32_t>(s))) continue;
        inputs[static_cast<size_t>(used)] = slots.Samples(static_cast<int32_t>(s));
        slotOf[static_cast<size_t>(used)] = static_cast<int32_t>(s);
        ++used;
    }
    // A split into kRun bands or fewer runs at once. Else the first run takes the first band and eight
    // middle bands, the later runs eight bands (the last run ending with the last band): the middle bands
    // then fill whole vectors of the side-by-side filter.
    const int32_t run = bandCount <= kRun ? bandCount : kRun - 1;
    std::array<float*, 3 * kRun> outputs = {};
    for (int32_t k = 0; k < run; ++k) {
        for (int32_t u = 0; u < used; ++u) {
            std::vector<float>& buffer = buffers[static_cast<size_t>(k * used + u)];
            buffer.resize(static_cast<size_t>(frames));
            outputs[static_cast<size_t>(k * used + u)] = buffer.data();
        }
    }
    // Bands are filtered a run at a time and assembled one by one in band order, as band by band.
    for (int32_t first = 0, count = 0; first < bandCount; first += count) {
        count = std::min(first == 0 ? run : kRun - 2, bandCount - first);
        AlloyFilterBandRun(inputs.data(), outputs.data(), used, frames, rate, first, count, bandCount, crossovers);
        for (int32_t k = 0; k < count; ++k) {
            std::array<const float*, 3> bands = {};
            for (int32_t u = 0; u < used; ++u) {
                bands[static_cast<size_t>(slotOf[static_cast<size_t>(u)])] = outputs[static_cast<size_t>(k * used + u)];
            }
            const std::vector<int32_t> winners = AlloySegmentWinners(bands, frames, timing);
            AlloyAssembleBand(bands, winners, timing, first + k, bandCount, weight.data(), frames, output.data());
        }
    }
    // What stays with the thread is bounded as a whole: a long layer's buffers, one per band and source,
    // would otherwise be held by the render thread for its life, beside every block it renders later.
    if (AlloyBandBuffersKeptFloats() > kAlloyBandKeptFloats) {
        for (std::vector<float>& buffer : buffers) std::vector<float>().swap(buffer);
    }
}

std::size_t AlloyBandBuffersKeptFloats() {
    std::size_t floats = 0;
    for (const std::vector<float>& buffer : BandBuffersOfThisThread()) floats += buffer.capacity();
    return floats;
}
