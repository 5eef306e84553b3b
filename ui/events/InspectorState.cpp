/*
 * Turns inspector edits into changes of event records, computes the panel's measures and supplies
 * its kind labels, glyphs and pin tooltip. Edits made on a copy of an event return through
 * CarryInspectorEdits, a three-way merge that hands mute, volume and a Clip's offset to functions
 * that update render blocks as well. The pitch-tune toggle and the clearing of filters and pins
 * push their undo snapshot before the first write. Muting and copying a filter push none. Indices
 * are checked against the event list before use, so a stale selection entry is passed over.
 */
#include "ui/events/InspectorState.h"

#include <algorithm>
#include <utility>
#include <mutex>

#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "ui/events/InspectorControlsState.h"

namespace {

// The size is cast to signed so that a negative index fails the first test instead of turning into
// a huge unsigned number. An empty list rejects every index.
bool ValidEvent(const Project& project, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(project.events.size());
}

// Writes `edited` into `live` when it differs from `base`; true when it did.
template <typename T>
bool TakeChanged(T& live, const T& base, const T& edited) {
    // The comparison is with the base, not the live value. With live 5 and base 3, an edited 3
    // leaves the 5 alone, while an edited 4 replaces it.
    if (edited == base) return false;
    live = edited;
    return true;
}

}  // namespace

bool CarryInspectorEdits(Project& project, AudioEngine& engine, int32_t index, std::size_t eventCount,
                         const Event& base, const Event& edited) {
    if (!ValidEvent(project, index) || project.events.size() != eventCount) return false;
    Event& e = project.events[static_cast<size_t>(index)];
    bool changed = false;
    // The |= runs its right side whatever `changed` already holds. A short-circuiting || would
    // stop carrying fields after the first one that differed.
    changed |= TakeChanged(e.time, base.time, edited.time);
    changed |= TakeChanged(e.duration, base.duration, edited.duration);
    changed |= TakeChanged(e.spread, base.spread, edited.spread);
    changed |= TakeChanged(e.weightCenter, base.weightCenter, edited.weightCenter);
    changed |= TakeChanged(e.intensityScale, base.intensityScale, edited.intensityScale);
    changed |= TakeChanged(e.weightOffset, base.weightOffset, edited.weightOffset);
    changed |= TakeChanged(e.shape, base.shape, edited.shape);
    changed |= TakeChanged(e.userShapeIdx, base.userShapeIdx, edited.userShapeIdx);
    changed |= TakeChanged(e.locked, base.locked, edited.locked);
    changed |= TakeChanged(e.stereo, base.stereo, edited.stereo);
    changed |= TakeChanged(e.hero, base.hero, edited.hero);
    changed |= TakeChanged(e.alloy, base.alloy, edited.alloy);
    changed |= TakeChanged(e.alloyMorph, base.alloyMorph, edited.alloyMorph);
    changed |= TakeChanged(e.pitchVariation, base.pitchVariation, edited.pitchVariation);
    changed |= TakeChanged(e.scaleTuneOverride, base.scaleTuneOverride, edited.scaleTuneOverride);
    changed |= TakeChanged(e.reverbSend, base.reverbSend, edited.reverbSend);
    changed |= TakeChanged(e.fillLayers, base.fillLayers, edited.fillLayers);
    changed |= TakeChanged(e.groupOverride, base.groupOverride, edited.groupOverride);
    changed |= TakeChanged(e.sceneLink, base.sceneLink, edited.sceneLink);
    changed |= TakeChanged(e.sceneCrossfade, base.sceneCrossfade, edited.sceneCrossfade);
    changed |= TakeChanged(e.sceneFill, base.sceneFill, edited.sceneFill);
    changed |= TakeChanged(e.keywords, base.keywords, edited.keywords);
    changed |= TakeChanged(e.pinnedFile, base.pinnedFile, edited.pinnedFile);
    changed |= TakeChanged(e.pinnedFileId, base.pinnedFileId, edited.pinnedFileId);
    changed |= TakeChanged(e.hasPins, base.hasPins, edited.hasPins);
    // A list is compared and replaced as a whole: one path added in the copy brings the copy's
    // entire list, not a single entry.
    changed |= TakeChanged(e.pinnedFiles, base.pinnedFiles, edited.pinnedFiles);
    changed |= TakeChanged(e.pinnedFileIds, base.pinnedFileIds, edited.pinnedFileIds);
    changed |= TakeChanged(e.bedLayerLoop, base.bedLayerLoop, edited.bedLayerLoop);
    changed |= TakeChanged(e.bedLayerWeight, base.bedLayerWeight, edited.bedLayerWeight);
    changed |= TakeChanged(e.clipSourceOffset, base.clipSourceOffset, edited.clipSourceOffset);
    changed |= TakeChanged(e.clipSourceDuration, base.clipSourceDuration, edited.clipSourceDuration);
    changed |= TakeChanged(e.clipFadeIn, base.clipFadeIn, edited.clipFadeIn);
    changed |= TakeChanged(e.clipFadeOut, base.clipFadeOut, edited.clipFadeOut);
    changed |= TakeChanged(e.clipPitchRate, base.clipPitchRate, edited.clipPitchRate);
    changed |= TakeChanged(e.clipReverse, base.clipReverse, edited.clipReverse);
    changed |= TakeChanged(e.clipWeight, base.clipWeight, edited.clipWeight);
    // The bounced events inside a Clip are not edited by the inspector.
    changed |= TakeChanged(e.folder, base.folder, edited.folder);
    changed |= TakeChanged(e.libFilter, base.libFilter, edited.libFilter);
    changed |= TakeChanged(e.presetName, base.presetName, edited.presetName);
    changed |= TakeChanged(e.intensityMode, base.intensityMode, edited.intensityMode);
    changed |= TakeChanged(e.weight, base.weight, edited.weight);
    changed |= TakeChanged(e.intensity, base.intensity, edited.intensity);
    changed |= TakeChanged(e.traceGain, base.traceGain, edited.traceGain);
    changed |= TakeChanged(e.hasTraceGain, base.hasTraceGain, edited.hasTraceGain);
    // Those whose layers and render blocks follow them.
    if (edited.syncOffset != base.syncOffset) {
        // The kind and the duration were carried above, so this test sees the edited kind, and the
        // clamp to 0..duration uses the edited duration. Moving this block above those lines would
        // apply the offset under the old values.
        if (e.shape == kKindClip) {
            ApplySyncOffset(project, engine, index, edited.syncOffset);
        } else {
            e.syncOffset = edited.syncOffset;
        }
        changed = true;
    }
    if (edited.gain != base.gain) {
        // SetEventVolume takes decibels, hence the conversion. A gain of 0.001 or less arrives
        // there as -24.
        SetEventVolume(project, engine, index, EventGainToDb(edited.gain));
        changed = true;
    }
    if (edited.muted != base.muted) {
        SetEventMuted(project, engine, index, edited.muted);
        changed = true;
    }
    return changed;
}

