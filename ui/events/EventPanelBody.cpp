// [SECTION] Curve section: the two editors, their drags and the sync handle
// [SECTION] Fill and Bed column: spectral layers, scene link, trace to curves
// [SECTION] Bus toggle
// [SECTION] Controls row: volume, Clip offset, pitch
// [SECTION] Scene row
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/EventCurves.h"
#include "model/FrameRate.h"
#include "model/Undo.h"
#include "picture/PictureRead.h"
#include "picture/VideoPlayer.h"
#include "ui/events/ClipBedState.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/InspectorControlsState.h"
#include "ui/events/EventPanelSections.h"
#include "ui/timeline/TimecodeState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

constexpr const char* kGlyphScene = "\xee\x84\xb1";   // U+E131
constexpr const char* kGlyphTrace = "\xef\x85\x80";   // U+F140

// Index of the event whose sync handle is being dragged, -1 for none. It lasts across frames, so
// the drag goes on when the pointer leaves the handle.
int32_t gSyncDragEvent = -1;
// Shared by the two forms of the Clip offset field: the drag remainder for one, the text and focus
// request for the other.
TimecodeFieldState gOffsetField;

// A link counts only while its index names an existing scene, so a true result also makes the
// scene lookups in this file valid.
bool IsLinked(const Project& project, const Event& e) {
    return e.sceneLink >= 0 && e.sceneLink < static_cast<int32_t>(project.scenes.size());
}

// [SECTION] Curve section: the two editors, their drags and the sync handle

void DrawWeightEditor(InspectorFrame& f, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha) {
    Event& e = f.event();
    float delta = 0.0f;
    // The read-only flag stops strokes but not drags: a Spot's weight can still be shifted up and
    // down through delta, which stays 0 without a drag.
    DrawCurveEditor("##cW", e.weight, pos, size, GetWeightColors().weightColorMid, dl, e.weightOffset, 1.0f,
                    e.shape == kKindSpot, true, &delta, alpha);
    if (delta != 0.0f) {
        e.weightOffset = DraggedWeightOffset(e.weightOffset, delta, f.section.slotHeight);
        // A change by hand takes the lock off the event, as the scale, layer count and pitch
        // controls do too.
        e.locked = false;
    }
    // The editor's button is still the last item here, so this asks about the editor. The reset
    // comes after the drag and therefore wins in the same frame.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) e.weightOffset = 0.0f;
}

// The sync handle over the intensity editor; returns whether it is hot or dragged.
bool UpdateSyncHandle(InspectorFrame& f, ImVec2 pos, ImVec2 size) {
    Event& e = f.event();
    if (!SyncHandleShown(e)) return false;
    const ImGuiIO& io = ImGui::GetIO();
    // The offset is placed as a share of the duration: 1 second in an event of 4 puts the handle a
    // quarter of the way across.
    const float x = pos.x + (e.syncOffset / e.duration) * size.x;
    // A hit test by hand, 6 pixels to either side, because the curve editor's button already
    // covers this area and the handle is no item of its own.
    const bool inside = std::fabs(io.MousePos.x - x) < 6.0f && io.MousePos.y >= pos.y && io.MousePos.y <= pos.y + size.y;
    const bool usable = !f.controlsDisabled();
    // Alt is left to freehand drawing. A muted event or disabled controls give no hot handle, nor
    // does a window covered by another.
    const bool hot = inside && !io.KeyAlt && !e.muted && usable && ImGui::IsWindowHovered();
    if (hot) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            // The snapshot is taken at the press, before the first move, so one Undo covers the
            // whole drag and not each of its frames.
            PushUndo();
            gSyncDragEvent = f.index;
        }
    }
    const bool dragging = gSyncDragEvent == f.index;
    if (dragging) {
        // A frame without the project mutex moves the copy it draws (carried into the event later).
        if (io.MouseDown[0] && (usable || !f.editable)) {
            // Taken again: the click above may have pushed an undo snapshot since `e` was taken.
            Event& moved = f.event();
            // Works from the pointer's absolute position and not from its movement, so no error
            // adds up over a long drag.
            moved.syncOffset = SyncOffsetAtPointer(moved, io.MousePos.x, pos.x, size.x);
            // Runs in each frame of the drag, so the intensity curve follows the handle and does
            // not wait for the release. A Spot's curve is left as it is.
            if (moved.shape != kKindSpot) ResetIntensityToSyncPoint(moved);
            // While playback is stopped, the playhead and a loaded video go to the event's start.
            // During playback both are left alone, as a seek in each frame of the drag would
            // disturb them.
            if (!f.app.isPlaying) {
                f.app.playheadTime = e.time;
                VideoPlayer& player = GetVideoPlayer();
                if (player.loaded) SeekVideo(player, e.time);
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        } else {
            // The drag ends when the button is up, or when the controls have become disabled in a
            // frame that holds the mutex.
            gSyncDragEvent = -1;
        }
    }
    // Worked out again, since x above dates from before the drag moved the offset; the handle
    // would otherwise trail by a frame.
    const float hx = pos.x + (e.syncOffset / e.duration) * size.x;
    const uint32_t color = e.muted ? WithAlpha(ColTextFaint(), 40) : ((hot || dragging) ? ColMarquee() : ColSyncHandle());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(hx, pos.y), ImVec2(hx, pos.y + size.y), color, 2.0f);
    dl->AddTriangleFilled(ImVec2(hx - 4.0f, pos.y), ImVec2(hx + 4.0f, pos.y), ImVec2(hx, pos.y + 5.0f), color);
    return hot || dragging;
}

