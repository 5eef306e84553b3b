#pragma once
// Bounce to clip: the selected events' rendered layers mixed into one dry stereo file, the events then
// replaced by one locked Clip event that plays it and keeps them as its bounce sources.
//
// User-interface thread only, while no busy job runs: the interface thread is then the only one that
// changes the render blocks, so the mix reads them without the engine mutex (the audio thread only reads
// them as well). The project's changes are made under its mutex.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

struct AudioEngine;

// The audible extent of the events' blocks: over the blocks of events in `events` that are not muted and
// hold at least one sample, the earliest start and the latest end (seconds). False when there is none or
// it spans no time.
bool BounceAudibleExtent(const AudioEngine& engine, const std::set<int32_t>& events, float* start, float* end);

// Why WriteBounceClip wrote nothing.
enum class BounceWriteStatus : int32_t {
    Written,
    NothingAudible,  // no unmuted block with samples among the events
    TooLong,         // more than one hour at the engine's rate
    WriteFailed,     // the file could not be created (it exists, the folder is not one) or written whole
};

// Mixes the blocks of the events in `events` (dry, each with its group's gain, then the output limiter)
// over their audible extent into folder/name.wav, a stereo 24-bit broadcast WAV whose time reference is
// the extent's start. The file is created exclusively: an existing file of that name is never replaced.
// Returns the written path with `start` and `duration` (seconds) set, or an empty path with nothing left
// on disk; `status` (may be null) says why.
std::string WriteBounceClip(const AudioEngine& engine, const std::set<int32_t>& events, const std::string& folder,
                            const std::string& name, float* start, float* duration,
                            BounceWriteStatus* status = nullptr);

// `name` when folder/name.wav does not exist, else the first of "name 2", "name 3", … whose ".wav" does
// not (a dangling link counts as existing). Empty only when a million numbers are all taken.
std::string UniqueBounceFileName(const std::string& folder, const std::string& name);

// A file name from a suggested bounce name: without / \ : * ? " < > |, bytes below 32 and 127, leading
// dots and blanks and trailing blanks; "Bounce" when nothing is left.
std::string CleanBounceName(std::string_view name);

// Acts on the selection of the open project. Does nothing without a selected valid event, without built
// layers or while a busy job runs. Otherwise writes the bounce file and replaces the selected events by a
// locked Clip event that plays it (one undo step), selects it and asks for a cache rebuild. A bounce that
// cannot be made (no bounce folder, nothing audible, over an hour, a path too long for the Clip, a failed
// write) changes nothing, leaves no file and says why in a toast.
void BounceToClip();
