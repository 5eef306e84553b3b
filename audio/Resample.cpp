#include "audio/Resample.h"

#include "audio/Prefault.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLobes = 8.0;  // the kernel spans ±8 zero crossings of its sinc

// Window of the stretched kernel. A Lanczos window stretched to the output rate leaves its stopband
// at only -46 dB (a 30 kHz tone at 96 kHz comes out of a 2:1 conversion as an 18 kHz tone at
// -46 dB); a Kaiser window over the same span keeps everything from 1.25 × the output Nyquist
// frequency upward below -60 dB and costs 0.3 dB at 0.83 × Nyquist.
constexpr double kKaiserBeta = 6.0;
constexpr int32_t kKaiserTableSize = 16384;

double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int32_t k = 1; k < 64 && term > 1e-17 * sum; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

// The Kaiser window tabulated over v = (u ÷ 8)² in [0, 1], where it is smooth enough for linear
// interpolation (error below 3e-9 with 16384 intervals).
const std::vector<double>& KaiserTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(kKaiserTableSize + 2);
        const double norm = 1.0 / BesselI0(kKaiserBeta);
        for (int32_t i = 0; i <= kKaiserTableSize; ++i) {
            const double v = static_cast<double>(i) / kKaiserTableSize;
            t[static_cast<size_t>(i)] = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - v))) * norm;
        }
        t[kKaiserTableSize + 1] = t[kKaiserTableSize];
        return t;
    }();
    return table;
}

inline double KaiserWindow(const double* table, double u) {
    const double v = (u * u) / (kLobes * kLobes) * kKaiserTableSize;
    if (v >= kKaiserTableSize) {
        return 0.0;
    }
    const int32_t i = static_cast<int32_t>(v);
    const double f = v - i;
    return table[i] + (table[i + 1] - table[i]) * f;
}

// What stays fixed for a whole conversion: the stretch of the kernel and the rotation steps that
// walk sin(πu) and sin(πu ÷ 8) from one tap to the next (u advances by 1 ÷ scale per input sample).
struct KernelShape {
    bool stretched = false;  // downsampling: sinc stretched by the step, Kaiser window
    double scale = 1.0;
    double invScale = 1.0;
    double reach = kLobes;  // taps lie strictly within ±reach input samples of the position
    double sinStep = 0.0, cosStep = 1.0;              // rotation by π ÷ scale
    double sinWindowStep = 0.0, cosWindowStep = 1.0;  // rotation by π ÷ 8 (Lanczos only)
    const double* kaiser = nullptr;
};

KernelShape MakeKernelShape(double step) {
    KernelShape shape;
    // Stretched only when the output is sparser than the input: its Nyquist frequency is then the
    // lower one and the kernel's cut-off must follow it. Upsampling keeps the plain kernel.
    shape.stretched = step > 1.0;
    shape.scale = shape.stretched ? step : 1.0;
    shape.invScale = 1.0 / shape.scale;
    shape.reach = kLobes * shape.scale;
    shape.sinStep = std::sin(kPi * shape.invScale);
    shape.cosStep = std::cos(kPi * shape.invScale);
    shape.sinWindowStep = std::sin(kPi * shape.invScale / kLobes);
    shape.cosWindowStep = std::cos(kPi * shape.invScale / kLobes);
    if (shape.stretched) {
        shape.kaiser = KaiserTable().data();
    }
    return shape;
}

// The sines of a tap's sinc and of its window: rather than two sines per tap, those of the first tap are
// rotated along the taps (angle addition in double precision; over a few dozen taps the drift stays near
// 1e-15).
struct TapSines {
    double sinSinc, cosSinc, sinWindow, cosWindow;

    // The first tap at `u0` in the kernel's own coordinate.
    explicit TapSines(double u0)
        : sinSinc(std::sin(kPi * u0)),
          cosSinc(std::cos(kPi * u0)),
          sinWindow(std::sin(kPi * u0 / kLobes)),
          cosWindow(std::cos(kPi * u0 / kLobes)) {}

    // The kernel's weight of the tap these sines are at, `u` in the kernel's own coordinate.
    double Weight(double u, const KernelShape& shape) const {
        if (std::fabs(u) < 1e-9) {
            return 1.0;
        }
        const double piU = kPi * u;
        if (shape.stretched) {
            return sinSinc / piU * KaiserWindow(shape.kaiser, u);
        }
        return (sinSinc * sinWindow) / (piU * (piU / kLobes));  // Lanczos: sinc(u) × sinc(u ÷ 8)
    }

    // On to the next tap (u one input sample further).
    void Next(const KernelShape& shape) {
        const double nextSin = sinSinc * shape.cosStep + cosSinc * shape.sinStep;
        cosSinc = cosSinc * shape.cosStep - sinSinc * shape.sinStep;
        sinSinc = nextSin;
        const double nextWindowSin = sinWindow * shape.cosWindowStep + cosWindow * shape.sinWindowStep;
        cosWindow = cosWindow * shape.cosWindowStep - sinWindow * shape.sinWindowStep;
        sinWindow = nextWindowSin;
    }
};

