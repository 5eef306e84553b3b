/*
 * Draws the Trace side panel once per frame and turns its clicks into changes of the shared app
 * state. DrawTraceTab first lets pending reads and requests run, then counts the suggestions,
 * picks one of four views from those counts and draws it. The views hold only layout and click
 * handling; what a click means is decided by the functions of TraceTabState. While drawing, the
 * controls leave their rectangles in gFrame, which is emptied at the start of the next
 * DrawTraceTab. Choosing a video loads nothing here: it only leaves a path in the app state.
 */
#include "ui/panels/TraceTab.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "audio/SoundFileReader.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "picture/VideoDialog.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"
#include "ui/panels/TraceImportState.h"
#include "ui/panels/TraceTabState.h"
#include "ui/timeline/EventLaneState.h"

namespace {

constexpr const char* kReadingIcon = "\xEF\x85\x80";  // U+F140
constexpr const char* kRecipeIcon = "\xEF\x9A\x82";   // U+F682
constexpr const char* kPlayIcon = "\xEF\x81\x8B";     // U+F04B
constexpr const char* kStopIcon = "\xEF\x81\x8D";     // U+F04D

// The one record of the latest frame. DrawTraceTab replaces it whole before drawing, so entries of
// an earlier view never mix with those of the current one.
TraceTabFrame gFrame;

// Records the last item under `id`.
void Record(const char* id) { gFrame.items.push_back({id, {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}}); }

// The palette stores packed 32-bit colours, which draw lists take directly; ImGui's text and style
// calls used here want four floats.
ImVec4 Colour(uint32_t rgba) { return ImGui::ColorConvertU32ToFloat4(rgba); }

// Text centred on the panel's width at the cursor's line.
void CentredText(const char* text, uint32_t colour) {
    const float width = ImGui::GetWindowWidth();
    // Text wider than the panel would give a negative position, so it starts at the left edge
    // instead. With a 300 pixel panel and 100 pixel text the cursor goes to 100.
    ImGui::SetCursorPosX(std::max(0.0f, (width - ImGui::CalcTextSize(text).x) * 0.5f));
    // The text goes through "%s" because it may hold a percent sign itself, as the progress line
    // does, which would otherwise be read as a format.
    ImGui::TextColored(Colour(colour), "%s", text);
}

// The reading view: the glyph and the line, the progress bar and its percentage.
void DrawReadingView(const AppState& app) {
    const Palette& pal = GetPalette();
    const float panelWidth = ImGui::GetWindowWidth();
    // Loaded once, so the bar and the percentage below it agree even if the job moves on during
    // the frame. The clamp keeps the fill inside its track.
    const float progress = std::clamp(app.busyJob.progress.load(), 0.0f, 1.0f);
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.3f)));
    CentredText(kReadingIcon, pal.textDim);
    CentredText("Reading light and motion\xE2\x80\xA6", pal.text);
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    // A 300 pixel panel gives a 180 pixel bar; from about 367 pixels up the bar stays at 220.
    const float barWidth = std::min(220.0f, 0.6f * panelWidth);
    const float barHeight = 4.0f;
    ImGui::SetCursorPosX((panelWidth - barWidth) * 0.5f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + barWidth, at.y + barHeight), pal.controlBg, 2.0f);
    const float fill = barWidth * progress;
    // A fill of half a pixel or less is left out, so a read that has just begun shows the bare
    // track.
    if (fill > 0.5f) draw->AddRectFilled(at, ImVec2(at.x + fill, at.y + barHeight), pal.accent, 2.0f);
    // Shapes added to the draw list do not move the layout cursor, so this empty item reserves the
    // bar's room; without it the percentage would be drawn over the bar.
    ImGui::Dummy(ImVec2(barWidth, barHeight));
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    char percent[16];
    // Adding 0.5 before the cast rounds to the nearest whole percent: 0.456 becomes 46.1 and shows
    // as 46%.
    std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(progress * 100.0f + 0.5f));
    CentredText(percent, pal.textDim);
}

// A chosen video becomes the pending video, which the shell loads; the tab then reads it by itself.
void ChooseVideo(AppState& app) {
    const std::string path = OpenVideoFileDialog();
    // An empty path leaves any path already pending as it was.
    if (!path.empty()) app.pendingVideoPath = path;
}

void ImportSessionText(AppState& app, Project& project) {
    // The timeline is extended only when the import reports more than zero, so an import that
    // brings nothing leaves the timeline's length and view alone.
    if (ChooseAndImportSessionText(app, project) > 0) ExtendTimelineForTrace(app, project, app.traceResult);
}

