#include "platform/Hooks.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/AppState.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"

void InstallPlatformHooks(AppState& app) {
    app.pickFolderHook = PickFolderDialog;
    app.saveExportHook = SaveExportDialog;
    app.openFileHook = OpenFileDialog;
    app.saveFileHook = SaveFileDialog;
    app.showInExplorerHook = ShowInExplorer;
    app.openPathHook = [](const std::string& path) { OpenPathOrUrl(path); };
    app.openUrlHook = [](const std::string& url) { OpenPathOrUrl(url); };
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
