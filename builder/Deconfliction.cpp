#include "builder/Deconfliction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "builder/LayerShaping.h"
#include "model/Project.h"

namespace {

constexpr float kSlotSeconds = 0.05f;
constexpr float kStackWindow = 0.015f;
constexpr std::array<float, 5> kBandWeights = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};

struct OnsetStack {
    int32_t eventIdx = 0;
    float start = 0.0f;
    std::vector<int32_t> layers;
};

struct BandBin {
    std::array<float, 5> bandSum = {};
    std::array<int32_t, 5> dominant = {-1, -1, -1, -1, -1};
    std::array<float, 5> dominantLevel = {};
    int32_t count = 0;
};

bool Sounds(const LayerResult& layer) { return !layer.muted && !layer.silenceMuted; }

float Loudness(const LayerResult& layer) { return layer.userVolume * layer.layerGain; }

bool HeroLayer(const Project& project, const LayerResult& layer) {
    return layer.eventIdx >= 0 && layer.eventIdx < static_cast<int32_t>(project.events.size()) &&
           project.events[static_cast<std::size_t>(layer.eventIdx)].hero;
}

int32_t SlotOf(float t, int32_t binCount) {
    const float x = t / kSlotSeconds;
    if (!(x > 0.0f)) return 0;
    return std::min(binCount - 1, static_cast<int32_t>(std::min(x, 2.0e9f)));
}

void Stagger(std::vector<LayerResult>& layers) {
    // Stacks are searched among those of the layer's own event only: a stack of another event never
    // takes the layer, so the first matching stack is the same as in a search over all stacks.
    std::vector<OnsetStack> stacks;
    std::unordered_map<int32_t, std::vector<int32_t>> stacksOfEvent;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        LayerResult& layer = layers[i];
        if (!Sounds(layer)) continue;
        layer.deconOffset = 0.0f;
        std::vector<int32_t>& own = stacksOfEvent[layer.eventIdx];
        int32_t found = -1;
        for (const int32_t s : own) {
            if (std::fabs(stacks[static_cast<std::size_t>(s)].start - layer.startTime) < kStackWindow) {
                found = s;
                break;
            }
        }
        if (found < 0) {
            found = static_cast<int32_t>(stacks.size());
            stacks.push_back(OnsetStack{layer.eventIdx, layer.startTime, {}});
            own.push_back(found);
        }
        stacks[static_cast<std::size_t>(found)].layers.push_back(static_cast<int32_t>(i));
    }
    for (OnsetStack& stack : stacks) {
        const std::size_t n = stack.layers.size();
        if (n < 2) continue;
        std::stable_sort(stack.layers.begin(), stack.layers.end(), [&layers](int32_t a, int32_t b) {
            return Loudness(layers[static_cast<std::size_t>(a)]) > Loudness(layers[static_cast<std::size_t>(b)]);
        });
        const float loudest = Loudness(layers[static_cast<std::size_t>(stack.layers[0])]);
        for (std::size_t j = 1; j < n; ++j) {
            LayerResult& layer = layers[static_cast<std::size_t>(stack.layers[j])];
            const float ratio = loudest > 0.001f ? Loudness(layer) / loudest : 1.0f;
            float offset = static_cast<float>(j) / static_cast<float>(n) * 0.01f + 0.005f + (1.0f - ratio) * 0.015f;
            if (j % 2 == 0) offset = -0.6f * offset;  // even places move earlier, odd ones later
            layer.deconOffset = offset;
        }
    }
}

}  // namespace

