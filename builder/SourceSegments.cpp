/*
 * Renders a stretch of a source file into a RenderBlock, either as it is or as a fill of a given
 * length. RenderSourceSegment decodes from the layer's offset, trims the quiet ends with FindBody
 * and then takes an excerpt, loops the body or joins varied chunks of it. The fills go through
 * StartFill first and record each piece as start, length and crossfade in frames of the decoded
 * stretch. RenderCachedRegion and RenderLayerHelper lay such a plan again with the same LaySpan,
 * so they must decode from the same offset and at the same rate as the plan was made for.
 */
#include "builder/SourceSegments.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "audio/AlloyShared.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFileReader.h"
#include "model/LayerResult.h"

namespace {

constexpr float kHalfPi = 1.5707963267948966f;
constexpr float kLongestDecode = 600.0f;  // seconds; the decoded-audio cache's longest stretch
// Past this many seams no more are recorded, but the audio is still laid and the plan still grows.
constexpr int32_t kMaxSeams = 256;

int32_t FramesOf(int32_t rate, double seconds) {
    // Truncates towards zero and clamps, so a negative length becomes 0 frames and a huge one the
    // largest int32_t instead of an undefined conversion.
    const double frames = std::trunc(static_cast<double>(rate) * seconds);
    return static_cast<int32_t>(std::clamp(frames, 0.0, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// A decoded stretch of a source, read in place in the entry the decoded-audio cache delivered (which this
// keeps alive).
struct Source {
    // Owns the samples that left and right point into; the pointers are valid only as long as this
    // is held.
    std::shared_ptr<const DecodedAudio> audio;
    const float* left = nullptr;
    const float* right = nullptr;  // null unless stereo
    int32_t frames = 0;
    bool stereo = false;
    int32_t Frames() const { return frames; }
};

bool Decode(const std::string& path, float start, float duration, int32_t rate, bool wantStereo, Source& source) {
    source.audio = GetDecodedAudioShared(path, start, duration, rate, wantStereo);
    if (!source.audio || source.audio->left.empty()) {
        return false;
    }
    const DecodedAudio& audio = *source.audio;
    source.left = audio.left.data();
    source.frames = static_cast<int32_t>(audio.left.size());
    // A right channel of another length is dropped and the source treated as mono, because every
    // later step uses one frame count for both channels.
    source.stereo = audio.stereo != 0 && audio.right.size() == audio.left.size();
    source.right = source.stereo ? audio.right.data() : nullptr;
    return true;
}

// The output buffers of a fill: T zeros per channel, no seams, no plan.
void StartFill(RenderBlock& block, int32_t frames, bool stereo) {
    // The zeros matter: samples that no piece reaches stay silent, and a crossfade always has
    // defined samples beneath it.
    block.samplesL.Assign(static_cast<std::size_t>(frames), 0.0f);
    if (stereo) {
        block.samplesR.Assign(static_cast<std::size_t>(frames), 0.0f);
    } else {
        block.samplesR.Reset();
    }
    block.stereo = stereo;
    block.sampleCount = frames;
    block.seamCount = 0;
    block.segments.clear();
    block.segmentCount = 0;
}

void AddSeam(RenderBlock& block, double centre, double length) {
    // Times and lengths are fractions of the block, not seconds. A seam centred exactly on either
    // end, or outside the block, is not recorded.
    if (block.seamCount < kMaxSeams && centre > 0.0 && centre < 1.0) {
        BlockSeams& seams = block.seams.Write();
        seams.seamTimes[static_cast<std::size_t>(block.seamCount)] = static_cast<float>(centre);
        seams.seamLengths[static_cast<std::size_t>(block.seamCount)] = static_cast<float>(length);
        ++block.seamCount;
    }
}

void AddPlanEntry(RenderBlock& block, int32_t start, int32_t length, int32_t crossfade) {
    // Pieces must be added in the order they are laid, since a replay works out each position by
    // adding up the lengths less the crossfades before it.
    block.segments.push_back({start, length, crossfade});
    block.segmentCount = static_cast<int32_t>(block.segments.size());
}

// One piece of source laid into the output at `at`, in every channel given: its first `crossfade` samples
// mixed over what is there with equal power (the gains worked out once for all the channels), the rest
// copied; samples outside either buffer skipped. Every source holds `sourceFrames` frames, every output
// `outFrames`.
void LaySpan(const float* const* sources, float* const* outs, int channels, int64_t sourceFrames, int64_t from,
             int64_t length, int64_t crossfade, int64_t outFrames, int64_t at) {
    // The range of i for which both the source and the output index exist. With at = -10 the first
    // ten samples of the piece are skipped, and the crossfade carries on from its eleventh step
    // instead of starting over.
    const int64_t iBegin = std::max({int64_t{0}, -at, -from});
    const int64_t iEnd = std::min({length, outFrames - at, sourceFrames - from});
    if (iEnd <= iBegin) {
        return;
    }
    // A crossfade of 0 puts fadeEnd at iBegin, so the loop below does not run and its division by
    // crossfade is never reached.
    const int64_t fadeEnd = std::clamp(crossfade, iBegin, iEnd);
    for (int64_t i = iBegin; i < fadeEnd; ++i) {
        // The squares of the two gains add up to 1. At the start only the old sound is heard,
        // halfway both are at 0.707, which holds the power steady for unrelated material.
        const float theta = (static_cast<float>(i) / static_cast<float>(crossfade)) * kHalfPi;
        const float in = std::sin(theta);
        const float out = std::cos(theta);
        for (int c = 0; c < channels; ++c) {
            float& o = outs[c][at + i];
            o = in * sources[c][from + i] + out * o;
        }
    }
    for (int c = 0; c < channels; ++c) {
        std::copy(sources[c] + from + fadeEnd, sources[c] + from + iEnd, outs[c] + at + fadeEnd);
    }
}

void LaySpanBoth(const Source& source, int64_t from, int64_t length, int64_t crossfade, RenderBlock& block,
                  int64_t at) {
    const float* sources[2] = {source.left, source.right};
    float* outs[2] = {block.samplesL.Write().data(), block.stereo ? block.samplesR.Write().data() : nullptr};
    // The channel count follows the block, not the source, so a stereo block needs a stereo
    // source. The fills ensure this by passing source.stereo to StartFill.
    LaySpan(sources, outs, block.stereo ? 2 : 1, source.Frames(), from, length, crossfade, block.sampleCount, at);
}

// A half-open range of source frames: start is inside, end is not.
struct Body {
    int32_t start = 0;
    int32_t end = 0;
    int32_t Length() const { return end - start; }
};

// The source without its quiet head and tail: the first and last runs of three 50 ms windows at or above
// 0.7 × the median level of the middle three fifths.
Body FindBody(const float* x, int32_t n, int32_t rate) {
    Body whole{0, n};
    const int32_t window = std::max(FramesOf(rate, 0.05), 256);
    // Only full windows are measured, except that a source shorter than one window is measured as
    // a single one. That leaves no middle section to judge by, so such a source is returned whole
    // below.
    const int32_t windows = std::max(n / window, 1);
    std::vector<float> envelope(static_cast<std::size_t>(windows), 0.0f);
    for (int32_t w = 0; w < windows; ++w) {
        const int32_t a = w * window;
        const int32_t b = std::min(n, (w + 1) * window);
        double sum = 0.0;
        for (int32_t i = a; i < b; ++i) {
            sum += static_cast<double>(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i)];
        }
        envelope[static_cast<std::size_t>(w)] = b > a ? static_cast<float>(std::sqrt(sum / (b - a))) : 0.0f;
    }
    const float greatest = *std::max_element(envelope.begin(), envelope.end());
    // A practically silent source has no level to scale by, so nothing is trimmed.
    if (greatest <= 1e-8f) {
        return whole;
    }
    for (float& e : envelope) {
        e /= greatest;
    }
    // Of 20 windows, 4 to 15 are used, so that a long attack or decay does not pull the median
    // down.
    const int32_t from = windows / 5;
    const int32_t to = std::min(windows, 4 * windows / 5);
    if (to <= from) {
        return whole;
    }
    std::vector<float> middle(envelope.begin() + from, envelope.begin() + to);
    std::sort(middle.begin(), middle.end());
    const float threshold = 0.7f * middle[middle.size() / 2];
    auto loud = [&](int32_t w) { return envelope[static_cast<std::size_t>(w)] >= threshold; };
    Body body{0, n};
    // Three loud windows in a row are asked for, so that a single click in the quiet head does not
    // count as the start. If no such run exists, the body keeps its full extent on both sides.
    for (int32_t w = 0; w + 2 < windows; ++w) {
        if (loud(w) && loud(w + 1) && loud(w + 2)) {
            body.start = std::max(w, 0) * window;
            break;
        }
    }
    for (int32_t w = windows - 1; w - 2 >= 0; --w) {
        if (loud(w) && loud(w - 1) && loud(w - 2)) {
            body.end = std::min((w + 1) * window, n);
            break;
        }
    }
    // Under half a second there is too little left to build a fill from, so the quiet ends are
    // kept after all.
    if (body.Length() < FramesOf(rate, 0.5)) {
        return whole;
    }
    return body;
}

uint32_t FillSeed(std::string_view seedName, float offset, float targetDuration, int32_t seedSalt) {
    // The same name, offset, duration and salt give the same seed, so a fill can be repeated
    // exactly. The conversion goes through int32_t because turning a negative float straight into
    // an unsigned type is undefined.
    const auto offsetPart = static_cast<uint32_t>(static_cast<int32_t>(offset * 10000.0f));
    const auto durationPart = static_cast<uint32_t>(static_cast<int32_t>(targetDuration * 1000.0f));
    return offsetPart ^ durationPart ^ (static_cast<uint32_t>(seedSalt) * 0x9E3779B1u) ^ Djb2Hash(seedName);
}

// A linear congruential generator giving 0 to 65535. Only the upper half of the state is handed
// out, as the low bits of such a generator repeat after short periods.
struct Random {
    uint32_t state;
    uint32_t Draw() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    }
};

// The features by which chunks are compared. The defaults of 0.5 are the neutral values also used
// for silence, where neither a centroid nor a share can be worked out.
struct ChunkRecord {
    int32_t position = 0;
    float level = 0.0f;
    float centroid = 0.5f;
    float share = 0.5f;
    float zcr = 0.0f;
};

float Distance(const ChunkRecord& a, const ChunkRecord& b) {
    // Level differences weigh most and zero crossings least: a level difference of 0.1 alone gives
    // a distance of 0.2, the same difference in zcr only 0.1. The weights assume level and zcr
    // have been scaled to the loudest and busiest chunk.
    const float dl = a.level - b.level;
    const float dc = a.centroid - b.centroid;
    const float ds = a.share - b.share;
    const float dz = a.zcr - b.zcr;
    return std::sqrt(4.0f * dl * dl + 2.0f * dc * dc + 2.0f * ds * ds + dz * dz);
}

// Owns the FFT configuration. It cannot be copied, since two owners would free it twice. A failed
// allocation leaves cfg null, which ChunkCentroid answers with its zero-crossing estimate.
struct FftConfig {
    kiss_fftr_cfg cfg = nullptr;
    explicit FftConfig(int32_t points) : cfg(kiss_fftr_alloc(points, 0, nullptr, nullptr)) {}
    ~FftConfig() {
        if (cfg != nullptr) kiss_fftr_free(cfg);
    }
    FftConfig(const FftConfig&) = delete;
    FftConfig& operator=(const FftConfig&) = delete;
};

constexpr int32_t kCentroidPoints = 512;

// The spectral centroid of the 512 samples in the middle of x[a, a + length), or, for a chunk shorter
// than that, the zero-crossing rate standing in for it.
float ChunkCentroid(const float* x, int32_t a, int32_t length, float zcr, FftConfig& fft, std::vector<float>& frame,
                    std::vector<kiss_fft_cpx>& spectrum, const std::vector<float>& hann) {
    if (length < kCentroidPoints || fft.cfg == nullptr) {
        // A rate of 0.1 gives 0.5, and from 0.2 upwards the estimate stays at 1.
        return std::clamp(5.0f * zcr, 0.0f, 1.0f);
    }
    const int32_t from = a + (length - kCentroidPoints) / 2;
    for (int32_t i = 0; i < kCentroidPoints; ++i) {
        frame[static_cast<std::size_t>(i)] = x[from + i] * hann[static_cast<std::size_t>(i)];
    }
    kiss_fftr(fft.cfg, frame.data(), spectrum.data());
    double weighted = 0.0;
    double total = 0.0;
    // Starts at 1 to leave out the constant offset of the signal, which says nothing about
    // brightness.
    for (int32_t k = 1; k <= kCentroidPoints / 2; ++k) {
        const kiss_fft_cpx& c = spectrum[static_cast<std::size_t>(k)];
        const double magnitude = std::sqrt(static_cast<double>(c.r) * c.r + static_cast<double>(c.i) * c.i);
        weighted += k * magnitude;
        total += magnitude;
    }
    // Dividing by the highest bin number brings the result to 0..1: all energy in bin 64 gives
    // 0.25. Silence gets the neutral 0.5.
    return total <= 1e-12 ? 0.5f : static_cast<float>(std::clamp(weighted / (256.0 * total), 0.0, 1.0));
}

// Level, zero-crossing rate, spectral centroid and high-frequency share of x[a, b).
ChunkRecord MeasureChunk(const float* x, int32_t a, int32_t b, FftConfig& fft, std::vector<float>& frame,
                         std::vector<kiss_fft_cpx>& spectrum, const std::vector<float>& hann) {
    ChunkRecord record;
    record.position = a;
    const int32_t length = b - a;
    if (length < 1) {
        return record;
    }
    double energy = 0.0;
    int32_t crossings = 0;
    for (int32_t i = a; i < b; ++i) {
        energy += static_cast<double>(x[i]) * x[i];
        if (i > a && ((x[i] >= 0.0f) != (x[i - 1] >= 0.0f))) {
            ++crossings;
        }
    }
    record.level = static_cast<float>(std::sqrt(energy / length));
    // A chunk of n samples has n - 1 neighbouring pairs; the lower limit of 1 covers a single
    // sample.
    record.zcr = static_cast<float>(crossings) / static_cast<float>(std::max(length - 1, 1));
    record.centroid = ChunkCentroid(x, a, length, record.zcr, fft, frame, spectrum, hann);
    // The smoothing starts at the first sample rather than at 0, so a chunk that begins off zero
    // does not show a false burst of high content. What the smoothed signal leaves over counts as
    // high, and share is its part of the whole.
    float lp = x[a];
    double low = 0.0;
    double high = 0.0;
    for (int32_t i = a; i < b; ++i) {
        lp += (x[i] - lp) * 0.05f;
        low += static_cast<double>(lp) * lp;
        high += static_cast<double>(x[i] - lp) * (x[i] - lp);
    }
    record.share = high + low <= 1e-12 ? 0.5f : static_cast<float>(high / (high + low));
    return record;
}

// MeasureChunk of four chunks of `length` (at least 1) samples starting at a[0] … a[3], one chunk to a
// lane: every lane does MeasureChunk's operations in its order, so the records are the same. The sums and
// the smoothing are each one chain of dependent additions per sample, which a chunk alone leaves the
// processor waiting on; four chunks side by side overlap.
typedef float ChunkFloats __attribute__((vector_size(16)));
// Four doubles, one per lane. The sums are kept in double as in MeasureChunk, since float sums
// would give different records depending on which of the two measured a chunk.
typedef double ChunkDoubles __attribute__((vector_size(32)));
typedef int32_t ChunkInts __attribute__((vector_size(16)));

void MeasureFourChunks(const float* x, const int32_t* a, int32_t length, FftConfig& fft, std::vector<float>& frame,
                       std::vector<kiss_fft_cpx>& spectrum, const std::vector<float>& hann, ChunkRecord* records) {
    const float* p0 = x + a[0];
    const float* p1 = x + a[1];
    const float* p2 = x + a[2];
    const float* p3 = x + a[3];
    ChunkDoubles energy = {};
    ChunkDoubles low = {};
    ChunkDoubles high = {};
    ChunkInts crossings = {};
    ChunkFloats previous = {p0[0], p1[0], p2[0], p3[0]};
    ChunkFloats lp = previous;
    const ChunkFloats zero = {};
    for (int32_t i = 0; i < length; ++i) {
        const ChunkFloats v = {p0[i], p1[i], p2[i], p3[i]};
        const ChunkDoubles d = __builtin_convertvector(v, ChunkDoubles);
        energy += d * d;
        // A true comparison is all bits set: -1 where the sign changed (never at i = 0, against itself).
        crossings -= (v >= zero) != (previous >= zero);
        previous = v;
        lp += (v - lp) * 0.05f;
        const ChunkDoubles smooth = __builtin_convertvector(lp, ChunkDoubles);
        low += smooth * smooth;
        const ChunkDoubles rest = __builtin_convertvector(v - lp, ChunkDoubles);
        high += rest * rest;
    }
    for (int k = 0; k < 4; ++k) {
        ChunkRecord& record = records[k];
        record.position = a[k];
        record.level = static_cast<float>(std::sqrt(energy[k] / length));
        record.zcr = static_cast<float>(crossings[k]) / static_cast<float>(std::max(length - 1, 1));
        // The centroid is taken one chunk after another, because all four share the frame and
        // spectrum buffers.
        record.centroid = ChunkCentroid(x, a[k], length, record.zcr, fft, frame, spectrum, hann);
        record.share = high[k] + low[k] <= 1e-12 ? 0.5f : static_cast<float>(high[k] / (high[k] + low[k]));
    }
}

void RenderExcerpt(const Source& source, const Body& body, int32_t frames, uint32_t seed, RenderBlock& block) {
    const uint32_t r = (seed * 1103515245u + 12345u) >> 16;
    // Needs a body of at least twice `frames`, which the caller checks, so the excerpt always ends
    // inside the body. With a body of 96000 frames and 48000 wanted, the start lies 0 to 47999
    // frames in.
    const int32_t p = body.start + static_cast<int32_t>(r % static_cast<uint32_t>(std::max(body.Length() - frames, 1)));
    StartFill(block, frames, source.stereo);
    std::copy_n(source.left + p, frames, block.samplesL.Write().begin());
    if (source.stereo) {
        std::copy_n(source.right + p, frames, block.samplesR.Write().begin());
    }
    AddPlanEntry(block, p, frames, 0);
}

bool RenderLoop(const Source& source, const Body& body, int32_t frames, int32_t rate, bool loop, RenderBlock& block) {
    const int32_t bodyLen = body.Length();
    int32_t xf = 0;
    if (loop && bodyLen >= FramesOf(rate, 0.3)) {
        int32_t a = FramesOf(rate, 0.25);
        // A wanted loop crossfades over 0.25 s, or over an eighth of a longer body up to 2 s, and
        // never over more than a third of the body. At 48 kHz a 10 s body gets 1.25 s, a 0.6 s
        // body 0.2 s.
        if (bodyLen / 8 >= a) {
            a = std::min(bodyLen / 8, std::max(FramesOf(rate, 2.0), a));
        }
        xf = std::min(bodyLen / 3, a);
    } else {
        // A body looped only because it is short gets a brief crossfade of at most 20 ms, so that
        // most of the little there is stays untouched.
        xf = std::min(bodyLen / 4, FramesOf(rate, 0.02));
    }
    xf = std::max(xf, 1);
    if (bodyLen < 2 || bodyLen <= xf) {
        return false;  // each repetition would advance by nothing
    }
    StartFill(block, frames, source.stereo);
    // Each repetition starts xf before the previous one ends. A body of 96000 frames with xf 12000
    // fills 200000 frames with pieces at 0, 84000 and 168000, the last one shortened to 32000.
    const int64_t advance = bodyLen - xf;
    for (int64_t k = 0;; ++k) {
        const int64_t at = k * advance;
        if (at >= frames) {
            break;
        }
        const auto length = static_cast<int32_t>(std::min<int64_t>(frames - at, bodyLen));
        const int32_t crossfade = k == 0 ? 0 : std::min(length, xf);
        if (k > 0) {
            AddSeam(block, static_cast<double>(at) / frames, static_cast<double>(xf) / frames);
        }
        LaySpanBoth(source, body.start, length, crossfade, block, at);
        AddPlanEntry(block, body.start, length, crossfade);
    }
    return true;
}

// The lag in [lowest, highest] at which `source` + lag best matches `tail` (the normalised correlation of
// every other sample of `w`, the first of the greatest; 0 when the range is empty). The tail's energy is
// the same at every lag, so it is summed once; four lags are summed side by side, each in sample order,
// so that the sums do not wait on one another.
int32_t BestLag(const float* tail, const float* source, int32_t w, int32_t lowest, int32_t highest) {
    double aa = 0.0;
    for (int32_t i = 0; i < w; i += 2) {
        const double a = tail[i];
        aa += a * a;
    }
    double best = -std::numeric_limits<double>::infinity();
    int32_t lag = 0;
    const auto consider = [&](int32_t candidate, double ab, double bb) {
        // Silence on either side counts as a correlation of 0 instead of dividing by zero. As the
        // comparison is strict and lags arrive in ascending order, ties go to the lowest lag.
        const double root = std::sqrt(aa * bb);
        const double correlation = root <= 1e-12 ? 0.0 : ab / root;
        if (correlation > best) {
            best = correlation;
            lag = candidate;
        }
    };
    constexpr int32_t kSide = 4;
    int32_t candidate = lowest;
    // Takes the lags in groups of four and leaves up to three to the loop after it. The range -10
    // to 10 holds 21 lags: five groups and one single lag.
    for (; candidate + kSide - 1 <= highest; candidate += kSide) {
        const float* b = source + candidate;
        double ab[kSide] = {}, bb[kSide] = {};
        for (int32_t i = 0; i < w; i += 2) {
            const double a = tail[i];
            for (int32_t q = 0; q < kSide; ++q) {
                const double v = b[q + i];
                ab[q] += a * v;
                bb[q] += v * v;
            }
        }
        for (int32_t q = 0; q < kSide; ++q) consider(candidate + q, ab[q], bb[q]);
    }
    for (; candidate <= highest; ++candidate) {
        double ab = 0.0, bb = 0.0;
        for (int32_t i = 0; i < w; i += 2) {
            const double a = tail[i];
            const double v = source[candidate + i];
            ab += a * v;
            bb += v * v;
        }
        consider(candidate, ab, bb);
    }
    return lag;
}

void RenderChunkedFill(const Source& source, const Body& body, int32_t frames, int32_t rate, uint32_t seed,
                       int32_t seedSalt, RenderBlock& block) {
    // Measuring and matching use the left channel only. The right one follows the same positions,
    // which keeps the stereo image together.
    const float* x = source.left;
    const int32_t start = body.start;
    const int32_t end = body.end;
    const int32_t bodyLen = body.Length();
    const int32_t hop = std::max(FramesOf(rate, 0.05), 64);
    const int32_t span = std::min(bodyLen, 4 * hop);
    // Chunks are 200 ms long and start every 50 ms, so they overlap by three quarters. A body of
    // 48000 frames at 48 kHz gives a hop of 2400, a span of 9600 and 17 chunks.
    const int32_t count = std::max((bodyLen - span) / hop + 1, 1);

    // Chunk records.
    FftConfig fft(kCentroidPoints);
    std::vector<float> frame(kCentroidPoints);
    std::vector<kiss_fft_cpx> spectrum(kCentroidPoints / 2 + 1);
    std::vector<float> hann(kCentroidPoints);
    for (int32_t i = 0; i < kCentroidPoints; ++i) {
        hann[static_cast<std::size_t>(i)] =
            0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(kCentroidPoints - 1));
    }
    std::vector<ChunkRecord> records(static_cast<std::size_t>(count));
    float greatestLevel = 1e-12f;
    float greatestZcr = 1e-12f;
    // Every chunk is `span` long (the last starts at end - span or before): four at a time side by side.
    int32_t j = 0;
    // MeasureFourChunks needs at least one sample per chunk, hence the test of span. The loop
    // after it takes the chunks left over.
    for (; j + 4 <= count && span > 0; j += 4) {
        const int32_t at[4] = {start + j * hop, start + (j + 1) * hop, start + (j + 2) * hop, start + (j + 3) * hop};
        MeasureFourChunks(x, at, span, fft, frame, spectrum, hann, &records[static_cast<std::size_t>(j)]);
    }
    for (; j < count; ++j) {
        const int32_t position = start + j * hop;
        records[static_cast<std::size_t>(j)] =
            MeasureChunk(x, position, std::min(end, position + span), fft, frame, spectrum, hann);
    }
    for (j = 0; j < count; ++j) {
        greatestLevel = std::max(greatestLevel, records[static_cast<std::size_t>(j)].level);
        greatestZcr = std::max(greatestZcr, records[static_cast<std::size_t>(j)].zcr);
    }
    // Scaled to the greatest of this body, so that the weights in Distance and the limits below
    // mean the same for quiet and loud files. The floor of 1e-12 avoids dividing by zero.
    for (ChunkRecord& r : records) {
        r.level /= greatestLevel;
        r.zcr /= greatestZcr;
    }
    bool variable = false;
    if (count >= 3) {
        double sum = 0.0;
        for (int32_t j = 1; j < count; ++j) {
            sum += Distance(records[static_cast<std::size_t>(j - 1)], records[static_cast<std::size_t>(j)]);
        }
        // A mean distance between neighbouring chunks above 0.12 marks a sound that changes as it
        // goes. It then gets longer crossfades, a choice among fewer candidates and a comparison
        // of how level and share are moving.
        variable = sum / (count - 1) > 0.12;
    }

    // Lengths, crossfades and the exclusion distance.
    const int32_t pieces = std::max(static_cast<int32_t>((static_cast<int64_t>(frames) + bodyLen - 1) / bodyLen), 1);
    const int32_t l0 = std::max(std::min(bodyLen, frames / pieces), FramesOf(rate, 0.3));
    int32_t minLen = std::max(static_cast<int32_t>(0.9 * l0), 2 * hop);
    if (bodyLen < minLen) {
        minLen = bodyLen;
    }
    // The upper limit lies at least one hop above the lower one unless the body is too short for
    // that, which leaves room for pieces of varying length. Regular lengths would be heard as a
    // rhythm.
    const int32_t maxLen = std::max(
        std::min(std::max(static_cast<int32_t>(1.1 * l0), hop + std::max(static_cast<int32_t>(0.9 * l0), 2 * hop)), bodyLen),
        minLen);
    // At most a third of the shortest piece, up to 2 s for a changing sound and 0.5 s for a steady
    // one. In the example above, a steady sound gets 14400 to 18000 frames.
    const int32_t xfMax = std::min(minLen / 3, FramesOf(rate, variable ? 2.0 : 0.5));
    const int32_t xfMin = std::max(std::min(xfMax, FramesOf(rate, variable ? 0.5 : 0.3)), 64);
    // How far a jump must stay from places just heard: a fifth of the body, at least 0.3 s, at
    // most a third of it. A larger share would leave short bodies without candidates.
    const int32_t exclusion =
        std::min(std::max(static_cast<int32_t>(bodyLen * 0.2), FramesOf(rate, 0.3)), bodyLen / 3);

    Random random{seed};
    StartFill(block, frames, source.stereo);
    float* out = block.samplesL.Write().data();
    const int32_t maxStart = std::max(start, end - minLen);
    int32_t saltQuarter = seedSalt % 4;
    // The salt moves the first piece by quarters of the body, so fills of the same source begin
    // differently. With a body of 96000 and minLen 54000, salt 1 starts 24000 in, and salt 2 is
    // held to 42000 so that a full piece still fits.
    int32_t chosen = start + std::max(std::min(std::max(bodyLen - minLen, 0), (bodyLen / 4) * saltQuarter), 0);
    int64_t written = 0;
    int64_t previousEnd = -1;
    struct Candidate {
        float score;
        int32_t position;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<std::size_t>(count));
    while (written < frames) {
        const int32_t pos = std::clamp(chosen, start, maxStart);
        // Each round makes both its draws whether or not it needs them. Skipping one would shift
        // all later choices and change the fills that existing seeds give.
        const uint32_t r1 = random.Draw();
        const int32_t range = maxLen - minLen < 2 ? 1 : maxLen - minLen;
        int32_t len = std::max(std::min(end - pos, minLen + static_cast<int32_t>(r1 % static_cast<uint32_t>(range))),
                               std::min(end - pos, minLen));
        const int64_t remaining = frames - written;

        // The chunk whose middle lies closest to the end of this piece, as what comes next has to
        // match that sound. With start and pos 0, len 60000, span 9600 and hop 2400 it is chunk
        // 23, centred on 60000.
        const int32_t k = std::clamp((pos + len - start - span / 2) / hop, 0, count - 1);
        float dLevel = 0.0f;
        float dShare = 0.0f;
        if (variable && k >= 1) {
            dLevel = records[static_cast<std::size_t>(k)].level - records[static_cast<std::size_t>(k - 1)].level;
            dShare = records[static_cast<std::size_t>(k)].share - records[static_cast<std::size_t>(k - 1)].share;
        }
        candidates.clear();
        for (int32_t j = 0; j < count; ++j) {
            const ChunkRecord& r = records[static_cast<std::size_t>(j)];
            const int64_t p = r.position;
            // Leaves out chunks close to this piece's end, to its start or to the previous piece's
            // end, where the jump would repeat what was just heard, and those with less than
            // minLen of body after them.
            if (std::llabs(static_cast<int64_t>(pos) + len - p) < exclusion || std::llabs(p - pos) < exclusion / 2 ||
                (previousEnd >= 0 && std::llabs(previousEnd - p) < exclusion / 2) || p + minLen > end) {
                continue;
            }
            float score = Distance(records[static_cast<std::size_t>(k)], r);
            if (variable && j >= 1) {
                const ChunkRecord& before = records[static_cast<std::size_t>(j - 1)];
                // For a changing sound, a candidate also loses if it rises where the current chunk
                // falls, even when both are alike at that moment.
                score += 2.0f * std::fabs(dLevel - (r.level - before.level)) +
                         1.5f * std::fabs(dShare - (r.share - before.share));
            }
            candidates.push_back({score, r.position});
        }
        // Stable, so that equal scores keep their file order and the same seed picks the same
        // piece.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
        const uint32_t r2 = random.Draw();
        int32_t nextStart = 0;
        float s = 1.0f;
        if (!candidates.empty()) {
            const std::size_t top = std::min<std::size_t>(candidates.size(), variable ? 2 : 4);
            double total = 0.0;
            for (std::size_t c = 0; c < top; ++c) {
                // The closer the match, the likelier the pick: scores of 0.099 and 0.199 weigh 10
                // and 5, so the first is drawn two times in three. The 0.001 keeps a perfect match
                // from dividing by zero.
                total += 1.0 / (candidates[c].score + 0.001);
            }
            const double u = (static_cast<double>(r2) / 65535.0) * total;
            std::size_t pick = 0;
            double running = 0.0;
            for (std::size_t c = 0; c < top; ++c) {
                running += 1.0 / (candidates[c].score + 0.001);
                if (running >= u) {
                    pick = c;
                    break;
                }
            }
            nextStart = candidates[pick].position;
            s = candidates[pick].score;
        } else {
            // With no candidate left, as can happen in a short body, the next start is drawn
            // anywhere a piece of minLen fits, without regard to what was just played.
            const int32_t spread = maxStart - start > 1 ? maxStart - start : 1;
            nextStart = start + static_cast<int32_t>(r2 % static_cast<uint32_t>(spread));
        }

        // The score sets the crossfade between the limits: up to 0.15 gives 0.3 of the range, 0.5
        // and above all of it. With limits of 14400 and 24000 frames, a score of 0.25 gives 19200.
        const int32_t xf = static_cast<int32_t>(static_cast<float>(xfMax - xfMin) * std::clamp(2.0f * s, 0.3f, 1.0f)) + xfMin;
        len = static_cast<int32_t>(std::min<int64_t>(end - pos, std::min<int64_t>(xf + remaining, len)));
        // The first piece has nothing to fade from, and later ones cannot overlap more than has
        // been written.
        const int32_t c = written < 1 ? 0 : static_cast<int32_t>(std::min<int64_t>({len, written, xf}));
        // Every round must move `written` forward, or the loop would not end.
        if (len - c < 1) {
            break;  // nothing left to advance by; the rest stays silent
        }

        int32_t lag = 0;
        if (written > 128 && c > 0) {
            // The shift is held to a quarter of the crossfade, to 128 samples and to the room on
            // both sides of the piece, so the moved piece still lies inside the body. A range of 4
            // or less is not worth a search.
            int32_t limit = std::min(pos - start, std::min(c / 4, 128));
            limit = std::min(end - len - pos, limit);
            if (limit > 4) {
                const int32_t w = std::min(c / 2, 256);
                if (written - w >= 0 && w > 16) {
                    // The lags whose window lies inside the body: from ≥ start and from + w < end.
                    lag = BestLag(out + (written - w), x + pos, w, std::max(-limit, start - pos),
                                  std::min(limit, end - w - pos - 1));
                }
            }
        }
        const int32_t p = std::clamp(pos + lag, start, std::max(start, end - len));
        if (c > 0) {
            AddSeam(block, (static_cast<double>(written) - c / 2.0) / frames, static_cast<double>(c) / frames);
        }
        // Laid c frames back, so the crossfade covers the end of what is there and the output
        // grows by len - c only. Anything past the block's end is skipped by LaySpan.
        LaySpanBoth(source, p, len, c, block, written - c);
        AddPlanEntry(block, p, len, c);
        written += len - c;
        previousEnd = p + len;
        chosen = nextStart;
    }
}

// The frames a plan reads from its source: the greatest start + length, and the decode length that
// covers it with room for the resampler's reach, so the samples match a decode of the whole file.
float PlanDecodeSeconds(const std::vector<FillChunk>& chunks, int32_t rate) {
    int64_t reach = 0;
    for (const FillChunk& chunk : chunks) {
        reach = std::max(reach, static_cast<int64_t>(chunk.s) + chunk.l);
    }
    // A plan reaching 48000 frames at 48 kHz asks for 1.1 s. The cap matches the longest stretch
    // RenderSourceSegment decodes, so it does not cut into a plan made there.
    const double seconds = static_cast<double>(reach) / std::max(rate, 1) + 0.1;
    return static_cast<float>(std::min(seconds, static_cast<double>(kLongestDecode)));
}

}  // namespace

