#pragma once
// The platform hooks of the application state and the path helpers start-up uses.

#include <string>

struct AppState;

// Installs the dialog, open and show-in-folder hooks (zenity, xdg-open, D-Bus) and sets exeFolder. The
// window's own hooks (quit, title-bar menu button, caption buttons) are installed with the window.
void InstallPlatformHooks(AppState& app);

// The folder of the running executable (from /proc/self/exe), without a trailing slash; empty when it
// cannot be read.
std::string ExecutableFolder();

// folder + "/Fonts/" + name + ".ttf" when something of that name exists, else an empty string.
std::string FontFilePath(const std::string& folder, const std::string& name);
