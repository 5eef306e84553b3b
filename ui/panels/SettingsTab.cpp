// The Settings side panel: the PROJECT section (rates, timecodes, description, loudness, track budget,
// scale) and the APPLICATION section (output, monitoring, routing, workflow, auto-save, variations, demo
// content, updates) in one scrolling region.
//
// [SECTION] Shared pieces
// [SECTION] PROJECT
// [SECTION] APPLICATION
// [SECTION] Tab frame
#include "ui/panels/SettingsTab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "ui/panels/SettingsState.h"
#include "ui/panels/SettingsUpdates.h"
#include "ui/timeline/TimecodeState.h"

namespace {

// ---- [SECTION] Shared pieces ----

// A timecode field's text, kept while the user types in it.
struct TimecodeField {
    // InputText edits this buffer in place, so it has to outlive the frame. It holds at most 31
    // characters and the terminator.
    char text[32] = {};
    // Carries last frame's active state of the field into the next frame. While it is true the
    // text is not formatted again from the project value, which would otherwise replace half-typed
    // input.
    bool editing = false;
};

// State the tab keeps across frames.
struct SettingsTabState {
    TimecodeField startTimecode;
    TimecodeField duration;
    TimecodeField videoStart;
    // Edit buffer for the project description, limited to 255 bytes and the terminator.
    char description[256] = {};
    bool descriptionEditing = false;
    // Passed by reference to TickDeviceRefresh, and it advances just on frames that draw the
    // application section.
    float deviceRefreshTimer = 0.0f;
};
// One instance for the whole tab, used by the drawing functions without a lock because they run on
// the user interface thread.
SettingsTabState gState;

void Heading(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(GetPalette().textDim));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

// Must directly follow the widget it explains, since the hover test refers to the last item
// submitted. The flag lets disabled controls answer too, which is how a locked list can say why it
// is locked. The text goes through "%s", so a percent sign in it is printed as it stands.
void TooltipOnHover(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", text);
}

// ImGui drops a typed character when the callback returns 1 and keeps it on 0, hence the inversion
// of the filter's result.
int TimecodeFilter(ImGuiInputTextCallbackData* data) { return TimecodeCharFilter(data->EventChar) ? 0 : 1; }

// A timecode field over `seconds` at `fps`; true with the new value after an edit that reads as a time.
bool TimecodeInput(const char* label, TimecodeField& field, double seconds, float fps, float width, double* edited) {
    // Formatting comes before the widget is drawn, so an idle field follows changes made
    // elsewhere, such as a new frame rate or a video that has been loaded.
    if (!field.editing) FormatSettingsTimecode(seconds, fps, field.text, sizeof(field.text));
    ImGui::SetNextItemWidth(width);
    // InputText reports a change on each edit, not just on Enter, so the caller's value moves
    // while the user is still typing.
    const bool changed = ImGui::InputText(label, field.text, sizeof(field.text), ImGuiInputTextFlags_CallbackCharFilter,
                                          TimecodeFilter);
    // Has to stay right behind InputText, because IsItemActive describes the last item. The result
    // is read on the next frame.
    field.editing = ImGui::IsItemActive();
    // Text that does not parse yet, such as "01:00" with its two numbers, gives false and leaves
    // the output alone, so the project keeps its previous time until a third number is there.
    return changed && ReadSettingsTimecode(field.text, fps, edited);
}

// ---- [SECTION] PROJECT ----

void DrawProjectSection(AppState& app, Project& project, AudioEngine& engine, float fieldWidth) {
    VideoPlayer& player = GetVideoPlayer();
    const bool videoLoaded = player.loaded != 0;
    Heading("PROJECT");

    // Sample rate: not while a job, the picture read or an export uses the render cache at the old rate.
    {
        // Read once and used for both BeginDisabled and EndDisabled. Choosing a rate below can
        // start a rebuild, and asking again afterwards could give another answer and leave the two
        // calls unpaired.
        const bool blocked = SampleRateChangeBlocked(app);
        const auto& rates = SampleRateChoices();
        const int32_t current = SampleRateEntry(app.projectSampleRate);
        ImGui::SetNextItemWidth(fieldWidth);
        if (blocked) ImGui::BeginDisabled();
        if (ImGui::BeginCombo("Sample Rate##s", rates[static_cast<size_t>(current)].label)) {
            for (size_t i = 0; i < rates.size(); ++i) {
                if (ImGui::Selectable(rates[i].label, static_cast<int32_t>(i) == current)) ChooseSampleRate(app, rates[i].rate);
            }
            ImGui::EndCombo();
        }
        if (blocked) ImGui::EndDisabled();
        TooltipOnHover(blocked ? "Wait for the running job to finish."
                               : "Playback and export rate \xE2\x80\x94 match your DAW session.");
    }

    // Frame rate: the loaded video's own.
    {
        const auto& rates = FrameRateChoices();
        const int32_t current = FrameRateEntry(project.fps);
        ImGui::SetNextItemWidth(fieldWidth);
        if (videoLoaded) ImGui::BeginDisabled();
        if (ImGui::BeginCombo("Framerate##s", rates[static_cast<size_t>(current)].label)) {
            for (size_t i = 0; i < rates.size(); ++i) {
                // Only the project value changes here, and no rebuild starts. The timecode fields
                // further down read the new rate in the same frame.
                if (ImGui::Selectable(rates[i].label, static_cast<int32_t>(i) == current)) project.fps = rates[i].fps;
            }
            ImGui::EndCombo();
        }
        if (videoLoaded) ImGui::EndDisabled();
        TooltipOnHover(videoLoaded ? "Framerate is locked to the loaded video."
                                   : "Project framerate \xE2\x80\x94 a loaded video overrides this.");
    }

    // Shared by the three timecode fields. It is meaningful only directly after a TimecodeInput
    // that returned true, since a failed read leaves whatever was there before.
    double value = 0.0;
    // The start timecode is stored as the double that was read. The duration and the video start
    // are narrowed to float and go through setters that apply their limits.
    if (TimecodeInput("Start timecode##s", gState.startTimecode, project.startTC, project.fps, fieldWidth, &value)) {
        project.startTC = value;
    }
    TooltipOnHover("Start timecode \xE2\x80\x94 offsets clip positions in AAF/BWF export.");
    if (TimecodeInput("Timeline duration##dur", gState.duration, project.totalDuration, project.fps, fieldWidth, &value)) {
        SetTimelineDuration(project, static_cast<float>(value));
    }
    TooltipOnHover("Timeline duration. Loading a video overrides this.");
    if (videoLoaded) {
        if (TimecodeInput("Video start##vst", gState.videoStart, player.startOffset, project.fps, fieldWidth, &value)) {
            SetVideoStart(project, player, static_cast<float>(value));
        }
        TooltipOnHover("Where the video starts on the timeline (HH:MM:SS:FF).");
    }

    // Description: follows the project while the user is not typing in it.
    if (!gState.descriptionEditing) {
        // The stored text may be longer than the buffer, so the copy stops at 255 bytes and the
        // terminator is written by hand.
        const size_t n = std::min(app.projectDescription.size(), sizeof(gState.description) - 1);
        std::memcpy(gState.description, app.projectDescription.data(), n);
        gState.description[n] = '\0';
    }
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 4.0f);
    if (ImGui::InputTextWithHint("##projdesc", "Project description\xE2\x80\xA6", gState.description,
                                 sizeof(gState.description))) {
        app.projectDescription = gState.description;
        app.projectDirty = true;
    }
    // Taken after the input has been drawn, so the refresh above skips the next frame for as long
    // as the field has the focus.
    gState.descriptionEditing = ImGui::IsItemActive();

