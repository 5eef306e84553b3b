/*
 * Draws the small controls in immediate mode: each call submits its items, reads their hover and
 * click state for the current frame and returns the result at once. The tab buttons share a strip
 * context whose right edge each call moves, so they must be called from the rightmost to the
 * leftmost, and they write the chosen tab into the application state. Colours that apply to a
 * single item are held by scope objects, which end before unrelated items are drawn. The one thing
 * this code itself keeps between frames is the cache of formatted file dates.
 */
#include "app/Widgets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "app/AppState.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"

namespace {

constexpr const char* kCheckGlyph = "\xEF\x80\x8C";  // U+F00C
constexpr const char* kCloseGlyph = "\xEF\x80\x8D";  // U+F00D

// The alpha is the top byte of a packed colour: 0x00FFFFFF counts as invisible, 0x01000000 does
// not.
bool HasAlpha(uint32_t color) { return (color >> 24) != 0; }

// The first `limit` bytes of text[0, length), shortened further so no UTF-8 sequence is cut.
std::string CutBytes(const char* text, size_t length, size_t limit) {
    if (length <= limit) return std::string(text, length);
    // `text[end]` is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the
    // cut would split a character, so the end moves back to the lead byte, which is dropped too.
    // With "ab" and a three-byte icon, a limit of 3 steps back to 2 and gives "ab".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    return std::string(text, end);
}

}  // namespace

// Text from outside goes through "%s", as the callers below do, so that a percent sign in it is
// not read as a conversion. The style object lives until after EndTooltip and so covers the whole
// tooltip.
void ShowTooltip(const char* format, ...) {
    TooltipStyle style;
    ImGui::BeginTooltip();
    va_list args;
    va_start(args, format);
    ImGui::TextV(format, args);
    va_end(args);
    ImGui::EndTooltip();
}

bool DrawPill(ImDrawList* drawList, ImVec2 pos, float w, float h, bool active, const char* label, const char* id,
              uint32_t color, const char* tooltip, bool showCheck, bool closable, bool* closeClicked,
              const char* closeTooltip) {
    const Palette& p = GetPalette();
    // The active look comes from the one `color` at two strengths: alpha 0x23 (about 14%) for the
    // fill and 0x64 (about 39%) for the outline.
    const uint32_t fill = active ? WithAlpha(color, 0x23) : p.buttonBg;
    const uint32_t outline = active ? WithAlpha(color, 0x64) : p.border;
    const uint32_t textColor = active ? color : p.textFaint;
    const ImVec2 end(pos.x + w, pos.y + h);
    drawList->AddRectFilled(pos, end, fill, 3.0f);
    drawList->AddRect(pos, end, outline, 3.0f, 0, 1.0f);

    const float fontSize = ImGui::GetFontSize();
    // The close part is cut out of `w`, not added to it. With a font size of 13 and a width of 100
    // it takes 17 and leaves 83 for the main part, in which the label is centred.
    const float closeWidth = closable ? fontSize + 4.0f : 0.0f;
    const float mainWidth = w - closeWidth;

    if (label && label[0] != '\0' && HasAlpha(textColor)) {
        const ImVec2 labelSize = ImGui::CalcTextSize(label);
        const float labelWidth = std::ceil(labelSize.x);
        const float y = pos.y + (h - labelSize.y) * 0.5f;
        if (showCheck && active) {
            const float checkWidth = ImGui::CalcTextSize(kCheckGlyph).x;
            // Check mark, gap and label are centred as one group: in 83 points, a check of 10 and
            // a label of 40 make 54 with the gap, so the group starts 14.5 in.
            const float x = pos.x + (mainWidth - (checkWidth + 4.0f + labelWidth)) * 0.5f;
            drawList->AddText(ImVec2(x, y), WithAlpha(color, 0xA0), kCheckGlyph);
            drawList->AddText(ImVec2(x + checkWidth + 4.0f, y), textColor, label);
        } else {
            drawList->AddText(ImVec2(pos.x + (mainWidth - labelWidth) * 0.5f, y), textColor, label);
        }
    }

    // Invisible buttons need a positive size.
    const float buttonHeight = std::max(h, 1.0f);
    // The buttons are named "pill" and "x" in every pill, so `id` has to differ between the pills
    // of a window or their items would collide.
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton("pill", ImVec2(std::max(mainWidth, 1.0f), buttonHeight));
    const bool mainHovered = ImGui::IsItemHovered();
    // Reports the press, not the release on which the invisible button itself would report. The
    // two button areas lie side by side, so a press on the close mark does not count here.
    const bool clicked = mainHovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (mainHovered && tooltip) ShowTooltip("%s", tooltip);

    if (closable) {
        const ImVec2 closePos(pos.x + mainWidth, pos.y);
        ImGui::SetCursorScreenPos(closePos);
        ImGui::InvisibleButton("x", ImVec2(std::max(closeWidth, 1.0f), buttonHeight));
        const bool closeHovered = ImGui::IsItemHovered();
        const ImVec2 glyphSize = ImGui::CalcTextSize(kCloseGlyph);
        const ImVec2 glyphPos(closePos.x + (closeWidth - glyphSize.x) * 0.5f, pos.y + (h - glyphSize.y) * 0.5f);
        drawList->AddText(glyphPos, closeHovered ? p.text : WithAlpha(p.textFaint, 0x50), kCloseGlyph);
        if (closeHovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (closeTooltip) ShowTooltip("%s", closeTooltip);
        }
        // Written on each frame of a closable pill, false included. Otherwise it is left alone, so
        // the caller has to initialise it.
        if (closeClicked) *closeClicked = closeHovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    }
    ImGui::PopID();
    return clicked;
}

