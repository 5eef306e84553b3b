/*
 * Picture suggestions are filtered by a level, stepped through, selected with a marquee and handed
 * to a context menu, and a live preview curve is computed from the analysed frames. Selections,
 * kept lists and menu targets hold indices into the event and marker lists, not the items
 * themselves, so they only mean something for the lists they were built from.
 * CollectKeptSuggestions supplies the list that stepping and seeking walk through. A marquee runs
 * through begin, update and end. The menu functions act on targets that FillSuggestionMenuTargets
 * must have set first.
 */
#include "ui/timeline/TraceViewState.h"

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "picture/TraceRecords.h"
#include "picture/VideoPlayer.h"
#include "ui/panels/TraceTabState.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

bool Contains(const std::vector<int32_t>& list, int32_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

// Keeps the order in which indices were added, which StepSuggestion relies on when it takes back
// the last one.
void AppendOnce(std::vector<int32_t>& list, int32_t i) {
    if (!Contains(list, i)) list.push_back(i);
}

// Gives null for an index outside the list, so callers can skip indices that no longer fit it.
template <typename T>
T* At(std::vector<T>& list, int32_t i) {
    return i >= 0 && i < static_cast<int32_t>(list.size()) ? &list[static_cast<size_t>(i)] : nullptr;
}

template <typename T>
const T* At(const std::vector<T>& list, int32_t i) {
    return i >= 0 && i < static_cast<int32_t>(list.size()) ? &list[static_cast<size_t>(i)] : nullptr;
}

}  // namespace

bool IsSuggestionKept(const TraceEvent& suggestion, float level, bool keepAbove) {
    // The Trace tab's import applies the same test.
    return PassesSliceTest(suggestion, level, keepAbove);
}

float TraceDisplayValue(float value, float maxComposite) {
    // Written as a negated comparison so that a NaN maximum also gives 0, and a near-zero one
    // never becomes a divisor.
    if (!(maxComposite >= 0.000001f)) return 0.0f;
    // An exponent below 1 lifts weak values: a quarter of the maximum shows as about 0.37, while 0
    // and 1 stay where they are.
    return std::pow(std::clamp(value / maxComposite, 0.0f, 1.0f), 0.72f);
}

float SliceLevelAt(float pointerY, float top, float height) {
    // Without a usable height there is no scale to divide by, so the level jumps to 1 above the
    // top edge and to 0 elsewhere.
    if (!(height > 0.0f)) return pointerY < top ? 1.0f : 0.0f;
    // The top edge is level 1 and the bottom 0: with top 100 and height 200, a pointer at 150
    // gives 0.75.
    return std::clamp(1.0f - (pointerY - top) / height, 0.0f, 1.0f);
}

int32_t KeptSuggestionCount(const TraceResult& result, float level, bool keepAbove) {
    int32_t count = 0;
    for (const TraceEvent& e : result.events) {
        // Stricter than CollectKeptSuggestions, which also lists events of type 2 and ones not
        // accepted, so this count can be smaller than that list.
        if (e.type != 2 && e.accepted && IsSuggestionKept(e, level, keepAbove)) ++count;
    }
    return count;
}

void CollectKeptSuggestions(const TraceResult& result, float level, bool keepAbove, std::vector<int32_t>& out) {
    out.clear();
    // Indices come out in ascending event order, and that is the order in which StepSuggestion
    // moves.
    for (size_t i = 0; i < result.events.size(); ++i) {
        if (IsSuggestionKept(result.events[i], level, keepAbove)) out.push_back(static_cast<int32_t>(i));
    }
}

bool IsFrameSuggestionSelected(const AppState& app, int32_t i) { return Contains(app.selectedFrameSuggestions, i); }

bool IsMarkerSuggestionSelected(const AppState& app, int32_t i) { return Contains(app.selectedMarkerSuggestions, i); }

float TraceVideoOffset(const VideoPlayer& player) { return player.loaded ? player.startOffset : 0.0f; }

