#include "builder/Deconfliction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "builder/LayerShaping.h"
#include "builder/PassLayers.h"
#include "model/Project.h"

namespace {

constexpr float kSlotSeconds = 0.05f;
constexpr float kStackWindow = 0.015f;
constexpr std::array<float, 5> kBandWeights = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};
constexpr float kDbToLog = 0.11512925465f;  // ln(10) / 20

struct BandBin {
    std::array<float, 5> bandSum = {};
    std::array<int32_t, 5> dominant = {-1, -1, -1, -1, -1};
    std::array<float, 5> dominantLevel = {};
    int32_t count = 0;
    // Per band, once the bin is filled: the cut in decibels a full-strength band of a layer that is not
    // the band's dominant one takes here, before its own share and the band's weight (0: no cut).
    std::array<float, 5> cutFactor = {};
};

int32_t SlotOf(float t, int32_t binCount) {
    const float x = t / kSlotSeconds;
    if (!(x > 0.0f)) return 0;
    return std::min(binCount - 1, static_cast<int32_t>(std::min(x, 2.0e9f)));
}

// What the stagger, the slots and the curves read of a layer that sounds, gathered in one walk over the
// (large) layer records, in layer order.
struct Item {
    uint32_t index;
    int32_t event;
    int32_t first;
    int32_t last;
    float start;  // onset, then with the new offset
    float duration;
    float amp;
    bool hero;
    std::array<float, 5> bands;
};

// Layers of one event whose onsets lie within 15 ms of a stack's first onset join that stack (the first
// such stack in the order they were opened); each stack of two or more keeps its loudest layer in place
// and moves the others by a few milliseconds, alternately later and earlier. Returns each item's offset.
void Stagger(std::vector<Item>& items, std::vector<float>& offsets) {
    offsets.assign(items.size(), 0.0f);
    thread_local std::vector<uint32_t> byEvent;
    byEvent.resize(items.size());
    for (uint32_t k = 0; k < items.size(); ++k) byEvent[k] = k;
    std::stable_sort(byEvent.begin(), byEvent.end(),
                     [&items](uint32_t a, uint32_t b) { return items[a].event < items[b].event; });
    std::vector<float> stackStart;
    std::vector<int32_t> stackOf;
    std::vector<int32_t> stackFill;
    std::vector<uint32_t> members;
    for (std::size_t runBegin = 0; runBegin < byEvent.size();) {
        std::size_t runEnd = runBegin + 1;
        while (runEnd < byEvent.size() && items[byEvent[runEnd]].event == items[byEvent[runBegin]].event) ++runEnd;
        if (runEnd - runBegin >= 2) {
            stackStart.clear();
            stackOf.clear();
            for (std::size_t m = runBegin; m < runEnd; ++m) {
                const float start = items[byEvent[m]].start;
                int32_t found = -1;
                for (std::size_t s = 0; s < stackStart.size(); ++s) {
                    if (std::fabs(stackStart[s] - start) < kStackWindow) {
                        found = static_cast<int32_t>(s);
                        break;
                    }
                }
                if (found < 0) {
                    found = static_cast<int32_t>(stackStart.size());
                    stackStart.push_back(start);
                }
                stackOf.push_back(found);
            }
            // The members of each stack, in layer order (a counting sort by stack).
            stackFill.assign(stackStart.size() + 1, 0);
            for (const int32_t s : stackOf) ++stackFill[static_cast<std::size_t>(s) + 1];
            for (std::size_t s = 1; s < stackFill.size(); ++s) stackFill[s] += stackFill[s - 1];
            const std::vector<int32_t> stackBegin = stackFill;
            members.resize(stackOf.size());
            for (std::size_t m = 0; m < stackOf.size(); ++m) {
                members[static_cast<std::size_t>(stackFill[static_cast<std::size_t>(stackOf[m])]++)] =
                    byEvent[runBegin + m];
            }
            for (std::size_t s = 0; s < stackStart.size(); ++s) {
                const auto from = members.begin() + stackBegin[s];
                const auto to = members.begin() + stackBegin[s + 1];
                const std::size_t n = static_cast<std::size_t>(to - from);
                if (n < 2) continue;
                std::stable_sort(from, to, [&items](uint32_t a, uint32_t b) { return items[a].amp > items[b].amp; });
                const float loudest = items[*from].amp;
                for (std::size_t j = 1; j < n; ++j) {
                    const float ratio = loudest > 0.001f ? items[from[static_cast<std::ptrdiff_t>(j)]].amp / loudest : 1.0f;
                    float offset =
                        static_cast<float>(j) / static_cast<float>(n) * 0.01f + 0.005f + (1.0f - ratio) * 0.015f;
                    if (j % 2 == 0) offset = -0.6f * offset;  // even places move earlier, odd ones later
                    offsets[from[static_cast<std::ptrdiff_t>(j)]] = offset;
                }
            }
        }
        runBegin = runEnd;
    }
}

