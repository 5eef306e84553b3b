#pragma once
// The large generated project that the project-file and editing benchmarks share: at scale 1, 2,000
// events (every kind, curves, pins, Bed files, bounced Clips), 20,000 layers and 1,000 distinct sound
// files, written as short real WAVs so that their identities are real.

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "library/FileIdentity.h"
#include "model/EventCurves.h"
#include "model/Project.h"

namespace large_project {

struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    float Unit() { return static_cast<float>(Next() & 0xFFFFFF) / 16777216.0f; }
    template <size_t N>
    void Fill(std::array<float, N>& curve) {
        for (float& v : curve) v = Unit();
    }
};

inline bool WriteSmallWav(const std::string& path, int seed) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<float> samples(static_cast<size_t>(256 + seed % 97));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.25f * static_cast<float>(std::sin(0.001 * static_cast<double>((seed + 3) * (i + 1))));
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return true;
}

struct Sources {
    std::vector<std::string> paths;
    std::vector<std::string> ids;  // their file identities
};

inline int SourceCount(double scale) { return std::max(10, static_cast<int>(1000 * scale)); }
inline int EventCount(double scale) { return std::max(14, static_cast<int>(2000 * scale)); }
inline int LayerCount(double scale) { return std::max(40, static_cast<int>(20000 * scale)); }

// Writes the sound files into `folder` (which must exist) and identifies them.
inline bool WriteSources(const std::string& folder, double scale, Sources& sources) {
    FileIdentityCache& cache = GetFileIdentityCache();
    for (int i = 0; i < SourceCount(scale); ++i) {
        sources.paths.push_back(folder + "/source" + std::to_string(i) + ".wav");
        if (!WriteSmallWav(sources.paths.back(), i)) return false;
        sources.ids.push_back(IdentifyFile(cache, sources.paths.back()).id);
    }
    return true;
}

// Fills the project's user shapes, events and layers from the sources.
inline void FillProject(Project& p, const Sources& sources, double scale, Random& random) {
    const int eventCount = EventCount(scale);
    const int layerCount = LayerCount(scale);
    p.totalDuration = 7200.0f;
    for (int i = 0; i < 8; ++i) {
        UserShape shape;
        shape.name.Set("Shape " + std::to_string(i));
        random.Fill(shape.weight);
        random.Fill(shape.intensity);
        p.userShapes.push_back(shape);
    }
    auto source = [&sources, &random](int* index) {
        *index = static_cast<int>(random.Next() % sources.paths.size());
        return sources.paths[static_cast<size_t>(*index)];
    };
    for (int i = 0; i < eventCount; ++i) {
        const int32_t kind = i % kKindCount;
        AddEvent(p, 3.6f * static_cast<float>(i), kind, random.Unit());
        Event& e = p.events.back();
        e.keywords.Set("door slam wood heavy");
        random.Fill(e.weight);
        random.Fill(e.intensity);
        if (i % 5 == 0) {
            e.hasTraceGain = true;
            random.Fill(e.traceGain);
        }
        int index = 0;
        if (kind == kKindClip) {
            e.hasPins = true;
            SetEventPinnedFile(e, source(&index), nullptr);
            e.pinnedFileId = sources.ids[static_cast<size_t>(index)];
            e.clipSourceDuration = 2.0f;
            Event bounced = e;
            bounced.shape = kKindSpot;
            e.bounceSource.push_back(bounced);
        }
        if (kind == kKindBed || kind == kKindSpot) {
            e.hasPins = true;
            for (int k = 0; k < (kind == kKindBed ? 4 : 1); ++k) {
                e.pinnedFiles.push_back(source(&index));
                e.pinnedFileIds.push_back(sources.ids[static_cast<size_t>(index)]);
                e.bedLayerLoop.push_back(static_cast<uint8_t>(k % 2));
                e.bedLayerWeight.push_back(random.Unit());
            }
        }
    }
    for (int i = 0; i < layerCount; ++i) {
        LayerResult layer;
        int index = 0;
        layer.filepath = source(&index);
        layer.fileId = sources.ids[static_cast<size_t>(index)];
        layer.name = "layer " + std::to_string(i);
        layer.eventIdx = i % eventCount;
        layer.procMode = i % 4;
        layer.startTime = 0.36f * static_cast<float>(i);
        layer.duration = 1.0f + random.Unit();
        layer.sourceDuration = layer.duration;
        layer.weight = random.Unit();
        layer.track = i % 24;
        layer.group = i % 3;
        layer.groupTrack = i % 8;
        layer.layerGain = random.Unit();
        layer.hasIntGain = true;
        random.Fill(layer.intGain);
        layer.hasDeconGain = i % 3 == 0;
        random.Fill(layer.deconGain);
        layer.hasEqGains = i % 2 == 0;
        if (layer.procMode == 1) {
            layer.hasFillGain = true;
            random.Fill(layer.fillGain);
            layer.fillChunks = {{0, 48000, 0}, {96000, 48000, 2400}, {4800, 9600, 480}};
        }
        if (layer.procMode == 3) {
            for (AlloySource* alloy : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
                alloy->filepath = source(&index);
                alloy->fileId = sources.ids[static_cast<size_t>(index)];
                alloy->duration = 1.0f;
                alloy->name = "alloy";
            }
        }
        p.results.push_back(std::move(layer));
    }
    p.hasResults = true;
}

}  // namespace large_project
