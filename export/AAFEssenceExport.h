#pragma once
// The AAF session of an export: which placed sounds go out, their mono 24-bit broadcast WAV essence files
// in "<out>/<name>/Audio Files", the layout of the AAF tracks, the clips with their fades and clip gain,
// the sync-point markers and the reverb return, handed to WriteAAFSession for "<out>/<name>/<name>.aaf".
//
// Every position is computed once, in whole samples (64-bit) from the exact start timecode; an essence
// file's time reference is its clip's position minus the clip's source offset. Every file is written
// under its temporary name and recorded in the call's rollback guard as soon as it is written; the guard
// puts the essences and the .aaf in place only when the session was written, so a failed export leaves
// an earlier session of the same name whole and nothing of its own. An essence file that cannot be written
// (a full disk) fails the whole session: a session without some of its clips is never written. Only the
// layers whose sound file cannot be read are left out, and the report names them.
//
// Runs on the export thread. Reads the layers, events, user shapes and the engine's render blocks as they
// stand, without locks: the run hands it copies or keeps the blocks unchanged while it works.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/ChannelLayout.h"

struct AudioEngine;
struct Event;
struct ExportKindReport;
struct LayerResult;
struct ReverbSettings;
struct UserShape;

// The arguments of one AAF export, in the order the run passes them.
struct AAFExportArgs {
    std::string outputFolder;
    const std::vector<LayerResult>* layers = nullptr;
    const AudioEngine* engine = nullptr;
    int32_t sampleRate = 48000;
    std::vector<std::string> trackGroupNames;    // group order
    bool withHandles = true;
    float handleDuration = 1.0f;                 // seconds each side; negative: the whole source
    float fadeInDuration = 0.0f;                 // not used: fades come from each layer
    float fadeOutDuration = 0.0f;
    bool snapToFrames = false;
    float frameRate = 25.0f;
    const std::vector<Event>* events = nullptr;  // may be null
    const std::vector<UserShape>* userShapes = nullptr;
    bool aafMarkers = false;
    double startTimecodeSeconds = 0.0;
    bool aafVolAuto = true;
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    bool reverbStem = false;
    const ReverbSettings* reverb = nullptr;      // may be null
    float totalDuration = 0.0f;
    bool fillVirtual = true;
    bool aafSourceChannels = true;
    std::string exportName;
    int32_t channelOrderFallback = 0;            // frozen preference for the source channel layouts
    // The run's output folder, opened when the run started (-1: `outputFolder` is opened here). The session
    // goes into this folder even when it was renamed or moved meanwhile.
    int outputFolderFd = -1;
};

// Writes the session. True when the .aaf was written (and every file put in place); false when no layer
// gave a clip or anything failed, with nothing of this call left on disk. `report` (optional) says which:
// nothing to write when no layer sounds in the range, else the failure's cause ("disk full", "file too
// large" for a file-size limit). A layer whose sound file cannot be read (its block restored as silence,
// or its source region unreadable for the form with handles, or a read of its source failing with an
// error for the source-channel forms) gets no clip; the session is written without it and the report lists
// it (`unreadSources`, with the cause in `unreadCauses`). Temporaries that a killed export left in the session's folders are removed
// first (RemoveAbandonedExportFiles).
bool ExportAAFSession(const AAFExportArgs& args, ExportKindReport* report = nullptr);

// `position` snapped to the start of the nearest frame (an exact half rounds up), that start being the
// sample nearest frame × samplesPerFrame (1601.6 samples a frame at 29.97 and 48 kHz), when `snap` is on
// and the frame is at least one sample; else unchanged.
int64_t SnapToFrame(int64_t position, bool snap, double samplesPerFrame);

// True without a work area (in < 0 or out ≤ in); else the layer (start time without the deconfliction
// offset, duration) overlaps (in, out), both ends strict.
bool LayerInWorkArea(const LayerResult& layer, float workAreaIn, float workAreaOut);

// ".L" … ".Rtr" by the channel's speaker role; "." and the channel number from 1 for an ambisonic or
// unknown role or a channel past the list; empty when the layout lists at most one channel.
std::string ChannelSuffix(const ChannelLayoutInfo& layout, int32_t channel);

// An essence file name: the cleaned `prefix` + the cleaned clip name + `suffix`, where only the clip part is
// shortened (never inside a UTF-8 character) so that the name and its temporary name fit the 255 bytes of
// a file name (kMaxExportFileNameBytes). In the prefix (which carries the group's name) and the clip name
// / \ : * ? " < > | become "_".
std::string AAFEssenceFileName(const std::string& prefix, const std::string& clipName, const std::string& suffix);
