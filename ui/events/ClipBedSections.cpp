// [SECTION] Clip: file line, replace button, card
// [SECTION] Bed: add button, file list with drag reordering and the layer menu
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "app/Fonts.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFileReader.h"
#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "library/ChannelInfo.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/SourceWeights.h"
#include "model/EventPins.h"
#include "model/Undo.h"
#include "ui/events/ClipBedState.h"
#include "ui/events/EventPanelSections.h"
#include "ui/timeline/TimelineColors.h"

namespace {

// Icon characters as UTF-8 strings, drawn as ordinary text, so they show only where the font in
// use contains these code points.
constexpr const char* kGlyphReplace = "\xef\x85\x81";   // U+F141
constexpr const char* kGlyphAddLayer = "\xef\x99\x9e";  // U+F65E
constexpr const char* kGlyphLoop = "\xef\x80\xa1";      // U+F021
constexpr const char* kGlyphBroken = "\xef\x84\xa7";    // U+F127
constexpr const char* kGlyphMenu = "\xef\x85\x82";      // U+F142

// The row drag outlives a single frame, so its state sits at file scope: one drag at a time, with
// -1 for none. The row counts only together with the event index, which keeps a drag begun in one
// Bed from acting on another Bed's list.
int32_t gBedDragRow = -1;
int32_t gBedDragEvent = -1;
int32_t gBedDropRow = -1;  // where the dragged row goes, as last shown while the button was down

// Measures in the font current at the call, so a caller must push its font before shortening a
// name with this. Both ends are passed because a string_view need not end in a zero byte.
float TextWidth(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// Only raises a flag; nothing is rebuilt during the call, so it costs little inside a drawing
// frame.
void RequestCacheRebuild(AppState& app) { app.busyJob.renderCacheStale = true; }

// [SECTION] Clip: file line, replace button, card

void ReplaceClipFile(InspectorFrame& f) {
    if (!f.app.openFileHook) return;
    const std::string path = f.app.openFileHook("Replace Audio File", "wav");
    // An empty path leaves before PushUndo, so a dialog without a choice adds no undo step and
    // leaves the event as it was.
    if (path.empty()) return;
    PushUndo();
    Event& e = f.event();
    SetEventPinnedFile(e, path, nullptr);
    e.pinnedFileId = IdentifyFile(GetFileIdentityCache(), path).id;
    e.hasPins = true;
    auto& results = f.project.results;
    // The event's old results go first, so that the search for the new duration below cannot find
    // a layer of the previous file.
    results.erase(std::remove_if(results.begin(), results.end(), [&](const LayerResult& l) { return l.eventIdx == f.index; }),
                  results.end());
    LoadClipEventResult(f.project, f.index);
    LoadWaveformPeaks(path.c_str());
    for (const LayerResult& l : f.project.results)
        if (l.eventIdx == f.index) {
            // The event takes its length from the first of its results. If loading produced none,
            // the loop finds nothing and the old duration stays.
            e.duration = l.duration;
            break;
        }
    RerenderEvent(f.index);
    CheckRenderCacheIntegrity();
    SeekPlayhead(GetAudioEngine(), f.app.playheadTime);
}

// Draws the file name on the left and the replace button on the right of the same row.
// DrawClipCard places itself by the afterHeaderY set here, so this has to run first in a frame.
void DrawClipHeader(InspectorFrame& f) {
    Event& e = f.event();
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.secondRowY));
    if (e.pinnedFile.empty()) {
        ImGui::AlignTextToFramePadding();
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted("No file assigned");
        ImGui::PopStyleColor();
    } else {
        ImFont* medium = f.app.fontMedium;
        // Pushed before the name is shortened, because TextWidth measures with the current font; a
        // width taken in another font would cut the name too early or too late.
        if (medium) ImGui::PushFont(medium);
        const std::string name = MiddleEllipsis(FileNameOf(e.pinnedFile.view()), f.m.leftWidth, TextWidth);
        ImGui::AlignTextToFramePadding();
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
        ImGui::TextUnformatted(name.c_str());
        ImGui::PopStyleColor();
        if (medium) ImGui::PopFont();
        if (ImGui::IsItemHovered()) ShowTooltip("%s", e.pinnedFile.c_str());
    }
    // Read while the cursor is still below the name; the button that follows moves it.
    f.afterHeaderY = ImGui::GetCursorPosY();

