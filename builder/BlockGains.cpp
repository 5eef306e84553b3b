/*
 * Brings the gains of rendered blocks into range, first within each event by summed power and then
 * across the timeline by one common factor. A full pass restarts from the base gains and derives
 * that factor from the summed peaks; a quick pass reuses the factor kept in the engine. The
 * timelineScaled flag of a block says whether its gain already contains the factor, and both
 * passes depend on it to apply the factor just once. Gains are stored before the cache is
 * published.
 */
#include "builder/BlockGains.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "audio/AudioEngine.h"

namespace {

double SweepInstant(double t0, int64_t k) { return t0 + static_cast<double>(k) * kPeakSweepStep; }

// The first instant index k ≥ 0 with t0 + k × step ≥ t (the estimate corrected against the exact
// instants, so the sweep agrees with stepping through them one by one).
int64_t FirstInstantAtOrAfter(double t0, double t) {
    // A time of t0 or earlier gives 0. With t0 = 0 and t = 0.05 the quotient 2.5 rounds up to 3,
    // the instant at 0.06 s.
    int64_t k = std::max<int64_t>(0, static_cast<int64_t>(std::ceil((t - t0) / kPeakSweepStep)));
    while (k > 0 && SweepInstant(t0, k - 1) >= t) {
        --k;
    }
    while (SweepInstant(t0, k) < t) {
        ++k;
    }
    return k;
}

// The block's greatest overview peak, kept by MeasureBlockPeaks, never below 0.001.
float BlockPeak(const RenderBlock& block) { return std::max(0.001f, block.greatestPeak); }

double BlockEnd(const RenderBlock& block) {
    return static_cast<double>(block.start) + static_cast<double>(block.duration);
}

// Per-event normalisation. A block that carries the timeline factor counts with its gain before it, so
// an event that mixes re-rendered and older blocks is judged as one.
void NormaliseEvents(std::vector<RenderBlock>& blocks, float factor) {
    // A stored gain of 0.4 under a factor of 0.5 counts as 0.8. A factor of zero can't be divided
    // out, so the gain is then taken as stored.
    auto unitGain = [factor](const RenderBlock& block) {
        const double g = LoadBlockGain(block);
        return block.timelineScaled && factor > 0.0f ? g / factor : g;
    };
    // Event indices are dense in practice: a table by index, a map only for far-out indices.
    int32_t greatestEvent = -1;
    for (const RenderBlock& block : blocks) {
        greatestEvent = std::max(greatestEvent, block.eventIndex);
    }
    // The limit grows with the block count: 10 blocks allow indices up to 1064 in the table. The
    // 64-bit arithmetic keeps the product from overflowing.
    const bool dense = static_cast<int64_t>(greatestEvent) <= 4 * static_cast<int64_t>(blocks.size()) + 1024;
    std::vector<double> table(dense ? static_cast<std::size_t>(greatestEvent + 1) : 0, 0.0);
    std::unordered_map<int32_t, double> sparse;
    auto power = [&](int32_t event) -> double& {
        return dense ? table[static_cast<std::size_t>(event)] : sparse[event];
    };
    // All sums have to be complete before the next loop changes a gain. Muted blocks add no power,
    // but they are scaled with their event there.
    for (const RenderBlock& block : blocks) {
        if (block.eventIndex >= 0 && !block.muted) {
            const double g = unitGain(block);
            power(block.eventIndex) += g * g;
        }
    }
    for (RenderBlock& block : blocks) {
        if (block.eventIndex < 0) {
            continue;
        }
        const double sum = power(block.eventIndex);
        // Events at or below unit power are left as they are, never raised. Two blocks of gain 1
        // sum to 2, so each is divided by √2 to about 0.707.
        if (sum > 1.0) {
            StoreBlockGain(block, static_cast<float>(LoadBlockGain(block) / std::sqrt(sum)));
        }
    }
}

void Publish(AudioEngine& engine) {
    // blocksReady is stored last, so a thread that sees it set with an acquire load also sees the
    // new count, version and gains.
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()), std::memory_order_release);
    engine.cacheVersion.fetch_add(1, std::memory_order_acq_rel);
    engine.blocksReady.store(true, std::memory_order_release);
}

}  // namespace