float KernelAt(const float* input, int64_t count, double position, const KernelShape& shape) {
    int64_t first = static_cast<int64_t>(std::floor(position - shape.reach)) + 1;
    int64_t last = static_cast<int64_t>(std::ceil(position + shape.reach)) - 1;
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, count - 1);
    if (first > last) {
        return 0.0f;
    }
    TapSines sines((static_cast<double>(first) - position) * shape.invScale);
    double sum = 0.0;
    double weightSum = 0.0;
    for (int64_t j = first; j <= last; ++j) {
        const double w = sines.Weight((static_cast<double>(j) - position) * shape.invScale, shape);
        sum += w * static_cast<double>(input[j]);
        weightSum += w;
        sines.Next(shape);
    }
    return weightSum > 1e-12 ? static_cast<float>(sum / weightSum) : 0.0f;
}

// [SECTION] Tabulated kernel
//
// Within the input, where no tap is missing, the kernel's weights depend only on the fraction of the
// position past floor(position), so they are tabulated once per kernel shape and each output becomes
// one dot product of a table row with the input.
//
// - Rational steps (48000 ÷ 44100 = 160 ÷ 147, 2 ÷ 1, 0.5) with a denominator q up to the dense table's
//   row count visit only q fractions: one exact row per fraction, and the positions are walked in
//   integers, so no row is ever blended.
// - Any other step takes a dense table: `phases` rows over [0, 1), each followed by its difference to
//   the next row, and each output blends its two neighbouring rows linearly by the remaining fraction.
//   The blend's error falls with the square of the rows per unit of the kernel's own coordinate u
//   (a stretched kernel is as much smoother, so it needs as many fewer rows per input sample); from
//   2896 rows per unit of u on, it stays within about 2e-7 of the exact kernel on full-scale noise.
//   The row count is a power of two, so the row and the blend are bit fields of a 64-bit fixed-point
//   fraction: walking positions in integers costs far less than converting each double position.
//
// Rows are divided by their weight sum (the renormalisation of the exact kernel, which for inner
// outputs is the same for every output of a row) and padded with zeros to whole groups of eight lanes.
// Tables are shared between conversions and threads through a small cache.

constexpr int64_t kLanes = 8;
constexpr double kDenseRowsPerUnit = 2896.0;
constexpr int32_t kMinDensePhaseBits = 4;  // at least 16 rows
constexpr size_t kCachedTables = 8;

struct KernelTable {
    int64_t denominator = 0;              // rational: row r is the fraction r ÷ denominator; 0: dense
    int64_t stepWhole = 0, stepRest = 0;  // rational: the step is stepWhole + stepRest ÷ denominator
    int64_t phases = 0;                   // dense: row r is the fraction r ÷ phases, a power of two
    int32_t phaseBits = 0;                // dense: log2(phases)
    int64_t firstTap = 0;                 // offset of a row's first tap from floor(position)
    int64_t stride = 0;                   // taps per row, a multiple of kLanes
    int64_t rows = 0;
    const float* weights = nullptr;       // 32-byte aligned, into storage
    std::unique_ptr<float[]> storage;
};

// Taps j (relative to floor(position)) that some fraction in [0, 1) reaches: |j − fraction| < reach.
int64_t FirstTableTap(const KernelShape& shape) { return static_cast<int64_t>(std::floor(-shape.reach)) + 1; }

int64_t TableTaps(const KernelShape& shape) {
    const auto lastTap = static_cast<int64_t>(std::ceil(1.0 + shape.reach)) - 1;
    return lastTap - FirstTableTap(shape) + 1;
}

int32_t DensePhaseBits(const KernelShape& shape) {
    int32_t bits = kMinDensePhaseBits;
    while (static_cast<double>(int64_t{1} << bits) * shape.scale < kDenseRowsPerUnit) {
        ++bits;
    }
    return bits;
}

int64_t DensePhases(const KernelShape& shape) { return int64_t{1} << DensePhaseBits(shape); }

// The kernel's weights at `fraction`, divided by their sum and rounded to float. What the rounding
// takes from the sum goes back into the largest weight, so that a constant signal comes out unchanged
// to within a unit or two of its last place.
void FillRow(float* row, double fraction, int64_t firstTap, int64_t taps, const KernelShape& shape,
             std::vector<double>& scratch) {
    scratch.resize(static_cast<size_t>(taps));
    double sum = 0.0;
    int64_t largest = 0;
    // The sines of the first tap rotated along the taps, as KernelAt walks them (a table has thousands of
    // rows, and two sines per tap of every row cost more than the conversion of a short layer).
    TapSines sines((static_cast<double>(firstTap) - fraction) * shape.invScale);
    for (int64_t k = 0; k < taps; ++k) {
        const double d = static_cast<double>(firstTap + k) - fraction;
        // Nothing at and beyond the reach, like the taps KernelAt leaves out.
        const double w = std::fabs(d) < shape.reach ? sines.Weight(d * shape.invScale, shape) : 0.0;
        sines.Next(shape);
        scratch[static_cast<size_t>(k)] = w;
        sum += w;
        if (std::fabs(w) > std::fabs(scratch[static_cast<size_t>(largest)])) {
            largest = k;
        }
    }
    double rounded = 0.0;
    for (int64_t k = 0; k < taps; ++k) {
        row[k] = static_cast<float>(scratch[static_cast<size_t>(k)] / sum);
        if (k != largest) {
            rounded += static_cast<double>(row[k]);
        }
    }
    row[largest] = static_cast<float>(1.0 - rounded);
}

