#include "audio/SoundMeasures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <sndfile.h>

#include "audio/SoundFileReader.h"
#include "audio/SoundFileSupport.h"
#include "audio/SampleMath.h"

// [SECTION] The cache
// [SECTION] Opening, regions and chunked reads
// [SECTION] Region measures
// [SECTION] Fade measures
// [SECTION] Whole-file measures

namespace {

// ---- The cache ------------------------------------------------------------------------------------------------

template <typename Map, typename Value>
bool LookupLocked(std::mutex& mutex, const Map& map, const std::string& path, Value& out) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = map.find(path);
    if (found == map.end()) {
        return false;
    }
    out = found->second;
    return true;
}

// The copy handed back is made under the lock: entries are small (a few hundred numbers), and an entry
// can be erased by Clear as soon as the lock is let go.
template <typename Map, typename Value>
Value StoreLocked(std::mutex& mutex, Map& map, const std::string& path, Value value) {
    std::lock_guard<std::mutex> lock(mutex);
    return map.try_emplace(path, std::move(value)).first->second;
}

// ---- Opening, regions and chunked reads --------------------------------------------------------------------------

// Frames per sf_readf_float call of the streamed measures: large enough that a region of a few seconds
// is read in one or two calls (each call costs a few system calls whatever its size), small enough that
// the buffer stays a few hundred kilobytes.
constexpr sf_count_t kChunkFrames = 65536;

// A file opened for measuring: at least one channel and a rate the readers take. The frame count may
// be 0 (each measure decides what that means).
struct OpenedFile {
    SoundFile file;
    SF_INFO info = {};
    explicit operator bool() const { return file != nullptr; }
};

OpenedFile OpenForMeasure(const std::string& path) {
    OpenedFile opened;
    opened.file.reset(OpenSoundFile(path, opened.info));
    if (opened.file && (opened.info.channels < 1 || !RateSupported(opened.info.samplerate))) {
        opened.file.reset();
    }
    return opened;
}

// The first frame of a region starting `start` seconds in, clamped to the file.
sf_count_t RegionStart(const SF_INFO& info, double start) {
    return std::clamp<sf_count_t>(FramesAt(start, info.samplerate), 0, std::max<sf_count_t>(info.frames, 0));
}

// Seeks to `position`; false when the file cannot seek there.
bool SeekTo(SNDFILE* file, sf_count_t position) { return sf_seek(file, position, SEEK_SET) == position; }

// The read buffer of the calling thread, grown to `samples` and kept for the next measure: the builder
// measures several regions per layer, and a fresh buffer each time cost more than the read.
std::vector<float>& ThreadReadBuffer(size_t samples) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < samples) {
        buffer.resize(samples);
    }
    return buffer;
}

// Reads up to `frames` frames in chunks of `chunk` frames (at most kChunkFrames) and hands each chunk to
// consume(interleaved samples, frames in the chunk). Stops at the first read that returns nothing.
// Returns the frames read; -1 when a read of the file failed (the status then says why): a read error is
// no end of the file, and what `consume` was handed before it is not the region. The chunks go through the
// thread's read buffer, so `consume` must not start another chunked read.
template <typename Consume>
sf_count_t ReadChunks(SNDFILE* file, int channels, sf_count_t frames, Consume consume, sf_count_t chunk = kChunkFrames) {
    chunk = std::clamp<sf_count_t>(chunk, 1, kChunkFrames);
    std::vector<float>& buffer =
        ThreadReadBuffer(static_cast<size_t>(std::min(frames, chunk)) * static_cast<size_t>(channels));
    sf_count_t total = 0;
    while (total < frames) {
        const sf_count_t got = sf_readf_float(file, buffer.data(), std::min(chunk, frames - total));
        if (got <= 0) {
            break;
        }
        consume(buffer.data(), got);
        total += got;
    }
    return total < frames && SoundFileShortReadFailed(file) ? -1 : total;
}

// Runs a measure, turning an allocation failure anywhere in it into the measure's neutral value. The
// status is emptied first, so that it says why this measure's read failed, if one did.
template <typename Value, typename Measure>
Value Guarded(Value neutral, Measure measure) {
    ClearSoundFileReadStatus();
    try {
        return measure();
    } catch (const std::bad_alloc&) {
        return neutral;
    } catch (const std::length_error&) {
        return neutral;
    }
}

