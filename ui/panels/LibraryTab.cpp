/*
 * Draws the library side panel: a coverage column beside a scrolling list of libraries, scans and
 * missing sources, or the save-palette card in their place. DrawLibraryPanel fixes the order:
 * finished searches and requests are applied first, then the scanning state is read, then the list
 * and bottom bar are drawn. Buttons in the bar only raise request flags, which the next frame
 * takes at its top. A Panel carries the frame's shared values through the helpers, and removal
 * chosen in a row menu waits in it until the row loop is over. An optional LibraryPanelFrame
 * records the texts and item rectangles drawn.
 */
#include "ui/panels/LibraryTab.h"

// [SECTION] Frame record and small helpers
// [SECTION] Requests taken at the top of a frame
// [SECTION] Status lines, coverage column, empty state
// [SECTION] Missing-sources card
// [SECTION] Scan card and queue
// [SECTION] Library rows and their menu
// [SECTION] Save-palette card
// [SECTION] The panel

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "library/ChannelInterpretation.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "library/LibraryScan.h"
#include "library/Palettes.h"
#include "library/Relink.h"
#include "library/ScanSkips.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "presets/PresetLists.h"
#include "app/Fonts.h"

namespace {

// Icon glyphs written out as UTF-8 bytes so they can be pasted into ImGui labels with %s. They
// show only if the current font carries these code points.
constexpr const char* kMenuIcon = "\xEF\x85\x82";        // U+F142
constexpr const char* kFolderPlusIcon = "\xEF\x99\x9E";  // U+F65E
constexpr const char* kPaletteIcon = "\xEF\x8E\xA5";     // U+F3A5
constexpr const char* kCrossIcon = "\xEF\x80\x8D";       // U+F00D
constexpr const char* kSaveIcon = "\xEF\x83\x87";        // U+F0C7
constexpr const char* kUnlinkIcon = "\xEF\x84\xA7";      // U+F127
constexpr const char* kToggleOnIcon = "\xEF\x88\x85";    // U+F205
constexpr const char* kToggleOffIcon = "\xEF\x88\x84";   // U+F204
constexpr const char* kPenIcon = "\xEF\x8C\x83";         // U+F303
constexpr const char* kRescanIcon = "\xEF\x80\xA1";      // U+F021
constexpr const char* kFolderIcon = "\xEF\x81\xBB";      // U+F07B
constexpr const char* kLayoutIcon = "\xEF\x9A\x82";      // U+F682
constexpr const char* kTrashIcon = "\xEF\x87\xB8";       // U+F1F8

// How long a status text stays up, in seconds of ImGui time.
constexpr double kStatusSeconds = 4.0;

const char* PluralS(int64_t count) { return count == 1 ? "" : "s"; }

// ---------------------------------------------------------------------------------------------------
// [SECTION] Frame record and small helpers

// The frame being drawn: the context, the panel's measures and the optional record.
struct Panel {
    LibraryTabContext& ctx;
    // Null when nobody records; the helpers that write to it test it first.
    LibraryPanelFrame* frame = nullptr;
    double now = 0.0;
    float fontSize = 0.0f;
    float contentWidth = 0.0f;  // W
    // The job flag as read once at the start of the frame, so relink and removal decide on the
    // same value.
    uint8_t busy = 0;
    // Filled in only after the frame's requests have been taken, so a scan started by one of them
    // is already counted.
    bool scanning = false;
    // Acted on after the row loop. Erasing at once would shift the indexes that the rest of the
    // loop still uses.
    int32_t removeIndex = -1;   // chosen in a row menu this frame
    // Tells the end of the list whether an armed "Confirm remove?" still has an open menu to
    // belong to.
    bool anyMenuOpen = false;
};

void Record(Panel& panel, const char* text) {
    if (panel.frame) panel.frame->texts.emplace_back(text);
}

void RecordItem(Panel& panel, const char* label) {
    // Reads the rectangle of the last ImGui item, so it must be called straight after the widget
    // it records, before another item is submitted.
    if (panel.frame) panel.frame->items.emplace_back(label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

void ColoredText(Panel& panel, uint32_t color, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // Unformatted on purpose of safety for content: file names and paths may contain a percent
    // sign, which a format string would interpret.
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    Record(panel, text);
}

bool Button(Panel& panel, const char* label, ImVec2 size = ImVec2(0, 0)) {
    const bool pressed = ImGui::Button(label, size);
    RecordItem(panel, label);
    return pressed;
}

bool SmallButton(Panel& panel, const char* label) {
    const bool pressed = ImGui::SmallButton(label);
    RecordItem(panel, label);
    return pressed;
}

// A flat small icon button (transparent, LibraryRowStyle).
bool FlatIconButton(Panel& panel, const char* label) {
    // The block below ends the row style before this colour is popped, so the two are undone in
    // reverse order.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    bool pressed = false;
    {
        LibraryRowStyle style;
        pressed = SmallButton(panel, label);
    }
    ImGui::PopStyleColor();
    return pressed;
}

// A menu entry, recorded like the buttons.
bool MenuEntry(Panel& panel, const char* label, bool selected = false) {
    const bool chosen = ImGui::MenuItem(label, nullptr, selected);
    RecordItem(panel, label);
    return chosen;
}

// Width of a flat small icon button with this label.
float FlatIconWidth(const char* label) {
    // The third argument leaves out what follows "##", so a label such as the menu icon with
    // "##ctx" is measured as the icon alone. The sum matches the width of a small button, which
    // keeps the horizontal frame padding.
    return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

// Text clipped to [x0, x1) on the line at y (screen), drawn into the current window.
void ClippedText(ImVec2 at, float right, uint32_t color, const char* text) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // When the right limit lies left of the text, the rectangle collapses to zero width instead of
    // turning inside out, and nothing is drawn.
    const ImVec4 clip(at.x, at.y - 2.0f, std::max(at.x, right), at.y + ImGui::GetFontSize() + 2.0f);
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, color, text, nullptr, 0.0f, &clip);
}

// Bars coloured along the weight ramp, as WeightColor does, with their own alpha.
uint32_t BandColor(float t, int32_t alpha) { return WithAlpha(WeightColor(t), alpha); }

// ---------------------------------------------------------------------------------------------------
// [SECTION] Requests taken at the top of a frame

void TakeSavePaletteRequest(Panel& panel) {
    LibraryTabState& state = panel.ctx.state;
    if (state.savePaletteRequested == 0) return;
    // Cleared before the work, so one press is handled once whatever the outcome.
    state.savePaletteRequested = 0;
    bool any = false;
    {
        // The project mutex is held only while the groups are gathered from the project; the card
        // flag and the status text are set after it is released.
        std::lock_guard<std::recursive_mutex> lock(panel.ctx.project.mutex);
        any = GatherSaveGroups(state, panel.ctx.project);
    }
    if (any) {
        panel.ctx.app.librarySaveCardOpen = true;
    } else {
        SetLibraryStatus(state, "No audio files to save.", panel.now);
    }
}

void TakeAddFolderRequest(Panel& panel) {
    LibraryTabState& state = panel.ctx.state;
    if (state.addFolderRequested == 0) return;
    // Cleared even when there is no folder picker, so the request does not linger. A cancelled
    // picker returns an empty path and starts nothing.
    state.addFolderRequested = 0;
    if (panel.ctx.app.pickFolderHook == nullptr) return;
    const std::string folder = panel.ctx.app.pickFolderHook();
    if (!folder.empty() && panel.ctx.startScan) panel.ctx.startScan(folder, 0);
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Status lines, coverage column, empty state

// The summary of the files the last scan skipped, then a "Show list" link; a click on either opens the
// list of the files, each with its reason.
void DrawSkippedFiles(Panel& panel, const std::vector<ScanSkippedFile>& skipped) {
    const Palette& pal = GetPalette();
    const std::string summary = SkippedFilesSummary(skipped);
    ImGui::SetCursorPosX(16.0f);
    ColoredText(panel, pal.textFaint, summary.c_str());
    // Asks about the summary text just drawn; the link's own click is added further down. Both
    // checks must stay directly behind their text, as ImGui answers for the last item.
    bool open = ImGui::IsItemClicked();
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SameLine(0.0f, 8.0f);
    ColoredText(panel, pal.textDim, "Show list");
    RecordItem(panel, "Show list##skipped");
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // The underline goes from the lower left to the lower right corner of the link. Being a
    // draw-list call it is not an item, so the click test after it still means the link.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, pal.textDim);
    open = open || ImGui::IsItemClicked();
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (open) ImGui::OpenPopup("##skippedfiles");

    const float width = std::max(ImGui::GetWindowWidth() - 32.0f, 240.0f);
    // Equal minimum and maximum widths fix the popup's width. Its height follows the list up to
    // half the display, but that limit never falls below 120 pixels.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, std::max(ImGui::GetIO().DisplaySize.y * 0.5f, 120.0f)));
    PopupMenuStyle style;
    // EndPopup belongs only to a BeginPopup that returned true, so the closed case leaves here.
    if (!ImGui::BeginPopup("##skippedfiles")) return;
    const std::string title = "Files skipped in " + PrintablePath(LastScanReport(panel.ctx.manager).folderLabel);
    ColoredText(panel, pal.text, title.c_str());
    ImGui::Separator();
    for (const ScanSkippedFile& file : skipped) ColoredText(panel, pal.textDim, SkippedFileLine(file).c_str());
    ImGui::Separator();
    if (Button(panel, "Close##skippedfiles")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void DrawStatusLines(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryTabState& state = panel.ctx.state;
    if (!state.statusText.empty()) {
        // A text set at time 10 is drawn until just before 14 and cleared on the first frame from
        // then on.
        if (panel.now - state.statusTime < kStatusSeconds) {
            ImGui::SetCursorPosX(16.0f);
            ColoredText(panel, pal.accentBright, state.statusText.c_str());
        } else {
            state.statusText.Clear();
        }
    }
    // The error and the skipped files describe the last scan, so they stay hidden while another
    // one runs.
    if (panel.scanning) return;
    const std::string error = ScanErrorText(panel.ctx.manager);
    if (!error.empty()) {
        ImGui::SetCursorPosX(16.0f);
        ColoredText(panel, pal.textFaint, error.c_str());
    }
    const std::vector<ScanSkippedFile> skipped = ScanFailedFiles(panel.ctx.manager);
    if (!skipped.empty()) DrawSkippedFiles(panel, skipped);
}

void DrawCoverageColumn(Panel& panel, ImVec2 topLeft, float width, float height) {
    const Palette& pal = GetPalette();
    const LibraryTabState& state = panel.ctx.state;
    const bool hasLibraries = !panel.ctx.manager.libraries.empty();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float fs = panel.fontSize;
    // The heading and the band labels shrink to fit a narrow column rather than run into the list.
    ImFont* font = ImGui::GetFont();
    const float headingWidth = ImGui::CalcTextSize("SPECTRAL COVERAGE").x;
    // Scales by the ratio of room to text: at font size 13, a heading 120 wide in a column of 80
    // is drawn at 13 * 80 / 120, about 8.7.
    const float headingSize = headingWidth > width ? fs * width / headingWidth : fs;
    dl->AddText(font, headingSize, topLeft, pal.textDim, "SPECTRAL COVERAGE");
    Record(panel, "SPECTRAL COVERAGE");
    const float barTop = topLeft.y + fs + 0.6f * fs;
    // Room kept under the bars: a small gap, the band labels and, once there are libraries, the
    // line with the file count. The labels drawn below use the same offsets, so change them
    // together.
    const float labelLines = 0.15f * fs + fs + (hasLibraries ? 1.3f * fs : 0.0f);
    // In a very low panel the bars keep one and a half lines of height, even if the labels then
    // run past the region.
    const float area = std::max(1.5f * fs, height - (barTop - topLeft.y) - labelLines);
    const float base = barTop + area;
    const float gap = std::max(1.5f, 0.03f * width);
    // Five bars and four gaps fill the width: 100 gives a gap of 3 and bars of (100 - 12) / 5 =
    // 17.6. Narrow columns stop at 4 pixels a bar.
    const float barWidth = std::max(4.0f, (width - 4.0f * gap) / 5.0f);
    const int32_t alpha = hasLibraries ? 200 : 40;
    static const char* const kLabels[5] = {"Sub", "Low", "Mid", "High", "Air"};
    const float widestLabel = ImGui::CalcTextSize("High").x;
    // The widest label may reach over its bar by half a gap; beyond that all five shrink by the
    // same factor, so they keep one size.
    const float labelSize = widestLabel > barWidth + gap * 0.5f ? fs * (barWidth + gap * 0.5f) / widestLabel : fs;
    for (int b = 0; b < 5; ++b) {
        const float value = state.coverage[static_cast<size_t>(b)];
        float h = area * value;
        // A band with very little content still shows as a 2 pixel sliver, which tells it from an
        // empty one, for which no bar is drawn.
        if (hasLibraries && value > 0.0f) h = std::max(h, 2.0f);
        const float x = topLeft.x + static_cast<float>(b) * (barWidth + gap);
        // Steps the ramp through 0.1, 0.3, 0.5, 0.7 and 0.9, the middles of five equal parts.
        if (h > 0.0f) dl->AddRectFilled(ImVec2(x, base - h), ImVec2(x + barWidth, base), BandColor(0.1f + 0.2f * static_cast<float>(b), alpha), 2.0f);
        // CalcTextSize measures at the current font size, so the width is scaled to the label size
        // before centring.
        const float labelWidth = ImGui::CalcTextSize(kLabels[b]).x * labelSize / fs;
        dl->AddText(font, labelSize, ImVec2(x + (barWidth - labelWidth) * 0.5f, base + 0.15f * fs), pal.textFaint, kLabels[b]);
        if (panel.frame) panel.frame->coverageHeights[static_cast<size_t>(b)] = h;
    }
    if (panel.frame) panel.frame->coverageAlpha = static_cast<uint32_t>(alpha);
    if (hasLibraries) {
        char text[96];
        std::snprintf(text, sizeof(text), "%d file%s, %d librar%s", state.coverageFiles, PluralS(state.coverageFiles),
                      state.coverageLibraries, state.coverageLibraries == 1 ? "y" : "ies");
        dl->AddText(ImVec2(topLeft.x, base + 0.15f * fs + 1.3f * fs), pal.textFaint, text);
        Record(panel, text);
    }
}

void DrawEmptyState(Panel& panel) {
    const Palette& pal = GetPalette();
    ImFont* medium = panel.ctx.app.fontMedium;
    const float regionW = ImGui::GetContentRegionAvail().x;
    const float regionH = ImGui::GetWindowHeight();
    const char* const lines[3] = {"No palettes yet.", "Drop a folder here, or use Scan Folder,", "to index your sounds."};
    // The first line uses the medium font when there is one, and its height is needed before that
    // font is pushed.
    const float firstH = medium ? FontPointSize(medium) : ImGui::GetFontSize();
    const float blockH = firstH + 4.0f + 2.0f * ImGui::GetTextLineHeightWithSpacing();
    // Centres the three lines as a block; the floor of zero keeps them from starting above a
    // region lower than the block.
    ImGui::SetCursorPosY(std::max(0.0f, (regionH - blockH) * 0.5f));
    if (medium) ImGui::PushFont(medium);
    // Measured with the medium font still pushed, otherwise the line would be centred by the wrong
    // width.
    ImGui::SetCursorPosX(std::max(0.0f, (regionW - ImGui::CalcTextSize(lines[0]).x) * 0.5f));
    ColoredText(panel, pal.textDim, lines[0]);
    if (medium) ImGui::PopFont();
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    for (int i = 1; i < 3; ++i) {
        ImGui::SetCursorPosX(std::max(0.0f, (regionW - ImGui::CalcTextSize(lines[i]).x) * 0.5f));
        ColoredText(panel, pal.textFaint, lines[i]);
    }
    if (panel.frame) panel.frame->emptyState = true;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Missing-sources card

void DrawMissingSources(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryTabContext& ctx = panel.ctx;
    AppState& app = ctx.app;
    LibraryTabState& state = ctx.state;
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    char text[256];
    std::snprintf(text, sizeof(text), "%s  MISSING SOURCES (%d)", kUnlinkIcon, static_cast<int>(app.missingSources.size()));
    ColoredText(panel, pal.relink, text);
    ImGui::SameLine();
    bool relinkAll = SmallButton(panel, "Relink all##msRelinkAll");

    // The action of this frame, applied at the end of the block it happened in.
    bool apply = false;
    RelinkOutcome outcome;
    if (relinkAll) {
        // Tries all the references at once. The result is not applied here but at the end of the
        // first entry's block below, which is reached because the caller draws this card only for
        // a non-empty list.
        outcome.count = ResolveAllFileRefs(ctx.cache, &outcome.relinkedIds);
        apply = true;
    }
    for (size_t i = 0; i < app.missingSources.size(); ++i) {
        // A copy, since the calls below receive the app that owns the list and the entry is still
        // read after them.
        const MissingSource entry = app.missingSources[i];
        // The button labels repeat from entry to entry; the source's id on the ID stack keeps
        // their ImGui ids apart.
        ImGui::PushID(entry.id.c_str());
        ColoredText(panel, pal.text, entry.displayName.c_str());
        if (entry.libraryCount == 0) {
            std::snprintf(text, sizeof(text), "used by %d event%s", entry.eventCount, PluralS(entry.eventCount));
        } else {
            std::snprintf(text, sizeof(text), "used by %d event%s, %d palette%s", entry.eventCount,
                          PluralS(entry.eventCount), entry.libraryCount, PluralS(entry.libraryCount));
        }
        ColoredText(panel, pal.textFaint, text);
        ColoredText(panel, pal.textFaint, entry.lastPath.c_str());
        if (ImGui::IsItemHovered()) ShowTooltip("Last-known location");
        if (SmallButton(panel, "Locate...##msFile") && app.openFileHook != nullptr) {
            const std::string chosen = app.openFileHook("Locate Missing File", LocateFileExtension(entry.displayName));
            // True means the chosen file was accepted and the outcome names this one source. A
            // file with other content is offered below instead, under the entry whose id matches
            // pendingForceId.
            if (LocateMissingFile(app, state, ctx.cache, entry.id, chosen)) {
                outcome = RelinkOutcome{1, {entry.id}};
                apply = true;
            }
        }
        ImGui::SameLine();
        if (SmallButton(panel, "Locate folder...##msFolder") && app.pickFolderHook != nullptr) {
            const std::string folder = app.pickFolderHook();
            // The search is only started here. Its result is picked up by TakeFinishedFolderSearch
            // at the top of a later frame.
            if (!folder.empty()) StartMissingFolderSearch(app, state, ctx.cache, folder);
        }
        if (!state.pendingForceId.empty() && state.pendingForceId == entry.id) {
            ColoredText(panel, pal.relink, "Selected file has different content.");
            std::string relinked;
            if (SmallButton(panel, "Use anyway##msForce") && ForceLocatedFile(state, ctx.cache, relinked)) {
                outcome = RelinkOutcome{1, {relinked}};
                apply = true;
            }
            ImGui::SameLine();
            if (SmallButton(panel, "Cancel##msForceCancel")) {
                // Id and path describe one pending choice, so both are cleared together.
                state.pendingForceId.clear();
                state.pendingForcePath.clear();
            }
        }
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        // Popped before the outcome is applied, so the break below leaves the ID stack balanced.
        ImGui::PopID();
        if (apply) {
            ApplyRelinkOutcome(app, ctx.manager, ctx.project, ctx.cache, outcome, panel.now);
            break;  // the list changed; the remaining blocks wait for the next frame
        }
    }
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Scan card and queue

void DrawScanCard(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryManager& manager = panel.ctx.manager;
    const float fs = panel.fontSize;
    const float t = static_cast<float>(panel.now);
    ImGui::PushID("##scancard");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Same height as a queued folder and a library row, 2.6 times the font size, so the list keeps
    // one rhythm.
    const ImVec2 max(min.x + width, min.y + 2.6f * fs);
    dl->AddRectFilled(min, max, pal.cardBg, 4.0f);
    // The sine moves between -1 and 1, so the border's alpha swings from 40 to 75.
    const int32_t pulse = static_cast<int32_t>((0.5f + 0.5f * std::sin(2.5f * t)) * 35.0f + 40.0f);
    dl->AddRect(min, max, WithAlpha(pal.textDim, pulse), 4.0f, 0, 1.0f);
    const float midY = (min.y + max.y) * 0.5f;

    ImGui::SetCursorScreenPos(ImVec2(min.x + 6.0f, midY - (ImGui::GetFrameHeight() - 2.0f) * 0.5f));
    // A dead checkbox that only holds the place of the one in library rows. Its value is a local
    // that is never read back.
    ImGui::BeginDisabled();
    bool unticked = false;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 1.0f));
    ImGui::Checkbox("##scen", &unticked);
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
    float x = ImGui::GetItemRectMax().x + 8.0f;
    for (int b = 0; b < 5; ++b) {
        // Heights swing between 2 and 12 pixels on a fixed baseline, and the offset of 1.3 per bar
        // makes the movement travel along the row.
        const float h = 7.0f + 5.0f * std::sin(3.0f * t + 1.3f * static_cast<float>(b));
        const float bx = x + 6.0f * static_cast<float>(b);
        dl->AddRectFilled(ImVec2(bx, midY + 7.0f - h), ImVec2(bx + 4.0f, midY + 7.0f),
                          BandColor(0.25f * static_cast<float>(b), 0xB4));
    }
    // Past five bars at a pitch of 6, plus a gap of 6, to where the folder name starts.
    x += 6.0f * 5.0f + 6.0f;

    const float crossW = FlatIconWidth(kCrossIcon);
    // From here the card is laid out from the right edge inwards: cross, counts, progress bar. The
    // folder name gets what remains and is clipped to it.
    const float crossX = max.x - 6.0f - crossW;
    ImGui::SetCursorScreenPos(ImVec2(crossX, midY - ImGui::GetFontSize() * 0.5f - ImGui::GetStyle().FramePadding.y));
    char crossLabel[32];
    std::snprintf(crossLabel, sizeof(crossLabel), "%s##scancancel", kCrossIcon);
    // Cancelling clears the manager's atomic flag and nothing else. panel.scanning was read
    // earlier, so the card is still finished this frame.
    if (FlatIconButton(panel, crossLabel)) manager.scanning.store(0);

    char counts[48];
    std::snprintf(counts, sizeof(counts), "%u / %u", manager.doneCount.load(), manager.totalCount.load());
    const float countsW = ImGui::CalcTextSize(counts).x;
    const float countsX = crossX - 6.0f - countsW;
    dl->AddText(ImVec2(countsX, midY - fs * 0.5f), WithAlpha(pal.textFaint, 0x64), counts);
    Record(panel, counts);

    const float barRight = countsX - 8.0f;
    const float barLeft = barRight - 80.0f;
    // Clamped so the filled part cannot run past the 80 pixel track; 0.25 fills 20 pixels.
    const float progress = std::clamp(manager.progress.load(), 0.0f, 1.0f);
    dl->AddRectFilled(ImVec2(barLeft, midY - 1.5f), ImVec2(barRight, midY + 1.5f), WithAlpha(pal.controlBg, 0x78), 2.0f);
    if (progress > 0.0f) {
        dl->AddRectFilled(ImVec2(barLeft, midY - 1.5f), ImVec2(barLeft + 80.0f * progress, midY + 1.5f),
                          WithAlpha(pal.textDim, 0xC8), 2.0f);
    }
    ClippedText(ImVec2(x, midY - fs * 0.5f), barLeft - 8.0f, pal.textDim, manager.folderLabel);
    Record(panel, manager.folderLabel);

    // The widgets above moved the cursor about. Putting it under the card and adding a Dummy makes
    // the layout count the full card height and the gap after it.
    ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
    ImGui::Dummy(ImVec2(width, 0.25f * fs));
    ImGui::PopID();
    if (panel.frame) panel.frame->scanCard = true;
}

void DrawQueuedFolders(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryManager& manager = panel.ctx.manager;
    const float fs = panel.fontSize;
    for (size_t i = 0; i < manager.pendingRescanLabels.size(); ++i) {
        // Offset from the plain indexes that library rows push as their ids in the same window, so
        // a queued folder and a low-numbered row do not collide.
        ImGui::PushID(5000 + static_cast<int>(i));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const float width = ImGui::GetContentRegionAvail().x;
        const ImVec2 max(min.x + width, min.y + 2.6f * fs);
        const float midY = (min.y + max.y) * 0.5f;
        dl->AddRectFilled(min, max, pal.panelBg, 4.0f);
        dl->AddRect(min, max, WithAlpha(pal.textFaint, 0x1E), 4.0f, 0, 1.0f);
        ImGui::SetCursorScreenPos(ImVec2(min.x + 6.0f, midY - (ImGui::GetFrameHeight() - 2.0f) * 0.5f));
        ImGui::BeginDisabled();
        bool unticked = false;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 1.0f));
        ImGui::Checkbox("##qchk", &unticked);
        ImGui::PopStyleVar();
        ImGui::EndDisabled();
        float x = ImGui::GetItemRectMax().x + 8.0f;
        for (int b = 0; b < 5; ++b) {
            const float bx = x + 6.0f * static_cast<float>(b);
            // Still bars of 3 pixels, in contrast to the moving ones of a running scan.
            dl->AddRectFilled(ImVec2(bx, midY + 7.0f - 3.0f), ImVec2(bx + 4.0f, midY + 7.0f), WithAlpha(pal.textFaint, 0x32));
        }
        x += 36.0f;
        const float crossW = FlatIconWidth(kCrossIcon);
        const float crossX = max.x - 6.0f - crossW;
        ImGui::SetCursorScreenPos(ImVec2(crossX, midY - fs * 0.5f - ImGui::GetStyle().FramePadding.y));
        char crossLabel[32];
        std::snprintf(crossLabel, sizeof(crossLabel), "%s##qrm", kCrossIcon);
        // Only remembered here; the entry's label is still drawn below, so the erase has to wait.
        const bool remove = FlatIconButton(panel, crossLabel);
        const float queuedX = crossX - 6.0f - ImGui::CalcTextSize("queued").x;
        dl->AddText(ImVec2(queuedX, midY - fs * 0.5f), WithAlpha(pal.textFaint, 0x46), "queued");
        ClippedText(ImVec2(x, midY - fs * 0.5f), queuedX - 8.0f, WithAlpha(pal.textFaint, 0x78),
                    manager.pendingRescanLabels[i].c_str());
        Record(panel, manager.pendingRescanLabels[i].c_str());
        ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
        ImGui::Dummy(ImVec2(width, 0.25f * fs));
        ImGui::PopID();
        if (remove) {
            // Folders, labels and settings are parallel lists and must lose the same index. The
            // settings list may be shorter, hence its own check.
            manager.pendingRescans.erase(manager.pendingRescans.begin() + static_cast<std::ptrdiff_t>(i));
            manager.pendingRescanLabels.erase(manager.pendingRescanLabels.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < manager.pendingRescanSettings.size()) {
                manager.pendingRescanSettings.erase(manager.pendingRescanSettings.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // The later entries have moved down by one, so the loop stops and the next frame draws
            // the new list.
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Library rows and their menu

void RelinkLibraryFromMenu(Panel& panel, int32_t index) {
    LibraryTabContext& ctx = panel.ctx;
    if (ctx.app.pickFolderHook == nullptr) return;
    const LibraryIndex& library = ctx.manager.libraries[static_cast<size_t>(index)];
    // Copied before RelinkLibraryFolder receives the manager, because the old root is needed
    // afterwards to rebase the layers. Trailing slashes are stripped from both roots, so "/a/b/"
    // and "/a/b" give the same prefix.
    std::string oldRoot = library.folder;
    while (!oldRoot.empty() && oldRoot.back() == '/') oldRoot.pop_back();
    const std::string chosen = ctx.app.pickFolderHook();
    if (chosen.empty()) return;
    RelinkLibraryFolder(ctx.manager, index, chosen, panel.busy);
    std::string newRoot = chosen;
    while (!newRoot.empty() && newRoot.back() == '/') newRoot.pop_back();
    const RebaseRoots roots{oldRoot, newRoot};
    // Locked only now, after the folder picker has returned, so the mutex is not held while the
    // user is choosing.
    std::lock_guard<std::recursive_mutex> lock(ctx.project.mutex);
    for (LayerResult& layer : ctx.project.results) {
        // A layer can refer to three files, its own and the mid and high ones, and each has its
        // path checked against the new root.
        ProbeRebasedPath(roots, layer.filepath);
        ProbeRebasedPath(roots, layer.alloyMid.filepath);
        ProbeRebasedPath(roots, layer.alloyHigh.filepath);
    }
}

void DrawRowMenu(Panel& panel, int32_t index) {
    LibraryTabContext& ctx = panel.ctx;
    if (!ImGui::BeginPopup("##libctx")) return;
    // Keeps an armed removal alive: DrawLibraryPanel disarms it after a frame in which no row menu
    // was open.
    panel.anyMenuOpen = true;
    LibraryIndex& library = ctx.manager.libraries[static_cast<size_t>(index)];
    char label[160];
    std::snprintf(label, sizeof(label), "%s  In this project", library.enabled ? kToggleOnIcon : kToggleOffIcon);
    // Switches this library alone, whereas the checkbox in the row goes through
    // ApplyEnabledToSelection.
    if (MenuEntry(panel, label)) library.enabled = library.enabled ? 0 : 1;
    ImGui::Separator();
    std::snprintf(label, sizeof(label), "%s  Rename", kPenIcon);
    if (MenuEntry(panel, label)) {
        // Starts the rename by state alone: the index makes the row draw a text field in place of
        // the name, the buffer supplies its text and the flag requests keyboard focus.
        ctx.app.libraryRenameIndex = index;
        ctx.app.libraryRenameBuffer.Set(library.name);
        ctx.app.libraryRenameFocus = true;
    }
    // A rescan needs a folder that can be reached and no scan already running, and saved palettes
    // are left out.
    if (!library.savedPalette && !library.folderOffline && !panel.scanning) {
        std::snprintf(label, sizeof(label), "%s  Rescan", kRescanIcon);
        if (MenuEntry(panel, label) && ctx.startScan) ctx.startScan(library.folder, 0);
        std::snprintf(label, sizeof(label), "%s  Deep Rescan", kRescanIcon);
        // The second argument is the only difference from the plain rescan: 1 here, 0 there.
        if (MenuEntry(panel, label) && ctx.startScan) ctx.startScan(library.folder, 1);
    }
    if (library.folderOffline) {
        std::snprintf(label, sizeof(label), "%s  Relink\xE2\x80\xA6", kFolderIcon);
        if (MenuEntry(panel, label)) RelinkLibraryFromMenu(panel, index);
    }
    if (!library.savedPalette && !library.folder.empty() && ctx.app.showInExplorerHook) {
        std::snprintf(label, sizeof(label), "%s  Show in Folder", kFolderIcon);
        if (MenuEntry(panel, label)) ctx.app.showInExplorerHook(library.folder);
    }
    ImGui::Separator();
    std::snprintf(label, sizeof(label), "%s  Channel layout", kLayoutIcon);
    const bool layoutMenu = ImGui::BeginMenu(label);
    // Recorded before the submenu's entries are submitted, because they would replace the last
    // item and its rectangle.
    RecordItem(panel, label);
    if (layoutMenu) {
        for (int32_t layout = 0; layout < 4; ++layout) {
            if (MenuEntry(panel, ChannelInterpretationLabel(layout), library.paletteInterpret == layout)) {
                SetLibraryChannelLayout(ctx.manager, ctx.app.buildRequest, index, layout);
            }
        }
        ImGui::EndMenu();
    }
    std::snprintf(label, sizeof(label), "%s  Treat as separate files", kUnlinkIcon);
    if (MenuEntry(panel, label, library.mmDisableGrouping != 0)) ToggleLibrarySeparateFiles(ctx.manager, index);
    ImGui::Separator();
    // Removal takes two clicks. The first stores this row's index, and from the next frame the
    // entry asks for confirmation in its place.
    if (ctx.state.confirmRemoveIndex != index) {
        std::snprintf(label, sizeof(label), "%s  Remove", kTrashIcon);
        // The flag keeps the menu open after the first click, otherwise the confirmation would
        // never be seen.
        const bool arm = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
        RecordItem(panel, label);
        if (arm) ctx.state.confirmRemoveIndex = index;
    } else {
        std::snprintf(label, sizeof(label), "%s  Confirm remove?", kTrashIcon);
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.4f, 0.4f, 1.0f));
        const bool confirm = ImGui::Selectable(label);
        RecordItem(panel, label);
        if (confirm) {
            // Handed to the end of the list instead of removing here, while the caller is still
            // walking the libraries.
            panel.removeIndex = index;
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopStyleColor();
    }
    ImGui::EndPopup();
}

void DrawRenameField(Panel& panel, int32_t index, ImVec2 at, float width) {
    AppState& app = panel.ctx.app;
    ImGui::SetCursorScreenPos(at);
    // Repeats until the field reports itself active, since a focus request may take effect only on
    // a later frame. It also scrolls the row to the middle of the list.
    if (app.libraryRenameFocus) {
        ImGui::SetScrollHereY(0.5f);
        ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetNextItemWidth(width);
    const bool enter = ImGui::InputText("##libren", app.libraryRenameBuffer.data(), app.libraryRenameBuffer.capacity(),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    RecordItem(panel, "##libren");
    const bool active = ImGui::IsItemActive();
    if (active) app.libraryRenameFocus = false;
    // Commits on Enter or when the field has lost the focus. The pending flag is tested as well,
    // or the first frame, in which the field is not active yet, would end the rename before it
    // began.
    if (enter || (!active && !app.libraryRenameFocus)) {
        CommitLibraryRename(app, panel.ctx.state, panel.ctx.manager, panel.ctx.project, panel.ctx.recipes, index, panel.now);
    }
}

void DrawLibraryRow(Panel& panel, int32_t index, const std::vector<int32_t>& order) {
    const Palette& pal = GetPalette();
    LibraryTabContext& ctx = panel.ctx;
    AppState& app = ctx.app;
    const float fs = panel.fontSize;
    LibraryIndex& library = ctx.manager.libraries[static_cast<size_t>(index)];
    const bool offline = library.folderOffline != 0;
    // An offline library is drawn as inactive even if its enabled flag is set.
    const bool active = library.enabled != 0 && !offline;
    const int32_t alpha = active ? 0xFF : 0x8C;
    const bool selected = app.librarySelection.count(index) != 0;

    // Puts the row's index on the ID stack, so "##en", "##ctx" and the "##libctx" popup are
    // separate for each row. The popup must be opened, queried and drawn inside this scope.
    ImGui::PushID(index);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 max(min.x + width, min.y + 2.6f * fs);
    // Rows out of sight only take their room, unless their name is being edited or their menu is open.
    if (!ImGui::IsRectVisible(min, max) && app.libraryRenameIndex != index && !ImGui::IsPopupOpen("##libctx")) {
        // Takes the same 2.85 font sizes as a drawn row and its gap, so the scroll range does not
        // jump as rows come into view. Such a row is not added to the record.
        ImGui::Dummy(ImVec2(width, 2.6f * fs + 0.25f * fs));
        ImGui::PopID();
        return;
    }
    const float midY = (min.y + max.y) * 0.5f;
    dl->AddRectFilled(min, max, offline ? IM_COL32(40, 30, 22, 255) : pal.cardBg, 4.0f);
    if (selected) dl->AddRectFilled(min, max, IM_COL32(255, 255, 255, 0x12), 4.0f);

    LibraryPanelFrame::Row record;
    record.index = index;
    record.rect = ImRect(min, max);
    record.selected = selected;

    // Check box or the offline mark.
    const float boxSize = ImGui::GetFontSize() + 2.0f;
    ImGui::SetCursorScreenPos(ImVec2(min.x + 6.0f, midY - boxSize * 0.5f));
    if (!offline) {
        bool enabled = library.enabled != 0;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 1.0f));
        if (ImGui::Checkbox("##en", &enabled)) {
            // The new state is passed on with this row's index, so that the selection can follow
            // the click; the local bool is not kept.
            ApplyEnabledToSelection(app, ctx.manager.libraries, index, enabled ? 1 : 0);
        }
        ImGui::PopStyleVar();
        record.checkboxRect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        record.checkbox = true;
    } else {
        dl->AddText(ImVec2(min.x + 6.0f + boxSize * 0.35f, midY - fs * 0.5f), pal.warning, "!");
        record.offlineMark = true;
    }
    const float barsX = min.x + 6.0f + boxSize + 8.0f;

    // Band profile.
    const std::array<float, 5>& profile = CachedBandProfile(ctx.state, ctx.manager.libraries, index);
    for (size_t b = 0; b < 5; ++b) {
        const float h = LibraryBandBarHeight(profile[b]);
        const float bx = barsX + 5.5f * static_cast<float>(b);
        dl->AddRectFilled(ImVec2(bx, midY + 7.0f - h), ImVec2(bx + 4.0f, midY + 7.0f),
                          BandColor(0.25f * static_cast<float>(b), active ? 0xB4 : 0x50));
        record.barHeights[b] = h;
    }
    // Five bars at a pitch of 5.5, the last one 4 wide, then a gap of 8: the name starts 34 pixels
    // after the first bar.
    const float nameX = barsX + 5.5f * 4.0f + 4.0f + 8.0f;

    // Menu button, count, name, tag.
    const bool hovered = ImGui::IsMouseHoveringRect(min, max) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const bool menuOpen = ImGui::IsPopupOpen("##libctx");
    char menuLabel[32];
    std::snprintf(menuLabel, sizeof(menuLabel), "%s##ctx", kMenuIcon);
    const float menuW = FlatIconWidth(menuLabel);
    // Room for the menu button is kept even while it is hidden, so the file count does not jump
    // when the pointer enters the row.
    const float menuX = max.x - 4.0f - menuW;
    record.countText = LibraryFileCountText(static_cast<int64_t>(library.files.size()));
    const float countW = ImGui::CalcTextSize(record.countText.c_str()).x;
    const float countX = menuX - 6.0f - countW;
    const ImVec2 countMin(countX, midY - fs * 0.5f);
    dl->AddText(countMin, active ? pal.textFaint : WithAlpha(pal.textFaint, alpha), record.countText.c_str());
    Record(panel, record.countText.c_str());
    // The count is draw-list text and no item, so its rectangle is tested by hand. Any open popup
    // suppresses the tooltip.
    if (ImGui::IsMouseHoveringRect(countMin, ImVec2(countX + countW, countMin.y + fs)) &&
        !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) && !library.channelSummary.empty()) {
        ShowTooltip("Channel layouts\n%s", library.channelSummary.c_str());
    }

    const bool renaming = app.libraryRenameIndex == index;
    record.renaming = renaming;
    if (renaming) {
        // The field ends 8 pixels before the count but keeps at least 40 pixels, even if it then
        // overlaps.
        DrawRenameField(panel, index, ImVec2(nameX, midY - ImGui::GetFrameHeight() * 0.5f), std::max(40.0f, countX - 8.0f - nameX));
    } else {
        const uint32_t nameColor = offline ? pal.warning : active ? pal.text : WithAlpha(pal.textFaint, 0x8C);
        ClippedText(ImVec2(nameX, midY - fs * 0.5f), countX - 8.0f, nameColor, library.name.c_str());
        Record(panel, library.name.c_str());
        if (library.savedPalette) {
            const float tagX = nameX + ImGui::CalcTextSize(library.name.c_str()).x + 0.35f * fs;
            const float tagW = ImGui::CalcTextSize("PALETTE").x;
            // The tag is drawn whole or not at all, unlike the name, which is clipped.
            if (tagX + tagW < countX - 8.0f) {
                dl->AddText(ImVec2(tagX, midY - fs * 0.5f), WithAlpha(pal.paletteTag, active ? 200 : 105), "PALETTE");
                Record(panel, "PALETTE");
                record.paletteTag = true;
            }
        }
    }
    // The button stays visible while its menu is open, even after the pointer has moved off the
    // row into the popup.
    if (hovered || menuOpen) {
        ImGui::SetCursorScreenPos(ImVec2(menuX, midY - fs * 0.5f - ImGui::GetStyle().FramePadding.y));
        if (FlatIconButton(panel, menuLabel)) {
            // Opening a menu always starts with the plain Remove entry, also when another row had
            // been armed.
            ctx.state.confirmRemoveIndex = -1;
            ImGui::OpenPopup("##libctx");
        }
        record.menuButtonRect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    {
        PopupMenuStyle style;
        DrawRowMenu(panel, index);
    }

    // A click on the row itself (not on one of its widgets).
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsMouseHoveringRect(min, max) &&
        ImGui::IsWindowHovered() && !ImGui::IsAnyItemActive() && !ImGui::IsAnyItemHovered()) {
        const ImGuiIO& io = ImGui::GetIO();
        // Shift takes precedence over Ctrl. The range gets the display order because neighbouring
        // rows need not have neighbouring indexes.
        if (io.KeyShift) {
            SelectLibraryRange(app, index, order);
        } else if (io.KeyCtrl) {
            ToggleLibraryRow(app, index);
        } else {
            SelectLibraryRow(app, index);
        }
    }

    ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
    ImGui::Dummy(ImVec2(width, 0.25f * fs));
    ImGui::PopID();
    if (panel.frame) panel.frame->rows.push_back(record);
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Save-palette card

void DrawSaveCardHeader(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryTabContext& ctx = panel.ctx;
    ImGui::SetCursorPos(ImVec2(16.0f, 10.0f));
    ColoredText(panel, pal.textDim, "SAVE PALETTE");
    ImGui::SetCursorPos(ImVec2(16.0f, 30.0f));
    // Two equal buttons with 6 pixels between them: a content width of 300 gives 147 each.
    const float buttonW = (panel.contentWidth - 6.0f) * 0.5f;
    bool cancel = false;
    {
        SubtleButtonStyle style;
        cancel = Button(panel, "Cancel", ImVec2(buttonW, 0.0f));
    }
    ImGui::SameLine(0.0f, 6.0f);
    // Counted before the group checkboxes are drawn, so a tick changes this label on the next
    // frame. The bottom bar counts again after them.
    const int32_t n = CheckedGroupFileCount(ctx.state);
    char label[96];
    std::snprintf(label, sizeof(label), "%s  Save %d file%s", kSaveIcon, n, PluralS(n));
    bool save = false;
    {
        RoundedFrameStyle style;
        ImGui::BeginDisabled(n < 1);
        save = Button(panel, label, ImVec2(buttonW, 0.0f));
        ImGui::EndDisabled();
    }
    if (panel.frame) panel.frame->saveEnabled = n >= 1;
    if (cancel) {
        ctx.app.librarySaveCardOpen = false;
        // The gathered groups go with the card; the next save request gathers them afresh from the
        // project.
        ClearSaveGroups(ctx.state);
    } else if (save && n >= 1) {
        LibraryManager& manager = ctx.manager;
        // The lambda supplies the manager, so SaveCheckedGroups has to provide only the paths, the
        // project path and the name.
        SaveCheckedGroups(ctx.app, ctx.state, manager,
                          [&manager](const std::vector<std::string>& paths, const std::string& projectPath,
                                     const std::string& name) { return SavePalette(manager, paths, projectPath, name); },
                          panel.now);
    }
}

void DrawSaveGroups(Panel& panel) {
    LibraryTabState& state = panel.ctx.state;
    for (size_t g = 0; g < state.groupNames.size(); ++g) {
        // Group names may repeat, and the count is part of the label, so the pushed index keeps
        // the boxes distinct.
        ImGui::PushID(7000 + static_cast<int>(g));
        char label[256];
        std::snprintf(label, sizeof(label), "%s  \xE2\x80\x94  %d file%s", state.groupNames[g].c_str(), state.groupCounts[g],
                      PluralS(state.groupCounts[g]));
        // ImGui needs a pointer to a bool, so the value goes through a local and is stored back
        // only when the box changes.
        bool checked = state.groupChecked[g];
        if (ImGui::Checkbox(label, &checked)) state.groupChecked[g] = checked;
        RecordItem(panel, label);
        Record(panel, label);
        ImGui::PopID();
    }
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] The panel

void DrawBottomBar(Panel& panel) {
    const Palette& pal = GetPalette();
    LibraryTabContext& ctx = panel.ctx;
    ImGui::SetCursorPosX(16.0f);
    // While the card is open its Save and Cancel buttons sit in the header, so the bar shows only
    // the number of files selected.
    if (ctx.app.librarySaveCardOpen) {
        const int32_t n = CheckedGroupFileCount(ctx.state);
        char text[64];
        std::snprintf(text, sizeof(text), "%d file%s selected", n, PluralS(n));
        ColoredText(panel, pal.textFaint, text);
        return;
    }
    SubtleButtonStyle style;
    char label[64];
    std::snprintf(label, sizeof(label), "%s Add Folder##libscan", kFolderPlusIcon);
    ImGui::BeginDisabled(panel.scanning);
    // Raises a flag instead of opening the picker here. TakeAddFolderRequest opens it at the top
    // of the next frame, outside the bar's disabled and style scopes.
    if (Button(panel, label)) ctx.state.addFolderRequested = 1;
    ImGui::EndDisabled();
    if (!panel.scanning && ImGui::IsItemHovered()) ShowTooltip("Scan a folder to index your sounds");
    ImGui::SameLine();
    // Without layers in the project there is nothing to gather, so saving is disabled.
    const bool noLayers = !ctx.project.hasResults;
    std::snprintf(label, sizeof(label), "%s Save Palette##libsave", kPaletteIcon);
    ImGui::BeginDisabled(noLayers);
    if (Button(panel, label)) ctx.state.savePaletteRequested = 1;
    ImGui::EndDisabled();
    if (!noLayers && ImGui::IsItemHovered()) ShowTooltip("Save selection as a palette");
    if (panel.frame) panel.frame->saveEnabled = !noLayers;
}

}  // namespace

const LibraryPanelFrame::Row* LibraryPanelFrame::FindRow(int32_t index) const {
    for (const Row& row : rows) {
        // The pointer leads into the rows vector and is valid only until the record is refilled.
        // Rows skipped as out of sight are not found.
        if (row.index == index) return &row;
    }
    return nullptr;
}

const ImRect* LibraryPanelFrame::Item(const std::string& label) const {
    // Searched backwards because labels repeat, such as the menu button of each hovered or open
    // row; the item drawn last is returned.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->first == label) return &it->second;
    }
    return nullptr;
}

bool LibraryPanelFrame::HasText(const std::string& text) const {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void DrawLibraryPanel(LibraryTabContext& ctx, ImVec2 position, ImVec2 size, LibraryPanelFrame* frame) {
    // Leaves before the record is reset, so a panel without area keeps the previous frame's
    // record.
    if (size.x <= 0.0f || size.y <= 0.0f) return;
    const Palette& pal = GetPalette();
    AppState& app = ctx.app;
    LibraryManager& manager = ctx.manager;
    // Starts from an empty record, as the helpers only append to it.
    if (frame) *frame = LibraryPanelFrame{};
    Panel panel{ctx, frame};
    panel.now = ImGui::GetTime();
    // One read of the atomic for the whole frame; a job that starts or ends meanwhile is noticed
    // on the next one.
    panel.busy = app.busyJob.busy.load() ? 1 : 0;

    // A finished folder search is applied here, once the job's slot is free.
    TakeFinishedFolderSearch(app, ctx.state, manager, ctx.project, ctx.cache, panel.now);

    // 1. The panel region and its background.
    ImGui::SetCursorPos(position);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    const bool open = ImGui::BeginChild("##library_panel", size, false,
                                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                            ImGuiWindowFlags_NoBackground);
    // The padding matters only to BeginChild, so it is popped at once, before the early return,
    // and does not reach the windows inside.
    ImGui::PopStyleVar();
    if (!open) {
        ImGui::EndChild();
        return;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    dl->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), pal.panelBg);

    // 2. Drop highlight.
    if ((app.dragHasFolder || app.paletteDropZoneHovered) && !app.librarySaveCardOpen) {
        dl->AddRect(ImVec2(origin.x + 3.0f, origin.y + 3.0f), ImVec2(origin.x + size.x - 3.0f, origin.y + size.y - 3.0f),
                    WithAlpha(pal.accentBright, 0xB4), 6.0f, 0, 2.0f);
    }

    // 3. Content width, small font, a rename row that no longer exists.
    const bool pushedFont = app.fontSmall != nullptr;
    if (pushedFont) ImGui::PushFont(app.fontSmall);
    // Read after the small font is pushed, since rows, cards and gaps are sized from it.
    panel.fontSize = ImGui::GetFontSize();
    panel.contentWidth = size.x - 32.0f;
    const float W = panel.contentWidth;
    // Libraries may have been removed since the rename began. A stale index would keep the rename
    // state alive for a row that is not drawn.
    if (app.libraryRenameIndex >= static_cast<int32_t>(manager.libraries.size())) app.libraryRenameIndex = -1;

    // 4. Title, requests and status lines, or the save card's header.
    if (!app.librarySaveCardOpen) {
        ImGui::SetCursorPos(ImVec2(16.0f, 10.0f));
        ColoredText(panel, pal.textDim, "LIBRARY");
        ImGui::SetCursorPos(ImVec2(16.0f, 30.0f));
        // The requests are taken only while the card is closed, and before the scanning flag is
        // read, so a scan they start shows in this frame.
        TakeDroppedFolders(app, manager, ctx.startScan);
        TakeAddFolderRequest(panel);
        TakeSavePaletteRequest(panel);
    }
    panel.scanning = manager.scanning.load() != 0;
    UpdateCoverage(ctx.state, manager.libraries);
    if (!app.librarySaveCardOpen) {
        DrawStatusLines(panel);
    } else {
        DrawSaveCardHeader(panel);
    }
    // Read again because the header's buttons may have just closed the card; from here on one
    // value decides the layout.
    const bool cardOpen = app.librarySaveCardOpen;

    // 5. Spacing and the coverage column.
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    const float listTop = ImGui::GetCursorPosY();
    const float bottomBarH = ImGui::GetFrameHeight() + 0.6f * panel.fontSize;
    // What is left between the list's top and the bar, never less than 1, as a zero height would
    // make the child fill the rest.
    const float listHeight = std::max(1.0f, size.y - listTop - bottomBarH - 8.0f);
    // Coverage column of 22 percent but at least 80 pixels: a width of 400 gives 88, a gap of 8
    // and a list of 304; a width of 300 gives 80, 6 and 214.
    const float Wc = std::max(80.0f, 0.22f * W);
    const float G = std::max(4.0f, 0.02f * W);
    if (!cardOpen) DrawCoverageColumn(panel, ImVec2(origin.x + 16.0f, origin.y + listTop), Wc, listHeight);

    // 6.-7. The list region.
    ImGui::SetCursorPos(ImVec2(cardOpen ? 16.0f : 16.0f + Wc + G, listTop));
    const float listWidth = cardOpen ? W : W - Wc - G;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    if (ImGui::BeginChild("##libscroll", ImVec2(std::max(1.0f, listWidth), listHeight), false, ImGuiWindowFlags_NoBackground)) {
        // Popped first thing in both branches, so the padding is balanced whether or not the child
        // is visible.
        ImGui::PopStyleVar();
        if (!cardOpen) {
            if (!app.missingSources.empty()) DrawMissingSources(panel);
            // The empty state needs all three to be absent; a running scan or a missing source
            // puts content in the list by itself.
            if (manager.libraries.empty() && !panel.scanning && app.missingSources.empty()) {
                DrawEmptyState(panel);
            } else {
                if (panel.scanning) DrawScanCard(panel);
                DrawQueuedFolders(panel);
                const std::vector<int32_t> order = SortedLibraryOrder(manager.libraries);
                for (const int32_t index : order) {
                    // The order was taken before the loop, so an index in it can be past the end
                    // once a row's menu has shortened the list.
                    if (static_cast<size_t>(index) >= manager.libraries.size()) break;  // a menu changed the list
                    DrawLibraryRow(panel, index, order);
                }
                // Closing the menu without confirming disarms the removal, so reopening it asks
                // again.
                if (!panel.anyMenuOpen) ctx.state.confirmRemoveIndex = -1;
                // The rows are done, so the list may shrink now. The chosen index lasts only this
                // frame, so a removal confirmed during a busy job is not carried over.
                if (panel.removeIndex >= 0 && panel.busy == 0) {
                    std::string why;
                    // The preferences are saved only after a successful removal; a refusal shows
                    // its reason as a status text if it gave one.
                    if (ApplyLibraryRemoval(app, manager, panel.removeIndex, panel.busy, &why)) {
                        SavePrefs();
                    } else if (!why.empty()) {
                        SetLibraryStatus(ctx.state, why, panel.now);
                    }
                }
            }
        } else {
            DrawSaveGroups(panel);
        }
    } else {
        ImGui::PopStyleVar();
    }
    ImGui::EndChild();

    // 8. Separator line and the bottom bar.
    const float lineY = origin.y + listTop + listHeight + 3.0f;
    // Drawn through the outer child's draw list, fetched before the list region began, so the
    // list's scrolling and clipping do not affect it.
    dl->AddLine(ImVec2(origin.x + 16.0f, lineY), ImVec2(origin.x + 16.0f + W, lineY), WithAlpha(pal.textFaint, 0x1E), 1.0f);
    ImGui::SetCursorPos(ImVec2(16.0f, listTop + listHeight + 0.3f * panel.fontSize + 3.0f));
    DrawBottomBar(panel);

    // 9.
    if (pushedFont) ImGui::PopFont();
    ImGui::EndChild();
}

namespace {
// Borrowed, not owned, and null by default, which turns recording off.
LibraryPanelFrame* gRecordedFrame = nullptr;
}  // namespace

// The record must outlive its use here, as each drawn frame writes to it until another pointer or
// null is set.
void RecordLibraryTabFrames(LibraryPanelFrame* frame) { gRecordedFrame = frame; }

void DrawLibraryTab(ImDrawList* /*draw*/, const UILayout& layout) {
    LibraryManager& manager = GetLibraryManager();
    // Filled by position, so the order must follow the fields of LibraryTabContext. It is rebuilt
    // for each frame, and what has to last sits in the objects it refers to.
    LibraryTabContext context{GetAppState(), manager, GetProject(), GetLibraryTabState(), GetFileIdentityCache(),
                              RecipeList(), DefaultScanStarter(manager)};
    // The region right of the video and below the title bar, as high as the video. With no width
    // left, DrawLibraryPanel returns at once.
    DrawLibraryPanel(context, ImVec2(layout.videoWidth, layout.titleBarHeight),
                     ImVec2(layout.displayWidth - layout.videoWidth, layout.videoHeight), gRecordedFrame);
}