// A layer adds to the band bin of a slot in layer order: its share of each band to the band's sum, and
// it becomes the band's dominant layer when louder there than the one so far (a hero layer wins a band
// from any non-hero layer however loud, and no non-hero layer takes it back).
void AddToBin(BandBin& bin, const Item& item, const std::vector<Item>& items) {
    bin.count += 1;
    for (std::size_t band = 0; band < 5; ++band) {
        const float v = item.amp * item.bands[band];
        bin.bandSum[band] += v;
        const int32_t current = bin.dominant[band];
        const bool currentHero = current >= 0 && items[static_cast<std::size_t>(current)].hero;
        const bool takes = item.hero ? !(currentHero && v <= bin.dominantLevel[band])
                                     : (v > bin.dominantLevel[band] && !currentHero);
        bin.dominant[band] = takes ? static_cast<int32_t>(&item - items.data()) : current;
        bin.dominantLevel[band] = takes ? v : bin.dominantLevel[band];
    }
}

// Sets a filled bin's cut factors: a band cuts when the slot's material outweighs its dominant layer by
// more than half as much again.
void SetCutFactors(BandBin& bin) {
    for (std::size_t band = 0; band < 5; ++band) {
        bin.cutFactor[band] = 0.0f;
        if (bin.count < 2 || bin.bandSum[band] < 0.01f) continue;
        const float r = bin.bandSum[band] / std::max(0.01f, bin.dominantLevel[band]);
        if (r > 1.5f) bin.cutFactor[band] = std::min(1.0f, (r - 1.5f) * 0.5f) * 6.0f;  // above zero
    }
}

// The decibels of cut of one point of a layer in a slot's bin: in each band in which the slot's material
// outweighs its dominant layer, at most 9 dB in all.
float CutDb(const BandBin& bin, const Item& item, int32_t itemNumber) {
    float x = 0.0f;
    if (bin.count < 2) return x;
    // Without branches (adding zero for a band that does not cut leaves the sum as it is): which bands cut
    // differs from layer to layer and stretch to stretch beyond any prediction.
    for (std::size_t band = 0; band < 5; ++band) {
        const float factor = bin.cutFactor[band];
        const bool cuts = factor != 0.0f && !(item.bands[band] < 0.05f) && bin.dominant[band] != itemNumber;
        const float cut = factor * item.bands[band] * kBandWeights[band];
        x += cuts ? cut : 0.0f;
    }
    return std::min(9.0f, x);
}

}  // namespace

void DeconflictLayers(Project& project) {
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    DeconflictLayers(view);
    WritePassLayers(view);
}

