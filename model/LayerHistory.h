#pragma once
// The earlier sounds of a layer: pushing the current sound before a new one is drawn, browsing back and
// forth through them, and the two tests that enable the Events tab's Previous and Next buttons.

#include <cstdint>

struct LayerHistoryEntry;
struct LayerResult;

inline constexpr int32_t kLayerHistoryLimit = 20;

// The layer takes the entry's sound (name, file, identity, source span, fades, sync offset) and is
// unmuted; nothing else changes, historyIndex included.
void SetLayerSoundFromHistory(LayerResult& layer, const LayerHistoryEntry& entry);

// Browsing: an entry before the current one; live: any entry.
bool LayerHistoryHasPrevious(const LayerResult& layer);
// Browsing and not at the last entry; never while live.
bool LayerHistoryHasNext(const LayerResult& layer);

// Pushes the layer's current sound onto its history (entries from the browsed one on are dropped first;
// at most 20 entries, the oldest dropped) and returns the layer to live (historyIndex -1).
void PushLayerHistory(LayerResult& layer);

// Previous: steps to the entry before the current one (the last entry when live). A live layer's sound
// is pushed first, so that Next can come back to it; the target is chosen after that push. False, with
// nothing changed, when there is no previous entry. The caller re-renders the event.
bool StepLayerHistoryBack(LayerResult& layer);
// Next: while browsing and not at the last entry, steps one entry forward. False, with nothing changed,
// otherwise. The caller re-renders the event.
bool StepLayerHistoryForward(LayerResult& layer);