// A Fill or Bed gets an unscaled curve open to strokes, with no drag and no handle. For the other
// kinds a vertical drag changes the intensity scale, and the sync handle shares the same
// rectangle: where both could react, the handle wins.
void DrawIntensityEditor(InspectorFrame& f, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha) {
    Event& e = f.event();
    const bool fillOrBed = e.shape == kKindFill || e.shape == kKindBed;
    if (fillOrBed) {
        // Written again on each draw, so whatever mode a Fill or Bed came with is replaced once
        // its curve is shown.
        e.intensityMode = 2;
        DrawCurveEditor("##cI", e.intensity, pos, size, ColIntensityCurve(), dl, 0.0f, 1.0f, false, false, nullptr, alpha);
        return;
    }
    // The handle is decided first so that the editor below gets no drag while it is hot.
    const bool handleWasHot = gSyncDragEvent == f.index;
    // As in the weight editor, this stops strokes only; the vertical drag still scales these
    // kinds.
    const bool readOnly = e.shape == kKindSpot || e.shape == kKindBloom || e.shape == kKindContour;
    float delta = 0.0f;
    // During a handle drag begun in an earlier frame the editor gets no place to report movement.
    // In the frame of the press itself, the handleHot test below does that work.
    DrawCurveEditor("##cI", e.intensity, pos, size, ColIntensityCurve(), dl, 0.0f, e.intensityScale, readOnly, false,
                    handleWasHot ? nullptr : &delta, alpha);
    const bool editorHovered = ImGui::IsItemHovered();
    const bool handleHot = UpdateSyncHandle(f, pos, size);
    if (delta != 0.0f && !handleHot) {
        e.intensityScale = DraggedIntensityScale(e.intensityScale, delta, f.section.slotHeight);
        e.locked = false;
    }
    // The test of gSyncDragEvent keeps a double-click on the handle from also resetting the scale.
    if (editorHovered && !handleHot && gSyncDragEvent < 0 && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        e.intensityScale = 1.0f;
}

void DrawCurveSection(InspectorFrame& f) {
    Event& e = f.event();
    // A Clip has no curves here; DrawEventBody draws its card instead.
    if (e.shape == kKindClip) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetWindowPos();
    const ImVec2 size(f.m.leftWidth, f.section.slotHeight);
    // A muted event's curves are drawn at a quarter of their strength: a line alpha of 140 becomes
    // 35, and a fill of 25 becomes 6.
    const float alpha = e.muted ? 0.25f : 1.0f;
    // In a Bed the file list takes the first slot, so its weight curve is not shown and only the
    // intensity editor remains.
    if (e.shape == kKindBed)
        DrawBedFileList(f);
    else
        DrawWeightEditor(f, dl, ImVec2(o.x + f.m.pad, o.y + f.section.slot1), size, alpha);
    DrawIntensityEditor(f, dl, ImVec2(o.x + f.m.pad, o.y + f.section.slot2), size, alpha);
}

// [SECTION] Fill and Bed column: spectral layers, scene link, trace to curves

void DrawSceneLinkPopup(InspectorFrame& f) {
    // Read through const access; a write takes the event again after PushUndo, which starts the undo
    // tracking afresh (a reference taken before it would write unseen by the next snapshot). A frame
    // without the project mutex shows the kept copy and takes no choice.
    const Event& e = std::as_const(f.shown);
    // Declared before BeginPopup so that the popup opens with this style, and undone at scope end
    // on the early return as well.
    PopupMenuStyle popupStyle;
    if (!ImGui::BeginPopup("##scenelinkpop")) return;
    ImGui::BeginDisabled(!f.editable);
    if (IsLinked(f.project, e)) {
        if (ImGui::Selectable("Unlink")) {
            PushUndo();
            f.event().sceneLink = -1;
        }
        ImGui::Separator();
    }
    for (size_t i = 0; i < f.project.scenes.size(); ++i) {
        // The index keeps the items apart when two scenes carry the same name.
        ImGui::PushID(static_cast<int>(i));
        const bool current = e.sceneLink == static_cast<int32_t>(i);
        if (ImGui::Selectable(f.project.scenes[i].name.c_str(), current) && !current) {  // the same scene: no step
            // The shell keeps a linked event on its scene's span from now on, overwriting its timing:
            // the snapshot lets Undo bring that timing back.
            PushUndo();
            Event& linked = f.event();
            linked.sceneLink = static_cast<int32_t>(i);
            // Linking sets the lock either way: a Bed becomes locked, another kind unlocked,
            // whatever it was before.
            linked.locked = linked.shape == kKindBed;
        }
        ImGui::PopID();
    }
    ImGui::EndDisabled();
    ImGui::EndPopup();
}

// Builds the column from the bottom up. y starts level with the controls row and loses one step
// per control, so a Fill shows layer count, scene link and trace upwards. A Bed has no layer
// count, and its two buttons sit one step lower.
void DrawFillBedColumn(InspectorFrame& f) {
    Event& e = f.event();
    const float step = f.m.fh + f.m.gap;
    float y = f.section.bottom;
    if (e.shape == kKindFill) {
        ImGui::SetCursorPos(ImVec2(f.m.rightX, y));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ColField());
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ColFieldHover());
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ColFieldHover());
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
        // A stored 0 means automatic and appears as 3 in the field. It stays 0 until the user
        // changes the number, and the tooltip says Auto for as long.
        int32_t layers = e.fillLayers == 0 ? 3 : e.fillLayers;
        ImGui::SetNextItemWidth(f.m.fh);
        if (ImGui::DragInt("##layers", &layers, 0.15f, 1, 24, "%d", ImGuiSliderFlags_AlwaysClamp)) {
            // Only 1 to 24 is written from here, so an edit cannot lead back to the automatic 0.
            e.fillLayers = std::clamp(layers, 1, 24);
            e.locked = false;
        }
        ImGui::PopStyleColor(4);
        if (ImGui::IsItemHovered()) {
            char count[16];
            std::snprintf(count, sizeof count, "%d", e.fillLayers);
            ShowTooltip("Spectral layers: %s \xe2\x80\x94 drag to change, double-click to type", e.fillLayers == 0 ? "Auto" : count);
        }
        y -= step;
    }
    {
        ImGui::SetCursorPos(ImVec2(f.m.rightX, y));
        InspectorFieldStyle field;
        const bool noScenes = f.project.scenes.empty();
        ImGui::BeginDisabled(noScenes);
        if (ImGui::Button((std::string(kGlyphScene) + "##scenelink").c_str(), ImVec2(f.m.fh, f.m.fh))) ImGui::OpenPopup("##scenelinkpop");
        ImGui::EndDisabled();
        // Hover is accepted on the disabled button too, since that is when the tooltip has to
        // explain that there are no scenes.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            if (IsLinked(f.project, e))
                ShowTooltip("Linked: %s", f.project.scenes[static_cast<size_t>(e.sceneLink)].name.c_str());
            else
                ShowTooltip("%s", noScenes ? "Link to scene (no scenes available)" : "Link to scene");
        }
        // Called at the same ID level as the OpenPopup above; under another ID the popup would not
        // be found.
        DrawSceneLinkPopup(f);
        y -= step;
    }
    {
        ImGui::SetCursorPos(ImVec2(f.m.rightX, y));
        InspectorFieldStyle field;
        const TraceResult& trace = f.app.traceResult;
        // Both tests are needed: the result must be valid for the current state, and it must span
        // at least two frames.
        const bool usable = TraceResultValid(f.app) && trace.numFrames >= 2;
        ImGui::BeginDisabled(!usable);
        if (ImGui::Button((std::string(kGlyphTrace) + "##sample").c_str(), ImVec2(f.m.fh, f.m.fh)))
            TraceCurvesFromPicture(f.project, f.index, trace, GetVideoPlayer().startOffset);
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("Trace picture to weight/intensity curves");
        y -= step;
    }
    const ImVec2 o = ImGui::GetWindowPos();
    // y now lies one step above the trace button. Adding the button height and half the gap puts
    // the line in the middle of the gap over it: with a gap of 4, 2 pixels above the button.
    const float ly = o.y + y + f.m.fh + f.m.gap * 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(o.x + f.m.rightX + 2.0f, ly), ImVec2(o.x + f.m.rightX + f.m.fh - 2.0f, ly), ColPanelBorder());
}

