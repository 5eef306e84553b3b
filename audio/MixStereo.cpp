#include "audio/MixStereo.h"

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/Binaural.h"
#include "audio/MixBlock.h"

namespace {

constexpr float kQuarterPi = 0.78539816f;
constexpr float kHalfPi = 1.57079633f;
constexpr int32_t kLockTries = 4096;  // further tries after the first, with no pause in between
constexpr int32_t kWalkAhead = 16;   // blocks between the one mixed and the one whose fields are fetched

// NaN → 0. Two selects without branches, so that loops over it vectorise.
inline float ClampUnit(float value)
{
    const float low = value > 0.0f ? value : 0.0f;
    return low < 1.0f ? low : 1.0f;
}

// Pan angle of a position -1 (right) .. 1 (left); NaN sits in the centre.
float PanAngle(float position)
{
    float p = position;
    if (!(p == p)) p = 0.0f;
    p = std::clamp(p, -1.0f, 1.0f);
    return (1.0f - p) * kQuarterPi;
}

// The gain curves of one block, prepared once per buffer.
struct BlockCurves {
    const float* event = nullptr;  // event curve or intensity curve
    float eventScale = 0.0f;       // position scale of u (count - 1 or 255), per second of local time
    int32_t eventLast = 0;         // last usable segment
    bool eventIsCurve = false;     // the event curve (scaled, clamped and maybe lifted), not intGain
    float curveScale = 1.0f;
    bool curveFullRange = false;
    const float* fill = nullptr;
    float invSpan = 0.0f;
    const float* decon = nullptr;
    float deconScale = 0.0f;
    bool any = false;
};

BlockCurves PrepareCurves(const RenderBlock& block, bool deconflictionOff)
{
    BlockCurves curves;
    if (!(block.duration > 0.0f)) return curves;
    const float invD = 1.0f / block.duration;
    const int32_t count = std::min<int32_t>(block.eventCurveCount, static_cast<int32_t>(EventCurveData().size()));
    if (block.eventCurve && count >= 2) {
        curves.event = block.eventCurve->data();
        curves.eventScale = invD * static_cast<float>(count - 1);
        curves.eventLast = std::max(count - 2, 0);
        curves.eventIsCurve = true;
        curves.curveScale = block.eventCurveScale;
        curves.curveFullRange = block.eventCurveFullRange;
    } else if (block.hasIntGain) {
        curves.event = block.shapes->intGain.data();
        curves.eventScale = invD * 255.0f;
        curves.eventLast = 254;
    }
    if (block.hasFillGain) {
        const float span = block.fillGainLength > 0.0f ? block.fillGainLength : block.duration;
        curves.fill = block.shapes->fillGain.data();
        curves.invSpan = 1.0f / span;
    }
    if (block.hasDeconGain && !deconflictionOff) {
        curves.decon = block.shapes->deconGain.data();
        curves.deconScale = invD * 31.0f;
    }
    curves.any = curves.event || curves.fill || curves.decon;
    return curves;
}

// Positions below -1e9 or above 1e9 cannot occur for a block overlapping the buffer, but a broken
// duration could produce them; keep the integer conversion defined.
float BoundPosition(float u) { return u > -1.0e9f ? (u < 1.0e9f ? u : 1.0e9f) : -1.0e9f; }

inline float CurvesGain(const BlockCurves& curves, float tau)
{
    float gain = 1.0f;
    if (curves.event) {
        const float u = BoundPosition(tau * curves.eventScale);
        float v = CurveAt(curves.event, u, curves.eventLast);
        if (curves.eventIsCurve) {
            v = ClampUnit(v * curves.curveScale);
            if (!curves.curveFullRange) v = 0.3f + 0.7f * v;
        }
        gain = v;
    }
    if (curves.fill) {
        const float u = BoundPosition(std::min(tau * curves.invSpan, 1.0f) * 127.0f);
        gain *= CurveAt(curves.fill, u, 126);
    }
    if (curves.decon) {
        const float u = BoundPosition(tau * curves.deconScale);
        gain *= CurveAt(curves.decon, u, 30);
    }
    return gain;
}

// Running peak of |sample| of both sides, as MixPeakBits keeps them.
struct GroupPeak {
    uint32_t left = 0;
    uint32_t right = 0;
    GroupPeak(float l, float r) : left(MixPeakBits(l)), right(MixPeakBits(r)) {}
    void Raise(float l, float r)
    {
        left = std::max(left, MixPeakBits(l));
        right = std::max(right, MixPeakBits(r));
    }
    float Left() const { return MixPeakValue(left); }
    float Right() const { return MixPeakValue(right); }
};

// The inner loops of one block over `frames` frames: src[j] and src[j + 1] with a fixed fraction.
void MixRunMono(const float* __restrict src, const float* __restrict gains, float f, float ll, float lr, float send,
                float* __restrict outL, float* __restrict outR, float* __restrict sendL, float* __restrict sendR,
                int32_t frames, GroupPeak& peak)
{
    uint32_t peakLeft = peak.left;
    uint32_t peakRight = peak.right;
    const float g = 1.0f - f;
    for (int32_t j = 0; j < frames; ++j) {
        const float value = (f * src[j + 1] + g * src[j]) * gains[j];
        const float oL = value * ll;
        const float oR = value * lr;
        outL[j] += oL;
        outR[j] += oR;
        sendL[j] += oL * send;
        sendR[j] += oR * send;
        peakLeft = std::max(peakLeft, MixPeakBits(oL));
        peakRight = std::max(peakRight, MixPeakBits(oR));
    }
    peak.left = peakLeft;
    peak.right = peakRight;
}

void MixRunStereo(const float* __restrict srcL, const float* __restrict srcR, const float* __restrict gains, float f,
                  float ll, float lr, float rl, float rr, float send, float* __restrict outL, float* __restrict outR,
                  float* __restrict sendL, float* __restrict sendR, int32_t frames, GroupPeak& peak)
{
    uint32_t peakLeft = peak.left;
    uint32_t peakRight = peak.right;
    const float g = 1.0f - f;
    for (int32_t j = 0; j < frames; ++j) {
        const float valueL = (f * srcL[j + 1] + g * srcL[j]) * gains[j];
        const float valueR = (f * srcR[j + 1] + g * srcR[j]) * gains[j];
        const float oL = valueL * ll + valueR * rl;
        const float oR = valueL * lr + valueR * rr;
        outL[j] += oL;
        outR[j] += oR;
        sendL[j] += oL * send;
        sendR[j] += oR * send;
        peakLeft = std::max(peakLeft, MixPeakBits(oL));
        peakRight = std::max(peakRight, MixPeakBits(oR));
    }
    peak.left = peakLeft;
    peak.right = peakRight;
}

// Local time of frame j of a block, as every per-frame rule computes it.
inline float FrameTime(float tau0, float invRate, int32_t j) { return tau0 + static_cast<float>(j) * invRate; }

// The first frame in [j, j1) for which `reached(frame)` holds (j1 when none does), for a test that
// once true stays true for later frames. Starts from an estimate and corrects it with the exact
// per-frame test, so the split lands where a frame-by-frame search would put it.
template <typename Reached>
int32_t FirstFrameReaching(int32_t j, int32_t j1, double estimate, Reached reached)
{
    if (j >= j1 || reached(j)) return j;
    // A NaN estimate starts next to j: the corrections then step forward, never back over the run.
    int32_t end = j + 1;
    if (estimate >= static_cast<double>(j1)) {
        end = j1;
    } else if (estimate > static_cast<double>(j + 1)) {
        end = static_cast<int32_t>(estimate);
    }
    while (end > j + 1 && reached(end - 1)) --end;
    while (end < j1 && !reached(end)) ++end;
    return end;
}

// How a curve's interpolated value v becomes a gain: v itself, or lift + range × clamp(v × scale, 0, 1)
// (the event curve).
struct CurveMapping {
    bool clamp = false;
    float scale = 1.0f;
    float lift = 0.0f;
    float range = 1.0f;
};

// One curve over frames [j0, j1) of a block, multiplied into `gains`: the same values as CurveAt at
// u = min(tau × scale, uMax). Within one segment the value is linear in the frame, so the frames are
// taken segment by segment, and each run is a plain loop without searching per frame. The clamp of the
// event curve is decided per run: a run that stays between its two points inside 0..1 needs none.
void ApplyCurve(const float* points, float scale, float uMax, int32_t lastSegment, const CurveMapping& mapping,
                float* gains, int32_t j0, int32_t j1, float tau0, float invRate)
{
    const auto position = [=](int32_t j) { return std::min(FrameTime(tau0, invRate, j) * scale, uMax); };
    // Frames per unit of u, for the estimate of where a segment ends.
    const double framesPerUnit = 1.0 / (static_cast<double>(scale) * static_cast<double>(invRate));
    int32_t j = j0;
    while (j < j1) {
        const float u = position(j);
        const int32_t segment = std::clamp(static_cast<int32_t>(BoundPosition(u)), 0, lastSegment);
        int32_t end = j1;
        if (segment < lastSegment) {
            const float next = static_cast<float>(segment + 1);
            const double estimate = static_cast<double>(j) + (static_cast<double>(next) - u) * framesPerUnit;
            end = std::max(FirstFrameReaching(j, j1, estimate, [&](int32_t k) { return !(position(k) < next); }),
                           j + 1);
        }
        const float a = points[segment];
        const float slope = points[segment + 1] - a;
        const float base = static_cast<float>(segment);
        if (!mapping.clamp) {
            for (int32_t k = j; k < end; ++k) gains[k] *= a + slope * (position(k) - base);
            j = end;
            continue;
        }
        const float lift = mapping.lift;
        const float range = mapping.range;
        const float vScale = mapping.scale;
        const float first = a * vScale;
        const float second = (a + slope) * vScale;
        const float lowest = std::min(first, second);
        const float highest = std::max(first, second);
        const bool inside = position(j) >= base && position(end - 1) <= base + 1.0f && lowest >= 0.0f &&
                            highest <= 1.0f;
        if (inside) {
            for (int32_t k = j; k < end; ++k) gains[k] *= lift + range * ((a + slope * (position(k) - base)) * vScale);
        } else {
            for (int32_t k = j; k < end; ++k) {
                gains[k] *= lift + range * ClampUnit((a + slope * (position(k) - base)) * vScale);
            }
        }
        j = end;
    }
}

void ApplyCurves(const BlockCurves& curves, float* gains, int32_t j0, int32_t j1, float tau0, float invRate)
{
    constexpr float kNoLimit = 1.0e9f;
    const CurveMapping plain;
    if (curves.event) {
        CurveMapping mapping;
        if (curves.eventIsCurve) {
            // Full range: lift 0 and range 1 give the clamped value itself.
            mapping.clamp = true;
            mapping.scale = curves.curveScale;
            mapping.lift = curves.curveFullRange ? 0.0f : 0.3f;
            mapping.range = curves.curveFullRange ? 1.0f : 0.7f;
        }
        ApplyCurve(curves.event, curves.eventScale, kNoLimit, curves.eventLast, mapping, gains, j0, j1, tau0, invRate);
    }
    if (curves.fill) ApplyCurve(curves.fill, curves.invSpan * 127.0f, 127.0f, 126, plain, gains, j0, j1, tau0, invRate);
    if (curves.decon) ApplyCurve(curves.decon, curves.deconScale, kNoLimit, 30, plain, gains, j0, j1, tau0, invRate);
}

// Moves a ramp gain toward its target by at most `step` per frame and applies it.
void ApplyRamp(float& gain, float target, float step, float* left, float* right, int32_t frames)
{
    float g = gain;
    for (int32_t i = 0; i < frames; ++i) {
        g = RampStep(g, target, step);
        left[i] *= g;
        right[i] *= g;
    }
    gain = g;
}

// The preview clip: adds `gain` × its samples while it has frames left. No lock; the clip is immutable
// once published and this call holds its own reference for the buffer.
void AddPreview(AudioEngine& engine, float* left, float* right, int32_t frames, int32_t rate, float gain)
{
    const std::shared_ptr<PreviewClip> clip = engine.preview.load(std::memory_order_acquire);
    if (!clip || clip->previewSamples.empty() || clip->previewRate < 1) return;
    const std::vector<float>& samples = clip->previewSamples;
    const double ratio = static_cast<double>(clip->previewRate) / rate;
    const int64_t length = static_cast<int64_t>(samples.size());
    int32_t pos = clip->previewPos.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < frames && pos < clip->previewEnd; ++i) {
        const int64_t index = static_cast<int64_t>(pos * ratio);
        if (index < 0 || index >= length) break;
        const float value = gain * samples[static_cast<size_t>(index)];
        left[i] += value;
        right[i] += value;
        ++pos;
    }
    clip->previewPos.store(pos, std::memory_order_relaxed);
}