#if defined(__x86_64__) || defined(__i386__)
#define QV_RESAMPLE_AVX2 1

// The kernel at four fractions at once, one in each lane: FillRow's operations in FillRow's order (no
// multiply fused with an add, the same divisions, the same table lookups), so the rows are the floats
// FillRow gives. A dense table has thousands of rows and a new pitch needs a new table, so the table
// build is a good part of a short pitched layer's conversion.
__attribute__((target("avx2"))) void FillFourRows(float* const* rows, const double* fractions, int64_t firstTap,
                                                  int64_t taps, const KernelShape& shape, std::vector<double>& scratch) {
    constexpr int kRows = 4;
    scratch.resize(static_cast<size_t>(kRows * taps));
    double* weights = scratch.data();  // tap k of row i at weights[k × 4 + i]
    alignas(32) double start[4][kRows];  // sinSinc, cosSinc, sinWindow, cosWindow of each row's first tap
    for (int i = 0; i < kRows; ++i) {
        const TapSines first((static_cast<double>(firstTap) - fractions[i]) * shape.invScale);
        start[0][i] = first.sinSinc;
        start[1][i] = first.cosSinc;
        start[2][i] = first.sinWindow;
        start[3][i] = first.cosWindow;
    }
    __m256d sinSinc = _mm256_load_pd(start[0]), cosSinc = _mm256_load_pd(start[1]);
    __m256d sinWindow = _mm256_load_pd(start[2]), cosWindow = _mm256_load_pd(start[3]);
    const __m256d fraction = _mm256_loadu_pd(fractions);
    const __m256d invScale = _mm256_set1_pd(shape.invScale), reach = _mm256_set1_pd(shape.reach);
    const __m256d sinStep = _mm256_set1_pd(shape.sinStep), cosStep = _mm256_set1_pd(shape.cosStep);
    const __m256d sinWindowStep = _mm256_set1_pd(shape.sinWindowStep);
    const __m256d cosWindowStep = _mm256_set1_pd(shape.cosWindowStep);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d pi = _mm256_set1_pd(kPi), lobes = _mm256_set1_pd(kLobes), one = _mm256_set1_pd(1.0);
    const __m256d tiny = _mm256_set1_pd(1e-9), lobesSquared = _mm256_set1_pd(kLobes * kLobes);
    const __m256d tableSize = _mm256_set1_pd(kKaiserTableSize);
    const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m256d sum = _mm256_setzero_pd(), largestMagnitude = _mm256_setzero_pd(), largest = _mm256_setzero_pd();
    for (int64_t k = 0; k < taps; ++k) {
        const __m256d d = _mm256_sub_pd(_mm256_set1_pd(static_cast<double>(firstTap + k)), fraction);
        const __m256d u = _mm256_mul_pd(d, invScale);
        const __m256d piU = _mm256_mul_pd(pi, u);
        __m256d w;
        if (shape.stretched) {
            // KaiserWindow: the table interpolated at (u² ÷ 64) × size, nothing at and past its end.
            const __m256d v = _mm256_mul_pd(_mm256_div_pd(_mm256_mul_pd(u, u), lobesSquared), tableSize);
            const __m128i index = _mm256_cvttpd_epi32(_mm256_min_pd(v, tableSize));
            // (The masked gathers with every lane on: GCC 12 warns of the plain one's unset source.)
            const __m256d below = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), shape.kaiser, index, every, 8);
            const __m256d above = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), shape.kaiser + 1, index, every, 8);
            const __m256d along = _mm256_sub_pd(v, _mm256_cvtepi32_pd(index));
            __m256d window = _mm256_add_pd(below, _mm256_mul_pd(_mm256_sub_pd(above, below), along));
            window = _mm256_andnot_pd(_mm256_cmp_pd(v, tableSize, _CMP_GE_OQ), window);
            w = _mm256_mul_pd(_mm256_div_pd(sinSinc, piU), window);
        } else {
            w = _mm256_div_pd(_mm256_mul_pd(sinSinc, sinWindow), _mm256_mul_pd(piU, _mm256_div_pd(piU, lobes)));
        }
        w = _mm256_blendv_pd(w, one, _mm256_cmp_pd(_mm256_and_pd(u, magnitude), tiny, _CMP_LT_OQ));
        w = _mm256_and_pd(w, _mm256_cmp_pd(_mm256_and_pd(d, magnitude), reach, _CMP_LT_OQ));
        // TapSines::Next
        const __m256d nextSin = _mm256_add_pd(_mm256_mul_pd(sinSinc, cosStep), _mm256_mul_pd(cosSinc, sinStep));
        cosSinc = _mm256_sub_pd(_mm256_mul_pd(cosSinc, cosStep), _mm256_mul_pd(sinSinc, sinStep));
        sinSinc = nextSin;
        const __m256d nextWindowSin =
            _mm256_add_pd(_mm256_mul_pd(sinWindow, cosWindowStep), _mm256_mul_pd(cosWindow, sinWindowStep));
        cosWindow = _mm256_sub_pd(_mm256_mul_pd(cosWindow, cosWindowStep), _mm256_mul_pd(sinWindow, sinWindowStep));
        sinWindow = nextWindowSin;

        _mm256_storeu_pd(weights + k * kRows, w);
        sum = _mm256_add_pd(sum, w);
        const __m256d size = _mm256_and_pd(w, magnitude);
        if (k == 0) {
            largestMagnitude = size;  // FillRow starts with tap 0 as the largest
            continue;
        }
        const __m256d larger = _mm256_cmp_pd(size, largestMagnitude, _CMP_GT_OQ);
        largestMagnitude = _mm256_blendv_pd(largestMagnitude, size, larger);
        largest = _mm256_blendv_pd(largest, _mm256_set1_pd(static_cast<double>(k)), larger);
    }
    __m256d rounded = _mm256_setzero_pd();
    for (int64_t k = 0; k < taps; ++k) {
        const __m128 narrow = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_loadu_pd(weights + k * kRows), sum));
        alignas(16) float out[kRows];
        _mm_store_ps(out, narrow);
        for (int i = 0; i < kRows; ++i) rows[i][k] = out[i];
        const __m256d others = _mm256_cmp_pd(largest, _mm256_set1_pd(static_cast<double>(k)), _CMP_NEQ_OQ);
        rounded = _mm256_blendv_pd(rounded, _mm256_add_pd(rounded, _mm256_cvtps_pd(narrow)), others);
    }
    alignas(32) double roundedOf[kRows], largestOf[kRows];
    _mm256_store_pd(roundedOf, rounded);
    _mm256_store_pd(largestOf, largest);
    for (int i = 0; i < kRows; ++i) rows[i][static_cast<int64_t>(largestOf[i])] = static_cast<float>(1.0 - roundedOf[i]);
}
#endif