int64_t FillPlanFrames(const std::vector<std::array<int32_t, 3>>& plan) {
    // Each piece adds its length less its crossfade: {0, 60000, 0} followed by {9600, 54000,
    // 14400} gives 99600 frames. The sum can exceed the block the plan was made for, as the last
    // piece may run past its end.
    int64_t frames = 0;
    for (const auto& entry : plan) {
        frames += static_cast<int64_t>(entry[1]) - entry[2];
    }
    return frames;
}

bool RenderSegmentBlock(const std::string& path, float start, float duration, int32_t rate, bool wantStereo,
                        RenderBlock& block, bool* cutShort) {
    if (cutShort != nullptr) {
        *cutShort = false;
    }
    Source source;
    if (!Decode(path, start, duration, rate, wantStereo, source)) {
        return false;
    }
    if (cutShort != nullptr) {
        // Measured against what the cache can deliver at most, so a request beyond that limit is
        // not reported as cut short for that reason alone.
        const int64_t asked = FramesOf(rate, std::min(static_cast<double>(duration), static_cast<double>(kLongestDecode)));
        *cutShort = asked - source.Frames() >= FramesOf(rate, kCutShortSeconds);
    }
    // The block reads the delivered samples; a later write (EQ, pitch shift) copies them first.
    block.samplesL.Share(source.audio, source.audio->left);
    if (source.stereo) {
        block.samplesR.Share(source.audio, source.audio->right);
    } else {
        block.samplesR.Reset();
    }
    block.stereo = source.stereo;
    block.sampleCount = static_cast<int32_t>(block.samplesL.size());
    return block.sampleCount > 0;
}

