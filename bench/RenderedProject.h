#pragma once
// The large generated project as the editing benchmarks start from it: loaded into the program's own
// project and audio engine, each layer on its event's bus, with one render block per layer as a build
// leaves the render cache (curves and block gains are the caller's).

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "LargeProject.h"
#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/EventCurves.h"

namespace large_project {

// The temporary folder of the generated sound files, removed with everything in it when this goes.
struct ScratchFolder {
    std::string path;
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// Writes the sound files into a new temporary folder "<prefix>XXXXXX" (kept in `folder`), fills
// GetProject() at `scale` and renders every layer's block into GetAudioEngine(). False when the folder
// or a sound file cannot be made.
inline bool LoadRenderedProject(const char* prefix, double scale, ScratchFolder& folder) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder.path = pattern;
    Sources sources;
    if (!WriteSources(folder.path, scale, sources)) return false;
    Random random;
    FillProject(GetProject(), sources, scale, random);
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // Each layer on its event's bus, as a build places it (the generated layers take turns of the three).
    for (LayerResult& layer : p.results) {
        layer.group = EventGroupIndex(p.events[static_cast<size_t>(layer.eventIdx)]);
    }
    std::vector<float> gains;
    for (const Event& e : p.events) gains.push_back(e.gain);
    for (size_t i = 0; i < p.results.size(); ++i) {
        RenderLayerBlock(engine, p.results[i], static_cast<int32_t>(i), 48000, gains.data(),
                         static_cast<int32_t>(p.events.size()), p.events.data(), 0, 0, false);
    }
    return true;
}

}  // namespace large_project
