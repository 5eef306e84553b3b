#pragma once
// The window as a drop target for files and folders dragged from a file manager. While a drag hovers,
// the hover flags and the drop point of the application state tell the panels what it carries and where
// (they light their drop zones, and the main loop keeps drawing); on the drop, the items are sorted into
// the video, the folders and the audio files of the application state, which the following frames take
// up. The drop target never acts on the items itself. Everything here runs on the user-interface thread
// and touches only the application state it is given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct AppState;

// The toast of a drop that brought no file (its source gave no items, or only text): nothing is placed.
inline constexpr const char* kNothingDroppedText = "Nothing placed \xE2\x80\x94 the drop brought no files";
void ShowNothingDroppedToast(AppState& app);

// What the drop target tells the drag source it would do with the items.
enum class DropEffect { None, Copy };

// The extension of a path: the text after its last "." when that dot comes after the last "/"; empty
// otherwise (a file in the folder "my.sounds" with no dot in its own name has none). On this system "\"
// is an ordinary file-name character.
std::string_view PathExtension(std::string_view path);
// mp4, mov, m4v, avi, mkv, webm, mxf, in any case.
bool IsVideoPath(std::string_view path);
// wav, aif, aiff, flac, ogg, mp3, w64, caf, in any case.
bool IsAudioPath(std::string_view path);

// Whether a path is a folder; a path that cannot be read is not one.
using IsFolderFn = std::function<bool(const std::string& path)>;
bool PathIsFolder(const std::string& path);

// A drag enters with `paths` at (x, y) (points, in the window): the drop point is set and the hover
// flags say whether it carries a folder, audio or a video (a folder by what it is, the others by their
// extension). Copy when it carries any item at all, whatever its kind.
DropEffect DragEnter(AppState& app, const std::vector<std::string>& paths, float x, float y,
                     const IsFolderFn& isFolder);
// The drag moves to (x, y) with Alt held or not: the drop point and `dragAltHeld` follow. Always Copy.
DropEffect DragOver(AppState& app, float x, float y, bool altHeld);
// The drag left without a drop: the hover flags are cleared.
void DragLeave(AppState& app);
// The drop of `paths` at (x, y): the hover flags are cleared and each item, in order, is taken as a folder
// when it is one, else as the video when its extension is a video's (the last video wins), else as an
// audio file, else left. When audio files were taken, `dropAltHeld` records `altHeld`. Copy when anything
// was taken.
DropEffect Drop(AppState& app, const std::vector<std::string>& paths, float x, float y, bool altHeld,
                const IsFolderFn& isFolder);
