#include "ui/events/InspectorState.h"

#include <algorithm>
#include <mutex>

#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

bool ValidEvent(const Project& project, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(project.events.size());
}

}  // namespace

InspectorMetrics ComputeInspectorMetrics(const UILayout& layout, float frameHeight) {
    InspectorMetrics m;
    m.width = layout.sidePanelLeftWidth;
    m.height = layout.videoHeight;
    m.listWidth = layout.sidePanelRightWidth;
    m.pad = std::max(0.6f * layout.fontSize, 10.0f);
    m.gap = 0.6f * m.pad;
    m.contentWidth = m.width - 2.0f * m.pad;
    m.fh = frameHeight;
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
        if (block.resultIndex < 0 || block.resultIndex >= static_cast<int32_t>(project.results.size())) continue;
        block.muted = muted || project.results[static_cast<size_t>(block.resultIndex)].muted;
    }
}

int32_t NextScaleTuneOverride(int32_t current) { return (current == 0 || current == 1) ? 2 : 0; }

void ToggleScaleTune(Project& project, int32_t primary, const std::set<int32_t>& selected) {
    if (!ValidEvent(project, primary)) return;
    PushUndo();
    const int32_t value = NextScaleTuneOverride(project.events[static_cast<size_t>(primary)].scaleTuneOverride);
    project.events[static_cast<size_t>(primary)].scaleTuneOverride = value;
    for (int32_t i : selected)
        if (ValidEvent(project, i)) project.events[static_cast<size_t>(i)].scaleTuneOverride = value;
}

void ClearSelectedLibFilters(Project& project, const std::set<int32_t>& selected) {
    PushUndo();
    for (int32_t i : selected)
        if (ValidEvent(project, i)) project.events[static_cast<size_t>(i)].libFilter.Clear();
}

void CopyLibFilterToSelection(Project& project, int32_t primary, const std::set<int32_t>& selected) {
    if (!ValidEvent(project, primary)) return;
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
    PushUndo();
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    e.pinnedFiles.clear();
    e.pinnedFileIds.clear();
    e.hasPins = false;
}

std::string PinnedFilesTooltip(const Event& event) {
    std::string text = "Pinned files \xe2\x80\x94 click to unpin all:\n";
    for (const std::string& path : event.pinnedFiles) {
        const size_t slash = path.find_last_of('/');
        text += "  ";
        text += slash == std::string::npos ? path : path.substr(slash + 1);
        text += '\n';
    }
    return text;
}

const char* EventKindGlyph(int32_t kind) {
    static const char* const glyphs[kKindCount] = {
        "\xef\x94\xa5",  // U+F525 Spot
        "\xee\x94\xad",  // U+E52D Bloom
        "\xef\x9e\xad",  // U+F7AD Contour
        "\xef\x9d\xb3",  // U+F773 Fill
        "\xef\x94\xa5",  // U+F525 Scatter
        "\xef\x91\xb8",  // U+F478 Clip
        "\xef\x80\xb9",  // U+F039 Bed
    };
    return glyphs[std::clamp(kind, 0, kKindCount - 1)];
}

const char* EventKindLabel(int32_t kind) { return kKindNames[std::clamp(kind, 0, kKindCount - 1)]; }
