#include "builder/DestructiveEq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "builder/PassLayers.h"
#include "model/Project.h"

namespace {

constexpr std::array<float, 5> kFlat = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

void SetGains(PassLayer& layer, const std::array<float, 5>& gains, bool cut) {
    layer.eqGains = gains;
    layer.hasEqGains = cut;
}

}  // namespace

void ApplyDestructiveEQ(Project& project) {
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    ApplyDestructiveEQ(view);
    WritePassLayers(view);
}

void ApplyDestructiveEQ(PassLayers& view) {
    std::vector<PassLayer>& layers = view.layers;
    // What the sweep reads of the layers that sound; the others are made flat in the same walk.
    struct Item {
        uint32_t index;
        float start;
        float duration;
        float loud;
        std::array<float, 5> bands;
    };
    // Scratch kept by this thread from run to run (as the gathered layers are): no fresh pages per run.
    thread_local std::vector<Item> itemStore;
    std::vector<Item>& items = itemStore;
    items.clear();
    items.reserve(layers.size());
    float totalEnd = 0.0f;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        PassLayer& layer = layers[i];
        if (layer.muted || layer.silenceMuted) {
            SetGains(layer, kFlat, false);
            continue;
        }
        const float end = layer.startTime + layer.duration;
        totalEnd = items.empty() ? end : std::max(totalEnd, end);
        items.push_back(Item{static_cast<uint32_t>(i), layer.startTime, layer.duration, layer.amp, layer.bands});
    }
    if (items.empty() || totalEnd <= 0.0f) {
        for (const Item& item : items) SetGains(layers[item.index], kFlat, false);
        return;
    }

    struct Sums {
        float coverage = 0.0f;
        std::array<float, 5> others = {};
    };
    const std::size_t count = items.size();
    thread_local std::vector<Sums> sums;
    sums.assign(count, Sums{});

    // Sweep in start order: `open` holds the layers that may still overlap a later one (end after its
    // start); each pair is met once, when the later-starting layer is reached.
    thread_local std::vector<uint32_t> order;
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&items](uint32_t a, uint32_t b) { return items[a].start < items[b].start; });
    thread_local std::vector<uint32_t> open;
    open.clear();
    for (const uint32_t a : order) {
        const Item& li = items[a];
        const float si = li.start;
        const float ei = si + li.duration;
        std::size_t kept = 0;
        for (const uint32_t b : open) {
            const Item& lj = items[b];
            const float sj = lj.start;
            const float ej = sj + lj.duration;
            if (!(ej > si)) continue;  // ends before this start: overlaps nothing later either
            open[kept++] = b;
            if (!(si < ej && sj < ei)) continue;
            const float shared = std::min(ei, ej) - std::max(si, sj);
            const float ovI = shared / std::max(0.01f, li.duration);
            const float ovJ = shared / std::max(0.01f, lj.duration);
            sums[a].coverage += ovI;
            sums[b].coverage += ovJ;
            for (std::size_t k = 0; k < 5; ++k) {
                sums[a].others[k] += lj.loud * ovI * lj.bands[k];
                sums[b].others[k] += li.loud * ovJ * li.bands[k];
            }
        }
        open.resize(kept);
        open.push_back(a);
    }

    for (std::size_t a = 0; a < count; ++a) {
        const Item& item = items[a];
        std::array<float, 5> gains = kFlat;
        bool cut = false;
        if (sums[a].coverage >= 0.5f) {
            for (std::size_t k = 0; k < 5; ++k) {
                const float own = item.bands[k] * item.loud;
                if (sums[a].others[k] > 1.5f * own && item.bands[k] > 0.05f) {
                    const float x = std::min(1.0f, (sums[a].others[k] / std::max(0.01f, own) - 1.5f) / 3.0f);
                    gains[k] = std::pow(10.0f, -6.0f * x / 20.0f);
                    cut = true;
                }
            }
        }
        SetGains(layers[item.index], gains, cut);
    }
}