void SeekToSuggestion(AppState& app, const std::vector<int32_t>& kept, const TraceResult& result, int32_t i,
                      VideoPlayer& player) {
    if (kept.empty()) return;
    // `i` is a position in `kept`, not an event index. Positions past either end go to the nearest
    // entry.
    i = std::clamp(i, 0, static_cast<int32_t>(kept.size()) - 1);
    const int32_t index = kept[static_cast<size_t>(i)];
    const TraceEvent* e = At(result.events, index);
    if (e == nullptr) return;
    // List 0 stands for the picture events; the marquee functions store -1 for no current
    // suggestion.
    app.currentSuggestionList = 0;
    app.currentSuggestion = index;
    // During playback only the current suggestion changes, and the playhead is left to run on.
    if (app.isPlaying) return;
    // Event times count from the start of the video, so the offset turns them into timeline time.
    app.playheadTime = TraceVideoOffset(player) + e->time;
    if (player.loaded) SeekVideo(player, app.playheadTime);
}

void StepSuggestion(AppState& app, const std::vector<int32_t>& kept, const TraceResult& result, bool right,
                    bool shift, VideoPlayer& player) {
    if (kept.empty()) return;
    const int32_t size = static_cast<int32_t>(kept.size());
    // p stays -1 when nothing is current or when the level has filtered the current suggestion out
    // of `kept`.
    int32_t p = -1;
    if (app.currentSuggestionList == 0) {
        const auto found = std::find(kept.begin(), kept.end(), app.currentSuggestion);
        if (found != kept.end()) p = static_cast<int32_t>(found - kept.begin());
    }
    if (right) {
        const int32_t q = p < 0 ? 0 : p + 1;
        // At the last entry a step right returns before it touches the selection.
        if (q >= size) return;
        if (!shift) {
            app.selectedFrameSuggestions.clear();
        } else {
            // Extending takes in both the suggestion being left and the one reached. With kept 3,
            // 7, 9 and 7 current, shift and right adds 7 and 9 and makes 9 current.
            if (p >= 0) AppendOnce(app.selectedFrameSuggestions, kept[static_cast<size_t>(p)]);
            AppendOnce(app.selectedFrameSuggestions, kept[static_cast<size_t>(q)]);
        }
        SeekToSuggestion(app, kept, result, q, player);
        return;
    }
    if (shift) {
        // Shift and left takes back the most recently added index; the current suggestion and the
        // playhead stay put.
        if (!app.selectedFrameSuggestions.empty()) app.selectedFrameSuggestions.pop_back();
        return;
    }
    app.selectedFrameSuggestions.clear();
    // With no current entry a step left starts at the last one. From the first entry, the lower
    // bound of 0 seeks to that entry again.
    SeekToSuggestion(app, kept, result, std::max((p < 0 ? size : p) - 1, 0), player);
}

void BeginSuggestionMarquee(AppState& app, float x, bool shift) {
    app.suggestionMarqueeActive = true;
    app.suggestionMarqueeAdditive = shift;
    app.suggestionMarqueeStartX = x;
    app.suggestionMarqueeEndX = x;
    if (shift) {
        // The selection at the start of the drag is kept apart, so each update can rebuild from it
        // instead of adding to its own earlier result.
        app.marqueeBasePictureSelection = app.selectedFrameSuggestions;
        app.marqueeBaseMarkerSelection = app.selectedMarkerSuggestions;
    } else {
        app.marqueeBasePictureSelection.clear();
        app.marqueeBaseMarkerSelection.clear();
    }
}

bool SuggestionMarqueeWide(const AppState& app) {
    // Movement of up to 3 points counts as a click, so a slightly shaky press does not select by
    // range.
    return std::fabs(app.suggestionMarqueeEndX - app.suggestionMarqueeStartX) > 3.0f;
}