// Silence when either mute is set; otherwise the sum held to full scale.
void FinishOutput(const AudioEngine& engine, float* left, float* right, int32_t frames)
{
    if (engine.masterMuted.load(std::memory_order_relaxed) || engine.outputMuted.load(std::memory_order_relaxed)) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    for (int32_t i = 0; i < frames; ++i) {
        left[i] = std::clamp(left[i], -1.0f, 1.0f);
        right[i] = std::clamp(right[i], -1.0f, 1.0f);
    }
}

void AddReferenceAudio(float* left, float* right, int32_t frames, int64_t playhead, int32_t rate)
{
    const ReferenceAudioFn hook = ReferenceAudioHook.load(std::memory_order_acquire);
    if (hook) hook(left, right, frames, static_cast<double>(playhead) / rate, rate);
}

// What one piece of the mix leaves on the meters; `mixed` is false when the meters were not touched.
struct PieceMeters {
    bool mixed = false;
    float peakL = 0.0f;
    float peakR = 0.0f;
    std::array<float, 3> groupL = {};
    std::array<float, 3> groupR = {};
    float gainReduction = 0.0f;
};

// The block mix of one piece, with the mutex held (steps after the lock).
void MixBlocksLocked(AudioEngine& engine, float* left, float* right, int32_t n, int32_t rate, bool playing,
                     PieceMeters& meters)
{
    // A seek asked for a silent reverb: served here, on the thread that owns the state.
    if (engine.reverbClearRequested.exchange(false, std::memory_order_acq_rel)) ClearReverb(engine.reverbState);

    const int64_t ph = engine.playhead.load();
    const float rateF = static_cast<float>(rate);

    LiveMixSpan span;
    BeginLiveMixSpan(engine, ph, n, rate, span);
    const bool deconOff = span.deconOff;
    const bool deconRequested = engine.deconflictionOffRequested.load(std::memory_order_relaxed);
    const float amount = ClampUnit(engine.spatialAmount.load(std::memory_order_relaxed));
    std::array<float, 3> peakL = {};
    std::array<float, 3> peakR = {};

    float* sendL = engine.sendL.data();
    float* sendR = engine.sendR.data();
    std::fill(sendL, sendL + n, 0.0f);
    std::fill(sendR, sendR + n, 0.0f);

    std::array<float, kMixChunkFrames> gainWork;  // per-frame gain of the block being mixed
    const int32_t blockTotal = static_cast<int32_t>(engine.blocks.size());
    for (int32_t b = 0; b < blockTotal; ++b) {
        const RenderBlock& block = engine.blocks[b];
        // The walk asks for the times it tests a few blocks ahead, so that the cache misses of a long
        // list overlap instead of following one another.
        if (b + kWalkAhead < blockTotal) {
            const RenderBlock& ahead = engine.blocks[b + kWalkAhead];
            __builtin_prefetch(&ahead.start);
        }
        // Most blocks of a long timeline lie outside the buffer's span: they are passed over on the
        // block's own fields (the test PrepareBlockRun makes) before the samples' length, which lives in
        // an allocation of its own, is read.
        const float blockStart = deconOff ? block.originalStart : block.start;
        if (!(blockStart < span.t1 && span.t0 < blockStart + block.duration)) continue;
        BlockRun blockRun;
        float* gains = gainWork.data();
        if (!PrepareBlockRun(engine, span, b, BlockSampleCount(block.samplesL), gains, blockRun)) continue;
        const int32_t g = blockRun.group;
        const bool stereo = blockRun.stereo;
        const float S = blockRun.send;
        float ll = 0.0f, lr = 0.0f, rl = 0.0f, rr = 0.0f;
        PanGains(block.azimuth, block.width, stereo, amount, ll, lr, rl, rr);
        const int32_t i0 = blockRun.i0;
        const int32_t ja = blockRun.ja;
        const int32_t jb = blockRun.jb;
        const double qStart = blockRun.qStart;
        const int32_t readable = blockRun.readable;

        // Source reading: the position advances by exactly one sample per frame, so the fraction stays
        // that of the first frame at or after the block start; a frame just before the start (q in -1..0)
        // reads sample 0 with its negative fraction.
        const float* srcL = block.samplesL.data();
        const float* srcR = stereo ? block.samplesR.data() : nullptr;
        const int32_t last = readable - 1;
        float* outLeft = left + i0;
        float* outRight = right + i0;
        float* outSendL = sendL + i0;
        float* outSendR = sendR + i0;
        GroupPeak peak{peakL[g], peakR[g]};
        auto frameAt = [&](int32_t j, int32_t k, float f) {
            const int32_t k1 = std::min(k + 1, last);
            const float valueL = (f * srcL[k1] + (1.0f - f) * srcL[k]) * gains[j];
            float oL = valueL * ll;
            float oR = valueL * lr;
            if (srcR) {
                const float valueR = (f * srcR[k1] + (1.0f - f) * srcR[k]) * gains[j];
                oL += valueR * rl;
                oR += valueR * rr;
            }
            outLeft[j] += oL;
            outRight[j] += oR;
            outSendL[j] += oL * S;
            outSendR[j] += oR * S;
            peak.Raise(oL, oR);
        };
        int32_t j = ja;
        while (j < jb && qStart + j < 0.0) {  // at most one frame
            const double q = qStart + j;
            frameAt(j, 0, static_cast<float>(q));
            ++j;
        }
        if (j < jb) {
            const double qFirst = qStart + j;
            const int32_t kFirst = static_cast<int32_t>(qFirst);
            const float f = static_cast<float>(qFirst - kFirst);
            const int32_t kOffset = kFirst - j;  // k = j + kOffset
            // The run where k + 1 stays inside the samples, then the last frame with k + 1 held.
            const int32_t jFast = std::min(jb, last - kOffset);
            const int32_t run = std::max(jFast - j, 0);
            if (srcR) {
                MixRunStereo(srcL + kFirst, srcR + kFirst, gains + j, f, ll, lr, rl, rr, S, outLeft + j, outRight + j,
                             outSendL + j, outSendR + j, run, peak);
            } else {
                MixRunMono(srcL + kFirst, gains + j, f, ll, lr, S, outLeft + j, outRight + j, outSendL + j,
                           outSendR + j, run, peak);
            }
            for (j = std::max(j, jFast); j < jb; ++j) frameAt(j, j + kOffset, f);
        }
        peakL[g] = peak.Left();
        peakR[g] = peak.Right();
    }

    // Master gain; the sends were taken before it and the reverb return gets it below.
    const float master = engine.masterGain.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < n; ++i) {
        left[i] *= master;
        right[i] *= master;
    }
    AddReverbReturn(engine, sendL, sendR, master, left, right, n);

    // Start and stop ramp, then the fade around a deconfliction switch.
    const float step = 1.0f / std::max(0.006f * rateF, 1.0f);
    ApplyRamp(engine.transportGain, playing ? 1.0f : 0.0f, step, left, right, n);
    ApplyRamp(engine.switchGain, deconRequested == deconOff ? 1.0f : 0.0f, step, left, right, n);
    if (engine.switchGain <= 0.0f && deconRequested != deconOff) {
        engine.deconflictionOff.store(deconRequested, std::memory_order_relaxed);
    }

    // The preview clip plays on top of the mix, at the master gain, unaffected by the transport ramp.
    AddPreview(engine, left, right, n, rate, master);

    const float monitor = engine.monitorGain.load(std::memory_order_relaxed);
    if (monitor != 1.0f) {
        for (int32_t i = 0; i < n; ++i) {
            left[i] *= monitor;
            right[i] *= monitor;
        }
    }

    // Limiter and soft clip. One bad sample must not silence the output for good.
    float env = std::isfinite(engine.limiterEnv) ? engine.limiterEnv : 0.0f;
    const float attack = engine.limiterAttack;
    const float release = engine.limiterRelease;
    const float ceiling = engine.limiterCeiling;
    float smallestGain = 1.0f;
    float outPeakL = 0.0f;
    float outPeakR = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        float l = std::isfinite(left[i]) ? left[i] : 0.0f;
        float r = std::isfinite(right[i]) ? right[i] : 0.0f;
        const float x = std::max(std::fabs(l), std::fabs(r));
        env += (x - env) * (x > env ? attack : release);
        if (env < 1e-15f) env = 0.0f;
        const float gain = env > ceiling ? ceiling / env : 1.0f;
        smallestGain = std::min(smallestGain, gain);
        l = SoftClipSample(l * gain);
        r = SoftClipSample(r * gain);
        left[i] = l;
        right[i] = r;
        outPeakL = std::max(outPeakL, std::fabs(l));
        outPeakR = std::max(outPeakR, std::fabs(r));
    }
    engine.limiterEnv = std::isfinite(env) ? env : 0.0f;

    const bool muted = engine.masterMuted.load(std::memory_order_relaxed) ||
                       engine.outputMuted.load(std::memory_order_relaxed);
    meters.mixed = true;
    meters.gainReduction = 1.0f - smallestGain;
    meters.peakL = muted ? 0.0f : outPeakL;
    meters.peakR = muted ? 0.0f : outPeakR;
    meters.groupL = peakL;
    meters.groupR = peakR;

    // The video's reference audio joins before the mutes, so they silence it too.
    AddReferenceAudio(left, right, n, ph, rate);
    FinishOutput(engine, left, right, n);

    // Advance from the position read at the start; a seek that landed meanwhile stays.
    int64_t expected = ph;
    engine.playhead.compare_exchange_strong(expected, ph + n);
}

