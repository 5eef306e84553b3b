#include "platform/Hooks.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/AppState.h"
#include "model/TextHelpers.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"

namespace {

std::string ShownName(const std::string& target) {
    const std::string name = std::filesystem::path(target).filename().string();
    return PrintablePath(name.empty() ? target : name);
}

// The desktop's opener, and a toast when it cannot be asked: the path is gone (or the address is not one
// it may open) or xdg-open could not be started.
void OpenOrSay(const std::string& target) {
    if (!OpenArguments(target)) {
        std::error_code error;
        const bool missing = !target.empty() && target.find("://") == std::string::npos &&
                             !std::filesystem::exists(target, error);
        GetAppState().ShowToast("Couldn't open " + ShownName(target) +
                                    (missing ? " \xE2\x80\x94 it is missing." : " \xE2\x80\x94 refused."),
                                5.0f, ToastKind::Error);
        return;
    }
    if (!OpenPathOrUrl(target)) {
        GetAppState().ShowToast("Couldn't open " + ShownName(target) + " \xE2\x80\x94 xdg-open could not be started.",
                                5.0f, ToastKind::Error);
    }
}

// The file manager on the item, or a toast when the item is gone.
void ShowInFolderOrSay(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) {
        GetAppState().ShowToast("Couldn't show " + ShownName(path) + " \xE2\x80\x94 it is missing.", 5.0f,
                                ToastKind::Error);
        return;
    }
    ShowInExplorer(path);
}

}  // namespace

void InstallPlatformHooks(AppState& app) {
    app.pickFolderHook = PickFolderDialog;
    app.saveExportHook = SaveExportDialog;
    app.openFileHook = OpenFileDialog;
    app.saveFileHook = SaveFileDialog;
    app.showInExplorerHook = ShowInFolderOrSay;
    app.openPathHook = [](const std::string& path) { OpenOrSay(path); };
    app.openUrlHook = [](const std::string& url) { OpenOrSay(url); };
    app.exeFolder = ExecutableFolder();
}

std::string ExecutableFolder() {
    // readlink does not say whether the link was cut, so grow the buffer until it fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) return {};
            return slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        if (buffer.size() >= (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string FontFilePath(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path.append("/Fonts/").append(name).append(".ttf");
    std::error_code error;
    return std::filesystem::exists(path, error) ? path : std::string();
}