bool RenderFittedSegmentBlock(const std::string& path, float start, float sourceDuration, float /*layerDuration*/,
                              int32_t rate, bool wantStereo, RenderBlock& block) {
    return RenderSegmentBlock(path, start, sourceDuration, rate, wantStereo, block);
}

bool RenderSourceSegment(const std::string& path, const std::string& fileId, float offset, float targetDuration,
                         int32_t rate, bool wantStereo, RenderBlock& block, int32_t seedSalt, bool loop) {
    Source source;
    // Decodes as much as is allowed rather than the target length, since the fill may draw on
    // everything after the offset. All plan positions therefore count from `offset`, not from the
    // file's beginning.
    if (!Decode(path, offset, kLongestDecode, rate, wantStereo, source)) {
        return false;
    }
    const int32_t frames = FramesOf(rate, targetDuration);
    block.seamCount = 0;
    block.segments.clear();
    block.segmentCount = 0;
    // Nothing to fill is a success with an empty block; only a failed decode or a body that cannot
    // be looped returns false.
    if (frames < 1) {
        StartFill(block, 0, source.stereo);
        return true;
    }
    const Body body = FindBody(source.left, source.frames, rate);
    const uint32_t seed = FillSeed(SoundSeedName(fileId, path), offset, targetDuration, seedSalt);
    // Tested before `loop`, so a long enough source is played straight through without seams even
    // when a loop is asked for. For 4 s wanted, a 10 s body gives an excerpt, while a 5 s body is
    // looped or joined from chunks.
    if (body.Length() >= 2 * static_cast<int64_t>(frames)) {
        RenderExcerpt(source, body, frames, seed, block);
        return true;
    }
    if (loop || body.Length() < FramesOf(rate, 0.3)) {
        return RenderLoop(source, body, frames, rate, loop, block);
    }
    RenderChunkedFill(source, body, frames, rate, seed, seedSalt, block);
    return true;
}

