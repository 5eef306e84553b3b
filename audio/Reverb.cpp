#include "audio/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<ReverbState> && std::is_trivially_default_constructible_v<ReverbState>,
              "the reverb state lives in zero-filled memory and is cleared with memset");

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Largest magnitude a send sample may have; louder values are clamped so that the sums inside the
// diffusers can never overflow a float.
constexpr float kInputLimit = 1.0e6f;

// Anything smaller than this in a filter state is far below audibility; it is flushed to zero so a
// decaying tail does not sink into slow subnormal arithmetic.
constexpr float kFlushLevel = 1.0e-15f;

constexpr float kRateA[8] = {0.31f, 0.43f, 0.67f, 0.37f, 0.53f, 0.71f, 0.47f, 0.59f};
constexpr float kRateB[8] = {1.13f, 0.89f, 1.31f, 0.97f, 1.07f, 1.23f, 0.83f, 1.19f};

uint32_t Hash(uint32_t x) {
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    return (x >> 16) ^ x;
}

float Clamp01(float v, float fallback) {
    if (!std::isfinite(v)) {
        return fallback;
    }
    return std::clamp(v, 0.0f, 1.0f);
}

void SetDefaultParams(ReverbParams& p) {
    p.outGain = 0.0f;
    p.loopDamp = 0.5f;
    p.feedback = 0.85f;
    p.diffusionCoef = 0.7f;
    p.inputLowpass = 0.8f;
    for (float& v : p.lineLength) {
        v = 2000.0f;
    }
    for (float& v : p.diffuserLength) {
        v = 100.0f;
    }
    p.preDelaySamples = 0.0f;
    p.modDepth = 0.04f;
}

void SetDiffuserSigns(ReverbState& s) {
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t j = 0; j < 8; ++j) {
            s.diffuserSign[k][j] = (Hash(777 * k + 31 * j) & 1u) == 0 ? 1 : -1;
        }
    }
}

inline float SanitizeInput(float x) {
    if (!std::isfinite(x)) {
        return 0.0f;
    }
    return std::clamp(x, -kInputLimit, kInputLimit);
}

inline void Flush(float& v) {
    if (std::fabs(v) < kFlushLevel) {
        v = 0.0f;
    }
}

// Four floats (or 32-bit integers) side by side: GCC and Clang vector extensions, one SSE register on
// the x86-64 baseline.
typedef float Quad __attribute__((vector_size(16)));
typedef int32_t QuadInts __attribute__((vector_size(16)));
typedef uint32_t QuadIndices __attribute__((vector_size(16)));

