/*
 * Draws the export options and the Export button as one immediate-mode panel. The checkboxes and
 * combos write straight into AppState, and their change results are collected in one flag that
 * marks the project dirty at the end of the scrolling content. The footer is drawn after the
 * options, so the button's label, tooltip and enabled state come from the values just edited.
 * Pressing it hands the app state and project to StartExportFromTab.
 */
#include "ui/panels/ExportTab.h"

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "export/ExportStart.h"
#include "model/Prefs.h"
#include "model/Project.h"

namespace {

ImVec4 Colour(uint32_t rgba) { return ImGui::ColorConvertU32ToFloat4(rgba); }

// A checkbox in the tab's look: `sectionOff` draws it in the secondary colour (its section is off); a box
// that is off itself is drawn at alpha 96.
bool TabCheckbox(const char* label, bool* value, bool sectionOff, const char* tooltip)
{
    const Palette& pal = GetPalette();
    // The section's state is tested first, so a ticked and an unticked box look the same in a
    // disabled section. The colour is picked before the checkbox runs, so a click shows its new
    // colour on the next frame.
    const uint32_t colour = sectionOff ? pal.textDim : !*value ? WithAlpha(pal.textDim, 96) : pal.text;
    ImGui::PushStyleColor(ImGuiCol_Text, Colour(colour));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, Colour(colour));
    const bool changed = ImGui::Checkbox(label, value);
    ImGui::PopStyleColor(2);
    if (tooltip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", tooltip);
    return changed;
}

// A section checkbox: only its own state decides its look.
bool SectionCheckbox(const char* label, bool* value, const char* tooltip)
{
    const Palette& pal = GetPalette();
    const uint32_t colour = *value ? pal.text : WithAlpha(pal.textDim, 96);
    ImGui::PushStyleColor(ImGuiCol_Text, Colour(colour));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, Colour(colour));
    const bool changed = ImGui::Checkbox(label, value);
    ImGui::PopStyleColor(2);
    if (tooltip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", tooltip);
    return changed;
}

void RowLabel(const char* label, float column)
{
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(Colour(GetPalette().textDim), "%s", label);
    // SameLine with an offset measures from the window's left edge, not from the end of the label,
    // so controls in different rows start at the same x.
    ImGui::SameLine(column);
}

void Separator()
{
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    // A draw-list line takes no room in the layout, so the two Dummy items supply the space above
    // and below it.
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), WithAlpha(GetPalette().border, 80));
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
}

}  // namespace