    // Loudness.
    Heading("Target Loudness");
    if (ImGui::Checkbox("Normalize##s", &project.normalizeLUFS)) {
        // The engine holds its own copy of the flag. It is brought in line before the rebuild
        // starts, in both directions of the checkbox.
        engine.normalizeLUFS = project.normalizeLUFS;
        StartSettingsRebuild("Applying loudness normalization\xE2\x80\xA6");
    }
    TooltipOnHover("Balances each group to its target loudness, so groups sit apart for contrast.");
    // Display order of the groups, shared by the loudness and the track fields. The values remain
    // the real indices into trackGroups, so group 1 is drawn first and group 0 last.
    const int32_t groupOrder[3] = {1, 2, 0};
    if (project.normalizeLUFS) {
        for (const int32_t g : groupOrder) {
            TrackGroup& group = project.trackGroups[static_cast<size_t>(g)];
            char label[64];
            // The part after ## is not shown but counts towards the widget's ID, so two groups
            // with the same name still get separate fields.
            std::snprintf(label, sizeof(label), "%s target##lufs%d", group.name.c_str(), g);
            ImGui::SetNextItemWidth(fieldWidth);
            ImGui::DragFloat(label, &group.targetLUFS, 0.5f, -60.0f, -6.0f, "%.0f LUFS", ImGuiSliderFlags_AlwaysClamp);
            // The drag writes the project value on each step, but the engine copy and the rebuild
            // wait for the release. Dragging from -30 to -20 therefore starts one rebuild instead
            // of one per half unit.
            if (ImGui::IsItemDeactivatedAfterEdit()) {
                engine.groupTargetLUFS[static_cast<size_t>(g)] = group.targetLUFS;
                StartSettingsRebuild("Adjusting loudness target\xE2\x80\xA6");
            }
        }
    }

