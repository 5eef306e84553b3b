#include "ui/panels/TraceImportState.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "presets/PresetRecords.h"
#include "ui/panels/TraceTabState.h"
#include "app/BusyJobs.h"
#include "picture/PictureRead.h"
#include "picture/SessionTextImport.h"
#include "picture/VideoPlayer.h"
#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

bool gSuggestionsPresent = false;

std::string PictureFolder(const Project& project) {
    std::set<std::string> folders;
    for (const Event& event : project.events) {
        const std::string_view folder = event.folder.view();
        if (folder.substr(0, 8) == "Picture:") folders.emplace(folder);
    }
    return "Picture: Import " + std::to_string(folders.size() + 1);
}

// The curves again from the event's own duration, sync offset, spread and weight centre, after AddEvent
// made them from its kind's. The events here are added with their final weight centre, and a Spot's
// curves read nothing else: those are kept as AddEvent made them.
void RebuildCurves(Event& event) {
    if (event.shape == kKindSpot) return;
    const float ratio = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    InitEventCurves(event.shape, event.weightCenter, event.spread, event.weight, event.intensity, ratio);
}

// The largest composite of the frames within 0.15 s of t (0 when none; 1 without frames).
float LocalPeak(const TraceResult& result, float t) {
    if (result.frames.empty()) return 1.0f;
    float peak = 0.0f;
    const auto first = std::lower_bound(result.frames.begin(), result.frames.end(), t - 0.15f,
                                        [](const TraceFrame& f, float time) { return f.time < time; });
    for (auto it = first; it != result.frames.end() && it->time <= t + 0.15f; ++it) peak = std::max(peak, it->composite);
    return peak;
}

// Where n times spread evenly over [t0, t1] fall among a read's frames: frame k covers [k dt, (k + 1) dt),
// so a time times 1/dt, truncated, is the frame at or before it.
struct FrameSteps {
    const TraceFrame* frames = nullptr;
    float t0 = 0.0f;
    float step = 0.0f;
    float perFrame = 0.0f;
    float last = 0.0f;  // the last frame's number

    // The frame of the i-th time (a NaN time reads frame 0).
    int32_t At(int32_t i) const {
        const float at = (t0 + static_cast<float>(i) * step) * perFrame;
        const float frame = at > 0.0f ? std::min(at, last) : 0.0f;
        return static_cast<int32_t>(frame);
    }
};

// False with fewer than two frames or frames not spaced apart: every time then reads the value 1.0.
bool MakeFrameSteps(const TraceResult& result, float t0, float t1, int32_t n, FrameSteps& steps) {
    const size_t count = result.frames.size();
    const float dt = count >= 2 ? result.frames[1].time - result.frames[0].time : 0.0f;
    if (count < 2 || !(dt > 0.0f)) return false;
    const float span = std::max(0.001f, t1 - t0);
    steps.frames = result.frames.data();
    steps.t0 = t0;
    steps.step = n > 1 ? span / static_cast<float>(n - 1) : 0.0f;
    steps.perFrame = 1.0f / dt;
    steps.last = static_cast<float>(count - 1);
    return true;
}

// The largest value; the same as std::max_element's, in eight independent runs the processor overlaps.
float Largest(const std::array<float, 256>& values) {
    std::array<float, 8> lanes{};
    std::copy(values.begin(), values.begin() + 8, lanes.begin());
    for (size_t i = 8; i < values.size(); i += 8) {
        for (size_t k = 0; k < 8; ++k) lanes[k] = std::max(lanes[k], values[i + k]);
    }
    float largest = lanes[0];
    for (size_t k = 1; k < 8; ++k) largest = std::max(largest, lanes[k]);
    return largest;
}

// What one import applies besides each suggestion's own values.
struct ImportRecipe {
    const TraceTabRecipe* tab = nullptr;
    const EventPreset* selected = nullptr;  // the combo's recipe, null none
    std::string keywords;                   // the combo's recipe keywords
    // The recipe list by name (the first of equal names), made at the first suggestion that names one.
    std::unordered_map<std::string_view, const EventPreset*> byName;
};

ImportRecipe CurrentRecipe(const AppState& app) {
    ImportRecipe recipe;
    recipe.tab = &GetTraceTabRecipe();
    const std::vector<EventPreset>& recipes = RecipeList();
    const int32_t index = recipe.tab->selected;
    if (index >= 0 && index < static_cast<int32_t>(recipes.size())) recipe.selected = &recipes[static_cast<size_t>(index)];
    recipe.keywords = app.traceRecipeKeywords.view();
    return recipe;
}

