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

    // Band occupancy of the 50 ms slots, with each band's dominant layer (a hero layer wins a band from
    // any non-hero layer however loud).
    std::vector<BandBin> bins(static_cast<std::size_t>(binCount));
    std::vector<std::array<float, 5>> bands(layers.size());
    std::vector<char> heroes(layers.size(), 0);
    for (std::size_t i = 0; i < layers.size(); ++i) heroes[i] = HeroLayer(project, layers[i]) ? 1 : 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& layer = layers[i];
        if (!Sounds(layer)) continue;
        WeightToBands(layer.weight, bands[i]);
        const float s = layer.startTime + layer.deconOffset;
        const float e = s + layer.duration;
        const float amp = Loudness(layer);
        const bool hero = heroes[i] != 0;
        const int32_t first = SlotOf(s, binCount);
        const int32_t last = SlotOf(e, binCount);
        for (int32_t b = first; b <= last; ++b) {
            BandBin& bin = bins[static_cast<std::size_t>(b)];
            bin.count += 1;
            for (std::size_t k = 0; k < 5; ++k) {
                const float v = amp * bands[i][k];
                bin.bandSum[k] += v;
                const int32_t current = bin.dominant[k];
                const bool currentHero = current >= 0 && heroes[static_cast<std::size_t>(current)] != 0;
                const bool takes = hero ? !(currentHero && v <= bin.dominantLevel[k])
                                        : (v > bin.dominantLevel[k] && !currentHero);
                if (takes) {
                    bin.dominant[k] = static_cast<int32_t>(i);
                    bin.dominantLevel[k] = v;
                }
            }
        }
    }

    // Curves: at 32 points over each layer, the decibels of cut of the bands in which the slot's material
    // outweighs its dominant layer, at most 9 dB, smoothed over three points.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        LayerResult& layer = layers[i];
        if (!Sounds(layer)) continue;
        if (heroes[i] != 0) {
            layer.hasDeconGain = false;
            continue;
        }
        const float s = layer.startTime + layer.deconOffset;
        const float d = layer.duration;
        std::array<float, 32> point{};
        bool anyCut = false;
        for (int32_t p = 0; p < 32; ++p) {
            const float t = s + static_cast<float>(p) / 31.0f * d;
            const BandBin& bin = bins[static_cast<std::size_t>(SlotOf(t, binCount))];
            float x = 0.0f;
            if (bin.count >= 2) {
                for (std::size_t k = 0; k < 5; ++k) {
                    if (bands[i][k] < 0.05f || bin.dominant[k] == static_cast<int32_t>(i) || bin.bandSum[k] < 0.01f) {
                        continue;
                    }
                    const float r = bin.bandSum[k] / std::max(0.01f, bin.dominantLevel[k]);
                    if (r > 1.5f) x += std::min(1.0f, (r - 1.5f) * 0.5f) * 6.0f * bands[i][k] * kBandWeights[k];
                }
            }
            x = std::min(9.0f, x);
            point[static_cast<std::size_t>(p)] = std::pow(10.0f, -x / 20.0f);
            anyCut = anyCut || point[static_cast<std::size_t>(p)] < 0.99f;
        }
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
