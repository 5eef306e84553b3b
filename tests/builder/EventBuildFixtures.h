#pragma once
// What the event-build tests share: a fixed builder clock, a library manager filled with records made
// in memory, and events with flat curves.

#include <atomic>
#include <cmath>
#include <random>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/SoundFixtures.h"
#include "builder/BuildRandom.h"
#include "builder/EventBuild.h"
#include "builder/ScoringFixtures.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"

namespace event_build_test {

inline std::atomic<uint32_t> gClock{1000};
inline uint32_t FixedClock() { return gClock.load(); }

// Installs the fixed clock at `seconds` for the life of the object and puts the wall clock back after.
class FixedBuildClock {
public:
    explicit FixedBuildClock(uint32_t seconds = 1000) {
        gClock.store(seconds);
        SetBuildClock(&FixedClock);
    }
    ~FixedBuildClock() { SetBuildClock(nullptr); }
    void Set(uint32_t seconds) { gClock.store(seconds); }
    FixedBuildClock(const FixedBuildClock&) = delete;
    FixedBuildClock& operator=(const FixedBuildClock&) = delete;
};

// One enabled library named `name` serving every group.
inline void AddLibrary(LibraryManager& manager, const std::string& name, std::vector<LibraryFile> files) {
    LibraryIndex& library = manager.libraries.emplace_back();
    library.name = name;
    library.folder = "/lib/" + name;
    library.files = std::move(files);
}

// Files at weights spread evenly over 0.05..0.95, `seconds` long, named <prefix>_<i>.
inline std::vector<LibraryFile> SpreadFiles(const std::string& prefix, int count, float seconds = 2.0f) {
    std::vector<LibraryFile> files;
    for (int i = 0; i < count; ++i) {
        const float w = count > 1 ? 0.05f + 0.9f * static_cast<float>(i) / static_cast<float>(count - 1) : 0.5f;
        LibraryFile file = scoring_test::FileForWeight(prefix + "_" + std::to_string(i), w);
        file.duration = seconds;
        files.push_back(std::move(file));
    }
    return files;
}

// An event of `kind` at `time` lasting `duration`, flat weight `weight` and flat intensity `intensity`.
inline Event FlatEvent(int32_t kind, float time, float duration, float weight, float intensity) {
    Event event;
    event.shape = kind;
    event.time = time;
    event.duration = duration;
    event.weightCenter = weight;
    FillCurve(event.weight, weight);
    FillCurve(event.intensity, intensity);
    return event;
}

// The end-to-end timeline on the sox library: a Spot at 2.0 s, Bloom 4-7 s, Contour 9-10.5 s, Fill 12-17 s,
// Scatter 18-19 s and an Alloy Spot at 21 s.
inline std::vector<Event> EndToEndEvents() {
    std::vector<Event> events;
    const auto add = [&](int32_t kind, float time, float duration, float intensity, const char* keywords) {
        events.push_back(FlatEvent(kind, time, duration, 0.5f, intensity));
        events.back().keywords.Set(keywords);
    };
    add(kKindSpot, 2.0f, 0.3f, 0.6f, "+door");
    add(kKindBloom, 4.0f, 3.0f, 0.8f, "whoosh");
    add(kKindContour, 9.0f, 1.5f, 0.8f, "+wind");
    add(kKindFill, 12.0f, 5.0f, 0.6f, "wind");
    add(kKindScatter, 18.0f, 1.0f, 1.0f, "+debris");
    add(kKindSpot, 21.0f, 0.3f, 0.6f, "door slam");
    events.back().alloy = true;
    return events;
}

// A 1 s mono file at 48 kHz, silent until `onset` seconds, then a decaying noise burst; its record has
// the descriptors of weight 0.5.
inline LibraryFile WriteLateHit(const std::string& folder, const std::string& stem, double onset) {
    LibraryFile file = scoring_test::FileForWeight(stem, 0.5f);
    file.path = folder + "/" + stem + ".wav";
    file.duration = 1.0f;
    sound_fixtures::SoundSpec spec;
    spec.frames = 48000;
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const auto first = static_cast<int64_t>(onset * 48000.0);
    sound_fixtures::WriteSound(file.path, spec, [&](int64_t f, int) {
        if (f < first) return 0.0f;
        return 0.8f * std::exp(-static_cast<float>(f - first) / 9600.0f) * uniform(noise);
    });
    return file;
}

inline std::vector<const LayerResult*> LayersOf(const Project& project, int32_t event) {
    std::vector<const LayerResult*> layers;
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == event) layers.push_back(&layer);
    }
    return layers;
}

// The event's layers in the order the build made them (ids rise with every new layer).
inline std::vector<const LayerResult*> LayersInBuildOrder(const Project& project, int32_t event) {
    std::vector<const LayerResult*> layers = LayersOf(project, event);
    std::sort(layers.begin(), layers.end(), [](const LayerResult* a, const LayerResult* b) { return a->id < b->id; });
    return layers;
}

}  // namespace event_build_test