// The rows of a table being built: row r at the fraction r ÷ divisor, stored at first + r × rowFloats, or
// at `extra` for the one row past the table's own (the dense table's row at 1).
struct TableRows {
    float* first;
    int64_t rowFloats;
    int64_t stored;  // rows in the table
    float* extra;
    double divisor;

    float* Row(int64_t r) const { return r < stored ? first + r * rowFloats : extra; }
    double Fraction(int64_t r) const { return static_cast<double>(r) / divisor; }
};

// FillRow for the rows [0, count): four at a time where the processor has AVX2.
void FillRows(const TableRows& rows, int64_t count, int64_t firstTap, int64_t taps, const KernelShape& shape,
              std::vector<double>& scratch) {
    int64_t r = 0;
#ifdef QV_RESAMPLE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        for (; r + 4 <= count; r += 4) {
            float* const four[4] = {rows.Row(r), rows.Row(r + 1), rows.Row(r + 2), rows.Row(r + 3)};
            const double fractions[4] = {rows.Fraction(r), rows.Fraction(r + 1), rows.Fraction(r + 2),
                                         rows.Fraction(r + 3)};
            FillFourRows(four, fractions, firstTap, taps, shape, scratch);
        }
    }
#endif
    for (; r < count; ++r) {
        FillRow(rows.Row(r), rows.Fraction(r), firstTap, taps, shape, scratch);
    }
}

// The fraction p ÷ q nearest `step` with the smallest q up to `maxDenominator` that keeps all of
// `outputs` positions i × p ÷ q within 1e-9 of i × step; false when there is none.
bool FindRationalStep(double step, int64_t outputs, int64_t maxDenominator, int64_t& p, int64_t& q) {
    for (int64_t d = 1; d <= maxDenominator; ++d) {
        const double n = std::round(step * static_cast<double>(d));
        if (n < 1.0 || n > static_cast<double>(INT32_MAX)) {
            continue;
        }
        const double drift = std::fabs(std::fma(step, static_cast<double>(d), -n)) / static_cast<double>(d);
        if (drift * static_cast<double>(outputs) <= 1e-9) {
            p = static_cast<int64_t>(n);
            q = d;
            return true;
        }
    }
    return false;
}

struct TableKey {
    int64_t numerator = 0;  // rational: the step is numerator ÷ denominator
    int64_t denominator = 0;
    double scale = 0.0;  // dense: the kernel's stretch (1 for every step up to 1)

    bool operator==(const TableKey&) const = default;
};

