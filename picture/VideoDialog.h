#pragma once
// The open dialog for a reference video, through the application's open-file hook.

#include <string>

inline constexpr const char* kVideoDialogTitle = "Select a video file for reference";
// The dialog's filter "Video Files" (the dialog adds "All Files" after it).
inline constexpr const char* kVideoDialogExtensions = "Video Files|mp4;*.mov;*.m4v;*.avi;*.mkv;*.wmv;*.webm;*.mxf";

// The chosen video's path; empty when cancelled or when no open-file hook is installed.
std::string OpenVideoFileDialog();
