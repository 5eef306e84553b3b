#pragma once
// File and folder dialogs, shown by zenity. Each returns a UTF-8 path, or an empty string when the user
// cancelled or no dialog could be shown. The dialog blocks the calling (user-interface) thread, so the
// frame function is not re-entered while it is open.
//
// The argument vectors are built by separate pure functions, so they can be checked without zenity.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Process.h"

inline constexpr const char* kPickFolderTitle = "Select a folder containing audio files to scan";

// The main window's X11 id; the dialogs are then modal to it. 0 (the default) shows free dialogs.
void SetDialogParentWindow(uint64_t x11Window);
uint64_t GetDialogParentWindow();

// The dialog opens in `startFolder` when one is given.
std::vector<std::string> PickFolderArguments(uint64_t parentWindow = 0, const std::string& startFolder = {});
// Proposes the project file's name without folder and extension, or "Untitled" without a project path, in
// `startFolder` when one is given (the dialog then opens there).
std::vector<std::string> SaveExportArguments(const std::string& projectPath, uint64_t parentWindow = 0,
                                             const std::string& startFolder = {});
// `extension` is one extension ("qvproj") or several joined by ";*." ("wav;*.aif"); empty offers all files.
// A name before "|" ("Video Files|mp4;*.mov") names the filter and adds a second filter "All Files".
// The dialog opens in `startFolder` when one is given.
std::vector<std::string> OpenFileArguments(const std::string& title, const std::string& extension,
                                           uint64_t parentWindow = 0, const std::string& startFolder = {});
// `proposedPath`, when not empty, is offered as the chosen file ("--filename="); else the dialog opens in
// `startFolder` when one is given.
std::vector<std::string> SaveFileArguments(const std::string& title, const std::string& extension,
                                           uint64_t parentWindow = 0, const std::string& proposedPath = {},
                                           const std::string& startFolder = {});

// "--file-filter=Files | *.wav *.WAV *.aif *.AIF" for the extension text ("Name|..." puts Name in place of
// Files); empty for an empty text.
std::string FileFilterArgument(const std::string& extension);
// The extensions of an extension text, without "*." or ".": "wav;*.aif" gives {"wav", "aif"}.
std::vector<std::string> SplitExtensions(const std::string& extension);
// `path` with "." and the first extension appended unless its file name already ends in one of the
// extensions (case ignored); unchanged for an empty path or extension text.
std::string WithDefaultExtension(const std::string& path, const std::string& extension);
// The file a save dialog proposes: the open project's file name (`projectPath` without its folder), in
// `startFolder` when one is given, when that name ends in one of the extensions of `extension` (a dialog
// for the project's own kind, Save As); else empty (no project path, another kind of file).
std::string ProposedSaveFile(const std::string& projectPath, const std::string& extension,
                             const std::string& startFolder);
// The chosen path of a finished zenity run: its stdout without the trailing newline when it exited with 0,
// else empty (1 is cancel; other codes are failures).
std::string DialogResultPath(const ProcessOutput& output);

// Starts in the folder last chosen in it this session, else in the documents folder (DialogStartFolder).
std::string PickFolderDialog();
std::string SaveExportDialog();  // starts in ExportDialogStartFolder of the application state
// The open and save dialogs start in DialogStartFolder of the open project and of the folder last chosen
// in a dialog for the same extension text (kept for the session).
std::string OpenFileDialog(const std::string& title, const std::string& extension);

// A dialog for the open project's kind of file proposes the project's file (ProposedSaveFile) in the folder
// it starts in. zenity asks before replacing only the file it returns. When the default extension turns the returned
// name into the name of an existing file, the dialog is shown again on that file, so accepting it asks
// first. After kSaveDialogRuns shows without a confirmed name the result is empty, as for cancel.
inline constexpr int kSaveDialogRuns = 4;
std::string SaveFileDialog(const std::string& title, const std::string& extension);