std::shared_ptr<const KernelTable> BuildTable(const TableKey& key) {
    auto table = std::make_shared<KernelTable>();
    const bool rational = key.denominator > 0;
    const KernelShape shape = MakeKernelShape(rational ? static_cast<double>(key.numerator) / key.denominator : key.scale);
    table->firstTap = FirstTableTap(shape);
    const int64_t taps = TableTaps(shape);
    table->stride = (taps + kLanes - 1) / kLanes * kLanes;
    int64_t rowFloats = table->stride;
    if (rational) {
        table->denominator = key.denominator;
        table->stepWhole = key.numerator / key.denominator;
        table->stepRest = key.numerator % key.denominator;
        table->rows = key.denominator;
    } else {
        table->phaseBits = DensePhaseBits(shape);
        table->phases = int64_t{1} << table->phaseBits;
        table->rows = table->phases;
        rowFloats = 2 * table->stride;  // the row, then its difference to the next
    }
    // kLanes spare floats to align the start. The storage is not zeroed as a whole (a dense table is most
    // of a megabyte, and one is built for every new pitch): every row's taps are written below and only
    // the padding after them is zeroed, so that it weighs nothing.
    table->storage.reset(new float[static_cast<size_t>(table->rows * rowFloats + kLanes)]);
    const auto misalignment = reinterpret_cast<uintptr_t>(table->storage.get()) % (kLanes * sizeof(float));
    float* weights = table->storage.get() + (misalignment == 0 ? 0 : (kLanes * sizeof(float) - misalignment) / sizeof(float));
    table->weights = weights;
    for (int64_t r = 0; r < table->rows; ++r) {
        for (int64_t part = 0; part < rowFloats; part += table->stride) {
            float* row = weights + r * rowFloats + part;
            std::fill(row + taps, row + table->stride, 0.0f);
        }
    }

    // Row r at the fraction r ÷ q (rational) or r ÷ phases (dense, which also needs the row at 1 for the
    // last row's difference).
    const int64_t count = rational ? table->rows : table->rows + 1;
    std::vector<float> last(rational ? 0 : static_cast<size_t>(table->stride), 0.0f);
    const TableRows rows{weights, rowFloats, table->rows, last.data(),
                         static_cast<double>(rational ? key.denominator : table->phases)};
    std::vector<double> scratch;
    FillRows(rows, count, table->firstTap, taps, shape, scratch);
    if (!rational) {
        for (int64_t r = 0; r < table->rows; ++r) {
            float* row = rows.Row(r);
            const float* next = rows.Row(r + 1);
            for (int64_t k = 0; k < taps; ++k) {
                row[table->stride + k] = next[k] - row[k];
            }
        }
    }
    return table;
}

// A few recent tables, most recently used first. Conversions of one session use a handful of steps
// (the project rate against a few file rates, and a pitch or two), and a miss builds the table outside
// the lock: two threads that miss the same key at once both build it, and the cache keeps one.
std::shared_ptr<const KernelTable> CachedTable(const TableKey& key) {
    static std::mutex mutex;
    static auto* cache = new std::vector<std::pair<TableKey, std::shared_ptr<const KernelTable>>>();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto it = cache->begin(); it != cache->end(); ++it) {
            if (it->first == key) {
                std::rotate(cache->begin(), it, it + 1);
                return cache->front().second;
            }
        }
    }
    std::shared_ptr<const KernelTable> built = BuildTable(key);
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : *cache) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    cache->insert(cache->begin(), {key, built});
    if (cache->size() > kCachedTables) {
        cache->pop_back();
    }
    return built;
}

// The table for a conversion of `outputs` outputs at `step`, or null when building one would cost
// more than evaluating the kernel directly (about as many kernel evaluations as the table has rows).
std::shared_ptr<const KernelTable> TableFor(double step, int64_t outputs, const KernelShape& shape) {
    if (!(step > 0.0) || shape.reach > 4096.0 || static_cast<double>(outputs) * step > 0x1p40) {
        return nullptr;  // kernels or positions far beyond any real conversion take the exact kernel
    }
    const int64_t phases = DensePhases(shape);
    TableKey key;
    int64_t rows = phases;
    if (FindRationalStep(step, outputs, std::min(phases, outputs), key.numerator, key.denominator)) {
        rows = key.denominator;
    } else {
        key.scale = shape.scale;
    }
    if (outputs < rows) {
        return nullptr;
    }
    return CachedTable(key);
}

// [SECTION] Table dot products
//
// Eight-lane vectors of the GCC/Clang vector extension: plain SSE2 pairs in the portable build, one
// AVX register each in the copy compiled for AVX2 and picked at run time (about 1.5 times as fast).
// `kVectors` fixes the row length for the common tables (16, 24 and 32 taps) so the loops unroll; 0
// reads it at run time.

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

#define QV_ALWAYS_INLINE inline __attribute__((always_inline))

struct TableSpan {
    const KernelTable* table;
    double step;
    const float* input;  // the whole input; every output of the span has all its taps inside it
    float* out;          // output i goes to out[i - outBase]
    int64_t outBase;
    int64_t anchor;      // the output the dense walk starts from (the same for every piece of one span)
    int64_t begin, end;  // output indices
};

// A row's products with the input, summed lane by lane into `acc`; LaneSum adds the lanes. (The lane
// sums are handed back through references throughout: a vector of eight floats returned by value would
// change the calling convention between the portable and the AVX2 functions.)
template <int kVectors>
QV_ALWAYS_INLINE void DotRowLanes(const float* row, const float* x, int64_t vectors, Lanes& acc) {
    const int64_t n = kVectors > 0 ? kVectors : vectors;
    acc = Lanes{};
    for (int64_t v = 0; v < n; ++v) {
        Lanes w, s;
        std::memcpy(&w, row + v * kLanes, sizeof w);
        std::memcpy(&s, x + v * kLanes, sizeof s);
        acc += w * s;
    }
}

