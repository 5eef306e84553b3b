/*
 * Moves layer state between the project's records and a compact per-thread copy that the
 * post-build passes edit. A run gathers first, lets the passes change the copy, then writes it
 * back. The two sides are matched by list index alone, so no layer may be added, removed or
 * reordered in between. The 32-point curves stay in the records until a pass asks for one.
 */
#include "builder/PassLayers.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "builder/LayerPrefetch.h"
#include "builder/LayerShaping.h"
#include "model/Project.h"

// Between runs the view still holds the last run's layers and project pointer, so gather before
// reading it.
PassLayers& ThreadPassLayers() {
    thread_local PassLayers view;
    return view;
}

// Resizing keeps the elements of an earlier run, so each field of PassLayer has to be assigned
// here; one left out would carry a stale value into the passes.
void GatherPassLayers(Project& project, PassLayers& view) {
    view.project = &project;
    const std::vector<LayerResult>& records = project.results;
    view.layers.resize(records.size());
    view.curves.clear();
    // PassLayerCurve adds at most one curve per layer, so its appends fit this room without moving
    // earlier curves.
    view.curves.reserve(records.size());
    // The event records are large too: the passes read only this flag of them, once per event here.
    view.eventHero.resize(project.events.size());
    for (std::size_t e = 0; e < project.events.size(); ++e) view.eventHero[e] = project.events[e].hero ? 1 : 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PrefetchLayerHeader(records, i + kLayerPrefetchDistance);
        PrefetchLayerEq(records, i + kLayerPrefetchDistance);
        __builtin_prefetch(&records[std::min(i + kLayerPrefetchDistance, records.size() - 1)].deconOffset, 0, 0);
        const LayerResult& record = records[i];
        PassLayer& layer = view.layers[i];
        layer.startTime = record.startTime;
        layer.duration = record.duration;
        layer.fadeIn = record.fadeIn;
        layer.fadeOut = record.fadeOut;
        layer.weight = record.weight;
        layer.amp = record.userVolume * record.layerGain;
        layer.deconOffset = record.deconOffset;
        layer.eventIdx = record.eventIdx;
        // With -1 left in place, the write-back does not touch the record's deconGain.
        layer.curve = -1;
        layer.muted = record.muted;
        layer.silenceMuted = record.silenceMuted;
        layer.hasDeconGain = record.hasDeconGain;
        layer.hasEqGains = record.hasEqGains;
        layer.eqGains = record.eqGains;
        WeightToBands(layer.weight, layer.bands);
    }
}

// The first call for a layer appends a curve and stores its index: with two curves present, the
// new one gets index 2. Later calls ignore `load` and return what earlier passes left, so gains
// can be multiplied on.
std::array<float, 32>& PassLayerCurve(PassLayers& view, std::size_t index, bool load) {
    PassLayer& layer = view.layers[index];
    if (layer.curve < 0) {
        layer.curve = static_cast<int32_t>(view.curves.size());
        if (load) {
            view.curves.push_back(view.project->results[index].deconGain);
        } else {
            // The new curve is all zeros, so a point the pass skips would be written back as 0.
            view.curves.emplace_back();
        }
    }
    return view.curves[static_cast<std::size_t>(layer.curve)];
}

namespace {

// Bit for bit, so that a negative zero or a NaN is written back as the pass left it.
void SetIfDiffers(float& to, float from) {
    if (std::bit_cast<uint32_t>(to) != std::bit_cast<uint32_t>(from)) to = from;
}

}  // namespace

// Start time, weight, amp, event index and `muted` are inputs only: a pass's change to them in the
// copy is lost here.
void WritePassLayers(PassLayers& view) {
    std::vector<LayerResult>& records = view.project->results;
    for (std::size_t i = 0; i < view.layers.size() && i < records.size(); ++i) {
        if (i + kLayerPrefetchDistance < records.size()) {
            PrefetchLayerHeader(records, i + kLayerPrefetchDistance);
            PrefetchLayerDeconfliction(records, i + kLayerPrefetchDistance);
            PrefetchLayerEq(records, i + kLayerPrefetchDistance);
        }
        const PassLayer& layer = view.layers[i];
        LayerResult& record = records[i];
        // Written only where they change: the records are large and mostly keep their state.
        SetIfDiffers(record.duration, layer.duration);
        SetIfDiffers(record.fadeIn, layer.fadeIn);
        SetIfDiffers(record.fadeOut, layer.fadeOut);
        if (record.silenceMuted != layer.silenceMuted) record.silenceMuted = layer.silenceMuted;
        SetIfDiffers(record.deconOffset, layer.deconOffset);
        if (record.hasDeconGain != layer.hasDeconGain) record.hasDeconGain = layer.hasDeconGain;
        if (layer.curve >= 0) {
            const std::array<float, 32>& curve = view.curves[static_cast<std::size_t>(layer.curve)];
            if (record.deconGain != curve) record.deconGain = curve;  // by bits
        }
        if (record.hasEqGains != layer.hasEqGains) record.hasEqGains = layer.hasEqGains;
        if (std::memcmp(record.eqGains.data(), layer.eqGains.data(), sizeof(layer.eqGains)) != 0) {
            record.eqGains = layer.eqGains;
        }
    }
}
