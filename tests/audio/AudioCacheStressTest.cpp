// The sound-file caches used from many threads at once, as the render worker, the build job, the streaming
// render and the timeline use them: decoded audio hit, missed, evicted and cleared, waveform summaries
// inserted and cleared while another thread looks them up and reads them every "frame". Every delivered
// sample is checked against the file it came from, so a torn copy or an entry freed under a reader shows
// as a wrong value here and as a use after free under the sanitizers. Two more threads use the caches of
// the sound-choice measures at the same time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/DecodedAudioCache.h"
#include "audio/SoundMeasures.h"
#include "audio/WaveformPeaks.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/TempDir.h"

namespace {

using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

constexpr int kFiles = 4;
constexpr int kLinksPerFile = 48;  // distinct paths of the same file, so the summary map grows and rehashes
constexpr int64_t kFrames = 24000;  // 0.5 s at 48 kHz: 100 summary bins

// File k, channel c: a level of its own plus a slow ramp.
float Sample(int file, int64_t frame, int channel) {
    return 0.1f * static_cast<float>(file + 1) + 0.01f * static_cast<float>(channel) +
           1e-7f * static_cast<float>(frame);
}

struct Failures {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::string first;
    void Add(const std::string& what) {
        if (count.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first = what;
        }
    }
};

uint32_t Next(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return state >> 16;
}

TEST(AudioCacheStress, ConcurrentHitsMissesClearsAndLookups) {
    TempDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<std::string>> links(kFiles);
    for (int f = 0; f < kFiles; ++f) {
        SoundSpec spec;
        spec.channels = 1 + f % 2;
        spec.frames = kFrames;
        files.push_back(dir / ("file" + std::to_string(f) + ".wav"));
        ASSERT_TRUE(WriteSound(files.back(), spec, [f](int64_t frame, int c) { return Sample(f, frame, c); }));
        for (int l = 0; l < kLinksPerFile; ++l) {
            links[static_cast<size_t>(f)].push_back(dir / ("link" + std::to_string(f) + "_" + std::to_string(l) + ".wav"));
            ASSERT_EQ(symlink(files.back().c_str(), links[static_cast<size_t>(f)].back().c_str()), 0);
        }
    }

    ClearDecodedAudioCache();
    ClearWaveformPeakCache();
    DecodedAudioCache& cache = GetDecodedAudioCache();
    // Room for about three of the files' pages (each file is one page of each shape): inserts evict all
    // the time.
    cache.SetByteBudget(3 * (kFrames * 2 * sizeof(float) + 256));

    Failures failures;
    std::atomic<bool> workersDone{false};
    constexpr int kIterations = 1500;

    auto worker = [&](uint32_t seed) {
        std::vector<float> left;
        std::vector<float> right;
        for (int i = 0; i < kIterations; ++i) {
            const int f = static_cast<int>(Next(seed) % kFiles);
            // Twelve starts per file (some shared, some not), mono or stereo asked.
            const int64_t startFrame = static_cast<int64_t>(Next(seed) % 12) * 1600;
            const bool stereoAsked = Next(seed) % 2 == 0;
            int32_t rate = 0;
            uint8_t stereo = 0;
            const float start = static_cast<float>(startFrame) / 48000.0f;
            if (!GetDecodedAudio(files[static_cast<size_t>(f)], start, 0.1f, 48000, stereoAsked, left, right, rate,
                                 stereo)) {
                failures.Add("decode failed");
                continue;
            }
            const bool fileStereo = f % 2 == 1;
            const float want0 = fileStereo && !stereoAsked ? (Sample(f, startFrame, 0) + Sample(f, startFrame, 1)) * 0.5f
                                                           : Sample(f, startFrame, 0);
            if (left.size() != 4800 || std::abs(left[0] - want0) > 1e-6f || std::abs(left[4799] - left[0] - 4799e-7f) > 1e-6f ||
                (stereo != 0) != (fileStereo && stereoAsked) || right.size() != (stereo ? 4800u : 0u) ||
                (stereo && std::abs(right[0] - Sample(f, startFrame, 1)) > 1e-6f)) {
                failures.Add("wrong audio for file " + std::to_string(f) + " at frame " + std::to_string(startFrame));
            }
            const auto& paths = links[static_cast<size_t>(f)];
            LoadWaveformPeaks(paths[Next(seed) % paths.size()].c_str());
            if (i % 97 == 0) ClearDecodedAudioCache();
            if (i % 211 == 0) ClearWaveformPeakCache();
        }
    };

    // The timeline: looks every path up each frame and reads the summaries it finds.
    std::atomic<long> summariesRead{0};
    auto timeline = [&] {
        while (!workersDone.load()) {
            for (int f = 0; f < kFiles; ++f) {
                for (const std::string& path : links[static_cast<size_t>(f)]) {
                    const std::shared_ptr<const WaveformPeaks> peaks = FindWaveformPeaks(path);
                    if (!peaks) continue;
                    float sum = 0.0f;
                    for (size_t b = 0; b < peaks->peaks.size(); ++b) sum += peaks->peaks[b] + peaks->rms[b];
                    if (peaks->peaks.size() != 100 || peaks->rms.size() != 100 || !(sum > 0.0f) ||
                        std::abs(peaks->rms[0] - peaks->peaks[0]) > 0.02f) {
                        failures.Add("bad summary for " + path);
                    }
                    summariesRead.fetch_add(1);
                }
            }
        }
    };

    // Sound choice: two threads fill, look up and (one of them) empty the segment and envelope maps of the
    // measures, as the builder on the busy-job worker and the recipe preview's thread may at once. Each
    // path's segments are the same whoever stores them; an envelope has the resolution of whichever
    // thread stored it first (50 or 25 points), and never a mix.
    auto segmentsOf = [](int f) {
        return std::vector<SoundSegment>{{0.0f, 0.2f, 0.1f * static_cast<float>(f + 1)}, {0.3f, 0.5f, 0.05f}};
    };
    auto envelopeOf = [](int f, size_t points) { return std::vector<float>(points, 0.01f * static_cast<float>(f + 1)); };
    std::atomic<long> measured{0};
    auto measurer = [&](bool clears) {
        SegmentMeasureCache& measures = GetSegmentMeasureCache();
        const size_t points = clears ? 50 : 25;
        std::vector<SoundSegment> segments;
        std::vector<float> envelope;
        for (int round = 0; !workersDone.load(); ++round) {
            for (int f = 0; f < kFiles; ++f) {
                for (int l = 0; l < kLinksPerFile; ++l) {
                    const std::string& path = links[static_cast<size_t>(f)][static_cast<size_t>(l)];
                    if (!measures.LookupSegments(path, segments)) segments = measures.StoreSegments(path, segmentsOf(f));
                    const std::vector<SoundSegment> want = segmentsOf(f);
                    bool same = segments.size() == want.size();
                    for (size_t k = 0; same && k < want.size(); ++k) {
                        same = segments[k].start == want[k].start && segments[k].end == want[k].end &&
                               segments[k].peak == want[k].peak;
                    }
                    if (!same) failures.Add("wrong segments for " + path);
                    if (!measures.LookupEnvelope(path, envelope)) envelope = measures.StoreEnvelope(path, envelopeOf(f, points));
                    if ((envelope.size() != 50 && envelope.size() != 25) ||
                        envelope != envelopeOf(f, envelope.size())) {
                        failures.Add("wrong envelope for " + path);
                    }
                    measured.fetch_add(1);
                }
            }
            if (clears && round % 3 == 0) ClearSegmentMeasureCache();
        }
    };

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, 17u + 31u * t);
    std::thread drawer(timeline);
    std::thread builder(measurer, true);
    std::thread preview(measurer, false);
    for (std::thread& t : threads) t.join();
    workersDone.store(true);
    drawer.join();
    builder.join();
    preview.join();

    EXPECT_EQ(failures.count.load(), 0) << failures.first;
    EXPECT_GT(summariesRead.load(), 0);
    EXPECT_GT(measured.load(), 0);
    EXPECT_LE(cache.BytesHeld(), cache.ByteBudget());
    cache.SetByteBudget(DefaultDecodedAudioBudget());
    ClearDecodedAudioCache();
    ClearWaveformPeakCache();
    ClearSegmentMeasureCache();
}

}  // namespace