// A text link: dimmed lead-in, then the link in the accent colour with a hand cursor. True when clicked.
bool LeadInLink(const char* leadIn, const char* link, const char* id) {
    const Palette& pal = GetPalette();
    // Both parts are measured together so the pair is centred as one line; the SameLine below uses
    // zero spacing to match this sum.
    const float width = ImGui::CalcTextSize(leadIn).x + ImGui::CalcTextSize(link).x;
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - width) * 0.5f));
    ImGui::TextColored(Colour(pal.textDim), "%s", leadIn);
    ImGui::SameLine(0.0f, 0.0f);
    // Each link's button carries the same "##link" label, so the pushed id is what tells one link
    // from another.
    ImGui::PushID(id);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##link", ImGui::CalcTextSize(link));
    // Must come straight after the button, since Record takes the rectangle of the last item. The
    // hover test below reads that same item.
    Record(id);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    // Drawn after the button because the colour depends on its hover state, at the position saved
    // before the button moved the cursor.
    ImGui::GetWindowDrawList()->AddText(at, hovered ? pal.accentBright : pal.accent, link);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

// Centres a button of a given width and records it under `id`. The zero height lets ImGui use its
// normal frame height, and the rounded style lasts until the function returns.
bool CentredButton(const char* label, float width, const char* id) {
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - width) * 0.5f));
    RoundedFrameStyle frame;
    const bool clicked = ImGui::Button(label, ImVec2(width, 0.0f));
    Record(id);
    return clicked;
}

// View 1: nothing read yet.
void DrawNothingReadView(AppState& app, Project& project) {
    const Palette& pal = GetPalette();
    const float panelWidth = ImGui::GetWindowWidth();
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.25f)));
    CentredText("Read the picture.", pal.text);
    CentredText("Trace measures light and motion", pal.textDim);
    CentredText("to mark where sound might go.", pal.textDim);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    // The width follows the panel up to a limit: 300 pixels of panel give a 195 pixel button, and
    // from about 370 pixels it stays at 240.
    if (CentredButton("  Read the Picture", std::min(240.0f, 0.65f * panelWidth), "readPicture")) ChooseVideo(app);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (LeadInLink("or  ", "import markers from Pro Tools", "importLink")) ImportSessionText(app, project);
}

// View 3: the read found nothing.
void DrawNothingFoundView(AppState& app) {
    const Palette& pal = GetPalette();
    const float panelWidth = ImGui::GetWindowWidth();
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.25f)));
    CentredText("No clear events found.", pal.text);
    CentredText("The picture may be too still.", pal.textDim);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    if (CentredButton("  Read Another One", std::min(220.0f, 0.6f * panelWidth), "readAnother")) ChooseVideo(app);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    // Only switches the side panel to the events tab; the read result stays, so coming back shows
    // this view again.
    if (LeadInLink("or  ", "add events manually", "manualLink")) app.sidePanelTab = kTabEvents;
}

