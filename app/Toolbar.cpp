// The transport strip below the video row: the shape buttons, the Clip/Bed and preset buttons on the
// left, the transport with the timecode in the middle, the monitor mute, gain fader and meter, the
// unlock-all button and Build on the right. What the buttons do is in TransportRules and Commands.

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/MainSections.h"
#include "app/ToolbarHitRects.h"
#include "app/MainWindowLayout.h"
#include "app/SectionRules.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/TransportRules.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/EventOps.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetLists.h"
#include "presets/PresetRecords.h"
#include "presets/PresetPlacing.h"
#include "ui/timeline/TimecodeState.h"
#include "app/Fonts.h"

namespace {

// Process-wide values of the strip.
float gShapeFraction = 1.0f;   // label fraction u of the shape buttons
// Kept between frames because the smoothing in DrawMonitor continues from the last value.
// MeterLevelClass receives it together with each channel's level.
float gLimiterReading = 0.0f;  // smoothed limiter gain reduction
// Strength of the halo around the Build button, from 0 (none) to 1 (full). It carries over between
// frames so that the halo fades instead of switching.
float gBuildGlow = 0.0f;
bool gFaderChanged = false;    // the held fader changed the gain
bool gPresetDeleteMode = false;  // the preset popup deletes instead of placing
std::string gPresetForGoodPath;  // the preset file that has no trash: its row asks to delete it for good

// Four names are enough: the strip has shape buttons for kinds 0 to 3, while Clip and Bed are
// placed from a popup.
constexpr const char* kKindNames[4] = {"Spot", "Bloom", "Contour", "Fill"};
// Icons of the seven kinds: Spot, Bloom, Contour, Fill, Scatter, Clip, Bed.
constexpr const char* kKindIcons[7] = {"\xEF\x94\xA5", "\xEE\x94\xAD", "\xEF\x9E\xAD", "\xEF\x9D\xB3",
                                       "\xEF\x94\xA5", "\xEF\x91\xB8", "\xEF\x80\xB9"};
constexpr const char* kIconPlay = "\xEF\x85\x84";      // U+F144
constexpr const char* kIconPause = "\xEF\x8A\x8B";     // U+F28B
constexpr const char* kIconStop = "\xEF\x8A\x8D";      // U+F28D
constexpr const char* kIconBack = "\xEF\x81\x88";      // U+F048
constexpr const char* kIconForward = "\xEF\x81\x91";   // U+F051
constexpr const char* kIconSpeaker = "\xEF\x80\xA8";   // U+F028
constexpr const char* kIconMuted = "\xEF\x9A\xA9";     // U+F6A9
constexpr const char* kIconDelete = "\xEF\x80\x8D";    // U+F00D

// The greys of the strip's text and glyphs. The dark flag is kept with them because DrawMonitor
// also picks the fader's and the meter's colours by it.
struct StripColours {
    bool dark = false;
    uint32_t light = 0;
    uint32_t mid = 0;
    uint32_t dim = 0;
};

StripColours ColoursOf(const Palette& pal) {
    StripColours c;
    // Bits 8-15 are the green channel, taken as a cheap measure of brightness. A background of
    // 0x73716EFF has green 0x71 = 113, below 128, and counts as dark.
    c.dark = ((pal.transportBg >> 8) & 0xFFu) < 128u;
    if (c.dark) {
        // These literals are already in packed order, alpha first and red last: 0xFF9B9191 has
        // blue 9B and green and red 91. They must not go through Rgba.
        c.light = 0xFFD2D2D2u;
        c.mid = 0xFF9B9191u;
        c.dim = 0xFF695F5Fu;
    } else {
        c.light = pal.text;
        c.mid = pal.textDim;
        c.dim = pal.textFaint;
    }
    return c;
}

// Falls back to the font in use when an app font is null, so callers can measure and draw without
// checking. It needs a current ImGui frame.
ImFont* FontOr(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Replaces the colour's alpha instead of multiplying it; alpha runs from 0 to 1 here, unlike the
// 0..255 of WithAlpha.
ImVec4 WithAlphaF(uint32_t colour, float alpha) {
    ImVec4 v = ImGui::ColorConvertU32ToFloat4(colour);
    v.w = alpha;
    return v;
}

// A glyph centred on the last item, on `draw`.
void GlyphOnItem(ImDrawList* draw, ImFont* font, const char* glyph, uint32_t colour) {
    // Reads the rectangle of the item submitted last, in screen coordinates, so nothing may be
    // submitted between the button and this call.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ImVec2 size = font->CalcTextSizeA(FontPointSize(font), FLT_MAX, 0.0f, glyph);
    // Rounding puts the glyph on whole pixels, which keeps it sharp: an item from 10 to 36 and a
    // glyph 15 wide give 15.5, drawn at 16.
    draw->AddText(font, FontPointSize(font), ImVec2(std::round((min.x + max.x - size.x) * 0.5f), std::round((min.y + max.y - size.y) * 0.5f)),
                  colour, glyph);
}

// A transport button: an invisible button with a glyph; acts on the press of the left button.
bool TransportButton(ImDrawList* draw, const char* id, ImVec2 pos, float size, ImFont* font, const char* glyph,
                     uint32_t normal, uint32_t hoveredColour) {
    ImGui::SetCursorPos(pos);
    ImGui::InvisibleButton(id, ImVec2(size, size));
    const bool hovered = ImGui::IsItemHovered();
    GlyphOnItem(draw, font, glyph, hovered ? hoveredColour : normal);
    // The result of InvisibleButton is ignored because it arrives on release; testing for the
    // click makes the transport react as the mouse goes down.
    return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

// The last item's rectangle as x0, y0, x1, y1.
std::array<float, 4> ItemRect() {
    // Must be called right after the item it describes, since the next item submitted replaces the
    // rectangle.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    return {min.x, min.y, max.x, max.y};
}

}  // namespace

// Runs on every frame, open or closed: the closed case resets the delete mode. While open it draws
// the rows and merely notes which one was clicked; the placing or deleting happens after EndPopup.
void DrawPresetsPopup(float width, float maxHeight) {
    const Palette& pal = GetPalette();
    // Equal minimum and maximum widths fix the width, while the height follows the rows up to
    // maxHeight and scrolls beyond that.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, maxHeight));
    PopupMenuStyle style;
    ToolbarHitRects& rects = GetToolbarHitRects();
    // Cleared before the early return, so a closed popup leaves no old rectangles or lines behind.
    // The presetButton rectangle is not cleared here because DrawLeftGroup sets it in each frame.
    rects.firstRecipeRow = {};
    rects.firstChainRow = {};
    rects.presetEditButton = {};
    rects.presetPopupLines.clear();
    if (!ImGui::BeginPopup("##toolbarPresets")) {
        gPresetDeleteMode = false;  // every opening starts in placing mode
        gPresetForGoodPath.clear();
        return;
    }
    std::vector<EventPreset>& recipes = RecipeList();
    std::vector<ChainPreset>& chains = ChainList();
    const bool empty = recipes.empty() && chains.empty();
    if (empty) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textFaint));
        ImGui::TextUnformatted("No recipes or chains saved");
        ImGui::PopStyleColor();
        rects.presetPopupLines.emplace_back("No recipes or chains saved");
    }
    // A copy, because the Edit button below can flip gPresetDeleteMode during this frame. The rows
    // and the handling of their clicks must agree on one mode.
    const bool deleting = gPresetDeleteMode;
    // -1 means that no row was clicked.
    int32_t chosenRecipe = -1;
    int32_t chosenChain = -1;
    // In delete mode a row is the cross and the name, and a click deletes without closing the popup. A
    // preset that has no trash to go to asks first: its row turns into the question, and a second click
    // deletes it for good.
    const auto deleteRow = [&rects, &pal](const char* name, const std::string& path) {
        // The first test matters for a preset whose path is empty: it would otherwise equal the
        // cleared gPresetForGoodPath and look armed without a first click.
        const bool forGood = !gPresetForGoodPath.empty() && path == gPresetForGoodPath;
        char label[160];
        if (forGood) {
            // The cut at 100 bytes leaves room for the question after the name: icon 3, spaces 2,
            // opening words 8, name 100 and ending 11 make 124 bytes, within the 160 of the
            // buffer.
            std::snprintf(label, sizeof(label), "%s  Delete \"%.100s\" for good?", kIconDelete, name);
        } else {
            std::snprintf(label, sizeof(label), "%s  %.120s", kIconDelete, name);
        }
        rects.presetPopupLines.emplace_back(label);
        RowHighlightStyle highlight;
        if (forGood) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.dangerText));
        // The flag keeps the popup open after a click, so several presets can be deleted in a row
        // and an armed row can be clicked again.
        const bool clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
        if (forGood) ImGui::PopStyleColor();
        if (forGood && ImGui::IsItemHovered()) ShowTooltip("%s", "There is no trash here: this deletes it for good");
        return clicked;
    };
    if (!recipes.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(WithAlpha(pal.textFaint, 120)));
        ImGui::TextUnformatted("Recipes");
        ImGui::PopStyleColor();
        rects.presetPopupLines.emplace_back("Recipes");
        ImGui::Separator();
        for (size_t i = 0; i < recipes.size(); ++i) {
            // The index as id keeps presets with the same name apart.
            ImGui::PushID(static_cast<int>(i));
            bool chosen = false;
            if (deleting) {
                chosen = deleteRow(recipes[i].name.c_str(), recipes[i].path);
            } else {
                // The shape comes from a preset record, so it is forced into the seven icons
                // before indexing: 9 would show the last icon, -1 the first.
                const int32_t kind = std::clamp(recipes[i].shape, 0, 6);
                const std::string label = std::string(kKindIcons[kind]) + "  " + std::string(recipes[i].name.view());
                chosen = MenuRowItemUnselected(label.c_str(), "", static_cast<int32_t>(i));
                rects.presetPopupLines.push_back(label);
            }
            if (chosen) chosenRecipe = static_cast<int32_t>(i);
            // Taken before the next row is submitted, since ItemRect describes the latest item.
            if (i == 0) rects.firstRecipeRow = ItemRect();
            ImGui::PopID();
        }
    }
    if (!chains.empty()) {
        if (!recipes.empty()) ImGui::Spacing();
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(WithAlpha(pal.textFaint, 120)));
        ImGui::TextUnformatted("Chains");
        ImGui::PopStyleColor();
        rects.presetPopupLines.emplace_back("Chains");
        ImGui::Separator();
        for (size_t j = 0; j < chains.size(); ++j) {
            // The offset keeps chain ids clear of recipe ids: recipe 0 has id 0 and chain 0 has id
            // 10000. The ranges stay apart up to 10000 recipes.
            ImGui::PushID(10000 + static_cast<int>(j));
            bool chosen = false;
            if (deleting) {
                chosen = deleteRow(chains[j].name.c_str(), chains[j].path);
            } else {
                char row[128];
                std::snprintf(row, sizeof(row), "%s  \xC2\xB7 %d events", chains[j].name.c_str(),
                              static_cast<int>(chains[j].steps.size()));
                chosen = ImGui::Selectable(row);
                rects.presetPopupLines.emplace_back(row);
            }
            if (chosen) chosenChain = static_cast<int32_t>(j);
            if (j == 0) rects.firstChainRow = ItemRect();
            ImGui::PopID();
        }
    }
    // The switch between placing and deleting, at the right under the lists.
    ImGui::Separator();
    {
        const char* label = deleting ? "Done##tpe" : "Edit##tpe";
        const ImGuiStyle& st = ImGui::GetStyle();
        // Measured from the wider of both words, so the button keeps its size and place when its
        // label changes.
        const float buttonWidth =
            std::max(ImGui::CalcTextSize("Done").x, ImGui::CalcTextSize("Edit").x) + 2.0f * st.FramePadding.x;
        // Aligned to the right edge of the content; the outer maximum stops the button from moving
        // left of the normal cursor position in a narrow popup.
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttonWidth));
        if (empty) ImGui::BeginDisabled();
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(deleting ? pal.accent : pal.textFaint));
        if (ImGui::Button(label, ImVec2(buttonWidth, 0.0f))) {
            // The rows of this frame are already drawn, so the new mode shows from the next frame
            // on.
            gPresetDeleteMode = !gPresetDeleteMode;
            // Switching modes withdraws a pending question, so no row is still armed when delete
            // mode is entered again.
            gPresetForGoodPath.clear();
        }
        rects.presetPopupLines.emplace_back(label);
        ImGui::PopStyleColor();
        if (empty) ImGui::EndDisabled();
        rects.presetEditButton = ItemRect();
        if (ImGui::IsItemHovered()) ShowTooltip("%s", deleting ? "Back to placing" : "Delete recipes and chains");
    }
    ImGui::EndPopup();
    // Placing and deleting refresh the lists: act after the rows are drawn.
    if (deleting) {
        // The first click on a preset without a trash arms its row; the click on the armed row deletes it.
        const auto remove = [](std::string path, const auto& deleteAt) {
            // The path is passed by value because the deletion refreshes the list that owns the
            // original string, and it is still needed afterwards.
            const bool forGood = !path.empty() && path == gPresetForGoodPath;
            const PresetDeletion done = deleteAt(forGood);
            // The first click calls deleteAt(false); if that answers NeedsConsent, the path is
            // stored and the row turns into the question. The second click finds the stored path
            // and calls deleteAt(true). Any other answer clears the path, so a question never
            // moves on to another preset.
            gPresetForGoodPath = done == PresetDeletion::NeedsConsent ? std::move(path) : std::string();
        };
        if (chosenRecipe >= 0) {
            remove(recipes[static_cast<size_t>(chosenRecipe)].path,
                   [chosenRecipe](bool forGood) { return DeleteRecipeAt(chosenRecipe, forGood); });
        }
        if (chosenChain >= 0) {
            remove(chains[static_cast<size_t>(chosenChain)].path,
                   [chosenChain](bool forGood) { return DeleteChainAt(chosenChain, forGood); });
        }
        // Asks for the lists again, after the deletion. Once the last preset is gone the Edit
        // button is disabled, so the mode has to be left here.
        if (RecipeList().empty() && ChainList().empty()) gPresetDeleteMode = false;
        // Without this return the clicked row would also be placed at the playhead.
        return;
    }
    if (chosenRecipe >= 0) PlaceRecipeAtPlayhead(chosenRecipe);
    if (chosenChain >= 0) PlaceChainAtPlayhead(chosenChain);
}