// One piece of at most kMixChunkFrames frames.
void MixPiece(AudioEngine& engine, float* left, float* right, int32_t n, int32_t rate, PieceMeters& meters)
{
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);

    const bool playing = engine.playing.load();
    const bool mixBlocks = MixesBlocks(engine, playing);

    if (mixBlocks) {
        engine.buffersMixed.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(engine.mutex, std::try_to_lock);
        for (int32_t tries = 0; !lock.owns_lock() && tries < kLockTries; ++tries) lock.try_lock();
        if (!lock.owns_lock()) {
            // Given up: only the preview clip, nothing else of the engine changes.
            engine.dropouts.fetch_add(1, std::memory_order_relaxed);
            AddPreview(engine, left, right, n, rate, engine.masterGain.load(std::memory_order_relaxed));
            FinishOutput(engine, left, right, n);
            return;
        }
        MixBlocksLocked(engine, left, right, n, rate, playing, meters);
        return;
    }

    // Not mixing blocks: the preview, and while playing the reference audio moves the play position.
    AddPreview(engine, left, right, n, rate, engine.masterGain.load(std::memory_order_relaxed));
    meters.mixed = true;
    const ReferenceAudioFn hook = ReferenceAudioHook.load(std::memory_order_acquire);
    if (playing && hook) {
        const int64_t ph = engine.playhead.load();
        hook(left, right, n, static_cast<double>(ph) / rate, rate);
        int64_t expected = ph;
        engine.playhead.compare_exchange_strong(expected, ph + n);
    }
    FinishOutput(engine, left, right, n);
}

}  // namespace

