/*
 * Builds zenity command lines, runs them and turns their output into a chosen path. Each dialog
 * function gathers the parent window, a start folder and, for saving, a proposed name, passes them
 * to an argument builder and hands the result to RunDialog, which yields an empty string for
 * cancel and failure alike. Folders of accepted choices are kept in function-local statics and
 * feed the next dialog's start folder. Saving runs in a loop, because the default extension is
 * added only after zenity has closed, so the final name may be one the user was not asked about.
 */
#include "platform/Dialogs.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "app/AppState.h"
#include "export/ExportStart.h"
#include "model/AppFolders.h"

namespace {

// While this is 0, BaseArguments leaves out both --modal and --attach.
std::atomic<uint64_t> gParentWindow{0};

// Counted in UTF-8 characters, not bytes, so a title with accented letters may take more than 255
// bytes.
constexpr size_t kMaxTitleCharacters = 255;

// The first `limit` UTF-8 characters of `text`.
std::string CutCharacters(const std::string& text, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
        // before a lead byte and never splits a character. With limit 2, "aéb" has lead bytes at
        // 0, 1 and 3; the third one finds count at 2, and the first three bytes are returned.
        if ((byte & 0xC0u) != 0x80u && count++ == limit) return text.substr(0, i);
    }
    return text;
}

// ASCII only, whatever the locale: the bytes of multi-byte UTF-8 characters pass through
// unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

std::vector<std::string> BaseArguments(const std::string& title, uint64_t parentWindow) {
    std::vector<std::string> args = {"zenity", "--file-selection"};
    std::string titleArg = "--title=";
    titleArg.append(CutCharacters(title, kMaxTitleCharacters));
    args.push_back(std::move(titleArg));
    if (parentWindow != 0) {
        args.push_back("--modal");
        args.push_back("--attach=" + std::to_string(parentWindow));
    }
    return args;
}

void AddSaveOptions(std::vector<std::string>& args) {
    args.push_back("--save");
    // zenity 3 asks before replacing a file only when told to.
    args.emplace_back("--confirm-overwrite");
}

// The folder of the file last chosen for each extension text. Dialogs run on the user-interface thread
// only.
std::map<std::string, std::string>& LastDialogFolders() {
    static std::map<std::string, std::string> folders;
    return folders;
}

// The folder last chosen in the folder picker, for the session.
std::string& LastPickedFolder() {
    static std::string folder;
    return folder;
}

// The lookup adds an empty entry for an extension text not used before, so DialogStartFolder then
// gets an empty string as the remembered folder.
std::string StartFolderFor(const std::string& extension) {
    return DialogStartFolder(GetAppState().projectPath, LastDialogFolders()[extension]);
}

// A cancelled dialog, or a bare name without a folder, leaves the remembered folder as it was.
void RememberFolderOf(const std::string& extension, const std::string& chosen) {
    if (chosen.empty()) return;
    const std::string folder = std::filesystem::path(chosen).parent_path().string();
    if (!folder.empty()) LastDialogFolders()[extension] = folder;
}

// "--filename=<folder>/": zenity opens in the folder with no name proposed.
std::string StartFolderArgument(const std::string& folder) {
    std::string arg = "--filename=" + folder;
    // back() needs a non-empty folder, which the callers check first. The closing slash marks the
    // text as a folder; without it "/home/a" would stand for an entry "a" proposed in "/home".
    if (folder.back() != '/') arg.push_back('/');
    return arg;
}

std::string RunDialog(const std::vector<std::string>& args) {
    const ProcessOutput output = RunProcess(args);
    // The user is told here, because the empty path returned below looks just like a cancel to the
    // callers.
    if (!output.started) {
        std::fprintf(stderr, "[platform] could not start zenity for a file dialog\n");
        GetAppState().ShowToast("Couldn't show the file dialog \xE2\x80\x94 zenity could not be started.", 6.0f,
                                ToastKind::Error);
    }
    return DialogResultPath(output);
}

}  // namespace

void SetDialogParentWindow(uint64_t x11Window) { gParentWindow.store(x11Window); }
uint64_t GetDialogParentWindow() { return gParentWindow.load(); }