double TimelinePeakSum(const std::vector<RenderBlock>& blocks, const float* groupGains) {
    double t0 = 0.0;
    double t1 = 0.0;
    bool any = false;
    for (const RenderBlock& block : blocks) {
        if (block.muted) {
            continue;
        }
        t0 = any ? std::min(t0, static_cast<double>(block.start)) : static_cast<double>(block.start);
        t1 = any ? std::max(t1, BlockEnd(block)) : BlockEnd(block);
        any = true;
    }
    if (!any || !(t1 > t0)) {
        return 0.0;
    }
    const int64_t instants = FirstInstantAtOrAfter(t0, t1);  // instants below t1
    // Each block sounds at a run of instants [first, last): one step up where it starts, one down where
    // it stops, swept in order of instant.
    std::vector<std::pair<int64_t, double>> steps;
    steps.reserve(blocks.size() * 2);
    for (const RenderBlock& block : blocks) {
        if (block.muted) {
            continue;
        }
        // With t0 = 0, a block from 0.05 to 0.11 s gets first = 3 and last = 6, so it counts at
        // 0.06, 0.08 and 0.10 s.
        const int64_t first = FirstInstantAtOrAfter(t0, static_cast<double>(block.start));
        const int64_t last = std::min(FirstInstantAtOrAfter(t0, BlockEnd(block)), instants);
        // A block shorter than the step can fall between two instants and then adds nothing.
        if (first >= last) {
            continue;
        }
        const int32_t group = std::clamp(block.group, 0, 2);
        const double weight = static_cast<double>(LoadBlockGain(block)) * block.normGain * block.eventGain *
                              groupGains[group] * BlockPeak(block);
        steps.emplace_back(first, weight);
        steps.emplace_back(last, -weight);
    }
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double sum = 0.0;
    double greatest = 0.0;
    for (std::size_t i = 0; i < steps.size();) {
        const int64_t k = steps[i].first;
        // Every step of one instant is applied before the sum is compared, so a block that ends
        // where another begins isn't counted together with it, whatever order the sort gave them.
        for (; i < steps.size() && steps[i].first == k; ++i) {
            sum += steps[i].second;
        }
        if (k < instants) {
            greatest = std::max(greatest, sum);
        }
    }
    return greatest;
}

void NormaliseBlockGains(AudioEngine& engine, bool full) {
    std::vector<RenderBlock>& blocks = engine.blocks;
    if (!full) {
        const float factor = engine.timelineGainFactor.load(std::memory_order_relaxed);
        // This must run before the loop below sets the flags: it needs to know which gains still
        // lack the factor.
        NormaliseEvents(blocks, factor);
        for (RenderBlock& block : blocks) {
            if (!block.timelineScaled) {
                StoreBlockGain(block, LoadBlockGain(block) * factor);
                block.timelineScaled = true;
            }
        }
        Publish(engine);
        return;
    }
    for (RenderBlock& block : blocks) {
        StoreBlockGain(block, block.baseGain);
        block.timelineScaled = false;
    }
    NormaliseEvents(blocks, 1.0f);
    const float groupGains[3] = {engine.groupGain[0].load(std::memory_order_relaxed),
                                 engine.groupGain[1].load(std::memory_order_relaxed),
                                 engine.groupGain[2].load(std::memory_order_relaxed)};
    const double peakSum = TimelinePeakSum(blocks, groupGains);
    // A master gain of 1 gives a ceiling of 0.7 and 0.5 gives 1.4; at 0 the floor of 0.1 limits it
    // to 7.
    const double ceiling = 0.7 / std::max(0.1, static_cast<double>(engine.masterGain.load(std::memory_order_relaxed)));
    float factor = 1.0f;
    // The factor only ever lowers gains: a peak sum of 1.4 under a ceiling of 0.7 gives 0.5, while
    // a quieter timeline keeps 1.
    if (peakSum > ceiling) {
        factor = static_cast<float>(ceiling / peakSum);
    }
    for (RenderBlock& block : blocks) {
        if (factor != 1.0f) {
            StoreBlockGain(block, LoadBlockGain(block) * factor);
        }
        // Set even when the factor is 1, so that a later quick pass scales only blocks rendered
        // after this one.
        block.timelineScaled = true;
    }
    engine.timelineGainFactor.store(factor, std::memory_order_relaxed);
    Publish(engine);
}