// The channels of `frames` interleaved frames averaged into `mono`: with their signs, or (absolute) as
// the mean of their magnitudes. The whole-file measures run at the speed of the file read only when this
// and the sums below vectorise, hence the plain loops and the stereo case of its own.
void AverageChannels(const float* samples, sf_count_t frames, int channels, bool absolute, float* mono) {
    const size_t n = static_cast<size_t>(frames);
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) mono[i] = absolute ? std::fabs(samples[i]) : samples[i];
        return;
    }
    if (channels == 2) {
        if (absolute) {
            for (size_t i = 0; i < n; ++i) mono[i] = (std::fabs(samples[2 * i]) + std::fabs(samples[2 * i + 1])) * 0.5f;
        } else {
            for (size_t i = 0; i < n; ++i) mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
        }
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    const size_t stride = static_cast<size_t>(channels);
    for (size_t i = 0; i < n; ++i) {
        const float* frame = samples + i * stride;
        float sum = 0.0f;
        for (size_t c = 0; c < stride; ++c) sum += absolute ? std::fabs(frame[c]) : frame[c];
        mono[i] = sum * scale;
    }
}

// Σ v² in double precision, in four interleaved partial sums (one running sum would wait on the latency
// of every addition).
double SumOfSquares(const float* v, sf_count_t count) {
    const size_t n = static_cast<size_t>(count);
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t j = 0; j < 4; ++j) lanes[j] += static_cast<double>(v[i + j]) * v[i + j];
    }
    for (; i < n; ++i) lanes[0] += static_cast<double>(v[i]) * v[i];
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// ---- Region measures ------------------------------------------------------------------------------------------------

// Index of the loudest frame (largest sum of absolute channel values, the first on ties) among the next
// `frames` frames of an open file; 0 when none can be read, -1 when a read failed. Mono and stereo chunks
// are reduced to their per-frame magnitudes first (halving a stereo sum is exact, so ties stay ties) and
// searched in two vectorised passes: the chunk's largest value, then its first frame holding it.
sf_count_t LoudestFrame(SNDFILE* file, int channels, sf_count_t frames) {
    float best = -1.0f;
    sf_count_t bestIndex = 0;
    sf_count_t index = 0;
    thread_local std::vector<float> magnitude;  // kept with the read buffer
    if (channels <= 2 && magnitude.size() < static_cast<size_t>(std::min(frames, kChunkFrames))) {
        magnitude.resize(static_cast<size_t>(std::min(frames, kChunkFrames)));
    }
    const sf_count_t read = ReadChunks(file, channels, frames, [&](const float* samples, sf_count_t got) {
        if (channels <= 2) {
            AverageChannels(samples, got, channels, true, magnitude.data());
            const float largest = LargestMagnitude(magnitude.data(), static_cast<size_t>(got));
            if (largest > best) {
                best = largest;
                const float* at = std::find(magnitude.data(), magnitude.data() + got, largest);
                bestIndex = index + (at - magnitude.data());
            }
            index += got;
            return;
        }
        for (sf_count_t i = 0; i < got; ++i, ++index) {
            const float* frame = samples + i * channels;
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c) {
                sum += std::fabs(frame[c]);
            }
            if (sum > best) {
                best = sum;
                bestIndex = index;
            }
        }
    });
    return read < 0 ? -1 : bestIndex;
}

// A region's first frame and length, for a file already open and positioned there; frames < 1 when the
// region is empty or the file cannot seek to it.
struct Region {
    sf_count_t start = 0;
    sf_count_t frames = 0;
};

Region SeekRegion(const OpenedFile& opened, double start, double length) {
    Region region;
    region.start = RegionStart(opened.info, start);
    region.frames = std::min(FramesAt(length, opened.info.samplerate), opened.info.frames - region.start);
    if (region.frames >= 1 && !SeekTo(opened.file.get(), region.start)) {
        region.frames = 0;
    }
    return region;
}

// ---- Fade measures --------------------------------------------------------------------------------------------------

// The block values the two fade measures judge by: block = max(1, rate / 200) frames (5 ms), count =
// min(2000, n / block + 1) values, value i the RMS over all channels of the frames read in
// [max(0, (i - 1) × block), (i + 1) × block): two blocks centred on block i's start, 0 when empty.
struct FadeBlocks {
    sf_count_t block = 1;
    std::vector<double> values;
    double largest = 0.0;
};

