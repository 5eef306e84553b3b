/*
 * Draws come from generator state that the caller owns, so equal seeds and an equal order of calls
 * repeat the same choices; the only state shared here is the atomic clock pointer.
 */
#include "builder/BuildRandom.h"

#include <atomic>
#include <ctime>

namespace {

uint32_t WallClockSeconds() {
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
}

std::atomic<BuildClockFn> gBuildClock{&WallClockSeconds};

}  // namespace

float NextBuildRandom(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return static_cast<float>(state >> 16) / 65535.0f;
}

int32_t PickWeighted(const float* weights, std::size_t count, float r) {
    if (count == 0) {
        return -1;
    }
    float total = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        total += weights[i];
    }
    // Written as a negated comparison so that a NaN total takes this exit too.
    if (!(total > 0.0f)) {
        return 0;
    }
    const float target = r * total;
    float running = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        running += weights[i];
        // Equality counts: weights 1 and 3 with r 0.25 give target 1, which picks entry 0.
        if (running >= target) {
            return static_cast<int32_t>(i);
        }
    }
    return 0;
}

uint32_t BuildClockSeconds() {
    return gBuildClock.load(std::memory_order_acquire)();
}

void SetBuildClock(BuildClockFn clock) {
    gBuildClock.store(clock != nullptr ? clock : &WallClockSeconds, std::memory_order_release);
}

uint32_t SeedBuildRandom(uint32_t salt) {
    return BuildClockSeconds() ^ salt;
}