inline Quad LoadQuad(const float* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lane by lane max(v, lo) and min(v, hi) as the SSE instructions take them (a NaN lane gives the bound).
inline Quad MaxQuad(Quad v, float lo) { return v > lo ? v : Quad{} + lo; }
inline Quad MinQuad(Quad v, float hi) { return v < hi ? v : Quad{} + hi; }

// --- Glide ------------------------------------------------------------------------------------------
// Every gliding value moves by (target - value) x k per sample in double precision, and `current` holds
// it rounded to float. The double value closes in on the target far below a float step, so the float
// value lands exactly on the target, where the glide is a no-op.

// One glide step of a value; returns it rounded for the processing.
inline float GlideStep(double& value, float target, double k) {
    value += (static_cast<double>(target) - value) * k;
    return static_cast<float>(value);
}

// One glide step of `count` values toward targets already in double; writes them rounded for the
// processing. Without conversions of the targets the loop runs two values to an SSE register.
template <int kCount>
inline void GlideValues(double* value, const double* target, float* rounded, double k) {
    for (int i = 0; i < kCount; ++i) {
        value[i] += (target[i] - value[i]) * k;
        rounded[i] = static_cast<float>(value[i]);
    }
}

// The glide resumes from `current` wherever `current` no longer is the glide's value rounded (a state
// zero-filled or copied in, or `current` set straight to the targets to skip the glide).
inline void Resume(double& value, float current) {
    if (static_cast<float>(value) != current) {
        value = current;
    }
}

// Once the value rounds to its target it is set to it, so that the glide can stop.
inline bool Land(double& value, float target) {
    if (static_cast<float>(value) == target) {
        value = target;
    }
    return value == static_cast<double>(target);
}

void ResumeGlide(ReverbState& s) {
    ReverbGlideValues& g = s.glide;
    const ReverbParams& c = s.current;
    Resume(g.outGain, c.outGain);
    Resume(g.loopDamp, c.loopDamp);
    Resume(g.feedback, c.feedback);
    Resume(g.diffusionCoef, c.diffusionCoef);
    Resume(g.inputLowpass, c.inputLowpass);
    for (int i = 0; i < 8; ++i) {
        Resume(g.lineLength[i], c.lineLength[i]);
    }
    for (int i = 0; i < 24; ++i) {
        Resume(g.diffuserLength[i], c.diffuserLength[i]);
    }
    Resume(g.preDelaySamples, c.preDelaySamples);
    Resume(g.modDepth, c.modDepth);
}

// Lands the gains, line lengths and pre-delay that have arrived; true when all of them have, so that
// their per-sample glide can be skipped until the targets move again.
bool LandGlide(ReverbState& s) {
    ReverbGlideValues& g = s.glide;
    const ReverbParams& t = s.target;
    bool arrived = Land(g.outGain, t.outGain);
    arrived = Land(g.loopDamp, t.loopDamp) && arrived;
    arrived = Land(g.feedback, t.feedback) && arrived;
    arrived = Land(g.diffusionCoef, t.diffusionCoef) && arrived;
    arrived = Land(g.inputLowpass, t.inputLowpass) && arrived;
    arrived = Land(g.modDepth, t.modDepth) && arrived;
    arrived = Land(g.preDelaySamples, t.preDelaySamples) && arrived;
    for (int i = 0; i < 8; ++i) {
        arrived = Land(g.lineLength[i], t.lineLength[i]) && arrived;
    }
    return arrived;
}

void SetPreDelayRead(ReverbState& s) {
    const float pre = std::clamp(s.current.preDelaySamples, 0.0f, 19199.0f);
    s.preDelayInt = static_cast<int32_t>(pre);
    s.preDelayFrac = pre - static_cast<float>(s.preDelayInt);
}

void SetDiffuserReads(ReverbState& s) {
    for (int i = 0; i < 24; i += 4) {
        const Quad length = MinQuad(MaxQuad(LoadQuad(s.current.diffuserLength + i), 1.0f), 8191.0f);
        const QuadInts whole = __builtin_convertvector(length, QuadInts);
        const Quad frac = s.settled ? Quad{} : length - __builtin_convertvector(whole, Quad);
        std::memcpy(s.diffuserInt + i, &whole, sizeof whole);
        std::memcpy(s.diffuserFrac + i, &frac, sizeof frac);
    }
}

// The 32-sample part of UpdateReverbParams: the diffusers' arrival and the read positions.
void UpdateLengths(ReverbState& s) {
    const ReverbParams& t = s.target;
    bool settled = true;
    for (int i = 0; i < 24; ++i) {
        if (std::fabs(t.diffuserLength[i] - s.current.diffuserLength[i]) > 0.01f) {
            settled = false;
        }
    }
    s.settled = settled;
    if (settled) {
        // Arrived: from here on the diffusers read whole samples, exactly at their targets.
        for (int i = 0; i < 24; ++i) {
            s.current.diffuserLength[i] = t.diffuserLength[i];
            s.glide.diffuserLength[i] = t.diffuserLength[i];
        }
    }
    SetDiffuserReads(s);
    SetPreDelayRead(s);
}

// --- Eight lanes ------------------------------------------------------------------------------------
// The eight lines of a diffuser stage and of the feedback network are processed side by side, as two
// quads (lines 0-3 and 4-7). Four-wide vectors keep every step in SSE registers on the x86-64 baseline;
// eight-wide ones would be split by the compiler and their selects done lane by lane.

struct Lanes {
    Quad lo;  // lines 0..3
    Quad hi;  // lines 4..7
};

inline Lanes operator+(Lanes a, Lanes b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline Lanes operator-(Lanes a, Lanes b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline Lanes operator*(Lanes a, Lanes b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline Lanes operator+(Lanes a, float b) { return {a.lo + b, a.hi + b}; }
inline Lanes operator*(float a, Lanes b) { return {a * b.lo, a * b.hi}; }
inline Lanes operator*(Lanes a, float b) { return {a.lo * b, a.hi * b}; }

inline Lanes LoadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v.lo, p, sizeof v.lo);
    std::memcpy(&v.hi, p + 4, sizeof v.hi);
    return v;
}

inline void StoreLanes(float* p, Lanes v) {
    std::memcpy(p, &v.lo, sizeof v.lo);
    std::memcpy(p + 4, &v.hi, sizeof v.hi);
}

inline Lanes Splat(float v) { return {Quad{v, v, v, v}, Quad{v, v, v, v}}; }

inline Lanes Max(Lanes v, float lo) { return {MaxQuad(v.lo, lo), MaxQuad(v.hi, lo)}; }
inline Lanes Min(Lanes v, float hi) { return {MinQuad(v.lo, hi), MinQuad(v.hi, hi)}; }

// NaN lanes become 0.
inline Lanes ZeroNaN(Lanes v) { return {v.lo == v.lo ? v.lo : Quad{}, v.hi == v.hi ? v.hi : Quad{}}; }

inline Lanes FlushLanes(Lanes v) {
    const auto flushQuad = [](Quad q) { return q < kFlushLevel && q > -kFlushLevel ? Quad{} : q; };
    return {flushQuad(v.lo), flushQuad(v.hi)};
}

// 8-point Hadamard butterfly (unnormalised): pairs (a0 + a1, a0 - a1, ...), then within each half
// (a0 + a2, a1 + a3, a0 - a2, a1 - a3), then the halves (a_j + a_j+4, a_j - a_j+4). Each step inside a
// quad adds the swapped quad to the quad with the differences' lanes negated: -a1 + a0 is a0 - a1.
inline Lanes Hadamard8(Lanes a) {
    constexpr Quad kPairSign = {1.0f, -1.0f, 1.0f, -1.0f};
    constexpr Quad kHalfSign = {1.0f, 1.0f, -1.0f, -1.0f};
    const auto butterfly = [&](Quad q) {
        q = q * kPairSign + __builtin_shufflevector(q, q, 1, 0, 3, 2);
        return q * kHalfSign + __builtin_shufflevector(q, q, 2, 3, 0, 1);
    };
    const Quad lo = butterfly(a.lo);
    const Quad hi = butterfly(a.hi);
    return {lo + hi, lo - hi};
}

// The lines of a buffer lie one after the other, a power of two apart, so the same position in every
// line would fall into the same cache set and the eight (24 in the diffusers) write heads would evict
// one another. Each line therefore runs `kSkew` x its number of floats ahead of the shared write
// counter: a fixed offset inside a ring changes no delay, and spreads the heads over distinct sets.
constexpr uint32_t kSkew = 16;  // floats: one cache line

// Eight rings of `kSize` floats laid out one after the other: the eight lines numbered `kFirst` to
// `kFirst` + 7 of a buffer (the diffuser stages count on from 0, 8 and 16).
template <uint32_t kSize, uint32_t kFirst>
struct RingBank {
    static constexpr uint32_t kMask = kSize - 1;
    static constexpr uint32_t kLastSkew = (kFirst + 7) * kSkew;
    float* base;

    // Ring positions, before wrapping, `delay` samples behind each line's write at the counter `write`
    // (lines 0..3 in the first quad, 4..7 in the second).
    static void Positions(uint32_t write, const QuadIndices delay[2], QuadIndices at[2]) {
        constexpr QuadIndices skewLo = {kFirst * kSkew, (kFirst + 1) * kSkew, (kFirst + 2) * kSkew, (kFirst + 3) * kSkew};
        constexpr QuadIndices skewHi = {(kFirst + 4) * kSkew, (kFirst + 5) * kSkew, (kFirst + 6) * kSkew, kLastSkew};
        at[0] = write + skewLo - delay[0];
        at[1] = write + skewHi - delay[1];
    }

    // Writes the sample at the write counter `write` of each line.
    void Write(uint32_t write, Lanes v) const {
        float in[8];
        StoreLanes(in, v);
        const uint32_t at = write & kMask;
        if (at + kLastSkew < kSize) {
            // No line wraps here: one position for all, each line's skew a fixed displacement.
            float* const p = base + at;
            for (uint32_t j = 0; j < 8; ++j) {
                p[j * kSize + (kFirst + j) * kSkew] = in[j];
            }
        } else {
            for (uint32_t j = 0; j < 8; ++j) {
                base[j * kSize + ((at + (kFirst + j) * kSkew) & kMask)] = in[j];
            }
        }
    }

    // Reads each line `back` samples before its position `at`.
    Lanes Read(const QuadIndices at[2], uint32_t back) const {
        const QuadIndices lo = (at[0] - back) & kMask;
        const QuadIndices hi = (at[1] - back) & kMask;
        uint32_t index[8];
        std::memcpy(index, &lo, sizeof lo);
        std::memcpy(index + 4, &hi, sizeof hi);
        float v[8];
        for (uint32_t j = 0; j < 8; ++j) {
            v[j] = base[j * kSize + index[j]];
        }
        return LoadLanes(v);
    }
};

// One diffuser stage: each line writes its input and reads its delayed sample (between that one and
// the one before while the lengths glide), then the Hadamard mix, signs and normalisation.
template <uint32_t kStage>
inline Lanes Diffuse(ReverbState& s, Lanes in, uint32_t write, const QuadIndices delay[2], bool settled, Lanes gain) {
    using Ring = RingBank<kReverbDiffuserSize, 8 * kStage>;
    const Ring ring{&s.diffusers[kStage][0][0]};
    ring.Write(write, in);
    QuadIndices at[2];
    Ring::Positions(write, delay, at);
    Lanes r = ring.Read(at, 0);
    if (!settled) {
        r = r + (ring.Read(at, 1) - r) * LoadLanes(s.diffuserFrac + 8 * kStage);
    }
    return Hadamard8(r) * gain;
}

}  // namespace

void ClearReverb(ReverbState& s) {
    std::memset(s.lines, 0, sizeof(s.lines));
    std::memset(s.damp, 0, sizeof(s.damp));
    std::memset(s.diffusers, 0, sizeof(s.diffusers));
    std::memset(s.preDelayL, 0, sizeof(s.preDelayL));
    std::memset(s.preDelayR, 0, sizeof(s.preDelayR));
    s.lowpassL = 0.0f;
    s.lowpassR = 0.0f;
    s.dcInL = 0.0f;
    s.dcInR = 0.0f;
    s.dcOutL = 0.0f;
    s.dcOutR = 0.0f;
}

void InitReverb(ReverbState& s, int32_t sampleRate) {
    // A rate below 1 would make every time constant meaningless; fall back to the engine's default.
    const int32_t rate = sampleRate >= 1 ? sampleRate : 48000;
    s.sampleRate = rate;
    s.smoothFast = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate)));
    s.smoothSlow = static_cast<float>(1.0 - std::exp(-1.0 / (0.05 * rate)));
    SetDefaultParams(s.target);
    SetDefaultParams(s.current);
    std::memset(&s.glide, 0, sizeof(s.glide));
    ResumeGlide(s);
    ClearReverb(s);
    s.lineWrite = 0;
    s.preDelayWrite = 0;
    s.diffuserWrite[0] = s.diffuserWrite[1] = s.diffuserWrite[2] = 0;
    for (int i = 0; i < 8; ++i) {
        const double phaseA = kTwoPi * i / 8.0;
        const double phaseB = kTwoPi * (i / 8.0 + 0.5);
        const double stepA = kTwoPi * kRateA[i] / rate;
        const double stepB = kTwoPi * kRateB[i] / rate;
        s.lfoA[0][i] = static_cast<float>(std::sin(phaseA));
        s.lfoA[1][i] = static_cast<float>(std::cos(phaseA));
        s.lfoA[2][i] = static_cast<float>(std::sin(stepA));
        s.lfoA[3][i] = static_cast<float>(std::cos(stepA));
        s.lfoB[0][i] = static_cast<float>(std::sin(phaseB));
        s.lfoB[1][i] = static_cast<float>(std::cos(phaseB));
        s.lfoB[2][i] = static_cast<float>(std::sin(stepB));
        s.lfoB[3][i] = static_cast<float>(std::cos(stepB));
    }
    // The signs depend on nothing but the line; setting them here lets a state that is processed
    // before its first SetupReverb diffuse already.
    SetDiffuserSigns(s);
    s.settled = true;
    SetDiffuserReads(s);
    s.preDelayInt = 0;
    s.preDelayFrac = 0.0f;
}

