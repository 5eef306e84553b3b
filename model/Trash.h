#pragma once
// The desktop's trash, as file managers keep it (the freedesktop.org Trash layout): a file moved there
// lands in <trash>/files/ under a name of its own, beside <trash>/info/<name>.trashinfo, which records
// where it came from and when, so that a file manager can list it and put it back.

#include <string>

enum class TrashOutcome {
    Trashed,  // moved into a trash folder
    Deleted,  // no trash could take it (none on its file system, or none could be made): removed for good
    Gone,     // there was no such file
    Failed,   // neither moved nor removed; `error` says why
};

struct TrashResult {
    TrashOutcome outcome = TrashOutcome::Failed;
    std::string trashedPath;  // the file's path inside the trash (Trashed only)
    std::string error;        // the reason (Failed only)
};

// Moves the file or link at `path` to a trash on its own file system: the home trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when it is on the same file system, else the
// top folder's ".Trash/<uid>" (when the administrator made ".Trash" sticky and not a link) or
// ".Trash-<uid>". Trash folders are made as needed (mode 0700). The info file is written first and
// claims the name (a file of that name in files/ or info/ makes "name.2", "name.3", ...); the file is
// then renamed into files/, and on failure the info file goes again. Falls back to a plain removal only
// when no trash is usable; a file that cannot be removed either is Failed and stays where it was.
TrashResult MoveToTrash(const std::string& path);

// The home trash folder ($XDG_DATA_HOME/Trash or $HOME/.local/share/Trash); empty when neither is set.
std::string HomeTrashFolder();
