#include "audio/AlloyShared.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

uint32_t Djb2Hash(std::string_view text) {
    uint32_t h = 5381u;
    for (char c : text) {
        h = h * 33u + static_cast<uint8_t>(c);
    }
    return h;
}

std::string_view SoundSeedName(std::string_view fileId, std::string_view path) {
    if (!fileId.empty()) {
        return fileId;
    }
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

AlloySlots::AlloySlots(const AlloySourceBuffers& sources, AlloySide side, int32_t frames) {
    if (frames < 1) {
        return;
    }
    const size_t n = static_cast<size_t>(frames);
    for (size_t slot = 0; slot < 4; ++slot) {
        if (!sources.valid[slot]) {
            continue;
        }
        const std::vector<float>& buffer = side == AlloySide::Right ? sources.right[slot] : sources.left[slot];
        bool clean = buffer.size() >= n;
        for (size_t i = 0; clean && i < n; ++i) {
            clean = std::isfinite(buffer[i]);
        }
        if (clean) {
            samples_[slot] = buffer.data();
            continue;
        }
        std::vector<float>& copy = cleaned_[slot];
        copy.assign(n, 0.0f);
        const size_t count = std::min(buffer.size(), n);
        for (size_t i = 0; i < count; ++i) {
            copy[i] = std::isfinite(buffer[i]) ? buffer[i] : 0.0f;
        }
        samples_[slot] = copy.data();
    }
}

float AlloyCurveAt(const std::array<float, 32>& curve, double t) {
    const int32_t k = std::clamp(static_cast<int32_t>(t), 0, 30);
    const float frac = static_cast<float>(t - k);
    return (1.0f - frac) * curve[static_cast<size_t>(k)] + frac * curve[static_cast<size_t>(k + 1)];
}

std::vector<float> AlloyBandCrossovers(int32_t bands, double bottom, double top) {
    std::vector<float> edges;
    for (int32_t k = 1; k < bands; ++k) {
        edges.push_back(static_cast<float>(bottom * std::pow(top / bottom, static_cast<double>(k) / bands)));
    }
    return edges;
}

namespace {

// The section's damping term 1 ÷ Q, kept at the four-digit value the band layouts were tuned with.
constexpr double kRootTwo = static_cast<double>(1.4142f);

struct SectionShape {
    double sinW, cosW, a0;
};

SectionShape Shape(double cutoff, int32_t rate) {
    const double w = cutoff * 6.28318530717958 / static_cast<double>(rate);
    const double s = std::sin(w);
    return {s, std::cos(w), 1.0 + s / kRootTwo};
}

AlloyBiquad Denominator(const SectionShape& shape) {
    AlloyBiquad q;
    q.a1 = -2.0 * shape.cosW / shape.a0;
    q.a2 = (1.0 - shape.sinW / kRootTwo) / shape.a0;
    return q;
}

// Transposed direct form II sections run in one pass over `Lanes` signals side by side: each sample of
// every signal goes through every section before the next sample, so the independent dependency chains
// of the sections and of the signals overlap in the pipeline. Each lane computes exactly what it would
// alone.
template <int Sections, int Lanes>
void RunSections(const std::array<AlloyBiquad, 4>& q, const float* const* input, float* const* output,
                 int32_t frames) {
    double z1[Sections][Lanes] = {}, z2[Sections][Lanes] = {};
    for (int32_t i = 0; i < frames; ++i) {
        float x[Lanes];
        for (int l = 0; l < Lanes; ++l) {
            x[l] = input[l][i];
        }
        for (int s = 0; s < Sections; ++s) {
            for (int l = 0; l < Lanes; ++l) {
                const double xd = x[l];
                const double y = q[s].b0 * xd + z1[s][l];
                z1[s][l] = q[s].b1 * xd - q[s].a1 * y + z2[s][l];
                z2[s][l] = q[s].b2 * xd - q[s].a2 * y;
                x[l] = static_cast<float>(y);
            }
        }
        for (int l = 0; l < Lanes; ++l) {
            output[l][i] = x[l];
        }
    }
}

template <int Sections>
void RunSectionsOn(const std::array<AlloyBiquad, 4>& q, const float* const* inputs, float* const* outputs,
                   int32_t count, int32_t frames) {
    int32_t done = 0;
    for (; count - done >= 3; done += 3) {
        RunSections<Sections, 3>(q, inputs + done, outputs + done, frames);
    }
    if (count - done == 2) {
        RunSections<Sections, 2>(q, inputs + done, outputs + done, frames);
    } else if (count - done == 1) {
        RunSections<Sections, 1>(q, inputs + done, outputs + done, frames);
    }
}

}  // namespace

AlloyBiquad AlloyButterworthLowPass(double cutoff, int32_t rate) {
    const SectionShape shape = Shape(cutoff, rate);
    AlloyBiquad q = Denominator(shape);
    q.b0 = q.b2 = ((1.0 - shape.cosW) / 2.0) / shape.a0;
    q.b1 = (1.0 - shape.cosW) / shape.a0;
    return q;
}

AlloyBiquad AlloyButterworthHighPass(double cutoff, int32_t rate) {
    const SectionShape shape = Shape(cutoff, rate);
    AlloyBiquad q = Denominator(shape);
    q.b0 = q.b2 = ((1.0 + shape.cosW) / 2.0) / shape.a0;
    q.b1 = -(1.0 + shape.cosW) / shape.a0;
    return q;
}

int32_t AlloyFilterBand(const float* input, float* output, int32_t frames, int32_t rate, int32_t band, int32_t bands,
                        const std::vector<float>& crossovers) {
    return AlloyFilterBands(&input, &output, 1, frames, rate, band, bands, crossovers);
}

int32_t AlloyFilterBands(const float* const* inputs, float* const* outputs, int32_t count, int32_t frames, int32_t rate,
                         int32_t band, int32_t bands, const std::vector<float>& crossovers) {
    if (count < 1 || frames < 1 || bands < 2 || band < 0 || band >= bands ||
        crossovers.size() < static_cast<size_t>(bands - 1)) {
        return 0;
    }
    std::array<AlloyBiquad, 4> q;
    if (band == 0) {
        q[0] = q[1] = AlloyButterworthLowPass(crossovers[0], rate);
        RunSectionsOn<2>(q, inputs, outputs, count, frames);
        return 2;
    }
    const size_t below = static_cast<size_t>(band - 1);
    if (band == bands - 1) {
        q[0] = q[1] = AlloyButterworthHighPass(crossovers[below], rate);
        RunSectionsOn<2>(q, inputs, outputs, count, frames);
        return 2;
    }
    q[0] = q[1] = AlloyButterworthHighPass(crossovers[below], rate);
    q[2] = q[3] = AlloyButterworthLowPass(crossovers[below + 1], rate);
    RunSectionsOn<4>(q, inputs, outputs, count, frames);
    return 4;
}

namespace {

// Four middle bands (high pass then low pass, four sections each) of `Inputs` signals, one band per lane of
// a four-double vector. Every lane runs the operations of RunSections in the same order and rounding (no
// fused multiply-add: the build turns contraction off), so each output is bit for bit the scalar one. A
// Butterworth section's b2 is its b0, so b0 × x serves as b2 × x too: the very product.
struct LaneSections {
    double b0[4][4], b1[4][4], a1[4][4], a2[4][4];  // [section][lane]
};

template <int Inputs>
__attribute__((target("avx"))) void RunFourBandsAvx(const LaneSections& c, const float* const* input,
                                                     float* const* output, int32_t lanes, int32_t frames) {
    __m256d b0[4], b1[4], a1[4], a2[4];
    for (int s = 0; s < 4; ++s) {
        b0[s] = _mm256_loadu_pd(c.b0[s]);
        b1[s] = _mm256_loadu_pd(c.b1[s]);
        a1[s] = _mm256_loadu_pd(c.a1[s]);
        a2[s] = _mm256_loadu_pd(c.a2[s]);
    }
    __m256d z1[4][Inputs], z2[4][Inputs];
    for (int s = 0; s < 4; ++s) {
        for (int n = 0; n < Inputs; ++n) {
            z1[s][n] = _mm256_setzero_pd();
            z2[s][n] = _mm256_setzero_pd();
        }
    }
    for (int32_t i = 0; i < frames; ++i) {
        for (int n = 0; n < Inputs; ++n) {
            __m256d x = _mm256_set1_pd(static_cast<double>(input[n][i]));
            __m128 rounded = _mm_setzero_ps();
            for (int s = 0; s < 4; ++s) {
                const __m256d p = _mm256_mul_pd(b0[s], x);
                const __m256d y = _mm256_add_pd(p, z1[s][n]);
                z1[s][n] = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b1[s], x), _mm256_mul_pd(a1[s], y)), z2[s][n]);
                z2[s][n] = _mm256_sub_pd(p, _mm256_mul_pd(a2[s], y));
                rounded = _mm256_cvtpd_ps(y);
                x = _mm256_cvtps_pd(rounded);
            }
            alignas(16) float out[4];
            _mm_store_ps(out, rounded);
            for (int32_t k = 0; k < lanes; ++k) {
                output[k * Inputs + n][i] = out[k];
            }
        }
    }
}