// The recipe a suggestion names exactly, else the combo's recipe.
const EventPreset* RecipeFor(ImportRecipe& recipe, std::string_view presetName) {
    if (presetName.empty()) return recipe.selected;
    if (recipe.byName.empty()) {
        for (const EventPreset& preset : RecipeList()) recipe.byName.emplace(preset.name.view(), &preset);
    }
    const auto found = recipe.byName.find(presetName);
    return found != recipe.byName.end() ? found->second : recipe.selected;
}

void ApplyRecipeSettings(Event& event, const ImportRecipe& recipe) {
    if (!recipe.tab->libFilter.empty()) SetEventLibFilter(event, recipe.tab->libFilter.view(), nullptr);
    if (recipe.tab->groupOverride >= 0) event.groupOverride = recipe.tab->groupOverride;
}

void ApplyNamedRecipe(Event& event, ImportRecipe& recipe, std::string_view presetName) {
    if (const EventPreset* preset = RecipeFor(recipe, presetName)) {
        const float time = event.time;
        ApplyPresetToEvent(event, *preset);
        event.time = time;
    }
}

void AddPictureEvents(Project& project, const TraceResult& result, const std::vector<int32_t>& candidates,
                      ImportRecipe& recipe, float videoStart) {
    if (candidates.empty()) return;
    const bool notSpot = recipe.tab->notSpot;
    const std::string folder = PictureFolder(project);
    std::vector<float> peaks(candidates.size(), 1.0f);
    float peakMax = 1.0f;
    if (!notSpot) {
        peakMax = 0.0f;
        for (size_t c = 0; c < candidates.size(); ++c) {
            peaks[c] = LocalPeak(result, result.events[static_cast<size_t>(candidates[c])].time);
            peakMax = std::max(peakMax, peaks[c]);
        }
        if (peakMax < 0.001f) peakMax = 1.0f;
    }
    for (size_t c = 0; c < candidates.size(); ++c) {
        const TraceEvent& e = result.events[static_cast<size_t>(candidates[c])];
        const int32_t index = AddEvent(project, e.time + videoStart, notSpot ? kKindBloom : kKindSpot,
                                       e.suggestedWeightCenter);
        if (index < 0) continue;
        Event& event = project.events[static_cast<size_t>(index)];
        event.folder.Set(folder);
        event.duration = e.suggestedDuration;
        event.syncOffset = e.suggestedSyncOffset;
        event.gain = 1.0f;
        if (!notSpot) {
            event.gain = std::max(0.1f, peaks[c] / peakMax);
            const float start = std::max(0.0f, e.time - event.syncOffset);
            event.hasTraceGain =
                TraceGainCurve(result, start, start + std::max(0.001f, event.duration), event.traceGain);
        }
        event.weightCenter = e.suggestedWeightCenter;
        event.spread = e.suggestedSpread;
        ApplyRecipeSettings(event, recipe);
        if (!e.keywords.empty()) {
            event.keywords.Set(e.keywords.view());
        } else if (!recipe.keywords.empty()) {
            event.keywords.Set(recipe.keywords);
        }
        RebuildCurves(event);
        if (notSpot && e.hasIntensityCurve) {
            std::copy(e.intensityCurve.begin(), e.intensityCurve.end(), event.intensity.begin());
        }
        ApplyNamedRecipe(event, recipe, e.presetName.view());
    }
}

void AddMarkerEvents(AppState& app, Project& project, const std::vector<int32_t>& candidates,
                     ImportRecipe& recipe) {
    const std::string folder = MarkerFolderName(app.sessionTextPath);
    for (const int32_t i : candidates) {
        const ImportedMarker& m = app.markerSuggestions[static_cast<size_t>(i)];
        const int32_t kind = recipe.tab->notSpot ? kKindBloom : std::clamp(m.kind, 0, kKindCount - 1);
        const int32_t index = AddEvent(project, m.time, kind, m.weightCenter);
        if (index < 0) continue;
        Event& event = project.events[static_cast<size_t>(index)];
        event.folder.Set(folder);
        event.duration = m.duration;
        event.gain = m.gain >= 0.0f ? m.gain : 1.0f;
        event.weightCenter = m.weightCenter;
        if (m.spread >= 0.0f) event.spread = m.spread;
        if (m.syncRatio >= 0.0f) event.syncOffset = event.duration * m.syncRatio;
        ApplyRecipeSettings(event, recipe);
        if (!m.keywords.empty()) {
            event.keywords.Set(m.keywords.view());
        } else if (!recipe.keywords.empty()) {
            event.keywords.Set(recipe.keywords);
        }
        RebuildCurves(event);
        ApplyNamedRecipe(event, recipe, m.presetName.view());
    }
}