bool RenderCachedRegion(const LayerResult& layer, int32_t rate, RenderBlock& block, float duration, bool* cutShort) {
    if (cutShort != nullptr) {
        *cutShort = false;
    }
    Source source;
    // The plan counts from the layer's source offset, where RenderSourceSegment decoded from.
    if (!Decode(layer.filepath, layer.sourceOffset, PlanDecodeSeconds(layer.fillChunks, rate), rate, layer.stereo,
                source)) {
        return false;
    }
    if (cutShort != nullptr) {
        // Compares the furthest frame the plan reads with what was delivered, as the decode asks
        // for slightly more than the plan uses and a file may rightly end within that extra.
        int64_t reach = 0;
        for (const FillChunk& chunk : layer.fillChunks) {
            reach = std::max(reach, static_cast<int64_t>(chunk.s) + chunk.l);
        }
        *cutShort = reach - source.Frames() >= FramesOf(rate, kCutShortSeconds);
    }
    // A duration of 0 or less stands for the layer's own. A shorter one drops the end of the plan,
    // and a longer one leaves silence after it.
    const int32_t frames = FramesOf(rate, duration > 0.0f ? duration : layer.duration);
    StartFill(block, frames, source.stereo);
    int64_t position = 0;
    for (const FillChunk& chunk : layer.fillChunks) {
        if (chunk.x > 0) {
            // The same centre as in RenderChunkedFill, halfway through the crossfade. The lower
            // limit of 1 only guards the division for a block without frames.
            AddSeam(block, (static_cast<double>(position) - chunk.x / 2.0) / std::max(frames, 1),
                    static_cast<double>(chunk.x) / std::max(frames, 1));
        }
        LaySpanBoth(source, chunk.s, chunk.l, chunk.x, block, position - chunk.x);
        AddPlanEntry(block, chunk.s, chunk.l, chunk.x);
        position += static_cast<int64_t>(chunk.l) - chunk.x;
    }
    return true;
}

