#pragma once
// Numbered variation takes of the selected events: the request the editor makes (the events, the run name
// and the output folder derived from it), the job that builds, renders and writes the takes, and the
// writer of one take.
//
// The request lives in the application state (variationName, varCount … varNormalize, variationsRequested,
// variationEvents, variationRequestName, variationFolder; the result in variationResult…). The job runs as
// the modal busy job: for each take it holds the project mutex from copying the layer list aside to putting
// it back (the timeline only tries that mutex, and saves take it, so no save ever sees a take's layers),
// and renders on a private engine that no audio thread mixes.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "model/AppFolders.h"
#include "presets/VariationNaming.h"

struct AudioEngine;
struct ReverbSettings;

// A run name made safe to be a folder name and part of every file name: "/", "\", control bytes and the
// characters : * ? " < > | removed, surrounding spaces and dots cut (so "." and ".." never name a folder
// outside Variations), "variation" when nothing is left.
std::string CleanVariationName(std::string_view name);

// "<project folder>/Variations/<clean name>", or under the documents folder while the project is unsaved
// (or its path has no folder); empty when neither gives a folder. Pure: creates nothing.
std::string VariationOutputFolder(const std::string& projectPath, const std::string& documentsDir, std::string_view name);

// VariationOutputFolder for the open project and the documents folder. Pure, as that is.
std::string VariationsFolderPath(const std::string& name);

// Opens a run's folder "<base>/Variations/<run>" for writing its takes, making what is missing: the base
// (the project's or the documents folder) as its path names it, "Variations" and the run's folder inside
// it never through a link. Holds no folder, with `cause` saying why for the user, when one cannot be had.
OpenFolderHandle OpenVariationFolder(const std::string& folder, std::string& cause);

// The number of digits of the take numbers: 2 up to 99 takes, 3 from 100.
int32_t VariationDigits(int32_t count);

// "<folder>/<base>_<number>.wav" with the number zero-padded to `digits`. A file name longer than 255 bytes
// is made to fit by shortening the base (between UTF-8 characters), never the number.
std::string VariationTakePath(const std::string& folder, const std::string& base, int32_t digits, int32_t number);

// Copies the selection into the request, cleans the run name into variationRequestName, names its folder
// (variationFolder; the job makes it), raises variationsRequested (the shell then starts the job) and saves the preferences.
void RequestExportVariations();

// The body of the variations job on the busy-job worker. Writes variationResultPath (the first take),
// variationResultError (why takes could not be written: the run's folder could not be had, or the first
// take that failed, by its file name, with its cause and how many failed),
// variationResultFolder, variationResultCount, variationResultAsked (the takes asked for; left 0 when
// the request had no events, name or folder), variationResultRepeats, variationResultSounds (the library
// files that any draw of the run played) and variationResultDraws (the draws made), reports progress, stops between
// takes on cancel and raises the slot's done flag last. A take whose layers, or whose written file, repeat
// an earlier take of the run is drawn again with a salt no take of the run uses (a few times at most);
// when every draw repeats, the take is not written and counts in variationResultRepeats. The takes are
// numbered without gaps. A run whose events are all Clip or Bed events draws nothing and writes its takes
// the same. Temporary take files that a killed run left in the run's folder are removed first.
void ExportVariationsJob();

// Asked with the path of a take's finished file (still under its temporary name) before it replaces the
// take's name; false keeps the earlier file and removes the new one.
using KeepTakeFile = std::function<bool(const std::string& finishedPath)>;

// Writes the engine's blocks of `events` as one take: the extent of their audible blocks, the reverb tail
// (when asked, given and enabled) trimmed back to the silence threshold but never below the dry length,
// the peak brought to `peakTargetDb` (only down when `normalize` is off), 16 or 24 bits, mono (L + R) / 2
// or stereo, with "bext" (description cut at ", " to 255 bytes) and "iXML" when their texts are not empty.
// The file is written beside `path` under a temporary name (AtomicTempPath) and renamed over `path` only
// when every frame was written, flushed, and `keep` (when given) accepts it: a take that fails (a full disk,
// a writer killed part-way) leaves the file an earlier run wrote at `path` as it was, and removes its own.
// True when the take is in place; otherwise `cause` (optional) says why for the user ("disk full", "file
// too large", the system's text, "nothing audible", "longer than one hour"), empty when `keep` refused it.
bool WriteVariationTake(AudioEngine& engine, const std::set<int32_t>& events, const std::string& path, int32_t channels,
                        int32_t bitDepth, bool reverb, const ReverbSettings* settings, float peakTargetDb,
                        bool normalize, const char* description, const char* ixml, std::string* cause = nullptr,
                        const KeepTakeFile& keep = nullptr);

// The description as the take's "bext" chunk holds it: longer than 255 bytes it is cut at the last ", "
// that begins at index 33 to 255, else at 255.
std::string CutBextDescription(const std::string& description);
