#pragma once
// Markers from a workstation's session text export: the sample rate, the timecode rate and the markers
// listing, each marker read as a short specification of the event to make (an optional recipe name, a
// kind word, a register word for the weight centre, free keywords); rows named "scene" become scene rows.
// The Trace tab and the Import Markers command call it; the Trace tab turns the records into events.

#include <cstdint>
#include <string>
#include <vector>

#include "model/FixedText.h"

// One marker to become an event.
struct ImportedMarker {
    int32_t kind = 0;            // 0 Spot, 1 Bloom
    float time = 0.0f;           // seconds
    float duration = 3.0f;       // seconds
    float weightCenter = 0.3f;
    float spread = -1.0f;        // -1: the kind's default
    float gain = -1.0f;          // -1: 1.0
    float syncRatio = -1.0f;     // sync offset as a fraction of the duration; -1: the kind's default
    FixedText<128> keywords;
    FixedText<128> name;
    FixedText<64> presetName;    // the recipe the name names, or empty
    uint8_t accepted = 1;        // the user keeps this marker
};

// One row whose name begins with the word "scene".
struct ImportedScene {
    float time = 0.0f;
    FixedText<64> name;
    FixedText<128> keywords;
};

// What an import did, for the status line: how many records it made, the rates it read the times at,
// and the rate lines it refused. A session's SAMPLE RATE is taken only within the rates the program's
// sound readers take (1000 to 768000 Hz) and its TIMECODE FORMAT only within a project's frame rates (1
// to 240 per second); a line outside them (not a number, infinite, 0, negative, 1e300) keeps the rate
// in force, and `text` says so.
struct SessionTextImportSummary {
    bool read = false;            // the file could be read
    int32_t markers = 0;
    int32_t scenes = 0;
    int64_t sampleRate = 48000;   // Hz, the rate sample counts were read at
    float frameRate = 25.0f;      // the rate timecode frames were read at
    int32_t refusedRates = 0;     // rate lines that were refused
    std::string text;             // e.g. "3 markers imported. The session's sample rate 1e300 is not ..."
};

// Reads the file into `markers` (emptied first) and, when given, `scenes` (emptied first). `defaultFps`
// is the frame rate when the file names none; `recipeNames` lets a marker name a recipe. A file that
// cannot be read, or has no listing or no column header, leaves the lists empty.
// Lines may end in CR, LF or CR LF; the columns are found by the header's names (LOCATION, TIME REFERENCE,
// UNITS, NAME, COMMENTS). A row's time is its sample count from the session start, else (no count, or a
// marker in ticks) its location timecode less the session start timecode. Bytes that do not form UTF-8
// are read as Latin-1; every stored text is UTF-8.
SessionTextImportSummary ImportProToolsSessionText(const std::string& path, float defaultFps,
                                                   std::vector<ImportedMarker>& markers,
                                                   std::vector<ImportedScene>* scenes,
                                                   const std::vector<std::string>& recipeNames);

// Reads a marker's name into kind, weight centre, keywords and recipe name (the other fields stay).
void ParseMarkerSpec(const std::string& text, const std::vector<std::string>& recipeNames, ImportedMarker& marker);

// The text without leading and trailing space, tab, carriage return and line feed.
std::string TrimMarkerField(const std::string& text);
// Every ASCII letter lower-cased.
std::string LowerMarkerText(const std::string& text);
