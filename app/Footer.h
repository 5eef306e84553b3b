#pragma once
// The footer: the status line below the timeline. Left: the export, a live job, a library scan, the
// toast or the notice that no audio output runs, whichever comes first; right: the project summary.

#include <cstdint>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

struct AppState;
struct Palette;
struct UILayout;
enum class ToastKind : int32_t;

// The live job's line: "%s  event %d / %d  ·  %d clips" when `total` is above 0, else "%s  %d clips";
// at most 127 bytes.
std::string FormatLiveJobText(const char* label, int32_t done, int32_t total, int32_t clips);

// The toast's colour by its kind: red-orange (255, 120, 100) for a failure, amber (255, 200, 100) for a
// warning, green (180, 220, 180) for anything done. Opaque; the footer fades it with the toast's timer.
uint32_t ToastColor(ToastKind kind);

// The footer's steady line, in amber, while no audio output stream runs (after the toasts and jobs).
inline constexpr const char* kNoAudioOutputNotice = "No audio output \xE2\x80\x94 Play tries the default device again";

// "%d events   %d kHz   %.0f fps".
std::string FormatProjectSummary(int32_t events, int32_t sampleRate, float fps);

// The list a toast opens when its text or its "Show list" link is clicked (a toast shown with details,
// AppState::ShowToast): what it holds and where the footer drew it in the last frame, for automation of
// the real window and for tests.
struct FooterToastList {
    bool open = false;               // the list's popup "##toastlist" was drawn in the last frame
    std::string title;               // the heading: the details' title, else the toast's text
    std::vector<std::string> lines;  // one per entry
    ImRect linkRect;                 // the toast's text and link; empty while no toast with a list shows
    ImRect closeRect;                // the list's "Close" button
    // The toast's line as the last frame drew it: a text longer than the footer's room is cut with "…",
    // and the whole text shows in a tooltip over it (and goes to the log once).
    std::string shownText;  // empty while no toast shows
    ImRect textRect;        // where shownText was drawn
    bool wholeTextTooltip = false;  // the tooltip with the whole text was drawn
};
const FooterToastList& GetFooterToastList();

// Draws the footer at the window's layout cursor (after the timeline) with the "##main" draw list and
// reserves its space with the child region "##footer". A toast with a list gets an underlined "Show list"
// after its text; a click on either opens the list above the footer.
void DrawFooter(AppState& app, const UILayout& layout, ImDrawList* draw);

// The eight-dot spinner of the footer's lines, centred at (x + r, cy) with r = 0.35 × fontSize.
void DrawFooterSpinner(ImDrawList* draw, float x, float cy, float fontSize, uint32_t color, double clock);