// The row blended `blend` of the way towards the next one (whose difference follows the row).
template <int kVectors>
QV_ALWAYS_INLINE void DotBlendedRowLanes(const float* row, float blend, const float* x, int64_t vectors, Lanes& acc) {
    const int64_t n = kVectors > 0 ? kVectors : vectors;
    const float* delta = row + n * kLanes;
    acc = Lanes{};
    for (int64_t v = 0; v < n; ++v) {
        Lanes w, d, s;
        std::memcpy(&w, row + v * kLanes, sizeof w);
        std::memcpy(&d, delta + v * kLanes, sizeof d);
        std::memcpy(&s, x + v * kLanes, sizeof s);
        acc += (w + blend * d) * s;
    }
}

QV_ALWAYS_INLINE float LaneSum(const Lanes& acc) {
    return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

// The positions of a span's outputs over a rational table: i × whole + i × rest ÷ q, walked in integers.
struct RationalWalk {
    const KernelTable& t;
    int64_t base, rest;

    explicit RationalWalk(const TableSpan& span)
        : t(*span.table),
          base(span.begin * (t.stepWhole * t.denominator + t.stepRest) / t.denominator),
          rest(span.begin * (t.stepWhole * t.denominator + t.stepRest) % t.denominator) {}

    // The lane sums of the output the walk is at; the walk moves on to the next.
    template <int kVectors>
    QV_ALWAYS_INLINE void Next(const float* input, int64_t vectors, Lanes& acc) {
        DotRowLanes<kVectors>(t.weights + rest * t.stride, input + base, vectors, acc);
        base += t.stepWhole;
        rest += t.stepRest;
        if (rest >= t.denominator) {
            rest -= t.denominator;
            ++base;
        }
    }
};

// The positions over a dense table, as a whole part and a 64-bit binary fraction. The step's fraction
// is exact in 64 bits, so the walk drifts from i × step by less than the rounding of that product in
// double. A span rendered in pieces walks from the same anchor in every piece, so that every piece lands
// on the positions one walk over the whole span reaches: the steps to the piece's start are added at
// once, with the carries out of the fraction that adding them one by one would make.
struct DenseWalk {
    const KernelTable& t;
    int64_t base = 0;
    uint64_t fraction = 0;
    int64_t stepWhole = 0;
    uint64_t stepFraction = 0;
    int32_t rowShift = 0;

    explicit DenseWalk(const TableSpan& span) : t(*span.table) {
        const double start = static_cast<double>(span.anchor) * span.step;
        base = static_cast<int64_t>(start);
        fraction = static_cast<uint64_t>((start - static_cast<double>(base)) * 18446744073709551616.0);
        stepWhole = static_cast<int64_t>(span.step);
        stepFraction = static_cast<uint64_t>((span.step - static_cast<double>(stepWhole)) * 18446744073709551616.0);
        if (span.begin > span.anchor) {
            const auto steps = static_cast<uint64_t>(span.begin - span.anchor);
            const unsigned __int128 total =
                static_cast<unsigned __int128>(fraction) + static_cast<unsigned __int128>(stepFraction) * steps;
            base += static_cast<int64_t>(steps) * stepWhole + static_cast<int64_t>(total >> 64);
            fraction = static_cast<uint64_t>(total);
        }
        rowShift = 64 - t.phaseBits;
    }

    template <int kVectors>
    QV_ALWAYS_INLINE void Next(const float* input, int64_t vectors, Lanes& acc) {
        const auto row = static_cast<int64_t>(fraction >> rowShift);
        // The 23 bits below the row, as the mantissa of a float in [1, 2).
        const auto blendBits = static_cast<uint32_t>(0x3f800000u | ((fraction << t.phaseBits) >> 41));
        float blend;
        std::memcpy(&blend, &blendBits, sizeof blend);
        DotBlendedRowLanes<kVectors>(t.weights + row * 2 * t.stride, blend - 1.0f, input + base, vectors, acc);
        const uint64_t next = fraction + stepFraction;
        base += stepWhole + (next < fraction ? 1 : 0);
        fraction = next;
    }
};

template <int kVectors, typename Walk>
QV_ALWAYS_INLINE void WalkSpan(const TableSpan& span) {
    Walk walk(span);
    const int64_t vectors = span.table->stride / kLanes;
    const float* input = span.input + span.table->firstTap;
    for (int64_t i = span.begin; i < span.end; ++i) {
        Lanes acc;
        walk.template Next<kVectors>(input, vectors, acc);
        span.out[i - span.outBase] = LaneSum(acc);
    }
}

template <int kVectors>
void RenderSpanPortable(const TableSpan& span) {
    if (span.table->denominator > 0) {
        WalkSpan<kVectors, RationalWalk>(span);
    } else {
        WalkSpan<kVectors, DenseWalk>(span);
    }
}

#ifdef QV_RESAMPLE_AVX2

// The lane sums of eight outputs stored at once. Each output's lanes are added as LaneSum adds them,
// ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), only eight outputs side by side, so every output is the
// float LaneSum gives: the halves of two outputs' lanes added in one vector, then the pairs, then the
// two pair sums, and the order of the outputs restored. Saves most of the shuffles of eight lone sums.
constexpr int64_t kBatch = 8;

__attribute__((target("avx2"))) QV_ALWAYS_INLINE void StoreLaneSums8(const Lanes* acc, float* out) {
    __m256 a[kBatch];
    std::memcpy(a, acc, sizeof a);
    __m256 halves[kBatch / 2];  // outputs 2k and 2k + 1: lanes (0+4, 1+5, 2+6, 3+7) of each
    for (int64_t k = 0; k < kBatch / 2; ++k) {
        halves[k] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x20),
                                  _mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x31));
    }
    // Outputs (0, 2 | 1, 3) and (4, 6 | 5, 7): for each, (0+4) + (2+6), then (1+5) + (3+7).
    const __m256 pairsLow = _mm256_add_ps(_mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                          _mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 pairsHigh = _mm256_add_ps(_mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                           _mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(3, 2, 3, 2)));
    // Outputs (0, 2, 4, 6 | 1, 3, 5, 7).
    const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