int32_t BlockSampleCount(const std::vector<float>& samples)
{
    return static_cast<int32_t>(std::min<size_t>(samples.size(), INT32_MAX));
}

int32_t BlockSampleCount(const SampleBuffer& samples)
{
    return static_cast<int32_t>(std::min<size_t>(samples.size(), INT32_MAX));
}

bool MixesBlocks(AudioEngine& engine, bool playing)
{
    if (playing || engine.transportGain > 0.0001f) {
        if (engine.blocksReady.load(std::memory_order_acquire)) return true;
        if (!playing) engine.transportGain = 0.0f;
    } else {
        engine.transportGain = 0.0f;
    }
    return false;
}

void AddReverbReturn(AudioEngine& engine, float* sendL, float* sendR, float master, float* left, float* right,
                     int32_t n)
{
    if (!engine.reverb.enabled || n <= 0) return;
    // A non-finite send would circulate in the feedback network for good: it never enters.
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(sendL[i])) sendL[i] = 0.0f;
        if (!std::isfinite(sendR[i])) sendR[i] = 0.0f;
    }
    const ReverbSettings settings = engine.reverb;
    SetupReverb(engine.reverbState, settings);
    ProcessReverb(engine.reverbState, sendL, sendR, engine.wetL.data(), engine.wetR.data(), n);
    const float* wetL = engine.wetL.data();
    const float* wetR = engine.wetR.data();
    bool wetFinite = true;
    for (int32_t i = 0; i < n; ++i) {
        wetFinite = wetFinite && std::isfinite(wetL[i]) && std::isfinite(wetR[i]);
        left[i] += wetL[i] * master;
        right[i] += wetR[i] * master;
    }
    if (!wetFinite) ClearReverb(engine.reverbState);  // rare: start again from silence
}