    ImGui::SetCursorPos(ImVec2(f.m.rightX, f.secondRowY));
    InspectorFieldStyle field;
    // The part after ## is not displayed but belongs to the button's ID, which keeps it distinct
    // from other buttons that show the same glyph.
    if (ImGui::Button((std::string(kGlyphReplace) + "##clipreplace").c_str(), ImVec2(f.m.fh, f.m.fh))) ReplaceClipFile(f);
    if (ImGui::IsItemHovered()) ShowTooltip("Replace file");
}

// [SECTION] Bed: add button, file list with drag reordering and the layer menu

void AddBedLayer(InspectorFrame& f) {
    if (!f.app.openFileHook) return;
    const std::string path = f.app.openFileHook("Add Bed Layer", "wav");
    if (path.empty()) return;
    PushUndo();
    SetBedFiles(f.project, f.index, {path}, &GetLibraryManager().libraries);
    RequestCacheRebuild(f.app);
}

// Decides between two checks. A file with a stored ID is missing when the identity cache resolves
// it to no path, so one found under another path still counts as present; without an ID the stored
// path itself must exist.
bool BedFileMissing(const Event& e, size_t i) {
    const std::string& path = e.pinnedFiles[i];
    if (i < e.pinnedFileIds.size() && !e.pinnedFileIds[i].empty())
        return ResolveFileRefPath(GetFileIdentityCache(), e.pinnedFileIds[i], path).empty();
    // The error_code overload does not throw. A lookup that fails returns false, so the file is
    // then shown as missing.
    std::error_code ec;
    return !std::filesystem::exists(path, ec);
}

// A missing file gets the notice and its stored path alone; duration and channels are looked up
// just for files that are present.
void BedCardTooltip(const Event& e, size_t i, bool missing) {
    const std::string& path = e.pinnedFiles[i];
    TooltipStyle style;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(26.0f * ImGui::GetFontSize());
    if (missing) {
        ImGui::PushStyleColor(ImGuiCol_Text, ColMissing());
        ImGui::TextUnformatted("Missing \xe2\x80\x94 relink from the Library tab");
        ImGui::PopStyleColor();
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted(path.c_str());
        ImGui::PopStyleColor();
    } else {
        const AudioFileInfo info = GetAudioFileInfo(path);
        std::string channels = DescribeFileChannels(GetLibraryManager(), path);
        // The library's description wins; the plain label by channel count fills in when that text
        // is empty.
        if (channels.empty()) channels = ChannelCountLabel(info.channels);
        // The loop list may be shorter than the file list, and a row without an entry counts as
        // not looping.
        const bool loops = i < e.bedLayerLoop.size() && e.bedLayerLoop[i] != 0;
        const std::string name(FileNameOf(path));
        // Names and paths go through TextUnformatted, so a percent sign in a file name is not
        // taken for a format code.
        ImGui::TextUnformatted(name.c_str());
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::Text("%s \xc2\xb7 %.1fs%s", channels.c_str(), static_cast<double>(info.durationSeconds), loops ? " \xc2\xb7 loop" : "");
        ImGui::PopStyleColor();
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextFaint(), 150));
        ImGui::TextUnformatted(path.c_str());
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

}  // namespace

// Events of the clip kind get the clip header, and every other shape is treated as a Bed.
void DrawClipOrBedHeader(InspectorFrame& f) {
    Event& e = f.event();
    if (e.shape == kKindClip) {
        DrawClipHeader(f);
        return;
    }
    // A Bed has no name line, so its content starts on the second row, beside the add button.
    f.afterHeaderY = f.secondRowY;
    ImGui::SetCursorPos(ImVec2(f.m.rightX, f.secondRowY));
    InspectorFieldStyle field;
    if (ImGui::Button((std::string(kGlyphAddLayer) + "##bedaddcol").c_str(), ImVec2(f.m.fh, f.m.fh))) AddBedLayer(f);
    if (ImGui::IsItemHovered()) ShowTooltip("Add a file as a bed layer");
}