template <int kVectors, typename Walk>
__attribute__((target("avx2"))) void WalkSpanAvx2(const TableSpan& span) {
    Walk walk(span);
    const int64_t vectors = span.table->stride / kLanes;
    const float* input = span.input + span.table->firstTap;
    int64_t i = span.begin;
    for (; i + kBatch <= span.end; i += kBatch) {
        Lanes acc[kBatch];
        for (int64_t j = 0; j < kBatch; ++j) {
            walk.template Next<kVectors>(input, vectors, acc[j]);
        }
        StoreLaneSums8(acc, span.out + (i - span.outBase));
    }
    for (; i < span.end; ++i) {
        Lanes acc;
        walk.template Next<kVectors>(input, vectors, acc);
        span.out[i - span.outBase] = LaneSum(acc);
    }
}

template <int kVectors>
__attribute__((target("avx2"))) void RenderSpanAvx2(const TableSpan& span) {
    if (span.table->denominator > 0) {
        WalkSpanAvx2<kVectors, RationalWalk>(span);
    } else {
        WalkSpanAvx2<kVectors, DenseWalk>(span);
    }
}
#endif

using SpanRenderer = void (*)(const TableSpan&);

SpanRenderer PickRenderer(int64_t stride) {
#ifdef QV_RESAMPLE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        switch (stride / kLanes) {
            case 2: return RenderSpanAvx2<2>;
            case 3: return RenderSpanAvx2<3>;
            case 4: return RenderSpanAvx2<4>;
            default: return RenderSpanAvx2<0>;
        }
    }
#endif
    switch (stride / kLanes) {
        case 2: return RenderSpanPortable<2>;
        case 3: return RenderSpanPortable<3>;
        case 4: return RenderSpanPortable<4>;
        default: return RenderSpanPortable<0>;
    }
}

// [SECTION] Rendering

// The first index in [from, to) whose floor(position) passes `limit` (`to` when none does); positions
// grow with the index.
template <typename Base>
int64_t FirstBeyond(int64_t from, int64_t to, int64_t limit, Base base) {
    while (from < to) {
        const int64_t mid = from + (to - from) / 2;
        if (base(mid) > limit) {
            to = mid;
        } else {
            from = mid + 1;
        }
    }
    return from;
}

// Storage of an earlier conversion's input, kept per thread for the next conversion's output: a fresh
// allocation of a long buffer costs a page fault per page when it is first written, and the input is
// freed once converted anyway. Capped, so that a thread holds no more than a minute or so of samples.
constexpr size_t kSpareFloats = size_t{4} << 20;
thread_local std::vector<float> tSpare;

// `newLength` outputs of the kernel over input[0, count) into `out` (replaced; with `spare`, its room comes
// from the thread's spare buffer when that is large enough).
void KernelInto(int64_t newLength, double step, const float* input, int64_t count, std::vector<float>& out,
                bool spare) {
    if (spare && static_cast<size_t>(newLength) <= tSpare.capacity() && tSpare.capacity() > out.capacity()) {
        out.swap(tSpare);
    }
    if (count < 1) {
        out.assign(static_cast<size_t>(newLength), 0.0f);
        return;
    }
    // The outputs are made a chunk at a time in a small buffer that stays in the cache and appended, so
    // that the room is written once, not zeroed first and then written again.
    out.clear();
    ReserveMapped(out, static_cast<size_t>(newLength));
    const KernelShape shape = MakeKernelShape(step);
    const std::shared_ptr<const KernelTable> table = TableFor(step, newLength, shape);
    int64_t begin = 0, end = 0;
    if (table != nullptr) {
        // The outputs whose row lies wholly inside the input take the table; the few near the ends, where
        // taps are missing and the weights renormalise, take the exact kernel. The table walks rational
        // positions in integers, so the span is found the same way.
        const int64_t numerator = table->stepWhole * table->denominator + table->stepRest;
        auto base = [&](int64_t i) {
            return table->denominator > 0 ? i * numerator / table->denominator
                                          : static_cast<int64_t>(static_cast<double>(i) * step);
        };
        // A dense table walks positions in fixed point, whose floor may differ from that of i × step in
        // double by one where a position falls next to a whole number: one sample to spare on either side.
        const int64_t spare = table->denominator > 0 ? 0 : 1;
        const int64_t lowest = -table->firstTap + spare;                          // first tap at 0
        const int64_t highest = count - table->stride - table->firstTap - spare;  // last at count - 1
        if (highest >= lowest) {
            begin = FirstBeyond(0, newLength, lowest - 1, base);
            end = FirstBeyond(begin, newLength, highest, base);
        }
    }
    const SpanRenderer render = begin < end ? PickRenderer(table->stride) : nullptr;
    constexpr int64_t kChunk = 4096;
    float chunk[kChunk];
    for (int64_t from = 0; from < newLength; from += kChunk) {
        const int64_t to = std::min(newLength, from + kChunk);
        const int64_t tableFrom = std::clamp(begin, from, to);
        const int64_t tableTo = std::clamp(end, tableFrom, to);
        for (int64_t i = from; i < tableFrom; ++i) {
            chunk[i - from] = KernelAt(input, count, static_cast<double>(i) * step, shape);
        }
        if (tableFrom < tableTo) {
            render({table.get(), step, input, chunk, from, begin, tableFrom, tableTo});
        }
        for (int64_t i = tableTo; i < to; ++i) {
            chunk[i - from] = KernelAt(input, count, static_cast<double>(i) * step, shape);
        }
        out.insert(out.end(), chunk, chunk + (to - from));
    }
}