void SetupReverb(ReverbState& s, const ReverbSettings& settings) {
    if (s.sampleRate < 1) {
        return;  // not initialised
    }
    const double rate = s.sampleRate;
    const double size = Clamp01(settings.size, 0.5f);
    const double decay = Clamp01(settings.decay, 0.5f);
    const double damping = Clamp01(settings.damping, 0.3f);
    const double diffusion = Clamp01(settings.diffusion, 0.7f);
    const double modulation = Clamp01(settings.modulation, 0.5f);
    const double preDelay = std::isfinite(settings.preDelay) ? settings.preDelay : 0.0;
    ReverbParams& t = s.target;

    const double rt60 = decay * 9.7 + 0.3;
    const double base = std::min(15360.0 / (2.0 * rate * 0.001) - 15.0, 135.0) * size + 15.0;

    double d = size * 130.0 + 30.0;
    for (uint32_t k = 0; k < 3; ++k) {
        d = d / 2.0;
        const double total = d * 0.001 * rate;
        for (uint32_t j = 0; j < 8; ++j) {
            const double lo = j * total / 8.0;
            const double hi = (j + 1) * total / 8.0;
            const double f = (Hash(42 + 1000 * k + 137 * j) & 0xffffu) / 65536.0;
            t.diffuserLength[k * 8 + j] = static_cast<float>(std::clamp(lo + (hi - lo) * f, 1.0, 8191.0));
        }
    }
    SetDiffuserSigns(s);

    const double b = base * 0.001 * rate;
    for (uint32_t i = 0; i < 8; ++i) {
        const double jitter = static_cast<double>(Hash(12345 + 997 * i) % 131u) - 65.0;
        t.lineLength[i] = static_cast<float>(std::clamp(std::exp2(i / 8.0) * b + jitter, 64.0, 16320.0));
    }

    t.feedback = static_cast<float>(std::min(std::pow(10.0, -3.0 / (rt60 / (1.5 * base * 0.001))), 0.9995));
    t.loopDamp = static_cast<float>(
        1.0 - std::exp(-kTwoPi * std::max(200.0, 18000.0 * std::exp(-3.5 * damping)) / rate));
    t.inputLowpass = static_cast<float>(
        1.0 - std::exp(-kTwoPi * std::max(3000.0, 16000.0 * std::exp(-1.5 * damping)) / rate));
    t.preDelaySamples = static_cast<float>(std::clamp(rate * preDelay, 0.0, 19199.0));
    t.modDepth = static_cast<float>((size * 0.06 + 0.03 + decay * 0.06) * modulation + 0.005);
    t.diffusionCoef = static_cast<float>(diffusion * 0.55 + 0.45);
    t.outGain = static_cast<float>(
        std::min(5.0, 3.0 / std::max(0.15, std::sqrt((0.7 * size + 0.3) * (0.8 * decay + 0.2)))));
}

