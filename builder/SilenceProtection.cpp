/*
 * Finds where the merged extents of the events leave a gap and stops layers from ringing on into
 * it. ProtectGaps does the work for both kinds of run, cutting layers or only marking them. The
 * Project overloads gather the layers into a view, run it and write the view back, while the
 * PassLayers overloads change the caller's view in place. Each run decides every layer's
 * silenceMuted anew, even when it returns early for want of gaps.
 */
#include "builder/SilenceProtection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "builder/LayerPrefetch.h"
#include "builder/PassLayers.h"
#include "model/Project.h"

namespace {

void ProtectGaps(PassLayers& view, bool cutLayers) {
    const Project& project = *view.project;
    if (project.events.empty() || view.layers.empty()) {
        ClearSilenceMutes(view);
        return;
    }

    // Event extents, merged into busy spans; the gaps between spans longer than 10 ms.
    std::vector<std::pair<float, float>> extents;
    extents.reserve(project.events.size());
    for (const Event& event : project.events) {
        const float start = event.time - event.syncOffset;
        extents.emplace_back(start, start + event.duration);
    }
    std::sort(extents.begin(), extents.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> gapStarts;
    float spanEnd = extents.front().second;
    // Events at 0–2, 1–3 and 5–6 s give one gap start, 3. The time after the last span is not a
    // gap, so layers may ring out there. The starts come out ascending, as the search below needs.
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (spanEnd < extents[i].first) {
            if (extents[i].first - spanEnd > 0.01f) gapStarts.push_back(spanEnd);
            spanEnd = extents[i].second;
        } else {
            spanEnd = std::max(spanEnd, extents[i].second);
        }
    }
    if (gapStarts.empty()) {
        ClearSilenceMutes(view);
        return;
    }

    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    for (PassLayer& layer : view.layers) {
        if (layer.muted || layer.eventIdx < 0 || layer.eventIdx >= eventCount) {
            layer.silenceMuted = false;
            continue;
        }
        const Event& event = project.events[static_cast<std::size_t>(layer.eventIdx)];
        const float s = layer.startTime;
        const float e = s + layer.duration;
        const float eventEnd = event.time - event.syncOffset + event.duration;
        // The first gap starting after the layer's start and no earlier than 10 ms before its event's
        // end; both bounds only grow along the sorted gap starts.
        const auto gap = std::partition_point(gapStarts.begin(), gapStarts.end(), [&](float g) {
            return !(g > s && g >= eventEnd - 0.01f);
        });
        // For an event ending at a gap at 3.0 s, a layer from 2.97 to 3.97 s is silenced but keeps
        // its length, while one from 1.0 to 4.0 s is cut to 2.0 s.
        const bool silenced = gap != gapStarts.end() && *gap < e && *gap - s < 0.05f;
        layer.silenceMuted = silenced;
        if (gap == gapStarts.end() || !(*gap < e)) continue;
        const float cut = *gap - s;
        if (cut >= 0.05f) {
            if (!cutLayers) continue;
            layer.duration = cut;
            // Each fade gets at most 0.45 of the new length, so the two cannot overlap. The 30 ms
            // minimum fade-out yields to that limit: a cut of 0.05 s leaves 22.5 ms.
            layer.fadeIn = std::min(layer.fadeIn, 0.45f * cut);
            layer.fadeOut = std::min(std::max(0.03f, layer.fadeOut), 0.45f * cut);
        }
    }
}

}  // namespace

void ClearSilenceMutes(Project& project) {
    std::vector<LayerResult>& layers = project.results;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        PrefetchLayerHeader(layers, i + kLayerPrefetchDistance);
        LayerResult& layer = layers[i];
        if (layer.silenceMuted) layer.silenceMuted = false;  // written only where set: the records are large
    }
}

void ClearSilenceMutes(PassLayers& view) {
    for (PassLayer& layer : view.layers) layer.silenceMuted = false;
}

void ProtectSilence(PassLayers& view) { ProtectGaps(view, true); }

void ProtectSilence(Project& project) {
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    ProtectGaps(view, true);
    WritePassLayers(view);
}

void MarkSilencedLayers(Project& project) {
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    ProtectGaps(view, false);
    WritePassLayers(view);
}