// Scene rows in time order become scenes, each running to the next row, the last to the project's end.
void AddImportedScenes(AppState& app, Project& project) {
    std::vector<ImportedScene> rows = std::move(app.markerScenes);
    app.markerScenes.clear();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ImportedScene& a, const ImportedScene& b) { return a.time < b.time; });
    for (size_t r = 0; r < rows.size(); ++r) {
        Scene scene;
        scene.name.Set(rows[r].name.view());
        scene.keywords.Set(rows[r].keywords.view());
        scene.inTime = rows[r].time;
        scene.outTime = r + 1 < rows.size() ? rows[r + 1].time : project.totalDuration;
        project.scenes.push_back(scene);
    }
}

// Adds the candidates' events and the scene rows under one undo snapshot, then lengthens the timeline to
// the last event and keeps that length (the pending view is dropped). Nothing happens without candidates
// or scene rows.
int32_t ImportCandidates(AppState& app, Project& project, float videoStart, const std::vector<int32_t>& pictures,
                         const std::vector<int32_t>& markers) {
    // Scene rows come with the markers: not while the markers are hidden from the Import button.
    const bool scenes = !app.markerSuggestions.empty() && !app.markerScenes.empty() && app.suggestionSource != 0;
    if (pictures.empty() && markers.empty() && !scenes) return 0;
    PushUndo();
    ImportRecipe recipe = CurrentRecipe(app);
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const size_t before = project.events.size();
    project.events.reserve(before + pictures.size() + markers.size());
    AddPictureEvents(project, app.traceResult, pictures, recipe, videoStart);
    AddMarkerEvents(app, project, markers, recipe);
    if (scenes) AddImportedScenes(app, project);
    for (const Event& event : project.events) {
        if (event.time + event.duration > project.totalDuration) project.totalDuration = event.time + event.duration + 1.0f;
    }
    app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
    app.projectDirty = true;
    return static_cast<int32_t>(project.events.size() - before);
}

}  // namespace

std::string MarkerFolderName(const std::string& sessionPath) {
    if (sessionPath.empty()) return "Markers";
    const size_t slash = sessionPath.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? sessionPath : sessionPath.substr(slash + 1);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.resize(dot);
    return "Markers: " + stem;
}

void SampleCompositeForCurve(const TraceResult& result, float t0, float t1, float* out, int32_t n) {
    if (n <= 0) return;
    FrameSteps steps;
    if (!MakeFrameSteps(result, t0, t1, n, steps)) {
        std::fill(out, out + n, 1.0f);
        return;
    }
    // The frame numbers are worked out in blocks first (that loop runs on vector lanes), then looked up.
    constexpr int32_t kBlock = 256;
    int32_t index[kBlock];
    for (int32_t begin = 0; begin < n; begin += kBlock) {
        const int32_t size = std::min(kBlock, n - begin);
        for (int32_t i = 0; i < size; ++i) index[i] = steps.At(begin + i);
        for (int32_t i = 0; i < size; ++i) out[begin + i] = steps.frames[index[i]].composite;
    }
}

