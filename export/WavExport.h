#pragma once
// The WAV kinds of an export run: the mixdown (kind 0), the stems of the three track groups (1), one file
// per track lane (2), one file per placed sound (3), and the wet reverb stem beside stems, tracks and
// clips. The timeline is read from the engine's render blocks, rendered offline and written through the
// broadcast WAV writers; every file's time reference places it on the receiving timeline.
//
// A call completes its kind or leaves nothing behind: every file it writes goes under a temporary name
// recorded in the call's own ExportRollbackGuard, with every folder it creates, and is put in place only
// when all files of the kind were written.
//
// ExportWAV runs on the export thread. It reads the render blocks, the engine's gains and the project's
// layers and track groups without locks while the audio thread may mix the same blocks; the run keeps
// the blocks themselves unchanged while it works. It writes only its own buffers and files.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/ChannelLayout.h"
#include "export/ExportRequest.h"
#include "model/Project.h"

struct AudioEngine;
struct Event;
struct LayerResult;

// Writes WAV kind `options.kind` into `request.outputFolder` (the folder `options.outputFolderFd` when the run
// opened it) and returns the number of files written, 0
// whenever any file of the kind failed (the files and folders of the call are then removed) and when the
// kind had nothing to write (no sounding block for stems, no used lane for tracks, no clip, an empty
// range). `report` (optional) tells those apart and names the cause of a failure ("disk full", "file too
// large" for a file-size limit), and lists the sounding layers of the kind that are silence because their
// sound file could not be read (`unreadSources`). The range is [workAreaIn, workAreaOut] when both are set (workAreaIn ≥ 0
// and workAreaOut > workAreaIn), else [0, totalDuration]. `events` (may be null) tells the surround and
// ambisonic renders which layers belong to reversed Clips. Temporaries that a killed export left in the
// folders it writes are removed first (RemoveAbandonedExportFiles).
int32_t ExportWAV(const ExportRequest& request, const std::vector<LayerResult>& layers, const AudioEngine& engine,
                  int32_t sampleRate, const std::array<TrackGroup, kTrackGroupCount>& trackGroups,
                  float totalDuration, const WavExportOptions& options, float workAreaIn, float workAreaOut,
                  const std::vector<Event>* events = nullptr, ExportKindReport* report = nullptr);

// The loudness step of the mixdown: the linear gain that brings `frames` frames of the two channels
// (`right` may be null) to `targetLufs`, the change limited to ±30 dB; 1 for no frames or a programme
// below -100 LUFS. Logs the measured loudness, the target and the change.
float LufsNormaliseGain(const float* left, const float* right, int64_t frames, int32_t sampleRate, float targetLufs);

// The same for the channels of a surround or ambisonic layout, each weighted as LoudnessChannelWeights
// gives (LFE left out, the side surrounds at 1.41, AmbiX on W alone).
float LufsNormaliseGainLayout(const std::vector<std::vector<float>>& channels, const OutputLayout& layout,
                              int64_t frames, int32_t sampleRate, float targetLufs);

// Names of the written files. Stems and tracks are named after their group with CleanFileNamePart, so
// no group name ("BG/Foley", "x/../../escape") reaches a folder other than the export's own, and made
// unique as clips are (ClipNamer): groups whose names are equal, or equal once cleaned ("FX/A", "FX:A"),
// or equal but for case ("FX", "fx"), each get a file of their own.
//
// Exported files travel to file systems that refuse some characters and take names that differ only in
// case for one (FAT32, exFAT, and the Windows and macOS systems the files are opened on): every name of
// one export is cleaned of those characters, and no two names in one folder are the same without regard
// to case, whatever file system the export is written to.
//
// The base name: `exportName`, else the last component of the output folder, else "Quorvane".
std::string WavBaseName(const std::string& exportName, const std::string& outputFolder);
// The base name as the files and the AAF session's folder are named: WavBaseName made a file name with
// CleanFileName ("Reel 1." gives "Reel 1", "Mix: v2?" gives "Mix_ v2_"), "Quorvane" when nothing is left.
// The descriptions inside the files keep WavBaseName as it is.
std::string ExportFileBaseName(const std::string& exportName, const std::string& outputFolder);
// A name as other programs show it: every control character (newlines and tabs included) and every byte
// that is not part of a well-formed UTF-8 character replaced by "_".
std::string CleanNameText(const std::string& text);
// Text made safe as a part of a file name, the one cleaning of every name an export writes (WAV and AAF
// alike): CleanNameText, and every / \ : * ? " < > | replaced by "_".
std::string CleanFileNamePart(const std::string& text);
// A whole file or folder name: CleanFileNamePart, then every trailing dot and space removed (FAT and
// Windows drop them, so "Reel 1." would name the folder "Reel 1" there, or not be made at all); `fallback`
// when nothing is left.
std::string CleanFileName(const std::string& text, const std::string& fallback);
// The form in which names that a case-insensitive file system takes for one compare equal: every
// character upper-cased by its Unicode simple mapping (ASCII alone where the system has no UTF-8 locale).
// Bytes that are no well-formed UTF-8 are kept as they are.
std::string FoldNameCase(std::string_view name);
// A layer name as a clip name: "clip" when empty, else CleanFileNamePart of it.
std::string CleanClipName(const std::string& layerName);
// The name a layer's clip file is named after: a layer named as its source file ("rain.wav", as Bed and
// Clip layers are) without that file's extension, which the clip file's own would repeat; any other name
// as it is.
std::string LayerClipName(const std::string& layerName, const std::string& sourcePath);
// `name` cut at a UTF-8 character boundary so that base + " - " + name + suffix + ".wav", and the temporary
// name it is written under first, fit the 255 bytes a file name may have on Linux; the base itself is
// never cut (an empty result when it alone is too long).
std::string FitNameToFileName(const std::string& base, const std::string& name, size_t suffixBytes);

// Gives each file of one call a name no other file of the call in the same folder has, without regard to
// case (FoldNameCase): the first of a cleaned name keeps it, later ones, also those equal to it but for
// case ("Door Slam 01", "DOOR SLAM 01"), get "_2", "_3" … appended (counting on from the name's own count
// until the result is unused). Clips, stems and tracks are all named by it. Empty when the base alone
// leaves no room for the name.
class ClipNamer {
public:
    explicit ClipNamer(std::string base) : base_(std::move(base)) {}
    // A layer's clip: CleanClipName of `layerName`.
    std::string Next(const std::string& layerName);
    // A name already cleaned as a file name part (a group's or a track's).
    std::string NextCleaned(const std::string& cleaned);
    // Takes `name` as given (a file the call writes beside these: the reverb stem's "Reverb").
    void Reserve(const std::string& name) { used_.insert(FoldNameCase(name)); }

private:
    std::string base_;
    std::map<std::string, int32_t> counts_;  // by cleaned name, case folded
    std::set<std::string> used_;             // final names given so far, case folded
};
