/*
 * Keeps a layer's earlier sounds as a list ordered oldest first, with historyIndex marking the
 * entry in use or -1 for the live sound. Stepping back from live first saves the live sound as the
 * last entry, so stepping forward can return to it; after that both steps only move the index and
 * copy the entry into the layer. A push while browsing replaces the browsed entry and everything
 * after it with the layer's current sound.
 */
#include "model/LayerHistory.h"

#include <utility>

#include "model/LayerResult.h"

namespace {

// Signed, so that subtracting 1 or 2 from the count of an empty or short history goes negative
// instead of wrapping round.
int32_t HistoryCount(const LayerResult& layer) {
    return static_cast<int32_t>(layer.history.size());
}

}  // namespace

void SetLayerSoundFromHistory(LayerResult& layer, const LayerHistoryEntry& entry) {
    if (&layer.name != &entry.name) {
        layer.name = entry.name;
    }
    if (&layer.filepath != &entry.filepath) {
        layer.filepath = entry.filepath;
    }
    if (&layer.fileId != &entry.fileId) {
        layer.fileId = entry.fileId;
    }
    layer.sourceOffset = entry.sourceOffset;
    layer.sourceDuration = entry.sourceDuration;
    layer.fadeIn = entry.fadeIn;
    layer.fadeOut = entry.fadeOut;
    layer.audioSyncOffset = entry.audioSyncOffset;
    layer.muted = false;
}

bool LayerHistoryHasPrevious(const LayerResult& layer) {
    if (layer.historyIndex >= 0) {
        return layer.historyIndex >= 1;
    }
    return !layer.history.empty();
}

bool LayerHistoryHasNext(const LayerResult& layer) {
    if (layer.historyIndex >= 0) {
        return layer.historyIndex < HistoryCount(layer) - 1;
    }
    return false;
}

void PushLayerHistory(LayerResult& layer) {
    // With 5 entries and index 2, entries 2 to 4 go and the current sound becomes the new entry 2.
    // An index past the end erases nothing.
    if (layer.historyIndex >= 0 && layer.historyIndex < HistoryCount(layer)) {
        layer.history.erase(layer.history.begin() + layer.historyIndex, layer.history.end());
    }
    layer.historyIndex = -1;
    LayerHistoryEntry entry;
    entry.name = layer.name;
    entry.filepath = layer.filepath;
    entry.fileId = layer.fileId;
    entry.sourceOffset = layer.sourceOffset;
    entry.sourceDuration = layer.sourceDuration;
    entry.fadeIn = layer.fadeIn;
    entry.fadeOut = layer.fadeOut;
    entry.audioSyncOffset = layer.audioSyncOffset;
    if (HistoryCount(layer) >= kLayerHistoryLimit) {
        layer.history.erase(layer.history.begin());
    }
    layer.history.push_back(std::move(entry));
}

bool StepLayerHistoryBack(LayerResult& layer) {
    if (!LayerHistoryHasPrevious(layer)) {
        return false;
    }
    int32_t target = 0;
    if (layer.historyIndex < 0) {
        // The push may drop the oldest entry of a full history, which moves every entry down by one:
        // the target is the entry before the pushed live sound, counted after the push.
        PushLayerHistory(layer);
        target = HistoryCount(layer) - 2;
    } else {
        target = layer.historyIndex - 1;
    }
    // After a push the target is in range, so this catches an index left beyond the list: index 7
    // with 3 entries gives target 6.
    if (target < 0 || target >= HistoryCount(layer)) {
        return false;
    }
    layer.historyIndex = target;
    SetLayerSoundFromHistory(layer, layer.history[static_cast<std::size_t>(target)]);
    return true;
}

bool StepLayerHistoryForward(LayerResult& layer) {
    if (!LayerHistoryHasNext(layer)) {
        return false;
    }
    layer.historyIndex += 1;
    SetLayerSoundFromHistory(layer, layer.history[static_cast<std::size_t>(layer.historyIndex)]);
    return true;
}