// The same for up to eight middle bands, one band per lane of an eight-double vector.
struct EightLaneSections {
    double b0[4][8], b1[4][8], a1[4][8], a2[4][8];  // [section][lane]
};

template <int Inputs>
__attribute__((target("avx512f"))) void RunEightBandsAvx512(const EightLaneSections& c, const float* const* input,
                                                            float* const* output, int32_t lanes, int32_t frames) {
    __m512d b0[4], b1[4], a1[4], a2[4];
    for (int s = 0; s < 4; ++s) {
        b0[s] = _mm512_loadu_pd(c.b0[s]);
        b1[s] = _mm512_loadu_pd(c.b1[s]);
        a1[s] = _mm512_loadu_pd(c.a1[s]);
        a2[s] = _mm512_loadu_pd(c.a2[s]);
    }
    __m512d z1[4][Inputs], z2[4][Inputs];
    for (int s = 0; s < 4; ++s) {
        for (int n = 0; n < Inputs; ++n) {
            z1[s][n] = _mm512_setzero_pd();
            z2[s][n] = _mm512_setzero_pd();
        }
    }
    // A block of samples goes through one section at a time: within a section only its own recursion
    // links one sample to the next, so the conversions between sections and the next section's work no
    // longer lengthen the chain the processor waits on. Each sample still meets the same operations.
    constexpr int32_t kBlock = 32;
    __m512d x[kBlock][Inputs];
    for (int32_t from = 0; from < frames; from += kBlock) {
        const int32_t m = std::min(kBlock, frames - from);
        for (int32_t j = 0; j < m; ++j) {
            for (int n = 0; n < Inputs; ++n) x[j][n] = _mm512_set1_pd(static_cast<double>(input[n][from + j]));
        }
        for (int s = 0; s < 4; ++s) {
            for (int32_t j = 0; j < m; ++j) {
                for (int n = 0; n < Inputs; ++n) {
                    const __m512d p = _mm512_mul_pd(b0[s], x[j][n]);
                    const __m512d y = _mm512_add_pd(p, z1[s][n]);
                    z1[s][n] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(b1[s], x[j][n]), _mm512_mul_pd(a1[s], y)),
                                             z2[s][n]);
                    z2[s][n] = _mm512_sub_pd(p, _mm512_mul_pd(a2[s], y));
                    // The masked forms with every lane set are the plain conversions; GCC 12 takes the
                    // undefined source of the plain forms for an uninitialised read.
                    const __m256 rounded = _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xFF, y);
                    x[j][n] = _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xFF, rounded);
                }
            }
        }
        for (int32_t j = 0; j < m; ++j) {
            for (int n = 0; n < Inputs; ++n) {
                alignas(32) float out[8];
                _mm256_store_ps(out, _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xFF, x[j][n]));
                for (int32_t k = 0; k < lanes; ++k) {
                    output[k * Inputs + n][from + j] = out[k];
                }
            }
        }
    }
}