void DeconflictLayers(PassLayers& view) {
    const Project& project = *view.project;
    std::vector<PassLayer>& layers = view.layers;
    const auto eventCount = static_cast<int32_t>(project.events.size());
    // Scratch kept by this thread from run to run (as the gathered layers are): no fresh pages per run.
    thread_local std::vector<Item> itemStore;
    std::vector<Item>& items = itemStore;
    items.clear();
    items.reserve(layers.size());
    float totalEnd = 0.0f;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const PassLayer& layer = layers[i];
        if (!layer.Sounds()) continue;
        // The timeline's end as the previous offsets left it.
        const float end = layer.startTime + layer.duration + layer.deconOffset;
        totalEnd = items.empty() ? end : std::max(totalEnd, end);
        Item item{};
        item.index = static_cast<uint32_t>(i);
        item.event = layer.eventIdx;
        item.start = layer.startTime;
        item.duration = layer.duration;
        item.amp = layer.amp;
        item.hero = layer.eventIdx >= 0 && layer.eventIdx < eventCount &&
                    project.events[static_cast<std::size_t>(layer.eventIdx)].hero;
        WeightToBands(layer.weight, item.bands);
        items.push_back(item);
    }
    if (items.empty() || !(totalEnd > 0.0f)) {
        return;
    }
    const int32_t binCount = 1 + static_cast<int32_t>(std::min(totalEnd / kSlotSeconds, 1.0e9f));

    thread_local std::vector<float> offsets;
    Stagger(items, offsets);
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& item = items[k];
        item.start += offsets[k];
        item.first = SlotOf(item.start, binCount);
        item.last = SlotOf(item.start + item.duration, binCount);
    }

    // The set of layers sounding in a slot changes only where a layer's first slot begins or its last one
    // ends, so the slots between two such boundaries share one band bin: the bins are those of these
    // stretches, each filled by its layers in layer order (the same sums and the same dominant layers as
    // slot by slot, at a fraction of the work, and nothing for empty stretches of a long timeline).
    thread_local std::vector<uint32_t> byFirst;
    thread_local std::vector<uint32_t> byEnd;
    byFirst.resize(items.size());
    byEnd.resize(items.size());
    for (uint32_t k = 0; k < items.size(); ++k) byFirst[k] = byEnd[k] = k;
    std::sort(byFirst.begin(), byFirst.end(), [&items](uint32_t a, uint32_t b) {
        return items[a].first != items[b].first ? items[a].first < items[b].first : a < b;
    });
    std::sort(byEnd.begin(), byEnd.end(), [&items](uint32_t a, uint32_t b) {
        return items[a].last != items[b].last ? items[a].last < items[b].last : a < b;
    });
    thread_local std::vector<int32_t> stretchStart;  // first slot of each stretch; a stretch runs to the next one's start
    thread_local std::vector<BandBin> stretchBin;
    stretchStart.clear();
    stretchBin.clear();
    stretchStart.reserve(2 * items.size() + 1);
    stretchBin.reserve(2 * items.size() + 1);
    thread_local std::vector<uint32_t> active;  // in layer order
    active.clear();
    thread_local std::vector<int32_t> firstStretch;
    firstStretch.assign(items.size(), -1);  // the stretch each layer's first slot opens or joins
    std::size_t nextStart = 0;
    std::size_t nextEnd = 0;
    // A layer of negative length covers no slot (its points read the bins of the slots they fall in).
    constexpr int32_t kNever = std::numeric_limits<int32_t>::max();
    const auto covers = [&items](uint32_t k) { return items[k].last >= items[k].first; };
    byFirst.erase(std::remove_if(byFirst.begin(), byFirst.end(), [&](uint32_t k) { return !covers(k); }), byFirst.end());
    byEnd.erase(std::remove_if(byEnd.begin(), byEnd.end(), [&](uint32_t k) { return !covers(k); }), byEnd.end());
    while (nextStart < byFirst.size() || nextEnd < byEnd.size()) {
        const int32_t startAt = nextStart < byFirst.size() ? items[byFirst[nextStart]].first : kNever;
        const int32_t endAt = nextEnd < byEnd.size() ? items[byEnd[nextEnd]].last + 1 : kNever;
        const int32_t at = std::min(startAt, endAt);
        while (nextEnd < byEnd.size() && items[byEnd[nextEnd]].last + 1 == at) {
            active.erase(std::lower_bound(active.begin(), active.end(), byEnd[nextEnd]));
            ++nextEnd;
        }
        while (nextStart < byFirst.size() && items[byFirst[nextStart]].first == at) {
            const uint32_t k = byFirst[nextStart++];
            active.insert(std::upper_bound(active.begin(), active.end(), k), k);
            firstStretch[k] = static_cast<int32_t>(stretchStart.size());
        }
        stretchStart.push_back(at);
        stretchBin.emplace_back();
        for (const uint32_t k : active) AddToBin(stretchBin.back(), items[k], items);
        SetCutFactors(stretchBin.back());
    }

    // Points, then curves: a layer with a point below 0.99 gets its points smoothed over three; others no
    // curve. Points of one layer in one stretch share their cut.
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        PassLayer& layer = layers[item.index];
        layer.deconOffset = offsets[k];
        if (item.hero) {
            layer.hasDeconGain = false;
            continue;
        }
        std::array<float, 32> point;
        const BandBin empty;
        auto stretch = stretchStart.begin();
        std::ptrdiff_t lastStretch = -2;
        float lastValue = 1.0f;
        bool anyCut = false;
        for (int32_t p = 0; p < 32; ++p) {
            const float t = item.start + kCurvePointFraction[static_cast<std::size_t>(p)] * item.duration;
            const int32_t slot = SlotOf(t, binCount);
            // The stretch holding the slot: the one the layer's first slot opened, else found by a search
            // for the first point; then walked forward.
            if (p == 0 && firstStretch[k] >= 0 && slot == item.first) {
                stretch = stretchStart.begin() + firstStretch[k];
            } else if (stretch == stretchStart.end() || slot < *stretch || p == 0) {
                stretch = std::upper_bound(stretchStart.begin(), stretchStart.end(), slot);
                stretch = stretch == stretchStart.begin() ? stretchStart.end() : stretch - 1;
            }
            while (stretch != stretchStart.end() && stretch + 1 != stretchStart.end() && *(stretch + 1) <= slot) ++stretch;
            const std::ptrdiff_t s = stretch == stretchStart.end() ? -1 : stretch - stretchStart.begin();
            if (s != lastStretch) {
                const BandBin& bin = s < 0 ? empty : stretchBin[static_cast<std::size_t>(s)];
                const float x = CutDb(bin, item, static_cast<int32_t>(k));
                lastValue = x > 0.0f ? std::exp(-x * kDbToLog) : 1.0f;  // 10^(-x / 20)
                lastStretch = s;
            }
            point[static_cast<std::size_t>(p)] = lastValue;
            anyCut = anyCut || lastValue < 0.99f;
        }
        if (!anyCut) {
            layer.hasDeconGain = false;
            continue;
        }
        std::array<float, 32>& curve = PassLayerCurve(view, item.index, false);
        for (std::size_t p = 0; p < 32; ++p) {
            const std::size_t from = p == 0 ? 0 : p - 1;
            const std::size_t to = std::min<std::size_t>(31, p + 1);
            float sum = 0.0f;
            for (std::size_t q = from; q <= to; ++q) sum += point[q];
            curve[p] = sum / static_cast<float>(to - from + 1);
        }
        layer.hasDeconGain = true;
    }
}
