/*
 * Decides what the Trace panel shows and what its controls do, without drawing anything. Nearly
 * all of it is worked out afresh from the picture result, the marker list and the source filter in
 * the app state, where -1 shows both sources, 0 only the picture and 1 only the markers. The pill
 * functions change that filter themselves and return an action when the caller must open a dialog.
 * The chosen recipe is the one piece of state kept here. The rest reads a recipe's preview file
 * and starts or stops it in the audio engine.
 */
#include "ui/panels/TraceTabState.h"

#include <sndfile.h>

#include <algorithm>
#include <new>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFileReader.h"
#include "picture/PictureRead.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"
#include "ui/panels/TraceImportState.h"

namespace {

bool BothSources(const AppState& app) { return TraceResultValid(app) && !app.markerSuggestions.empty(); }
// A source counts as shown when it has data and the filter does not name the other one, so with -1
// both can be shown together.
bool PictureShown(const AppState& app) { return TraceResultValid(app) && app.suggestionSource != 1; }
bool MarkersShown(const AppState& app) { return !app.markerSuggestions.empty() && app.suggestionSource != 0; }

// The current suggestion is an index paired with a list, and clearing a source can leave that pair
// pointing at nothing. A waiting import request is dropped along with it.
void ForgetCurrentSuggestion(AppState& app) {
    app.suggestionImportRequested = false;
    app.currentSuggestion = -1;
    app.currentSuggestionList = -1;
}

}  // namespace

// One instance for the whole program, made on first use; callers change it through the reference.
TraceTabRecipe& GetTraceTabRecipe() {
    static TraceTabRecipe recipe;
    return recipe;
}

bool PassesSliceTest(const TraceEvent& event, float level, bool keepAbove) {
    // The small margin lets a score equal to the level pass in both directions despite float
    // rounding. At level 0.5 with keep-above, 0.49995 passes and 0.4998 does not.
    return keepAbove ? event.sliceScore >= level - 0.0001f : event.sliceScore <= level + 0.0001f;
}

bool PassesWorkArea(float time, float workIn, float workOut) {
    // A negative end means unset. With 2 to 5 a time of 5.0 passes and 5.1 does not, while 5 to 5
    // is empty and lets everything pass.
    if (workIn < 0.0f || workOut < 0.0f || workOut <= workIn) return true;
    return workIn <= time && time <= workOut;
}

// `kept` ignores the source filter, while the other two follow it; markers never go through the
// slice test. Take 6 passing events, 4 of them accepted, and 3 markers, 2 of them accepted: filter
// -1 gives kept 6, listed 9, accepted 6, and filter 1 gives 6, 3 and 2.
TraceSuggestionCounts CountTraceSuggestions(const AppState& app) {
    TraceSuggestionCounts counts;
    if (TraceResultValid(app)) {
        for (const TraceEvent& e : app.traceResult.events) {
            if (!PassesSliceTest(e, app.suggestionSliceLevel, app.suggestionKeepAbove)) continue;
            ++counts.kept;
            if (app.suggestionSource != 1) {
                ++counts.listed;
                if (e.accepted) ++counts.accepted;
            }
        }
    }
    if (app.suggestionSource != 0) {
        for (const ImportedMarker& m : app.markerSuggestions) {
            ++counts.listed;
            if (m.accepted) ++counts.accepted;
        }
    }
    return counts;
}

TraceTabView ChooseTraceTabView(const AppState& app, const TraceSuggestionCounts& counts) {
    const bool present = TraceResultValid(app) || !app.markerSuggestions.empty();
    if (!present) {
        // A running read shows only while there is nothing else to show; with markers present the
        // suggestions stay on screen.
        return app.pictureReadRunning.load(std::memory_order_acquire) ? kTraceViewReading : kTraceViewNothingRead;
    }
    // Also reached when events exist but the slice level rejects them all, since the test looks at
    // listed entries and not at the size of the result.
    if (TraceResultValid(app) && counts.listed == 0 && app.markerSuggestions.empty()) return kTraceViewNothingFound;
    return kTraceViewSuggestions;
}

