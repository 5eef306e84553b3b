// The materialisation scan over a large render cache (see MaterializationScan.h).

#include "MaterializationScan.h"

#include "audio/AudioEngine.h"
#include "builder/LazyBlocks.h"
#include "model/LayerResult.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

void MaterializationScan(int32_t blockCount, int32_t frames) {
    constexpr int32_t kRate = 48000;
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate.store(kRate);
    // About ten blocks start each second, as in the large project (20,000 layers over some 33 minutes).
    const double length = std::max(60.0, blockCount / 10.0);
    const double playhead = length / 2.0;
    std::vector<LayerResult> layers(static_cast<std::size_t>(blockCount));
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->blocks.resize(static_cast<std::size_t>(blockCount));
        uint32_t noise = 12345u;
        for (int32_t i = 0; i < blockCount; ++i) {
            noise = noise * 1664525u + 1013904223u;
            RenderBlock& block = engine->blocks[static_cast<std::size_t>(i)];
            block.start = static_cast<float>(length * i / blockCount);
            block.originalStart = block.start;
            block.duration = 0.5f + 3.5f * static_cast<float>(noise >> 8) / 16777216.0f;
            block.resultIndex = i;
            block.resultKey = static_cast<uint32_t>(i + 1);
            layers[static_cast<std::size_t>(i)].id = static_cast<int32_t>(i + 1);
            const bool inside = block.start + block.duration > playhead - engine->materializeWindow &&
                                block.start < playhead + engine->materializeWindow;
            // Rendered blocks keep (short) audio; released ones are dirty and empty.
            block.dirty = !inside;
            if (inside) {
                block.sampleCount = 64;
                block.samplesL.Assign(64, 0.0f);
            }
        }
        engine->blockCount.store(blockCount);
    }
    engine->blocksReady.store(true);
    // The playhead moves one frame per call, staying inside the middle of the rendered stretch. The
    // first calls settle the blocks at the window's edges (released or rendered) and are not timed.
    const int64_t start = static_cast<int64_t>(playhead * kRate);
    int32_t settled = 0;
    for (int32_t f = 0; f < 120; ++f) {
        engine->playhead.store(start + (f % 60) * kRate / 600);
        settled += MaterializeBlocksNearPlayhead(*engine, layers, blockCount, 1e9);
    }
    std::vector<double> seconds;
    seconds.reserve(static_cast<std::size_t>(frames));
    int32_t restored = 0;
    for (int32_t f = 0; f < frames; ++f) {
        engine->playhead.store(start + (f % 60) * kRate / 600);  // within 0.1 s: no block crosses the window
        const auto t0 = std::chrono::steady_clock::now();
        restored += MaterializeBlocksNearPlayhead(*engine, layers, blockCount, 4.0);
        const auto t1 = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    double total = 0.0;
    for (double s : seconds) total += s;
    const double mean = seconds.empty() ? 0.0 : total / static_cast<double>(seconds.size());
    const double worst = seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end());
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds.empty() ? 0.0 : seconds[seconds.size() / 2];
    std::printf("\nMaterialisation scan (%d blocks, %d frames, %d restored, %d while settling): mean %.3f ms, median %.3f ms, worst %.3f ms "
                "per frame (target under 1 ms -> %s)\n",
                blockCount, frames, restored, settled, mean * 1e3, median * 1e3, worst * 1e3, mean < 1e-3 ? "met" : "NOT met");
}