void DeconflictLayers(Project& project) {
    std::vector<LayerResult>& layers = project.results;
    float totalEnd = 0.0f;
    bool any = false;
    for (const LayerResult& layer : layers) {
        if (!Sounds(layer)) continue;
        const float end = layer.startTime + layer.duration + layer.deconOffset;
        totalEnd = any ? std::max(totalEnd, end) : end;
        any = true;
    }
    if (!any || !(totalEnd > 0.0f)) {
        return;
    }
    const int32_t binCount = 1 + static_cast<int32_t>(std::min(totalEnd / kSlotSeconds, 1.0e9f));

    Stagger(layers);

    // What the slots and curves read, gathered once: the layers are large records, and the loops below
    // would otherwise walk them again and again.
    struct Item {
        uint32_t index;
        int32_t first;
        int32_t last;
        float start;
        float duration;
        float amp;
        bool hero;
        std::array<float, 5> bands;
    };
    std::vector<Item> items;
    items.reserve(layers.size());
    std::vector<char> heroes(layers.size(), 0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& layer = layers[i];
        if (!Sounds(layer)) continue;
        Item item{};
        item.index = static_cast<uint32_t>(i);
        item.start = layer.startTime + layer.deconOffset;
        item.duration = layer.duration;
        item.first = SlotOf(item.start, binCount);
        item.last = SlotOf(item.start + item.duration, binCount);
        item.amp = Loudness(layer);
        item.hero = HeroLayer(project, layer);
        heroes[i] = item.hero ? 1 : 0;
        WeightToBands(layer.weight, item.bands);
        items.push_back(item);
    }

    // Band occupancy of the 50 ms slots, with each band's dominant layer (a hero layer wins a band from
    // any non-hero layer however loud), and the curve points read from it. A layer's points lie in its
    // own slots, so the timeline is swept in windows of slots with one small reused block of bins: the
    // layers overlapping a window add to it in layer order, then every point whose slot lies in the
    // window is taken. (Bins for a whole long timeline at once cost more in first touches of fresh
    // memory than all the work done in them.)
    constexpr int32_t kWindow = 4096;
    constexpr float kDbToLog = 0.11512925465f;  // ln(10) / 20
    std::vector<BandBin> bins(static_cast<std::size_t>(std::min(kWindow, binCount)));
    std::array<float, 32> flat;
    flat.fill(1.0f);
    std::vector<std::array<float, 32>> points(items.size(), flat);
    std::vector<uint32_t> byFirst(items.size());
    for (uint32_t k = 0; k < items.size(); ++k) byFirst[k] = k;
    std::stable_sort(byFirst.begin(), byFirst.end(),
                     [&items](uint32_t a, uint32_t b) { return items[a].first < items[b].first; });
    std::vector<uint32_t> active;
    std::size_t next = 0;
    for (int32_t w0 = 0; w0 < binCount; w0 += kWindow) {
        std::size_t kept = 0;
        for (const uint32_t k : active) {
            if (items[k].last >= w0) active[kept++] = k;
        }
        active.resize(kept);
        if (active.empty()) {
            // Nothing sounds here: on to the window of the next layer to start (or done).
            if (next >= byFirst.size()) break;
            w0 = std::max(w0, items[byFirst[next]].first / kWindow * kWindow);
        }
        const int32_t w1 = std::min(binCount, w0 + kWindow);
        while (next < byFirst.size() && items[byFirst[next]].first < w1) active.push_back(byFirst[next++]);
        std::sort(active.begin(), active.end());  // layer order
        std::fill(bins.begin(), bins.end(), BandBin{});
        for (const uint32_t k : active) {
            const Item& item = items[k];
            const int32_t from = std::max(item.first, w0);
            const int32_t to = std::min(item.last, w1 - 1);
            for (int32_t b = from; b <= to; ++b) {
                BandBin& bin = bins[static_cast<std::size_t>(b - w0)];
                bin.count += 1;
                for (std::size_t band = 0; band < 5; ++band) {
                    const float v = item.amp * item.bands[band];
                    bin.bandSum[band] += v;
                    const int32_t current = bin.dominant[band];
                    const bool currentHero = current >= 0 && heroes[static_cast<std::size_t>(current)] != 0;
                    const bool takes = item.hero ? !(currentHero && v <= bin.dominantLevel[band])
                                                 : (v > bin.dominantLevel[band] && !currentHero);
                    if (takes) {
                        bin.dominant[band] = static_cast<int32_t>(item.index);
                        bin.dominantLevel[band] = v;
                    }
                }
            }
        }
        // Points: the decibels of cut of the bands in which the slot's material outweighs its dominant
        // layer, at most 9 dB.
        for (const uint32_t k : active) {
            const Item& item = items[k];
            if (item.hero) continue;
            for (int32_t p = 0; p < 32; ++p) {
                const float t = item.start + static_cast<float>(p) / 31.0f * item.duration;
                const int32_t slot = SlotOf(t, binCount);
                if (slot < w0 || slot >= w1) continue;
                const BandBin& bin = bins[static_cast<std::size_t>(slot - w0)];
                float x = 0.0f;
                if (bin.count >= 2) {
                    for (std::size_t band = 0; band < 5; ++band) {
                        if (item.bands[band] < 0.05f || bin.dominant[band] == static_cast<int32_t>(item.index) ||
                            bin.bandSum[band] < 0.01f) {
                            continue;
                        }
                        const float r = bin.bandSum[band] / std::max(0.01f, bin.dominantLevel[band]);
                        if (r > 1.5f) {
                            x += std::min(1.0f, (r - 1.5f) * 0.5f) * 6.0f * item.bands[band] * kBandWeights[band];
                        }
                    }
                }
                x = std::min(9.0f, x);
                points[k][static_cast<std::size_t>(p)] = x > 0.0f ? std::exp(-x * kDbToLog) : 1.0f;  // 10^(-x / 20)
            }
        }
    }

    // Curves: a layer with a point below 0.99 gets its points smoothed over three; others no curve.
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        LayerResult& layer = layers[item.index];
        const std::array<float, 32>& point = points[k];
        const bool anyCut = !item.hero && std::any_of(point.begin(), point.end(), [](float v) { return v < 0.99f; });
        if (!anyCut) {
            layer.hasDeconGain = false;
            continue;
        }
        for (std::size_t p = 0; p < 32; ++p) {
            const std::size_t from = p == 0 ? 0 : p - 1;
            const std::size_t to = std::min<std::size_t>(31, p + 1);
            float sum = 0.0f;
            for (std::size_t q = from; q <= to; ++q) sum += point[q];
            layer.deconGain[p] = sum / static_cast<float>(to - from + 1);
        }
        layer.hasDeconGain = true;
    }
}