InspectorMetrics ComputeInspectorMetrics(const UILayout& layout, float frameHeight) {
    InspectorMetrics m;
    m.width = layout.sidePanelLeftWidth;
    m.height = layout.videoHeight;
    m.listWidth = layout.sidePanelRightWidth;
    // A font size of 20 gives a pad of 12 and a gap of 7.2; at 15 the product is 9, so the floor
    // of 10 applies and the gap is 6.
    m.pad = std::max(0.6f * layout.fontSize, 10.0f);
    m.gap = 0.6f * m.pad;
    m.contentWidth = m.width - 2.0f * m.pad;
    m.fh = frameHeight;
    // With width 300, pad 10, gap 6 and frame height 20, the content is 280 wide, the right column
    // starts at 270 and ends at 290, and the left part is 254 wide, ending one gap before it.
    m.rightX = m.pad + m.contentWidth - m.fh;
    m.leftWidth = m.contentWidth - m.fh - m.gap;
    return m;
}

CurveSectionLayout LayOutCurveSection(const InspectorMetrics& m, float secondRowY, float afterHeaderY, bool linked) {
    CurveSectionLayout s;
    s.top = std::max(secondRowY + m.fh + m.gap, afterHeaderY);
    s.bottom = m.height - m.pad - m.fh;
    s.linkRow = linked ? m.fh + m.gap : 0.0f;
    const float minimum = linked ? m.fh : 2.0f * m.fh + m.gap;
    // The slots share what remains after the gaps and the scene row. With height 400, pad 10,
    // frame height 20, gap 6 and top 100, the bottom is 370 and each unlinked slot is 129 high:
    // 100 to 229 and 235 to 364. In a short column the minimum wins, and the slots run past the
    // bottom rather than shrink to nothing.
    s.slotHeight = std::max(minimum, (s.bottom - m.gap - s.linkRow - s.top - m.gap) / 2.0f);
    s.slot1 = s.top;
    s.slot2 = s.top + s.slotHeight + m.gap;
    return s;
}