// The first band (two low-pass sections) in lanes 0 to 3 and the last band (two high-pass sections) in
// lanes 4 to 7, of up to four inputs, one input per lane of each half: the two bands of every input in one
// vector, the same operations per lane as the kernels above.
struct EdgeLaneSections {
    double b0[2][8], b1[2][8], a1[2][8], a2[2][8];  // [section][lane]
};

template <int Inputs>
__attribute__((target("avx512f"))) void RunEdgeBandsAvx512(const EdgeLaneSections& c, const float* const* input,
                                                           float* const* low, float* const* high, int32_t frames) {
    __m512d b0[2], b1[2], a1[2], a2[2];
    for (int s = 0; s < 2; ++s) {
        b0[s] = _mm512_loadu_pd(c.b0[s]);
        b1[s] = _mm512_loadu_pd(c.b1[s]);
        a1[s] = _mm512_loadu_pd(c.a1[s]);
        a2[s] = _mm512_loadu_pd(c.a2[s]);
    }
    __m512d z1[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    __m512d z2[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    for (int32_t i = 0; i < frames; ++i) {
        const __m128 in = _mm_setr_ps(input[0][i], Inputs > 1 ? input[1 % Inputs][i] : 0.0f,
                                      Inputs > 2 ? input[2 % Inputs][i] : 0.0f, Inputs > 3 ? input[3 % Inputs][i] : 0.0f);
        __m256 rounded = _mm256_insertf128_ps(_mm256_castps128_ps256(in), in, 1);
        __m512d x = _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xFF, rounded);
        for (int s = 0; s < 2; ++s) {
            const __m512d p = _mm512_mul_pd(b0[s], x);
            const __m512d y = _mm512_add_pd(p, z1[s]);
            z1[s] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(b1[s], x), _mm512_mul_pd(a1[s], y)), z2[s]);
            z2[s] = _mm512_sub_pd(p, _mm512_mul_pd(a2[s], y));
            rounded = _mm512_mask_cvtpd_ps(rounded, 0xFF, y);
            x = _mm512_mask_cvtps_pd(x, 0xFF, rounded);
        }
        alignas(32) float out[8];
        _mm256_store_ps(out, rounded);
        for (int n = 0; n < Inputs; ++n) {
            low[n][i] = out[n];
            high[n][i] = out[4 + n];
        }
    }
}