void BeginLiveMixSpan(const AudioEngine& engine, int64_t ph, int32_t n, int32_t rate, LiveMixSpan& span)
{
    span.ph = ph;
    span.n = n;
    span.rate = rate;
    span.rateF = static_cast<float>(rate);
    span.invRate = 1.0f / span.rateF;
    span.invRateD = 1.0 / rate;
    span.t0 = static_cast<float>(static_cast<double>(ph) * span.invRateD);
    span.t1 = static_cast<float>(static_cast<double>(ph + n) * span.invRateD);
    span.solo = engine.soloBlock.load(std::memory_order_relaxed);
    span.deconOff = engine.deconflictionOff.load(std::memory_order_relaxed);
    span.anySolo = false;
    for (int32_t g = 0; g < 3; ++g) {
        span.groupMute[g] = engine.groupMute[g].load(std::memory_order_relaxed);
        span.groupSolo[g] = engine.groupSolo[g].load(std::memory_order_relaxed);
        span.groupGain[g] = engine.groupGain[g].load(std::memory_order_relaxed);
        span.groupSend[g] = engine.reverb.sends[g];
        span.anySolo = span.anySolo || span.groupSolo[g];
    }
}

bool PrepareBlockRun(const AudioEngine& engine, const LiveMixSpan& span, int32_t b, int32_t available, float* gains,
                     BlockRun& run)
{
    const RenderBlock& block = engine.blocks[static_cast<size_t>(b)];
    if (span.solo >= 0 && span.solo != b) return false;
    if (block.muted && span.solo < 0) return false;
    if (block.dirty) return false;
    const float s = span.deconOff ? block.originalStart : block.start;
    const float d = block.duration;
    const float e = s + d;
    if (!(s < span.t1 && span.t0 < e)) return false;

    const int32_t g = block.group < 0 ? 0 : (block.group > 2 ? 2 : block.group);
    if (span.anySolo && !span.groupSolo[g]) return false;
    if (span.groupMute[g]) return false;

    const int32_t readable = std::min(available, block.sampleCount);
    if (readable < 1) return false;

    const BlockFades fades = ComputeBlockFades(block, DefaultBlockFadeIn(engine, b), DefaultBlockFadeOut(engine, b));
    const float G = block.normGain * LoadBlockGain(block) * block.eventGain * span.groupGain[g];
    const BlockCurves curves = PrepareCurves(block, span.deconOff);
    const int32_t n = span.n;
    const float rateF = span.rateF;
    const float invRate = span.invRate;

    int32_t i0 = s > span.t0 ? static_cast<int32_t>((s - span.t0) * rateF + 0.5f) : 0;
    int32_t i1 = e < span.t1 ? static_cast<int32_t>((e - span.t0) * rateF + 0.5f) : n;
    i0 = std::clamp(i0, 0, n);
    i1 = std::clamp(i1, i0, n);
    if (i1 <= i0) return false;

    // Local time of frame i0 in double precision (play positions grow past float's exact range).
    const double tauStart = static_cast<double>(span.ph + i0) * span.invRateD - static_cast<double>(s);
    const double qStart = tauStart * span.rate;
    const float tau0 = static_cast<float>(tauStart);
    const int32_t count = i1 - i0;

    // Frames whose source position k = trunc(q) lies inside the samples: one contiguous run [ja, jb).
    int32_t ja = 0;
    if (!(qStart > -1.0)) ja = static_cast<int32_t>(std::min(-1.0 - qStart + 1.0, static_cast<double>(count)));
    while (ja < count && !(qStart + ja > -1.0)) ++ja;
    int32_t jb = static_cast<int32_t>(std::clamp(static_cast<double>(readable) - qStart, 0.0, static_cast<double>(count)));
    while (jb > ja && !(qStart + (jb - 1) < readable)) --jb;
    while (jb < count && qStart + jb < readable) ++jb;
    if (jb <= ja) return false;

    // Gain of every frame: block gain, fades and curves.
    for (int32_t j = ja; j < jb; ++j) gains[j] = G;
    const auto timeOf = [=](int32_t j) { return FrameTime(tau0, invRate, j); };
    const double framesPerSecond = static_cast<double>(rateF);
    const int32_t fadeInEnd =
        FirstFrameReaching(ja, jb, (static_cast<double>(fades.fadeIn) - tau0) * framesPerSecond,
                           [&](int32_t j) { return !(timeOf(j) < fades.fadeIn); });
    for (int32_t j = ja; j < fadeInEnd; ++j) gains[j] *= FadeInShape(timeOf(j) / fades.fadeIn);
    const int32_t fadeOutStart = FirstFrameReaching(
        ja, jb, (static_cast<double>(d) - fades.fadeOut - tau0) * framesPerSecond,
        [&](int32_t j) { return d - timeOf(j) < fades.fadeOut; });
    for (int32_t j = fadeOutStart; j < jb; ++j) gains[j] *= FadeOutShape((d - timeOf(j)) / fades.fadeOut);
    if (curves.any) ApplyCurves(curves, gains, ja, jb, tau0, invRate);

    run.group = g;
    run.send = (block.reverbSend >= 0.0f ? block.reverbSend : span.groupSend[g]) * 0.5f;
    run.stereo = block.stereo && block.samplesR.size() >= static_cast<size_t>(block.sampleCount);
    run.readable = readable;
    run.i0 = i0;
    run.ja = ja;
    run.jb = jb;
    run.qStart = qStart;
    return true;
}