void SetEventMuted(Project& project, AudioEngine& engine, int32_t eventIndex, bool muted) {
    if (!ValidEvent(project, eventIndex)) return;
    project.events[static_cast<size_t>(eventIndex)].muted = muted;
    ++project.listRevision;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks) {
        if (block.eventIndex != eventIndex) continue;
        // A block whose layer index is out of range keeps its muted flag, since there is no layer
        // to combine with the event's.
        if (block.resultIndex < 0 || block.resultIndex >= static_cast<int32_t>(project.results.size())) continue;
        // Unmuting the event must not sound a layer that is muted by itself, so the flag is worked
        // out again from both.
        block.muted = muted || project.results[static_cast<size_t>(block.resultIndex)].muted;
    }
}

// A 1 is not restored by toggling: it goes to 2, then to 0.
int32_t NextScaleTuneOverride(int32_t current) { return (current == 0 || current == 1) ? 2 : 0; }

void ToggleScaleTune(Project& project, int32_t primary, const std::set<int32_t>& selected) {
    if (!ValidEvent(project, primary)) return;
    PushUndo();
    // The next value is worked out once, from the primary event, so a mixed selection ends up
    // uniform. With the primary at 2 and the others at 0, all become 0.
    const int32_t value = NextScaleTuneOverride(project.events[static_cast<size_t>(primary)].scaleTuneOverride);
    project.events[static_cast<size_t>(primary)].scaleTuneOverride = value;
    for (int32_t i : selected)
        if (ValidEvent(project, i)) project.events[static_cast<size_t>(i)].scaleTuneOverride = value;
}

void ClearSelectedLibFilters(Project& project, const std::set<int32_t>& selected) {
    const bool any = std::any_of(selected.begin(), selected.end(), [&](int32_t i) {
        return ValidEvent(project, i) && !std::as_const(project.events)[static_cast<size_t>(i)].libFilter.empty();
    });
    if (!any) return;  // nothing to clear: no step
    PushUndo();
    for (int32_t i : selected)
        if (ValidEvent(project, i)) project.events[static_cast<size_t>(i)].libFilter.Clear();
}

void CopyLibFilterToSelection(Project& project, int32_t primary, const std::set<int32_t>& selected) {
    if (!ValidEvent(project, primary)) return;
    // The text is copied out first, so the loop does not lean on the primary event's storage while
    // it writes to other events.
    const std::string filter(project.events[static_cast<size_t>(primary)].libFilter.view());
    for (int32_t i : selected) {
        if (i == primary || !ValidEvent(project, i)) continue;
        Event& e = project.events[static_cast<size_t>(i)];
        if (e.shape == kKindClip) continue;
        SetEventLibFilter(e, filter, nullptr);
    }
}

void UnpinAllFiles(Project& project, int32_t eventIndex) {
    if (!ValidEvent(project, eventIndex)) return;
    const Event& pinned = std::as_const(project.events)[static_cast<size_t>(eventIndex)];
    if (pinned.pinnedFiles.empty() && pinned.pinnedFileIds.empty() && !pinned.hasPins) return;  // nothing pinned: no step
    PushUndo();
    // The event is looked up again after the snapshot, so nothing is written through the reference
    // taken before it.
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    e.pinnedFiles.clear();
    e.pinnedFileIds.clear();
    e.hasPins = false;
}

std::string PinnedFilesTooltip(const Event& event) {
    std::string text = "Pinned files \xe2\x80\x94 click to unpin all:\n";
    for (const std::string& path : event.pinnedFiles) {
        // "a/b.wav" is listed as "b.wav"; a path without a slash is listed whole.
        const size_t slash = path.find_last_of('/');
        text += "  ";
        text += slash == std::string::npos ? path : path.substr(slash + 1);
        text += '\n';
    }
    return text;
}

const char* EventKindGlyph(int32_t kind) {
    // Entries are indexed by kind, so their order must follow the kind numbers. A kind added to
    // kKindCount without an entry here would leave a null pointer at the end.
    static const char* const glyphs[kKindCount] = {
        "\xef\x94\xa5",  // U+F525 Spot
        "\xee\x94\xad",  // U+E52D Bloom
        "\xef\x9e\xad",  // U+F7AD Contour
        "\xef\x9d\xb3",  // U+F773 Fill
        "\xef\x94\xa5",  // U+F525 Scatter
        "\xef\x91\xb8",  // U+F478 Clip
        "\xef\x80\xb9",  // U+F039 Bed
    };
    // An unknown kind still gets a glyph: -1 reads the first entry and 9 the last. EventKindLabel
    // clamps the same way, so glyph and name agree.
    return glyphs[std::clamp(kind, 0, kKindCount - 1)];
}

const char* EventKindLabel(int32_t kind) { return kKindNames[std::clamp(kind, 0, kKindCount - 1)]; }
