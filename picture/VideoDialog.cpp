/*
 * Asks the installed open-file hook for a path, empty without one.
 */
#include "picture/VideoDialog.h"

#include "app/AppState.h"

std::string OpenVideoFileDialog() {
    const AppState& app = GetAppState();
    if (!app.openFileHook) return {};
    return app.openFileHook(kVideoDialogTitle, kVideoDialogExtensions);
}
