#include "audio/WaveformPeaks.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <sndfile.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/SoundFileReader.h"
#include "audio/SoundFileSupport.h"
#include "model/BackgroundRelease.h"

namespace {

constexpr int32_t kBinsPerSecond = 200;
constexpr int32_t kMinBins = 64;
constexpr int32_t kMaxBins = 16000;
// Samples per read: large enough that libsndfile's per-call cost vanishes, small enough to stay in cache
// while it is summarised. The buffer stays this size whatever the file's header claims.
constexpr sf_count_t kReadSamples = 16384;

// Adds `count` samples to a bin's peak and sum of squares (single precision). Eight running sums and
// maxima side by side (lane k takes samples i + k), combined at the end: one serial sum would wait on
// each addition. The compiler does not vectorise the maximum by itself, so x86 gets it spelled out; the
// lanes, and so the results, are the same either way.
void Accumulate(const float* samples, sf_count_t count, float& peak, float& sumSquares) {
    constexpr sf_count_t kLanes = 8;
    float peaks[kLanes] = {};
    float sums[kLanes] = {};
    sf_count_t i = 0;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peakLow = _mm_setzero_ps();
    __m128 peakHigh = _mm_setzero_ps();
    __m128 sumLow = _mm_setzero_ps();
    __m128 sumHigh = _mm_setzero_ps();
    for (; i + kLanes <= count; i += kLanes) {
        const __m128 low = _mm_loadu_ps(samples + i);
        const __m128 high = _mm_loadu_ps(samples + i + 4);
        peakLow = _mm_max_ps(_mm_and_ps(low, magnitude), peakLow);
        peakHigh = _mm_max_ps(_mm_and_ps(high, magnitude), peakHigh);
        sumLow = _mm_add_ps(sumLow, _mm_mul_ps(low, low));
        sumHigh = _mm_add_ps(sumHigh, _mm_mul_ps(high, high));
    }
    _mm_storeu_ps(peaks, peakLow);
    _mm_storeu_ps(peaks + 4, peakHigh);
    _mm_storeu_ps(sums, sumLow);
    _mm_storeu_ps(sums + 4, sumHigh);
#else
    for (; i + kLanes <= count; i += kLanes) {
        for (sf_count_t k = 0; k < kLanes; ++k) {
            const float x = samples[i + k];
            peaks[k] = std::max(peaks[k], std::fabs(x));
            sums[k] += x * x;
        }
    }
#endif
    for (; i < count; ++i) {
        peaks[0] = std::max(peaks[0], std::fabs(samples[i]));
        sums[0] += samples[i] * samples[i];
    }
    float laneSum = 0.0f;
    for (sf_count_t k = 0; k < kLanes; ++k) {
        peak = std::max(peak, peaks[k]);
        laneSum += sums[k];
    }
    sumSquares += laneSum;
}

// Summarises an open file; null when it has no frames or rate, or when a read of it failed (the status
// then says why).
std::shared_ptr<WaveformPeaks> Summarise(SNDFILE* file, const SF_INFO& info) {
    if (info.samplerate < 1 || info.frames < 1 || info.channels < 1) {
        return nullptr;
    }
    auto summary = std::make_shared<WaveformPeaks>();
    summary->duration = static_cast<float>(info.frames) / static_cast<float>(info.samplerate);
    summary->sampleRate = info.samplerate;
    if (!(summary->duration > 0.0f)) {
        return nullptr;
    }
    const int32_t bins = WaveformBinCount(summary->duration);
    const sf_count_t frames = info.frames;
    const sf_count_t perBin = std::max<sf_count_t>(frames / bins, 1);
    summary->peaks.assign(static_cast<size_t>(bins), 0.0f);
    summary->rms.assign(static_cast<size_t>(bins), 0.0f);

    // The file is read in chunks of a fixed size and each bin summarised as its frames arrive (a bin may
    // span chunks): the same frames per bin as one read per bin, with far fewer library calls (5 ms bins
    // of stereo 48 kHz audio are 240 frames; a chunk holds 8192).
    const int channels = info.channels;
    const sf_count_t readFrames = std::max<sf_count_t>(kReadSamples / channels, 1);
    std::vector<float> buffer(static_cast<size_t>(std::min(readFrames, frames) * channels));
    sf_count_t remaining = std::min(frames, static_cast<sf_count_t>(bins) * perBin);
    int32_t bin = 0;
    sf_count_t inBin = 0;
    float peak = 0.0f;
    float sumSquares = 0.0f;
    auto store = [&] {
        summary->peaks[static_cast<size_t>(bin)] = peak;
        summary->rms[static_cast<size_t>(bin)] =
            std::sqrt(sumSquares / static_cast<float>(inBin * static_cast<sf_count_t>(channels)));
        ++bin;
        inBin = 0;
        peak = 0.0f;
        sumSquares = 0.0f;
    };
    while (remaining > 0) {
        const sf_count_t want = std::min(readFrames, remaining);
        const sf_count_t got = sf_readf_float(file, buffer.data(), want);
        if (got < want && SoundFileShortReadFailed(file)) {
            return nullptr;  // a read error is no end of the file: what came before it is not its summary
        }
        if (got < 1) {
            break;
        }
        for (sf_count_t offset = 0; offset < got;) {
            const sf_count_t take = std::min(perBin - inBin, got - offset);
            Accumulate(buffer.data() + offset * channels, take * channels, peak, sumSquares);
            inBin += take;
            offset += take;
            if (inBin == perBin) {
                store();
            }
        }
        remaining -= got;
        if (got < want) {
            break;  // the file holds fewer frames than its header said: the bins after stay 0
        }
    }
    if (inBin > 0) {
        store();  // the part of a bin read before the file ran out
    }
    return summary;
}

}  // namespace