TracePill PicturePillState(const AppState& app, bool videoLoaded) {
    TracePill pill;
    pill.active = PictureShown(app);
    pill.check = BothSources(app);
    pill.clearable = TraceResultValid(app);
    // With a video loaded but no result there is no tooltip, in step with ClickPicturePill, which
    // does nothing in that case.
    if (!TraceResultValid(app) && !videoLoaded) {
        pill.tooltip = "Load a video to read light and motion";
    } else if (pill.check) {
        // The tooltip names what the next click will do, so it must change together with the
        // toggle in ClickPicturePill.
        pill.tooltip = pill.active ? "Hide picture events" : "Show picture events";
    }
    return pill;
}

TracePill MarkersPillState(const AppState& app) {
    TracePill pill;
    pill.active = MarkersShown(app);
    pill.check = BothSources(app);
    pill.clearable = !app.markerSuggestions.empty();
    if (app.markerSuggestions.empty()) {
        pill.tooltip = "Import Pro Tools session text markers";
    } else if (pill.check) {
        pill.tooltip = pill.active ? "Hide marker events" : "Show marker events";
    }
    return pill;
}

// A source can be hidden only while the other one shows; the only source has no toggle.
TracePillAction ClickPicturePill(AppState& app, bool videoLoaded) {
    // Without a result a click asks for a video only when none is loaded.
    if (!TraceResultValid(app)) return videoLoaded ? kPillNothing : kPillOpenVideo;
    if (!BothSources(app)) return kPillNothing;
    // From -1 a click sets 1, which hides the picture, and the next click returns to -1. At 0 the
    // picture is the only source showing, so the click changes nothing.
    if (!PictureShown(app)) {
        app.suggestionSource = -1;
    } else if (MarkersShown(app)) {
        app.suggestionSource = 1;
    }
    return kPillNothing;
}

// The mirror of ClickPicturePill: here 0 hides the markers, and an empty list asks for an import,
// whatever is loaded.
TracePillAction ClickMarkersPill(AppState& app) {
    if (app.markerSuggestions.empty()) return kPillImportMarkers;
    if (!BothSources(app)) return kPillNothing;
    if (!MarkersShown(app)) {
        app.suggestionSource = -1;
    } else if (PictureShown(app)) {
        app.suggestionSource = 0;
    }
    return kPillNothing;
}

std::string TraceCountLine(const AppState& app, const TraceSuggestionCounts& counts) {
    char line[64];
    // Without markers the line uses `kept`, which the filter cannot lower. With both sources it
    // uses `listed`, so 6 kept events and 3 markers read 9, or 3 once the picture is hidden.
    if (app.markerSuggestions.empty()) {
        std::snprintf(line, sizeof line, "%d  events", counts.kept);
    } else if (TraceResultValid(app)) {
        std::snprintf(line, sizeof line, "%d  events", counts.listed);
    } else {
        std::snprintf(line, sizeof line, "%d  markers imported", static_cast<int>(app.markerSuggestions.size()));
    }
    return line;
}

const char* TraceCountNote(const AppState& app) {
    // Markers have no slice score, so with markers alone there is no line to drag and the note
    // says something else.
    if (!TraceResultValid(app) && !app.markerSuggestions.empty()) return "from Pro Tools, review on the timeline";
    return "drag the line on the timeline to adjust";
}

void ChooseTraceRecipe(AppState& app, int32_t index) {
    TraceTabRecipe& recipe = GetTraceTabRecipe();
    const std::vector<EventPreset>& recipes = RecipeList();
    // An index outside the list is treated as no recipe. Weight centres already given to
    // suggestions, and the recipe's own, stay as they are.
    if (index < 0 || index >= static_cast<int32_t>(recipes.size())) {
        // No recipe: the events are Spots again, whatever the recipe before was.
        recipe.selected = -1;
        recipe.libFilter.Clear();
        app.traceRecipeKeywords.Clear();
        recipe.groupOverride = -1;
        recipe.notSpot = false;
        return;
    }
    const EventPreset& chosen = recipes[static_cast<size_t>(index)];
    recipe.selected = index;
    app.traceRecipeKeywords.Set(chosen.keywords.view());
    recipe.weightCenter = chosen.weightCenter;
    recipe.libFilter.Set(chosen.libFilter.view());
    recipe.groupOverride = chosen.groupOverride;
    recipe.notSpot = chosen.shape != 0;
    // Written once, at the moment of choosing: an event accepted or let in by the slice level
    // later keeps its earlier weight centre. The source filter is not consulted, so a hidden
    // source is updated too.
    for (TraceEvent& e : app.traceResult.events) {
        if (e.accepted && PassesSliceTest(e, app.suggestionSliceLevel, app.suggestionKeepAbove)) {
            e.suggestedWeightCenter = chosen.weightCenter;
        }
    }
    for (ImportedMarker& m : app.markerSuggestions) {
        if (m.accepted) m.weightCenter = chosen.weightCenter;
    }
}