bool PresetsPopupDeleteMode() { return gPresetDeleteMode; }

namespace {

// Draws the shape buttons and the two popup buttons from left to right, advancing x by hand. The
// argument transportRoomNeed is the width the centred transport takes, from which the room left
// for labels follows.
void DrawLeftGroup(AppState& app, const UILayout& layout, ImDrawList* draw, const StripColours& colours, float cy,
                   float transportRoomNeed) {
    const Palette& pal = GetPalette();
    const float F = layout.fontSize;
    const float W = layout.displayWidth;
    ImGui::PushFont(FontOr(app.fontSmall));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Held in a constant so that BeginDisabled and EndDisabled are sure to pair up, whatever the
    // buttons do in between.
    const bool disabled = TraceKeySetActive(app);
    if (disabled) ImGui::BeginDisabled();

    const float frameH = 2.0f * style.FramePadding.y + ImGui::GetFontSize();
    // Contour is taken as the widest label, and all four buttons get its width.
    const std::string widest = std::string(kKindIcons[2]) + "  Contour";
    const float shapeW = 2.0f * style.FramePadding.x + ImGui::CalcTextSize(widest.c_str()).x;
    // The width of the group with labels: four buttons, the gaps, two icon buttons and the
    // margins. With shapeW 80, F 16 and frameH 20 this is 320 + 12 + 16 + 40 + 12 + 24 = 424.
    const float need = 4.0f * shapeW + 0.75f * F + F + 2.0f * std::round(frameH) + 12.0f + 24.0f;
    const float room = W * 0.5f - transportRoomNeed * 0.5f;
    // The labels fold away when the group would run into the transport. With a transport need of
    // 300, a window 1200 wide leaves 600 - 150 = 450 and keeps the 424 wide labels; one 1100 wide
    // leaves 400 and drops them.
    const float target = need > room ? 0.0f : 1.0f;
    gShapeFraction = StepLabelFraction(gShapeFraction, target, ImGui::GetIO().DeltaTime);
    // Combined with the old value, so a request for more frames made elsewhere is kept.
    app.toolbarAnimating = app.toolbarAnimating || gShapeFraction != target;
    const bool labels = gShapeFraction > kLabelsShownAbove;

    float x = 12.0f;
    const float y = cy - frameH * 0.5f;
    for (int32_t kind = 0; kind < 4; ++kind) {
        const uint32_t c = EventKindColor(kind, 200);
        // Slides from a square to the full width: with a square of 20, shapeW 80 and a fraction of
        // 0.5 the button is 50 wide.
        const float width = std::round(frameH) + (shapeW - std::round(frameH)) * gShapeFraction;
        ImGui::PushStyleColor(ImGuiCol_Button, WithAlphaF(c, 0.28f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlphaF(c, 0.42f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlphaF(c, 0.55f));
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlphaF(c, 1.0f));
        char label[64];
        if (labels) {
            std::snprintf(label, sizeof(label), "%s  %s##shp%d", kKindIcons[kind], kKindNames[kind], kind);
        } else {
            std::snprintf(label, sizeof(label), "##shp%d", kind);
        }
        ImGui::SetCursorPos(ImVec2(x, y));
        const bool pressed = ImGui::Button(label, ImVec2(width, 0.0f));
        // Without a label the button is empty, so the icon is drawn over it. This must follow the
        // button at once, because GlyphOnItem uses the last item.
        if (!labels) GlyphOnItem(draw, ImGui::GetFont(), kKindIcons[kind], ImGui::ColorConvertFloat4ToU32(WithAlphaF(c, 1.0f)));
        ImGui::PopStyleColor(4);
        if (pressed) CreateEventAtPlayhead(kind);
        if (ImGui::IsItemHovered()) ShowTooltip("Add %s event at playhead", kKindNames[kind]);
        x += width + F * 0.25f;
    }
    // The loop already left a gap of 0.25 F after the last shape; this widens it to 0.75 F.
    x += 0.75f * F - F * 0.25f;

    // The presses are noted here and the popups opened further down, after the block with the
    // button styles has ended and the disabled state has been lifted.
    bool openMaterial = false;
    bool openPresets = false;
    ImVec2 presetsAnchor;
    {
        SubtleButtonStyle subtle;
        SingleColorStyle text(ImGuiCol_Text, colours.light);
        ImGui::SetCursorPos(ImVec2(x, y));
        openMaterial = ImGui::Button("\xEF\x81\xA7##placeMaterial");  // U+F067
        if (ImGui::IsItemHovered()) ShowTooltip("Place a Clip or a Bed");
        x += ImGui::GetItemRectSize().x + 0.75f * F;
        ImGui::SetCursorPos(ImVec2(x, y));
        openPresets = ImGui::Button("\xEF\x9A\x82##presetRecall");  // U+F682
        if (ImGui::IsItemHovered()) ShowTooltip("Place recipe or chain at playhead");
        // Screen position two pixels under the button's lower left corner, where the popup will
        // open.
        presetsAnchor = ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 2.0f);
        GetToolbarHitRects().presetButton = ItemRect();
    }
    if (disabled) ImGui::EndDisabled();

    if (openMaterial) ImGui::OpenPopup("##toolbarMaterial");
    {
        PopupMenuStyle popupStyle;
        if (ImGui::BeginPopup("##toolbarMaterial")) {
            // Both choices are stored and carried out after EndPopup, so placing an event does not
            // run in the middle of the popup's drawing.
            bool clip = ImGui::MenuItem("\xEF\x91\xB8  Clip \xE2\x80\x94 one audio file");
            bool bed = ImGui::MenuItem("\xEF\x80\xB9  Bed \xE2\x80\x94 fixed background layers");
            ImGui::EndPopup();
            if (clip) PlaceAudioFile();
            if (bed) AddDefaultEventAtPlayhead();
        }
    }
    if (openPresets) {
        ImGui::OpenPopup("##toolbarPresets");
        // This position goes to the next window begun, which is the presets popup. Set any
        // earlier, it could be taken by the material popup above.
        ImGui::SetNextWindowPos(presetsAnchor);
    }
    // Called even when the popup is closed, because that call also resets its delete mode. The
    // width is 14 F but at least 180: F 12 gives 180 and F 16 gives 224.
    DrawPresetsPopup(std::max(14.0f * F, 180.0f), layout.displayHeight * 0.5f);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    (void)pal;
}

// Measures of the transport: pb is the side of the play button, sb of the stop button and s2 of
// the two frame-step buttons. gap separates buttons, and gap2 stands on either side of the
// timecode.
struct TransportSizes {
    float pb = 0.0f, sb = 0.0f, s2 = 0.0f, gap = 0.0f, gap2 = 0.0f, cluster = 0.0f;
};

TransportSizes TransportSizesFor(float F) {
    TransportSizes s;
    s.pb = std::max(1.6f * F, 26.0f);
    s.sb = std::max(1.25f * F, 20.0f);
    s.s2 = std::max(1.35f * F, 22.0f);
    s.gap = std::max(0.4f * F, 6.0f);
    s.gap2 = std::max(0.5f * F, 8.0f);
    // The width of everything left of the timecode. F 20 gives pb 32, sb 25, s2 27, gap 8 and gap2
    // 10, so 25 + 32 + 16 + 27 + 10 = 110. DrawTransport advances x by the same parts, so a change
    // there has to be repeated here.
    s.cluster = s.sb + s.pb + 2.0f * s.gap + s.s2 + s.gap2;
    return s;
}

void DrawTransport(AppState& app, const UILayout& layout, ImDrawList* draw, const StripColours& colours, float cy,
                   const TransportSizes& s, const char* timecode, float tw) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    ImFont* large = FontOr(app.fontLarge);
    ImFont* small = FontOr(app.fontSmall);
    ImFont* body = ImGui::GetFont();
    // Centres the whole row, not the timecode alone. With the sizes for F 20 and a timecode 150
    // wide the row takes 297, so in a window 1200 wide it starts at 451.5.
    float x = layout.displayWidth * 0.5f - (tw + s.cluster + s.gap2 + s.s2) * 0.5f;
    if (TransportButton(draw, "##play", ImVec2(x, cy - s.pb * 0.5f), s.pb, large, app.isPlaying ? kIconPause : kIconPlay,
                        colours.light, colours.mid)) {
        PlayOrPause(app, engine, player);
    }
    x += s.pb + s.gap;
    if (TransportButton(draw, "##stop", ImVec2(x, cy - s.sb * 0.5f), s.sb, body, kIconStop, colours.dim, colours.mid)) {
        StopTransport(app, engine, player);
    }
    x += s.sb + s.gap;
    if (TransportButton(draw, "##fback", ImVec2(x, cy - s.s2 * 0.5f), s.s2, small, kIconBack, colours.mid, colours.light)) {
        StepPlayheadFrame(app, project, -1);
    }
    x += s.s2 + s.gap2;
    // Buttons are placed relative to the window but the draw list works in screen coordinates, so
    // the window's origin is added for the text.
    const ImVec2 o = ImGui::GetWindowPos();
    draw->AddText(large, FontPointSize(large), ImVec2(o.x + x, o.y + cy - FontPointSize(large) * 0.5f), colours.light, timecode);
    x += tw + s.gap2;
    if (TransportButton(draw, "##ffwd", ImVec2(x, cy - s.s2 * 0.5f), s.s2, small, kIconForward, colours.mid, colours.light)) {
        StepPlayheadFrame(app, project, +1);
    }
}