// Draws nothing without a file or when its data could not be read. Description and keywords go
// into a child region of their own, so long text scrolls there and the info line stays in place.
void DrawClipCard(InspectorFrame& f) {
    Event& e = f.event();
    if (e.pinnedFile.empty()) return;
    const ClipFileInfo info = ClipCardInfo(GetLibraryManager().libraries, std::string(e.pinnedFile.view()));
    if (!info.valid) return;
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.afterHeaderY));
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
    ImGui::TextUnformatted(ClipInfoLine(info).c_str());
    if (!info.description.empty() || !info.keywords.empty()) {
        ImGui::SetCursorPosX(f.m.pad);
        const float y = ImGui::GetCursorPosY();
        // The child takes what is left above the bottom row, but at least 2.5 text lines. With
        // height 300, pad 8, fh 24, gap 6 and y 100 that is 300 - 8 - 24 - 6 - 100 = 162; a
        // negative remainder would otherwise mean a size measured from the window's edge.
        const float h = std::max(2.5f * ImGui::GetFontSize(), f.m.height - f.m.pad - f.m.fh - f.m.gap - y);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, 0u);
        ImGui::BeginChild("##clipmeta", ImVec2(f.m.leftWidth, h), false, 0);
        ImGui::PushTextWrapPos(0.0f);
        if (!info.description.empty()) ImGui::TextUnformatted(info.description.c_str());
        if (!info.description.empty() && !info.keywords.empty()) ImGui::Spacing();
        if (!info.keywords.empty()) ImGui::TextUnformatted(info.keywords.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }
    ImGui::PopStyleColor();
}