void UpdateSuggestionMarquee(AppState& app, float x, const TimelineTrackArea& area, const TraceResult& result,
                             const SuggestionBandSources& sources) {
    if (!app.suggestionMarqueeActive) return;
    app.suggestionMarqueeEndX = x;
    if (!SuggestionMarqueeWide(app)) return;
    app.currentSuggestionList = -1;
    app.currentSuggestion = -1;
    // The drag may run leftwards, so the ends are put in order before they become times.
    const float x0 = std::min(app.suggestionMarqueeStartX, app.suggestionMarqueeEndX);
    const float x1 = std::max(app.suggestionMarqueeStartX, app.suggestionMarqueeEndX);
    const float t0 = TimelineXToTime(app, area, x0);
    const float t1 = TimelineXToTime(app, area, x1);
    // Assigning into the kept vectors reuses their storage from frame to frame.
    app.selectedFrameSuggestions.assign(app.marqueeBasePictureSelection.begin(), app.marqueeBasePictureSelection.end());
    // Starting again from the base drops suggestions that the marquee covered earlier but no
    // longer reaches.
    app.selectedMarkerSuggestions.assign(app.marqueeBaseMarkerSelection.begin(), app.marqueeBaseMarkerSelection.end());
    if (sources.pictures) {
        for (size_t i = 0; i < result.events.size(); ++i) {
            const TraceEvent& e = result.events[i];
            const float t = e.time + sources.videoOffset;
            const int32_t index = static_cast<int32_t>(i);
            // Both edges are inclusive. Checking the base alone is enough to avoid duplicates,
            // since the loop visits each index once.
            if (t >= t0 && t <= t1 && IsSuggestionKept(e, sources.level, sources.keepAbove) &&
                !Contains(app.marqueeBasePictureSelection, index)) {
                app.selectedFrameSuggestions.push_back(index);
            }
        }
    }
    if (sources.markers) {
        for (size_t i = 0; i < app.markerSuggestions.size(); ++i) {
            // Marker times are compared without the video offset, and markers do not go through
            // the level test.
            const float t = app.markerSuggestions[i].time;
            const int32_t index = static_cast<int32_t>(i);
            if (t >= t0 && t <= t1 && !Contains(app.marqueeBaseMarkerSelection, index)) {
                app.selectedMarkerSuggestions.push_back(index);
            }
        }
    }
}

void EndSuggestionMarquee(AppState& app) {
    if (!app.suggestionMarqueeActive) return;
    // A plain click clears both selections and the current suggestion, while a click with shift
    // leaves them alone.
    if (!SuggestionMarqueeWide(app) && !app.suggestionMarqueeAdditive) {
        app.currentSuggestionList = -1;
        app.currentSuggestion = -1;
        app.selectedFrameSuggestions.clear();
        app.selectedMarkerSuggestions.clear();
    }
    app.suggestionMarqueeActive = false;
}

int32_t LivePreviewRadius(float fps) {
    // A quarter of a second of frames on either side, at least 2: 30 fps gives 7, and 4 fps would
    // give 1 and is raised to 2.
    return std::max(2, static_cast<int32_t>(std::max(1.0f, fps) * 0.25f));
}

void ComputeLivePreview(const TraceFrame* frames, int32_t n, float analysisFps, const TracePreviewGeometry& g,
                        std::vector<TracePreviewPoint>& out) {
    out.clear();
    if (frames == nullptr || n <= 4 || !(g.width > 0.0f) || !(g.viewLength > 0.0f)) return;
    const float fps = std::max(1.0f, analysisFps);
    const int32_t r = LivePreviewRadius(fps);
    float largestA = 0.0f;
    float largestB = 0.0f;
    // Frame 0 is left out here and in the averages below.
    for (int32_t i = 1; i < n; ++i) {
        const TraceFrame& fr = frames[i];
        largestA = std::max(largestA, std::fabs(fr.brightnessDelta) + 2.0f * fr.motion);
        largestB = std::max(largestB, fr.motion);
    }
    // The floor keeps the division below valid when no frame shows any motion or change.
    const float scaleA = std::max(0.001f, largestA);
    const float scaleB = std::max(0.001f, largestB);
    for (float x = g.left; x < g.left + g.width; x += 2.0f) {
        const float t = g.viewStart + (x - g.left) / g.width * g.viewLength - g.videoOffset;
        // Points before the video starts are skipped rather than ending the loop, because later
        // ones may fall inside it.
        if (t < 0.0f) continue;
        const float frame = t * fps;
        // A time too far for an int stands past every frame.
        const int32_t k = frame < static_cast<float>(n) ? std::max(1, static_cast<int32_t>(frame)) : n;
        // Time grows with x, so once one point is past the last frame the rest are too.
        if (k >= n) break;
        // The window shrinks at both ends of the frames, and the mean divides by the frames really
        // summed. At 30 fps with 100 frames, time 1 s gives k = 30 and frames 23 to 37, 15 in all.
        const int32_t from = std::max(1, k - r);
        const int32_t to = std::min(n - 1, k + r);
        float sumA = 0.0f;
        float sumB = 0.0f;
        for (int32_t i = from; i <= to; ++i) {
            sumA += std::fabs(frames[i].brightnessDelta) + 2.0f * frames[i].motion;
            sumB += frames[i].motion;
        }
        const float count = static_cast<float>(to - from + 1);
        TracePreviewPoint p;
        p.x = x;
        // A mean equal to the largest single value lands on the top edge and a mean of 0 on the
        // bottom one.
        p.yA = (1.0f - std::min(1.0f, sumA / count / scaleA)) * g.height + g.top;
        p.yB = (1.0f - std::min(1.0f, sumB / count / scaleB)) * g.height + g.top;
        out.push_back(p);
    }
}