void ReadBlockRun(const float* __restrict src, const BlockRun& run, const float* __restrict gains,
                  float* __restrict values)
{
    const int32_t last = run.readable - 1;
    int32_t j = run.ja;
    while (j < run.jb && run.qStart + j < 0.0) {  // at most one frame: sample 0 with a negative fraction
        const float f = static_cast<float>(run.qStart + j);
        values[j] = (f * src[std::min(1, last)] + (1.0f - f) * src[0]) * gains[j];
        ++j;
    }
    if (j >= run.jb) return;
    const double qFirst = run.qStart + j;
    const int32_t kFirst = static_cast<int32_t>(qFirst);
    const float f = static_cast<float>(qFirst - kFirst);
    const float g = 1.0f - f;
    const int32_t kOffset = kFirst - j;  // k = j + kOffset
    const int32_t jFast = std::min(run.jb, last - kOffset);
    for (; j < jFast; ++j) values[j] = (f * src[j + kOffset + 1] + g * src[j + kOffset]) * gains[j];
    for (; j < run.jb; ++j) {
        const int32_t k = j + kOffset;
        values[j] = (f * src[std::min(k + 1, last)] + g * src[k]) * gains[j];
    }
}

void AddPreviewClip(AudioEngine& engine, float* left, float* right, int32_t frames, int32_t rate, float gain)
{
    AddPreview(engine, left, right, frames, rate, gain);
}