void MonitorTooltip(bool muted, float dB) {
    if (muted) {
        ShowTooltip("Monitor muted");
    } else {
        ShowTooltip("Monitor: %+.1f dB", static_cast<double>(dB));
    }
}

void DrawMonitor(AppState& app, ImDrawList* draw, const StripColours& colours, float cy,
                 float faderX, float faderW, float faderH) {
    const Palette& pal = GetPalette();
    AudioEngine& engine = GetAudioEngine();
    const ImVec2 o = ImGui::GetWindowPos();
    const float fy = cy - faderH * 0.5f;
    // Read once, so the tooltip, the drag and the boost shading of this frame start from the same
    // value.
    const float gain = engine.monitorGain.load();
    float dB = MonitorFaderDb(gain);
    const bool boosted = MonitorBoosted(gain);
    SmoothToolbarMeters(engine, gLimiterReading, ImGui::GetIO().DeltaTime);

    // Mute glyph and its button.
    ImFont* small = FontOr(app.fontSmall);
    const bool muted = engine.outputMuted.load();
    const ImVec2 glyph = small->CalcTextSizeA(FontPointSize(small), FLT_MAX, 0.0f, kIconSpeaker);
    const ImVec2 glyphPos(faderX - glyph.x - 4.0f, cy - glyph.y * 0.5f);
    // Muted wins over boosted: a muted monitor shows the mute colour even when its gain is raised.
    const uint32_t muteColour =
        muted ? WithAlpha(pal.muteOn, 235) : (boosted ? pal.accent : WithAlpha(colours.light, 180));
    draw->AddText(small, FontPointSize(small), ImVec2(o.x + glyphPos.x, o.y + glyphPos.y), muteColour,
                  muted ? kIconMuted : kIconSpeaker);
    ImGui::SetCursorPos(ImVec2(glyphPos.x - 3.0f, glyphPos.y - 2.0f));
    // Toggles the state read at the start of the function. The glyph is already drawn, so it
    // changes in the next frame.
    if (ImGui::InvisibleButton("##monMute", ImVec2(glyph.x + 6.0f, glyph.y + 4.0f))) engine.outputMuted.store(!muted);
    if (ImGui::IsItemHovered()) MonitorTooltip(muted, dB);

    // Fader.
    ImGui::SetCursorPos(ImVec2(faderX, fy));
    ImGui::InvisibleButton("##monitorTr", ImVec2(faderW, faderH));
    const bool hovered = ImGui::IsItemHovered();
    // Stays true while the button is down even if the pointer leaves the fader, so a drag can go
    // on outside it.
    const bool held = ImGui::IsItemActive();
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        // A double click returns to unity: gain 1.0 is 0 dB. It is saved at once, and clearing
        // gFaderChanged prevents a second save when the button comes up.
        engine.monitorGain.store(1.0f);
        dB = 0.0f;
        gFaderChanged = false;
        SavePrefs();
    } else if (held && ImGui::GetIO().MouseDelta.x != 0.0f) {
        // The drag moves the value by the distance the mouse travelled, so pressing on the fader
        // does not make it jump to the pointer.
        dB = DragMonitorFaderDb(dB, ImGui::GetIO().MouseDelta.x, faderW);
        const float next = MonitorGainFromDb(dB);
        // At the end of the range a drag may leave the gain unchanged; then nothing is stored and
        // no save is marked.
        if (next != gain) {
            engine.monitorGain.store(next);
            gFaderChanged = true;
        }
    }
    // Preferences are saved once, on release, rather than in every frame of the drag.
    if (ImGui::IsItemDeactivated() && gFaderChanged) {
        gFaderChanged = false;
        SavePrefs();
    }
    if (hovered || held) MonitorTooltip(muted, dB);

    // Meter rows.
    const MixerMeterDisplay& meter = engine.meterDisplay[kMeterMaster];
    // Two rows with a gap of 2 share the fader's height: a height of 16 gives two rows of 7.
    const float rh = (faderH - 2.0f) * 0.5f;
    const float values[2] = {meter.levelL, meter.levelR};
    for (int row = 0; row < 2; ++row) {
        const float top = o.y + fy + static_cast<float>(row) * (rh + 2.0f);
        const ImVec2 min(o.x + faderX, top);
        draw->AddRectFilled(min, ImVec2(min.x + faderW, top + rh), colours.dark ? 0xFF171414u : pal.frameBg, 2.0f);
        const float frac = MeterFraction(values[row]);
        // A bar of half a pixel or less is not drawn.
        if (faderW * frac > 0.5f) {
            const int32_t level = MeterLevelClass(values[row], gLimiterReading);
            const uint32_t colour = level == 2 ? pal.meterHigh : (level == 1 ? pal.meterMid : pal.meterLow);
            draw->AddRectFilled(min, ImVec2(min.x + faderW * frac, top + rh), colour, 2.0f);
        }
    }

    // Boost span, unity tick and thumb.
    const float t = MonitorFaderPosition(dB);
    // The boost span and the tick both start from this fraction. They meet the thumb at 0 dB only
    // as long as MonitorFaderPosition puts 0 dB at the same 0.6.
    const float unity = o.x + faderX + 0.6f * faderW;
    const float thumbX = o.x + faderX + faderW * t;
    const float y0 = o.y + fy;
    if (boosted) {
        draw->AddRectFilled(ImVec2(unity, y0), ImVec2(thumbX, y0 + faderH), WithAlpha(pal.accent, 60), 2.0f);
    }
    draw->AddLine(ImVec2(unity, y0 - 1.0f), ImVec2(unity, y0 + faderH + 1.0f), WithAlpha(colours.light, 150));
    const bool lit = hovered || held;
    const ImVec2 tmin(thumbX - 4.5f, y0 - 2.0f);
    const ImVec2 tmax(thumbX + 4.5f, y0 + faderH + 2.0f);
    // The shadow, shifted by 1 and 2 pixels, is drawn first so that the thumb's body, outline and
    // grip lines cover it.
    draw->AddRectFilled(ImVec2(tmin.x + 1.0f, tmin.y + 2.0f), ImVec2(tmax.x + 1.0f, tmax.y + 2.0f), 0x46000000u, 3.0f);
    const uint32_t body = colours.dark ? (lit ? 0xFFF4F0EEu : 0xFF8E8784u) : (lit ? 0xFF443C3Au : 0xFF827A78u);
    draw->AddRectFilled(tmin, tmax, body, 3.0f);
    draw->AddRect(tmin, tmax, colours.dark ? 0xC80E0A0Au : 0xC8221C1Cu, 3.0f, 0, 1.0f);
    const uint32_t grip = colours.dark ? 0xD2484240u : 0xDCD2CAC8u;
    for (const float dx : {-1.5f, 1.5f}) {
        draw->AddLine(ImVec2(thumbX + dx, tmin.y + 4.0f), ImVec2(thumbX + dx, tmax.y - 4.0f), grip);
    }
    if (lit) draw->AddRect(tmin, tmax, WithAlpha(pal.accent, 180), 3.0f, 0, 1.5f);
}