// ---- WaveformPeakCache ----------------------------------------------------------------------------------

std::shared_ptr<const WaveformPeaks> WaveformPeakCache::Find(const std::string& path) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto found = map_.find(path);
    return found == map_.end() ? nullptr : found->second;
}

bool WaveformPeakCache::Contains(const std::string& path) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return map_.count(path) != 0;
}

void WaveformPeakCache::Insert(const std::string& path, std::shared_ptr<const WaveformPeaks> peaks) {
    std::shared_ptr<const WaveformPeaks> replaced;  // freed after the lock
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::shared_ptr<const WaveformPeaks>& slot = map_[path];
    replaced = std::exchange(slot, std::move(peaks));
}

void WaveformPeakCache::Clear() {
    std::unordered_map<std::string, std::shared_ptr<const WaveformPeaks>> dropped;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        dropped.swap(map_);
    }
    // The summaries of a large project's Clips are freed beside the frame that replaces it.
    ReleaseInBackground(std::move(dropped));
}

std::size_t WaveformPeakCache::Size() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return map_.size();
}

WaveformPeakCache& GetWaveformPeakCache() {
    static WaveformPeakCache cache;
    return cache;
}

int32_t WaveformBinCount(float duration) {
    const float bins = duration * static_cast<float>(kBinsPerSecond);
    if (!(bins > static_cast<float>(kMinBins))) {
        return kMinBins;  // also NaN
    }
    if (bins >= static_cast<float>(kMaxBins)) {
        return kMaxBins;
    }
    return static_cast<int32_t>(bins);
}

void LoadWaveformPeaks(const char* path) {
    ClearSoundFileReadStatus();
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    WaveformPeakCache& cache = GetWaveformPeakCache();
    try {
        const std::string key(path);
        if (cache.Contains(key)) {
            return;
        }
        SF_INFO info;
        SoundFile file(OpenSoundFile(key, info));
        if (!file) {
            return;
        }
        std::shared_ptr<WaveformPeaks> summary = Summarise(file.get(), info);
        file.reset();
        if (summary) {
            BuildPeakPyramid(summary->peaks.data(), static_cast<int32_t>(summary->peaks.size()), summary->summary);
            cache.Insert(key, std::move(summary));
        }
    } catch (const std::bad_alloc&) {
        // Not summarised; the timeline draws no waveform and a later call tries again.
    } catch (const std::length_error&) {
    }
}

std::shared_ptr<const WaveformPeaks> FindWaveformPeaks(const std::string& path) {
    return GetWaveformPeakCache().Find(path);
}

void ClearWaveformPeakCache() { GetWaveformPeakCache().Clear(); }