void DrawExportTab(ImDrawList* draw, const UILayout& layout) {
    AppState& app = GetAppState();
    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    const ImVec2 size(layout.displayWidth - layout.videoWidth, layout.videoHeight);
    // The draw list works in screen coordinates, hence the window position added here;
    // SetCursorPos further down takes window-relative ones and leaves it out.
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + size.y),
                        pal.panelBg);
    // A window no wider than the video area leaves no room for the panel. BeginChild would read a
    // zero or negative size as "fill the rest" or "leave this margin", so the function stops
    // first.
    if (size.x <= 0.0f || size.y <= 0.0f) return;

    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const bool hasLayers = !project.results.empty();
    const bool blocksReady = engine.blocksReady.load();
    const bool reverbOn = engine.reverb.enabled;

    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Colour(pal.panelBg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f, 12.0f));
    // EndChild is called whether or not BeginChild returns true, as ImGui requires, so it stands
    // outside this block together with the two style pops.
    if (ImGui::BeginChild("##export_panel", size, false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        const float panelWidth = ImGui::GetWindowWidth();
        // Heading, and the note that only the work area goes out.
        if (app.fontHeading) ImGui::PushFont(app.fontHeading);
        ImGui::TextColored(Colour(pal.text), "EXPORT");
        if (app.fontHeading) ImGui::PopFont();
        if (app.workAreaIn >= 0.0f && app.workAreaOut >= 0.0f && app.workAreaOut > app.workAreaIn) {
            // Places the note 112 pixels in from the panel's right edge, on the heading's line.
            ImGui::SameLine(panelWidth - 32.0f - 80.0f);
            ImGui::TextColored(Colour(WithAlpha(pal.accent, 160)), "work area");
        }

        const float frame = ImGui::GetFrameHeight();
        const float footer = frame + 24.0f;
        // Keeps the scrolling content clear of the footer. With a panel height of 600 and a frame
        // height of 21 the footer takes 45, so the first bound gives 600 - 30 - 45 = 525; the
        // smaller of the two bounds wins, and zero is the floor.
        const float contentHeight =
            std::max(0.0f, std::min(size.y - 30.0f - footer, ImGui::GetContentRegionAvail().y - footer));
        if (ImGui::BeginChild("##exp_content", ImVec2(0.0f, contentHeight), false, ImGuiWindowFlags_NoBackground)) {
            float column = 0.0f;
            for (const char* l : {"Normalize", "Placement", "Bounce", "Include", "Handles"})
                column = std::max(column, std::ceil(ImGui::CalcTextSize(l).x));
            // Label column: the widest label, rounded up, plus the 16 pixel padding pushed above
            // and 12 more. A widest label of 62 puts the controls at x = 90.
            column += ImGui::GetStyle().WindowPadding.x + 12.0f;

            // Every option below but the layout and the loudness choice is stored in the project, so a change
            // marks the project as changed.
            bool projectOptionChanged = false;

            // AAF section.
            projectOptionChanged |=
                SectionCheckbox("AAF Session", &app.exportFormatAAF, "AAF session for Pro Tools / Nuendo / DaVinci");
            // Read after the section checkbox has run, so switching the section off greys its
            // options in the same frame.
            const bool aafOff = !app.exportFormatAAF;
            ImGui::BeginDisabled(aafOff);
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Handles", column);
            // Nested inside the section's own disabling: the length field is greyed when either
            // the section is off or full source is on, since full source makes a length
            // meaningless.
            ImGui::BeginDisabled(app.handleFullSource);
            ImGui::SetNextItemWidth(std::max(48.0f, ImGui::CalcTextSize("10.0s").x + 16.0f));
            // The result is combined with |=, which evaluates its right side each time. A
            // short-circuiting || would stop drawing the later controls once one had changed.
            // AlwaysClamp holds typed values to 0.1 to 10 seconds too.
            projectOptionChanged |= ImGui::DragFloat("##hdl", &app.handleDuration, 0.1f, 0.1f, 10.0f, "%.1fs",
                                                     ImGuiSliderFlags_AlwaysClamp);
            ImGui::EndDisabled();
            // EndDisabled adds no item, so this still asks about the length field. The flag lets
            // the tooltip appear while the field is greyed.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", "Handle length (each side)");
            ImGui::SameLine();
            projectOptionChanged |=
                TabCheckbox("Full source", &app.handleFullSource, aafOff, "Include entire source file as handles");
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Channels", column);
            projectOptionChanged |= TabCheckbox("Source channels", &app.exportAAFSourceChannels, aafOff,
                        "Preserve source audio channel layout\n(mono, stereo, 5.1, 7.1) as multi-mono tracks");
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Include", column);
            projectOptionChanged |=
                TabCheckbox("Clip gain", &app.exportAAFVolAuto, aafOff, "Intensity curves as clip gain automation");
            ImGui::SameLine();
            projectOptionChanged |= TabCheckbox("Markers", &app.exportAAFMarkers, aafOff,
                                                "Include sync point markers\n(PT Import format)");
            ImGui::EndDisabled();

            Separator();

            // WAV section.
            projectOptionChanged |= SectionCheckbox("WAV Bounce", &app.exportFormatWAV, "24-bit BWF audio files");
            const bool wavOff = !app.exportFormatWAV;
            ImGui::BeginDisabled(wavOff);
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Bounce", column);
            projectOptionChanged |= TabCheckbox("Mix", &app.exportWavMixdown, wavOff, "Single mixdown file");
            ImGui::SameLine();
            projectOptionChanged |= TabCheckbox("Stems", &app.exportWavStems, wavOff, "One file per group");
            ImGui::SameLine();
            projectOptionChanged |= TabCheckbox("Tracks", &app.exportWavTracks, wavOff, "One file per track slot");
            ImGui::SameLine();
            projectOptionChanged |=
                TabCheckbox("Clips", &app.exportWavClips, wavOff, "Each layer as a timestamped BWF");
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Layout", column);
            {
                static const char* const kLayouts[] = {"Stereo", "5.1", "7.1.4", "AmbiX"};
                PanelStyle style;
                const float avail = ImGui::GetContentRegionAvail().x;
                // Fixed at 180 pixels where there is room, otherwise 8 less than what is left: 150
                // available gives 142.
                ImGui::SetNextItemWidth(avail < 180.0f ? avail - 8.0f : 180.0f);
                // The count must match kLayouts, and the clamp below keeps the stored index inside
                // it. The change is left out of projectOptionChanged.
                if (ImGui::Combo("##wavlayout", &app.exportWavLayout, kLayouts, 4))
                    app.exportWavLayout = std::clamp(app.exportWavLayout, 0, 3);
            }
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ShowTooltip("%s", "Channel layout for Mix and Stems. Tracks and Clips are unaffected.");
            // An empty line is skipped altogether, so the rows below move up for a layout that has
            // nothing to list.
            const std::string channels = ExportChannelsLine(app.exportWavLayout);
            if (!channels.empty()) {
                ImGui::SetCursorPosX(column);
                ImGui::TextColored(Colour(WithAlpha(pal.textDim, 178)), "%s", channels.c_str());
            }
            ImGui::Dummy(ImVec2(0.0f, 2.0f));
            RowLabel("Normalize", column);
            {
                static const char* const kLoudness[] = {"Off", "-14 LUFS (streaming)", "-16 LUFS", "-18 LUFS",
                                                        "-23 LUFS (EBU R128)"};
                PanelStyle style;
                const float avail = ImGui::GetContentRegionAvail().x;
                ImGui::SetNextItemWidth(avail < 180.0f ? avail - 8.0f : 180.0f);
                // This choice is written to the preferences as soon as it changes instead of
                // marking the project dirty.
                if (ImGui::Combo("##wavlufs", &app.exportWavLUFSIndex, kLoudness, 5)) {
                    app.exportWavLUFSIndex = std::clamp(app.exportWavLUFSIndex, 0, 4);
                    SavePrefs();
                }
            }
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ShowTooltip("%s", "Loudness-match the Mixdown on export. Stems, Tracks and Clips are unaffected.");
            ImGui::EndDisabled();

            Separator();

            // The wet reverb stem.
            RowLabel("Reverb", column);
            // The reverb stem accompanies one of the two formats, so it needs at least one of them
            // on. Both checkboxes have run by now, so this is the current state.
            const bool noFormat = !app.exportFormatAAF && !app.exportFormatWAV;
            // With several reasons to be disabled, the missing reverb is named first, then the
            // missing format.
            const char* reverbTip = !reverbOn ? "Enable reverb in the Mixer tab first"
                                    : noFormat ? "Select a format above first"
                                               : "Separate wet reverb alongside the dry components. The Mix always "
                                                 "includes it.";
            ImGui::BeginDisabled(noFormat || !reverbOn);
            projectOptionChanged |= TabCheckbox("Wet stem", &app.exportReverbStem, noFormat || !reverbOn, reverbTip);
            ImGui::EndDisabled();
            // Only ever raises the flag; a frame without changes must not clear a dirty mark set
            // elsewhere.
            if (projectOptionChanged) app.projectDirty = true;
        }
        ImGui::EndChild();

        // Footer: a faint line and the Export button.
        const ImVec2 wp = ImGui::GetWindowPos();
        // Measured up from the panel's bottom edge, so the footer stays put however short the
        // content is.
        const float footerTop = wp.y + ImGui::GetWindowHeight() - footer;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(wp.x, footerTop), ImVec2(wp.x + panelWidth, footerTop),
                                            WithAlpha(pal.textDim, 30));
        // Must follow the option rows, or a box ticked this frame would reach the button one frame
        // late.
        const ExportButtonState button = GetExportButtonState(app, hasLayers, blocksReady);
        // Centres the button in the footer: a footer of frame + 24 leaves 12 pixels above and
        // below.
        ImGui::SetCursorScreenPos(ImVec2(wp.x + 16.0f, footerTop + (footer - frame) * 0.5f));
        {
            RoundedFrameStyle style;
            ImGui::BeginDisabled(!button.enabled);
            // A disabled ImGui button does not report a press, so an export starts only while
            // button.enabled holds.
            if (ImGui::Button(button.label.c_str())) StartExportFromTab(app, project);
            ImGui::EndDisabled();
        }
        if (!button.tooltip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ShowTooltip("%s", button.tooltip.c_str());
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}
