#include "builder/DestructiveEq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "builder/LayerShaping.h"
#include "model/Project.h"

void ApplyDestructiveEQ(Project& project) {
    std::vector<LayerResult>& layers = project.results;
    for (LayerResult& layer : layers) {
        layer.eqGains = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        layer.hasEqGains = false;
    }
    std::vector<uint32_t> active;
    float totalEnd = 0.0f;
    bool any = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].muted || layers[i].silenceMuted) continue;
        active.push_back(static_cast<uint32_t>(i));
        totalEnd = any ? std::max(totalEnd, layers[i].startTime + layers[i].duration)
                       : layers[i].startTime + layers[i].duration;
        any = true;
    }
    if (!any || totalEnd <= 0.0f) {
        return;
    }

    struct Sums {
        float coverage = 0.0f;
        std::array<float, 5> others = {};
    };
    const std::size_t count = active.size();
    std::vector<std::array<float, 5>> bands(count);
    std::vector<Sums> sums(count);
    for (std::size_t a = 0; a < count; ++a) WeightToBands(layers[active[a]].weight, bands[a]);

    // Sweep in start order: `open` holds the layers that may still overlap a later one (end after its
    // start); each pair is met once, when the later-starting layer is reached.
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return layers[active[a]].startTime < layers[active[b]].startTime;
    });
    std::vector<uint32_t> open;
    for (const uint32_t a : order) {
        const LayerResult& li = layers[active[a]];
        const float si = li.startTime;
        const float ei = si + li.duration;
        std::size_t kept = 0;
        for (const uint32_t b : open) {
            const LayerResult& lj = layers[active[b]];
            const float sj = lj.startTime;
            const float ej = sj + lj.duration;
            if (!(ej > si)) continue;  // ends before this start: overlaps nothing later either
            open[kept++] = b;
            if (!(si < ej && sj < ei)) continue;
            const float shared = std::min(ei, ej) - std::max(si, sj);
            const float ovI = shared / std::max(0.01f, li.duration);
            const float ovJ = shared / std::max(0.01f, lj.duration);
            const float loudI = li.userVolume * li.layerGain;
            const float loudJ = lj.userVolume * lj.layerGain;
            sums[a].coverage += ovI;
            sums[b].coverage += ovJ;
            for (std::size_t k = 0; k < 5; ++k) {
                sums[a].others[k] += loudJ * ovI * bands[b][k];
                sums[b].others[k] += loudI * ovJ * bands[a][k];
            }
        }
        open.resize(kept);
        open.push_back(a);
    }

    for (std::size_t a = 0; a < count; ++a) {
        if (sums[a].coverage < 0.5f) continue;
        LayerResult& layer = layers[active[a]];
        const float loud = layer.userVolume * layer.layerGain;
        bool cut = false;
        for (std::size_t k = 0; k < 5; ++k) {
            const float own = bands[a][k] * loud;
            if (sums[a].others[k] > 1.5f * own && bands[a][k] > 0.05f) {
                const float x = std::min(1.0f, (sums[a].others[k] / std::max(0.01f, own) - 1.5f) / 3.0f);
                layer.eqGains[k] = std::pow(10.0f, -6.0f * x / 20.0f);
                cut = true;
            }
        }
        layer.hasEqGains = cut;
    }
}
