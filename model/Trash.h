#pragma once
// The desktop's trash, as file managers keep it (the freedesktop.org Trash layout): a file moved there
// lands in <trash>/files/ under a name of its own, beside <trash>/info/<name>.trashinfo, which records
// where it came from and when, so that a file manager can list it and put it back.

#include <string>

enum class TrashOutcome {
    Trashed,  // moved into a trash folder
    NoTrash,  // no trash on its file system, and none can be made there: the file stays where it was
    Deleted,  // removed for good (DeleteForGood only)
    Gone,     // there was no such file
    Failed,   // neither moved nor removed; `error` says why
};

struct TrashResult {
    TrashOutcome outcome = TrashOutcome::Failed;
    std::string trashedPath;  // the file's path inside the trash (Trashed only)
    std::string error;        // the reason, in lower case to follow a colon (Failed only)
};

// Moves the file or link at `path` to a trash on its own file system: the home trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when it is on the same file system, else the
// top folder's ".Trash/<uid>" (when the administrator made ".Trash" sticky and not a link, and
// "<uid>" is a folder of this user's, not a link, mode 0700) or ".Trash-<uid>" (this user's, not a
// link). Trash folders are made as needed (mode 0700). The info file is written first and claims the
// name (a file of that name in files/ or info/ makes "name.2", "name.3", ...); the file is then renamed
// into files/, and on failure the info file goes again. Info temporaries that a write cut short by a kill
// left in info/ are removed first (regular files only, of processes that are gone).
//
// The file is never removed here. A trash that exists but cannot take the file (a link, or a file that
// is no folder, where a trash folder should be; a full disk; no permission; every name taken) is Failed
// with the reason. NoTrash only where no trash exists on the file's file system and none can be made
// (never for a full disk): the caller may then ask the user and call DeleteForGood.
TrashResult MoveToTrash(const std::string& path);

// Removes the file or link at `path` for good: Deleted, Gone, or Failed with the reason. For a deletion
// the user agreed to after MoveToTrash answered NoTrash.
TrashResult DeleteForGood(const std::string& path);

// The home trash folder ($XDG_DATA_HOME/Trash or $HOME/.local/share/Trash); empty when neither is set.
std::string HomeTrashFolder();