    // Track budget.
    Heading("Track Budget");
    if (ImGui::Checkbox("Limit tracks##budget", &project.budgetMode)) {
        // Runs when the limit is switched on and when it is switched off, because the layers'
        // track assignment has to be worked out anew either way. It comes first so that the
        // rebuild starts with the new assignment in place.
        ReassignTracks(project);
        StartSettingsRebuild("Applying track budget\xE2\x80\xA6");
    }
    TooltipOnHover("Cap each group's track count. Excess layers are muted, Hero events first.");
    if (project.budgetMode) {
        for (const int32_t g : groupOrder) {
            TrackGroup& group = project.trackGroups[static_cast<size_t>(g)];
            char label[64];
            std::snprintf(label, sizeof(label), "%s tracks##tc%d", group.name.c_str(), g);
            ImGui::SetNextItemWidth(fieldWidth);
            // At a speed of 0.15 the count moves by one for roughly seven pixels of mouse travel.
            // The clamp flag holds typed values to 1..48 as well.
            ImGui::DragInt(label, &group.trackCount, 0.15f, 1, 48, "%d", ImGuiSliderFlags_AlwaysClamp);
            if (ImGui::IsItemDeactivatedAfterEdit()) {
                ReassignTracks(project);
                StartSettingsRebuild("Applying track budget\xE2\x80\xA6");
            }
        }
    }

    // Musical scale.
    Heading("Musical Scale");
    ImGui::SetNextItemWidth(fieldWidth);
    if (ImGui::BeginCombo("Scale##ms", ScaleName(project.scaleType))) {
        const auto& offered = OfferedScales();
        for (size_t i = 0; i < offered.size(); ++i) {
            if (i == 4) ImGui::Separator();
            if (ImGui::Selectable(ScaleName(offered[i]), offered[i] == project.scaleType)) {
                project.scaleType = offered[i];
                FollowScaleChange(app);
            }
        }
        ImGui::EndCombo();
    }
    TooltipOnHover("Quantize clip pitches to a scale. Best on tonal material.");
    // Without a scale the root has no use, so its list is hidden. The stored root stays and shows
    // again when a scale is chosen.
    if (project.scaleType != 0) {
        const auto& roots = RootNoteNames();
        // Guards the name lookup against a stored root outside 0..11. A root of 14 is shown as
        // "B", and the project value changes only when the user picks an entry.
        const int32_t root = std::clamp(project.scaleRoot, 0, 11);
        ImGui::SetNextItemWidth(fieldWidth);
        if (ImGui::BeginCombo("Root note##ms", roots[static_cast<size_t>(root)])) {
            for (size_t i = 0; i < roots.size(); ++i) {
                if (ImGui::Selectable(roots[i], static_cast<int32_t>(i) == root)) {
                    project.scaleRoot = static_cast<int32_t>(i);
                    FollowScaleChange(app);
                }
            }
            ImGui::EndCombo();
        }
        TooltipOnHover("Root note (tonic) of the scale.");
    }
}

// ---- [SECTION] APPLICATION ----