void AddReferenceAudioAt(float* left, float* right, int32_t frames, int64_t playhead, int32_t rate)
{
    AddReferenceAudio(left, right, frames, playhead, rate);
}


void PanGains(float azimuth, float width, bool stereo, float amount, float& leftToLeft, float& leftToRight,
              float& rightToLeft, float& rightToRight)
{
    const float a = ClampUnit(amount);
    if (!stereo) {
        const float angle = PanAngle(a * azimuth / kHalfPi);
        leftToLeft = std::cos(angle);
        leftToRight = std::sin(angle);
        rightToLeft = 0.0f;
        rightToRight = 0.0f;
        return;
    }
    const float spread = std::max(kHalfPi, (1.0f - a) * kHalfPi + a * width);
    const float c = a * azimuth;
    const float leftAngle = PanAngle((spread + c) / kHalfPi);
    const float rightAngle = PanAngle((c - spread) / kHalfPi);
    leftToLeft = std::cos(leftAngle);
    leftToRight = std::sin(leftAngle);
    rightToLeft = std::cos(rightAngle);
    rightToRight = std::sin(rightAngle);
}

float DefaultBlockFadeIn(const AudioEngine& engine, int32_t index)
{
    return index >= 0 && static_cast<size_t>(index) < engine.blockFadeIns.size() ? engine.blockFadeIns[index] : 0.04f;
}

