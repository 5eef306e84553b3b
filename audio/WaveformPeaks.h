#pragma once
// Coarse summaries of sound files for the timeline's waveforms: one peak and one RMS value per 5 ms bin
// (wider bins past 80 s), read once per file and kept by path in the process-wide WaveformPeakCache.
//
// The build, the render-cache upkeep, the bounce, the project opener and the placing of a Clip load
// summaries (LoadWaveformPeaks) on their own threads while the timeline looks them up every frame
// (FindWaveformPeaks). The map sits behind a reader-writer lock: lookups share it, inserts and the
// clear-all take it alone, and a summary is handed out as a shared, immutable record, so a lookup never
// sees the map rehash under it and a drawn summary stays valid while the map changes. Files are read
// without the lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/PeakSummary.h"

struct WaveformPeaks {
    std::vector<float> peaks;  // per bin, the largest absolute sample over all channels
    std::vector<float> rms;    // per bin, the RMS over all samples of all channels
    float duration = 0.0f;     // file length in seconds (frames ÷ sample rate)
    int32_t sampleRate = 0;    // the file's sample rate
    PeakPyramid summary;       // maxima of 8 and 64 peak bins, made before the record is published
};

class WaveformPeakCache {
public:
    // The summary of `path`; null when there is none. Shared lock only.
    std::shared_ptr<const WaveformPeaks> Find(const std::string& path) const;
    bool Contains(const std::string& path) const;
    // Stores the summary, replacing one stored meanwhile.
    void Insert(const std::string& path, std::shared_ptr<const WaveformPeaks> peaks);
    // Empties the map (a project is opened or a new one started).
    void Clear();
    std::size_t Size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const WaveformPeaks>> map_;
};

// The process-wide cache.
WaveformPeakCache& GetWaveformPeakCache();

// Bins of a summary of `duration` seconds: 200 a second, at least 64, at most 16000.
int32_t WaveformBinCount(float duration);

// Summarises the file at `path` (UTF-8) into the cache unless it is there already (a summary is never
// refreshed, even when the file changed). A null or empty path, a file that cannot be opened (only regular
// files are), or one without frames or rate, leaves the cache as it was, so it is tried again next time.
// So does a read that fails part-way (a failing disk): what came before the error is not the file's
// summary, and SoundFileReadStatus says why ("Sound file could not be read: Input/output error"). A file
// that holds fewer frames than its header says, without a read error, is summarised as far as it goes (the
// bins after stay 0).
void LoadWaveformPeaks(const char* path);

// The timeline's lookup: the summary of `path`, or null to draw no waveform.
std::shared_ptr<const WaveformPeaks> FindWaveformPeaks(const std::string& path);

// Empties the process-wide cache.
void ClearWaveformPeakCache();