// Reads the `n`-frame span at the file's position into block values; false when the first read returns
// nothing or a read failed. Only the frames the values cover are read (at most 2000 blocks, 10 s); sums
// are kept per block and each value adds two of them.
bool ReadFadeBlocks(const OpenedFile& opened, sf_count_t n, FadeBlocks& out) {
    const int channels = opened.info.channels;
    out.block = std::max(1, opened.info.samplerate / 200);
    const sf_count_t count = std::min<sf_count_t>(2000, n / out.block + 1);
    const sf_count_t covered = std::min(n, count * out.block);
    std::vector<double> sums(static_cast<size_t>(count), 0.0);    // squares per block
    std::vector<sf_count_t> held(static_cast<size_t>(count), 0);  // frames per block
    sf_count_t frame = 0;
    const sf_count_t read = ReadChunks(opened.file.get(), channels, covered, [&](const float* samples, sf_count_t got) {
        // The chunk in runs that each stay inside one block; a run's squares over all its channels are
        // one sum over its interleaved samples.
        for (sf_count_t i = 0; i < got;) {
            const sf_count_t b = frame / out.block;
            const sf_count_t run = std::min(got - i, (b + 1) * out.block - frame);
            sums[static_cast<size_t>(b)] += SumOfSquares(samples + i * channels, run * channels);
            held[static_cast<size_t>(b)] += run;
            i += run;
            frame += run;
        }
    });
    if (read < 1) {
        return false;
    }
    out.values.assign(static_cast<size_t>(count), 0.0);
    out.largest = 0.0;
    for (size_t i = 0; i < out.values.size(); ++i) {
        double sum = sums[i];
        sf_count_t frames = held[i];
        if (i > 0) {
            sum += sums[i - 1];
            frames += held[i - 1];
        }
        if (frames > 0) {
            out.values[i] = std::sqrt(sum / static_cast<double>(frames * channels));
        }
        out.largest = std::max(out.largest, out.values[i]);
    }
    return true;
}

// ---- Whole-file measures ----------------------------------------------------------------------------------------------

// Samples per analysis hop and per analysis frame of FindSoundSegments.
constexpr sf_count_t kHop = 512;
constexpr sf_count_t kFrameLength = 1024;

// The segments of one threshold pass over the frame energies (see FindSoundSegments).
void SegmentPass(const std::vector<double>& energy, double threshold, double hop, sf_count_t minFrames,
                 float duration, std::vector<SoundSegment>& out) {
    out.clear();
    const sf_count_t count = static_cast<sf_count_t>(energy.size());
    sf_count_t runStart = -1;
    double runPeak = 0.0;
    for (sf_count_t k = 0; k < count; ++k) {
        const double e = energy[static_cast<size_t>(k)];
        if (e > threshold) {
            if (runStart < 0) {
                runStart = k;
                runPeak = e;
            } else {
                runPeak = std::max(runPeak, e);
            }
        } else if (runStart >= 0) {
            if (k - runStart >= minFrames) {
                out.push_back({static_cast<float>(static_cast<double>(runStart) * hop),
                               static_cast<float>(static_cast<double>(k) * hop), static_cast<float>(runPeak)});
            }
            runStart = -1;
        }
    }
    if (runStart >= 0 && count - runStart >= minFrames) {
        out.push_back({static_cast<float>(static_cast<double>(runStart) * hop), duration, static_cast<float>(runPeak)});
    }
}

