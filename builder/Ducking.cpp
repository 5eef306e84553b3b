#include "builder/Ducking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "builder/PassLayers.h"
#include "model/Project.h"

namespace {

struct DensitySlot {
    int32_t count = 0;
    float sum = 0.0f;
};

int32_t SlotOf(float t, int32_t lastSlot) {
    const float x = t * 4.0f;
    if (!(x > 0.0f)) return 0;
    return std::min(lastSlot, static_cast<int32_t>(std::min(x, 2.0e9f)));
}

}  // namespace

void DuckDenseRegions(Project& project) {
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    DuckDenseRegions(view);
    WritePassLayers(view);
}

void DuckDenseRegions(PassLayers& view) {
    const std::vector<PassLayer>& layers = view.layers;
    if (layers.empty() || view.eventHero.empty()) {
        return;
    }
    // What the slots and points read of the layers that sound.
    struct Item {
        uint32_t index;
        float start;
        float duration;
        float loudness;
        int32_t event;
    };
    // Scratch kept by this thread from run to run (as the gathered layers are): no fresh pages per run.
    thread_local std::vector<Item> items;
    items.clear();
    items.reserve(layers.size());
    float totalEnd = 0.0f;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const PassLayer& layer = layers[i];
        if (!layer.Sounds()) continue;
        const float end = layer.startTime + layer.duration;
        totalEnd = items.empty() ? end : std::max(totalEnd, end);
        items.push_back(Item{static_cast<uint32_t>(i), layer.startTime, layer.duration, layer.amp, layer.eventIdx});
    }
    if (items.empty() || !(totalEnd > 0.0f)) {
        return;
    }
    const int32_t lastSlot = static_cast<int32_t>(std::min(totalEnd * 4.0f, 1.0e9f));
    const std::size_t slotCount = static_cast<std::size_t>(lastSlot) + 1;
    thread_local std::vector<DensitySlot> slots;
    slots.assign(slotCount, DensitySlot{});
    for (const Item& item : items) {
        const int32_t last = SlotOf(item.start + item.duration, lastSlot);
        for (int32_t s = SlotOf(item.start, lastSlot); s <= last; ++s) {
            slots[static_cast<std::size_t>(s)].count += 1;
            slots[static_cast<std::size_t>(s)].sum += item.loudness;
        }
    }
    // Smoothed density: the mean count over nine slots (fewer at the ends), from running sums.
    thread_local std::vector<int64_t> running;
    running.assign(slotCount + 1, 0);
    for (std::size_t s = 0; s < slotCount; ++s) running[s + 1] = running[s] + slots[s].count;
    thread_local std::vector<float> density;
    density.resize(slotCount);
    for (std::size_t s = 0; s < slotCount; ++s) {
        const std::size_t from = s >= 4 ? s - 4 : 0;
        const std::size_t to = std::min(slotCount - 1, s + 4);
        density[s] = static_cast<float>(running[to + 1] - running[from]) / static_cast<float>(to - from + 1);
    }

    // Per slot, what a cut there depends on besides the layer's own loudness: how far the smoothed density
    // is over four (0: no cut) and the mean loudness of the layers counted in the slot.
    thread_local std::vector<float> over;
    thread_local std::vector<float> mean;
    over.resize(slotCount);
    mean.resize(slotCount);
    for (std::size_t s = 0; s < slotCount; ++s) {
        over[s] = density[s] > 4.0f ? std::clamp((density[s] - 4.0f) * 0.25f, 0.0f, 1.0f) : 0.0f;
        mean[s] = slots[s].count >= 1 ? slots[s].sum / static_cast<float>(slots[s].count) : 1.0f;
    }

    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        if (IsHeroLayer(view.eventHero, item.event)) continue;
        const float loudness = item.loudness;
        // The slots of the 32 points (SlotOf's steps, in loops the compiler runs four points at a time);
        // points in one slot share its cut.
        std::array<float, 32> slotX;
        for (std::size_t p = 0; p < 32; ++p) slotX[p] = (item.start + kCurvePointFraction[p] * item.duration) * 4.0f;
        std::array<int32_t, 32> slot;
        for (std::size_t p = 0; p < 32; ++p) {
            const int32_t whole = static_cast<int32_t>(std::min(slotX[p] > 0.0f ? slotX[p] : 0.0f, 2.0e9f));
            slot[p] = std::min(lastSlot, whole);
        }
        // The cut of a slot, 1 where the timeline is not crowded.
        const auto cutIn = [&](int32_t slotIndex) {
            const auto s = static_cast<std::size_t>(slotIndex);
            if (!(density[s] > 4.0f)) return 1.0f;
            const float rel = mean[s] > 0.001f ? loudness / mean[s] : 1.0f;
            const float f = std::clamp(1.3f - rel, 0.3f, 1.0f);
            return std::exp(-4.0f * over[s] * f * 0.11512925465f);  // 10^(-dB / 20)
        };
        const std::array<float, 32> point = ValuesByStretch(slot, cutIn);
        bool anyCut = false;
        for (std::size_t p = 0; p < 32; ++p) anyCut = anyCut || point[p] < 0.99f;
        if (!anyCut) continue;
        // Smoothed over five points (fewer at the ends), summed from the earliest.
        std::array<float, 32> smoothed;
        smoothed[0] = (point[0] + point[1] + point[2]) / 3.0f;
        smoothed[1] = (point[0] + point[1] + point[2] + point[3]) / 4.0f;
        for (std::size_t p = 2; p < 30; ++p) {
            smoothed[p] = (point[p - 2] + point[p - 1] + point[p] + point[p + 1] + point[p + 2]) / 5.0f;
        }
        smoothed[30] = (point[28] + point[29] + point[30] + point[31]) / 4.0f;
        smoothed[31] = (point[29] + point[30] + point[31]) / 3.0f;
        PassLayer& layer = view.layers[item.index];
        const bool multiply = layer.hasDeconGain;
        std::array<float, 32>& curve = PassLayerCurve(view, item.index, multiply);
        if (multiply) {
            for (std::size_t p = 0; p < 32; ++p) curve[p] *= smoothed[p];
        } else {
            curve = smoothed;
        }
        layer.hasDeconGain = true;
    }
}
