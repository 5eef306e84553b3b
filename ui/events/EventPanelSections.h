#pragma once
// The sections of the single-event panel that EventsTab.cpp places on its grid, and the frame record
// they share. Each draws at the cursor position the caller set, or at the grid positions in the record.
// UI thread, inside the "##inspscroll" child region, in frames that hold the project mutex (or with every
// control disabled when they do not).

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
    float secondRowY = 0.0f;
    float afterHeaderY = 0.0f;
    CurveSectionLayout section;
    int32_t disabledDepth = 0;

    Event& event() { return project.events[static_cast<size_t>(index)]; }
    bool controlsDisabled() const { return disabledDepth > 0; }
    // Every control after the mute button is disabled while the event is muted or the frame does not
    // hold the project mutex; the mute button only in the latter case.
    void BeginMute() {
        if (!editable) Disable();
    }
    void BeginControls() {
        if (event().muted && editable) Disable();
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