bool RenderLayerHelper(const LayerResult& layer, RenderBlock& block, int32_t rate,
                       std::vector<std::vector<float>>* channels, std::vector<int32_t>* roles) {
    // The plan comes from the block, so the block must have been filled before this is called. On
    // failure, channels and roles are left as they were.
    if (block.segments.empty() || channels == nullptr || roles == nullptr) {
        return false;
    }
    std::vector<FillChunk> plan;
    plan.reserve(block.segments.size());
    for (const auto& entry : block.segments) {
        plan.push_back({entry[0], entry[1], entry[2]});
    }
    std::vector<std::vector<float>> source;
    std::vector<int32_t> sourceRoles;
    if (!ReadSourceRegion(layer.filepath, layer.sourceOffset, PlanDecodeSeconds(plan, rate), rate, source, sourceRoles,
                          nullptr) ||
        source.empty() || source[0].empty()) {
        return false;
    }
    // The plan is laid at the source's own pitch, so the length is scaled by the shift: a block of
    // 48000 frames with a shift of 12 gives 96000 frames, with -12 it gives 24000. Shifts up to
    // 0.01 count as none.
    const double ratio = std::fabs(layer.pitchShift) > 0.01f ? std::pow(2.0, layer.pitchShift / 12.0) : 1.0;
    const auto length = static_cast<int64_t>(std::max(1.0, std::trunc(block.sampleCount * ratio + 0.5)));
    channels->assign(source.size(), std::vector<float>(static_cast<std::size_t>(length), 0.0f));
    for (std::size_t c = 0; c < source.size(); ++c) {
        const float* from = source[c].data();
        float* to = (*channels)[c].data();
        int64_t position = 0;
        // Every channel walks the plan from position 0 with the same pieces, which keeps the
        // channels in step. One that is shorter than the plan stays silent where its samples run
        // out.
        for (const FillChunk& chunk : plan) {
            LaySpan(&from, &to, 1, static_cast<int64_t>(source[c].size()), chunk.s, chunk.l, chunk.x, length,
                    position - chunk.x);
            position += static_cast<int64_t>(chunk.l) - chunk.x;
        }
    }
    *roles = std::move(sourceRoles);
    return true;
}