std::vector<SoundSegment> MeasureSoundSegments(const std::string& path, float duration, float minLength) {
    OpenedFile opened = OpenForMeasure(path);
    if (!opened || opened.info.frames <= 0) {
        return {};
    }
    const int channels = opened.info.channels;
    // The mono signal (channels summed with their signs, divided by the count) is not kept: only its
    // largest absolute sample and the sums of squares of each 512-sample half of an analysis frame.
    // Scaling the signal to a peak of 1 divides every energy by peak², done once at the end.
    std::vector<double> halves;
    double halfSum = 0.0;
    sf_count_t inHalf = 0;
    float peak = 0.0f;
    std::vector<float> mono(static_cast<size_t>(std::min(opened.info.frames, kChunkFrames)));
    const sf_count_t total =
        ReadChunks(opened.file.get(), channels, opened.info.frames, [&](const float* samples, sf_count_t got) {
            AverageChannels(samples, got, channels, false, mono.data());
            peak = std::max(peak, LargestMagnitude(mono.data(), static_cast<size_t>(got)));
            for (sf_count_t i = 0; i < got;) {
                const sf_count_t take = std::min(got - i, kHop - inHalf);
                halfSum += SumOfSquares(mono.data() + i, take);
                inHalf += take;
                i += take;
                if (inHalf == kHop) {
                    halves.push_back(halfSum);
                    halfSum = 0.0;
                    inHalf = 0;
                }
            }
        });
    opened.file.reset();
    if (inHalf > 0) {
        halves.push_back(halfSum);
    }
    if (total < 1 || !(peak >= 1e-8f)) {
        return {};  // also a read that failed (total -1)
    }

    // count = max(1, (N - 1024) / 512) frames, frame k the mean square of the min(1024, N - 512k)
    // samples from 512k: halves k and k + 1.
    const sf_count_t count = std::max<sf_count_t>(1, (total - kFrameLength) / kHop);
    const double peakSquare = static_cast<double>(peak) * peak;
    std::vector<double> energy(static_cast<size_t>(count));
    double largest = 0.0;
    for (sf_count_t k = 0; k < count; ++k) {
        const size_t h = static_cast<size_t>(k);
        const double sum = halves[h] + (h + 1 < halves.size() ? halves[h + 1] : 0.0);
        const sf_count_t length = std::min(kFrameLength, total - kHop * k);
        energy[h] = sum / static_cast<double>(length) / peakSquare;
        largest = std::max(largest, energy[h]);
    }

    const double hop = static_cast<double>(kHop) / opened.info.samplerate;
    const sf_count_t minFrames = std::max<sf_count_t>(1, static_cast<sf_count_t>(std::max(0.0, minLength / hop)));
    std::vector<SoundSegment> segments;
    double threshold = 1e-5;
    for (int pass = 0; pass < 100; ++pass) {
        SegmentPass(energy, threshold, hop, minFrames, duration, segments);
        if (!segments.empty()) {
            return segments;
        }
        threshold = std::max(1e-10, threshold / 2.0);
    }
    return {{0.0f, duration, static_cast<float>(largest)}};
}

std::vector<float> MeasureEnvelope(const std::string& path, float pointsPerSecond) {
    OpenedFile opened = OpenForMeasure(path);
    if (!opened || opened.info.frames <= 0) {
        return {};
    }
    const int channels = opened.info.channels;
    const sf_count_t frames = opened.info.frames;
    // The point count in single precision. Never more points than frames: only a points-per-second above
    // the sample rate could ask for that, and the extra points would all be empty.
    const float wanted = static_cast<float>(frames) / static_cast<float>(opened.info.samplerate) * pointsPerSecond;
    const sf_count_t points =
        wanted >= 1.0f ? std::min(static_cast<sf_count_t>(std::min(wanted, 1.0e9f)), frames) : 1;
    std::vector<double> sums(static_cast<size_t>(points), 0.0);
    std::vector<sf_count_t> counts(static_cast<size_t>(points), 0);

    // Frame g belongs to point (points × g) / frames: point p holds the frames from ceil(p × frames /
    // points). The boundaries are found once per point instead of dividing once per frame.
    auto firstFrameOf = [&](sf_count_t p) -> sf_count_t {
        const unsigned __int128 product = static_cast<unsigned __int128>(p) * static_cast<unsigned __int128>(frames);
        const auto divisor = static_cast<unsigned __int128>(points);
        return static_cast<sf_count_t>((product + divisor - 1) / divisor);
    };
    sf_count_t point = 0;
    sf_count_t nextBoundary = points > 1 ? firstFrameOf(1) : std::numeric_limits<sf_count_t>::max();
    sf_count_t g = 0;
    std::vector<float> magnitude(static_cast<size_t>(std::min(frames, kChunkFrames)));
    const sf_count_t read = ReadChunks(opened.file.get(), channels, frames, [&](const float* samples, sf_count_t got) {
        AverageChannels(samples, got, channels, true, magnitude.data());
        for (sf_count_t i = 0; i < got;) {
            while (g >= nextBoundary) {
                ++point;
                nextBoundary = point + 1 < points ? firstFrameOf(point + 1) : std::numeric_limits<sf_count_t>::max();
            }
            const sf_count_t take = std::min(got - i, nextBoundary - g);
            sums[static_cast<size_t>(point)] += SumOfSquares(magnitude.data() + i, take);
            counts[static_cast<size_t>(point)] += take;
            i += take;
            g += take;
        }
    });
    opened.file.reset();
    if (read < 0) {
        return {};
    }

    std::vector<float> envelope(static_cast<size_t>(points), 0.0f);
    for (size_t p = 0; p < envelope.size(); ++p) {
        if (counts[p] > 0) {
            envelope[p] = static_cast<float>(std::sqrt(sums[p] / static_cast<double>(counts[p])));
        }
    }
    return envelope;
}

}  // namespace

