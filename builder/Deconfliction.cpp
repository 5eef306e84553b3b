#include "builder/Deconfliction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "builder/PassLayers.h"
#include "model/Project.h"

namespace {

constexpr float kSlotSeconds = 0.05f;
constexpr float kStackWindow = 0.015f;
constexpr std::array<float, 5> kBandWeights = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};
constexpr float kDbToLog = 0.11512925465f;  // ln(10) / 20

// Bands 0 to 3 of a bin and of a layer sit in the lanes of one vector, band 4 apart: a layer's add to a
// bin and a bin's cut factors take a handful of vector operations, each lane exactly the scalar rule.
typedef float V4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));

// A band's dominant layer as a bin keeps it: the item's number, or -2 - that number when the item is a
// hero layer (so that whether a hero holds the band needs no bits of its own); -1 while there is none.
inline int32_t HeroDominant(int32_t itemNumber) { return -2 - itemNumber; }

// A stretch's bin while the layers fill it: one cache line (the layers add to bins all over the
// timeline, so each add is a miss; a bin that straddled two lines cost two).
struct alignas(64) BandBin {
    V4 bandSum = {0.0f, 0.0f, 0.0f, 0.0f};  // bands 0-3
    M4 dominant = {-1, -1, -1, -1};
    V4 dominantLevel = {0.0f, 0.0f, 0.0f, 0.0f};
    float bandSum4 = 0.0f;  // band 4
    int32_t dominant4 = -1;
    float dominantLevel4 = 0.0f;
    uint32_t count = 0;  // of layers
};
static_assert(sizeof(BandBin) == 64);

// What the points read of a filled bin. Per band: the cut in decibels a full-strength band of a layer
// that is not the band's dominant one takes here, before its own share and the band's weight (0: no
// cut, and none anywhere in a bin of fewer than two layers), and the item number of that dominant layer.
struct CutBin {
    V4 cutFactor = {0.0f, 0.0f, 0.0f, 0.0f};
    M4 dominant = {-1, -1, -1, -1};
    float cutFactor4 = 0.0f;
    int32_t dominant4 = -1;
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
    V4 bandsLow;  // bands 0-3 of `bands`
    V4 levelLow;  // amp * bands: what the layer adds to each band of a slot (bands 0-3, then band 4)
    float level4;
};

