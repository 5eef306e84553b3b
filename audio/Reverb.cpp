#include "audio/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<ReverbState> && std::is_trivially_default_constructible_v<ReverbState>,
              "the reverb state lives in zero-filled memory and is cleared with memset");

namespace {

constexpr uint32_t kLineMask = kReverbLineSize - 1;
constexpr uint32_t kDiffuserMask = kReverbDiffuserSize - 1;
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

// In-place 8-point Hadamard butterfly (unnormalised).
inline void Hadamard8(float a[8]) {
    for (int i = 0; i < 8; i += 2) {
        const float x = a[i];
        const float y = a[i + 1];
        a[i] = x + y;
        a[i + 1] = x - y;
    }
    for (int i = 0; i < 8; i += 4) {
        const float a0 = a[i], a1 = a[i + 1], a2 = a[i + 2], a3 = a[i + 3];
        a[i] = a0 + a2;
        a[i + 1] = a1 + a3;
        a[i + 2] = a0 - a2;
        a[i + 3] = a1 - a3;
    }
    for (int j = 0; j < 4; ++j) {
        const float x = a[j];
        const float y = a[j + 4];
        a[j] = x + y;
        a[j + 4] = x - y;
    }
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
    for (int i = 0; i < 24; ++i) {
        s.diffuserInt[i] = static_cast<int32_t>(s.current.diffuserLength[i]);
        s.diffuserFrac[i] = 0.0f;
    }
    s.preDelayInt = 0;
    s.preDelayFrac = 0.0f;
    s.settled = true;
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
    // become whole-sample.
    const ReverbParams& c = s.current;
    const ReverbParams& t = s.target;
    bool settled = true;
    for (int i = 0; i < 24; ++i) {
        if (std::fabs(t.diffuserLength[i] - c.diffuserLength[i]) > 0.01f) {
            settled = false;
        }
    }
    s.settled = settled;
    for (int i = 0; i < 24; ++i) {
        if (settled) {
            s.current.diffuserLength[i] = t.diffuserLength[i];  // arrived: read exactly at the target
        }
        const float length = std::clamp(c.diffuserLength[i], 1.0f, 8191.0f);
        s.diffuserInt[i] = static_cast<int32_t>(length);
        s.diffuserFrac[i] = settled ? 0.0f : length - static_cast<float>(s.diffuserInt[i]);
    }
    const float pre = std::clamp(c.preDelaySamples, 0.0f, 19199.0f);
    s.preDelayInt = static_cast<int32_t>(pre);
    s.preDelayFrac = pre - static_cast<float>(s.preDelayInt);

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
    constexpr float kSpread[4] = {0.0f, 0.08f, 0.16f, 0.24f};
    constexpr float kHadamardScale = 0.35355338f;  // 1 / sqrt(8)
    constexpr float kLineSign[8] = {1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f};

    // Stage signs times the Hadamard normalisation, converted once per call.
    float diffuserGain[3][8];
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 8; ++j) {
            diffuserGain[k][j] = static_cast<float>(s.diffuserSign[k][j]) * kHadamardScale;
        }
    }

    ReverbParams& cur = s.current;
    const ReverbParams& tgt = s.target;
    const float fast = s.smoothFast;
    const float slow = s.smoothSlow;

    for (int32_t n = 0; n < frames; ++n) {
        if ((s.lineWrite & 31u) == 0) {
            UpdateReverbParams(s);
        }
        cur.outGain += (tgt.outGain - cur.outGain) * fast;
        cur.loopDamp += (tgt.loopDamp - cur.loopDamp) * fast;
        cur.feedback += (tgt.feedback - cur.feedback) * fast;
        cur.diffusionCoef += (tgt.diffusionCoef - cur.diffusionCoef) * fast;
        cur.inputLowpass += (tgt.inputLowpass - cur.inputLowpass) * fast;
        cur.modDepth += (tgt.modDepth - cur.modDepth) * fast;

        // Lengths and pre-delay glide more slowly, every sample, so that read positions move smoothly.
        cur.preDelaySamples += (tgt.preDelaySamples - cur.preDelaySamples) * slow;
        for (int j = 0; j < 8; ++j) {
            cur.lineLength[j] += (tgt.lineLength[j] - cur.lineLength[j]) * slow;
        }
        {
            const float pre = std::clamp(cur.preDelaySamples, 0.0f, 19199.0f);
            s.preDelayInt = static_cast<int32_t>(pre);
            s.preDelayFrac = pre - static_cast<float>(s.preDelayInt);
        }
        if (!s.settled) {
            for (int i = 0; i < 24; ++i) {
                cur.diffuserLength[i] += (tgt.diffuserLength[i] - cur.diffuserLength[i]) * slow;
                const float length = std::clamp(cur.diffuserLength[i], 1.0f, 8191.0f);
                s.diffuserInt[i] = static_cast<int32_t>(length);
                s.diffuserFrac[i] = length - static_cast<float>(s.diffuserInt[i]);
            }
        }

        // Pre-delay.
        float xL = SanitizeInput(inL[n]);
        float xR = SanitizeInput(inR[n]);
        const int32_t write = s.preDelayWrite;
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
        s.preDelayWrite = write + 1 == kReverbPreDelaySize ? 0 : write + 1;

        // Input low-pass.
        s.lowpassL += (xL - s.lowpassL) * cur.inputLowpass;
        s.lowpassR += (xR - s.lowpassR) * cur.inputLowpass;
        const float L = s.lowpassL;
        const float R = s.lowpassR;

        // Spread over eight channels.
        float c[8];
        for (int p = 0; p < 4; ++p) {
            const float a = kSpread[p];
            c[2 * p] = (1.0f - a) * L + a * R;
            c[2 * p + 1] = (1.0f - a) * R + a * L;
        }

        // Three diffuser stages.
        float e[8];
        std::memcpy(e, c, sizeof(e));
        for (int k = 0; k < 3; ++k) {
            const uint32_t w = s.diffuserWrite[k];
            const int32_t* lengths = s.diffuserInt + 8 * k;
            float r[8];
            if (s.settled) {
                for (int j = 0; j < 8; ++j) {
                    float* line = s.diffusers[k][j];
                    line[w & kDiffuserMask] = e[j];
                    r[j] = line[(w - static_cast<uint32_t>(lengths[j])) & kDiffuserMask];
                }
            } else {
                const float* fracs = s.diffuserFrac + 8 * k;
                for (int j = 0; j < 8; ++j) {
                    float* line = s.diffusers[k][j];
                    line[w & kDiffuserMask] = e[j];
                    const uint32_t at = w - static_cast<uint32_t>(lengths[j]);
                    const float x0 = line[at & kDiffuserMask];
                    const float x1 = line[(at - 1) & kDiffuserMask];
                    r[j] = x0 + (x1 - x0) * fracs[j];
                }
            }
            s.diffuserWrite[k] = w + 1;
            Hadamard8(r);
            for (int j = 0; j < 8; ++j) {
                e[j] = r[j] * diffuserGain[k][j];
            }
        }

        // Injection into the feedback network.
        const float dc = cur.diffusionCoef;
        float u[8];
        for (int j = 0; j < 8; ++j) {
            u[j] = dc * e[j] + (1.0f - dc) * c[j];
        }

        // Oscillators advance by rotation.
        for (int j = 0; j < 8; ++j) {
            const float sa = s.lfoA[0][j], ca = s.lfoA[1][j];
            s.lfoA[0][j] = sa * s.lfoA[3][j] + ca * s.lfoA[2][j];
            s.lfoA[1][j] = ca * s.lfoA[3][j] - sa * s.lfoA[2][j];
            const float sb = s.lfoB[0][j], cb = s.lfoB[1][j];
            s.lfoB[0][j] = sb * s.lfoB[3][j] + cb * s.lfoB[2][j];
            s.lfoB[1][j] = cb * s.lfoB[3][j] - sb * s.lfoB[2][j];
        }

        // Modulated line reads.
        const uint32_t lw = s.lineWrite;
        float y[8];
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float l0 = cur.lineLength[j];
            const float m = l0 * cur.modDepth;
            const float p = std::clamp(l0 + m * s.lfoA[0][j] + 0.75f * m * s.lfoB[0][j], 1.0f, 16382.0f);
            const auto ip = static_cast<uint32_t>(p);
            const float fr = p - static_cast<float>(ip);
            const float* line = s.lines[j];
            const uint32_t at = lw - ip;
            const float x0 = line[at & kLineMask];
            const float x1 = line[(at - 1) & kLineMask];
            y[j] = x0 + (x1 - x0) * fr;
            sum += y[j];
        }

        // Householder reflection with line signs, damping, feedback.
        const float hs = -0.25f * sum;
        const float damp = cur.loopDamp;
        const float fb = cur.feedback;
        for (int j = 0; j < 8; ++j) {
            const float v = kLineSign[j] * (y[j] + hs);
            float& z1 = s.damp[2 * j];
            float& z2 = s.damp[2 * j + 1];
            z1 += (v - z1) * damp;
            z2 += (z1 - z2) * damp;
            float in = std::clamp(z2 * fb + u[j], -8.0f, 8.0f);
            if (!std::isfinite(in)) {
                in = 0.0f;
            }
            s.lines[j][lw & kLineMask] = in;
        }
        s.lineWrite = lw + 1;
        if ((s.lineWrite & 1023u) == 0) {
            for (int j = 0; j < 8; ++j) {
                const float ga = 1.5f - 0.5f * (s.lfoA[0][j] * s.lfoA[0][j] + s.lfoA[1][j] * s.lfoA[1][j]);
                s.lfoA[0][j] *= ga;
                s.lfoA[1][j] *= ga;
                const float gb = 1.5f - 0.5f * (s.lfoB[0][j] * s.lfoB[0][j] + s.lfoB[1][j] * s.lfoB[1][j]);
                s.lfoB[0][j] *= gb;
                s.lfoB[1][j] *= gb;
            }
        }

        // Output taps.
        float tapA = 0.0f;
        float tapB = 0.0f;
        for (int j = 0; j < 8; j += 2) {
            tapA += 0.07f * e[j] + y[j];
            tapB += 0.07f * e[j + 1] + y[j + 1];
        }
        const float g = 0.25f * cur.outGain;
        float wetL = (tapA + 0.18f * tapB) * g;
        float wetR = (tapB + 0.18f * tapA) * g;
        if (!std::isfinite(wetL)) {
            wetL = 0.0f;
        }
        if (!std::isfinite(wetR)) {
            wetR = 0.0f;
        }

        // DC blocker.
        float yl = wetL - s.dcInL + 0.9995f * s.dcOutL;
        float yr = wetR - s.dcInR + 0.9995f * s.dcOutR;
        if (!std::isfinite(yl)) {
            yl = 0.0f;
        }
        if (!std::isfinite(yr)) {
            yr = 0.0f;
        }
        s.dcInL = wetL;
        s.dcInR = wetR;
        s.dcOutL = yl;
        s.dcOutR = yr;
        outL[n] = yl;
        outR[n] = yr;
    }
}