bool HaveAvx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

bool HaveAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

// The coefficients of middle bands first … first + lanes − 1 into `Lanes`-wide rows; unused lanes repeat
// the last band.
template <typename Sections, int Lanes>
Sections MiddleBandSections(int32_t first, int32_t lanes, int32_t rate, const std::vector<float>& crossovers) {
    Sections c{};
    for (int32_t k = 0; k < Lanes; ++k) {
        const int32_t b = first + std::min(k, lanes - 1);
        const AlloyBiquad high = AlloyButterworthHighPass(crossovers[static_cast<size_t>(b - 1)], rate);
        const AlloyBiquad low = AlloyButterworthLowPass(crossovers[static_cast<size_t>(b)], rate);
        const AlloyBiquad* q[4] = {&high, &high, &low, &low};
        for (int s = 0; s < 4; ++s) {
            c.b0[s][k] = q[s]->b0;
            c.b1[s][k] = q[s]->b1;
            c.a1[s][k] = q[s]->a1;
            c.a2[s][k] = q[s]->a2;
        }
    }
    return c;
}

// The first band's low pass and the last band's high pass of `bands` into one set of lanes.
EdgeLaneSections EdgeBandSections(int32_t bands, int32_t rate, const std::vector<float>& crossovers) {
    EdgeLaneSections c{};
    const AlloyBiquad low = AlloyButterworthLowPass(crossovers[0], rate);
    const AlloyBiquad high = AlloyButterworthHighPass(crossovers[static_cast<size_t>(bands - 2)], rate);
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 8; ++k) {
            const AlloyBiquad& q = k < 4 ? low : high;
            c.b0[s][k] = q.b0;
            c.b1[s][k] = q.b1;
            c.a1[s][k] = q.a1;
            c.a2[s][k] = q.a2;
        }
    }
    return c;
}

