#pragma once
// The open project document: timeline and builder settings, the events and the layers built from
// them, user shapes, scenes, track groups and bans. Also the vocabulary of event kinds.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/Event.h"
#include "model/FixedText.h"
#include "model/LayerResult.h"
#include "model/TrackedList.h"

// Event kinds (the event field `shape`).
inline constexpr int32_t kKindSpot = 0;
inline constexpr int32_t kKindBloom = 1;
inline constexpr int32_t kKindContour = 2;
inline constexpr int32_t kKindFill = 3;
inline constexpr int32_t kKindScatter = 4;
inline constexpr int32_t kKindClip = 5;
inline constexpr int32_t kKindBed = 6;
inline constexpr int32_t kKindCount = 7;

// Track groups.
inline constexpr int32_t kGroupBG = 0;
inline constexpr int32_t kGroupFxA = 1;
inline constexpr int32_t kGroupFxB = 2;
inline constexpr int32_t kTrackGroupCount = 3;

// Kind tables, indexed by kind 0..6 only (readers clamp the kind before looking it up).
inline constexpr const char* kKindNames[kKindCount] = {"Spot", "Bloom", "Contour", "Fill", "Scatter", "Clip", "Bed"};
inline constexpr float kKindDefaultDurations[kKindCount] = {1.5f, 4.0f, 4.0f, 8.0f, 4.0f, 2.0f, 8.0f};
inline constexpr float kKindDefaultSpreads[kKindCount] = {0.0f, 0.3f, 0.3f, 0.1f, 0.5f, 0.0f, 0.0f};
inline constexpr int32_t kKindGroups[kKindCount] = {kGroupFxA, kGroupFxB, kGroupFxB, kGroupBG,
                                                    kGroupFxA, kGroupFxA, kGroupBG};

// Musical scales for pitch snapping: `scaleType` 1..16 is kScaleNames[scaleType - 1]; 0 is no scale.
// "Chromatic" snaps nothing.
inline constexpr int32_t kScaleCount = 16;
inline constexpr const char* kScaleNames[kScaleCount] = {
    "Major",  "Natural Minor", "Harmonic Minor", "Dorian", "Mixolydian", "Pentatonic",
    "Minor Pentatonic", "Blues", "Whole Tone", "Chromatic", "Maj7", "Min7", "Dom7", "Sus4", "Sus2",
    "Power (1-5)"};

struct TrackGroup {
    FixedText<32> name;
    int32_t trackCount = 8;   // the group's track budget
    bool stereo = true;       // new events of the group's kinds are stereo
    float targetLUFS = 0.0f;  // per group, see DefaultTrackGroups
    int32_t usedTracks = 0;   // highest used track + 1, recomputed after every build; not stored
};

// "BG" -48 LUFS, "FX A" -16 LUFS, "FX B" -25 LUFS, 8 stereo tracks each.
std::array<TrackGroup, kTrackGroupCount> DefaultTrackGroups();

// A named span of the timeline; its Fill and Bed background events follow it.
struct Scene {
    FixedText<64> name;
    float inTime = 0.0f;   // seconds
    float outTime = 0.0f;  // seconds
    FixedText<128> keywords;
};

// A user-defined event template; events refer to it by index (`userShapeIdx`).
struct UserShape {
    FixedText<64> name;
    FixedText<256> keywords;
    float defaultDuration = 0.0f;
    float spread = 0.0f;
    float weightCenter = 0.0f;
    float intensityScale = 0.0f;
    float weightOffset = 0.0f;
    float syncOffset = 0.0f;
    Curve256 weight = {};
    Curve256 intensity = {};
};

struct Project {
    float totalDuration = 30.0f;     // seconds
    float fps = 24.0f;
    double startTC = 0.0;            // start timecode, seconds (a day at 29.97 needs every digit)
    float maxEventDuration = 30.0f;  // seconds
    int32_t scaleType = 0;           // 0 none, 1..16 kScaleNames
    int32_t scaleRoot = 0;           // pitch class 0..11
    int32_t pitchShiftProb = 0;
    int32_t freqShiftIntensity = 0;
    int32_t reverseProb = 0;
    bool normalizeLUFS = true;
    int32_t alloyAlgorithm = 2;
    float alloyTransferDepth = 0.2f;
    float alloyAttackGraft = 0.03f;
    float alloyMicroPitch = 0.03f;
    int32_t alloyFilterBands = 10;
    float alloyBandLowHz = 200.0f;     // Alloy filter bank range; set only here, not stored
    float alloyBandHighHz = 16000.0f;
    // Both lists know which elements changed since the last undo snapshot (model/TrackedList.h): read
    // them through const access where nothing is written.
    TrackedList<Event> events;          // an event's index is its identity
    TrackedList<LayerResult> results;   // each names its event by index (eventIdx)
    std::recursive_mutex mutex;         // held by build and render jobs while they change events and results
    std::atomic<int32_t> stableLayerCount{0};  // leading results a streaming render keeps in place
    int32_t listRevision = 0;  // raised when the Events tab mutes or unmutes an event or layer
    bool hasResults = false;   // set by a build with layers and by loading; not recomputed from results
    // Counters of the build and render jobs, changed under `mutex`; not stored in any file.
    int32_t resultsRevision = 0;  // +1 whenever the layers of an event are replaced
    int32_t pickCounter = 0;      // +1 by every Fill draw and before every next-sound draw; mixed into their seeds
    int32_t buildCounter = 0;     // +1 by each next-sound build
    std::vector<UserShape> userShapes;
    bool budgetMode = false;  // enforce each group's track budget when assigning tracks
    std::array<TrackGroup, kTrackGroupCount> trackGroups = DefaultTrackGroups();
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;  // beside bannedFiles
    std::vector<Scene> scenes;
    // Liked sounds, read by the builder's scoring; not stored in the project file.
    std::vector<std::string> likedFiles;
    bool likesEnabled = false;
    std::array<float, 5> likedBandMeans = {};
    std::array<float, 3> likedDescriptorMeans = {0.5f, 0.5f, 0.5f};
    int32_t likedCount = 0;
};

// The process-wide project. It is constructed during static initialisation, before main() runs, and
// lives until the process exits; do not reach it from other static initialisers.
Project& GetProject();

// Copies the document fields the project file holds (settings, events, layers, shapes, bans, scenes) into
// `to`, reusing its storage where it is large enough. The liked-sound scoring state, the job counters and
// the layer list's revision stay behind. Not the mutex: the caller holds `from`'s.
void CopyProjectDocument(const Project& from, Project& to);