bool TabStripButton(TabStripContext& strip, const char* label, int32_t index, bool enabled) {
    AppState& app = GetAppState();
    const Palette& p = GetPalette();
    const size_t labelLength = std::strlen(label);
    const char* gap = std::strstr(label, "  ");
    // Icon mode shows the part before the two spaces (the icon); the tooltip then names the tab.
    const std::string iconPart =
        CutBytes(label, gap ? static_cast<size_t>(gap - label) : labelLength, 15);
    // Without a double space in the label, the tooltip is the whole label and the icon part its
    // first 15 bytes at most.
    const char* tooltipText = gap ? gap + 2 : label;

    const float fullWidth = 2.0f * strip.padding + std::ceil(ImGui::CalcTextSize(label).x);
    // Halfway between an icon width of 30 and a full width of 90 the button is 60 wide, and a
    // right edge at 400 moves to 340. This happens before the enabled test, so a disabled tab
    // keeps its place in the row.
    const float width = strip.iconWidth + (fullWidth - strip.iconWidth) * strip.labelFraction;
    strip.right -= width;

    std::string buttonText = strip.showLabels ? std::string(label) : iconPart;
    // Text after "##" is not shown but counts towards the item's identity, which keeps tabs with
    // equal visible text apart.
    buttonText.append("##tab").append(std::to_string(index));

    const ImVec2 size(std::max(width, 1.0f), std::max(strip.height, 1.0f));
    ImGui::SetCursorPos(ImVec2(strip.right, strip.top));
    if (!enabled) {
        SingleColorStyle faint(ImGuiCol_Text, WithAlpha(p.textFaint, 0x80));
        ImGui::BeginDisabled();
        ImGui::Button(buttonText.c_str(), size);
        ImGui::EndDisabled();
        return false;
    }

    // Taken before the press is handled, so a newly chosen tab gets its colour and bar on the next
    // frame.
    const bool isActive = app.sidePanelTab == index;
    bool pressed = false;
    {
        SingleColorStyle textColor(ImGuiCol_Text, isActive ? p.text : p.textDim);
        pressed = ImGui::Button(buttonText.c_str(), size);
    }
    if (!strip.showLabels && ImGui::IsItemHovered()) ShowTooltip("%s", tooltipText);
    if (isActive) {
        ImDrawList* drawList = strip.drawList ? strip.drawList : ImGui::GetWindowDrawList();
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        drawList->AddRectFilled(ImVec2(min.x, max.y - 2.0f), max, p.accent);
    }
    if (pressed) {
        const int32_t previous = app.sidePanelTab;
        // Pressing tab 3 while it is active gives 0; pressing it from any other tab gives 3.
        // Pressing tab 1 while it is open closes it, so the selection below is cleared on entry
        // only.
        app.sidePanelTab = (previous == index) ? 0 : index;
        if (app.sidePanelTab == 1 && previous != 1) app.selectedEvents.clear();
    }
    return pressed;
}

bool MenuRowItem(const char* label, const char* shortcut, bool selected, int32_t id) {
    char row[128];
    // Label, shortcut and suffix must fit in 127 bytes together, because snprintf cuts at the end,
    // where the distinguishing id stands.
    std::snprintf(row, sizeof(row), "%s  %s##r%d", label, shortcut, id);
    return ImGui::Selectable(row, selected);
}

bool MenuRowItemUnselected(const char* label, const char* shortcut, int32_t id) {
    return MenuRowItem(label, shortcut, false, id);
}

void DrawTextColored(float width, const char* text, uint32_t color) {
    const float textWidth = (text && text[0] != '\0') ? std::ceil(ImGui::CalcTextSize(text).x) : 0.0f;
    // A text of 60 in a width of 200 starts at 70; one wider than `width` starts left of the edge.
    // Null is drawn as an empty line.
    ImGui::SetCursorPosX((width - textWidth) * 0.5f);
    SingleColorStyle style(ImGuiCol_Text, color);
    ImGui::TextUnformatted(text ? text : "");
}

const std::string& FormatFileDate(const std::string& path) {
    // Node-based, so references handed out stay valid as entries are added.
    static std::unordered_map<std::string, std::string> cache;
    // The empty entry is stored before the file is asked, so the early returns below leave "" as
    // the lasting answer for that path.
    auto [entry, inserted] = cache.try_emplace(path);
    if (!inserted) return entry->second;

    struct stat info;
    if (stat(path.c_str(), &info) != 0) return entry->second;
    const time_t modified = info.st_mtime;
    std::tm local;
    if (!localtime_r(&modified, &local)) return entry->second;
    char text[64];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string
    // is assigned by length and would then be empty.
    const size_t length = std::strftime(text, sizeof(text), "%b %d, %Y  %H:%M", &local);
    entry->second.assign(text, length);
    return entry->second;
}
