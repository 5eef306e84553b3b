#pragma once
// The sections of the single-event panel that EventsTab.cpp places on its grid, and the frame record
// they share. Each draws at the cursor position the caller set, or at the grid positions in the record.
// UI thread, inside the "##inspscroll" child region. In frames that hold the project mutex the record's
// event is the project's own and the sections edit it in place. In frames that do not (a job may be
// rewriting the events) it is the copy the last such frame kept: every control is disabled, nothing of the
// project's events or layers is read or written, and what an edit already under way (a drag, typing)
// changes goes into the copy, which the next frame holding the mutex carries into the event.

#include <imgui.h>

#include <cstdint>

#include "app/AppState.h"
#include "model/Project.h"
#include "ui/events/InspectorState.h"

struct InspectorFrame {
    AppState& app;
    Project& project;
    const InspectorMetrics& m;
    int32_t index;      // the primary event, valid
    bool editable;      // the frame holds the project mutex
    Event& shown;       // the project's event when editable, else the kept copy of it
    bool hasResults;    // the project has layers (as the last frame holding the mutex saw)
    float secondRowY = 0.0f;
    float afterHeaderY = 0.0f;
    CurveSectionLayout section;
    int32_t disabledDepth = 0;

    // Taken from the project on every call when editable, so that a write after a PushUndo in the same
    // frame is seen by the undo tracking that PushUndo starts afresh.
    Event& event() { return editable ? project.events[static_cast<size_t>(index)] : shown; }
    bool controlsDisabled() const { return disabledDepth > 0; }
    // Every control after the mute button is disabled while the event is muted or the frame does not
    // hold the project mutex; the mute button only in the latter case. While an item is active (a drag,
    // a text field being typed in) no other item can be hovered or clicked, and disabling the active one
    // would end it under the pointer: a frame without the mutex then disables nothing, and the edit goes on
    // in the copy.
    void BeginMute() {
        if (!editable && !ImGui::IsAnyItemActive()) Disable();
    }
    void BeginControls() {
        if (event().muted && disabledDepth == 0) Disable();
    }
    void EndControls() {
        while (disabledDepth > 0) {
            ImGui::EndDisabled();
            --disabledDepth;
        }
    }

private:
    void Disable() {
        ImGui::BeginDisabled(true);
        ++disabledDepth;
    }
};

// The recipe button of the header's right column.
void DrawRecipeButton(InspectorFrame& f);
// The recipe panel, when open, over the inspector's lower part.
void DrawRecipePanel(InspectorFrame& f);
// The second row of a Clip or Bed: the file line and the replace or add button; sets afterHeaderY.
void DrawClipOrBedHeader(InspectorFrame& f);
// A Bed's file list, from the second row down to the end of curve slot 1.
void DrawBedFileList(InspectorFrame& f);
// A Clip's card of technical data and library text, below its file line.
void DrawClipCard(InspectorFrame& f);
// Below the header: the curve section, the kind's content and the controls row.
void DrawEventBody(InspectorFrame& f);