// Works in three stages: the rows are drawn and clicks noted, then a finished drag is carried out,
// then a removal or replacement chosen in a menu. Changes to the file list wait until the row loop
// has ended, because the clipper's range and the row indices rest on the count taken at the start.
void DrawBedFileList(InspectorFrame& f) {
    Event& e = f.event();
    const float fh = f.m.fh;
    const float height = std::max(2.0f * fh, f.section.top + f.section.slotHeight - f.secondRowY);
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.secondRowY));
    // EndChild must be reached whatever BeginChild returns, so this function has no early return
    // after this point.
    ImGui::BeginChild("##bedfiles", ImVec2(f.m.leftWidth, height), false, 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The first row's screen position, which moves with scrolling. Rows, drop line and pointer
    // position are all measured from it and so stay aligned in a scrolled list.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    // Three pixels of gap under each row. The clipper, the row positions and the drop calculation
    // must share this one value, or the line would appear away from the slot a row drops into.
    const float rowHeight = fh + 3.0f;
    const float cell = 0.85f * fh;
    const int32_t count = static_cast<int32_t>(e.pinnedFiles.size());
    int32_t markRemove = -1;
    int32_t markReplace = -1;
    const ImGuiIO& io = ImGui::GetIO();

    // Only the rows in view are drawn (and their files looked up).
    ImGuiListClipper clipper;
    clipper.Begin(count, rowHeight);
    while (clipper.Step()) {
        for (int32_t i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const size_t si = static_cast<size_t>(i);
            // The row number goes into the ID, since every row uses the same button and popup
            // names.
            ImGui::PushID(i);
            const bool missing = BedFileMissing(e, si);
            const bool dragged = gBedDragEvent == f.index && gBedDragRow == i && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
            const ImVec2 p(origin.x, origin.y + static_cast<float>(i) * rowHeight);
            dl->AddRectFilled(p, ImVec2(p.x + w, p.y + fh), dragged ? WithAlpha(ColFrameBgAlt(), 90) : ColFrameBgAlt(), 3.0f);
            // A negative weight, or no entry, means no known weight and gives the grey stripe
            // instead of a weight colour.
            const float weight = si < e.bedLayerWeight.size() ? e.bedLayerWeight[si] : -1.0f;
            const uint32_t stripe = weight < 0.0f ? IM_COL32(0x8C, 0x8C, 0x91, dragged ? 80 : 200)
                                                  : WithAlpha(WeightColor(weight), dragged ? 80 : 230);
            dl->AddRectFilled(p, ImVec2(p.x + 3.0f, p.y + fh), stripe, 3.0f, ImDrawFlags_RoundCornersLeft);

            // Room left of the icons: the menu and loop cells are reserved in every row, the
            // broken-link cell only when needed. With w 300 and cell 20 it is 300 - 40 - 12 = 248,
            // or 228 for a missing file.
            float room = w - 2.0f * cell - 12.0f;
            if (missing) room -= cell;
            const std::string name = EndEllipsis(FileNameOf(e.pinnedFiles[si]), room - 8.0f, TextWidth);
            const uint32_t nameColor = missing ? WithAlpha(ColTextFaint(), 200) : (dragged ? WithAlpha(ColText(), 90) : ColText());
            dl->AddText(ImVec2(p.x + 9.0f, p.y + (fh - ImGui::GetFontSize()) * 0.5f), nameColor, name.c_str());

            ImGui::SetCursorScreenPos(p);
            // The drag area ends before the icon cells, so it does not cover the menu button. The
            // minimum of 20 keeps the width positive in a narrow panel, as InvisibleButton does
            // not accept a zero size.
            ImGui::InvisibleButton("##bedcard", ImVec2(std::max(20.0f, room), fh));
            if (ImGui::IsItemHovered() && !dragged) BedCardTooltip(e, si, missing);
            // Pressing a row already records it as a possible drag. The old drop slot is cleared,
            // so one left from an earlier drag cannot be used.
            if (ImGui::IsItemActivated()) {
                gBedDragEvent = f.index;
                gBedDragRow = i;
                gBedDropRow = -1;
            }
            // A press that never passed the drag threshold was a click and ends here, before the
            // move code below sees it. IsMouseDragging is already false in the release frame, so
            // the test asks for the distance reached instead.
            if (ImGui::IsItemDeactivated() && !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) gBedDragEvent = gBedDragRow = -1;

            const float menuX = p.x + w - cell;
            auto centred = [&](float cellLeft, const char* glyph, uint32_t color) {
                const float gw = TextWidth(glyph);
                dl->AddText(ImVec2(cellLeft + (cell - gw) * 0.5f, p.y + (fh - ImGui::GetFontSize()) * 0.5f), color, glyph);
            };
            const bool loops = si < e.bedLayerLoop.size() && e.bedLayerLoop[si] != 0;
            if (loops) centred(menuX - cell, kGlyphLoop, WithAlpha(ColTextFaint(), 170));
            if (missing) centred(menuX - 2.0f * cell, kGlyphBroken, ColMissing());

            ImGui::SetCursorScreenPos(ImVec2(menuX, p.y));
            ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextFaint(), 150));
            ImGui::PushStyleColor(ImGuiCol_Button, 0u);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ColField());
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, ColFieldHover());
            // OpenPopup and BeginPopup must run under the same ID stack, here the row's PushID, or
            // the popup would not be found.
            if (ImGui::Button((std::string(kGlyphMenu) + "##lmenu").c_str(), ImVec2(cell, fh))) ImGui::OpenPopup("##bedlayermenu");
            ImGui::PopStyleColor(4);
            {
                PopupMenuStyle popupStyle;
                if (ImGui::BeginPopup("##bedlayermenu")) {
                    if (ImGui::MenuItem("Loop", nullptr, loops)) {
                        PushUndo();
                        // Missing entries are filled with 0 first, since the list may end before
                        // this row.
                        if (e.bedLayerLoop.size() < e.pinnedFiles.size()) e.bedLayerLoop.resize(e.pinnedFiles.size(), 0);
                        e.bedLayerLoop[si] = e.bedLayerLoop[si] ? 0 : 1;
                        LoadBedEventResults(f.project, f.index);
                        RequestCacheRebuild(f.app);
                    }
                    if (ImGui::IsItemHovered()) ShowTooltip("Loop this file end-to-end. Off: shuffle.");
                    ImGui::Separator();
                    // Just noted here and done after the loop; the list must keep its length while
                    // rows are drawn.
                    if (ImGui::MenuItem("Replace\xe2\x80\xa6")) markReplace = i;
                    if (ImGui::MenuItem("Remove")) markRemove = i;
                    if (!missing && f.app.showInExplorerHook) {
                        ImGui::Separator();
                        if (ImGui::MenuItem("Show in Folder")) f.app.showInExplorerHook(e.pinnedFiles[si]);
                    }
                    ImGui::EndPopup();
                }
            }
            ImGui::PopID();
        }
    }
    clipper.End();

    // Drop position and the move on release. The move changes the project's layers: a release in a frame
    // without the project mutex is carried out by the next frame that holds it, at the row last shown.
    if (gBedDragEvent == f.index && gBedDragRow >= 0) {
        const float localY = io.MousePos.y - origin.y;
        if (io.MouseDown[0]) gBedDropRow = BedDropTarget(localY, rowHeight, count);
        // The slot shown last takes precedence. The pointer's present position is used only when
        // no frame with the button down has stored one.
        const int32_t target = gBedDropRow >= 0 ? gBedDropRow : BedDropTarget(localY, rowHeight, count);
        if (io.MouseDown[0]) {
            if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
                // Halfway into the three-pixel gap above the target slot. For slot 3 with rows 27
                // apart the line lies at 81 - 1.5 = 79.5 below the list's top.
                const float ly = origin.y + static_cast<float>(target) * rowHeight - 1.5f;
                dl->AddLine(ImVec2(origin.x, ly), ImVec2(origin.x + w, ly), ColAccent(), 2.0f);
            }
        } else if (f.editable) {
            const int32_t from = gBedDragRow;
            // Cleared before the move, so the drag is carried out once whether or not the row
            // changes place.
            gBedDragEvent = gBedDragRow = gBedDropRow = -1;
            // MoveBedFile takes its own undo snapshot, so none is taken here. It returns false
            // when the row lands where it was, and the reload and rebuild are then skipped.
            if (MoveBedFile(f.project, f.index, from, BedMoveDestination(from, target))) {
                LoadBedEventResults(f.project, f.index);
                RequestCacheRebuild(f.app);
            }
        }
    }

    if (count == 0) {
        const std::string hint = std::string("Drop audio files here, or use ") + kGlyphAddLayer;
        const ImVec2 size = ImGui::CalcTextSize(hint.c_str());
        const ImVec2 region = ImGui::GetWindowSize();
        // Centred in the region, but never closer than 4 pixels to its left or top edge when the
        // text is larger than the space.
        dl->AddText(ImVec2(origin.x + std::max(4.0f, (region.x - size.x) * 0.5f), origin.y + std::max(4.0f, (region.y - size.y) * 0.5f)),
                    ColTextFaint(), hint.c_str());
    }

    // (The menu's items are disabled in frames without the project mutex.)
    if (f.editable && (markRemove >= 0 || markReplace >= 0)) {
        PushUndo();
        if (markRemove >= 0) {
            // The parallel lists may be shorter than the file list, so each is checked against its
            // own size before its entry is erased. Erasing at the same index in all of them keeps
            // the remaining entries with their files.
            const auto at = static_cast<size_t>(markRemove);
            e.pinnedFiles.erase(e.pinnedFiles.begin() + markRemove);
            if (at < e.pinnedFileIds.size()) e.pinnedFileIds.erase(e.pinnedFileIds.begin() + markRemove);
            if (at < e.bedLayerLoop.size()) e.bedLayerLoop.erase(e.bedLayerLoop.begin() + markRemove);
            if (at < e.bedLayerWeight.size()) e.bedLayerWeight.erase(e.bedLayerWeight.begin() + markRemove);
            e.hasPins = !e.pinnedFiles.empty();
        } else if (f.app.openFileHook) {
            const std::string path = f.app.openFileHook("Replace Bed Layer", "wav");
            if (!path.empty()) {
                const auto at = static_cast<size_t>(markReplace);
                // The loop entry is left alone, so the new file takes over the loop setting of the
                // row it replaces.
                e.pinnedFiles[at] = path;
                if (e.pinnedFileIds.size() < e.pinnedFiles.size()) e.pinnedFileIds.resize(e.pinnedFiles.size());
                e.pinnedFileIds[at] = IdentifyFile(GetFileIdentityCache(), path).id;
                if (e.bedLayerWeight.size() < e.pinnedFiles.size()) e.bedLayerWeight.resize(e.pinnedFiles.size(), -1.0f);
                // Uses the ID stored just above, so the identification has to come first.
                e.bedLayerWeight[at] = GetSourceWeight(path, e.pinnedFileIds[at], &GetLibraryManager().libraries);
            }
        }
        LoadBedEventResults(f.project, f.index);
        RequestCacheRebuild(f.app);
    }
    ImGui::EndChild();
}