bool TraceGainCurve(const TraceResult& result, float t0, float t1, Curve256& gain) {
    constexpr int32_t n = kCurvePoints;
    // The times read the frames in runs: the frame number never falls as the time grows. Each run's
    // first point is found from its frame's start time and checked against its neighbours with the
    // same sum as the sampling above, so the runs are exactly the sampled ones; each frame's value is
    // divided once and written over its run.
    constexpr int32_t kMaxRuns = 64;
    FrameSteps steps;
    if (MakeFrameSteps(result, t0, t1, n, steps)) {
        const int32_t first = steps.At(0);
        const int32_t runs = steps.At(n - 1) - first + 1;
        if (runs <= kMaxRuns) {
            std::array<int32_t, kMaxRuns + 1> begin{};
            begin[0] = 0;
            // Point i reads about frame (t0 + i step) / dt: frame k starts near point (k dt - t0) / step.
            const float origin = steps.t0 * steps.perFrame;
            const float pointsPerFrame = 1.0f / (steps.step * steps.perFrame);
            for (int32_t r = 1; r < runs; ++r) {
                const int32_t frame = first + r;
                const int32_t low = begin[static_cast<size_t>(r - 1)];
                const float guess = (static_cast<float>(frame) - origin) * pointsPerFrame;
                int32_t b = guess >= static_cast<float>(low) && guess <= static_cast<float>(n)
                                ? static_cast<int32_t>(guess)
                                : (guess > static_cast<float>(n) ? n : low);
                while (b > low && steps.At(b - 1) >= frame) --b;
                while (b < n && steps.At(b) < frame) ++b;
                begin[static_cast<size_t>(r)] = b;
            }
            begin[static_cast<size_t>(runs)] = n;
            float largest = 0.0f;
            bool plain = true;
            for (int32_t r = 0; r < runs; ++r) {
                if (begin[static_cast<size_t>(r)] == begin[static_cast<size_t>(r + 1)]) continue;  // a frame skipped
                const float value = steps.frames[first + r].composite;
                plain = plain && !std::isnan(value);
                largest = r == 0 || largest < value ? value : largest;
            }
            // A NaN value makes the largest depend on the order it is met in: those take the sampled path.
            if (plain) {
                if (!(largest > 0.001f)) {
                    FillCurve(gain, 0.0f);
                    return false;
                }
                for (int32_t r = 0; r < runs; ++r) {
                    const float value = steps.frames[first + r].composite / largest;
                    std::fill(gain.begin() + begin[static_cast<size_t>(r)], gain.begin() + begin[static_cast<size_t>(r + 1)],
                              value);
                }
                return true;
            }
        }
    }
    SampleCompositeForCurve(result, t0, t1, gain.data(), n);
    const float largest = Largest(gain);
    if (!(largest > 0.001f)) {
        FillCurve(gain, 0.0f);
        return false;
    }
    for (float& value : gain) value /= largest;
    return true;
}

void ExtendTimelineForTrace(AppState& app, Project& project, const TraceResult& result) {
    float end = 0.0f;
    for (const TraceEvent& e : result.events) end = std::max(end, e.time + e.suggestedDuration);
    for (const ImportedMarker& m : app.markerSuggestions) end = std::max(end, m.time + m.duration);
    if (project.totalDuration >= end) return;
    if (app.pendingViewStart < 0.0f) {
        app.pendingViewStart = app.viewStart;
        app.pendingViewDuration = app.viewDuration;
        app.pendingTimelineDuration = project.totalDuration;
    }
    app.viewStart = 0.0f;
    project.totalDuration = end + 1.0f;
    app.viewDuration = end + 1.0f;
}

void RestorePendingTimelineView(AppState& app, Project& project) {
    if (app.pendingViewStart < 0.0f) return;
    app.viewStart = app.pendingViewStart;
    app.viewDuration = app.pendingViewDuration;
    project.totalDuration = app.pendingTimelineDuration;
    app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
}

namespace {

// The suggestions an import turns into events: the kept picture suggestions that pass the slice test and
// lie inside the work area at their timeline time, and the kept markers inside the work area, each as the
// source filter shows them. With `selected`, only those of them that are selected.
void ImportableSuggestions(const AppState& app, float videoStart, bool selected, std::vector<int32_t>& pictures,
                           std::vector<int32_t>& markers) {
    std::vector<char> pickedPicture;
    std::vector<char> pickedMarker;
    if (selected) {
        pickedPicture.assign(app.traceResult.events.size(), 0);
        pickedMarker.assign(app.markerSuggestions.size(), 0);
        for (const int32_t i : app.selectedFrameSuggestions) {
            if (i >= 0 && static_cast<size_t>(i) < pickedPicture.size()) pickedPicture[static_cast<size_t>(i)] = 1;
        }
        for (const int32_t i : app.selectedMarkerSuggestions) {
            if (i >= 0 && static_cast<size_t>(i) < pickedMarker.size()) pickedMarker[static_cast<size_t>(i)] = 1;
        }
    }
    if (TraceResultValid(app) && app.suggestionSource != 1) {
        for (size_t i = 0; i < app.traceResult.events.size(); ++i) {
            const TraceEvent& e = app.traceResult.events[i];
            if (selected && !pickedPicture[i]) continue;
            if (e.accepted && PassesSliceTest(e, app.suggestionSliceLevel, app.suggestionKeepAbove) &&
                PassesWorkArea(e.time + videoStart, app.workAreaIn, app.workAreaOut)) {
                pictures.push_back(static_cast<int32_t>(i));
            }
        }
    }
    if (app.suggestionSource != 0) {
        for (size_t i = 0; i < app.markerSuggestions.size(); ++i) {
            const ImportedMarker& m = app.markerSuggestions[i];
            if (selected && !pickedMarker[i]) continue;
            if (m.accepted && PassesWorkArea(m.time, app.workAreaIn, app.workAreaOut)) markers.push_back(static_cast<int32_t>(i));
        }
    }
}

int32_t ImportSuggestions(AppState& app, Project& project, float videoStart, bool selected) {
    std::vector<int32_t> pictures;
    std::vector<int32_t> markers;
    ImportableSuggestions(app, videoStart, selected, pictures, markers);
    const int32_t added = ImportCandidates(app, project, videoStart, pictures, markers);
    app.traceRecipeKeywords.Clear();
    return added;
}

}  // namespace

