/*
 * Holds the one process-wide project, fills in its starting track groups and copies the document
 * part of one project into another, field by field because the mutex and atomic in Project rule
 * out plain assignment.
 */
#include "model/Project.h"

#include "model/HugePages.h"

std::array<TrackGroup, kTrackGroupCount> DefaultTrackGroups() {
    std::array<TrackGroup, kTrackGroupCount> groups;
    // Both tables follow the kGroup order: a Fill event (kind 3) maps to group 0, so it gets "BG"
    // and -48.
    const char* const names[kTrackGroupCount] = {"BG", "FX A", "FX B"};
    const float targets[kTrackGroupCount] = {-48.0f, -16.0f, -25.0f};
    for (int32_t i = 0; i < kTrackGroupCount; ++i) {
        groups[i].name.Set(names[i]);
        groups[i].targetLUFS = targets[i];
    }
    return groups;
}

namespace {

Project g_project;

}  // namespace

Project& GetProject() {
    return g_project;
}

// A field added to Project must be added here too, or `to` silently keeps its old value.
void CopyProjectDocument(const Project& from, Project& to) {
    to.totalDuration = from.totalDuration;
    to.fps = from.fps;
    to.startTC = from.startTC;
    to.maxEventDuration = from.maxEventDuration;
    to.scaleType = from.scaleType;
    to.scaleRoot = from.scaleRoot;
    to.pitchShiftProb = from.pitchShiftProb;
    to.freqShiftIntensity = from.freqShiftIntensity;
    to.reverseProb = from.reverseProb;
    to.normalizeLUFS = from.normalizeLUFS;
    to.alloyAlgorithm = from.alloyAlgorithm;
    to.alloyTransferDepth = from.alloyTransferDepth;
    to.alloyAttackGraft = from.alloyAttackGraft;
    to.alloyMicroPitch = from.alloyMicroPitch;
    to.alloyFilterBands = from.alloyFilterBands;
    to.alloyBandLowHz = from.alloyBandLowHz;
    to.alloyBandHighHz = from.alloyBandHighHz;
    // Layers name events by index, so both lists are copied together to keep each eventIdx
    // matched.
    CopyLargeList(from.events.Items(), to.events.Writable());
    CopyLargeList(from.results.Items(), to.results.Writable());
    to.hasResults = from.hasResults;
    to.userShapes = from.userShapes;
    to.budgetMode = from.budgetMode;
    // Brings usedTracks along, though it is not stored.
    to.trackGroups = from.trackGroups;
    to.bannedFiles = from.bannedFiles;
    to.bannedFileIds = from.bannedFileIds;
    to.scenes = from.scenes;
}
