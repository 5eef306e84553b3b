#pragma once
// One event on the timeline: a moment of the picture that needs sound, of one kind, with its timing,
// the keywords and settings that steer its build, its 256-point curves and its pinned sounds.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/FixedText.h"

// Curves on events and user shapes: point i stands for position i / 255 of the event.
inline constexpr int32_t kCurvePoints = 256;
using Curve256 = std::array<float, kCurvePoints>;

struct Event;

// The fields of an event with member-wise copy and move. `Event` adds the move that leaves its
// source empty and assignment that stays correct when the source lives inside the target's own
// `bounceSource`.
struct EventFields {
    float time = 0.0f;            // sync point on the timeline, seconds
    float duration = 0.0f;        // seconds
    float spread = 0.0f;          // 0..1: layer count and spread of their weights
    float weightCenter = 0.0f;    // 0..1: centre of the sound weights chosen
    float intensityScale = 1.0f;  // multiplies the intensity curve
    float weightOffset = 0.0f;    // added to the weight curve
    float syncOffset = 0.0f;      // start to sync point, seconds: the event begins at time - syncOffset
    int32_t shape = 0;            // kind 0..6 (kKindSpot ... kKindBed)
    int32_t userShapeIdx = -1;    // index into the project's userShapes, -1 none
    bool locked = false;          // built and protected: Build skips it
    bool muted = false;
    bool stereo = false;          // from the kind's track group at creation
    bool hero = false;            // more layers, left out of deconfliction
    float gain = 1.0f;            // linear 0..1
    bool alloy = false;
    float alloyMorph = 1.0f;
    float pitchVariation = 0.0f;   // 0..1; ±24 × pitchVariation semitones
    int32_t scaleTuneOverride = 0;  // 2: no scale snapping for this event
    float reverbSend = -1.0f;      // negative: none set (the group's send applies)
    int32_t fillLayers = 0;        // Fill spectral layers 0..24, 0 automatic
    int32_t groupOverride = -1;    // 1 "FX A" or 2 "FX B"; anything else: none
    int32_t sceneLink = -1;        // linked scene index, -1 none
    int32_t sceneCrossfade = 1;    // frames, 0..120
    bool sceneFill = false;        // the event is a scene's background
    FixedText<256> keywords;       // separated by spaces, tabs, commas or semicolons; "+word" required, "-word" excluded
    FixedText<512> pinnedFile;     // older single pinned path; a Clip's sound file. Set through SetEventPinnedFile
    std::string pinnedFileId;
    bool hasPins = false;          // true whenever pinnedFiles is not empty
    std::vector<std::string> pinnedFiles;    // pinned sounds; a Bed's files
    std::vector<std::string> pinnedFileIds;  // beside pinnedFiles, may be shorter
    std::vector<uint8_t> bedLayerLoop;       // Bed, per file: 1 loop end to end, 0 shuffle; may be shorter
    std::vector<float> bedLayerWeight;       // Bed, per file: weight 0..1, -1 automatic; may be shorter
    float clipSourceOffset = 0.0f;    // seconds into the source
    float clipSourceDuration = 0.0f;  // seconds taken from the source
    float clipFadeIn = -1.0f;         // seconds; negative automatic
    float clipFadeOut = -1.0f;        // seconds; negative automatic
    float clipPitchRate = 1.0f;
    bool clipReverse = false;
    float clipWeight = -1.0f;         // negative: not set
    std::vector<Event> bounceSource;  // full copies of the events a bounced Clip was made from
    FixedText<64> folder;             // group name, empty none
    FixedText<512> libFilter;         // palette or library filter, empty all. Set through SetEventLibFilter
    FixedText<64> presetName;
    int32_t intensityMode = 0;        // 0: intensity follows the sync point; otherwise as drawn
    // The curves have no initialiser here: Event's constructors write them (all zero unless the caller
    // asks to write them itself).
    Curve256 weight;
    Curve256 intensity;
    Curve256 traceGain;
    bool hasTraceGain = false;
};

// Chooses the event constructor that leaves the three curves unwritten, for a caller that writes every
// point of weight, intensity and traceGain before the event is read or copied (AddEvent): an event is
// nearly 5 KB, 3 KB of it curves, and each curve is then written once instead of twice.
struct CurvesWrittenByCaller {};
inline constexpr CurvesWrittenByCaller kCurvesWrittenByCaller{};

struct Event : EventFields {
    // Every field its initial value and every curve point zero, however the event is made
    // (`Event e;`, `Event{}`, `Event()`, a vector's resize).
    Event() noexcept {
        weight.fill(0.0f);
        intensity.fill(0.0f);
        traceGain.fill(0.0f);
    }
    // Every field but the curves its initial value; the curves hold whatever the memory held.
    explicit Event(CurvesWrittenByCaller) noexcept {}
    Event(const Event& other) = default;
    Event(Event&& other) noexcept;
    Event& operator=(const Event& other);
    Event& operator=(Event&& other) noexcept;
    ~Event() = default;

    // Empties the owned text and lists (what a move takes over).
    void ClearOwned();
};

// Setters for the two path-like fields. A value that does not fit whole (longer than 511 bytes) or
// that holds a zero byte is refused, never cut into another path: the field is left unchanged, false
// is returned and, when `status` is given, a short text for the user is written to it.
bool SetEventPinnedFile(Event& event, std::string_view path, std::string* status);
bool SetEventLibFilter(Event& event, std::string_view filter, std::string* status);
