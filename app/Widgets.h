#pragma once
// Small drawing helpers shared by the main window and the panels. Colours are Palette slots; sizes are
// in points and follow the current font size. User-interface thread only.

#include <imgui.h>

#include <cstdint>
#include <string>

// Shows a tooltip with the formatted text in the shared tooltip style (padding, rounding, colours and the
// regular small font). Call it while the item it belongs to is hovered.
void ShowTooltip(const char* format, ...) IM_FMTARGS(1);

// A rounded toggle "pill" at `pos` (screen) of size w × h drawn into `drawList`, with an optional check
// mark, tooltip and close mark. `id` scopes its two invisible buttons. `closeClicked` (optional) receives
// whether the close mark was clicked this frame; it is written only when `closable`. Returns whether the
// main part was clicked (left button pressed over it) this frame.
bool DrawPill(ImDrawList* drawList, ImVec2 pos, float w, float h, bool active, const char* label, const char* id,
              uint32_t color, const char* tooltip, bool showCheck, bool closable, bool* closeClicked,
              const char* closeTooltip);

// Shared values of the title bar's tab strip, laid out from the right edge to the left. Coordinates are
// local to the current window.
struct TabStripContext {
    float labelFraction = 1.0f;  // 0 icons only .. 1 full labels; widths are interpolated with it
    bool showLabels = true;      // whether the labels or only their icons are drawn
    float padding = 0.0f;        // horizontal padding on each side of a label
    float iconWidth = 0.0f;      // width of a button in icon mode
    float right = 0.0f;          // the cursor: right edge of the next button; moves left by each button
    float top = 0.0f;            // top of the row
    float height = 0.0f;         // height of the row and of each button
    ImDrawList* drawList = nullptr;  // where the active tab's bar is drawn
};

// One button of the tab strip for side-panel tab `index`. `label` is an icon, two spaces and the name.
// Pressing an enabled button selects that tab, or tab 0 when it already was active; entering tab 1 from
// another tab clears the event selection. Returns whether it was pressed (never when disabled).
bool TabStripButton(TabStripContext& strip, const char* label, int32_t index, bool enabled);

// A full-width selectable row "label  shortcut", kept apart from equal rows by `id`. Returns the click.
bool MenuRowItem(const char* label, const char* shortcut, bool selected, int32_t id);
bool MenuRowItemUnselected(const char* label, const char* shortcut, int32_t id);

// One line of `text` in `color`, centred in `width` from the left edge of the current window's content.
void DrawTextColored(float width, const char* text, uint32_t color);

// The file's modification time in local time as "%b %d, %Y  %H:%M", or "" when it cannot be read. Each path
// is asked of the file system once per run; the answer is kept, even an empty one.
const std::string& FormatFileDate(const std::string& path);