// Draws the two pills side by side and then carries out what was clicked. Both are drawn before
// either click is handled, so they show the same state within one frame.
void DrawSourcePills(AppState& app, Project& project, bool videoLoaded) {
    const Palette& pal = GetPalette();
    const float height = ImGui::GetFrameHeight();
    const float gap = 8.0f;
    // The pills share the row equally: 308 pixels less the 8 pixel gap gives 150 each. Below 60
    // pixels they stop shrinking and may run past the row.
    const float width = std::max(60.0f, (ImGui::GetContentRegionAvail().x - gap) * 0.5f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();

    const TracePill picture = PicturePillState(app, videoLoaded);
    bool clearPicture = false;
    const bool pictureClicked = DrawPill(draw, at, width, height, picture.active, "Picture", "##srcPic", pal.accent,
                                         picture.tooltip, picture.check, picture.clearable, &clearPicture,
                                         "Clear the picture read");
    const TracePill markers = MarkersPillState(app);
    bool clearMarkers = false;
    const bool markersClicked =
        DrawPill(draw, ImVec2(at.x + width + gap, at.y), width, height, markers.active, "Markers", "##srcMk",
                 pal.paletteTag, markers.tooltip, markers.check, markers.clearable, &clearMarkers,
                 "Clear imported markers");
    // These rectangles are built from the layout numbers rather than read from the last item, so
    // they must follow the positions passed to DrawPill.
    gFrame.items.push_back({"##srcPic", {at, ImVec2(at.x + width, at.y + height)}});
    gFrame.items.push_back({"##srcMk", {ImVec2(at.x + width + gap, at.y), ImVec2(at.x + 2.0f * width + gap, at.y + height)}});
    // Returns to the row's start and reserves both pills as one item, so the next line begins
    // below them wherever DrawPill left the cursor.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(2.0f * width + gap, height));

    // The clear cross comes before the pill it sits on: when both report a click, only the
    // clearing happens and the filter is not toggled as well.
    if (clearPicture) {
        ClearPictureSuggestions(app);
    } else if (pictureClicked && ClickPicturePill(app, videoLoaded) == kPillOpenVideo) {
        ChooseVideo(app);
    }
    if (clearMarkers) {
        ClearMarkerSuggestions(app, project);
    } else if (markersClicked && ClickMarkersPill(app) == kPillImportMarkers) {
        ImportSessionText(app, project);
    }
}

// Draws the recipe list and applies a choice at once through ChooseTraceRecipe. It has to run
// before DrawPreviewButton in a frame, because it also repairs a selection that no longer fits the
// list.
void DrawRecipeCombo(AppState& app) {
    const std::vector<EventPreset>& recipes = RecipeList();
    TraceTabRecipe& recipe = GetTraceTabRecipe();
    // The selection is a plain index kept across frames, so a list that has become shorter could
    // leave it past the end.
    if (recipe.selected >= static_cast<int32_t>(recipes.size())) recipe.selected = -1;
    char preview[96];
    if (recipe.selected >= 0) {
        // A name too long for the buffer is cut in this preview text only; the rows below use the
        // full name.
        std::snprintf(preview, sizeof preview, "%s %s", kRecipeIcon,
                      recipes[static_cast<size_t>(recipe.selected)].name.c_str());
    } else {
        std::snprintf(preview, sizeof preview, "%s Choose a recipe\xE2\x80\xA6", kRecipeIcon);
    }
    const float button = ImGui::GetFrameHeight();
    // Leaves room for the square preview button and the 6 pixel gap before it: 308 pixels with a
    // frame height of 24 leave 278 for the combo.
    ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - button - 6.0f));
    PanelStyle style;
    const bool open = ImGui::BeginCombo("##traceRecipe", preview);
    Record("##traceRecipe");
    if (open) {
        if (ImGui::Selectable("(none)", recipe.selected < 0)) ChooseTraceRecipe(app, -1);
        for (size_t i = 0; i < recipes.size(); ++i) {
            // Keeps the icon lookup inside the known kinds even when a preset carries a shape
            // outside them.
            const int32_t shape = std::clamp(recipes[i].shape, 0, kKindCount - 1);
            if (MenuRowItem(EventKindIcon(shape), recipes[i].name.c_str(), recipe.selected == static_cast<int32_t>(i),
                            static_cast<int32_t>(i))) {
                ChooseTraceRecipe(app, static_cast<int32_t>(i));
            }
        }
        // ImGui wants EndCombo only when BeginCombo returned true.
        ImGui::EndCombo();
    }
}

// Draws the square play or stop button beside the combo. It stays in place when there is nothing
// to play, with a dimmed glyph, a tooltip giving the reason and clicks ignored.
void DrawPreviewButton() {
    const Palette& pal = GetPalette();
    const std::vector<EventPreset>& recipes = RecipeList();
    const int32_t selected = GetTraceTabRecipe().selected;
    // Only the lower bound is tested here; the upper one holds because DrawRecipeCombo has just
    // reset an index past the end.
    const EventPreset* recipe = selected >= 0 ? &recipes[static_cast<size_t>(selected)] : nullptr;
    const bool available = recipe && RecipePreviewExists(*recipe);
    AudioEngine& engine = GetAudioEngine();
    // Sampled before the click is handled, so a click changes the glyph from the next frame on.
    const bool playing = TracePreviewPlaying(engine);
    const float size = ImGui::GetFrameHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::Button("##pv", ImVec2(size, size));
    Record("##pv");
    // The glyph is drawn over the button, so its identifier stays the same whichever glyph shows.
    const char* glyph = playing ? kStopIcon : kPlayIcon;
    const ImVec2 glyphSize = ImGui::CalcTextSize(glyph);
    // Half the leftover space goes on each side: a 14 pixel glyph in a 24 pixel button is drawn 5
    // pixels in.
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + (size - glyphSize.x) * 0.5f, at.y + (size - glyphSize.y) * 0.5f),
                                        available ? pal.accent : WithAlpha(pal.textDim, 0x60), glyph);
    if (ImGui::IsItemHovered()) {
        if (available) ShowTooltip("%s", playing ? "Stop preview" : "Preview recipe");
        else if (!recipe) ShowTooltip("Choose a recipe first");
        else ShowTooltip("No preview baked for this recipe");
    }
    // `available` implies that the recipe pointer is not null, so it must be tested before the
    // dereference.
    if (clicked && available && !ToggleRecipePreview(engine, *recipe)) {
        // A preview that cannot be read plays nothing: the click says why.
        const std::string status = SoundFileReadStatus();
        // Some failures leave no status text, such as a file that is not mono; then no toast
        // appears.
        if (!status.empty()) GetAppState().ShowToast(status, 4.0f, ToastKind::Error);
    }
}