void UpdateReverbParams(ReverbState& s) {
    // The lengths and the pre-delay glide sample by sample in ProcessReverb (a glide in 32-sample steps
    // would move the read positions in jumps, which click); here, every 32 samples, the diffusers are
    // checked for having arrived. Once every length is within 0.01 sample of its target the reads
    // become whole-sample. Values whose glide has reached the target are set to it exactly.
    ResumeGlide(s);
    UpdateLengths(s);
    LandGlide(s);

    // Filter states that have decayed below audibility go to exact zero.
    for (float& z : s.damp) {
        Flush(z);
    }
    Flush(s.lowpassL);
    Flush(s.lowpassR);
    Flush(s.dcInL);
    Flush(s.dcInR);
    Flush(s.dcOutL);
    Flush(s.dcOutR);
}

void ProcessReverb(ReverbState& s, const float* inL, const float* inR, float* outL, float* outR, int32_t frames) {
    if (frames < 1 || inL == nullptr || inR == nullptr || outL == nullptr || outR == nullptr) {
        return;
    }
    constexpr float kHadamardScale = 0.35355338f;  // 1 / sqrt(8)
    // Spread of the two inputs over the eight channels: channel 2p takes (1 - a) L + a R, channel
    // 2p + 1 takes (1 - a) R + a L, with a = 0, 0.08, 0.16, 0.24 for the pairs.
    const Lanes spreadOwn = {{1.0f - 0.0f, 1.0f - 0.0f, 1.0f - 0.08f, 1.0f - 0.08f},
                             {1.0f - 0.16f, 1.0f - 0.16f, 1.0f - 0.24f, 1.0f - 0.24f}};
    const Lanes spreadOther = {{0.0f, 0.0f, 0.08f, 0.08f}, {0.16f, 0.16f, 0.24f, 0.24f}};
    const Lanes lineSign = {{1.0f, -1.0f, -1.0f, 1.0f}, {1.0f, -1.0f, -1.0f, 1.0f}};

    // Stage signs times the Hadamard normalisation, converted once per call.
    Lanes diffuserGain[3];
    for (int k = 0; k < 3; ++k) {
        float g[8];
        for (int j = 0; j < 8; ++j) {
            g[j] = static_cast<float>(s.diffuserSign[k][j]) * kHadamardScale;
        }
        diffuserGain[k] = LoadLanes(g);
    }

    // The glide picks up whatever `current` holds. The filter states, oscillators, counters and current
    // gains are held in locals (written back at the end), so the compiler keeps them in registers
    // across the writes into the lines.
    ResumeGlide(s);
    ReverbParams& cur = s.current;
    const ReverbParams& tgt = s.target;
    const double fast = s.smoothFast;
    const double slow = s.smoothSlow;
    bool gliding = !LandGlide(s);
    bool settled = s.settled;
    // The targets stay put during a call.
    double lineTarget[8], diffuserTarget[24];
    std::copy(tgt.lineLength, tgt.lineLength + 8, lineTarget);
    std::copy(tgt.diffuserLength, tgt.diffuserLength + 24, diffuserTarget);

    Lanes lineLength = LoadLanes(cur.lineLength);
    float outGain = cur.outGain;
    float loopDamp = cur.loopDamp;
    float feedback = cur.feedback;
    float diffusionCoef = cur.diffusionCoef;
    float inputLowpass = cur.inputLowpass;
    float modDepth = cur.modDepth;

    Lanes sinA = LoadLanes(s.lfoA[0]), cosA = LoadLanes(s.lfoA[1]);
    const Lanes stepSinA = LoadLanes(s.lfoA[2]), stepCosA = LoadLanes(s.lfoA[3]);
    Lanes sinB = LoadLanes(s.lfoB[0]), cosB = LoadLanes(s.lfoB[1]);
    const Lanes stepSinB = LoadLanes(s.lfoB[2]), stepCosB = LoadLanes(s.lfoB[3]);

    Lanes z1, z2;  // the two damping low-passes of each line
    {
        float first[8], second[8];
        for (int j = 0; j < 8; ++j) {
            first[j] = s.damp[2 * j];
            second[j] = s.damp[2 * j + 1];
        }
        z1 = LoadLanes(first);
        z2 = LoadLanes(second);
    }
    float lowpassL = s.lowpassL, lowpassR = s.lowpassR;
    float dcInL = s.dcInL, dcInR = s.dcInR, dcOutL = s.dcOutL, dcOutR = s.dcOutR;
    uint32_t lineWrite = s.lineWrite;
    uint32_t diffuserWrite[3] = {s.diffuserWrite[0], s.diffuserWrite[1], s.diffuserWrite[2]};
    int32_t preDelayWrite = s.preDelayWrite;
    using LineRing = RingBank<kReverbLineSize, 0>;
    const LineRing lineRing{&s.lines[0][0]};
    // Whole-sample delays of the 24 diffuser lines, four to a vector.
    QuadIndices diffuserDelay[3][2];
    const auto setDiffuserDelays = [&] { std::memcpy(diffuserDelay, s.diffuserInt, sizeof(diffuserDelay)); };
    setDiffuserDelays();

    for (int32_t n = 0; n < frames; ++n) {
        if ((lineWrite & 31u) == 0) {
            UpdateLengths(s);
            gliding = !LandGlide(s);
            settled = s.settled;
            setDiffuserDelays();
            z1 = FlushLanes(z1);
            z2 = FlushLanes(z2);
            Flush(lowpassL);
            Flush(lowpassR);
            Flush(dcInL);
            Flush(dcInR);
            Flush(dcOutL);
            Flush(dcOutR);
        }
        if (gliding) {
            // Gains, filters and depth follow in about 5 ms; lengths and pre-delay more slowly, every
            // sample, so that read positions move smoothly.
            ReverbGlideValues& g = s.glide;
            outGain = cur.outGain = GlideStep(g.outGain, tgt.outGain, fast);
            loopDamp = cur.loopDamp = GlideStep(g.loopDamp, tgt.loopDamp, fast);
            feedback = cur.feedback = GlideStep(g.feedback, tgt.feedback, fast);
            diffusionCoef = cur.diffusionCoef = GlideStep(g.diffusionCoef, tgt.diffusionCoef, fast);
            inputLowpass = cur.inputLowpass = GlideStep(g.inputLowpass, tgt.inputLowpass, fast);
            modDepth = cur.modDepth = GlideStep(g.modDepth, tgt.modDepth, fast);
            cur.preDelaySamples = GlideStep(g.preDelaySamples, tgt.preDelaySamples, slow);
            GlideValues<8>(g.lineLength, lineTarget, cur.lineLength, slow);
            lineLength = LoadLanes(cur.lineLength);
            SetPreDelayRead(s);
        }
        if (!settled) {
            GlideValues<24>(s.glide.diffuserLength, diffuserTarget, cur.diffuserLength, slow);
            SetDiffuserReads(s);
            setDiffuserDelays();
        }

        // Pre-delay.
        float xL = SanitizeInput(inL[n]);
        float xR = SanitizeInput(inR[n]);
        const int32_t write = preDelayWrite;
        s.preDelayL[write] = xL;
        s.preDelayR[write] = xR;
        if (s.preDelayInt >= 1) {
            int32_t read = write - s.preDelayInt;
            if (read < 0) {
                read += kReverbPreDelaySize;
            }
            xL = s.preDelayL[read];
            xR = s.preDelayR[read];
            if (s.preDelayFrac >= 0.001f) {
                const int32_t older = read == 0 ? kReverbPreDelaySize - 1 : read - 1;
                xL += (s.preDelayL[older] - xL) * s.preDelayFrac;
                xR += (s.preDelayR[older] - xR) * s.preDelayFrac;
            }
        }
        preDelayWrite = write + 1 == kReverbPreDelaySize ? 0 : write + 1;

        // Input low-pass, then the spread over eight channels.
        lowpassL += (xL - lowpassL) * inputLowpass;
        lowpassR += (xR - lowpassR) * inputLowpass;
        const Lanes own = {{lowpassL, lowpassR, lowpassL, lowpassR}, {lowpassL, lowpassR, lowpassL, lowpassR}};
        const Lanes other = {{lowpassR, lowpassL, lowpassR, lowpassL}, {lowpassR, lowpassL, lowpassR, lowpassL}};
        const Lanes c = spreadOwn * own + spreadOther * other;

        // Three diffuser stages.
        Lanes e = Diffuse<0>(s, c, diffuserWrite[0]++, diffuserDelay[0], settled, diffuserGain[0]);
        e = Diffuse<1>(s, e, diffuserWrite[1]++, diffuserDelay[1], settled, diffuserGain[1]);
        e = Diffuse<2>(s, e, diffuserWrite[2]++, diffuserDelay[2], settled, diffuserGain[2]);

        // Injection into the feedback network.
        const Lanes u = diffusionCoef * e + (1.0f - diffusionCoef) * c;

        // Oscillators advance by rotation.
        {
            const Lanes sa = sinA;
            sinA = sa * stepCosA + cosA * stepSinA;
            cosA = cosA * stepCosA - sa * stepSinA;
            const Lanes sb = sinB;
            sinB = sb * stepCosB + cosB * stepSinB;
            cosB = cosB * stepCosB - sb * stepSinB;
        }

        // Modulated line reads, between two samples.
        const uint32_t lw = lineWrite;
        Lanes y;
        {
            const Lanes m = lineLength * modDepth;
            const Lanes p = Min(Max(lineLength + m * sinA + 0.75f * m * sinB, 1.0f), 16382.0f);
            const QuadInts wholeLo = __builtin_convertvector(p.lo, QuadInts);
            const QuadInts wholeHi = __builtin_convertvector(p.hi, QuadInts);
            const Lanes fraction = p - Lanes{__builtin_convertvector(wholeLo, Quad), __builtin_convertvector(wholeHi, Quad)};
            const QuadIndices delay[2] = {__builtin_convertvector(wholeLo, QuadIndices),
                                          __builtin_convertvector(wholeHi, QuadIndices)};
            QuadIndices at[2];
            LineRing::Positions(lw, delay, at);
            const Lanes x0 = lineRing.Read(at, 0);
            const Lanes x1 = lineRing.Read(at, 1);
            y = x0 + (x1 - x0) * fraction;
        }

        // Householder reflection with line signs, damping, feedback.
        float sum = 0.0f;
        {
            float v[8];
            StoreLanes(v, y);
            for (int j = 0; j < 8; ++j) {
                sum += v[j];
            }
        }
        const Lanes v = lineSign * (y + -0.25f * sum);
        z1 = z1 + (v - z1) * loopDamp;
        z2 = z2 + (z1 - z2) * loopDamp;
        lineRing.Write(lw, Min(Max(ZeroNaN(z2 * feedback + u), -8.0f), 8.0f));
        lineWrite = lw + 1;
        if ((lineWrite & 1023u) == 0) {
            const Lanes ga = Splat(1.5f) - 0.5f * (sinA * sinA + cosA * cosA);
            sinA = sinA * ga;
            cosA = cosA * ga;
            const Lanes gb = Splat(1.5f) - 0.5f * (sinB * sinB + cosB * cosB);
            sinB = sinB * gb;
            cosB = cosB * gb;
        }

        // Output taps.
        float tapA = 0.0f;
        float tapB = 0.0f;
        {
            float taps[8];
            StoreLanes(taps, 0.07f * e + y);
            for (int j = 0; j < 8; j += 2) {
                tapA += taps[j];
                tapB += taps[j + 1];
            }
        }
        const float g = 0.25f * outGain;
        float wetL = (tapA + 0.18f * tapB) * g;
        float wetR = (tapB + 0.18f * tapA) * g;
        if (!std::isfinite(wetL)) {
            wetL = 0.0f;
        }
        if (!std::isfinite(wetR)) {
            wetR = 0.0f;
        }

        // DC blocker.
        float yl = wetL - dcInL + 0.9995f * dcOutL;
        float yr = wetR - dcInR + 0.9995f * dcOutR;
        if (!std::isfinite(yl)) {
            yl = 0.0f;
        }
        if (!std::isfinite(yr)) {
            yr = 0.0f;
        }
        dcInL = wetL;
        dcInR = wetR;
        dcOutL = yl;
        dcOutR = yr;
        outL[n] = yl;
        outR[n] = yr;
    }

    StoreLanes(s.lfoA[0], sinA);
    StoreLanes(s.lfoA[1], cosA);
    StoreLanes(s.lfoB[0], sinB);
    StoreLanes(s.lfoB[1], cosB);
    {
        float first[8], second[8];
        StoreLanes(first, z1);
        StoreLanes(second, z2);
        for (int j = 0; j < 8; ++j) {
            s.damp[2 * j] = first[j];
            s.damp[2 * j + 1] = second[j];
        }
    }
    s.lowpassL = lowpassL;
    s.lowpassR = lowpassR;
    s.dcInL = dcInL;
    s.dcInR = dcInR;
    s.dcOutL = dcOutL;
    s.dcOutR = dcOutR;
    s.lineWrite = lineWrite;
    for (int k = 0; k < 3; ++k) {
        s.diffuserWrite[k] = diffuserWrite[k];
    }
    s.preDelayWrite = preDelayWrite;
}