float DefaultBlockFadeOut(const AudioEngine& engine, int32_t index)
{
    return index >= 0 && static_cast<size_t>(index) < engine.blockFadeOuts.size() ? engine.blockFadeOuts[index]
                                                                                    : 0.05f;
}

BlockFades ComputeBlockFades(const RenderBlock& block, float defaultFadeIn, float defaultFadeOut)
{
    const float d = block.duration;
    const float cap = 0.45f * d;
    float floor = 0.015f;
    float ceiling = cap;
    if (block.customFades) {
        floor = 0.0015f;
        ceiling = std::min(std::max(block.customFadeIn, 0.0015f), cap);
    }
    BlockFades fades;
    fades.fadeIn = std::clamp(defaultFadeIn, floor, std::max(floor, ceiling));
    fades.fadeOut = std::clamp(defaultFadeOut, 0.015f, std::max(0.015f, cap));
    const float sum = fades.fadeIn + fades.fadeOut;
    if (sum > 0.9f * d) {
        const float scale = 0.9f * d / sum;
        fades.fadeIn *= scale;
        fades.fadeOut *= scale;
    }
    return fades;
}

float BlockCurveGain(const RenderBlock& block, float tau, bool deconflictionOff)
{
    return CurvesGain(PrepareCurves(block, deconflictionOff), tau);
}

void MixStereo(AudioEngine& engine, float* left, float* right, int32_t frames)
{
    if (!left || !right || frames < 1) return;
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    if (rate < 1) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    // Headphone monitoring: the fold-down of the multichannel mix fills the buffers instead.
    if (engine.binaural.load(std::memory_order_relaxed)) {
        MixBinauralDownmix(engine, left, right, frames);
        return;
    }

    PieceMeters total;
    for (int32_t offset = 0; offset < frames; offset += kMixChunkFrames) {
        const int32_t n = std::min(kMixChunkFrames, frames - offset);
        PieceMeters piece;
        MixPiece(engine, left + offset, right + offset, n, rate, piece);
        if (!piece.mixed) continue;
        total.mixed = true;
        total.peakL = std::max(total.peakL, piece.peakL);
        total.peakR = std::max(total.peakR, piece.peakR);
        total.gainReduction = std::max(total.gainReduction, piece.gainReduction);
        for (int32_t g = 0; g < 3; ++g) {
            total.groupL[g] = std::max(total.groupL[g], piece.groupL[g]);
            total.groupR[g] = std::max(total.groupR[g], piece.groupR[g]);
        }
    }
    if (!total.mixed) return;  // every piece was given up: the meters keep their values
    engine.peakL.store(total.peakL, std::memory_order_relaxed);
    engine.peakR.store(total.peakR, std::memory_order_relaxed);
    engine.gainReduction.store(total.gainReduction, std::memory_order_relaxed);
    for (int32_t g = 0; g < 3; ++g) {
        engine.groupPeakL[g].store(total.groupL[g], std::memory_order_relaxed);
        engine.groupPeakR[g].store(total.groupR[g], std::memory_order_relaxed);
    }
}