void DrawRoutingBlock(AppState& app, AudioEngine& engine, AudioOutput& output) {
    // The caller draws this block only for an open stream with more than two channels, so the
    // loops below have channels to offer.
    const int32_t channels = output.openedChannels;
    const std::vector<int32_t> roles = RoutingRoles(engine);
    bool changed = false;

    Heading("Identify \xE2\x80\x94 which speaker is each output channel?");
    // One reading serves the whole row, so a click in this frame changes the highlight on the next
    // one.
    const int32_t identified = engine.identifyChannel.load();
    for (int32_t ch = 0; ch < channels; ++ch) {
        // Six buttons to a row: channels 0 and 6 begin a new line and the others continue the
        // current one.
        if (ch % 6 != 0) ImGui::SameLine();
        char label[40];
        std::snprintf(label, sizeof(label), "%d##idt%d", ch + 1, ch);
        // Fixed before the button is drawn, since the click toggles the channel. The two colours
        // pushed for a sounding button are then popped under the same condition.
        const bool sounding = ch == identified;
        if (sounding) {
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.18f, 0.55f, 0.28f, 1.0f));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.22f, 0.65f, 0.33f, 1.0f));
        }
        if (ImGui::Button(label, ImVec2(38.0f, 0.0f))) {
            ToggleIdentifyChannel(engine, ch);
            changed = true;
        }
        if (sounding) ImGui::PopStyleColor(2);
    }
    ImGui::SameLine();
    if (ImGui::Button("Off##idtoff")) {
        // -1 matches no channel index, so no button is highlighted.
        engine.identifyChannel.store(-1);
        changed = true;
    }
    TooltipOnHover("Stop the tone.");

    Heading("Output routing (role \xE2\x86\x92 channel)");
    // Three columns, each giving up 48 pixels for its role label and spacing. With 444 pixels
    // available each list gets (444 - 144) / 3 = 100, and with 300 the result of 52 is raised to
    // 60.
    const float comboWidth = std::max(60.0f, (ImGui::GetContentRegionAvail().x - 3.0f * 48.0f) / 3.0f);
    for (size_t k = 0; k < roles.size(); ++k) {
        if (k % 3 != 0) ImGui::SameLine();
        const int32_t position = static_cast<int32_t>(k);
        char label[40];
        std::snprintf(label, sizeof(label), "%s##map%d", RoutingRoleName(roles[k]), position);
        // On a six-channel output, an entry of 9 for position 2 counts as 2 and is shown as "Ch
        // 3". Channels are zero-based inside and one-based on screen.
        const int32_t routed = RoutedChannel(engine, position, channels);
        char preview[16];
        std::snprintf(preview, sizeof(preview), "Ch %d", routed + 1);
        ImGui::SetNextItemWidth(comboWidth);
        if (ImGui::BeginCombo(label, preview)) {
            for (int32_t ch = 0; ch < channels; ++ch) {
                char entry[16];
                std::snprintf(entry, sizeof(entry), "Ch %d", ch + 1);
                if (ImGui::Selectable(entry, ch == routed)) {
                    SetRoutedChannel(engine, position, ch);
                    changed = true;
                }
            }
            ImGui::EndCombo();
        }
    }
    if (ImGui::Button("Reset map##rstmap")) {
        ResetRouting(engine);
        changed = true;
    }
    TooltipOnHover("Reset to canonical order.");
    // Stored once after all controls, so the saved map includes whatever was changed in this
    // frame. Only the entries for the roles on show are passed on.
    if (changed) StoreDeviceRouting(app, engine, output, static_cast<int32_t>(roles.size()));
}

