#pragma once
// The field runs that a recipe (EventPreset) and an Event share, copied either way: one list of pairs for
// applying a recipe, making one from an event, turning a chain step into an event and making the preview
// bake's event. The flags convert as flags do (a u8 field reads 1 or 0, a bool field true for non-zero).

#include "presets/PresetRecords.h"

// The keywords, the kind, the settings that steer the build, the library filter and both curves. Not the
// name, duration, sync offset, gain, pinned files or Clip fields: each caller takes those its own way.
template <typename To, typename From>
void CopyPresetSettings(To& to, const From& from) {
    to.keywords = from.keywords;
    to.shape = from.shape;
    to.intensityMode = from.intensityMode;
    to.spread = from.spread;
    to.weightCenter = from.weightCenter;
    to.intensityScale = from.intensityScale;
    to.weightOffset = from.weightOffset;
    to.alloyMorph = from.alloyMorph;
    to.pitchVariation = from.pitchVariation;
    to.reverbSend = from.reverbSend;
    to.fillLayers = from.fillLayers;
    to.groupOverride = from.groupOverride;
    to.stereo = from.stereo;
    to.libFilter = from.libFilter;
    to.weight = from.weight;
    to.intensity = from.intensity;
}

// The four pinned-file lists, whole.
template <typename To, typename From>
void CopyPinnedLists(To& to, const From& from) {
    to.pinnedFiles = from.pinnedFiles;
    to.pinnedFileIds = from.pinnedFileIds;
    to.bedLayerLoop = from.bedLayerLoop;
    to.bedLayerWeight = from.bedLayerWeight;
}

// A Clip's region and playback: source offset and length, fades, rate and direction. Not its file, the
// file's id or its weight.
template <typename To, typename From>
void CopyClipRegion(To& to, const From& from) {
    to.clipSourceOffset = from.clipSourceOffset;
    to.clipSourceDuration = from.clipSourceDuration;
    to.clipFadeIn = from.clipFadeIn;
    to.clipFadeOut = from.clipFadeOut;
    to.clipPitchRate = from.clipPitchRate;
    to.clipReverse = from.clipReverse;
}