bool TracePreviewPlaying(const AudioEngine& engine) {
    // The local shared pointer keeps the clip alive during the comparison even if another thread
    // replaces it. No clip counts as not playing, and so does a position that has reached the end.
    const std::shared_ptr<PreviewClip> clip = engine.preview.load();
    return clip && clip->previewPos.load(std::memory_order_relaxed) < clip->previewEnd;
}

bool ReadPreviewSamples(const std::string& path, std::vector<float>* samples, int32_t* rate) {
    // Clears what an earlier read left behind, so the status a caller sees afterwards belongs to
    // this file.
    ClearSoundFileReadStatus();
    samples->clear();
    SF_INFO info{};
    SNDFILE* file = OpenSoundFile(path, info);
    if (!file) {
        NoteSoundFileOpenFailed();
        return false;
    }
    // A file with more than one channel, or with no frames, skips the read and leaves the list
    // empty, so the function returns false without a failure noted here.
    if (info.channels == 1 && info.frames > 0) {
        // Read a chunk at a time, so the list grows with what the file holds, not with what its header
        // says it holds (a damaged header may claim billions of frames).
        constexpr sf_count_t kChunk = sf_count_t{1} << 16;
        bool failed = false;
        try {
            // Each pass grows the list by one chunk and trims it to what arrived. With 150000
            // frames the reads give 65536, 65536 and 18928, and the short one ends the loop; an
            // exact multiple ends on a read of 0.
            while (true) {
                const size_t at = samples->size();
                samples->resize(at + static_cast<size_t>(kChunk));
                // A negative count would wrap to a huge size in the resize below, so it is raised
                // to 0.
                const sf_count_t got = std::max<sf_count_t>(0, sf_readf_float(file, samples->data() + at, kChunk));
                samples->resize(at + static_cast<size_t>(got));
                if (got < kChunk) {
                    // A read error is no end of the file: what came before it is not the preview.
                    failed = SoundFileShortReadFailed(file);
                    break;
                }
            }
        } catch (const std::bad_alloc&) {
            // Caught here so that running out of memory still reaches CloseSoundFile below.
            failed = true;
        }
        // Swapping with an empty vector gives the memory back at once, where clear() would keep
        // the capacity.
        if (failed) std::vector<float>().swap(*samples);
    }
    CloseSoundFile(file);
    *rate = info.samplerate;
    return !samples->empty() && info.samplerate > 0;
}

bool ToggleRecipePreview(AudioEngine& engine, const EventPreset& recipe) {
    // A click during playback only stops, even if another recipe has been chosen since; a second
    // click starts the new one.
    if (TracePreviewPlaying(engine)) {
        StopPreview(engine);
        return true;
    }
    std::vector<float> samples;
    int32_t rate = 0;
    // The whole file is read before the engine is touched.
    if (!ReadPreviewSamples(RecipePreviewPath(recipe), &samples, &rate)) return false;
    StartPreview(engine, std::move(samples), rate);
    return true;
}

void ClearPictureSuggestions(AppState& app) {
    CancelPictureRead(app);
    // The selections and menu targets were made on the result that is now gone, so they are
    // emptied with it.
    app.selectedFrameSuggestions.clear();
    app.pictureMenuTargets.clear();
    app.marqueeBasePictureSelection.clear();
    ForgetCurrentSuggestion(app);
    // A filter of 0 would now hide the markers, the only source that can be left, so both are
    // shown again. ClearMarkerSuggestions does the same for 1.
    if (app.suggestionSource == 0) app.suggestionSource = -1;
}

void ClearMarkerSuggestions(AppState& app, Project& project) {
    app.markerSuggestions.clear();
    app.markerScenes.clear();
    app.sessionTextPath.clear();
    app.selectedMarkerSuggestions.clear();
    app.markerMenuTargets.clear();
    app.marqueeBaseMarkerSelection.clear();
    ForgetCurrentSuggestion(app);
    if (app.suggestionSource == 1) app.suggestionSource = -1;
    // Comes last, when the markers and everything that refers to them are already gone.
    RestorePendingTimelineView(app, project);
}