void DrawLockAndBuild(AppState& app, const UILayout& layout, ImDrawList* draw, float cy, float lockX, float buildX,
                      float buildW, float frameH0, float frameH1) {
    const Palette& pal = GetPalette();
    Project& project = GetProject();
    const ImVec2 o = ImGui::GetWindowPos();
    const float dt = ImGui::GetIO().DeltaTime;
    // One outline around the unlock and Build buttons, drawn first so that it lies under them.
    draw->AddRect(ImVec2(o.x + lockX - 3.0f, o.y + cy - frameH1 * 0.5f - 3.0f),
                  ImVec2(o.x + buildX + buildW + 3.0f, o.y + cy + frameH1 * 0.5f + 3.0f), WithAlpha(pal.border, 80), 5.0f, 0,
                  1.0f);

    // A build writes the events back under the project mutex: they are counted only in frames holding it
    // (the others show what the last such frame counted), and the unlock waits for such a frame.
    std::unique_lock<std::recursive_mutex> projectLock(project.mutex, std::try_to_lock);
    // The attempt never waits, so a running build cannot stall the drawing. The lock, when taken,
    // is held until the function returns.
    const bool held = projectLock.owns_lock();
    // These statics keep the last known count, button state and pending click for frames in which
    // the mutex is taken elsewhere.
    static int32_t locked = 0;
    static BuildButtonState build;
    static bool unlockPending = false;
    if (held) locked = CountLockedEvents(project);
    ImGui::SetCursorPos(ImVec2(lockX, cy - frameH1 * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(pal.buttonBg));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.buttonBgHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(pal.buttonBgHovered));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(locked > 0 ? WithAlpha(pal.accent, 200)
                                                                                   : WithAlpha(pal.textFaint, 80)));
    const bool unlock = ImGui::Button(locked > 0 ? "\xEF\x80\xA3##tblock" : "\xEF\x82\x9C##tblock", ImVec2(frameH0, frameH1));
    ImGui::PopStyleColor(4);
    if (ImGui::IsItemHovered()) {
        if (locked > 0) {
            ShowTooltip("Unlock all (%d locked)", static_cast<int>(locked));
        } else {
            ShowTooltip("All events unlocked");
        }
    }
    // A click counts only when something is locked, and it is remembered rather than acted on,
    // since this frame may lack the mutex.
    if (unlock && locked > 0) unlockPending = true;
    if (held) {
        // Reading and clearing in one step makes each click unlock once. The build state is worked
        // out afterwards, so it already reflects the unlocked events.
        if (std::exchange(unlockPending, false)) UnlockAllEvents(project);
        build = BuildButtonStateOf(app, project, GetLibraryManager().libraries.size());
    }
    bool pressed = false;
    bool hovered = false;
    {
        AccentButtonStyle accent;
        SingleColorStyle hover(ImGuiCol_ButtonHovered, pal.accentBright);
        ImGui::PushFont(FontOr(app.fontMedium));
        ImGui::SetCursorPos(ImVec2(buildX, cy - frameH1 * 0.5f));
        if (!build.available) ImGui::BeginDisabled();
        pressed = ImGui::Button(build.hasLibrary ? "Build" : "Add Sounds", ImVec2(buildW, frameH1));
        if (!build.available) ImGui::EndDisabled();
        ImGui::PopFont();
        // Hovering a disabled button normally reports false; the flag allows the tooltip that
        // explains why building is unavailable.
        hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    }
    const ImVec2 bmin = ImGui::GetItemRectMin();
    const ImVec2 bmax = ImGui::GetItemRectMax();
    // The request lists the unlocked events: it too waits for a frame holding the project.
    static bool buildPending = false;
    if (pressed && build.available) buildPending = true;
    // The order of the tests matters: without the mutex the click stays pending, with it the click
    // is used up. If building has become unavailable by then, the click is dropped instead of
    // firing later.
    if (held && std::exchange(buildPending, false) && build.available) RequestToolbarBuild(app, project);
    if (hovered && build.tooltip && (build.available || build.tooltipWhenDisabled)) ShowTooltip("%s", build.tooltip);

    const float target = hovered && build.available ? 1.0f : 0.0f;
    gBuildGlow = StepBuildGlow(gBuildGlow, target, dt);
    // Asks for further frames until the glow is within 0.004 of its target, so the fade finishes
    // without mouse movement.
    if (std::abs(gBuildGlow - target) > 0.004f) app.toolbarAnimating = true;
    if (gBuildGlow > 0.02f) {
        const int32_t base[3] = {42, 29, 16};
        // Three outlines at distances 2, 4 and 6, each fainter than the one inside it. At half
        // glow their alphas are 21, 14 and 8, fractions dropped.
        for (int i = 1; i <= 3; ++i) {
            const int32_t alpha = static_cast<int32_t>(static_cast<float>(base[i - 1]) * gBuildGlow);
            if (alpha == 0) continue;
            const float e = 2.0f * static_cast<float>(i);
            draw->AddRect(ImVec2(bmin.x - e, bmin.y - e), ImVec2(bmax.x + e, bmax.y + e), WithAlpha(pal.accent, alpha),
                          3.0f + e, 0, 2.0f);
        }
    }
    (void)layout;
}

}  // namespace