// The calls that replace the device list, switch the device and switch the format run in drawing
// order, and later controls read the output and the engine again. A change made higher up is
// therefore already seen by the format list and the routing block below it.
void DrawApplicationSection(AppState& app, AudioEngine& engine, float fieldWidth) {
    AudioOutput& output = GetAudioOutput();
    Heading("APPLICATION");
    Heading("Audio");

    // The list follows devices that come and go. A hung sound server would hold the frame for the
    // listing's time limit: the listing runs on a thread of its own, and a frame takes it when it is done.
    TakeOutputDeviceListing(output);
    // A finished listing is taken before a new one may be started, and the list is drawn after
    // both, so the loop below works on one settled list.
    if (TickDeviceRefresh(gState.deviceRefreshTimer, ImGui::GetIO().DeltaTime)) StartOutputDeviceListing(output);
    if (!output.devices.empty()) {
        // The index is checked against the current list, which may have just been replaced by a
        // shorter one. Outside the range the preview reads "Default".
        const bool selected = output.selectedIndex >= 0 && output.selectedIndex < static_cast<int32_t>(output.devices.size());
        const std::string preview = selected ? output.devices[static_cast<size_t>(output.selectedIndex)].name : "Default";
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize("Output").x -
                                ImGui::GetStyle().ItemInnerSpacing.x);
        PanelStyle style;
        if (ImGui::BeginCombo("Output##dev", preview.c_str())) {
            for (size_t i = 0; i < output.devices.size(); ++i) {
                const OutputDevice& device = output.devices[i];
                std::string label = device.name + (device.isDefault ? " (Default)" : "");
                // Two identical devices can report the same name, and the position behind ## keeps
                // their entries apart for ImGui.
                label += "##dev" + std::to_string(i);
                if (ImGui::Selectable(label.c_str(), static_cast<int32_t>(i) == output.selectedIndex)) {
                    ChooseOutputDevice(app, engine, output, static_cast<int32_t>(i));
                }
            }
            ImGui::EndCombo();
        }
    }

    {
        const auto& formats = MonitorFormats();
        const int32_t current = MonitorFormatEntry(engine.monitorLayout.load(), engine.binaural.load());
        const int32_t deviceChannels = SelectedDeviceChannels(output);
        ImGui::SetNextItemWidth(fieldWidth);
        PanelStyle style;
        if (ImGui::BeginCombo("Format##mon", formats[static_cast<size_t>(current)].label)) {
            for (size_t i = 0; i < formats.size(); ++i) {
                // Tested against the selected device's channel count, not the opened stream's. A
                // device that currently runs in stereo can therefore still offer a surround format
                // it has the channels for.
                const bool enabled = MonitorFormatEnabled(formats[i], deviceChannels);
                if (!enabled) ImGui::BeginDisabled();
                if (ImGui::Selectable(formats[i].label, static_cast<int32_t>(i) == current)) {
                    ChooseMonitorFormat(app, engine, output, static_cast<int32_t>(i));
                }
                if (!enabled) {
                    ImGui::EndDisabled();
                    // The entry is disabled, and ImGui reports no hover on disabled items unless
                    // this flag asks for it.
                    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                        ShowTooltip("This device only has %d output channels.", deviceChannels);
                    }
                }
            }
            ImGui::EndCombo();
        }
        TooltipOnHover("Playback layout.");
    }
    // Read after both lists, so a stream reopened by a choice in this frame is judged by its new
    // channel count. Stereo and mono outputs get no routing block.
    if (output.streamOpen && output.openedChannels > 2) DrawRoutingBlock(app, engine, output);

    Heading("Workflow");
    if (ImGui::Checkbox("Follow selection##af", &app.audioFocusLatched)) SavePrefs();
    TooltipOnHover("Stay zoomed and follow each event you select (A).");
    if (ImGui::Checkbox("Import chains as groups##chain", &app.chainsImportAsGroup)) SavePrefs();
    TooltipOnHover("Place each chain as one linked group.");

    Heading("Auto-Save");
    // Starts the wait afresh, so time counted earlier cannot trigger a save right after the box is
    // ticked.
    if (ImGui::Checkbox("Auto-save enabled##as", &app.autoSaveEnabled)) app.autoSaveElapsed = 0.0;
    TooltipOnHover("Save at intervals, keeping rotating backups. Requires a saved project.");
    // Tested again at EndDisabled. The controls in between change only the interval, the elapsed
    // time and the number of backups, so both tests agree.
    if (!app.autoSaveEnabled) ImGui::BeginDisabled();
    {
        const auto& intervals = AutoSaveIntervals();
        const int32_t current = AutoSaveIntervalEntry(app.autoSaveInterval);
        ImGui::SetNextItemWidth(fieldWidth);
        PanelStyle style;
        if (ImGui::BeginCombo("Interval##as", intervals[static_cast<size_t>(current)].label)) {
            for (size_t i = 0; i < intervals.size(); ++i) {
                if (ImGui::Selectable(intervals[i].label, static_cast<int32_t>(i) == current)) {
                    app.autoSaveInterval = intervals[i].seconds;
                    // Time already counted under a longer interval could exceed the newly chosen
                    // one and make a save due at once, so the count restarts.
                    app.autoSaveElapsed = 0.0;
                }
            }
            ImGui::EndCombo();
        }
    }
    ImGui::SetNextItemWidth(fieldWidth);
    ImGui::SliderInt("Backups to keep##as", &app.maxBackups, 1, 20, "%d");
    TooltipOnHover("Rotating backups, kept in the project's Backups folder.");
    if (!app.autoSaveEnabled) ImGui::EndDisabled();

    Heading("Export Variations");
    {
        const char* styles[2] = {"Simple", "UCS-tagged"};
        // A stored value other than 1 is treated as "Simple", which also keeps the index inside
        // the two-entry array.
        const int32_t current = app.varNameStyle == 1 ? 1 : 0;
        ImGui::SetNextItemWidth(fieldWidth);
        PanelStyle style;
        if (ImGui::BeginCombo("Filename style##var", styles[current])) {
            for (int32_t i = 0; i < 2; ++i) {
                if (ImGui::Selectable(styles[i], i == current)) {
                    app.varNameStyle = i;
                    SavePrefs();
                }
            }
            ImGui::EndCombo();
        }
    }
    if (ImGui::Checkbox("Normalize takes to -1 dBFS##var", &app.varNormalize)) SavePrefs();

    Heading("Demo Content");
    {
        SecondaryButtonStyle style;
        if (ImGui::Button("Restore Demo Content")) RestoreDemoContent(app);
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ShowTooltip("Restore the bundled demo content. Your own files are never overwritten.");
    }

    DrawUpdatesSection(app, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace

// ---- [SECTION] Tab frame ----

void DrawSettingsTab(ImDrawList* /*draw*/, const UILayout& layout) {
    AppState& app = GetAppState();
    const Palette& pal = GetPalette();
    const float W = layout.sidePanelWidth;
    const float H = layout.videoHeight;
    // A collapsed panel leaves before BeginChild, where a size of zero would mean "fill the
    // remaining space" instead of nothing.
    if (W <= 0.0f || H <= 0.0f) return;
    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    // The outer region neither scrolls nor paints itself. That keeps the title in place while the
    // inner region scrolls, and the background is filled by hand below.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoBackground;
    if (ImGui::BeginChild("##settings_tab", ImVec2(W, H), false, flags)) {
        // Pushed before the field width is worked out, because that width depends on the current
        // font size.
        if (app.fontSmall) ImGui::PushFont(app.fontSmall);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        // Draw list calls take screen coordinates, so the window position is added to the fill and
        // the title, while SetCursorPos below is relative to the window.
        const ImVec2 p = ImGui::GetWindowPos();
        draw->AddRectFilled(p, ImVec2(p.x + W, p.y + H), pal.panelBg);
        draw->AddText(ImVec2(p.x + 16.0f, p.y + 10.0f), pal.text, "SETTINGS");
        // Eight font heights wide, unless the panel leaves less than that beside 172 pixels for
        // labels and margins, and never below 120. A 16 pixel font gives 128 in a panel of 400,
        // while a panel of 280 allows 108 and so ends at 120.
        const float fieldWidth = std::max(120.0f, std::min(8.0f * ImGui::GetFontSize(), W - 172.0f));
        ImGui::SetCursorPos(ImVec2(16.0f, 30.0f));
        // Leaves 16 pixels on each side, 30 above for the title and 8 below. The lower limit of 1
        // keeps a tiny panel from passing zero or a negative size, which ImGui would read as
        // relative to the space left.
        if (ImGui::BeginChild("##settingsscroll", ImVec2(std::max(W - 32.0f, 1.0f), std::max(H - 38.0f, 1.0f)), false,
                              ImGuiWindowFlags_NoBackground)) {
            DrawProjectSection(app, GetProject(), GetAudioEngine(), fieldWidth);
            ImGui::Separator();
            DrawApplicationSection(app, GetAudioEngine(), fieldWidth);
        }
        // ImGui requires EndChild even when BeginChild returned false, so both calls stand outside
        // their if blocks.
        ImGui::EndChild();
        if (app.fontSmall) ImGui::PopFont();
    }
    ImGui::EndChild();
}