// [SECTION] Bus toggle

void DrawBusToggle(InspectorFrame& f) {
    Event& e = f.event();
    ImGui::SetCursorPos(ImVec2(f.m.rightX, f.section.bottom));
    const float pad = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    // Letter, colour and tooltip hang on this one reading, taken before the click; group 2 is B,
    // anything else A. A toggle therefore shows from the next frame.
    const bool fxB = EventGroupIndex(e) == 2;
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(BusColor(fxB ? 2 : 1));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(c.x, c.y, c.z, 0.55f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(c.x, c.y, c.z, 0.75f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(c.x, c.y, c.z, 0.45f));
    if (ImGui::Button(fxB ? "B##easybus" : "A##easybus", ImVec2(f.m.fh, f.m.fh))) {
        ToggleEventBus(f.project, GetAudioEngine(), f.index);
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    if (ImGui::IsItemHovered()) ShowTooltip("Bus: %s \xe2\x80\x94 click to toggle", fxB ? "FX B" : "FX A");
}

// [SECTION] Controls row: volume, Clip offset, pitch

// A Clip's new offset: its layers and blocks follow at once in a frame holding the project mutex; a frame
// without it moves the copy it draws, and they follow when the edit is carried.
void MoveSyncOffset(InspectorFrame& f, float offset) {
    Event& e = f.event();
    if (f.editable)
        ApplySyncOffset(f.project, GetAudioEngine(), f.index, offset);
    else
        e.syncOffset = std::clamp(offset, 0.0f, std::max(0.0f, e.duration));
}

void DrawOffsetField(InspectorFrame& f, float width) {
    Event& e = f.event();
    // The timecode's own rate (30000/1001 at 29.97): a frame of offset is a frame of the timecode shown.
    const double fps = ExactFrameRateValue(f.project.fps);
    // The drag area and the text input below share this label, and editingId decides which one is
    // submitted in a frame.
    const ImGuiID id = ImGui::GetID("##evoffTC");
    if (gOffsetField.editingId != id) {
        char shown[32];
        FormatTimecode(e.syncOffset, fps, shown, sizeof shown);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float h = ImGui::GetFrameHeight();
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + width, p.y + h), ColField(), ImGui::GetStyle().FrameRounding);
        ImGui::GetWindowDrawList()->AddText(ImVec2(p.x + ImGui::GetStyle().FramePadding.x, p.y + (h - ImGui::GetFontSize()) * 0.5f),
                                            ColText(), shown);
        ImGui::InvisibleButton("##evoffTC", ImVec2(width, h));
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        if (ImGui::IsItemActive()) {
            const int32_t n = OffsetDragFrames(gOffsetField, ImGui::GetIO().MouseDelta.y);
            // Moves by whole frames: at 25 fps, n = 2 adds 0.08 seconds. fps is a double, so the
            // division keeps its fraction.
            if (n != 0) MoveSyncOffset(f, e.syncOffset + static_cast<float>(n / fps));
        } else {
            // Without this, the rest of one drag would count towards the next.
            gOffsetField.dragRemainder = 0.0f;
        }
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            // From the next frame on the text input takes the place of the drag area. It starts
            // with the timecode shown here and asks for the focus once.
            gOffsetField.editingId = id;
            gOffsetField.startFrame = ImGui::GetFrameCount();
            gOffsetField.focusRequest = true;
            std::snprintf(gOffsetField.text, sizeof gOffsetField.text, "%s", shown);
        }
        if (ImGui::IsItemHovered()) ShowTooltip("Drag: frame-by-frame  |  Double-click: type");
        return;
    }
    if (gOffsetField.focusRequest) {
        ImGui::SetKeyboardFocusHere();
        // Asked for only once: a request in each frame would hold the focus, and the field could
        // not be left by clicking elsewhere.
        gOffsetField.focusRequest = false;
    }
    ImGui::SetNextItemWidth(width);
    const bool enter = ImGui::InputText("##evoffTC", gOffsetField.text, sizeof gOffsetField.text,
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll |
                                            ImGuiInputTextFlags_CallbackCharFilter,
                                        [](ImGuiInputTextCallbackData* data) {
                                            // ImGui drops the typed character when this callback
                                            // returns 1.
                                            return TimecodeCharFilter(data->EventChar) ? 0 : 1;
                                        });
    // Tested before the commit below, because Escape also makes the input inactive, and that would
    // otherwise apply the text.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
        gOffsetField.editingId = 0;
        return;
    }
    // The input is not yet active in the frames just after opening, so inactivity counts as
    // leaving only later: opened in frame 100, from frame 103 on.
    const bool left = !ImGui::IsItemActive() && ImGui::GetFrameCount() - gOffsetField.startFrame > 2;
    if (enter || left) {
        // Text that yields no offset changes nothing; the field closes all the same.
        if (const auto t = TypedSyncOffset(gOffsetField.text, fps, e.duration)) MoveSyncOffset(f, *t);
        gOffsetField.editingId = 0;
    }
}

