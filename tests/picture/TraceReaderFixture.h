/*
 * Supplies the state and pictures for testing frame analysis without a video. A test sizes
 * OwnReader, passes its reader and a Picture's pixels to the analysis, then inspects result and
 * previous directly. Frames are allocated up front because analysis ignores an index past them.
 */
#pragma once
// A picture reader of its own for tests: the fields the application state keeps for a read, and the
// reader view over them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "picture/PictureReader.h"

struct OwnReader {
    std::atomic<int32_t> framesAnalysed{0};
    TraceResult result;
    TraceModel model;
    TracePreviousFrame previous;
    std::mutex mutex;
    std::atomic<bool> cancel{false};
    // Declared last so that the members it refers to are constructed before it and destroyed after
    // it.
    PictureReader reader{framesAnalysed, result, model, previous, mutex, &cancel};

    explicit OwnReader(size_t frames = 10, float fps = 10.0f) {
        result.analysisFps = fps;
        result.durationSec = static_cast<float>(frames) / fps;
        result.frames.resize(frames);
    }
};

// RGBA pictures made by code.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;

    Picture(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4) {
        for (size_t p = 0; p < rgba.size(); p += 4) {
            rgba[p] = r;
            rgba[p + 1] = g;
            rgba[p + 2] = b;
            rgba[p + 3] = 255;
        }
    }
    // No bounds check. With width 160, x 2 and y 1 the offset is 162 * 4 = 648 bytes.
    uint8_t* At(int32_t x, int32_t y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
    void Set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = At(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    // x1 and y1 are exclusive and nothing is clipped; alpha stays at 255.
    void Fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t r, uint8_t g, uint8_t b) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) Set(x, y, r, g, b);
    }
};

// Grey noise with a fixed seed.
inline Picture NoisePicture(int32_t w, int32_t h, uint32_t seed) {
    Picture p(w, h, 0, 0, 0);
    std::mt19937 rng(seed);
    // Both ends are included, so no pixel is pure black or white.
    std::uniform_int_distribution<int> level(20, 235);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = static_cast<uint8_t>(level(rng));
            p.Set(x, y, v, v, v);
        }
    return p;
}