// One record for the process, holding what the latest drawing wrote: DrawLeftGroup sets
// presetButton and DrawPresetsPopup the rest of the fields used here.
ToolbarHitRects& GetToolbarHitRects() {
    static ToolbarHitRects rects;
    return rects;
}

// Lays out the strip inside its own child window: background first, then the left group, the
// centred transport and the right group. The last parameter is unused because drawing goes to the
// child's own draw list.
void DrawToolbar(AppState& app, const UILayout& layout, ImDrawList* /*mainDraw*/) {
    const Palette& pal = GetPalette();
    const Project& project = GetProject();
    const LayoutRows rows = MainWindowRows(layout);
    const float W = layout.displayWidth;
    const float F = layout.fontSize;
    const float h = layout.toolbarHeight;

    ImGui::SetCursorPos(ImVec2(0.0f, rows.toolbarTop));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##transport", ImVec2(W, h), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The padding is read when the child begins, so it can be restored at once and does not reach
    // the popups and tooltips drawn inside.
    ImGui::PopStyleVar();
    const ImVec2 o = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(o, ImVec2(o.x + W, o.y + h), pal.transportBg);
    draw->AddLine(o, ImVec2(o.x + W, o.y), pal.border);
    draw->AddLine(ImVec2(o.x, o.y + h - 1.0f), ImVec2(o.x + W, o.y + h - 1.0f), pal.border);
    const StripColours colours = ColoursOf(pal);
    const float cy = h * 0.5f;

    char timecode[32];
    FormatTimecode(project.startTC + static_cast<double>(app.playheadTime), project.fps, timecode,
                   sizeof(timecode));
    ImFont* large = FontOr(app.fontLarge);
    // Measured on a fixed text, so the room reserved for the transport does not vary with the
    // digits and the shape labels do not fold and unfold during playback.
    const float tcW = large->CalcTextSizeA(FontPointSize(large), FLT_MAX, 0.0f, "00:00:00:00").x;
    // Rounds up to whole pixels: 150.2 becomes 151, while 150.0 stays 150.
    const float tw = std::floor(large->CalcTextSizeA(FontPointSize(large), FLT_MAX, 0.0f, timecode).x + 0.99999f);
    const TransportSizes sizes = TransportSizesFor(F);

    DrawLeftGroup(app, layout, draw, colours, cy, tcW + sizes.cluster + sizes.gap2 + sizes.s2);
    DrawTransport(app, layout, draw, colours, cy, sizes, timecode, tw);

    const ImGuiStyle& style = ImGui::GetStyle();
    const float buildW = std::max(7.5f * F, 80.0f);
    // The right group is placed from the right edge inwards. With W 1200, F 16, a font size of 16
    // and a vertical padding of 3, Build starts at 1068, the unlock button at 1039.6 and the fader
    // at 911.6.
    const float buildX = W - buildW - 12.0f;
    const float frameH0 = ImGui::GetFontSize() + 2.0f * style.FramePadding.y;
    // Uses the small font, unlike the line before: frameH1 is the height of both buttons, frameH0
    // the width of the unlock button.
    const float frameH1 = FontPointSize(FontOr(app.fontSmall)) + 2.0f * style.FramePadding.y;
    const float lockX = buildX - frameH0 - 0.4f * F;
    const float faderW = std::max(5.0f * F, 60.0f);
    const float faderH = std::max(1.1f * F, 16.0f);
    const float faderX = lockX - faderW - std::max(3.0f * F, 40.0f);
    DrawMonitor(app, draw, colours, cy, faderX, faderW, faderH);
    DrawLockAndBuild(app, layout, draw, cy, lockX, buildX, buildW, frameH0, frameH1);

    ImGui::EndChild();
    // Leaves the parent's cursor just below the strip, whatever the child did with its own.
    ImGui::SetCursorPos(ImVec2(0.0f, rows.toolbarTop + h));
}
