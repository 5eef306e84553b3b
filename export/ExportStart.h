#pragma once
// What the Export tab decides without drawing: the Export button's label, state and tooltip, the
// channel line of a WAV layout, the split of the chosen path into folder and name, the request frozen from
// the preferences and the project, and the start of a run on the export thread with its finish toast.
// UI thread only.

#include <string>

#include "export/ExportRequest.h"

struct AppState;
struct Project;

struct ExportButtonState {
    std::string label;    // the export glyph and the state's text
    bool enabled = false;
    std::string tooltip;  // empty: none
};

// `hasLayers`: the project has at least one layer; `blocksReady`: the engine's blocks are ready.
ExportButtonState GetExportButtonState(const AppState& app, bool hasLayers, bool blocksReady);

// "Channels: L R C LFE Ls Rs" for a surround layout, "Channels: W Y Z X (ACN / SN3D)" for AmbiX, empty
// for Stereo.
std::string ExportChannelsLine(int32_t layout);

// The chosen path's parent as the output folder (the whole path when it has no parent part) and its last
// component as the name ("Quorvane" when empty), one trailing ".wav" or ".aaf" (any case) dropped.
void SplitExportPath(const std::string& path, std::string* folder, std::string* name);

// The request of a run from the preferences, the project and the chosen path.
ExportRequest MakeExportRequest(const AppState& app, const Project& project, const std::string& path);

// Asks the save dialog for a path and starts the run on it: false with nothing changed when the dialog
// was cancelled or there is no dialog. A thread that does not start leaves nothing running and shows
// "Couldn't start the export". A run that starts remembers its output folder as this project's last
// export folder.
bool StartExportFromTab(AppState& app, const Project& project);

// The folder the export save dialog starts in: this project's last export folder, else the project's
// folder, else the user's documents folder (GetDocumentsDir, or the folder that holds it); each only when
// it is a folder that exists. Empty when none is.
std::string ExportDialogStartFolder(const AppState& app);

// The finish toast for a run's final text: "Export complete" for 5 s when nothing failed and every part
// wrote all of its output, the final text for 5 s when a part had nothing to write or was written without
// some of its output (the notes in parentheses), the final text for 8 s as a warning when layers had no
// sound file ("Export incomplete — ..."), else the final text for 8 s as an error.
void ShowExportFinishToast(AppState& app, const std::string& finalText);