// ---- SegmentMeasureCache ----------------------------------------------------------------------------------------------

size_t SegmentMeasureCache::PathHash::operator()(std::string_view path) const noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (const char byte : path) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

bool SegmentMeasureCache::LookupSegments(const std::string& path, std::vector<SoundSegment>& out) const {
    return LookupLocked(segmentMutex_, segments_, path, out);
}

bool SegmentMeasureCache::LookupEnvelope(const std::string& path, std::vector<float>& out) const {
    return LookupLocked(envelopeMutex_, envelopes_, path, out);
}

std::vector<SoundSegment> SegmentMeasureCache::StoreSegments(const std::string& path,
                                                             std::vector<SoundSegment> value) {
    return StoreLocked(segmentMutex_, segments_, path, std::move(value));
}

std::vector<float> SegmentMeasureCache::StoreEnvelope(const std::string& path, std::vector<float> value) {
    return StoreLocked(envelopeMutex_, envelopes_, path, std::move(value));
}

void SegmentMeasureCache::Clear() {
    {
        std::lock_guard<std::mutex> lock(segmentMutex_);
        segments_.clear();
    }
    std::lock_guard<std::mutex> lock(envelopeMutex_);
    envelopes_.clear();
}

size_t SegmentMeasureCache::SegmentEntryCount() const {
    std::lock_guard<std::mutex> lock(segmentMutex_);
    return segments_.size();
}

size_t SegmentMeasureCache::EnvelopeEntryCount() const {
    std::lock_guard<std::mutex> lock(envelopeMutex_);
    return envelopes_.size();
}

SegmentMeasureCache& GetSegmentMeasureCache() {
    static SegmentMeasureCache cache;
    return cache;
}

void ClearSegmentMeasureCache() { GetSegmentMeasureCache().Clear(); }

// ---- Region measures ----------------------------------------------------------------------------------------------------

float FindPeakTime(const LibraryFile& file, float start, float length) {
    return Guarded(0.0f, [&] {
        const OpenedFile opened = OpenForMeasure(file.path);
        if (!opened) {
            return 0.0f;
        }
        const Region region = SeekRegion(opened, start, length);
        if (region.frames < 1) {
            return 0.0f;
        }
        const sf_count_t loudest = LoudestFrame(opened.file.get(), opened.info.channels, region.frames);
        if (loudest < 0) {
            return 0.0f;
        }
        return static_cast<float>(static_cast<double>(loudest) / opened.info.samplerate);
    });
}

float FindOnsetTime(const LibraryFile& file, float start, float length) {
    return Guarded(0.0f, [&] {
        OpenedFile opened = OpenForMeasure(file.path);
        if (!opened) {
            return 0.0f;
        }
        const Region region = SeekRegion(opened, start, length);
        if (region.frames < 1) {
            return 0.0f;
        }
        const int channels = opened.info.channels;
        const sf_count_t block = std::max(32, opened.info.samplerate / 500);
        const sf_count_t blocks = region.frames / block;
        if (blocks < 2) {
            opened.file.reset();
            return FindPeakTime(file, start, length);
        }
        std::vector<double> rms;
        rms.reserve(static_cast<size_t>(std::min<sf_count_t>(blocks, 1 << 20)));
        double largest = 0.0;
        // Whole blocks per read; a short read at the file's end makes a last, shorter block.
        const sf_count_t chunk = std::max<sf_count_t>(1, kChunkFrames / block) * block;
        const sf_count_t read = ReadChunks(
            opened.file.get(), channels, blocks * block,
            [&](const float* samples, sf_count_t got) {
                for (sf_count_t i = 0; i < got; i += block) {
                    const sf_count_t n = std::min(block, got - i) * channels;
                    rms.push_back(std::sqrt(SumOfSquares(samples + i * channels, n) / static_cast<double>(n)));
                    largest = std::max(largest, rms.back());
                }
            },
            chunk);
        if (read < 0 || largest < 1e-6) {
            return 0.0f;
        }
        const auto first = std::find_if(rms.begin(), rms.end(), [&](double value) { return value >= 0.2 * largest; });
        const double index = static_cast<double>(first - rms.begin());
        return static_cast<float>(index * static_cast<double>(block) / opened.info.samplerate);
    });
}