// View 4: the suggestions.
void DrawSuggestionsView(AppState& app, Project& project, const VideoPlayer& player) {
    const Palette& pal = GetPalette();
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    // The pills come before the count because a click on them can change the filter or clear a
    // source. Counting afterwards makes the line, the label and the button agree with that click
    // in the same frame.
    DrawSourcePills(app, project, player.loaded);
    const TraceSuggestionCounts now = CountTraceSuggestions(app);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    // The font may be missing, so the push and the pop test the same pointer to stay paired.
    if (app.fontLarge) ImGui::PushFont(app.fontLarge);
    ImGui::TextColored(Colour(pal.accent), "%s", TraceCountLine(app, now).c_str());
    if (app.fontLarge) ImGui::PopFont();
    ImGui::TextColored(Colour(pal.textDim), "%s", TraceCountNote(app));
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    ImGui::TextColored(Colour(pal.text), "What should these sound like?");
    DrawRecipeCombo(app);
    ImGui::SameLine(0.0f, 6.0f);
    DrawPreviewButton();
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    char label[64];
    std::snprintf(label, sizeof label, "   Import  %d  Events", now.accepted);
    const bool enabled = now.accepted >= 1;
    ImGui::BeginDisabled(!enabled);
    bool clicked = false;
    {
        AccentButtonStyle accent;
        // The inner braces end the accent style right after the button, before EndDisabled closes
        // the disabled block around it.
        clicked = ImGui::Button(label, ImVec2(ImGui::GetContentRegionAvail().x, ImGui::GetFrameHeight() * 1.25f));
        Record("import");
    }
    gFrame.importLabel = label;
    gFrame.importEnabled = enabled;
    ImGui::EndDisabled();
    // Without a loaded video there is no start offset to apply, so 0 is passed; markers can be
    // imported without any picture.
    if (clicked && enabled) ImportTraceSuggestions(app, project, player.loaded ? player.startOffset : 0.0f);
}

}  // namespace

// Searches from the newest entry back, so an identifier recorded twice gives the later rectangle.
// The pointer leads into `items` and goes stale when the frame is replaced or grows.
const TraceTabFrame::Rect* TraceTabFrame::Item(const std::string& id) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->first == id) return &it->second;
    }
    return nullptr;
}

// Returns the live record, not a copy: its contents change with the next DrawTraceTab, so values
// needed longer must be copied.
const TraceTabFrame& LastTraceTabFrame() { return gFrame; }

void DrawTraceTab(ImDrawList* draw, const UILayout& layout) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    const VideoPlayer& player = GetVideoPlayer();
    // Emptied before anything can return early, so a panel without area leaves view 0 and no
    // controls.
    gFrame = TraceTabFrame{};
    // Reads and requests are served before the size test below, so they go on even when the panel
    // has no room to show.
    RunTraceTabReadStart(app, player, project);
    RunTraceTabRequests(app, project, player.loaded ? player.startOffset : 0.0f);

    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    // The panel takes what the video area leaves: a 1600 pixel display with 1200 pixels of video
    // gives 400. This can reach zero or less, which the test below catches.
    const ImVec2 size(layout.displayWidth - layout.videoWidth, layout.videoHeight);
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + size.y),
                        pal.panelBg);
    if (size.x <= 0.0f || size.y <= 0.0f) return;

    // This position is relative to the window, while the fill above used screen coordinates with
    // the window's origin added.
    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Colour(pal.panelBg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f, 12.0f));
    // ImGui ignores window padding in a borderless child unless AlwaysUseWindowPadding is set, so
    // the padding pushed above depends on that flag.
    if (ImGui::BeginChild("##analysis_panel", size, false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        if (app.fontHeading) ImGui::PushFont(app.fontHeading);
        ImGui::TextColored(Colour(pal.text), "TRACE");
        if (app.fontHeading) ImGui::PopFont();
        // This count only picks the view; DrawSuggestionsView counts again after its pills have
        // handled their clicks.
        const TraceSuggestionCounts counts = CountTraceSuggestions(app);
        const TraceTabView view = ChooseTraceTabView(app, counts);
        gFrame.view = view;
        switch (view) {
            case kTraceViewNothingRead: DrawNothingReadView(app, project); break;
            case kTraceViewReading: DrawReadingView(app); break;
            case kTraceViewNothingFound: DrawNothingFoundView(app); break;
            case kTraceViewSuggestions: DrawSuggestionsView(app, project, player); break;
        }
    }
    // EndChild is due whatever BeginChild returned, and the two pops match the two pushes above,
    // so no return may be added in between.
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}