// Layers of one event whose onsets lie within 15 ms of a stack's first onset join that stack (the first
// such stack in the order they were opened); each stack of two or more keeps its loudest layer in place
// and moves the others by a few milliseconds, alternately later and earlier. Returns each item's offset.
void Stagger(std::vector<Item>& items, std::size_t eventCount, std::vector<float>& offsets) {
    offsets.assign(items.size(), 0.0f);
    // The items grouped by event, in layer order within an event: counted into place while every item
    // has an event of the project, else sorted.
    thread_local std::vector<uint32_t> byEvent;
    byEvent.resize(items.size());
    const bool counted = std::all_of(items.begin(), items.end(), [eventCount](const Item& item) {
        return item.event >= 0 && static_cast<std::size_t>(item.event) < eventCount;
    });
    if (counted) {
        thread_local std::vector<uint32_t> eventFill;
        eventFill.assign(eventCount + 1, 0);
        for (const Item& item : items) ++eventFill[static_cast<std::size_t>(item.event) + 1];
        for (std::size_t e = 1; e <= eventCount; ++e) eventFill[e] += eventFill[e - 1];
        for (uint32_t k = 0; k < items.size(); ++k) byEvent[eventFill[static_cast<std::size_t>(items[k].event)]++] = k;
    } else {
        for (uint32_t k = 0; k < items.size(); ++k) byEvent[k] = k;
        std::stable_sort(byEvent.begin(), byEvent.end(),
                         [&items](uint32_t a, uint32_t b) { return items[a].event < items[b].event; });
    }
    thread_local std::vector<float> stackStart;
    thread_local std::vector<int32_t> stackOf;
    thread_local std::vector<int32_t> stackFill;
    thread_local std::vector<int32_t> stackBegin;
    thread_local std::vector<uint32_t> members;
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
            stackBegin.assign(stackFill.begin(), stackFill.end());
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
void AddToBin(BandBin& bin, const Item& item, int32_t itemNumber) {
    const int32_t mark = item.hero ? HeroDominant(itemNumber) : itemNumber;
    {
        const V4 v = item.levelLow;
        const M4 currentHero = bin.dominant < -1;
        const M4 atMost = v <= bin.dominantLevel;
        const M4 above = v > bin.dominantLevel;
        const M4 takes = item.hero ? ~(currentHero & atMost) : (above & ~currentHero);
        bin.bandSum += v;
        bin.dominant = (takes & mark) | (~takes & bin.dominant);
        bin.dominantLevel = reinterpret_cast<V4>((takes & reinterpret_cast<M4>(v)) | (~takes & reinterpret_cast<M4>(bin.dominantLevel)));
    }
    const float v = item.level4;
    bin.bandSum4 += v;
    const bool currentHero = bin.dominant4 < -1;
    const bool takes = item.hero ? !(currentHero && v <= bin.dominantLevel4) : (v > bin.dominantLevel4 && !currentHero);
    bin.dominant4 = takes ? mark : bin.dominant4;
    bin.dominantLevel4 = takes ? v : bin.dominantLevel4;
    bin.count += 1;
}

int32_t ItemOfDominant(int32_t dominant) { return dominant < -1 ? HeroDominant(dominant) : dominant; }

// Sets a filled bin's cut factors: a band cuts when the slot's material outweighs its dominant layer by
// more than half as much again.
CutBin SetCutFactors(const BandBin& bin) {
    CutBin cut;
    const bool several = bin.count >= 2;
    {
        const V4 floor = {0.01f, 0.01f, 0.01f, 0.01f};
        const V4 r = bin.bandSum / (floor < bin.dominantLevel ? bin.dominantLevel : floor);
        const M4 cuts = several ? (~(bin.bandSum < 0.01f) & (r > 1.5f)) : M4{0, 0, 0, 0};
        const V4 scaled = (r - 1.5f) * 0.5f;
        const V4 one = {1.0f, 1.0f, 1.0f, 1.0f};
        const V4 factor = (scaled < one ? scaled : one) * 6.0f;  // above zero when it cuts
        cut.cutFactor = reinterpret_cast<V4>(cuts & reinterpret_cast<M4>(factor));
        cut.dominant = bin.dominant < -1 ? -2 - bin.dominant : bin.dominant;
    }
    const float r = bin.bandSum4 / std::max(0.01f, bin.dominantLevel4);
    const bool cuts = several && !(bin.bandSum4 < 0.01f) && r > 1.5f;
    cut.cutFactor4 = cuts ? std::min(1.0f, (r - 1.5f) * 0.5f) * 6.0f : 0.0f;
    cut.dominant4 = ItemOfDominant(bin.dominant4);
    return cut;
}

// The decibels of cut of one point of a layer in a slot's bin: in each band in which the slot's material
// outweighs its dominant layer, at most 9 dB in all.
float CutDb(const CutBin& bin, const Item& item, int32_t itemNumber) {
    // Without branches (adding zero for a band that does not cut leaves the sum as it is): which bands cut
    // differs from layer to layer and stretch to stretch beyond any prediction.
    const V4 weights = {kBandWeights[0], kBandWeights[1], kBandWeights[2], kBandWeights[3]};
    const M4 cuts = (bin.cutFactor != 0.0f) & ~(item.bandsLow < 0.05f) & (bin.dominant != itemNumber);
    const V4 cut = reinterpret_cast<V4>(cuts & reinterpret_cast<M4>(bin.cutFactor * item.bandsLow * weights));
    const bool cuts4 = bin.cutFactor4 != 0.0f && !(item.bands[4] < 0.05f) && bin.dominant4 != itemNumber;
    const float cut4 = cuts4 ? bin.cutFactor4 * item.bands[4] * kBandWeights[4] : 0.0f;
    // Summed band after band, from zero.
    float x = 0.0f;
    x += cut[0];
    x += cut[1];
    x += cut[2];
    x += cut[3];
    x += cut4;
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
    std::vector<PassLayer>& layers = view.layers;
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
        item.hero = IsHeroLayer(view.eventHero, layer.eventIdx);
        item.bands = layer.bands;
        item.bandsLow = V4{item.bands[0], item.bands[1], item.bands[2], item.bands[3]};
        item.levelLow = item.amp * item.bandsLow;
        item.level4 = item.amp * item.bands[4];
        items.push_back(item);
    }
    if (items.empty() || !(totalEnd > 0.0f)) {
        return;
    }
    const int32_t binCount = 1 + static_cast<int32_t>(std::min(totalEnd / kSlotSeconds, 1.0e9f));

    thread_local std::vector<float> offsets;
    Stagger(items, view.eventHero.size(), offsets);
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& item = items[k];
        item.start += offsets[k];
        item.first = SlotOf(item.start, binCount);
        item.last = SlotOf(item.start + item.duration, binCount);
    }

    // The set of layers sounding in a slot changes only where a layer's first slot begins or its last one
    // ends, so the slots between two such boundaries share one band bin: the bins are those of these
    // stretches (the same sums and the same dominant layers as slot by slot, at a fraction of the work,
    // and nothing for empty stretches of a long timeline). A layer of negative length covers no slot.
    // The boundaries, in slot order: marked in a flat array over the slots while the timeline is not
    // much longer than the layers are many, else sorted.
    thread_local std::vector<int32_t> stretchStart;  // sorted: first slot of each stretch; a stretch runs to the next one's start
    thread_local std::vector<int32_t> slotStretch;   // flat: the stretch holding each slot (-1 before the first)
    stretchStart.clear();
    std::size_t stretchCount = 0;
    const bool flat = static_cast<std::size_t>(binCount) <= 64 * items.size() + 65536;
    if (flat) {
        slotStretch.assign(static_cast<std::size_t>(binCount) + 1, 0);
        for (const Item& item : items) {
            if (item.last < item.first) continue;
            slotStretch[static_cast<std::size_t>(item.first)] = 1;
            slotStretch[static_cast<std::size_t>(item.last) + 1] = 1;
        }
        // A running count of the marks numbers the stretches (no branch on marks that follow no pattern).
        int32_t current = -1;
        for (std::size_t slot = 0; slot < slotStretch.size(); ++slot) {
            current += slotStretch[slot];
            slotStretch[slot] = current;
        }
        stretchCount = static_cast<std::size_t>(current + 1);
    } else {
        for (const Item& item : items) {
            if (item.last < item.first) continue;
            stretchStart.push_back(item.first);
            stretchStart.push_back(item.last + 1);
        }
        std::sort(stretchStart.begin(), stretchStart.end());
        stretchStart.erase(std::unique(stretchStart.begin(), stretchStart.end()), stretchStart.end());
        stretchCount = stretchStart.size();
    }
    // The stretch holding a slot, -1 before the first one.
    const auto stretchOf = [flat](int32_t slot) -> int32_t {
        if (flat) return slotStretch[static_cast<std::size_t>(slot)];
        return static_cast<int32_t>(std::upper_bound(stretchStart.begin(), stretchStart.end(), slot) - stretchStart.begin()) - 1;
    };

    // Each layer adds to the bins of the stretches it covers; taking the layers in layer order fills
    // every bin in layer order.
    thread_local std::vector<BandBin> stretchBin;
    stretchBin.assign(stretchCount, BandBin{});
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        if (item.last < item.first) continue;
        const int32_t from = stretchOf(item.first);
        const int32_t to = stretchOf(item.last + 1);
        for (int32_t s = from; s < to; ++s) AddToBin(stretchBin[static_cast<std::size_t>(s)], item, static_cast<int32_t>(k));
    }
    thread_local std::vector<CutBin> stretchCut;
    stretchCut.resize(stretchBin.size());
    for (std::size_t s = 0; s < stretchBin.size(); ++s) stretchCut[s] = SetCutFactors(stretchBin[s]);

    // Points, then curves: a layer with a point below 0.99 gets its points smoothed over three; others no
    // curve. Points of one layer in one stretch share their cut.
    const CutBin empty;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        PassLayer& layer = layers[item.index];
        layer.deconOffset = offsets[k];
        if (item.hero) {
            layer.hasDeconGain = false;
            continue;
        }
        // The slots of the 32 points (SlotOf's steps, in loops the compiler runs four points at a time).
        std::array<float, 32> slotX;
        for (std::size_t p = 0; p < 32; ++p) slotX[p] = (item.start + kCurvePointFraction[p] * item.duration) / kSlotSeconds;
        std::array<int32_t, 32> slot;
        for (std::size_t p = 0; p < 32; ++p) {
            const int32_t whole = static_cast<int32_t>(std::min(slotX[p] > 0.0f ? slotX[p] : 0.0f, 2.0e9f));
            slot[p] = std::min(binCount - 1, whole);
        }
        // The stretches the points fall in, in order along the layer; points in one stretch share its value.
        std::array<int32_t, 32> pointStretch;
        for (std::size_t p = 0; p < 32; ++p) pointStretch[p] = stretchOf(slot[p]);
        // The value of a stretch: the cut of its bin, 1 where nothing cuts.
        const auto cutIn = [&](int32_t s) {
            const CutBin& bin = s < 0 ? empty : stretchCut[static_cast<std::size_t>(s)];
            const float x = CutDb(bin, item, static_cast<int32_t>(k));
            return x > 0.0f ? std::exp(-x * kDbToLog) : 1.0f;  // 10^(-x / 20)
        };
        const std::array<float, 32> point = ValuesByStretch(pointStretch, cutIn);
        bool anyCut = false;
        for (std::size_t p = 0; p < 32; ++p) anyCut = anyCut || point[p] < 0.99f;
        if (!anyCut) {
            layer.hasDeconGain = false;
            continue;
        }
        std::array<float, 32>& smoothed = PassLayerCurve(view, item.index, false);
        smoothed[0] = (point[0] + point[1]) / 2.0f;
        for (std::size_t p = 1; p < 31; ++p) smoothed[p] = (point[p - 1] + point[p] + point[p + 1]) / 3.0f;
        smoothed[31] = (point[30] + point[31]) / 2.0f;
        layer.hasDeconGain = true;
    }
}
