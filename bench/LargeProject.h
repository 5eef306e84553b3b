#pragma once
// The large generated project that the project-file and editing benchmarks share: at scale 1, 2,000
// events (every kind, curves, pins, Bed files, bounced Clips), 20,000 layers and 1,000 distinct sound
// files, written as short real WAVs so that their identities are real. Also a generated sound library
// (1,000 analysed files of 0.3 to 8 s, about 250 MB at scale 1) and a timeline to build from it.

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/SoundFileAnalysis.h"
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

// Writes the sound files into `folder` (which must exist) and identifies them. With `fixedIds` source i
// gets the id 5eed000000000000 + i instead of a random one, so the documents of two runs can be compared.
inline bool WriteSources(const std::string& folder, double scale, Sources& sources, bool fixedIds = false) {
    FileIdentityCache& cache = GetFileIdentityCache();
    for (int i = 0; i < SourceCount(scale); ++i) {
        sources.paths.push_back(folder + "/source" + std::to_string(i) + ".wav");
        if (!WriteSmallWav(sources.paths.back(), i)) return false;
        if (!fixedIds) {
            sources.ids.push_back(IdentifyFile(cache, sources.paths.back()).id);
            continue;
        }
        uint64_t hash = 0;
        uint64_t size = 0;
        if (!ComputeQuickFileHash(sources.paths.back(), &hash, &size)) return false;
        char id[17];
        std::snprintf(id, sizeof(id), "%016llx", 0x5eed000000000000ull + static_cast<unsigned long long>(i));
        RegisterFileRef(cache, FileRef{id, sources.paths.back(), hash, size});
        sources.ids.push_back(id);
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
        random.Fill(layer.intGain.Write());
        layer.hasDeconGain = i % 3 == 0;
        random.Fill(layer.deconGain.Write());
        layer.hasEqGains = i % 2 == 0;
        if (layer.procMode == 1) {
            layer.hasFillGain = true;
            random.Fill(layer.fillGain.Write());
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

// --- A generated sound library and a timeline to build from it ---------------------------------------


namespace large_project {

inline const char* const kLibraryWords[] = {"door",  "slam",   "wood",   "metal", "glass", "debris", "rain",
                                            "wind",  "rumble", "sizzle", "impact", "whoosh", "creak", "rattle",
                                            "thud",  "crash",  "room",   "tone",   "hiss",   "chain"};

inline int LibraryFileCount(double scale) { return std::max(10, static_cast<int>(1000 * scale)); }
inline int BuildEventCount(double scale) { return std::max(10, static_cast<int>(300 * scale)); }

// One generated sound: 0.3 to 8 s at 44.1 or 48 kHz, 16-bit; by `i % 4` a decaying noise burst, decaying
// partials, three to five takes in digital silence, or a steady stereo noise bed.
inline bool WriteLibrarySound(const std::string& path, int i, Random& random) {
    SF_INFO info = {};
    info.samplerate = i % 2 == 0 ? 48000 : 44100;
    const int kind = i % 4;
    info.channels = kind == 3 || i % 7 == 0 ? 2 : 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const float u = random.Unit();
    const double seconds = 0.3 + 7.7 * static_cast<double>(u * u);
    const auto frames = static_cast<int64_t>(seconds * info.samplerate);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const double rate = info.samplerate;
    const double onset = 0.2 * random.Unit();
    const double f0 = 80.0 + 2000.0 * random.Unit();
    const int takes = 3 + i % 3;
    const double period = seconds / takes;
    uint32_t noise = static_cast<uint32_t>(i) * 2654435761u + 1u;
    std::vector<float> block(static_cast<size_t>(4096 * info.channels));
    for (int64_t first = 0; first < frames; first += 4096) {
        const int64_t count = std::min<int64_t>(4096, frames - first);
        for (int64_t k = 0; k < count; ++k) {
            const double t = static_cast<double>(first + k) / rate;
            for (int c = 0; c < info.channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
                double v = 0.0;
                if (kind == 0) {
                    v = t < onset ? 0.0 : 0.8 * std::exp(-(t - onset) * 3.0) * n;
                } else if (kind == 1) {
                    const double e = std::exp(-t * 1.5);
                    v = 0.5 * e * (std::sin(2.0 * M_PI * f0 * t) + 0.5 * std::sin(2.0 * M_PI * 2.01 * f0 * t) +
                                   0.25 * std::sin(2.0 * M_PI * 3.03 * f0 * t));
                } else if (kind == 2) {
                    const double x = std::fmod(t, period);
                    v = x < 0.15 * period ? 0.9 * std::exp(-x * 30.0) * n : 0.0;
                } else {
                    v = 0.2 * n;
                }
                block[static_cast<size_t>(k * info.channels + c)] = static_cast<float>(v);
            }
        }
        sf_writef_float(file, block.data(), count);
    }
    sf_close(file);
    return true;
}

// Writes the library's files into `folder` (which must exist) and analyses each into `library`, named
// from two or three of kLibraryWords (multi-take files carry "takes").
inline bool WriteSoundLibrary(const std::string& folder, double scale, LibraryIndex& library) {
    Random random;
    AnalysisScratch scratch;
    library.folder = folder;
    library.name = "generated";
    constexpr int kWords = static_cast<int>(sizeof(kLibraryWords) / sizeof(kLibraryWords[0]));
    for (int i = 0; i < LibraryFileCount(scale); ++i) {
        std::string name = kLibraryWords[random.Next() % kWords];
        name += '_';
        name += kLibraryWords[random.Next() % kWords];
        if (i % 4 == 2) name += "_takes";
        if (i % 4 == 3) name += "_bg";
        name += '_';
        name += std::to_string(i);
        name += ".wav";
        const std::string path = folder + "/" + name;
        if (!WriteLibrarySound(path, i, random)) return false;
        LibraryFile file;
        if (!AnalyseSoundFile(path, &file, &scratch)) return false;
        library.files.push_back(std::move(file));
    }
    return true;
}

// Events to build from the library: Spot, Bloom, Contour, Fill and Scatter in turn with keywords of two
// of the library's words, some of the first three as Alloy events, and every tenth a Clip of a library
// file or a Bed of two.
inline void FillBuildProject(Project& p, const LibraryIndex& library, double scale) {
    Random random;
    constexpr int kWords = static_cast<int>(sizeof(kLibraryWords) / sizeof(kLibraryWords[0]));
    const int kinds[5] = {kKindSpot, kKindBloom, kKindContour, kKindFill, kKindScatter};
    const int count = BuildEventCount(scale);
    p.totalDuration = 4.0f * static_cast<float>(count) + 10.0f;
    for (int i = 0; i < count; ++i) {
        const float time = 4.0f * static_cast<float>(i) + 1.0f;
        int32_t kind = kinds[i % 5];
        if (i % 10 == 9) kind = i % 20 == 19 ? kKindBed : kKindClip;
        AddEvent(p, time, kind, random.Unit());
        Event& e = p.events.back();
        std::string keywords = kLibraryWords[random.Next() % kWords];
        keywords += ' ';
        keywords += kLibraryWords[random.Next() % kWords];
        e.keywords.Set(keywords);
        e.spread = random.Unit();
        e.pitchVariation = i % 4 == 0 ? 0.1f : 0.0f;
        // Every seventh Spot, Bloom or Contour event is built from Alloy layers.
        e.alloy = i % 7 == 3 && (kind == kKindSpot || kind == kKindBloom || kind == kKindContour);
        const std::string& a = library.files[random.Next() % library.files.size()].path;
        const std::string& b = library.files[random.Next() % library.files.size()].path;
        if (kind == kKindClip) {
            e.hasPins = true;
            SetEventPinnedFile(e, a, nullptr);
        } else if (kind == kKindBed) {
            e.hasPins = true;
            e.pinnedFiles = {a, b};
        }
    }
}

}  // namespace large_project
