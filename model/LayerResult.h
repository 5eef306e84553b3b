#pragma once
// One placed sound of a built event (a layer): which file, which part of it, where on the timeline,
// on which track, how it is processed and at what gain. The audio engine keys a layer's render block
// by its `id`.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/GainCurve.h"

// A piece of the source that a Fill layer is stitched from (procMode 1), in samples.
struct FillChunk {
    int32_t s = 0;  // first sample in the source
    int32_t l = 0;  // length
    int32_t x = 0;  // equal-power crossfade with what comes before
};

struct AlloySource {
    std::string filepath;
    std::string fileId;     // empty when the file has no identity yet
    float offset = 0.0f;    // seconds into the source
    float duration = 0.0f;  // seconds taken
    std::string name;
};

// An earlier sound of a layer, kept for browsing back.
struct LayerHistoryEntry {
    std::string name;
    std::string filepath;
    std::string fileId;
    float sourceOffset = 0.0f;
    float sourceDuration = 0.0f;
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
    float audioSyncOffset = 0.0f;
};

// Draws the next layer id from the process-wide counter (starts at 1; one sequentially consistent
// fetch-and-add, so ids are unique across threads and never reused). Default construction of a layer
// calls it; code that turns a copy of a layer into a new, separate layer calls it for the copy.
int32_t NextLayerId();

// The fields of a layer with member-wise copy and move; `LayerResult` adds the move that leaves its
// source empty.
struct LayerResultFields {
    int32_t id = NextLayerId();
    std::string name;
    std::string filepath;
    std::string fileId;          // 16 lower-case hex digits, empty when none yet
    float sourceOffset = 0.0f;   // seconds into the source
    float sourceDuration = 0.0f;
    float startTime = 0.0f;      // on the timeline, seconds
    float duration = 0.0f;
    float weight = 0.0f;         // sound weight 0..1 it was chosen for
    std::array<float, 5> bandProfile = {};  // share of each of five bands; used by deconfliction
    int32_t eventIdx = 0;
    int32_t track = 0;       // over all groups
    int32_t group = 0;       // 0 "BG", 1 "FX A", 2 "FX B"
    int32_t groupTrack = 0;  // within the group
    int32_t procMode = 0;    // 0 plain segment, 1 fill chunks, 2 fitted segment, 3 Alloy
    float fadeIn = 0.01f;
    float fadeOut = 0.05f;
    float transient = 0.3f;  // attack sharpness 0..1
    float audioSyncOffset = 0.0f;
    bool customFades = false;  // fades set by the builder; audioSyncOffset bounds the fade-in (not saved)
    bool renderFlag = false;
    bool stereo = false;
    bool muted = false;          // the designer's mute (saved with the project)
    bool silenceMuted = false;   // silenced by silence protection: derived, recomputed by that pass, not saved
    bool budgetMuted = false;    // muted by the track budget: derived, recomputed by track assignment, not saved
    bool placeholder = false;  // synthesized, not a library sound
    bool unreadable = false;   // the source failed to read at the last attempt
    bool sourceCutShort = false;  // the last render read fewer frames than the layer plays: silence past the file's end (not saved)
    float layerGain = 1.0f;
    float userVolume = 1.0f;
    float normGain = 1.0f;
    GainCurve<128> fillGain;
    bool hasFillGain = false;
    GainCurve<32> deconGain;
    bool hasDeconGain = false;
    float deconOffset = 0.0f;  // the layer sounds from startTime + deconOffset
    GainCurve<256> intGain;
    bool hasIntGain = false;
    std::array<float, 5> eqGains = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    bool hasEqGains = false;
    float pitchShift = 0.0f;     // semitones: scale snapping plus pitchVarShift
    float pitchVarShift = 0.0f;  // the random part, semitones
    float detectedF0 = 0.0f;     // Hz
    int32_t detectedNote = -1;
    float detectedCents = 0.0f;
    float detectedConfidence = 0.0f;
    float scaleSnap = 0.0f;      // semitones
    bool fillLoop = false;
    std::vector<FillChunk> fillChunks;
    AlloySource alloyMid;
    AlloySource alloyHigh;
    AlloySource alloyEnv;
    GainCurve<32> alloyCurveA;
    GainCurve<32> alloyCurveB;
    bool hasAlloyCurves = false;
    float alloyMorph = 1.0f;
    int32_t alloyAlgo = 2;
    float alloyTransferDepth = 0.2f;
    float alloyAttackGraft = 0.03f;
    float alloyMicroPitch = 0.03f;
    int32_t alloyFilterBands = 10;
    std::vector<LayerHistoryEntry> history;  // oldest first, at most 20
    int32_t historyIndex = -1;               // entry in use; -1 the live sound
};

// Copy keeps the id (a copy stands for the same layer: undo snapshots, the builder's moves); the gain
// curves are shared with the copy, not copied, until one side writes its own.
// Move copies the id and the plain fields and leaves the source's texts, lists and gain curves empty (the
// curves read as zeros).
struct LayerResult : LayerResultFields {
    LayerResult() = default;
    LayerResult(const LayerResult& other) = default;
    LayerResult(LayerResult&& other) noexcept;
    LayerResult& operator=(const LayerResult& other) = default;
    LayerResult& operator=(LayerResult&& other) noexcept;
    ~LayerResult() = default;

    // Empties the texts (its own and its Alloy sources') and the lists, and lets go of the gain curves.
    void ClearOwned();
};

// The gain curves are shared records, so the layer list moves and copies small records; keep it so.
static_assert(sizeof(LayerResult) < 1024, "a layer record grew back past a kilobyte");

// A layer that must stay silent: muted by the designer, by silence protection or by the track budget.
inline bool LayerSilent(const LayerResult& layer) {
    return layer.muted || layer.silenceMuted || layer.budgetMuted;
}
