/*
 * Overwrites one event with a recipe's settings while keeping its start time, then brings its
 * audio layers into line. A Clip with a pinned file gets its old layers replaced, takes its
 * duration from the new one and is rendered again at once; a Bed is locked, loaded and leaves the
 * render cache marked stale.
 */
#include "ui/events/RecipePanelState.h"

#include <algorithm>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/PresetRecords.h"

void ApplyRecipeToEvent(AppState& app, Project& project, int32_t eventIndex, const EventPreset& recipe) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) return;
    // Taken after the range check, so a bad index adds no undo step, and before the first write to
    // the event.
    PushUndo();
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    const float time = e.time;
    ApplyPresetToEvent(e, recipe);
    e.time = time;
    e.presetName.Set(recipe.name.view());
    if (e.shape == kKindClip && !e.pinnedFile.empty()) {
        auto& results = project.results;
        // The old layers go first, or the duration loop below could stop at a stale one.
        results.erase(std::remove_if(results.begin(), results.end(), [&](const LayerResult& l) { return l.eventIdx == eventIndex; }),
                      results.end());
        LoadClipEventResult(project, eventIndex);
        LoadWaveformPeaks(e.pinnedFile.c_str());
        for (const LayerResult& l : project.results)
            if (l.eventIdx == eventIndex) {
                e.duration = l.duration;
                break;
            }
        RerenderEvent(eventIndex);
        CheckRenderCacheIntegrity();
        SeekPlayhead(GetAudioEngine(), app.playheadTime);
    } else if (e.shape == kKindBed) {
        e.locked = true;
        LoadBedEventResults(project, eventIndex);
        app.busyJob.renderCacheStale = true;
    }
}