// Every input through the middle-band kernel `run`, up to three inputs per pass; the outputs of a pass
// are rows k × count + done + n.
template <typename Run>
void RunInPasses(const float* const* inputs, float* const* out, int32_t count, int32_t lanes, Run run) {
    int32_t done = 0;
    while (done < count) {
        const int32_t n = std::min(count - done, 3);
        float* rows[24];
        for (int32_t k = 0; k < lanes; ++k) {
            for (int32_t m = 0; m < n; ++m) {
                rows[k * n + m] = out[static_cast<size_t>(k) * static_cast<size_t>(count) + static_cast<size_t>(done + m)];
            }
        }
        run(n, inputs + done, rows);
        done += n;
    }
}

}  // namespace

bool AlloyFilterBandRun(const float* const* inputs, float* const* outputs, int32_t count, int32_t frames, int32_t rate,
                        int32_t firstBand, int32_t runBands, int32_t bands, const std::vector<float>& crossovers) {
    if (runBands < 1 || runBands > kMaxBandRun || firstBand < 0 || firstBand + runBands > bands || bands < 2 ||
        crossovers.size() < static_cast<size_t>(bands - 1)) {
        return false;
    }
    if (count < 1 || frames < 1) {
        return true;
    }
    // The first and last bands (two sections) and any run without AVX go band by band, but for a run that
    // holds both with AVX-512, where they share a vector.
    int32_t band = firstBand;
    const int32_t end = firstBand + runBands;
    auto rowsOf = [&](int32_t b) { return outputs + static_cast<size_t>(b - firstBand) * static_cast<size_t>(count); };
    auto alone = [&](int32_t b) { AlloyFilterBands(inputs, rowsOf(b), count, frames, rate, b, bands, crossovers); };
    const bool edgesTogether = firstBand == 0 && end == bands && HaveAvx512();
    if (edgesTogether) {
        const EdgeLaneSections c = EdgeBandSections(bands, rate, crossovers);
        float* const* low = rowsOf(0);
        float* const* high = rowsOf(bands - 1);
        for (int32_t done = 0; done < count; done += 4) {
            const int32_t n = std::min(count - done, 4);
            const float* const* in = inputs + done;
            if (n == 4) {
                RunEdgeBandsAvx512<4>(c, in, low + done, high + done, frames);
            } else if (n == 3) {
                RunEdgeBandsAvx512<3>(c, in, low + done, high + done, frames);
            } else if (n == 2) {
                RunEdgeBandsAvx512<2>(c, in, low + done, high + done, frames);
            } else {
                RunEdgeBandsAvx512<1>(c, in, low + done, high + done, frames);
            }
        }
        ++band;
    } else if (band == 0) {
        alone(band++);
    }
    const int32_t middleEnd = std::min(end, bands - 1);
    // Middle bands go eight lanes to a vector with AVX-512, four with AVX; what is left, band by band.
    while (band < middleEnd && (HaveAvx512() || HaveAvx())) {
        const bool wide = HaveAvx512() && middleEnd - band > 4;
        const int32_t lanes = std::min(middleEnd - band, wide ? 8 : 4);
        float* const* out = outputs + static_cast<size_t>(band - firstBand) * static_cast<size_t>(count);
        if (wide) {
            const auto c = MiddleBandSections<EightLaneSections, 8>(band, lanes, rate, crossovers);
            RunInPasses(inputs, out, count, lanes, [&](int32_t n, const float* const* in, float* const* rows) {
                if (n == 3) {
                    RunEightBandsAvx512<3>(c, in, rows, lanes, frames);
                } else if (n == 2) {
                    RunEightBandsAvx512<2>(c, in, rows, lanes, frames);
                } else {
                    RunEightBandsAvx512<1>(c, in, rows, lanes, frames);
                }
            });
        } else {
            const auto c = MiddleBandSections<LaneSections, 4>(band, lanes, rate, crossovers);
            RunInPasses(inputs, out, count, lanes, [&](int32_t n, const float* const* in, float* const* rows) {
                if (n == 3) {
                    RunFourBandsAvx<3>(c, in, rows, lanes, frames);
                } else if (n == 2) {
                    RunFourBandsAvx<2>(c, in, rows, lanes, frames);
                } else {
                    RunFourBandsAvx<1>(c, in, rows, lanes, frames);
                }
            });
        }
        band += lanes;
    }
    if (edgesTogether) return true;
    while (band < end) alone(band++);
    return true;
}