void DrawControlsRow(InspectorFrame& f) {
    Event& e = f.event();
    const float L = f.m.leftWidth;
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.section.bottom));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ColField());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ColFieldHover());
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ColFieldHover());
    const bool clip = e.shape == kKindClip;
    const float offsetLabel = ImGui::CalcTextSize("Offset").x;
    // A Clip's row also holds a label and the offset field, so its volume gets 40% of what they
    // leave: with L 200, gap 4 and a label of 40, 60.8. The other kinds get half the width less
    // one gap, 98.
    const float volumeWidth = clip ? 0.4f * (L - 2.0f * f.m.gap - offsetLabel) : 0.5f * (L - f.m.gap);
    float db = EventGainToDb(e.gain);
    ImGui::SetNextItemWidth(volumeWidth);
    if (ImGui::DragFloat("##evgain", &db, 0.1f, -24.0f, 0.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp)) {
        if (f.editable)
            SetEventVolume(f.project, GetAudioEngine(), f.index, db);
        else
            e.gain = EventDbToGain(db);  // the copy; its blocks follow when the edit is carried
    }
    if (ImGui::IsItemHovered()) ShowTooltip("Event volume (dB)");
    // Taken anew from the event's track group in each frame; the index is held to 0 to 2 before
    // the lookup.
    e.stereo = f.project.trackGroups[static_cast<size_t>(std::clamp(EventGroupIndex(e), 0, 2))].stereo;

    if (clip) {
        ImGui::SameLine(0.0f, f.m.gap);
        ImGui::AlignTextToFramePadding();
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextFaint(), 0x78));
        ImGui::TextUnformatted("Offset");
        ImGui::PopStyleColor();
        ImGui::SameLine(0.0f, f.m.gap);
        const float x = ImGui::GetCursorPosX();
        // Takes the rest of the row up to the right edge. The floor of 1 matters because ImGui
        // does not accept an invisible button of zero width.
        DrawOffsetField(f, std::max(1.0f, f.m.pad + L - x));
    } else if (e.shape != kKindBed) {
        ImGui::SameLine(0.0f, f.m.gap);
        // The event stores a fraction of 24 semitones: 0.25 is shown as 6.
        float semitones = e.pitchVariation * 24.0f;
        ImGui::SetNextItemWidth(0.5f * (L - f.m.gap));
        if (ImGui::DragFloat("##evpitch", &semitones, 0.5f, 0.0f, 24.0f, "\xc2\xb1%.0f semitones", ImGuiSliderFlags_AlwaysClamp)) {
            e.pitchVariation = PitchVariationFromSemitones(semitones);
            e.locked = false;
        }
        if (ImGui::IsItemHovered()) ShowTooltip("Pitch variation (\xc2\xb1 semitones, 0=off)");
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
}