float MeasureFadeIn(const LibraryFile& file, float start, float length) {
    if (length <= 0.01f) {
        return 0.005f;
    }
    return Guarded(0.02f, [&] {
        const OpenedFile opened = OpenForMeasure(file.path);
        if (!opened) {
            return 0.02f;
        }
        const Region region = SeekRegion(opened, start, std::min(2.0f, length));
        FadeBlocks blocks;
        if (region.frames < 1 || !ReadFadeBlocks(opened, region.frames, blocks) || blocks.largest < 1e-6) {
            return 0.02f;
        }
        const std::vector<double>& values = blocks.values;
        const double m = blocks.largest;
        size_t a = 0;
        while (a < values.size() && values[a] < 0.15 * m) {
            ++a;
        }
        if (a == values.size()) {
            a = 0;
        }
        size_t b = a;
        while (b < values.size() && values[b] < 0.8 * m) {
            ++b;
        }
        if (b == values.size()) {
            b = a;
        }
        const double rate = opened.info.samplerate;
        const float onset = static_cast<float>(static_cast<double>(a) * static_cast<double>(blocks.block) / rate);
        const float rise = static_cast<float>(static_cast<double>(b - a) * static_cast<double>(blocks.block) / rate);
        if (onset < 0.01f && rise < 0.03f) {
            return std::min(0.06f, std::max(0.008f, 0.7f * rise));
        }
        const float x = 0.4f * rise + onset;
        if (x < 0.03f) {
            return 0.03f;
        }
        return std::min(2.0f, std::min(std::max(0.03f, 0.45f * length), x));
    });
}

float MeasureFadeOut(const LibraryFile& file, float start, float length, float sync) {
    return Guarded(0.05f, [&] {
        const OpenedFile opened = OpenForMeasure(file.path);
        if (!opened) {
            return 0.05f;
        }
        const float tail = length - sync;
        if (tail < 0.02f) {
            return 0.01f;
        }
        const Region region = SeekRegion(opened, static_cast<double>(start) + sync, tail);
        FadeBlocks blocks;
        if (region.frames < 1 || !ReadFadeBlocks(opened, region.frames, blocks)) {
            return 0.05f;
        }
        if (blocks.largest < 1e-6) {
            return 0.01f;
        }
        const std::vector<double>& values = blocks.values;
        const double m = blocks.largest;
        size_t last = values.size() - 1;
        while (last > 0 && values[last] < 0.1 * m) {
            --last;
        }
        const float decayEnd =
            static_cast<float>(static_cast<double>(last + 1) * static_cast<double>(blocks.block) / opened.info.samplerate);
        const float rest = tail - decayEnd;
        const double endLevel = values.back() / m;
        float fade = 0.0f;
        if (endLevel < 0.05) {
            fade = std::max(0.025f, 0.7f * rest + 0.02f);
        } else if (endLevel < 0.2) {
            fade = std::max(0.06f, 0.5f * tail);
        } else {
            fade = std::max(0.1f, 0.7f * tail);
        }
        return std::max(0.02f, std::min(3.0f, std::min(0.85f * tail, fade)));
    });
}

// ---- Whole-file measures ------------------------------------------------------------------------------------------------

std::vector<SoundSegment> FindSoundSegments(const LibraryFile& file, float duration, float minLength) {
    SegmentMeasureCache& cache = GetSegmentMeasureCache();
    std::vector<SoundSegment> segments;
    if (cache.LookupSegments(file.path, segments)) {
        return segments;
    }
    segments = Guarded(std::vector<SoundSegment>{}, [&] { return MeasureSoundSegments(file.path, duration, minLength); });
    if (segments.empty()) {
        return segments;
    }
    return cache.StoreSegments(file.path, std::move(segments));
}

std::vector<float> FileEnvelope(const LibraryFile& file, float pointsPerSecond) {
    SegmentMeasureCache& cache = GetSegmentMeasureCache();
    std::vector<float> envelope;
    if (cache.LookupEnvelope(file.path, envelope)) {
        return envelope;
    }
    envelope = Guarded(std::vector<float>{}, [&] { return MeasureEnvelope(file.path, pointsPerSecond); });
    if (envelope.empty()) {
        return envelope;
    }
    return cache.StoreEnvelope(file.path, std::move(envelope));
}