void AlloyOverlapAdd::Add(int32_t start, const float* frame, const float* window) {
    for (int32_t j = 0; j < kSize; ++j) {
        const size_t slot = static_cast<size_t>((start + j) & (kSize - 1));
        acc_[slot] += frame[j] / static_cast<float>(kSize) * window[j];
        wsum_[slot] += window[j] * window[j];
    }
}

void AlloyOverlapAdd::Emit(int32_t from, int32_t to, int32_t n, float* out) {
    for (int32_t i = from; i < to; ++i) {
        const size_t slot = static_cast<size_t>(i & (kSize - 1));
        if (i < n) {
            out[i] = wsum_[slot] > 1e-6f ? acc_[slot] / std::max(wsum_[slot], 0.1f) : 0.0f;
        }
        acc_[slot] = 0.0f;
        wsum_[slot] = 0.0f;
    }
}

void AlloyBoxSmooth(const float* in, float* out, const int32_t* width, int32_t n, double* prefix) {
    prefix[0] = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        prefix[k + 1] = prefix[k] + in[k];
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t lo = std::max(k - width[k], 0);
        const int32_t hi = std::min(k + width[k], n - 1);
        out[k] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1));
    }
}

namespace {
constexpr int32_t kTrianglePad = kAlloyTriangleMaxWidth + 1;
}

int32_t AlloyTriangleScratchSize(int32_t n) { return n + 2 * kTrianglePad + 2; }

void AlloyTriangleSmooth(const float* in, float* out, const int32_t* width, int32_t n, double* scratch) {
    if (n < 1) {
        return;
    }
    // Q[i] = Σ_{t<i} P[t] with P[t] = Σ_{u<t} z[u], z the input with kTrianglePad edge copies on each side.
    // The triangle of half width h at padded position K is Q[K + h + 2] − 2 Q[K + 1] + Q[K − h]: the sum of
    // the h + 1 boxes of h + 1 bins that cover K. Three equally spaced points, so any linear trend in Q
    // cancels exactly.
    const int32_t padded = n + 2 * kTrianglePad;
    double* q = scratch;
    double p = 0.0;
    q[0] = 0.0;
    for (int32_t i = 0; i <= padded; ++i) {
        q[i + 1] = q[i] + p;
        if (i < padded) {
            p += in[std::clamp(i - kTrianglePad, 0, n - 1)];
        }
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t h = std::clamp(width[k], 0, kAlloyTriangleMaxWidth);
        const int32_t at = k + kTrianglePad;
        const double sum = q[at + h + 2] - 2.0 * q[at + 1] + q[at - h];
        const double weights = static_cast<double>(h + 1) * static_cast<double>(h + 1);
        out[k] = static_cast<float>(std::max(sum, 0.0) / weights);
    }
}