int32_t ImportTraceSuggestions(AppState& app, Project& project, float videoStart) {
    return ImportSuggestions(app, project, videoStart, false);
}

int32_t ImportSelectedSuggestions(AppState& app, Project& project, float videoStart) {
    const bool any = !app.selectedFrameSuggestions.empty() || !app.selectedMarkerSuggestions.empty();
    return ImportSuggestions(app, project, videoStart, any);
}

int32_t ImportSessionTextFile(AppState& app, const Project& project, const std::string& path) {
    app.sessionTextPath = path;
    app.markerSuggestions.clear();
    std::vector<std::string> recipeNames;
    for (const EventPreset& recipe : RecipeList()) recipeNames.emplace_back(recipe.name.view());
    const SessionTextImportSummary summary = ImportProToolsSessionText(
        path, project.fps > 0.0f ? project.fps : 25.0f, app.markerSuggestions, &app.markerScenes, recipeNames);
    // A refused rate line changes where the markers land: the status line says which and what was used.
    if (summary.refusedRates > 0) app.ShowToast(summary.text, 8.0f, ToastKind::Warning);
    for (ImportedMarker& marker : app.markerSuggestions) marker.accepted = 1;
    if (!app.markerSuggestions.empty()) app.suggestionSource = -1;
    return static_cast<int32_t>(app.markerSuggestions.size());
}

int32_t ChooseAndImportSessionText(AppState& app, const Project& project) {
    if (!app.openFileHook) return -1;
    const std::string path = app.openFileHook("Import Pro Tools Session Text", "txt");
    if (path.empty()) return -1;
    const int32_t count = ImportSessionTextFile(app, project, path);
    if (count == 0) {
        // Nothing to show on the timeline: say why instead.
        const std::string name = PrintablePath(std::filesystem::path(path).filename().string());
        if (FileIsReadable(path)) {
            app.ShowToast("No markers found in " + name, 5.0f, ToastKind::Warning);
        } else {
            app.ShowToast("Couldn't read " + name + " \xE2\x80\x94 unreadable.", 5.0f, ToastKind::Error);
        }
    }
    return count;
}

bool RunTraceTabReadStart(AppState& app, const VideoPlayer& player, const Project& project) {
    bool started = false;
    if (player.loaded && !TraceResultValid(app) && !app.pictureReadRunning.load(std::memory_order_acquire) &&
        !app.busyJob.busy.load()) {
        started = StartPictureRead(app, player, project);
    }
    if (!app.pictureReadRunning.load(std::memory_order_acquire) && !app.busyJob.busy.load() &&
        app.busyJob.worker.joinable()) {
        JoinWorkerThread(app);
    }
    return started;
}

void RunTraceTabRequests(AppState& app, Project& project, float videoStart) {
    // The timeline, drawn after the tab, marks what is under the pointer for this frame only.
    app.hoveredPictureSuggestion = -1;
    app.hoveredMarkerSuggestion = -1;
    const bool present = TraceResultValid(app) || !app.markerSuggestions.empty();
    if (!present && gSuggestionsPresent) RestorePendingTimelineView(app, project);
    if (present && !gSuggestionsPresent) ExtendTimelineForTrace(app, project, app.traceResult);
    gSuggestionsPresent = present;
    if (app.markersImported) {
        ExtendTimelineForTrace(app, project, app.traceResult);
        app.markersImported = false;
    }
    if (app.suggestionImportRequested) {
        app.suggestionImportRequested = false;
        ImportSelectedSuggestions(app, project, videoStart);
    }
}