bool FillSuggestionMenuTargets(AppState& app) {
    const bool selection = !app.selectedFrameSuggestions.empty() || !app.selectedMarkerSuggestions.empty();
    // With nothing to act on, the earlier targets stay as they were, so the caller must heed the
    // false result.
    if (!selection && app.hoveredPictureSuggestion < 0 && app.hoveredMarkerSuggestion < 0) return false;
    app.pictureMenuTargets.clear();
    app.markerMenuTargets.clear();
    // A selection in either list wins over the hovered suggestion, even when the hovered one is
    // not part of it.
    if (selection) {
        app.pictureMenuTargets.assign(app.selectedFrameSuggestions.begin(), app.selectedFrameSuggestions.end());
        app.markerMenuTargets.assign(app.selectedMarkerSuggestions.begin(), app.selectedMarkerSuggestions.end());
    } else {
        if (app.hoveredPictureSuggestion >= 0) app.pictureMenuTargets.push_back(app.hoveredPictureSuggestion);
        if (app.hoveredMarkerSuggestion >= 0) app.markerMenuTargets.push_back(app.hoveredMarkerSuggestion);
    }
    return true;
}

void SetMenuTargetsAccepted(AppState& app, bool on) {
    const uint8_t value = on ? 1 : 0;
    // Picture targets are looked up in app.traceResult, so they must be indices into that result.
    for (const int32_t i : app.pictureMenuTargets) {
        if (TraceEvent* e = At(app.traceResult.events, i)) e->accepted = value;
    }
    for (const int32_t i : app.markerMenuTargets) {
        if (ImportedMarker* m = At(app.markerSuggestions, i)) m->accepted = value;
    }
}

void SetMenuTargetsRecipe(AppState& app, const char* name) {
    // A null name is passed on as empty text.
    const char* text = name != nullptr ? name : "";
    for (const int32_t i : app.pictureMenuTargets) {
        if (TraceEvent* e = At(app.traceResult.events, i)) e->presetName.Set(text);
    }
    for (const int32_t i : app.markerMenuTargets) {
        if (ImportedMarker* m = At(app.markerSuggestions, i)) m->presetName.Set(text);
    }
}

bool MenuTargetsHaveAccepted(const AppState& app) {
    for (const int32_t i : app.pictureMenuTargets) {
        const TraceEvent* e = At(app.traceResult.events, i);
        if (e != nullptr && e->accepted) return true;
    }
    for (const int32_t i : app.markerMenuTargets) {
        const ImportedMarker* m = At(app.markerSuggestions, i);
        if (m != nullptr && m->accepted) return true;
    }
    return false;
}

void ImportMenuTargets(AppState& app) {
    // The targets replace the selection, so a suggestion that was only hovered becomes selected.
    // Nothing is imported here; the flag just records the request.
    app.selectedFrameSuggestions = app.pictureMenuTargets;
    app.selectedMarkerSuggestions = app.markerMenuTargets;
    app.suggestionImportRequested = true;
}
