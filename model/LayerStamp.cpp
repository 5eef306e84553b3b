#include "model/LayerStamp.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "model/LayerResult.h"

namespace {

constexpr int32_t kAlloyMode = 3;  // the procMode of an Alloy layer

// Folds bytes into a 64-bit value eight at a time (multiply and rotate): a stamp is taken for each block
// rendered and for each layer an undo brings back, so it must cost little beside the render.
class StampWriter {
public:
    void Bytes(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        if (size >= 64) {
            // Long runs (the gain shapes, a kilobyte each) in four lanes of their own, folded in after: the
            // lanes' multiplications do not wait for one another.
            uint64_t lanes[4] = {0x452821E638D01377ULL, 0xBE5466CF34E90C6CULL, 0xC0AC29B7C97C50DDULL,
                                 0x3F84D5B5B5470917ULL};
            for (; i + 32 <= size; i += 32) {
                for (int k = 0; k < 4; ++k) {
                    uint64_t word = 0;
                    std::memcpy(&word, bytes + i + 8 * static_cast<std::size_t>(k), 8);
                    lanes[k] ^= word * 0x9E3779B97F4A7C15ULL;
                    lanes[k] = ((lanes[k] << 31) | (lanes[k] >> 33)) * 0x94D049BB133111EBULL;
                }
            }
            for (const uint64_t lane : lanes) Mix(lane);
        }
        for (; i + 8 <= size; i += 8) {
            uint64_t word = 0;
            std::memcpy(&word, bytes + i, 8);
            Mix(word);
        }
        uint64_t tail = size;
        for (; i < size; ++i) tail = (tail << 8) | bytes[i];
        Mix(tail);
    }
    template <typename T>
    void Add(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Bytes(&value, sizeof(T));
    }
    void Add(const std::string& text) { Bytes(text.data(), text.size()); }
    // The curve's values, the same bytes as an array of them.
    template <std::size_t N>
    void Add(const GainCurve<N>& curve) {
        Bytes(curve.data(), sizeof(typename GainCurve<N>::Array));
    }
    void Add(const std::vector<FillChunk>& chunks) {
        Add(chunks.size());
        if (!chunks.empty()) Bytes(chunks.data(), chunks.size() * sizeof(FillChunk));
    }
    void Add(const AlloySource& source) {
        Add(source.filepath);
        Add(source.offset);
        Add(source.duration);
    }
    uint64_t Value() const {
        uint64_t v = state_ ^ (state_ >> 31);
        v *= 0xBF58476D1CE4E5B9ULL;
        v ^= v >> 29;
        return v == 0 ? 1 : v;
    }

private:
    void Mix(uint64_t word) {
        state_ ^= word * 0x9E3779B97F4A7C15ULL;
        state_ = ((state_ << 27) | (state_ >> 37)) * 0x94D049BB133111EBULL;
    }
    uint64_t state_ = 0x243F6A8885A308D3ULL;
};

// Calls visit(a's field, b's field) for each field of a layer that decides its block's samples, as
// LayerRenderStamp and SameRenderInputs read them; stops at the first visit that returns false. A field
// read only when a flag is set is visited after the flag (when the flags differ the visit before stops).
template <typename Visit>
bool VisitRenderInputs(const LayerResult& a, const LayerResult& b, Visit&& visit) {
    if (!visit(a.filepath, b.filepath) || !visit(a.procMode, b.procMode) || !visit(a.sourceOffset, b.sourceOffset) ||
        !visit(a.sourceDuration, b.sourceDuration) || !visit(a.duration, b.duration) || !visit(a.stereo, b.stereo) ||
        !visit(a.placeholder, b.placeholder) || !visit(a.fillLoop, b.fillLoop) || !visit(a.fillChunks, b.fillChunks) ||
        !visit(a.hasEqGains, b.hasEqGains) || (a.hasEqGains && !visit(a.eqGains, b.eqGains)) ||
        !visit(a.pitchShift, b.pitchShift) || !visit(a.hasIntGain, b.hasIntGain) ||
        (a.hasIntGain && !visit(a.intGain, b.intGain)) || !visit(a.hasFillGain, b.hasFillGain) ||
        (a.hasFillGain && !visit(a.fillGain, b.fillGain))) {
        return false;
    }
    if (a.procMode != kAlloyMode) return true;
    return visit(a.alloyMid, b.alloyMid) && visit(a.alloyHigh, b.alloyHigh) && visit(a.alloyEnv, b.alloyEnv) &&
           visit(a.hasAlloyCurves, b.hasAlloyCurves) && visit(a.alloyCurveA, b.alloyCurveA) &&
           visit(a.alloyCurveB, b.alloyCurveB) && visit(a.alloyMorph, b.alloyMorph) && visit(a.alloyAlgo, b.alloyAlgo) &&
           visit(a.alloyTransferDepth, b.alloyTransferDepth) && visit(a.alloyAttackGraft, b.alloyAttackGraft) &&
           visit(a.alloyMicroPitch, b.alloyMicroPitch) && visit(a.alloyFilterBands, b.alloyFilterBands);
}

// Two values of a render input alike, by their bytes as the stamp reads them.
template <typename T>
bool SameInput(const T& a, const T& b) {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
bool SameInput(const std::string& a, const std::string& b) { return a == b; }
template <std::size_t N>
bool SameInput(const GainCurve<N>& a, const GainCurve<N>& b) {
    return a == b;  // by bits, as the stamp reads them
}
bool SameInput(const std::vector<FillChunk>& a, const std::vector<FillChunk>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(FillChunk)) == 0);
}
bool SameInput(const AlloySource& a, const AlloySource& b) {
    return a.filepath == b.filepath && SameInput(a.offset, b.offset) && SameInput(a.duration, b.duration);
}

}  // namespace

uint64_t LayerRenderStamp(const LayerResult& layer) {
    StampWriter stamp;
    VisitRenderInputs(layer, layer, [&stamp](const auto& field, const auto&) {
        stamp.Add(field);
        return true;
    });
    return stamp.Value();
}

bool SameRenderInputs(const LayerResult& a, const LayerResult& b) {
    return VisitRenderInputs(a, b, [](const auto& x, const auto& y) { return SameInput(x, y); });
}