// Cuts at each ';' and drops empty parts, so a doubled or trailing ';' adds nothing. "wav;*.aif"
// is 9 long: the first part ends at 3, the second runs from 4 to 9, and start then becomes 10,
// which ends the loop.
std::vector<std::string> SplitExtensions(const std::string& extension) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= extension.size()) {
        size_t end = extension.find(';', start);
        if (end == std::string::npos) end = extension.size();
        std::string part = extension.substr(start, end - start);
        if (part.rfind("*.", 0) == 0) {
            part.erase(0, 2);
        } else if (part.rfind('.', 0) == 0) {
            part.erase(0, 1);
        }
        if (!part.empty()) out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

std::string FileFilterArgument(const std::string& extension) {
    // "Name|ext;*.ext" names its filter; a plain extension text is offered as "Files".
    const size_t bar = extension.find('|');
    const std::string name = bar == std::string::npos ? std::string("Files") : extension.substr(0, bar);
    const std::vector<std::string> extensions =
        SplitExtensions(bar == std::string::npos ? extension : extension.substr(bar + 1));
    // An empty name before the bar, or no extension after it, gives no filter, and the callers
    // then add no filter argument.
    if (extensions.empty() || name.empty()) return {};
    std::string arg = "--file-filter=" + name + " |";
    // GTK matches filter patterns with case, so the upper-case spelling is offered as well.
    for (const std::string& ext : extensions) {
        std::string upper = ext;
        for (char& c : upper) c = AsciiUpper(c);
        arg.append(" *.").append(ext);
        // An extension already in upper case is listed once: "WAV" gives only " *.WAV".
        if (upper != ext) arg.append(" *.").append(upper);
    }
    return arg;
}

std::vector<std::string> PickFolderArguments(uint64_t parentWindow, const std::string& startFolder) {
    std::vector<std::string> args = BaseArguments(kPickFolderTitle, parentWindow);
    args.push_back("--directory");
    if (!startFolder.empty()) args.push_back(StartFolderArgument(startFolder));
    return args;
}

std::vector<std::string> SaveExportArguments(const std::string& projectPath, uint64_t parentWindow,
                                             const std::string& startFolder) {
    std::vector<std::string> args = BaseArguments("Export", parentWindow);
    AddSaveOptions(args);
    // stem() drops the folder and the last extension only: "/p/mix.v2.qvproj" proposes "mix.v2".
    std::string name = projectPath.empty() ? std::string() : std::filesystem::path(projectPath).stem().string();
    if (name.empty()) name = "Untitled";
    std::string nameArg = "--filename=";
    // A path makes the dialog open in its folder; without one it opens in the working folder.
    if (!startFolder.empty()) {
        nameArg.append(startFolder);
        if (startFolder.back() != '/') nameArg.push_back('/');
    }
    nameArg.append(name);
    args.push_back(std::move(nameArg));
    return args;
}

std::vector<std::string> OpenFileArguments(const std::string& title, const std::string& extension,
                                           uint64_t parentWindow, const std::string& startFolder) {
    std::vector<std::string> args = BaseArguments(title, parentWindow);
    std::string filter = FileFilterArgument(extension);
    // A named filter comes with a second one for every file.
    const bool named = !filter.empty() && extension.find('|') != std::string::npos;
    // `named` has to be worked out before this move, after which `filter` can no longer be relied
    // on.
    if (!filter.empty()) args.push_back(std::move(filter));
    if (named) args.emplace_back("--file-filter=All Files | *");
    if (!startFolder.empty()) args.push_back(StartFolderArgument(startFolder));
    return args;
}

std::vector<std::string> SaveFileArguments(const std::string& title, const std::string& extension,
                                           uint64_t parentWindow, const std::string& proposedPath,
                                           const std::string& startFolder) {
    std::vector<std::string> args = BaseArguments(title, parentWindow);
    AddSaveOptions(args);
    std::string filter = FileFilterArgument(extension);
    if (!filter.empty()) args.push_back(std::move(filter));
    // Both branches fill the same --filename option, so only one may run. A proposed path already
    // carries its folder and therefore wins over the start folder.
    if (!proposedPath.empty()) {
        std::string nameArg = "--filename=";
        nameArg.append(proposedPath);
        args.push_back(std::move(nameArg));
    } else if (!startFolder.empty()) {
        args.push_back(StartFolderArgument(startFolder));
    }
    return args;
}

std::string WithDefaultExtension(const std::string& path, const std::string& extension) {
    const std::vector<std::string> extensions = SplitExtensions(extension);
    // An empty extension list must leave here, since front() below needs at least one entry.
    if (path.empty() || extensions.empty()) return path;
    const size_t slash = path.rfind('/');
    // Only the part after the last slash is examined, so the dot in "/my.wav/take" does not pass
    // for an extension of the file.
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so for "wav" the name ".wav"
    // becomes ".wav.wav". "take.1" ends in "1", which is not in the list, and becomes
    // "take.1.wav"; "take.WAV" is returned as it is.
    if (dot != std::string::npos && dot > 0) {
        const std::string current = name.substr(dot + 1);
        for (const std::string& ext : extensions) {
            if (EqualIgnoringCase(current, ext)) return path;
        }
    }
    std::string out = path;
    out.append(".").append(extensions.front());
    return out;
}

// Uses WithDefaultExtension as the test of kind: a name it would change belongs to another kind of
// file. "song.qvproj" stays the same for "qvproj" and is proposed, but turns into
// "song.qvproj.wav" for "wav", so nothing is proposed.
std::string ProposedSaveFile(const std::string& projectPath, const std::string& extension,
                             const std::string& startFolder) {
    if (projectPath.empty()) return {};
    const std::string name = std::filesystem::path(projectPath).filename().string();
    // Only a dialog that saves files of the project's own kind proposes the project's name.
    if (name.empty() || name.front() == '.' || WithDefaultExtension(name, extension) != name) return {};
    if (startFolder.empty()) return name;
    std::string proposed = startFolder;
    if (proposed.back() != '/') proposed.push_back('/');
    return proposed + name;
}

std::string DialogResultPath(const ProcessOutput& output) {
    if (!output.started || output.exitCode != 0) return {};
    std::string path = output.standardOutput;
    // Takes off one newline only, the one zenity prints after the path, so a file name that itself
    // ends in a newline keeps it.
    if (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

std::string PickFolderDialog() {
    // The folder picker chooses sound folders, not project files: it starts in the folder last chosen in
    // it, else in the documents folder.
    std::string& lastFolder = LastPickedFolder();
    const std::string chosen =
        RunDialog(PickFolderArguments(GetDialogParentWindow(), DialogStartFolder(std::string(), lastFolder)));
    // `lastFolder` refers to the session's static string, so this assignment is what the next
    // picker starts from. A cancel keeps the earlier folder.
    if (!chosen.empty()) lastFolder = chosen;
    return chosen;
}

std::string SaveExportDialog() {
    const AppState& app = GetAppState();
    return RunDialog(SaveExportArguments(app.projectPath, GetDialogParentWindow(), ExportDialogStartFolder(app)));
}

std::string OpenFileDialog(const std::string& title, const std::string& extension) {
    const std::string chosen =
        RunDialog(OpenFileArguments(title, extension, GetDialogParentWindow(), StartFolderFor(extension)));
    RememberFolderOf(extension, chosen);
    return chosen;
}

// Shows the dialog until the name it returns needs no further question. If the user types "/a/mix"
// for "qvproj" and "/a/mix.qvproj" exists, the second run proposes that full path; accepting it
// makes zenity ask about replacing it, the extension then changes nothing, path equals chosen, and
// it is returned.
std::string SaveFileDialog(const std::string& title, const std::string& extension) {
    const uint64_t parent = GetDialogParentWindow();
    const std::string startFolder = StartFolderFor(extension);
    // Save As names the open project, as the export dialog does.
    std::string proposed = ProposedSaveFile(GetAppState().projectPath, extension, startFolder);
    for (int run = 0; run < kSaveDialogRuns; ++run) {
        const std::string chosen = RunDialog(SaveFileArguments(title, extension, parent, proposed, startFolder));
        // A cancel in any round ends the whole save, not just the repeated question.
        if (chosen.empty()) return {};
        std::string path = WithDefaultExtension(chosen, extension);
        // zenity has confirmed `chosen` (or found nothing there); a different existing file has not been
        // asked about yet.
        std::error_code error;
        if (path == chosen || !std::filesystem::exists(path, error)) {
            RememberFolderOf(extension, path);
            return path;
        }
        proposed = std::move(path);
    }
    std::fprintf(stderr, "[platform] no file name confirmed after %d save dialogs\n", kSaveDialogRuns);
    return {};
}
