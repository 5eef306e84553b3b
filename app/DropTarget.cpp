/*
 * Sorts dragged paths by kind: DragEnter turns them into hover flags, and Drop queues them in the
 * application state for later frames. Both test folder, then video, then audio, so the highlight
 * agrees with what the drop takes. DragOver only refreshes the drop point and the Alt state.
 * Queued folders and audio files are appended, so a second drop before they are taken up adds to
 * the first.
 */
#include "app/DropTarget.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/AppState.h"

namespace {

// Entries must be lower case and without the dot, since ExtensionIn lowers only the path's side.
constexpr std::array<std::string_view, 7> kVideoExtensions = {"mp4", "mov", "m4v", "avi", "mkv", "webm", "mxf"};
constexpr std::array<std::string_view, 8> kAudioExtensions = {"wav", "aif", "aiff", "flac", "ogg", "mp3", "w64", "caf"};

template <size_t N>
bool ExtensionIn(std::string_view path, const std::array<std::string_view, N>& table) {
    const std::string_view extension = PathExtension(path);
    if (extension.empty()) return false;
    return std::any_of(table.begin(), table.end(), [&](std::string_view known) {
        // The sizes must match first: std::equal gets no end for the extension and would read past
        // a shorter one.
        return known.size() == extension.size() &&
               std::equal(known.begin(), known.end(), extension.begin(), [](char a, char b) {
                   // The cast keeps bytes above 127 from reaching tolower as negative values,
                   // which is undefined.
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

void SetDropPoint(AppState& app, float x, float y) {
    app.dropPointX = x;
    app.dropPointY = y;
}

}  // namespace

std::string_view PathExtension(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    const size_t separator = path.rfind('/');
    if (separator != std::string_view::npos && separator > dot) return {};
    // A view into the caller's string, valid only as long as that is. "take." gives an empty
    // extension, ".wav" gives "wav".
    return path.substr(dot + 1);
}

bool IsVideoPath(std::string_view path) { return ExtensionIn(path, kVideoExtensions); }

bool IsAudioPath(std::string_view path) { return ExtensionIn(path, kAudioExtensions); }

bool PathIsFolder(const std::string& path) {
    std::error_code ignored;
    // The error_code overload returns false on a failed lookup instead of throwing.
    return std::filesystem::is_directory(path, ignored);
}

void ShowNothingDroppedToast(AppState& app) { app.ShowToast(kNothingDroppedText, 3.0f, ToastKind::Warning); }

DropEffect DragEnter(AppState& app, const std::vector<std::string>& paths, float x, float y,
                     const IsFolderFn& isFolder) {
    SetDropPoint(app, x, y);
    // The loop only ever sets flags, so those of an earlier drag must go first.
    DragLeave(app);
    for (const std::string& path : paths) {
        if (isFolder(path)) {
            app.dragHasFolder = true;
        } else if (IsVideoPath(path)) {
            app.dragHasVideo = true;
        } else if (IsAudioPath(path)) {
            app.dragHasAudio = true;
        }
    }
    return paths.empty() ? DropEffect::None : DropEffect::Copy;
}

DropEffect DragOver(AppState& app, float x, float y, bool altHeld) {
    SetDropPoint(app, x, y);
    app.dragAltHeld = altHeld;
    return DropEffect::Copy;
}

void DragLeave(AppState& app) {
    app.dragHasFolder = false;
    app.dragHasAudio = false;
    app.dragHasVideo = false;
}

DropEffect Drop(AppState& app, const std::vector<std::string>& paths, float x, float y, bool altHeld,
                const IsFolderFn& isFolder) {
    SetDropPoint(app, x, y);
    DragLeave(app);
    bool taken = false;
    bool audio = false;
    for (const std::string& path : paths) {
        // A folder is a folder whatever its name: "Reel.mp4" may be a directory.
        if (isFolder(path)) {
            app.droppedFolders.push_back(path);
        } else if (IsVideoPath(path)) {
            app.droppedVideoPath = path;
        } else if (IsAudioPath(path)) {
            app.droppedAudioFiles.push_back(path);
            audio = true;
        } else {
            continue;
        }
        taken = true;
    }
    // A drop without audio leaves the earlier value, which may belong to sounds still queued.
    if (audio) app.dropAltHeld = altHeld;
    return taken ? DropEffect::Copy : DropEffect::None;
}
