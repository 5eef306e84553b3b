/*
 * Hands out layer ids and gives layers a move that leaves the source's texts, lists and gain
 * curves empty. Both move operations let the base class move member by member, then call
 * ClearOwned on the source.
 */
#include "model/LayerResult.h"

#include <atomic>
#include <utility>

namespace {

// Constant-initialised, so layers made by other static initialisers already draw from it.
constinit std::atomic<int32_t> g_nextLayerId{1};

void ClearTexts(AlloySource& source) {
    source.filepath.clear();
    source.fileId.clear();
    source.name.clear();
}

}  // namespace

int32_t NextLayerId() {
    return g_nextLayerId.fetch_add(1, std::memory_order_seq_cst);
}

LayerResult::LayerResult(LayerResult&& other) noexcept : LayerResultFields(std::move(other)) {
    // The standard leaves a moved-from string valid but unspecified, so the empty state has to be
    // set explicitly.
    other.ClearOwned();
}

LayerResult& LayerResult::operator=(LayerResult&& other) noexcept {
    // Without this test a self-move would clear the layer's own contents.
    if (this != &other) {
        LayerResultFields::operator=(std::move(other));
        other.ClearOwned();
    }
    return *this;
}

void LayerResult::ClearOwned() {
    name.clear();
    filepath.clear();
    fileId.clear();
    fillChunks.clear();
    ClearTexts(alloyMid);
    ClearTexts(alloyHigh);
    ClearTexts(alloyEnv);
    history.clear();
    fillGain.Reset();
    deconGain.Reset();
    intGain.Reset();
    alloyCurveA.Reset();
    alloyCurveB.Reset();
}