// [SECTION] Scene row

void DrawSceneRow(InspectorFrame& f) {
    Event& e = f.event();
    // Beyond choosing when the row appears, this test is what makes the scene lookup below valid.
    if (!((e.shape == kKindFill || e.shape == kKindBed) && IsLinked(f.project, e))) return;
    const float u = ImGui::GetFontSize();
    const float xw = std::max(3.2f * u, 40.0f);
    const float y = f.section.bottom - (f.m.fh + f.m.gap);
    std::string label = std::string(kGlyphScene) + "  " + f.project.scenes[static_cast<size_t>(e.sceneLink)].name.c_str();
    // The label is shortened from its end, at UTF-8 character boundaries, until it fits here or is
    // down to 8 bytes.
    const float room = f.m.leftWidth - xw - f.m.gap;
    while (ImGui::CalcTextSize(label.c_str()).x > room && label.size() > 8) label.resize(Utf8PrefixBefore(label, label.size()));
    ImGui::SetCursorPos(ImVec2(f.m.pad, y));
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
    ImGui::TextUnformatted(label.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ShowTooltip("Linked scene \xe2\x80\x94 use the clapperboard to change or unlink");
    ImGui::SetCursorPos(ImVec2(f.m.pad + f.m.leftWidth - xw, y));
    ImGui::SetNextItemWidth(xw);
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
    // The range given to DragInt limits dragging only; a typed number can pass it, hence the clamp
    // afterwards.
    if (ImGui::DragInt("##scenexf", &e.sceneCrossfade, 0.2f, 0, 120, "%df")) e.sceneCrossfade = std::clamp(e.sceneCrossfade, 0, 120);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ShowTooltip("Crossfade at scene boundaries (frames)");
}

}  // namespace

// Chooses the parts by kind: a Clip gets its card in place of curves, and Fill and Bed get their
// column where the other kinds, Clip included, get the bus toggle. Column, toggle, scene row and
// controls row each set their own position from section.bottom, so none relies on where the one
// before left the cursor.
void DrawEventBody(InspectorFrame& f) {
    Event& e = f.event();
    DrawCurveSection(f);
    if (e.shape == kKindClip) DrawClipCard(f);
    if (e.shape == kKindFill || e.shape == kKindBed)
        DrawFillBedColumn(f);
    else
        DrawBusToggle(f);
    DrawSceneRow(f);
    DrawControlsRow(f);
}