void RenderWithKernel(int64_t newLength, double step, std::vector<float>& buffer) {
    std::vector<float> out;
    KernelInto(newLength, step, buffer.data(), static_cast<int64_t>(buffer.size()), out, true);
    buffer.swap(out);
    if (out.capacity() <= kSpareFloats && out.capacity() > tSpare.capacity()) {
        tSpare.swap(out);  // the larger of the two is kept; the other is freed with `out`
    }
}

}  // namespace

float SincKernelAt(const float* input, int64_t count, double position, double step) {
    if (input == nullptr || count < 1) {
        return 0.0f;
    }
    return KernelAt(input, count, position, MakeKernelShape(step));
}

void ResampleToLength(int32_t newLength, double step, std::vector<float>& buffer) {
    RenderWithKernel(std::max<int32_t>(newLength, 0), step, buffer);
}

void ResampleToLength(int32_t newLength, double step, const float* input, int64_t count, std::vector<float>& out) {
    KernelInto(std::max<int32_t>(newLength, 0), step, input, input != nullptr ? std::max<int64_t>(count, 0) : 0, out,
               false);
}

void ResampleByRatio(std::vector<float>& buffer, double ratio) {
    if (!(ratio > 0.0) || std::fabs(ratio - 1.0) < 1e-9) {
        return;
    }
    const double length = static_cast<double>(buffer.size()) / ratio + 0.5;
    if (!(length >= 1.0)) {
        buffer.clear();
        return;
    }
    if (length > static_cast<double>(INT32_MAX)) {
        return;  // a length no caller's 32-bit frame count could hold: leave the sound as it is
    }
    RenderWithKernel(static_cast<int64_t>(length), ratio, buffer);
}

void ResampleLinear(int32_t newLength, double step, std::vector<float>& buffer) {
    const int64_t count = static_cast<int64_t>(buffer.size());
    std::vector<float> out(static_cast<size_t>(std::max<int32_t>(newLength, 0)), 0.0f);
    if (count > 0) {
        const int64_t lastIndex = count - 1;
        for (size_t i = 0; i < out.size(); ++i) {
            const double p = static_cast<double>(i) * step;
            const int64_t a = std::min(lastIndex, static_cast<int64_t>(p));
            const int64_t b = std::min(lastIndex, a + 1);
            if (a == b) {
                // Past the end: the last sample exactly, not (1 - f) x + f x with f far above 1.
                out[i] = buffer[static_cast<size_t>(a)];
                continue;
            }
            const float f = static_cast<float>(p - static_cast<double>(a));
            out[i] = (1.0f - f) * buffer[static_cast<size_t>(a)] + f * buffer[static_cast<size_t>(b)];
        }
    }
    buffer.swap(out);
}

void LoopToLength(int32_t targetLength, int32_t sampleRate, std::vector<float>& buffer) {
    const int64_t length = static_cast<int64_t>(buffer.size());
    const int64_t target = std::max<int32_t>(targetLength, 0);
    if (length >= target) {
        buffer.resize(static_cast<size_t>(target));
        return;
    }
    if (length < 1) {
        return;
    }
    // 50 ms, or a quarter of the sound when that is shorter, but never under 64 samples (which may
    // be more than the whole sound: then only the taps that exist are mixed in).
    const int64_t crossfade = std::max<int64_t>(std::min<int64_t>(sampleRate / 20, length / 4), 64);
    std::vector<float> out(static_cast<size_t>(target));
    // One repeat of the sound after another; each repeat after the first fades in over the tail.
    for (int64_t start = 0; start < target; start += length) {
        const int64_t count = std::min(length, target - start);
        float* to = out.data() + start;
        int64_t j = 0;
        if (start > 0) {
            for (; j < std::min(count, crossfade); ++j) {
                const float t = static_cast<float>(j) / static_cast<float>(crossfade);
                const int64_t k = length - crossfade + j;  // below length; negative where the sound is shorter
                to[j] = k >= 0 ? t * buffer[static_cast<size_t>(j)] + (1.0f - t) * buffer[static_cast<size_t>(k)]
                               : buffer[static_cast<size_t>(j)];
            }
        }
        std::copy(buffer.begin() + j, buffer.begin() + count, to + j);
    }
    buffer.swap(out);
}
